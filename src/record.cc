/*
 * Packs a Record into bytes that can sit among the lines of output text, unpacks such bytes again,
 * and turns a record into the lines a person reads. appendRecord writes a marker, a length and
 * then a body; readRecord takes the body alone. The body's fields carry no names, so both sides
 * must go through them in the same order, and a field added to one needs its twin at the same
 * place in the other. The outcome is held as a bare number that means something only together with
 * the type, so recordText picks by type first.
 */
#include "record.h"

#include <cstring>
#include <type_traits>

namespace tesvo {

namespace {

// Writes the low `bytes` bytes of `value`, lowest first: 258 in 4 bytes becomes 02 01 00 00.
// Higher bytes are dropped, so the value must fit the width.
void putNumber(std::string* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    *out += static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

// The length goes first, so the text may hold zero bytes or line feeds and needs no end mark; an
// empty text is just four zero bytes.
void putText(std::string* out, const std::string& text) {
  putNumber(out, text.size(), 4);
  *out += text;
}

void putFailure(std::string* out, const Failure& failure) {
  putNumber(out, static_cast<uint8_t>(failure.status.kind()), 1);
  putNumber(out, static_cast<uint64_t>(failure.status.code()), 8);
  putText(out, failure.text);
}

// Reads what the put functions wrote, in order; fails once past the end.
class Reader {
 public:
  Reader(const char* data, size_t size) : at_(data), end_(data + size) {}
  bool ok() const { return ok_; }

  // Yields 0 without moving when fewer than `bytes` bytes are left. The failure sticks in ok_, so
  // a caller may read on and check ok() once at the end.
  uint64_t number(size_t bytes) {
    if (static_cast<size_t>(end_ - at_) < bytes) {
      ok_ = false;
      return 0;
    }
    uint64_t value = 0;
    // Goes from the last byte to the first because putNumber put the lowest first: 02 01 00 00
    // gives 0, 0, 1, then 1 * 256 + 2 = 258.
    for (size_t i = bytes; i > 0; --i)
      value = value << 8 | static_cast<uint8_t>(at_[i - 1]);
    at_ += bytes;
    return value;
  }
  void text(std::string* text) {
    const uint64_t length = number(4);
    if (!ok_ || length > static_cast<uint64_t>(end_ - at_)) {
      ok_ = false;
      return;
    }
    text->assign(at_, static_cast<size_t>(length));
    at_ += length;
  }
  // `count` values of a trivially copyable type, as they were held.
  template <typename T>
  void block(std::vector<T>* values, uint64_t count) {
    // Dividing what is left, rather than multiplying `count`, keeps a huge count from overflowing,
    // and the check comes before resize so that no memory is asked for values that aren't there.
    if (count > static_cast<uint64_t>(end_ - at_) / sizeof(T)) {
      ok_ = false;
      return;
    }
    values->resize(static_cast<size_t>(count));
    // Copied rather than read through a T pointer, since the values start wherever the texts
    // before them ended and may not be aligned.
    std::memcpy(values->data(), at_, static_cast<size_t>(count) * sizeof(T));
    at_ += count * sizeof(T);
  }
  void failure(Failure* failure) {
    // Read in statements of their own: as arguments of one call, the two reads could happen in
    // either order.
    const auto kind = static_cast<StatusKind>(number(1));
    const auto code = static_cast<int64_t>(number(8));
    failure->status = Status(kind, code);
    text(&failure->text);
  }

 private:
  const char* at_;
  const char* end_;
  bool ok_ = true;
};

}  // namespace

void appendRecord(std::string* text, const Record& record) {
  std::string body;
  // The fixed fields take 52 bytes, within the 64; the target, the failure texts and the pairs
  // aren't counted, so the body may still grow.
  body.reserve(64 + record.shown.size() + record.path.size() +
               record.rel.size() + record.matches.size() * sizeof(MatchPlace));
  putNumber(&body, static_cast<uint8_t>(record.type), 1);
  putNumber(&body, record.outcome, 1);
  putText(&body, record.shown);
  putText(&body, record.path);
  putText(&body, record.rel);
  putText(&body, record.target);
  putFailure(&body, record.failure);
  putFailure(&body, record.undo);
  putNumber(&body, record.pairs.size(), 4);
  for (uint32_t pair : record.pairs) putNumber(&body, pair, 4);
  // The compact form never leaves the process: the matches, which may be
  // millions, go as they are held.
  putNumber(&body, record.matches.size(), 4);
  if (!record.matches.empty()) {
    body.append(reinterpret_cast<const char*>(record.matches.data()),
                record.matches.size() * sizeof(MatchPlace));
  }
  *text += '\0';
  *text += '\1';
  // The body is composed apart because its length must stand before it. The length also lets a
  // reader step over the record whatever bytes it holds.
  putNumber(text, body.size(), 8);
  *text += body;
}

// The matches are copied out and in as raw bytes; a member that owns memory, such as a string,
// would leave only its pointer there.
static_assert(std::is_trivially_copyable<MatchPlace>::value, "held as bytes");

std::string outputOf(const Record& record) {
  std::string text;
  appendRecord(&text, record);
  return text;
}

Record folderRecord(const std::string& shown, const std::string& path) {
  Record record;
  record.type = RecordType::kFolder;
  record.outcome = static_cast<uint8_t>(FolderOutcome::kEntered);
  record.shown = shown;
  record.path = path;
  return record;
}

Record failedRecord(RecordType type, const Failure& failure,
                    const std::string& shown, const std::string& path) {
  Record record;
  record.type = type;
  // The failed outcome of every type.
  record.outcome =
      type == RecordType::kFolder ? static_cast<uint8_t>(FolderOutcome::kFailed)
      : type == RecordType::kFile ? static_cast<uint8_t>(FileOutcome::kFailed)
      : type == RecordType::kRestore
          ? static_cast<uint8_t>(RestoreOutcome::kFailed)
          : static_cast<uint8_t>(RenameOutcome::kFailed);
  record.shown = shown;
  record.path = path;
  record.failure = failure;
  return record;
}

Record skipRecord(SkipReason reason, const std::string& shown,
                  const std::string& path) {
  Record record;
  record.type = RecordType::kSkip;
  record.outcome = static_cast<uint8_t>(reason);
  record.shown = shown;
  record.path = path;
  return record;
}

// Expects a fresh `record`, since the pairs are added to those it already has. On false it may be
// partly filled and isn't to be used.
bool readRecord(const char* data, size_t size, Record* record) {
  Reader in(data, size);
  record->type = static_cast<RecordType>(in.number(1));
  record->outcome = static_cast<uint8_t>(in.number(1));
  in.text(&record->shown);
  in.text(&record->path);
  in.text(&record->rel);
  in.text(&record->target);
  in.failure(&record->failure);
  in.failure(&record->undo);
  const uint64_t pairs = in.number(4);
  // Testing ok() on each turn ends the loop at the first missing value, however large a count
  // damaged bytes give.
  for (uint64_t i = 0; in.ok() && i < pairs; ++i) {
    record->pairs.push_back(static_cast<uint32_t>(in.number(4)));
  }
  const uint64_t matches = in.number(4);
  if (in.ok() && matches != 0) in.block(&record->matches, matches);
  return in.ok();
}

std::string recordText(const Record& record) {
  const std::string& shown = record.shown;
  // Gives, for a text "cannot open" and a shown name "/a/b", the line "cannot open : /a/b".
  auto failed = [&](const Failure& failure) {
    return failure.text + " : " + shown + '\n';
  };
  switch (record.type) {
    case RecordType::kFolder:
      if (record.outcome == static_cast<uint8_t>(FolderOutcome::kFailed)) {
        return failed(record.failure);
      }
      return shown + '\n';
    case RecordType::kFile:
      switch (static_cast<FileOutcome>(record.outcome)) {
        case FileOutcome::kReplaced:
          return "replaced: " + shown + '\n';
        case FileOutcome::kWouldReplace:
          return "would replace: " + shown + '\n';
        case FileOutcome::kFailed:
          break;
      }
      // A file that failed gets a second line when `undo` holds a failure too.
      return failed(record.failure) +
             (record.undo.status.ok() ? "" : failed(record.undo));
    case RecordType::kSkip:
      switch (static_cast<SkipReason>(record.outcome)) {
        case SkipReason::kTooLarge:
          return "skip too large file : " + shown + '\n';
        case SkipReason::kAttribute:
          return "skip file by attribute : " + shown + '\n';
        case SkipReason::kOutside:
          return "skip file outside the folder : " + shown + '\n';
      }
      return std::string();
    case RecordType::kRename:
      switch (static_cast<RenameOutcome>(record.outcome)) {
        case RenameOutcome::kRenamed:
          return "renamed: " + shown + " -> " + record.target + '\n';
        case RenameOutcome::kWouldRename:
          return "would rename: " + shown + " -> " + record.target + '\n';
        case RenameOutcome::kChangedSince:
          return "changed since the run : " + shown + '\n';
        case RenameOutcome::kFailed:
          break;
      }
      return failed(record.failure);
    case RecordType::kRestore:
      switch (static_cast<RestoreOutcome>(record.outcome)) {
        case RestoreOutcome::kRestored:
          return "restored: " + shown + '\n';
        case RestoreOutcome::kWouldRestore:
          return "would restore: " + shown + '\n';
        case RestoreOutcome::kChangedSince:
          return "changed since the run : " + shown + '\n';
        case RestoreOutcome::kFailed:
          break;
      }
      return failed(record.failure);
  }
  return std::string();
}

}  // namespace tesvo
