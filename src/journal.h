// The journal of a run: what it changed, kept in the user's state folder so
// that the run can be undone (-u), and a run cut short put back.
//
// A journal is one file of records, each with its length, its kind and a
// CRC-32 of both.  A run writes the record of a file before the file's
// first byte, and the record of a rename before the rename.  A file's
// record holds the run's edits of it (where each occurrence stood, its old
// and its new bytes), which give the old content back from the new one;
// while the file is written, its old bytes from the first change on wait
// in the worker's spool, a file beside the journal overwritten for each
// file, so that a file left mixed by the process's death comes back too.
// With -y (durable) the record holds those old bytes itself, deflated: the
// journal is synced before the files it covers are written, and the files
// are synced, in groups, before their records count as done.  One sync of
// the journal covers every record appended while the one before it ran
// (its waiters watch for its end rather than sleep, and with -y several
// workers share a processor by default, so that more records wait for
// each), and the journal keeps room ahead of its records (zero bytes, written
// and synced in large steps), so that such a sync writes the records'
// bytes alone, not the journal's size; a journal cut short may end in
// that room, which its run's end, or its undo, cuts off.
#ifndef TESVO_JOURNAL_H_
#define TESVO_JOURNAL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brief_mutex.h"
#include "matcher.h"
#include "platform.h"

namespace tesvo {

// The journals kept per start folder, and in all by default.
constexpr size_t kRunsKept = 16;
constexpr uint64_t kStateLimit = uint64_t{1} << 30;

// A hash of a content: its XXH3 (64 bits).
uint64_t contentHash(const uint8_t* data, size_t size);

// The record of a file rewritten: enough to bring its old content back.
struct FileRecord {
  uint64_t number = 0;  // of the record within its journal
  FileIdentity identity;
  std::string
      rel;  // the path below the start folder, by the system's separator
  uint64_t oldSize = 0;
  FileTimes times;
  uint64_t firstChanged =
      0;  // the first byte that differs; the old tail starts there
  uint64_t oldHash = 0;  // of a record with the old bytes (-y)
  uint64_t newSize = 0;
  uint64_t newHash = 0;
  bool edits = false;  // the record holds the run's edits, not the old bytes
  // Deflated: the old bytes from firstChanged to the old end, or the edits.
  std::string packed;
  bool done = false;  // the write is complete (with -y: durable)
};

// A record's edits, inflated: at each, `oldLength` old bytes at `oldAt`
// became `newLength` bytes at `newAt`; both kinds of bytes lie in `bytes`.
struct FileEdits {
  struct Edit {
    uint64_t oldAt;
    uint64_t newAt;
    uint32_t oldLength;
    uint32_t newLength;
    size_t bytesAt;  // the old bytes, then the new ones
  };
  std::string bytes;
  std::vector<Edit> list;
};
// False when the record's edits cannot be had (memory, or damaged).
bool editsOf(const FileRecord& file, FileEdits* edits);
// The old content, from `current` when it is the run's new content (its
// size, its hash and the new bytes of every edit); false otherwise.
bool oldFromNew(const FileRecord& file, const FileEdits& edits,
                const std::string& current, std::string* old);
// Whether `content` is the file's old content: its edits, made on it, give
// the new content.
bool isOldContent(const FileRecord& file, const FileEdits& edits,
                  const std::string& content);

// A worker's spool slot as read back: the record it belongs to and the old
// bytes of its file from `firstChanged` to the old end.
struct SpoolSlot {
  uint64_t number = 0;
  uint64_t firstChanged = 0;
  std::string tail;
};
// Whether `name` is a spool of the journal `journal`.
bool isSpoolOf(const std::string& journal, const std::string& name);
// False for bytes that are no whole slot.
bool parseSpool(const std::string& bytes, SpoolSlot* slot);

// The record of a rename: in the folder `folderRel` (empty: the start
// folder), `oldName` became `newName`.
struct RenameRecord {
  std::string folderRel;
  std::string oldName;
  std::string newName;
  FileIdentity identity;
};

// One journal as read back.
struct JournalContent {
  FileIdentity start;
  std::string startPath;
  std::vector<std::string> arguments;
  int64_t time = 0;  // seconds since 1970
  uint64_t process = 0;
  bool keepTimes = false;
  bool durable = false;
  bool finished = false;  // the run came to its end
  bool undoBegun = false;
  uint64_t undoProcess = 0;
  bool undone = false;
  // Where the records end, when zero bytes (room kept ahead) follow them,
  // or where the record torn by the run's end begins (see kTorn).
  uint64_t roomAt = UINT64_MAX;
  // The run died while it wrote its first record, the start: there is
  // nothing in the journal to undo.
  bool headless = false;
  // Of a torn journal: nothing but zero bytes follows the record torn
  // (false: with -y, records follow it that no sync covered).
  bool tornAtEnd = false;
  // Both kinds of record in the run's order: a step is a file (index into
  // files) or a rename (into renames).
  std::vector<FileRecord> files;
  std::vector<RenameRecord> renames;
  struct Step {
    bool isFile;
    size_t index;
  };
  std::vector<Step> steps;
};

// Why a journal could not be read.  kTorn: the journal ends in a record
// that is not whole, with nothing after it but zero bytes (with -y,
// whatever follows it): the append that was under way when its run was
// killed, or lost power, or a journal damaged since; the content holds
// every record before it.  Only the first covers nothing that was
// written; it is the one whose run left its mark (see runMarkOf).
enum class JournalFault {
  kNone,
  kCutShort,
  kChecksum,
  kVersion,
  kUnreadable,
  kTorn
};

// The name of the mark a run leaves beside its journal `journal` from
// before the journal's first byte until its end is written: a journal torn
// at its end with the mark beside it was torn by its run's death.
std::string runMarkOf(const std::string& journal);

// The old bytes of `file` from its first changed byte to its old end;
// false when they cannot be had (memory, or bytes that do not inflate to
// their size).
bool oldTailOf(const FileRecord& file, std::string* tail);

// Reads the journal `bytes`; the old bytes stay deflated.
JournalFault parseJournal(const std::string& bytes, JournalContent* content);

// The name of the `sequence`th journal of the start folder `start`, begun
// at `time` (seconds since 1970).
std::string journalName(const FileIdentity& start, uint64_t sequence,
                        int64_t time);
// Whether the last bytes of a journal are those of a run's end or of its
// undo's end.
bool endsFinished(const std::string& tail);
// The journals of `start` in the state folder's `entries`, oldest first,
// with their sequence numbers.
struct JournalEntry {
  std::string name;
  uint64_t sequence = 0;
  uint64_t size = 0;
  bool isFile = false;
};
std::vector<JournalEntry> journalsOf(const FileIdentity& start,
                                     const std::vector<StateEntry>& entries);

// The record bytes appended to an open journal.
std::string undoBegunRecord(uint64_t process);
std::string undoneRecord();

// The journal a real run writes; made on the first change, so that a run
// that changes nothing keeps none.  Every call may come from any thread.
class Journal {
 public:
  struct Setup {
    FileIdentity start;
    std::string startPath;
    size_t startLength =
        0;  // bytes of a shown path before its part below the start
    std::vector<std::string> arguments;
    bool keepTimes = false;
    bool durable = false;
    uint64_t nextSequence = 0;
    uint64_t process = 0;
    uint64_t stateLimit = kStateLimit;
  };
  Journal(StateFolder& state, Folder& startFolder, Setup setup);
  ~Journal();

  // Before the first byte of the file at `path` is written: its record,
  // from its `oldContent` of `oldSize` bytes, the `newContent` that
  // replaces it and the occurrences found in the old (ascending; none:
  // not known), and its old bytes in a spool.  Not ok: the file is not to
  // be written.  *number names the record for afterWrite.
  Status beforeWrite(const File& file, const std::string& path,
                     const uint8_t* oldContent, uint64_t oldSize,
                     const uint8_t* newContent, uint64_t newSize,
                     const std::vector<Occurrence>& found, uint64_t* number);
  // The most memory beforeWrite holds for a file of `oldSize` bytes that
  // becomes `newSize` bytes by `occurrences` edits, at the shown path of
  // `pathSize` bytes: its edits, or its old bytes, deflated as they grow,
  // in the payload and in the record (counted by the rewrite in the run's
  // budget before the call).
  static uint64_t mostHeldFor(uint64_t oldSize, uint64_t newSize,
                              size_t occurrences, size_t pathSize);
  // How the write that beforeWrite covered ended.
  enum class Written {
    kComplete,    // the new content is in place
    kNot,         // the old content is (never written, or put back)
    kMaybeMixed,  // neither for sure: its spool is kept for the undo
  };
  // After the file's write: when complete, its record is done (with -y,
  // once the file is synced: at once where files are synced one by one,
  // else with the next group); its spool slot is free again.
  void afterWrite(uint64_t number, File& file, Written written);
  // Before the entry `name` of `folder`, at the shown path `prefix` + name,
  // becomes `newName`.  Not ok: the name is not to be changed.
  Status beforeRename(Folder& folder, const std::string& prefix,
                      const std::string& name, const std::string& newName);
  // The run came to its end: the journal says so, and the oldest journals
  // beyond the bounds are dropped.
  void finish();

 private:
  Status appendLocked(const std::string& record, bool sync);
  Status openLocked();
  Status syncDone();
  Status syncThrough(uint64_t end);
  Status roomFor(AppendFile& journal, uint64_t size);
  struct Spool;
  struct SpoolUse;
  // The journal for the record made in `use`, counted as written; not ok
  // (the done records given back) where the journal missed a record.
  Status takeJournal(SpoolUse& use, AppendFile** journal);
  // `status`, after which, where not ok, the journal takes no record more.
  Status missed(Status status);
  // The fields a file's record begins with, of either kind.
  void putFileHead(std::string* payload, uint64_t number, const File& file,
                   const std::string& path, uint64_t oldSize,
                   uint64_t first) const;
  Status recordOldBytes(Spool& spool, const File& file, const std::string& path,
                        const uint8_t* oldContent, uint64_t oldSize,
                        const uint8_t* newContent, uint64_t newSize,
                        uint64_t number, uint64_t* end);
  Status takeSpool(size_t* slot, Spool** spool, uint64_t* number);
  Status recordEdits(Spool& spool, const File& file, const std::string& path,
                     const uint8_t* oldContent, uint64_t oldSize,
                     const uint8_t* newContent, uint64_t newSize,
                     const std::vector<Occurrence>& found, uint64_t number,
                     bool* told);

  StateFolder& state_;
  Folder& startFolder_;
  Setup setup_;
  BriefMutex mutex_;
  BriefMutex appendMutex_;  // of the appends: taken after mutex_, never before
  uint64_t written_ = 0;    // bytes appended or about to be
  // The group syncs of -y: taken after the others, never before.
  std::mutex groupMutex_;
  std::condition_variable groupChanged_;
  uint64_t appended_ = 0;  // bytes whose append is over
  // (Both written under the lock of the group syncs, and watched without.)
  std::atomic<uint64_t> synced_{0};  // of them, made durable
  std::atomic<bool> syncing_{false};
  Status syncFailed_;
  // With -y: the journal's size with the room kept ahead of its appends
  // (under the lock of the appends), while the file keeps any.
  uint64_t room_ = 0;
  bool keepsRoom_ = true;
  std::unique_ptr<AppendFile> file_;
  Status failed_;
  std::string name_;
  uint64_t records_ = 0;
  std::string pendingDone_;  // done records not yet written
  bool volumeSync_ =
      false;  // with -y: files are synced by their volume, in groups
  std::vector<uint64_t> unsynced_;  // with -y: written, to be synced as a group
  std::string groupDone_;           // their done records
  // The spools, one per file written at once; the free ones, and the
  // slot of each record in flight.
  std::vector<std::unique_ptr<Spool>> spools_;
  std::vector<size_t> freeSpools_;
  std::vector<std::pair<uint64_t, size_t>> spooling_;
  bool keepSpools_ = false;  // a file may be left mixed
};

}  // namespace tesvo

#endif  // TESVO_JOURNAL_H_
