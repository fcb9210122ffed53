#include "mask.h"

#include <cstdio>
#include <string>

namespace tesvo {

char defaultMask[] = "*.c;*.cpp;*.h;*.asm;*.inc";

NameList maskList;

char defaultLeftOut[] = ".git;.hg;.svn";

NameList leftOutList;

bool splitMask(char* maskText) { return splitPatterns(maskText, maskList); }

bool splitPatterns(char* maskText, NameList& list) {
  char* segment = maskText;
  for (char* p = maskText;; ++p) {
    if (*p == ';' || *p == '\0') {
      bool last = *p == '\0';
      *p = '\0';
      if (p != segment) list.add(segment, 0);
      if (last) break;
      segment = p + 1;
    }
  }
  return true;
}

void printMask() {
  // Composed without a fixed buffer: a mask of any length is shown whole.
  std::string line = "file mask: ";
  for (int32_t i = 0; i < maskList.count; ++i) {
    line += maskList.names[i];
    line += ';';
  }
  std::puts(line.c_str());
}

}  // namespace tesvo
