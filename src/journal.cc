#include "journal.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

namespace tesvo {

namespace {

// The file begins with these bytes and the version of its form.
const char kMagic[8] = {'T', 'E', 'S', 'V', 'O', 'J', 'N', 'L'};
constexpr uint32_t kVersion = 1;
const char kSuffix[] = ".tsj";

enum RecordKind : uint8_t {
  kStart = 1,
  kFile = 2,
  kDone = 3,
  kRename = 4,
  kEnd = 5,
  kUndoBegun = 6,
  kUndone = 7,
};

// The records of the end and of the undo's end carry these bytes, so that
// a look at the journal's last bytes alone tells one.
const char kEndMark[8] = {'e', 'n', 'd', 'o', 'f', 'r', 'u', 'n'};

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
std::string record(RecordKind kind, const std::string& payload) {
  std::string out;
  out.reserve(payload.size() + 9);
  put32(&out, static_cast<uint32_t>(payload.size() + 1));
  out.push_back(static_cast<char>(kind));
  out.append(payload);
  put32(&out, crcOf(out.data() + 4, payload.size() + 1));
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
bool compress(const uint8_t* data, uint64_t size, std::string* out) {
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (deflateInit(&stream, Z_BEST_SPEED) != Z_OK) return false;
  out->resize(static_cast<size_t>(std::min<uint64_t>(size / 4, 1 << 20)) +
              4096);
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
  deflateEnd(&stream);
  out->resize(static_cast<size_t>(made));
  return code == Z_STREAM_END && taken == size;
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
  uLong adler = adler32(0L, Z_NULL, 0);
  for (size_t done = 0; done < size;) {
    const uInt piece =
        size - done > (1u << 30) ? (1u << 30) : static_cast<uInt>(size - done);
    adler = adler32(adler, data + done, piece);
    done += piece;
  }
  const uint64_t crc = crcOf(reinterpret_cast<const char*>(data), size);
  return (crc << 32 | static_cast<uint32_t>(adler)) ^
         (uint64_t{size} * 0x9e3779b97f4a7c15ull);
}

bool oldTailOf(const FileRecord& file, std::string* tail) {
  try {
    return inflateTo(file.packedTail, file.oldSize - file.firstChanged, tail);
  } catch (const std::bad_alloc&) {
    return false;
  }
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
  if (bytes.size() < sizeof kMagic + 4) return JournalFault::kCutShort;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return JournalFault::kChecksum;
  if (get32(bytes.data() + sizeof kMagic) != kVersion)
    return JournalFault::kVersion;
  size_t at = sizeof kMagic + 4;
  bool started = false;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return JournalFault::kCutShort;
    const uint32_t length = get32(bytes.data() + at);
    if (length == 0) return JournalFault::kChecksum;
    if (bytes.size() - at - 4 < uint64_t{length} + 4)
      return JournalFault::kCutShort;
    const char* body = bytes.data() + at + 4;
    if (crcOf(body, length) != get32(body + length))
      return JournalFault::kChecksum;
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
      case kFile: {
        FileRecord file;
        file.number = in.u64();
        file.identity = in.identity();
        file.rel = in.text();
        file.oldSize = in.u64();
        for (int64_t& value : file.times.values)
          value = static_cast<int64_t>(in.u64());
        file.firstChanged = in.u64();
        file.oldHash = in.u64();
        file.newSize = in.u64();
        file.newHash = in.u64();
        file.packedTail = in.text();
        if (!in.ok() || file.firstChanged > file.oldSize)
          return JournalFault::kChecksum;
        content->steps.push_back(
            JournalContent::Step{true, content->files.size()});
        content->files.push_back(std::move(file));
        break;
      }
      case kDone: {
        const uint64_t number = in.u64();
        for (FileRecord& file : content->files) {
          if (file.number == number) file.done = true;
        }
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
  if (failed_.ok()) failed_ = file_->append(head.data(), head.size());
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
  if (!pendingDone_.empty()) {
    status = file_->append(pendingDone_.data(), pendingDone_.size());
    pendingDone_.clear();
  }
  if (status.ok()) status = file_->append(bytes.data(), bytes.size());
  written_ += bytes.size();
  if (status.ok() && sync) status = file_->sync();
  // A journal that missed a record covers nothing after it.
  if (!status.ok()) failed_ = status;
  return status;
}

uint64_t Journal::mostHeldFor(uint64_t oldSize, size_t pathSize) {
  // The deflater's own state (its window and hash chains at the fastest
  // level, with room to spare).
  constexpr uint64_t kDeflateState = 512 << 10;
  // The deflated bytes are at most a little more than the old ones (zlib's
  // own bound is under this one); their output doubles as it fills, old
  // and new held at each step (up to three times the bound), then lies at
  // up to twice the bound beside the payload and the record, which hold
  // it once each.
  const uint64_t packed = oldSize + (oldSize >> 8) + (64 << 10);
  return kDeflateState + 4 * packed + 2 * (uint64_t{pathSize} + 256);
}

Status Journal::beforeWrite(const File& file, const std::string& path,
                            const uint8_t* oldContent, uint64_t oldSize,
                            const uint8_t* newContent, uint64_t newSize,
                            uint64_t* number) {
  try {
    uint64_t first = 0;
    const uint64_t common = std::min(oldSize, newSize);
    while (first < common && oldContent[first] == newContent[first]) ++first;
    std::string payload;
    std::string packed;
    if (!compress(oldContent + first, oldSize - first, &packed))
      return Status(StatusKind::kOutOfMemory, 12);
    payload.reserve(packed.size() + path.size() + 160);
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
    uint64_t end = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Status status = appendLocked(bytes, false);
      if (!status.ok()) return status;
      end = written_;
    }
    return setup_.durable ? syncThrough(end) : Status();
  } catch (const std::bad_alloc&) {
    return Status(StatusKind::kOutOfMemory, 12);
  }
}

void Journal::afterWrite(uint64_t number, File& file) {
  try {
    std::string payload;
    put64(&payload, number);
    const std::string bytes = record(kDone, payload);
    // Where the volume has no sync of its own, each file is synced here.
    if (setup_.durable && !volumeSync_ && !file.sync().ok()) return;
    std::string group;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!setup_.durable || !volumeSync_) {
        pendingDone_ += bytes;
        return;
      }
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
    std::lock_guard<std::mutex> lock(mutex_);
    pendingDone_ += group;
  } catch (const std::bad_alloc&) {
    // The record stays not done: the undo then takes the file as it finds it.
  }
}

Status Journal::syncThrough(uint64_t end) {
  // One sync covers every record appended before it began: the workers
  // that wait for it meanwhile find theirs covered.
  std::lock_guard<std::mutex> lock(syncMutex_);
  if (synced_ >= end) return Status();
  uint64_t target = 0;
  AppendFile* file = nullptr;
  {
    std::lock_guard<std::mutex> state(mutex_);
    if (!failed_.ok()) return failed_;
    target = written_;
    file = file_.get();
  }
  Status status = file->sync();
  if (status.ok()) synced_ = target;
  return status;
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
    std::lock_guard<std::mutex> lock(mutex_);
    return appendLocked(bytes, setup_.durable);
  } catch (const std::bad_alloc&) {
    return Status(StatusKind::kOutOfMemory, 12);
  }
}

void Journal::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return;
  if (setup_.durable && !syncDone().ok()) return;
  if (!appendLocked(record(kEnd, std::string(kEndMark, sizeof kEndMark)),
                    setup_.durable)
           .ok())
    return;
  file_.reset();
  // The bounds: the newest runs of this folder, and the size of all.
  std::vector<StateEntry> entries;
  if (!state_.list(&entries).ok()) return;
  std::vector<JournalEntry> mine = journalsOf(setup_.start, entries);
  for (size_t i = 0; i + kRunsKept < mine.size(); ++i)
    state_.remove(mine[i].name);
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
