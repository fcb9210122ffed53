// What the run's parts hand on for the output: each thing that happened
// as a value (a folder entered, a file's outcome, a skip, a rename), which
// the one printer (Printer, printer.h) turns into the text lines or
// into JSON objects.  Values travel in the output text that the pool keeps
// in job order, each in a compact form of its own (see appendRecord).
#ifndef TESVO_RECORD_H_
#define TESVO_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace tesvo {

enum class RecordType : uint8_t {
  kFolder = 1,  // the walk entered a folder, or could not open or list it
  kFile,        // a file's outcome: rewritten (or would be), or failed
  kSkip,        // an entry not opened, with the reason
  kRename,      // a file's or folder's new name, or the failure to give it
  kRestore,     // the undo's outcome for a file: its old content back, or not
};

enum class FolderOutcome : uint8_t { kEntered, kFailed };
enum class FileOutcome : uint8_t { kReplaced, kWouldReplace, kFailed };
enum class SkipReason : uint8_t { kTooLarge, kAttribute, kOutside };
// A rename the undo gives back may find its entry changed since the run.
enum class RenameOutcome : uint8_t {
  kRenamed,
  kWouldRename,
  kFailed,
  kChangedSince
};
enum class RestoreOutcome : uint8_t {
  kRestored,
  kWouldRestore,
  kChangedSince,
  kFailed
};

// A failure as the system told it: its status and the system's text.
struct Failure {
  Status status;
  std::string text;
};

// One match of a file, for the JSON output: its byte offset in what was
// scanned, its line (from 1) and the pair that gave it.
struct MatchPlace {
  uint64_t offset = 0;
  uint64_t line = 0;
  uint32_t pair = 0;
  uint8_t scope =
      0;  // with -k=: the scope it lies in (scope_lexer.h); 0: none asked
};

struct Record {
  RecordType type = RecordType::kFolder;
  // FolderOutcome, FileOutcome, SkipReason, RenameOutcome or
  // RestoreOutcome, by type.
  uint8_t outcome = 0;
  std::string shown;  // the entry as its text line names it
  std::string path;   // its whole path
  std::string rel;    // a file's path below the start folder, "/" between names
  std::string target;  // a rename's new path, shown as `shown` is
  // A failed folder, file or rename: why; a file's second failure, of
  // putting its old content back, in `undo` (status ok: none).  A file
  // whose matcher gave up has the matcher's text and an ok status.
  Failure failure;
  Failure undo;
  std::vector<uint32_t> pairs;      // a file's pairs found, ascending
  std::vector<MatchPlace> matches;  // a file's matches, with -o=json
};

// Appends `record` to the output text `text` in its compact form.
void appendRecord(std::string* text, const Record& record);
// `record` alone as output text.
std::string outputOf(const Record& record);

// The records most parts make: a folder entered, a folder or file that
// failed, an entry skipped.  `shown` is how its line names it, `path` its
// whole path.
Record folderRecord(const std::string& shown, const std::string& path);
Record failedRecord(RecordType type, const Failure& failure,
                    const std::string& shown, const std::string& path);
Record skipRecord(SkipReason reason, const std::string& shown,
                  const std::string& path);

// The record at `data` (`size` bytes, as appendRecord wrote it after its
// mark), or false when it is cut short.
bool readRecord(const char* data, size_t size, Record* record);

// The text lines of `record`, each with its line feed.
std::string recordText(const Record& record);

}  // namespace tesvo

#endif  // TESVO_RECORD_H_
