#include "platform.h"

namespace tesvo {

namespace {
Platform* installed = nullptr;
}  // namespace

Platform& platform() { return installed != nullptr ? *installed : nativePlatform(); }

void setPlatform(Platform* replacement) { installed = replacement; }

}  // namespace tesvo
