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

bool Platform::nameAsText(const std::string& name, std::string* text) const {
  *text = name;
  return true;
}

bool Platform::textAsName(const std::string& text, std::string* name) const {
  *name = text;
  return true;
}

std::vector<Argument> Platform::arguments(int argc, char** argv) {
  std::vector<Argument> taken;
  for (int i = 1; i < argc; ++i) taken.push_back(Argument{argv[i], true});
  return taken;
}
bool Platform::outOfHandles(Status) { return false; }

bool Platform::diskFull(Status) { return false; }

uint64_t Platform::handleLimit() { return 0; }

void Platform::writeOutput(const char* data, size_t size, bool exact) {
  (void)exact;
  std::fwrite(data, 1, size, stdout);
}

}  // namespace tesvo
