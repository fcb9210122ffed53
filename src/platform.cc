#include "platform.h"

#include <cerrno>
#include <cstring>

namespace tesvo {

namespace {
Platform* installed = nullptr;
}  // namespace

Platform& platform() { return installed != nullptr ? *installed : nativePlatform(); }

void setPlatform(Platform* replacement) { installed = replacement; }

std::string Platform::fileTooLargeText() { return std::strerror(EFBIG); }

}  // namespace tesvo
