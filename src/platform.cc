#include "platform.h"

#include <cstdio>

namespace tesvo {

namespace {
Platform* installed = nullptr;
}  // namespace

Platform& platform() { return installed != nullptr ? *installed : nativePlatform(); }

void setPlatform(Platform* replacement) { installed = replacement; }

void Platform::adviseLarge(void*, size_t) {}

bool Platform::outOfHandles(Status) { return false; }

bool Platform::diskFull(Status) { return false; }

uint64_t Platform::handleLimit() { return 0; }

void Platform::writeOutput(const char* data, size_t size, bool exact) {
  (void)exact;
  std::fwrite(data, 1, size, stdout);
}

}  // namespace tesvo
