// The narrow interface between the tool and the operating system.
//
// Everything OS-specific lives behind this header: platform-win32.cc calls
// kernel32/user32, platform-posix.cc supplies the same behaviour on Linux and
// macOS.  No system header is included here.
#ifndef TESVO_PLATFORM_H_
#define TESVO_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tesvo {

// Attribute bits of a folder entry, with the values Windows gives them.
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeArchive = 0x20;
constexpr uint32_t kAttributeNormal = 0x80;

// One entry delivered by a folder search.
struct FindRecord {
  uint32_t attributes = 0;
  uint32_t sizeHigh = 0;  // not 0: the file has 4 GiB or more
  uint32_t sizeLow = 0;
  std::string name;       // bare name, no folder part
};

// A search or a file opened through the platform; what the value means is
// the backend's business.
using SearchHandle = void*;
using FileHandle = void*;

// A file's times as the backend stores them (Windows: creation, access and
// write FILETIMEs; POSIX: access and modification timespecs).
struct FileTimes {
  int64_t values[6] = {0, 0, 0, 0, 0, 0};
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The separator used to join a folder and a name: '\' or '/'.
  virtual char separator() const = 0;

  // The process's current folder, as the system gives it.  false when it
  // cannot be read (the last error then tells why).
  virtual bool currentFolder(std::string* path) = 0;

  // Formats `format`, whose one conversion is "%s", with `argument` into
  // `buffer` of `size` bytes (Windows: wsprintfA).  The result is always
  // zero-terminated and cut at the buffer's end when it would be longer.
  virtual void formatLine(char* buffer, size_t size, const char* format,
                          const char* argument) = 0;

  // Folder search.  findFirst delivers the first entry of `folder` whose
  // name matches `pattern` (the platform's wildcard rule; "*.*" matches
  // every entry) and sets *handle; false when nothing matches or the search
  // fails.  findNext delivers the next entry; false at the end or on
  // failure.  findClose is called once for every handle findFirst set.
  virtual bool findFirst(const std::string& folder, const std::string& pattern,
                         FindRecord* record, SearchHandle* handle) = 0;
  virtual bool findNext(SearchHandle handle, FindRecord* record) = 0;
  virtual void findClose(SearchHandle handle) = 0;
  // As findFirst, for a search that reads only each entry's name and
  // directory bit: the backend may leave the sizes of files at 0 and save
  // the work of finding them out.  The handle is findFirst's.
  virtual bool findFirstNames(const std::string& folder,
                              const std::string& pattern, FindRecord* record,
                              SearchHandle* handle);

  // Opens an existing regular file for reading and writing, exclusively:
  // no other program may have it open while the handle is held.
  virtual bool openExclusive(const std::string& path, FileHandle* handle) = 0;
  // The current size of the open file.
  virtual bool fileSize(FileHandle handle, uint64_t* size) = 0;
  // Reads exactly `length` bytes from the current position, looping over
  // partial reads.  false on failure or when the file ends early.
  virtual bool readAll(FileHandle handle, void* buffer, uint64_t length) = 0;
  virtual bool getTimes(FileHandle handle, FileTimes* times) = 0;
  // Makes sure that the file can grow to `newLength` bytes before anything
  // is written (disk room, file size limits).  Succeeds where the system
  // cannot tell in advance.  The write follows at once: from here to close
  // the backend may hold back what would end the process part way.
  virtual bool reserve(FileHandle handle, uint64_t oldLength,
                       uint64_t newLength) = 0;
  virtual bool seekStart(FileHandle handle) = 0;
  // Writes exactly `length` bytes at the current position, looping over
  // partial writes.  false when not every byte could be written.
  virtual bool writeAll(FileHandle handle, const void* buffer,
                        uint64_t length) = 0;
  // Cuts the file at the current position.
  virtual bool truncateHere(FileHandle handle) = 0;
  virtual bool setTimes(FileHandle handle, const FileTimes& times) = 0;
  virtual void close(FileHandle handle) = 0;

  // The system's text for the error of the last call that failed.  Called
  // right after that call, before any other platform call.
  virtual std::string lastErrorText() = 0;
  // The system's text for running out of memory.
  virtual std::string outOfMemoryText() = 0;
  // The system's text for a file too large to be handled (the engine works
  // on at most 4 GiB - 1 bytes).  The default is the C library's text.
  virtual std::string fileTooLargeText();
};

// The platform in use: the backend built into this executable, unless a
// test has installed another one.
Platform& platform();
// Installs `replacement` (nullptr restores the built-in backend).  Tests
// use it to wrap the backend with fault injection.
void setPlatform(Platform* replacement);
// The built-in backend, for wrappers that forward to it.
Platform& nativePlatform();

}  // namespace tesvo

#endif  // TESVO_PLATFORM_H_
