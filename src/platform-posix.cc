// The platform layer on POSIX systems (Linux, macOS).
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace tesvo {

namespace {

std::string errorText(int code) { return std::strerror(code); }

class PosixPlatform : public Platform {
 public:
  char separator() const override { return '/'; }

  bool currentFolder(std::string* path) override {
    // getcwd(nullptr, 0) allocates as much as the path needs.
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
      lastError_ = errno;
      return false;
    }
    *path = cwd;
    std::free(cwd);
    return true;
  }

  void formatLine(char* buffer, size_t size, const char* format,
                  const char* argument) override {
    // Only "%s" is ever replaced; the argument is copied as bytes, never
    // read as a format.
    std::string line;
    const char* conversion = std::strstr(format, "%s");
    if (conversion == nullptr) {
      line = format;
    } else {
      line.assign(format, conversion);
      line += argument;
      line += conversion + 2;
    }
    size_t length = line.size() < size ? line.size() : size - 1;
    std::memcpy(buffer, line.data(), length);
    buffer[length] = '\0';
  }

  bool findFirst(const std::string&, const std::string&, FindRecord*,
                 SearchHandle*) override {
    return false;
  }
  bool findNext(SearchHandle, FindRecord*) override { return false; }
  void findClose(SearchHandle) override {}

  bool openExclusive(const std::string&, FileHandle*) override {
    lastError_ = ENOSYS;
    return false;
  }
  bool fileSize(FileHandle, uint64_t*) override { return false; }
  bool readAll(FileHandle, void*, uint64_t) override { return false; }
  bool getTimes(FileHandle, FileTimes*) override { return false; }
  bool reserve(FileHandle, uint64_t, uint64_t) override { return false; }
  bool seekStart(FileHandle) override { return false; }
  bool writeAll(FileHandle, const void*, uint64_t) override { return false; }
  bool truncateHere(FileHandle) override { return false; }
  bool setTimes(FileHandle, const FileTimes&) override { return false; }
  void close(FileHandle) override {}

  std::string lastErrorText() override { return errorText(lastError_); }
  std::string outOfMemoryText() override { return errorText(ENOMEM); }

 private:
  int lastError_ = 0;
};

}  // namespace

Platform& nativePlatform() {
  static PosixPlatform backend;
  return backend;
}

}  // namespace tesvo
