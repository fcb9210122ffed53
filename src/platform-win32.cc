// The platform layer on Windows: kernel32 and user32.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "platform-win32.h"

namespace tesvo {

namespace {

// Whether the last part of `path` could be a DOS device name ("aux.c",
// "COM1 .h", "nul"): the base name before any dot, trailing blanks cut,
// is CON, PRN, AUX, NUL, CONIN$, CONOUT$, or COM or LPT and one more byte.
// Generous on purpose: it only decides whether the handle is checked.
bool mayNameDevice(const std::string& path) {
  size_t start = path.find_last_of("\\/:");
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = path.find('.', start);
  if (end == std::string::npos) end = path.size();
  while (end > start && path[end - 1] == ' ') --end;
  std::string base = path.substr(start, end - start);
  for (char& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" ||
      base == "CONIN$" || base == "CONOUT$")
    return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 ||
                              base.compare(0, 3, "LPT") == 0);
}

// One ReadFile or WriteFile call moves a DWORD count of bytes; larger
// transfers go in pieces of this size.
constexpr uint64_t kChunk = 0x40000000;  // 1 GiB

HANDLE toHandle(void* handle) { return static_cast<HANDLE>(handle); }

void toRecord(const WIN32_FIND_DATAA& data, FindRecord* record) {
  // dwReserved0 holds the reparse tag when the entry is a reparse point.
  record->attributes = listedAttributes(data.dwFileAttributes, data.dwReserved0);
  record->sizeHigh = data.nFileSizeHigh;
  record->sizeLow = data.nFileSizeLow;
  // A name that the ANSI code page cannot show arrives with "?" for what it
  // lacks, and no call opens or searches it by that name; its short name
  // reaches the same entry.  ("?" and the other bytes below never stand in
  // a real Windows name.)
  if (std::strpbrk(data.cFileName, "?*<>|\"") != nullptr &&
      data.cAlternateFileName[0] != '\0') {
    record->name = data.cAlternateFileName;
  } else {
    record->name = data.cFileName;
  }
}

int64_t fromFileTime(const FILETIME& time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

FILETIME toFileTime(int64_t value) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(value));
  time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) >> 32);
  return time;
}

// ERROR_DISK_QUOTA_EXCEEDED, which the MinGW headers lack.
constexpr DWORD kDiskQuotaExceeded = 1295;

// Errors of an advance allocation that mean "no room", not "cannot tell".
bool meansNoRoom(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ||
         code == kDiskQuotaExceeded || code == ERROR_FILE_TOO_LARGE;
}

// While a file is being written, Ctrl+C and Ctrl+Break wait until it is
// closed; closing the console, logging off and shutting down (which end
// the process soon whatever the handler says) wait for the write to end.
std::atomic<bool> writing{false};
std::atomic<bool> interrupted{false};
HANDLE writeDone = nullptr;  // manual reset, set while no write runs

BOOL WINAPI onConsoleEvent(DWORD type) {
  if (!writing.load()) return FALSE;
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    interrupted.store(true);
    // A close in between may have missed the flag: then take the usual
    // course here.
    return writing.load() ? TRUE : FALSE;
  }
  WaitForSingleObject(writeDone, 4000);
  return FALSE;
}

class Win32Platform : public Platform {
 public:
  char separator() const override { return '\\'; }

  Status readList(const std::string& path, std::string* content) override {
    // Through the handle, not the C library: standard input in text mode
    // would end the list at a Ctrl-Z and change its line ends.
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const bool named = path != "-";
    if (named) {
      input = CreateFileA(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
      if (input == INVALID_HANDLE_VALUE) return fromLastError();
    }
    content->clear();
    char buffer[65536];
    DWORD code = 0;
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(input, buffer, sizeof buffer, &got, nullptr)) {
        code = GetLastError();
        // The writer closed its end of the pipe: the list is whole.
        if (code == ERROR_BROKEN_PIPE) code = 0;
        break;
      }
      if (got == 0) break;
      content->append(buffer, got);
    }
    if (named) CloseHandle(input);
    return fromCode(code);
  }

  bool currentFolder(std::string* path) override {
    char buffer[272];
    DWORD needed = GetCurrentDirectoryA(260, buffer);
    if (needed == 0) return failed();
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
      if (got == 0) return failed();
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

  bool findFirst(const std::string& folder, const std::string& pattern,
                 FindRecord* record, SearchHandle* handle) override {
    std::string searchPath = folder + "\\" + pattern;
    WIN32_FIND_DATAA data;
    std::memset(&data, 0, sizeof data);
    HANDLE search = FindFirstFileA(searchPath.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return failed();
    toRecord(data, record);
    *handle = search;
    return true;
  }

  bool findNext(SearchHandle handle, FindRecord* record) override {
    WIN32_FIND_DATAA data;
    std::memset(&data, 0, sizeof data);
    if (!FindNextFileA(toHandle(handle), &data)) return failed();
    toRecord(data, record);
    return true;
  }

  void findClose(SearchHandle handle) override { FindClose(toHandle(handle)); }

  bool openExclusive(const std::string& path, FileHandle* handle) override {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return failed();
    // A name such as "aux.c" or "com1.c" opens a device, not the file the
    // listing showed; reading or writing it would reach outside the tree.
    // Only such names are checked: under Wine, GetFileType moves the
    // file's access time.
    if (mayNameDevice(path) && GetFileType(file) != FILE_TYPE_DISK) {
      CloseHandle(file);
      lastError_ = ERROR_INVALID_NAME;
      return false;
    }
    *handle = file;
    return true;
  }

  bool fileSize(FileHandle handle, uint64_t* size) override {
    LARGE_INTEGER value;
    if (!GetFileSizeEx(toHandle(handle), &value)) return failed();
    *size = static_cast<uint64_t>(value.QuadPart);
    return true;
  }

  bool readAll(FileHandle handle, void* buffer, uint64_t length) override {
    char* at = static_cast<char*>(buffer);
    // Success with no byte read: the file ended before `length`.
    return inPieces(length, ERROR_HANDLE_EOF,
                    [&](uint64_t done, DWORD piece, DWORD* moved) {
                      return ReadFile(toHandle(handle), at + done, piece, moved,
                                      nullptr);
                    });
  }

  bool getTimes(FileHandle handle, FileTimes* times) override {
    FILETIME creation, access, write;
    if (!GetFileTime(toHandle(handle), &creation, &access, &write))
      return failed();
    times->values[0] = fromFileTime(creation);
    times->values[1] = fromFileTime(access);
    times->values[2] = fromFileTime(write);
    return true;
  }

  bool reserve(FileHandle handle, uint64_t oldLength,
               uint64_t newLength) override {
    holdConsoleEvents();
    if (newLength <= oldLength) return true;
    // Room for the growth, asked for without moving the end of the file: an
    // allocation below the end would cut the file, one above it is given
    // back at the close if the write does not use it.
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(newLength);
    if (!SetFileInformationByHandle(toHandle(handle), FileAllocationInfo,
                                    &allocation, sizeof allocation)) {
      DWORD code = GetLastError();
      // Other errors (Wine has no such call; some file systems refuse it)
      // leave the answer to the write, which the caller undoes on failure.
      if (meansNoRoom(code)) {
        lastError_ = code;
        return false;
      }
    }
    return true;
  }

  bool seekStart(FileHandle handle) override {
    // With no high part the result alone cannot tell position 0 from
    // INVALID_SET_FILE_POINTER; only GetLastError can.
    SetLastError(NO_ERROR);
    DWORD position = SetFilePointer(toHandle(handle), 0, nullptr, FILE_BEGIN);
    if (position == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
      return failed();
    return true;
  }

  bool writeAll(FileHandle handle, const void* buffer,
                uint64_t length) override {
    const char* at = static_cast<const char*>(buffer);
    // Success that moved nothing would loop for ever.
    return inPieces(length, ERROR_WRITE_FAULT,
                    [&](uint64_t done, DWORD piece, DWORD* moved) {
                      return WriteFile(toHandle(handle), at + done, piece,
                                       moved, nullptr);
                    });
  }

  bool truncateHere(FileHandle handle) override {
    if (!SetEndOfFile(toHandle(handle))) return failed();
    return true;
  }

  bool setTimes(FileHandle handle, const FileTimes& times) override {
    FILETIME creation = toFileTime(times.values[0]);
    FILETIME access = toFileTime(times.values[1]);
    FILETIME write = toFileTime(times.values[2]);
    if (!SetFileTime(toHandle(handle), &creation, &access, &write))
      return failed();
    return true;
  }

  void close(FileHandle handle) override {
    CloseHandle(toHandle(handle));
    if (!writing.load()) return;
    writing.store(false);
    SetEvent(writeDone);
    // A Ctrl+C that came during the write ends the run now, with the file
    // whole, as it would have without the wait.
    if (interrupted.load()) {
      std::fflush(stdout);
      ExitProcess(STATUS_CONTROL_C_EXIT);
    }
  }

  std::string lastErrorText() override { return errorCodeText(lastError_); }
  std::string outOfMemoryText() override {
    return errorCodeText(ERROR_NOT_ENOUGH_MEMORY);
  }
  std::string fileTooLargeText() override {
    return errorCodeText(ERROR_FILE_TOO_LARGE);
  }

 private:
  void holdConsoleEvents() {
    if (writeDone == nullptr) {
      writeDone = CreateEventA(nullptr, TRUE, TRUE, nullptr);
      SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    }
    ResetEvent(writeDone);
    writing.store(true);
  }

  // Keeps the error of the call that just failed, so that later calls
  // (a clean-up, the undoing of a write) cannot replace it before it is
  // reported.
  bool failed() {
    lastError_ = GetLastError();
    return false;
  }

  // Moves `length` bytes with `transfer` (ReadFile or WriteFile of `piece`
  // bytes, `done` bytes in), in pieces that one call can move; a call that
  // succeeds without moving a byte fails with `stalled`.
  template <typename Transfer>
  bool inPieces(uint64_t length, DWORD stalled, Transfer transfer) {
    uint64_t done = 0;
    while (done < length) {
      uint64_t left = length - done;
      DWORD moved = 0;
      if (!transfer(done, static_cast<DWORD>(left < kChunk ? left : kChunk), &moved))
        return failed();
      if (moved == 0) {
        lastError_ = stalled;
        return false;
      }
      done += moved;
    }
    return true;
  }

  DWORD lastError_ = NO_ERROR;
};

}  // namespace

bool holdsConsoleEvent(uint32_t type) { return onConsoleEvent(type) != FALSE; }

uint32_t listedAttributes(uint32_t attributes, uint32_t reparseTag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      IsReparseTagNameSurrogate(reparseTag)) {
    return attributes & ~(kAttributeArchive | kAttributeNormal | kAttributeDirectory);
  }
  return attributes;
}

std::string errorCodeText(uint32_t code) {
  char text[256];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                                0x400, text, sizeof text, nullptr);
  if (length == 0 || length >= sizeof text) {
    // No text for this code (or none that fits): the buffer holds nothing
    // defined, so show the number instead.
    std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(code));
    return text;
  }
  return std::string(text, length);
}

Platform& nativePlatform() {
  static Win32Platform backend;
  return backend;
}

}  // namespace tesvo
