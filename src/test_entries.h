// Listing entries made by hand, for the tests of what a listing becomes.
// Not used by the tool.
#ifndef TESVO_TEST_ENTRIES_H_
#define TESVO_TEST_ENTRIES_H_

#include <cstdint>
#include <string>

#include "platform.h"

namespace tesvo {

// What an entry is, as bits: a candidate file, a folder, both or neither.
enum EntryKind { kOther = 0, kFile = 1, kFolder = 2, kBoth = 3 };

inline FolderEntry entry(const std::string& name, int kind, uint64_t size = 0) {
  FolderEntry e;
  e.name = name;
  e.isFile = (kind & kFile) != 0;
  e.isFolder = (kind & kFolder) != 0;
  e.size = size;
  return e;
}

}  // namespace tesvo

#endif  // TESVO_TEST_ENTRIES_H_
