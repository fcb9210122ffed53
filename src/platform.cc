#include "platform.h"

#include <cerrno>
#include <cstring>

namespace tesvo {

namespace {
Platform* installed = nullptr;
}  // namespace

Platform& platform() { return installed != nullptr ? *installed : nativePlatform(); }

void setPlatform(Platform* replacement) { installed = replacement; }

bool Platform::findFirstNames(const std::string& folder,
                              const std::string& pattern, FindRecord* record,
                              SearchHandle* handle) {
  return findFirst(folder, pattern, record, handle);
}

std::string Platform::fileTooLargeText() { return std::strerror(EFBIG); }

}  // namespace tesvo
