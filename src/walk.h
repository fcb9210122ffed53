// The folder walk: every candidate file of a folder, then every subfolder.
#ifndef TESVO_WALK_H_
#define TESVO_WALK_H_

#include <string>

namespace tesvo {

// Processes `folderPath` (no trailing separator) and every folder below it.
void walkFolder(const std::string& folderPath);

}  // namespace tesvo

#endif  // TESVO_WALK_H_
