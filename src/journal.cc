#include "journal.h"

#define XXH_INLINE_ALL
#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <unordered_map>

namespace tesvo {

namespace {

// The file begins with these bytes and the version of its form.
const char kMagic[8] = {'T', 'E', 'S', 'V', 'O', 'J', 'N', 'L'};
constexpr uint32_t kVersion = 2;
const char kSuffix[] = ".tsj";

enum RecordKind : uint8_t {
  kStart = 1,
  kFile = 2,
  kDone = 3,
  kRename = 4,
  kEnd = 5,
  kUndoBegun = 6,
  kUndone = 7,
  kEdits = 8,
};

// A spool slot begins with these bytes, the record's number, the first
// changed byte, the size of the old bytes from there and a CRC-32 of
// them all; the old bytes follow at kSpoolHead.
const char kSpoolMagic[8] = {'T', 'E', 'S', 'V', 'O', 'S', 'P', 'L'};
constexpr size_t kSpoolHead = 40;
// What a spool keeps of its buffers from one file to the next.
constexpr size_t kSpoolKept = size_t{64} << 10;
// The new lengths tried for an occurrence whose rule gave none yet.
constexpr uint64_t kLengthsTried = 4096;

// The records of the end and of the undo's end carry these bytes, so that
// a look at the journal's last bytes alone tells one.
const char kEndMark[8] = {'e', 'n', 'd', 'o', 'f', 'r', 'u', 'n'};

// The least room a journal of -y keeps ahead of its records at a time.
constexpr uint64_t kRoomStep = uint64_t{4} << 20;

// How long a worker whose record waits for a sync watches for its end
// before it sleeps.
constexpr std::chrono::milliseconds kSyncWatch{2};

// A done record is grouped with others once this many wait.
constexpr size_t kDoneGroup = 4096;

void put64(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}
void put32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}
void putText(std::string* out, const std::string& text) {
  put64(out, text.size());
  out->append(text);
}
void putIdentity(std::string* out, const FileIdentity& identity) {
  put64(out, identity.volume);
  put64(out, identity.index);
  put64(out, identity.high);
}

void putVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

uint32_t crcOf(const char* data, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const uInt piece = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), piece);
    data += piece;
    size -= piece;
  }
  return static_cast<uint32_t>(crc);
}

// A record: the length of kind and payload, the kind, the payload, and
// the CRC-32 of kind and payload.
void appendRecord(std::string* out, RecordKind kind,
                  const std::string& payload) {
  const size_t at = out->size();
  put32(out, static_cast<uint32_t>(payload.size() + 1));
  out->push_back(static_cast<char>(kind));
  out->append(payload);
  put32(out, crcOf(out->data() + at + 4, payload.size() + 1));
}

std::string record(RecordKind kind, const std::string& payload) {
  std::string out;
  out.reserve(payload.size() + 9);
  appendRecord(&out, kind, payload);
  return out;
}

// Reads the fields of one payload; every read past its end fails it.
class Reader {
 public:
  Reader(const char* data, size_t size) : at_(data), end_(data + size) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return at_ == end_; }
  uint64_t u64() {
    if (end_ - at_ < 8) return fail();
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
      value |= uint64_t{static_cast<uint8_t>(at_[i])} << (8 * i);
    at_ += 8;
    return value;
  }
  std::string text() {
    const uint64_t size = u64();
    if (!ok_ || static_cast<uint64_t>(end_ - at_) < size) {
      fail();
      return std::string();
    }
    std::string value(at_, static_cast<size_t>(size));
    at_ += size;
    return value;
  }
  FileIdentity identity() {
    FileIdentity identity;
    identity.volume = u64();
    identity.index = u64();
    identity.high = u64();
    return identity;
  }

 private:
  uint64_t fail() {
    ok_ = false;
    at_ = end_;
    return 0;
  }
  const char* at_;
  const char* end_;
  bool ok_ = true;
};

uint32_t get32(const char* at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= uint32_t{static_cast<uint8_t>(at[i])} << (8 * i);
  return value;
}

// What one call of zlib takes in or gives out at the most: its counts are
// 32 bits wide, and a file may be larger.
constexpr uint64_t kZlibStep = uint64_t{1} << 30;

// Deflates `size` bytes at `data` (zlib's fastest level: the journal is
// written before each file).  The output grows as it fills, from a small
// start: a large file's record never holds room for its whole size.
bool deflateWith(z_stream& stream, const uint8_t* data, uint64_t size,
                 std::string* out) {
  out->resize(std::max(
      out->size(),
      static_cast<size_t>(std::min<uint64_t>(size / 4, 1 << 20)) + 4096));
  uint64_t taken = 0;
  uint64_t made = 0;
  int code = Z_OK;
  while (code == Z_OK || code == Z_BUF_ERROR) {
    if (made == out->size()) {
      out->resize(out->size() * 2);
    } else if (code == Z_BUF_ERROR) {
      break;  // no progress with room left: zlib's own fault
    }
    const uInt in = static_cast<uInt>(std::min(size - taken, kZlibStep));
    const uInt room =
        static_cast<uInt>(std::min<uint64_t>(out->size() - made, kZlibStep));
    stream.next_in = const_cast<Bytef*>(data + taken);
    stream.avail_in = in;
    stream.next_out = reinterpret_cast<Bytef*>(&(*out)[made]);
    stream.avail_out = room;
    code = deflate(&stream, taken + in == size ? Z_FINISH : Z_NO_FLUSH);
    taken += in - stream.avail_in;
    made += room - stream.avail_out;
  }
  out->resize(static_cast<size_t>(made));
  return code == Z_STREAM_END && taken == size;
}

bool compress(const uint8_t* data, uint64_t size, std::string* out) {
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (deflateInit(&stream, Z_BEST_SPEED) != Z_OK) return false;
  const bool done = deflateWith(stream, data, size, out);
  deflateEnd(&stream);
  return done;
}

// Inflates `packed` into exactly `size` bytes; false when it holds another
// amount or is damaged.
bool inflateTo(const std::string& packed, uint64_t size, std::string* out) {
  if (static_cast<size_t>(size) != size) return false;
  out->assign(static_cast<size_t>(size), '\0');
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (inflateInit(&stream) != Z_OK) return false;
  uint64_t taken = 0;
  uint64_t made = 0;
  int code = Z_OK;
  while (code == Z_OK) {
    const uInt in =
        static_cast<uInt>(std::min<uint64_t>(packed.size() - taken, kZlibStep));
    const uInt room = static_cast<uInt>(std::min(size - made, kZlibStep));
    if (in == 0 && room == 0) break;
    stream.next_in =
        reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()) + taken);
    stream.avail_in = in;
    stream.next_out = reinterpret_cast<Bytef*>(&(*out)[0] + made);
    stream.avail_out = room;
    code = inflate(&stream, Z_NO_FLUSH);
    if (in - stream.avail_in == 0 && room - stream.avail_out == 0 &&
        code == Z_OK) {
      break;  // no progress: the input ends before the stream does
    }
    taken += in - stream.avail_in;
    made += room - stream.avail_out;
  }
  inflateEnd(&stream);
  return code == Z_STREAM_END && made == size;
}

std::string hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(value));
  return text;
}

std::string keyOf(const FileIdentity& start) {
  return hex64(start.volume) + hex64(start.high) + hex64(start.index);
}

int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

uint64_t contentHash(const uint8_t* data, size_t size) {
  return XXH3_64bits(data, size);
}

bool oldTailOf(const FileRecord& file, std::string* tail) {
  if (file.edits) return false;
  try {
    return inflateTo(file.packed, file.oldSize - file.firstChanged, tail);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

namespace {

// The edits that make `now` of `old`, from the occurrences the scan found
// in `old`, appended to *out: each as the count of bytes kept before it,
// its old and new lengths, its old and new bytes.  An occurrence's new
// length is the one its rule gave before (or that one rule gives every
// occurrence), else the first after which the bytes kept follow; every
// byte kept is compared, so that the edits describe `now` exactly.  False
// where they do not (then the old bytes are kept instead).
bool editsBetween(const uint8_t* old, uint64_t oldSize, const uint8_t* now,
                  uint64_t newSize, const std::vector<Occurrence>& found,
                  std::string* out) {
  if (found.empty()) return false;
  // One rule that matched one length everywhere: its new length, if the
  // growth shares out evenly.
  bool even = true;
  uint64_t matched = 0;
  for (const Occurrence& at : found) {
    even = even && at.pair == found[0].pair && at.length == found[0].length;
    matched += at.length;
  }
  uint64_t evenLength = UINT64_MAX;
  if (even && newSize + matched >= oldSize &&
      (newSize + matched - oldSize) % found.size() == 0)
    evenLength = (newSize + matched - oldSize) / found.size();
  std::vector<std::pair<uint32_t, uint64_t>> lengthOf;  // by rule
  uint64_t o = 0;
  uint64_t n = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    const Occurrence& at = found[i];
    if (at.position < o || uint64_t{at.position} + at.length > oldSize)
      return false;
    const uint64_t kept = at.position - o;
    if (i == 0 && (kept > newSize || std::memcmp(old, now, kept) != 0))
      return false;
    n += kept;
    const uint64_t after = uint64_t{at.position} + at.length;
    const uint64_t next =
        i + 1 < found.size() ? found[i + 1].position : oldSize;
    if (next < after) return false;
    const uint64_t between = next - after;
    if (n + between > newSize) return false;
    const uint64_t room = newSize - n - between;
    auto fits = [&](uint64_t length) {
      return length <= room &&
             std::memcmp(old + after, now + n + length, between) == 0;
    };
    uint64_t length = UINT64_MAX;
    if (i + 1 == found.size()) {
      length = room;  // the last: what is left
      if (!fits(length)) return false;
    } else {
      uint64_t guess = evenLength;
      for (const auto& known : lengthOf) {
        if (known.first == at.pair) guess = known.second;
      }
      if (guess != UINT64_MAX && fits(guess)) {
        length = guess;
      } else {
        for (uint64_t tried = 0; tried <= room && tried < kLengthsTried;
             ++tried) {
          if (fits(tried)) {
            length = tried;
            break;
          }
        }
        if (length == UINT64_MAX) return false;
        bool knownRule = false;
        for (auto& known : lengthOf) {
          if (known.first == at.pair) {
            known.second = length;
            knownRule = true;
          }
        }
        if (!knownRule && lengthOf.size() < 64)
          lengthOf.emplace_back(at.pair, length);
      }
    }
    if (length > UINT32_MAX) return false;
    putVarint(out, kept);
    putVarint(out, at.length);
    putVarint(out, length);
    out->append(reinterpret_cast<const char*>(old + at.position), at.length);
    out->append(reinterpret_cast<const char*>(now + n),
                static_cast<size_t>(length));
    n += length;
    o = after;
  }
  return true;
}

bool getVarint(const std::string& in, size_t* at, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift < 64 && *at < in.size(); shift += 7) {
    const uint8_t byte = static_cast<uint8_t>(in[(*at)++]);
    *value |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

bool editsOf(const FileRecord& file, FileEdits* edits) {
  if (!file.edits) return false;
  try {
    edits->list.clear();
    // The edits' own size is not kept: inflate what the record holds.
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit(&stream) != Z_OK) return false;
    std::string& out = edits->bytes;
    out.assign(std::max<size_t>(file.packed.size() * 4, 256), '\0');
    size_t taken = 0;
    size_t made = 0;
    int code = Z_OK;
    while (code == Z_OK) {
      if (made == out.size()) out.resize(out.size() * 2);
      const uInt in = static_cast<uInt>(
          std::min<uint64_t>(file.packed.size() - taken, kZlibStep));
      const uInt room =
          static_cast<uInt>(std::min<uint64_t>(out.size() - made, kZlibStep));
      stream.next_in = reinterpret_cast<Bytef*>(
          const_cast<char*>(file.packed.data()) + taken);
      stream.avail_in = in;
      stream.next_out = reinterpret_cast<Bytef*>(&out[made]);
      stream.avail_out = room;
      // With room left, no progress means the input ends before the
      // stream does: Z_BUF_ERROR ends the loop, a failure.
      code = inflate(&stream, Z_NO_FLUSH);
      taken += in - stream.avail_in;
      made += room - stream.avail_out;
    }
    inflateEnd(&stream);
    if (code != Z_STREAM_END) return false;
    out.resize(made);
    uint64_t oldAt = 0;
    uint64_t newAt = 0;
    size_t at = 0;
    while (at < out.size()) {
      uint64_t kept = 0;
      uint64_t oldLength = 0;
      uint64_t newLength = 0;
      if (!getVarint(out, &at, &kept) || !getVarint(out, &at, &oldLength) ||
          !getVarint(out, &at, &newLength) || oldLength > UINT32_MAX ||
          newLength > UINT32_MAX || out.size() - at < oldLength + newLength)
        return false;
      oldAt += kept;
      newAt += kept;
      edits->list.push_back(
          FileEdits::Edit{oldAt, newAt, static_cast<uint32_t>(oldLength),
                          static_cast<uint32_t>(newLength), at});
      at += static_cast<size_t>(oldLength + newLength);
      oldAt += oldLength;
      newAt += newLength;
      if (oldAt > file.oldSize || newAt > file.newSize) return false;
    }
    return !edits->list.empty() &&
           file.oldSize - oldAt == file.newSize - newAt &&
           edits->list[0].oldAt == file.firstChanged;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool oldFromNew(const FileRecord& file, const FileEdits& edits,
                const std::string& current, std::string* old) {
  if (current.size() != file.newSize ||
      contentHash(reinterpret_cast<const uint8_t*>(current.data()),
                  current.size()) != file.newHash)
    return false;
  old->clear();
  old->reserve(static_cast<size_t>(file.oldSize));
  size_t from = 0;
  for (const FileEdits::Edit& edit : edits.list) {
    const char* newBytes = edits.bytes.data() + edit.bytesAt + edit.oldLength;
    if (current.compare(static_cast<size_t>(edit.newAt), edit.newLength,
                        newBytes, edit.newLength) != 0)
      return false;
    old->append(current, from, static_cast<size_t>(edit.newAt) - from);
    old->append(edits.bytes, edit.bytesAt, edit.oldLength);
    from = static_cast<size_t>(edit.newAt + edit.newLength);
  }
  old->append(current, from, std::string::npos);
  return old->size() == file.oldSize;
}

bool isOldContent(const FileRecord& file, const FileEdits& edits,
                  const std::string& content) {
  if (content.size() != file.oldSize) return false;
  std::string made;
  made.reserve(static_cast<size_t>(file.newSize));
  size_t from = 0;
  for (const FileEdits::Edit& edit : edits.list) {
    if (content.compare(static_cast<size_t>(edit.oldAt), edit.oldLength,
                        edits.bytes, edit.bytesAt, edit.oldLength) != 0)
      return false;
    made.append(content, from, static_cast<size_t>(edit.oldAt) - from);
    made.append(edits.bytes, edit.bytesAt + edit.oldLength, edit.newLength);
    from = static_cast<size_t>(edit.oldAt + edit.oldLength);
  }
  made.append(content, from, std::string::npos);
  return made.size() == file.newSize &&
         contentHash(reinterpret_cast<const uint8_t*>(made.data()),
                     made.size()) == file.newHash;
}

bool isSpoolOf(const std::string& journal, const std::string& name) {
  if (name.size() <= journal.size() + 1 ||
      name.compare(0, journal.size(), journal) != 0 ||
      name[journal.size()] != '.')
    return false;
  for (size_t i = journal.size() + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool parseSpool(const std::string& bytes, SpoolSlot* slot) {
  if (bytes.size() < kSpoolHead ||
      std::memcmp(bytes.data(), kSpoolMagic, sizeof kSpoolMagic) != 0 ||
      crcOf(bytes.data(), 32) != get32(bytes.data() + 32))
    return false;
  Reader in(bytes.data() + 8, 24);
  slot->number = in.u64();
  slot->firstChanged = in.u64();
  const uint64_t size = in.u64();
  if (bytes.size() - kSpoolHead < size) return false;
  slot->tail.assign(bytes, kSpoolHead, static_cast<size_t>(size));
  return true;
}

std::string journalName(const FileIdentity& start, uint64_t sequence,
                        int64_t time) {
  char number[48];
  std::snprintf(number, sizeof number, "%010llu-%012lld",
                static_cast<unsigned long long>(sequence),
                static_cast<long long>(time < 0 ? 0 : time % 1000000000000LL));
  return keyOf(start) + "-" + number + kSuffix;
}

namespace {
// The sequence and the time in a journal's name, after its key.
bool numbersOf(const std::string& name, size_t at, uint64_t* sequence,
               uint64_t* time) {
  const size_t suffix = sizeof kSuffix - 1;
  if (name.size() != at + 10 + 1 + 12 + suffix || name[at + 10] != '-' ||
      name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
    return false;
  }
  *sequence = 0;
  *time = 0;
  for (size_t i = at; i < at + 23; ++i) {
    if (i == at + 10) continue;
    if (name[i] < '0' || name[i] > '9') return false;
    uint64_t* into = i < at + 10 ? sequence : time;
    *into = *into * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return true;
}
}  // namespace

std::vector<JournalEntry> journalsOf(const FileIdentity& start,
                                     const std::vector<StateEntry>& entries) {
  const std::string key = keyOf(start) + "-";
  std::vector<JournalEntry> found;
  for (const StateEntry& entry : entries) {
    const std::string& name = entry.name;
    uint64_t sequence = 0;
    uint64_t time = 0;
    if (name.compare(0, key.size(), key) != 0 ||
        !numbersOf(name, key.size(), &sequence, &time))
      continue;
    found.push_back(JournalEntry{name, sequence, entry.size, entry.isFile});
  }
  std::sort(found.begin(), found.end(),
            [](const JournalEntry& a, const JournalEntry& b) {
              return a.sequence < b.sequence;
            });
  return found;
}

std::string undoBegunRecord(uint64_t process) {
  std::string payload;
  put64(&payload, process);
  return record(kUndoBegun, payload);
}

std::string undoneRecord() {
  return record(kUndone, std::string(kEndMark, sizeof kEndMark));
}

bool endsFinished(const std::string& tail) {
  const std::string end = record(kEnd, std::string(kEndMark, sizeof kEndMark));
  const std::string undone = undoneRecord();
  auto endsWith = [&](const std::string& last) {
    return tail.size() >= last.size() &&
           tail.compare(tail.size() - last.size(), last.size(), last) == 0;
  };
  return endsWith(end) || endsWith(undone);
}

JournalFault parseJournal(const std::string& bytes, JournalContent* content) {
  *content = JournalContent();
  if (bytes.size() < sizeof kMagic + 4) {
    // A head torn as it was written, or a journal cut short since.
    if (bytes.compare(0, bytes.size(), kMagic,
                      std::min(bytes.size(), sizeof kMagic)) != 0)
      return JournalFault::kChecksum;
    content->headless = true;
    content->tornAtEnd = true;
    return JournalFault::kTorn;
  }
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return JournalFault::kChecksum;
  if (get32(bytes.data() + sizeof kMagic) != kVersion)
    return JournalFault::kVersion;
  size_t at = sizeof kMagic + 4;
  bool started = false;
  std::unordered_map<uint64_t, size_t> byNumber;  // file records
  while (at < bytes.size()) {
    // The room a run cut short kept ahead of its records (-y): zero bytes
    // to the end, where no record's length (never 0) begins.
    if (bytes.find_first_not_of('\0', at) == std::string::npos) {
      content->roomAt = at;
      break;
    }
    const uint64_t left = bytes.size() - at;
    const uint32_t length = left < 4 ? 0 : get32(bytes.data() + at);
    // The journal ends inside its length or its bytes.  (A length of 0
    // here has bytes other than 0 after it.)
    const bool cut =
        left < 4 || (length != 0 && left - 4 < uint64_t{length} + 4);
    const char* body = bytes.data() + at + 4;
    if (cut || length == 0 || crcOf(body, length) != get32(body + length)) {
      // Not whole.  Where nothing follows it but zero bytes, it may be the
      // append its run's end cut short.  With -y, whatever follows: each
      // sync covers every byte appended before it began, so no sync that
      // ended covered this record or any after it, and no file they cover
      // was written; after a power loss, the pages written since the last
      // sync may have reached the disk in any order.
      const bool atEnd =
          cut || (length != 0 &&
                  bytes.find_first_not_of('\0', at + 8 + uint64_t{length}) ==
                      std::string::npos);
      if (!atEnd && !(started && content->durable))
        return JournalFault::kChecksum;
      content->roomAt = at;
      content->headless = !started;
      content->tornAtEnd = atEnd;
      return JournalFault::kTorn;
    }
    at += 4 + uint64_t{length} + 4;
    const uint8_t kind = static_cast<uint8_t>(body[0]);
    Reader in(body + 1, length - 1);
    if (!started && kind != kStart) return JournalFault::kChecksum;
    switch (kind) {
      case kStart: {
        if (started) return JournalFault::kChecksum;
        started = true;
        content->start = in.identity();
        content->startPath = in.text();
        const uint64_t count = in.u64();
        for (uint64_t i = 0; in.ok() && i < count; ++i)
          content->arguments.push_back(in.text());
        content->time = static_cast<int64_t>(in.u64());
        content->process = in.u64();
        const uint64_t flags = in.u64();
        content->keepTimes = (flags & 1) != 0;
        content->durable = (flags & 2) != 0;
        break;
      }
      case kFile:
      case kEdits: {
        FileRecord file;
        file.edits = kind == kEdits;
        file.number = in.u64();
        file.identity = in.identity();
        file.rel = in.text();
        file.oldSize = in.u64();
        for (int64_t& value : file.times.values)
          value = static_cast<int64_t>(in.u64());
        file.firstChanged = in.u64();
        if (!file.edits) file.oldHash = in.u64();
        file.newSize = in.u64();
        file.newHash = in.u64();
        file.packed = in.text();
        if (!in.ok() || file.firstChanged > file.oldSize)
          return JournalFault::kChecksum;
        content->steps.push_back(
            JournalContent::Step{true, content->files.size()});
        byNumber[file.number] = content->files.size();
        content->files.push_back(std::move(file));
        break;
      }
      case kDone: {
        const auto found = byNumber.find(in.u64());
        if (found != byNumber.end()) content->files[found->second].done = true;
        break;
      }
      case kRename: {
        RenameRecord rename;
        rename.folderRel = in.text();
        rename.oldName = in.text();
        rename.newName = in.text();
        rename.identity = in.identity();
        content->steps.push_back(
            JournalContent::Step{false, content->renames.size()});
        content->renames.push_back(std::move(rename));
        break;
      }
      case kEnd:
        content->finished = true;
        break;
      case kUndoBegun:
        content->undoBegun = true;
        content->undoProcess = in.u64();
        break;
      case kUndone:
        content->undone = true;
        break;
      default:
        return JournalFault::kChecksum;
    }
    if (!in.ok()) return JournalFault::kChecksum;
  }
  return started ? JournalFault::kNone : JournalFault::kCutShort;
}

std::string runMarkOf(const std::string& journal) { return journal + ".run"; }

Status Journal::openLocked() {
  if (file_ != nullptr || !failed_.ok()) return failed_;
  std::string head(kMagic, sizeof kMagic);
  put32(&head, kVersion);
  std::string payload;
  putIdentity(&payload, setup_.start);
  putText(&payload, setup_.startPath);
  put64(&payload, setup_.arguments.size());
  for (const std::string& argument : setup_.arguments)
    putText(&payload, argument);
  put64(&payload, static_cast<uint64_t>(secondsNow()));
  put64(&payload, setup_.process);
  put64(&payload, (setup_.keepTimes ? 1u : 0u) | (setup_.durable ? 2u : 0u));
  head += record(kStart, payload);
  // Another run in this folder may have taken the number meanwhile.
  for (uint64_t sequence = setup_.nextSequence;; ++sequence) {
    name_ = journalName(setup_.start, sequence, secondsNow());
    failed_ = state_.create(name_, &file_);
    if (!failed_.is(StatusKind::kNameTaken) ||
        sequence > setup_.nextSequence + 64)
      break;
  }
  // The run's mark goes before the journal's first byte (with -y, the
  // journal's sync makes both durable).
  if (failed_.ok()) {
    std::unique_ptr<SpoolFile> mark;
    failed_ = state_.createSpool(runMarkOf(name_), &mark);
    if (failed_.is(StatusKind::kNameTaken)) failed_ = Status();
  }
  if (failed_.ok()) failed_ = file_->append(head.data(), head.size());
  if (failed_.ok()) {
    std::lock_guard<std::mutex> group(groupMutex_);
    appended_ = head.size();
  }
  if (failed_.ok() && setup_.durable) failed_ = file_->sync();
  if (!failed_.ok()) {
    file_.reset();
    return failed_;
  }
  if (setup_.durable) {
    Status ignored;
    volumeSync_ = startFolder_.syncVolume(&ignored);
  }
  return failed_;
}

Status Journal::appendLocked(const std::string& bytes, bool sync) {
  Status status = openLocked();
  if (!status.ok()) return status;
  std::lock_guard<BriefMutex> appending(appendMutex_);
  status = roomFor(*file_, pendingDone_.size() + bytes.size());
  if (status.ok() && !pendingDone_.empty()) {
    status = file_->append(pendingDone_.data(), pendingDone_.size());
  }
  const uint64_t done = pendingDone_.size();
  pendingDone_.clear();
  if (status.ok()) status = file_->append(bytes.data(), bytes.size());
  written_ += done + bytes.size();
  if (status.ok()) {
    std::lock_guard<std::mutex> group(groupMutex_);
    appended_ += done + bytes.size();
  }
  if (status.ok() && sync) status = file_->sync();
  // A journal that missed a record covers nothing after it.
  if (!status.ok()) failed_ = status;
  return status;
}

// With -y, under the lock of the appends: room for `size` more bytes,
// kept ahead in steps that grow with the journal, so that a sync of the
// records finds only their bytes to write, never the journal's size.
Status Journal::roomFor(AppendFile& journal, uint64_t size) {
  if (!setup_.durable || !keepsRoom_ || appended_ + size <= room_)
    return Status();
  // The file ends at its room, or at its appends where it kept none yet.
  const uint64_t step = std::max(size, std::max(kRoomStep, appended_ / 8));
  Status status;
  keepsRoom_ = journal.keepRoom(step, &status);
  if (keepsRoom_ && status.ok()) room_ = std::max(room_, appended_) + step;
  return status;
}

uint64_t Journal::mostHeldFor(uint64_t oldSize, uint64_t newSize,
                              size_t occurrences, size_t pathSize) {
  // The deflater's own state (its window and hash chains at the fastest
  // level, with room to spare).
  constexpr uint64_t kDeflateState = 512 << 10;
  // The deflated bytes are at most a little more than the old ones (zlib's
  // own bound is under this one); their output doubles as it fills, old
  // and new held at each step (up to three times the bound), then lies at
  // up to twice the bound beside the payload and the record, which hold
  // it once each.
  const uint64_t packed = oldSize + (oldSize >> 8) + (64 << 10);
  const uint64_t tail = kDeflateState + 4 * packed;
  // The edits (each occurrence's old and new bytes, three numbers of at
  // most ten bytes), then deflated in the same way, beside them.
  const uint64_t edits = oldSize + newSize + 30 * uint64_t{occurrences};
  const uint64_t packedEdits = edits + (edits >> 8) + (64 << 10);
  const uint64_t byEdits = kDeflateState + edits + 4 * packedEdits;
  return std::max(tail, byEdits) + 2 * (uint64_t{pathSize} + 256);
}

// A worker's spool, and what it keeps from file to file: the buffers and
// the deflate stream of a record, so that a file costs the allocator
// nothing (the workers share its heaps).  With -y it has no file: the
// record holds the old bytes.
struct Journal::Spool {
  std::unique_ptr<SpoolFile> file;
  z_stream stream;
  bool streamReady = false;
  std::string edits;
  std::string packed;
  std::string payload;
  std::string out;
  Spool() { std::memset(&stream, 0, sizeof stream); }
  ~Spool() {
    if (streamReady) deflateEnd(&stream);
  }
  // Deflates `size` bytes at `data` into `packed` with the spool's own
  // stream, made on first use with `windowBits` and `memLevel` (a spool
  // makes one kind of record), reset after; false: out of memory.
  bool deflate(const uint8_t* data, uint64_t size, int windowBits,
               int memLevel) {
    if (!streamReady) {
      if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, windowBits, memLevel,
                       Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
      streamReady = true;
    } else if (deflateReset(&stream) != Z_OK) {
      return false;
    }
    packed.clear();
    return deflateWith(stream, data, size, &packed);
  }
};

Journal::Journal(StateFolder& state, Folder& startFolder, Setup setup)
    : state_(state), startFolder_(startFolder), setup_(std::move(setup)) {}
Journal::~Journal() = default;

Status Journal::beforeWrite(const File& file, const std::string& path,
                            const uint8_t* oldContent, uint64_t oldSize,
                            const uint8_t* newContent, uint64_t newSize,
                            const std::vector<Occurrence>& found,
                            uint64_t* number) {
  // Without -y the record holds the edits, and the old bytes from the
  // first change wait in a spool while the file is written; with -y, or
  // where the edits cannot be told, the record holds those old bytes.
  if (!setup_.durable && !found.empty()) {
    size_t slot = 0;
    Spool* spool = nullptr;
    Status status = takeSpool(&slot, &spool, number);
    if (!status.ok()) return status;
    bool told = true;
    status = recordEdits(*spool, file, path, oldContent, oldSize, newContent,
                         newSize, found, *number, &told);
    std::lock_guard<BriefMutex> lock(mutex_);
    if (status.ok()) {
      spooling_.emplace_back(*number, slot);
      return status;
    }
    freeSpools_.push_back(slot);
    if (told) return status;
    // Edits that do not tell the new content: the old bytes, then.
  }
  if (setup_.durable) {
    size_t slot = 0;
    Spool* spool = nullptr;
    Status status = takeSpool(&slot, &spool, number);
    if (!status.ok()) return status;
    uint64_t end = 0;
    status = recordOldBytes(*spool, file, path, oldContent, oldSize, newContent,
                            newSize, *number, &end);
    {
      std::lock_guard<BriefMutex> lock(mutex_);
      freeSpools_.push_back(slot);
    }
    return status.ok() ? syncThrough(end) : status;
  }
  try {
    uint64_t first = 0;
    const uint64_t common = std::min(oldSize, newSize);
    while (first < common && oldContent[first] == newContent[first]) ++first;
    std::string packed;
    if (!compress(oldContent + first, oldSize - first, &packed))
      return Status(StatusKind::kOutOfMemory, 12);
    std::string payload;
    payload.reserve(packed.size() + path.size() + 160);
    {
      std::lock_guard<BriefMutex> lock(mutex_);
      Status status = openLocked();
      if (!status.ok()) return status;
      *number = ++records_;
    }
    put64(&payload, *number);
    putIdentity(&payload, file.identity());
    putText(&payload, path.size() > setup_.startLength
                          ? path.substr(setup_.startLength)
                          : path);
    put64(&payload, oldSize);
    for (int64_t value : file.times().values)
      put64(&payload, static_cast<uint64_t>(value));
    put64(&payload, first);
    put64(&payload, contentHash(oldContent, static_cast<size_t>(oldSize)));
    put64(&payload, newSize);
    put64(&payload, contentHash(newContent, static_cast<size_t>(newSize)));
    putText(&payload, packed);
    const std::string bytes = record(kFile, payload);
    std::lock_guard<BriefMutex> lock(mutex_);
    return appendLocked(bytes, false);
  } catch (const std::bad_alloc&) {
    return Status(StatusKind::kOutOfMemory, 12);
  }
}

// A record made in a spool: the done records it took wait again where it
// does not go out (giveBack), and what a large file made of the spool's
// buffers goes back at its end (the run's budget counted it for that file
// only).
struct Journal::SpoolUse {
  Journal& journal;
  Spool& spool;
  const size_t waiting = spool.out.size();  // bytes of the done records taken
  Status giveBack(Status status) {
    std::lock_guard<BriefMutex> lock(journal.mutex_);
    journal.pendingDone_.insert(0, spool.out, 0, waiting);
    return status;
  }
  ~SpoolUse() {
    for (std::string* buffer :
         {&spool.edits, &spool.packed, &spool.payload, &spool.out}) {
      if (buffer->capacity() > kSpoolKept) std::string().swap(*buffer);
    }
  }
};

Status Journal::missed(Status status) {
  // A journal that missed a record covers nothing after it.
  if (!status.ok()) {
    std::lock_guard<BriefMutex> lock(mutex_);
    failed_ = status;
  }
  return status;
}

Status Journal::takeJournal(SpoolUse& use, AppendFile** journal) {
  Status failed;
  {
    std::lock_guard<BriefMutex> lock(mutex_);
    if (failed_.ok()) {
      written_ += use.spool.out.size();
      *journal = file_.get();
      return Status();
    }
    failed = failed_;
  }
  return use.giveBack(failed);
}

void Journal::putFileHead(std::string* payload, uint64_t number,
                          const File& file, const std::string& path,
                          uint64_t oldSize, uint64_t first) const {
  put64(payload, number);
  putIdentity(payload, file.identity());
  const size_t below =
      path.size() > setup_.startLength ? setup_.startLength : 0;
  put64(payload, path.size() - below);
  payload->append(path, below, std::string::npos);
  put64(payload, oldSize);
  for (int64_t value : file.times().values)
    put64(payload, static_cast<uint64_t>(value));
  put64(payload, first);
}

// With -y: the record of a file with its old bytes from the first change
// on, deflated by the spool's own stream into its buffers, appended with
// the done records the spool took, under the lock of the appends alone: a
// write held up by a sync in flight holds up no other step.  *end: where
// the record ends.  Not ok before the append: the done records wait again.
Status Journal::recordOldBytes(Spool& spool, const File& file,
                               const std::string& path,
                               const uint8_t* oldContent, uint64_t oldSize,
                               const uint8_t* newContent, uint64_t newSize,
                               uint64_t number, uint64_t* end) {
  SpoolUse use{*this, spool};
  const Status noMemory(StatusKind::kOutOfMemory, 12);
  try {
    uint64_t first = 0;
    const uint64_t common = std::min(oldSize, newSize);
    while (first < common && oldContent[first] == newContent[first]) ++first;
    // (zlib's default window and memory.)
    if (!spool.deflate(oldContent + first, oldSize - first, 15, 8))
      return use.giveBack(noMemory);
    std::string& payload = spool.payload;
    payload.clear();
    putFileHead(&payload, number, file, path, oldSize, first);
    put64(&payload, contentHash(oldContent, static_cast<size_t>(oldSize)));
    put64(&payload, newSize);
    put64(&payload, contentHash(newContent, static_cast<size_t>(newSize)));
    putText(&payload, spool.packed);
    appendRecord(&spool.out, kFile, payload);
    AppendFile* journal = nullptr;
    Status status = takeJournal(use, &journal);
    if (!status.ok()) return status;
    {
      std::lock_guard<BriefMutex> appending(appendMutex_);
      status = roomFor(*journal, spool.out.size());
      if (status.ok())
        status = journal->append(spool.out.data(), spool.out.size());
      std::lock_guard<std::mutex> group(groupMutex_);
      if (status.ok()) appended_ += spool.out.size();
      *end = appended_;
    }
    return missed(status);
  } catch (const std::bad_alloc&) {
    return use.giveBack(noMemory);
  }
}

// A free spool (made on first need) and the next record's number, with
// the done records that wait, which go out with that record.
Status Journal::takeSpool(size_t* slot, Spool** spool, uint64_t* number) {
  try {
    std::lock_guard<BriefMutex> lock(mutex_);
    Status status = openLocked();
    if (!status.ok()) return status;
    if (freeSpools_.empty()) {
      // (With -y the record holds the old bytes: no spool file.)
      auto made = std::make_unique<Spool>();
      if (!setup_.durable) {
        status = state_.createSpool(
            name_ + "." + std::to_string(spools_.size()), &made->file);
      }
      if (!status.ok()) return status;
      spools_.push_back(std::move(made));
      freeSpools_.push_back(spools_.size() - 1);
    }
    *slot = freeSpools_.back();
    *spool = spools_[*slot].get();
    // (Copied into the spool's own buffer, not handed over: memory one
    // thread takes and another gives back makes them wait in the
    // allocator.)
    (*spool)->out.assign(pendingDone_);
    freeSpools_.pop_back();
    pendingDone_.clear();
    *number = ++records_;
    return Status();
  } catch (const std::bad_alloc&) {
    return Status(StatusKind::kOutOfMemory, 12);
  }
}

// The record of the edits of one file, and its old bytes from the first
// change on in `spool`, behind a head that names the record.  A kill part
// way leaves a slot that may not hold what its head says, but then of a
// file not written yet: the undo takes a slot only for a file left mixed,
// and checks what it gives back.  Not ok: nothing of the record is
// written, and the done records taken wait again; *told is false when the
// edits do not tell the new content.
Status Journal::recordEdits(Spool& spool, const File& file,
                            const std::string& path, const uint8_t* oldContent,
                            uint64_t oldSize, const uint8_t* newContent,
                            uint64_t newSize,
                            const std::vector<Occurrence>& found,
                            uint64_t number, bool* told) {
  SpoolUse use{*this, spool};
  const Status noMemory(StatusKind::kOutOfMemory, 12);
  try {
    spool.edits.clear();
    if (!editsBetween(oldContent, oldSize, newContent, newSize, found,
                      &spool.edits)) {
      *told = false;
      return use.giveBack(Status(StatusKind::kOther, 22));
    }
    // A small window is made far faster, and is enough for edits, whose
    // bytes repeat at short distances.
    if (!spool.deflate(reinterpret_cast<const uint8_t*>(spool.edits.data()),
                       spool.edits.size(), 10, 2))
      return use.giveBack(noMemory);
    const uint64_t first = found[0].position;
    std::string& payload = spool.payload;
    payload.clear();
    putFileHead(&payload, number, file, path, oldSize, first);
    put64(&payload, newSize);
    put64(&payload, contentHash(newContent, static_cast<size_t>(newSize)));
    putText(&payload, spool.packed);
    appendRecord(&spool.out, kEdits, payload);

    char head[kSpoolHead] = {};
    std::memcpy(head, kSpoolMagic, sizeof kSpoolMagic);
    const uint64_t fields[3] = {number, first, oldSize - first};
    for (int field = 0; field < 3; ++field) {
      for (int i = 0; i < 8; ++i)
        head[8 + 8 * field + i] = static_cast<char>(fields[field] >> (8 * i));
    }
    const uint32_t crc = crcOf(head, 32);
    for (int i = 0; i < 4; ++i)
      head[32 + i] = static_cast<char>(crc >> (8 * i));
    Status status = spool.file->write(head, sizeof head, oldContent + first,
                                      static_cast<size_t>(oldSize - first));
    if (!status.ok()) return use.giveBack(status);
    AppendFile* journal = nullptr;
    status = takeJournal(use, &journal);
    if (!status.ok()) return status;
    // The record goes out in one append of its own, under a lock of the
    // appends alone: the workers' other steps go on meanwhile.
    {
      std::lock_guard<BriefMutex> lock(appendMutex_);
      status = journal->append(spool.out.data(), spool.out.size());
    }
    return missed(status);
  } catch (const std::bad_alloc&) {
    return use.giveBack(noMemory);
  }
}

void Journal::afterWrite(uint64_t number, File& file, Written written) {
  try {
    {
      std::lock_guard<BriefMutex> lock(mutex_);
      for (size_t i = 0; i < spooling_.size(); ++i) {
        if (spooling_[i].first != number) continue;
        // A file that may be mixed keeps its slot, and the run its spools.
        if (written == Written::kMaybeMixed) {
          keepSpools_ = true;
        } else {
          freeSpools_.push_back(spooling_[i].second);
        }
        spooling_.erase(spooling_.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
    if (written != Written::kComplete) return;
    std::string payload;
    put64(&payload, number);
    // Where the volume has no sync of its own, each file is synced here.
    if (setup_.durable && !volumeSync_ && !file.sync().ok()) return;
    std::string group;
    {
      std::lock_guard<BriefMutex> lock(mutex_);
      if (!setup_.durable || !volumeSync_) {
        // Made in place, where the record waits: no block of its own.
        appendRecord(&pendingDone_, kDone, payload);
        return;
      }
      const std::string bytes = record(kDone, payload);
      unsynced_.push_back(number);
      groupDone_ += bytes;
      if (unsynced_.size() < kDoneGroup) return;
      unsynced_.clear();
      group.swap(groupDone_);
    }
    // One sync of the volume for the whole group, while the other workers
    // go on: their records are done once it is over.
    Status status;
    startFolder_.syncVolume(&status);
    if (!status.ok()) return;
    std::lock_guard<BriefMutex> lock(mutex_);
    pendingDone_ += group;
  } catch (const std::bad_alloc&) {
    // The record stays not done: the undo then takes the file as it finds it.
  }
}

Status Journal::syncThrough(uint64_t end) {
  // One sync at a time covers every record appended before it began: the
  // workers whose records came meanwhile wait for it to end, and one of
  // them then syncs for them all.  A sync takes about as long as the
  // system may take to wake a sleeper (on a virtual machine above all), so
  // a waiter first watches it for a while: the sync after it then starts,
  // and the waiters it covers go on, as soon as it ends.
  const auto watchUntil = std::chrono::steady_clock::now() + kSyncWatch;
  while (synced_.load(std::memory_order_acquire) < end &&
         syncing_.load(std::memory_order_acquire) &&
         std::chrono::steady_clock::now() < watchUntil)
    std::this_thread::yield();
  if (synced_.load(std::memory_order_acquire) >= end) return Status();
  std::unique_lock<std::mutex> group(groupMutex_);
  while (synced_ < end && syncing_ && syncFailed_.ok())
    groupChanged_.wait(group);
  if (synced_ >= end) return Status();
  if (!syncFailed_.ok()) return syncFailed_;
  syncing_ = true;
  // Only whole appends count: each one adds its size once it is over.
  const uint64_t target = appended_;
  AppendFile* journal = nullptr;
  {
    group.unlock();
    Status status;
    {
      // A journal that missed a record covers nothing after it.
      std::lock_guard<BriefMutex> lock(mutex_);
      status = failed_;
      journal = file_.get();
    }
    if (status.ok() && journal != nullptr) status = journal->sync();
    group.lock();
    if (status.ok()) {
      if (target > synced_) synced_ = target;
    } else {
      syncFailed_ = status;
    }
  }
  syncing_ = false;
  groupChanged_.notify_all();
  return synced_ >= end ? Status() : syncFailed_;
}

Status Journal::syncDone() {
  if (unsynced_.empty()) return Status();
  Status status;
  startFolder_.syncVolume(&status);
  unsynced_.clear();
  if (status.ok()) {
    pendingDone_ += groupDone_;
    groupDone_.clear();
  }
  return status;
}

Status Journal::beforeRename(Folder& folder, const std::string& prefix,
                             const std::string& name,
                             const std::string& newName) {
  try {
    FolderEntry entry;
    bool isLink = false;
    FileIdentity identity;
    if (folder.inspect(name, &entry, &isLink).ok()) identity = entry.identity;
    std::string payload;
    std::string rel = prefix.size() > setup_.startLength
                          ? prefix.substr(setup_.startLength)
                          : "";
    if (!rel.empty()) rel.pop_back();  // the separator after the folder
    putText(&payload, rel);
    putText(&payload, name);
    putText(&payload, newName);
    putIdentity(&payload, identity);
    const std::string bytes = record(kRename, payload);
    std::lock_guard<BriefMutex> lock(mutex_);
    return appendLocked(bytes, setup_.durable);
  } catch (const std::bad_alloc&) {
    return Status(StatusKind::kOutOfMemory, 12);
  }
}

void Journal::finish() {
  std::lock_guard<BriefMutex> lock(mutex_);
  if (file_ == nullptr) return;
  if (setup_.durable && !syncDone().ok()) return;
  {
    // The room kept ahead goes before the end is written: a journal
    // whose last record is its end is whole.
    std::lock_guard<BriefMutex> appending(appendMutex_);
    if (room_ > appended_ && !file_->cutTo(appended_).ok()) return;
  }
  if (!appendLocked(record(kEnd, std::string(kEndMark, sizeof kEndMark)),
                    setup_.durable)
           .ok())
    return;
  file_.reset();
  state_.remove(runMarkOf(name_));
  // Every file is whole now: the spools go, unless one may be mixed.
  if (!keepSpools_) {
    for (size_t i = 0; i < spools_.size(); ++i) {
      const bool made = spools_[i]->file != nullptr;
      spools_[i].reset();
      if (made) state_.remove(name_ + "." + std::to_string(i));
    }
  }
  // The bounds: the newest runs of this folder, and the size of all.
  std::vector<StateEntry> entries;
  if (!state_.list(&entries).ok()) return;
  std::vector<JournalEntry> mine = journalsOf(setup_.start, entries);
  for (size_t i = 0; i + kRunsKept < mine.size(); ++i) {
    state_.remove(mine[i].name);
    state_.remove(runMarkOf(mine[i].name));
  }
  // Across folders, the oldest go first, by the time in their names.
  struct Kept {
    uint64_t time;
    std::string name;
    uint64_t size;
  };
  std::vector<Kept> all;
  uint64_t total = 0;
  const size_t keyLength = keyOf(setup_.start).size() + 1;
  for (const StateEntry& entry : entries) {
    uint64_t sequence = 0;
    uint64_t time = 0;
    if (!entry.isFile || entry.name.size() < keyLength ||
        entry.name[keyLength - 1] != '-' ||
        !numbersOf(entry.name, keyLength, &sequence, &time))
      continue;
    bool dropped = false;
    for (size_t i = 0; i + kRunsKept < mine.size(); ++i)
      dropped = dropped || mine[i].name == entry.name;
    if (dropped) continue;
    all.push_back(Kept{time, entry.name, entry.size});
    total += entry.size;
  }
  std::sort(all.begin(), all.end(), [](const Kept& a, const Kept& b) {
    return a.time != b.time ? a.time < b.time : a.name < b.name;
  });
  // The journal just written stays, whatever its size.
  for (const Kept& kept : all) {
    if (total <= setup_.stateLimit) break;
    if (kept.name == name_) continue;
    if (state_.remove(kept.name).ok()) total -= kept.size;
  }
}

}  // namespace tesvo
