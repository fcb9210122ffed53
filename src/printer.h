// The run's output as it is composed and kept until its turn: lines that
// end in a line feed, which standard output writes as the system's text
// (CR LF on Windows), and runs of bytes that must reach it unchanged (the
// file's own lines in a diff); and the one writer of standard output.
#ifndef TESVO_PRINTER_H_
#define TESVO_PRINTER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "name_list.h"
#include "platform.h"

namespace tesvo {

// Appends `bytes` to `text` as bytes to be written unchanged.  They are
// marked by a zero byte, which no line holds (no path or system text has
// one), a zero tag (a record's is 1, see record.h) and their length.
void appendExact(std::string* text, const std::string& bytes);
// The same in two steps, for bytes appended in place: beginExact marks
// where they start (their length left open), endExact, once they are all
// there, puts in the length of what follows `start` (the text's size
// right after beginExact); none must be empty.
void beginExact(std::string* text);
void endExact(std::string* text, size_t start);

// The text that `outputText` stands for, as a run prints it in text form
// where names need no conversion: records as their lines, exact bytes as
// they are.
std::string plainText(const std::string& outputText);
// The same, but with the exact bytes left marked as appendExact marks them.
std::string linesOf(const std::string& outputText);

struct Record;
// The JSON line of `record` (with its line feed), with `diff` (when not
// empty) as its diff: what the printer writes for it with -o=json.
std::string jsonLine(const Record& record, const std::string& diff);
// Appends a JSON line that jsonLine() made to the output text `text`.
void appendJsonLine(std::string* text, const std::string& line);
// The same as appendJsonLine(text, jsonLine(record, diff)), with the line
// made in place in `text`.
void appendJsonRecord(std::string* text, const Record& record,
                      const std::string& diff);
struct MatchPlace;
// The most that appendJsonRecord holds for a file's record with `matches`
// and `diff`, whose paths take `pathSize` bytes each: counted by the
// rewrite before the file is written.
uint64_t jsonLineHolds(const std::vector<MatchPlace>& matches,
                       const std::string& diff, size_t pathSize);
// Appends `record` to `text` as the printer will write it (its JSON line,
// or its text lines): for the parts that make a record for each file or
// folder, so that the printer, on the one thread that prints, only
// writes.
void appendWritten(std::string* text, const Record& record, bool json);

// How the run's output is written: the text lines, or JSON Lines.
enum class OutputFormat { kText, kJson };

// What the run starts with, for its first lines (its first object).
struct RunStart {
  NameList mask;
  NameList leftOut;
  std::vector<std::pair<std::string, std::string>> pairs;  // in force, in order
  std::string folder;  // the start folder, as its line names it
  // The options, by the names the JSON output gives them.
  std::vector<std::pair<std::string, bool>> switches;
  int32_t jobs = 0;  // 0: one worker per processor
  std::string fileList;
  std::string pairFile;
  bool quiet = false;      // no mask line
  bool listPairs = false;  // a line for each pair in force (-c)
};

// What the run (or an undo) ends with: its closing counts.
struct RunEnd {
  int32_t replaced = 0;
  int32_t renamed = 0;
  int32_t failed = 0;
  bool dryRun = false;
  bool renames = false;         // -r: the names' count too
  bool reportNotFound = false;  // the rows not found have lines
  std::vector<std::string> notFound;
  int exitCode = 0;
  // An undo's end: the files given back their old content (`restored`),
  // the names given back (`renamed`) and the failures.
  bool undo = false;
  int32_t restored = 0;
};

// Standard output.  The run makes one and hands it to the parts that
// print; nothing else writes to standard output, so its order is the order
// of the calls here.
//
// No line goes out while a file is being written: the run's own writes
// are not to wait on a reader of the output (a full pipe, a stopped
// terminal) while the file is half written and the ending signals are
// held.  A thread that holds a WriteGuard is refused here, and the refusal
// fails the run's output as a lost line would; the rewrite, the one holder
// of the guards, is given no Printer and returns its lines instead.
class Printer {
 public:
  explicit Printer(Platform& system, OutputFormat format = OutputFormat::kText)
      : system_(system), format_(format) {}
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  bool json() const { return format_ == OutputFormat::kJson; }
  void setFormat(OutputFormat format) { format_ = format; }

  // One line of the tool's own text and the texts it was given (the usage,
  // error lines), any bytes as they are; the line feed is added.  As JSON:
  // an error object with the line as its message.
  void line(const std::string& bytes);
  // Output text as appendRecord and appendExact compose it: each record
  // becomes its lines, which name files and go through the platform,
  // which shows names in the system's form; or its JSON object, which a
  // run of exact bytes right after it joins as its diff.
  void text(const std::string& outputText);
  // The run's first lines (the mask, the pairs) or its "begin" object.
  void begin(const RunStart& start);
  // The run's closing lines or its "end" object.
  void end(const RunEnd& end);
  // From now on the runs of exact bytes (the diff, the only ones there
  // are) go out coloured as colouredPatch colours them: for a terminal
  // that shows colour.
  void colourPatches() { colour_ = true; }
  // Everything so far goes out now (before a signal ends the process).
  void flush();
  // Flushes and checks: when anything could not be written, says so on
  // standard error and returns 1, else `code`.
  int finish(int code);

 private:
  bool mayWrite();

  Platform& system_;
  OutputFormat format_;
  bool refused_ = false;
  bool colour_ = false;
};

}  // namespace tesvo

#endif  // TESVO_PRINTER_H_
