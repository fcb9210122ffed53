#include "walk.h"

#include <cstdio>

namespace tesvo {

void walkFolder(const std::string& folderPath) { (void)folderPath; }

}  // namespace tesvo
