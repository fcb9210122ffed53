// The run's output as it is composed and kept until its turn: lines that
// end in a line feed, which standard output writes as the system's text
// (CR LF on Windows), and runs of bytes that must reach it unchanged (the
// file's own lines in a diff); and the one writer of standard output.
#ifndef TESVO_OUTPUT_TEXT_H_
#define TESVO_OUTPUT_TEXT_H_

#include <string>

#include "platform.h"

namespace tesvo {

// Appends `bytes` to `text` as bytes to be written unchanged.  They are
// marked by a zero byte, which no line holds (no path or system text has
// one), and their length.
void appendExact(std::string* text, const std::string& bytes);
// The same in two steps, for bytes appended in place: beginExact marks
// where they start (their length left open), endExact, once they are all
// there, puts in the length of what follows `start` (the text's size
// right after beginExact); none must be empty.
void beginExact(std::string* text);
void endExact(std::string* text, size_t start);

// Standard output.  The run makes one and hands it to the parts that
// print; nothing else writes to standard output, so its order is the order
// of the calls here.
//
// No line goes out while a file is being written: the run's own writes
// are not to wait on a reader of the output (a full pipe, a stopped
// terminal) while the file is half written and the ending signals are
// held.  A thread that holds a WriteGuard is refused here, and the refusal
// fails the run's output as a lost line would; the rewrite, the one holder
// of the guards, is given no Output and returns its lines instead.
class Output {
 public:
  explicit Output(Platform& system) : system_(system) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // One line of the tool's own text and the texts it was given (the usage,
  // the mask, the counts, error lines), any bytes as they are; the line
  // feed is added.
  void line(const std::string& bytes);
  // Output text as appendExact composes it, its lines naming files: they go
  // through the platform, which shows names in the system's form.
  void text(const std::string& outputText);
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
  bool refused_ = false;
  bool colour_ = false;
};

}  // namespace tesvo

#endif  // TESVO_OUTPUT_TEXT_H_
