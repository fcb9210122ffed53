/*
 * Cuts a text into patterns at each ";" and joins patterns into a printable line, where the last
 * one gets its ";" too.
 */
#include "mask.h"

namespace tesvo {

const char kDefaultMask[] = "*.c;*.cpp;*.h;*.asm;*.inc";

const char kDefaultLeftOut[] = ".git;.hg;.svn";

NameList splitPatterns(const std::string& text) {
  NameList patterns;
  size_t segment = 0;
  for (;;) {
    const size_t end = text.find(';', segment);
    const size_t stop = end == std::string::npos ? text.size() : end;
    // In "a;;b" the second ";" sits right where its segment starts, so nothing is added.
    if (stop != segment)
      patterns.push_back(text.substr(segment, stop - segment));
    if (end == std::string::npos) break;
    segment = end + 1;
  }
  return patterns;
}

std::string maskLine(const NameList& mask) {
  std::string line = "file mask: ";
  for (const std::string& pattern : mask) {
    line += pattern;
    line += ';';
  }
  return line;
}

}  // namespace tesvo
