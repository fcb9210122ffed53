#include "platform.h"

#include <cstdio>

namespace tesvo {

namespace {
Platform* installed = nullptr;
}  // namespace

Platform& platform() { return installed != nullptr ? *installed : nativePlatform(); }

void setPlatform(Platform* replacement) { installed = replacement; }

void Platform::adviseLarge(void*, size_t) {}

void Platform::decodeFileList(std::string*) {}

std::vector<Argument> Platform::arguments(int argc, char** argv) {
  std::vector<Argument> taken;
  for (int i = 1; i < argc; ++i) taken.push_back(Argument{argv[i], true});
  return taken;
}

void Platform::writeOutput(const char* data, size_t size, bool exact) {
  (void)exact;
  std::fwrite(data, 1, size, stdout);
}

}  // namespace tesvo
