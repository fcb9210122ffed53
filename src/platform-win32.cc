// The platform layer on Windows: kernel32 and user32.
#include <windows.h>

#include <cstring>

#include "platform.h"

namespace tesvo {

namespace {

class Win32Platform : public Platform {
 public:
  char separator() const override { return '\\'; }

  bool currentFolder(std::string* path) override {
    char buffer[272];
    DWORD needed = GetCurrentDirectoryA(260, buffer);
    if (needed == 0) return false;
    if (needed < 260) {
      *path = buffer;
      return true;
    }
    // The path did not fit: the result is the size it needs, zero included,
    // and the buffer was left unfilled.  Ask again with that size; the
    // folder may change in between, so loop until it fits.
    std::string large;
    while (needed != 0) {
      large.assign(needed, '\0');
      DWORD got = GetCurrentDirectoryA(needed, &large[0]);
      if (got == 0) return false;
      if (got < needed) {
        large.resize(got);
        *path = large;
        return true;
      }
      needed = got;
    }
    return false;
  }

  void formatLine(char* buffer, size_t size, const char* format,
                  const char* argument) override {
    // wsprintfA fills at most 1024 bytes; cut the argument so that the
    // whole line fits `size` bytes before handing it over.
    if (size > 1024) size = 1024;
    size_t fixed = std::strlen(format) - 2;  // without "%s"
    std::string cut = argument;
    if (fixed >= size) {
      cut.clear();
    } else if (fixed + cut.size() >= size) {
      cut.resize(size - 1 - fixed);
    }
    wsprintfA(buffer, format, cut.c_str());
    buffer[size - 1] = '\0';
  }

  bool findFirst(const std::string&, const std::string&, FindRecord*,
                 SearchHandle*) override {
    return false;
  }
  bool findNext(SearchHandle, FindRecord*) override { return false; }
  void findClose(SearchHandle) override {}

  bool openExclusive(const std::string&, FileHandle*) override { return false; }
  bool fileSize(FileHandle, uint64_t*) override { return false; }
  bool readAll(FileHandle, void*, uint64_t) override { return false; }
  bool getTimes(FileHandle, FileTimes*) override { return false; }
  bool reserve(FileHandle, uint64_t, uint64_t) override { return false; }
  bool seekStart(FileHandle) override { return false; }
  bool writeAll(FileHandle, const void*, uint64_t) override { return false; }
  bool truncateHere(FileHandle) override { return false; }
  bool setTimes(FileHandle, const FileTimes&) override { return false; }
  void close(FileHandle) override {}

  std::string lastErrorText() override { return "unknown error"; }
  std::string outOfMemoryText() override { return "out of memory"; }
};

}  // namespace

Platform& nativePlatform() {
  static Win32Platform backend;
  return backend;
}

}  // namespace tesvo
