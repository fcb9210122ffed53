// The folder walk: every candidate file of a folder, then every subfolder.
#ifndef TESVO_WALK_H_
#define TESVO_WALK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "name_list.h"
#include "platform.h"
#include "printer.h"
#include "run_items.h"
#include "settings.h"
#include "source.h"

namespace tesvo {

// Processes the open folder `start`, shown as `startPath` (no trailing
// separator), and every folder below it, with the patterns of `mask`;
// its lines go to `output`, in order.
// Folders and files named as a pattern of `leftOut` are neither entered
// nor opened, without a line.  Stops before the next file or folder once
// an ending signal was caught.
WalkCounts walkTree(Platform& system, Printer& output, Folder& start,
                    const std::string& startPath, const NameList& mask,
                    const RunSettings& settings,
                    const NameList* leftOut = nullptr);

}  // namespace tesvo

#endif  // TESVO_WALK_H_
