// The run's output as it is composed and kept until its turn: lines that
// end in a line feed, which standard output writes as the system's text
// (CR LF on Windows), and runs of bytes that must reach it unchanged (the
// file's own lines in a diff).
#ifndef TESVO_OUTPUT_TEXT_H_
#define TESVO_OUTPUT_TEXT_H_

#include <string>

#include "platform.h"

namespace tesvo {

// Appends `bytes` to `text` as bytes to be written unchanged.  They are
// marked by a zero byte, which no line holds (no path or system text has
// one), and their length.
void appendExact(std::string* text, const std::string& bytes);

// Writes `text` through system.writeOutput, each part in its own way.
void writeText(Platform& system, const std::string& text);

}  // namespace tesvo

#endif  // TESVO_OUTPUT_TEXT_H_
