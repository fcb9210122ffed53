// The folder walk: every candidate file of a folder, then every subfolder.
#ifndef TESVO_WALK_H_
#define TESVO_WALK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "name_list.h"
#include "output_text.h"
#include "pair_table.h"
#include "platform.h"
#include "settings.h"

namespace tesvo {

struct WalkCounts {
  int32_t replaced = 0;  // files rewritten
  int32_t failed = 0;    // files and folders that got an error line
  int32_t renamed = 0;   // names changed
  std::vector<uint8_t> foundPairs;  // entry i: pair i replaced in a file
};

// The most a file of `size` bytes can grow by the pairs of `table`: what
// its write may need of the disk beyond its old length.
std::function<uint64_t(uint64_t size)> growthBound(const PairTable& table);

// Processes the open folder `start`, shown as `startPath` (no trailing
// separator), and every folder below it, with the patterns of `mask`;
// its lines go to `output`, in order.
// Folders and files named as a pattern of `leftOut` are neither entered
// nor opened, without a line.  Stops before the next file or folder once
// an ending signal was caught.
WalkCounts walkTree(Platform& system, Output& output, Folder& start,
                    const std::string& startPath, const NameList& mask,
                    const RunSettings& settings, const NameList* leftOut = nullptr);

// How the folder `path` is shown: the root, whose path is empty once its
// separator is dropped, as the separator itself.
std::string shownFolder(const std::string& path, char separator);

// Whether `name` matches a pattern of `leftOut`, by the platform's rule.
bool isLeftOut(Platform& system, const NameList& leftOut, const std::string& name);
// Drops the entries whose names are left out.
void removeLeftOut(Platform& system, const NameList& leftOut,
                   std::vector<FolderEntry>* entries);

}  // namespace tesvo

#endif  // TESVO_WALK_H_
