// The platform layer on Windows: kernel32 and user32.
//
// Everything below the start folder is reached through "\\?\" paths, so
// that no path length limits the walk and no DOS device name or trailing
// dot is reinterpreted on the way.  Every handle opened is checked after the
// open: a link (a name surrogate reparse point) is refused, and the place
// the handle lies at must be its folder's followed by the name asked for,
// so nothing outside the tree is read or written, whatever was swapped in
// meanwhile.  The folder handles are held
// without FILE_SHARE_DELETE, so the folders on the way cannot be renamed or
// removed while the run is inside them.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform-win32.h"
#include "platform.h"

namespace tesvo {

namespace {

// Appends to a list read whole; false when the memory is not to be had.
bool appendChecked(std::string* content, const char* bytes, size_t size) {
  try {
    content->append(bytes, size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

Status fromCode(DWORD code) { return Status::fromCode(code); }
Status fromLastError() { return fromCode(GetLastError()); }

// The error for a handle that turned out to be a link, or to lie anywhere
// but where its name says: the system's own text for a name it cannot
// resolve.
constexpr DWORD kNotInTree = ERROR_CANT_RESOLVE_FILENAME;

// ERROR_DISK_QUOTA_EXCEEDED, which the MinGW headers lack.
constexpr DWORD kDiskQuotaExceeded = 1295;

// One ReadFile or WriteFile call moves a DWORD count of bytes; larger
// transfers go in pieces of this size.
constexpr uint64_t kChunk = 0x40000000;  // 1 GiB

// Whether the name `name` could be a DOS device name ("aux.c", "COM1 .h",
// "nul"): the base name before any dot, trailing blanks cut, is CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, or COM or LPT and one more byte.  The "\\?\"
// paths used here would open the file itself, but the path the run prints
// names a device for every other program, so such files are left alone.
bool mayNameDevice(const std::string& name) {
  size_t end = name.find('.');
  if (end == std::string::npos) end = name.size();
  while (end > 0 && name[end - 1] == ' ') --end;
  std::string base = name.substr(0, end);
  for (char& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" ||
      base == "CONIN$" || base == "CONOUT$")
    return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 ||
                              base.compare(0, 3, "LPT") == 0);
}

// Errors of an advance allocation that mean "no room", not "cannot tell".
bool meansNoRoom(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ||
         code == kDiskQuotaExceeded || code == ERROR_FILE_TOO_LARGE;
}

int64_t fromFileTime(const FILETIME& time) {
  return static_cast<int64_t>(
      (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

FILETIME toFileTime(int64_t value) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(value));
  time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) >> 32);
  return time;
}

// --- Names -----------------------------------------------------------------

// `text` in the ANSI code page as UTF-16; false when it is no valid text in
// that code page.
bool widen(const std::string& text, std::wstring* wide) {
  wide->clear();
  if (text.empty()) return true;
  int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return false;
  wide->resize(static_cast<size_t>(length));
  return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), &(*wide)[0],
                             length) == length;
}

// `wide` in the ANSI code page, as the A-functions show it (best fit).
std::string narrow(const wchar_t* wide, size_t size) {
  if (size == 0) return std::string();
  int length = WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(size),
                                   nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(size), &text[0], length,
                      nullptr, nullptr);
  return text;
}
std::string narrow(const std::wstring& wide) {
  return narrow(wide.data(), wide.size());
}

// Whether `wide` comes back unchanged from the ANSI code page: only then
// does its ANSI form name it and nothing else.  ("połka.c" best-fits to
// "polka.c" under code page 1252, which may be another file.)
bool roundTrips(const std::wstring& wide, const std::string& text) {
  std::wstring back;
  return widen(text, &back) && back == wide;
}

// `wide` in the ANSI code page with "?" for every character the code page
// lacks.  No Windows name holds "?", so this form never names a real file.
std::string markedForm(const std::wstring& wide) {
  std::string text;
  for (size_t i = 0; i < wide.size();) {
    size_t units = 1;
    if (wide[i] >= 0xD800 && wide[i] < 0xDC00 && i + 1 < wide.size() &&
        wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000)
      units = 2;
    std::wstring one = wide.substr(i, units);
    std::string shown = narrow(one);
    text += roundTrips(one, shown) && !shown.empty() ? shown : "?";
    i += units;
  }
  return text;
}

std::string upperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return text;
}

bool equalNoCase(const wchar_t* a, size_t aSize, const wchar_t* b,
                 size_t bSize) {
  return CompareStringOrdinal(a, static_cast<int>(aSize), b,
                              static_cast<int>(bSize), TRUE) == CSTR_EQUAL;
}

// Characters that a name handed to a folder may not hold: it is one name,
// never a path or a pattern.
bool isPlainName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L"\\/:*?\"<>|") == std::wstring::npos;
}

// --- Matching --------------------------------------------------------------

// FindFirstFile's wildcard rule, as its pattern reaches the file system:
// "?" becomes DOS_QM, a "." before "?", "*" or the end DOS_DOT, a "*" before
// "." DOS_STAR.
enum Token : int32_t {
  kStar = -1,     // any run of characters
  kQm = -2,       // one character, or none at a "." or the end
  kDosDot = -3,   // a ".", or nothing at the end
  kDosStar = -4,  // any run that does not take the name's last "."
};

template <typename Char>
std::vector<int32_t> compilePattern(const std::basic_string<Char>& pattern,
                                    int32_t (*upper)(Char)) {
  std::vector<int32_t> tokens;
  for (size_t i = 0; i < pattern.size(); ++i) {
    Char c = pattern[i];
    Char next = i + 1 < pattern.size() ? pattern[i + 1] : Char(0);
    if (c == '?' || c == '>') {
      tokens.push_back(kQm);
    } else if (c == '<' || (c == '*' && next == '.')) {
      tokens.push_back(kDosStar);
    } else if (c == '*') {
      tokens.push_back(kStar);
    } else if (c == '"' || (c == '.' && (next == '?' || next == '*' || next == 0))) {
      tokens.push_back(kDosDot);
    } else {
      tokens.push_back(upper(c));
    }
  }
  return tokens;
}

// Adds `state` and every state reached from it without taking a character;
// `atEnd` or `atDot` tell what the name holds at this point.
void addState(const std::vector<int32_t>& tokens, size_t state, bool atEnd,
              bool atDot, std::vector<char>* states) {
  while (state <= tokens.size() && !(*states)[state]) {
    (*states)[state] = 1;
    if (state == tokens.size()) return;
    int32_t token = tokens[state];
    if (token == kStar || token == kDosStar || (token == kDosDot && atEnd)) {
      ++state;
    } else if (token == kQm && (atEnd || atDot)) {
      while (state < tokens.size() && tokens[state] == kQm) ++state;
    } else {
      return;
    }
  }
}

template <typename Char>
bool matchTokens(const std::vector<int32_t>& tokens,
                 const std::basic_string<Char>& name, int32_t (*upper)(Char)) {
  size_t lastDot = name.rfind(Char('.'));
  std::vector<char> states(tokens.size() + 1, 0);
  std::vector<char> next(tokens.size() + 1, 0);
  addState(tokens, 0, name.empty(), !name.empty() && name[0] == '.', &states);
  for (size_t i = 0; i < name.size(); ++i) {
    Char c = name[i];
    int32_t upperC = upper(c);
    bool nextEnd = i + 1 == name.size();
    bool nextDot = !nextEnd && name[i + 1] == '.';
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t s = 0; s < tokens.size(); ++s) {
      if (!states[s]) continue;
      int32_t token = tokens[s];
      size_t to = SIZE_MAX;
      if (token == kStar) {
        to = s;
      } else if (token == kDosStar) {
        if (c != '.' || i != lastDot) to = s;
      } else if (token == kQm) {
        if (c != '.') to = s + 1;
      } else if (token == kDosDot) {
        if (c == '.') to = s + 1;
      } else if (token == upperC) {
        to = s + 1;
      }
      if (to != SIZE_MAX) {
        addState(tokens, to, nextEnd, nextDot, &next);
        any = true;
      }
    }
    if (!any) return false;
    states.swap(next);
  }
  return states[tokens.size()] != 0;
}

int32_t upperByte(char c) {
  return c >= 'a' && c <= 'z' ? c - 32 : static_cast<unsigned char>(c);
}

int32_t upperWide(wchar_t c) {
  // Single characters are upcased as the file system compares names.
  wchar_t one[1] = {c};
  CharUpperBuffW(one, 1);
  return one[0];
}

bool isAscii(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// --- Console events --------------------------------------------------------

// What the console handler and the write guards share.  Ctrl+C and
// Ctrl+Break are recorded and held (the run ends at a file boundary);
// closing the console, logging off and shutting down end the process soon
// whatever the handler says, so the handler lets them through only once no
// write runs, and no write starts after one came.
struct ConsoleEvents {
  ConsoleEvents() {
    InitializeCriticalSection(&lock);
    idle = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }

  void install() {
    EnterCriticalSection(&lock);
    if (!installed) {
      installed = true;
      SetConsoleCtrlHandler(handler, TRUE);
    }
    LeaveCriticalSection(&lock);
  }

  static BOOL WINAPI handler(DWORD type);

  CRITICAL_SECTION lock;
  HANDLE idle;  // manual reset, set while no write runs
  bool installed = false;
  bool closing = false;
  int writes = 0;
  std::atomic<bool> catching{false};
  std::atomic<int> caught{0};
};

ConsoleEvents& consoleEvents() {
  static ConsoleEvents events;
  return events;
}

void endProcess() {
  std::fflush(nullptr);
  // As the system's own handler ends a process on a console event.
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

BOOL WINAPI ConsoleEvents::handler(DWORD type) {
  ConsoleEvents& events = consoleEvents();
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    int signal = type == CTRL_C_EVENT ? SIGINT : SIGBREAK;
    EnterCriticalSection(&events.lock);
    bool hold = events.catching.load() || events.writes > 0;
    if (hold) {
      int none = 0;
      events.caught.compare_exchange_strong(none, signal);
    }
    LeaveCriticalSection(&events.lock);
    return hold ? TRUE : FALSE;
  }
  EnterCriticalSection(&events.lock);
  events.closing = true;
  int none = 0;
  events.caught.compare_exchange_strong(none, SIGTERM);
  LeaveCriticalSection(&events.lock);
  WaitForSingleObject(events.idle, INFINITE);
  return FALSE;
}

class Win32WriteGuard : public WriteGuard {
 public:
  Win32WriteGuard() {
    ConsoleEvents& events = consoleEvents();
    events.install();
    EnterCriticalSection(&events.lock);
    if (events.closing) {
      // The console is going away and the system ends the process within
      // seconds: better before the first byte than in the middle.
      LeaveCriticalSection(&events.lock);
      Sleep(INFINITE);
    }
    if (events.writes++ == 0) ResetEvent(events.idle);
    LeaveCriticalSection(&events.lock);
  }

  ~Win32WriteGuard() override {
    ConsoleEvents& events = consoleEvents();
    EnterCriticalSection(&events.lock);
    bool last = --events.writes == 0;
    if (last) SetEvent(events.idle);
    LeaveCriticalSection(&events.lock);
    // Without a caller that ends the run on a caught event, the Ctrl+C held
    // for the write takes its course now that the file is whole.
    if (last && !events.catching.load() && events.caught.load() != 0)
      endProcess();
  }
};

// --- Files -----------------------------------------------------------------

// What one handle's checks found: its attributes, identity, size and times.
struct Opened {
  HANDLE handle = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION info;
};

// The reparse tag of `handle`, 0 when it is no reparse point.
Status reparseTag(HANDLE handle, DWORD attributes, DWORD* tag) {
  *tag = 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return Status();
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info,
                                    sizeof info))
    return fromLastError();
  *tag = info.ReparseTag;
  return Status();
}

// A reparse point that is a link or of a kind the system does not name
// (Wine shows Unix symbolic links with the reparse bit and no tag).  Other
// reparse points hold the file's own data: cloud placeholders, deduplicated
// and compressed files.
bool isLink(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == 0 || IsReparseTagNameSurrogate(tag));
}

// Where an open handle lies: its final path where the system gives one
// (Wine gives none longer than MAX_PATH), and always its volume and its
// path on that volume.  Both are taken from the handle, so they tell where
// the file or folder really is, whatever name led there.
struct Place {
  DWORD volume = 0;
  std::wstring final;   // "\\?\C:\src\a.c"; empty where not given
  std::wstring onVolume;  // "\src\a.c"
};

Status placeOf(const Opened& opened, Place* place) {
  place->volume = opened.info.dwVolumeSerialNumber;
  place->final.assign(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetFinalPathNameByHandleW(
        opened.handle, &place->final[0], static_cast<DWORD>(place->final.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      place->final.clear();
      break;
    }
    if (length < place->final.size()) {
      place->final.resize(length);
      break;
    }
    place->final.assign(length + 1, L'\0');
  }
  std::vector<char> buffer(sizeof(FILE_NAME_INFO) + 1024);
  for (;;) {
    if (GetFileInformationByHandleEx(opened.handle, FileNameInfo, buffer.data(),
                                     static_cast<DWORD>(buffer.size()))) {
      const FILE_NAME_INFO* info =
          reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
      place->onVolume.assign(info->FileName, info->FileNameLength / sizeof(WCHAR));
      return Status();
    }
    if (GetLastError() != ERROR_MORE_DATA) return fromLastError();
    buffer.resize(buffer.size() * 2);
  }
}

// Whether `path` is `folder` followed by the entry `name`.
bool isEntryPath(const std::wstring& folder, const std::wstring& path,
                 const std::wstring& name) {
  size_t at = folder.size();
  bool separated = at > 0 && folder[at - 1] == L'\\';
  if (!separated) ++at;
  return path.size() == at + name.size() &&
         equalNoCase(path.data(), folder.size(), folder.data(), folder.size()) &&
         (separated || path[folder.size()] == L'\\') &&
         equalNoCase(path.data() + at, name.size(), name.data(), name.size());
}

// Whether `entry` is the entry `name` of the folder at `folder`: the one
// asked for, in the folder asked for, and not where a link led.
bool isEntryOf(const Place& folder, const Place& entry, const std::wstring& name) {
  if (!folder.final.empty() && !entry.final.empty())
    return isEntryPath(folder.final, entry.final, name);
  return folder.volume == entry.volume &&
         isEntryPath(folder.onVolume, entry.onVolume, name);
}

class Win32File : public File {
 public:
  explicit Win32File(const Opened& opened) : handle_(opened.handle) {
    const BY_HANDLE_FILE_INFORMATION& info = opened.info;
    size_ = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    links_ = info.nNumberOfLinks;
    identity_.volume = info.dwVolumeSerialNumber;
    identity_.index =
        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    times_.values[0] = fromFileTime(info.ftCreationTime);
    times_.values[1] = fromFileTime(info.ftLastAccessTime);
    times_.values[2] = fromFileTime(info.ftLastWriteTime);
  }
  ~Win32File() override { CloseHandle(handle_); }

  uint64_t size() const override { return size_; }
  FileIdentity identity() const override { return identity_; }
  const FileTimes& times() const override { return times_; }
  uint32_t linkCount() const override { return links_; }

  Status read(void* buffer, uint64_t length) override {
    char* at = static_cast<char*>(buffer);
    // Success with no byte read: the file ended before `length`.
    return inPieces(length, ERROR_HANDLE_EOF,
                    [&](uint64_t done, DWORD piece, DWORD* moved) {
                      return ReadFile(handle_, at + done, piece, moved, nullptr);
                    });
  }

  // Share mode 0 keeps every other opener out from the open to the close.
  Status checkUnchanged() override { return Status(); }

  Status reserve(uint64_t oldLength, uint64_t newLength) override {
    if (newLength <= oldLength) return Status();
    // Room for the growth, asked for without moving the end of the file: an
    // allocation below the end would cut the file, one above it is given
    // back at the close if the write does not use it.
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(newLength);
    if (!SetFileInformationByHandle(handle_, FileAllocationInfo, &allocation,
                                    sizeof allocation)) {
      DWORD code = GetLastError();
      // Other errors (Wine has no such call; some file systems refuse it)
      // leave the answer to the write, which the caller undoes on failure.
      if (meansNoRoom(code)) return fromCode(code);
    }
    return Status();
  }

  Status seekStart() override {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN))
      return fromLastError();
    return Status();
  }

  Status write(const void* buffer, uint64_t length) override {
    const char* at = static_cast<const char*>(buffer);
    // Success that moved nothing would loop for ever.
    return inPieces(length, ERROR_WRITE_FAULT,
                    [&](uint64_t done, DWORD piece, DWORD* moved) {
                      return WriteFile(handle_, at + done, piece, moved, nullptr);
                    });
  }

  Status truncateHere() override {
    if (!SetEndOfFile(handle_)) return fromLastError();
    return Status();
  }

  Status setTimes(const FileTimes& times) override {
    FILETIME creation = toFileTime(times.values[0]);
    FILETIME access = toFileTime(times.values[1]);
    FILETIME write = toFileTime(times.values[2]);
    if (!SetFileTime(handle_, &creation, &access, &write)) return fromLastError();
    return Status();
  }

 private:
  // Moves `length` bytes with `transfer` (ReadFile or WriteFile of `piece`
  // bytes, `done` bytes in), in pieces that one call can move; a call that
  // succeeds without moving a byte fails with `stalled`.
  template <typename Transfer>
  Status inPieces(uint64_t length, DWORD stalled, Transfer transfer) {
    uint64_t done = 0;
    while (done < length) {
      uint64_t left = length - done;
      DWORD moved = 0;
      if (!transfer(done, static_cast<DWORD>(left < kChunk ? left : kChunk),
                    &moved))
        return fromLastError();
      if (moved == 0) return fromCode(stalled);
      done += moved;
    }
    return Status();
  }

  HANDLE handle_;
  uint64_t size_ = 0;
  uint32_t links_ = 1;
  FileIdentity identity_;
  FileTimes times_;
};

// --- Folders ---------------------------------------------------------------

// Folder handles list and hold the folder; the missing FILE_SHARE_DELETE
// keeps it from being renamed or removed while it is open.
constexpr DWORD kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Opens the folder at `path` and reads what it is; `flags` add to
// FILE_FLAG_BACKUP_SEMANTICS, which folders need.
Status openFolderHandle(const std::wstring& path, DWORD flags, Opened* opened) {
  HANDLE handle = CreateFileW(path.c_str(), kFolderAccess, kFolderShare, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fromLastError();
  if (!GetFileInformationByHandle(handle, &opened->info)) {
    Status status = fromLastError();
    CloseHandle(handle);
    return status;
  }
  if ((opened->info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(handle);
    return fromCode(ERROR_DIRECTORY);
  }
  opened->handle = handle;
  return Status();
}

class Win32Folder : public Folder {
 public:
  Win32Folder(HANDLE handle, std::wstring prefix, Place place)
      : handle_(handle), prefix_(std::move(prefix)), place_(std::move(place)) {}
  ~Win32Folder() override { CloseHandle(handle_); }

  Status list(std::vector<FolderEntry>* entries) override;

  Status openFolder(const std::string& name,
                    std::unique_ptr<Folder>* folder) override {
    std::wstring wide;
    Status status = wideName(name, &wide);
    if (!status.ok()) return status;
    Opened opened;
    status = openFolderHandle(prefix_ + wide, FILE_FLAG_OPEN_REPARSE_POINT,
                              &opened);
    if (!status.ok()) return status;
    Place place;
    status = checkHandle(opened, wide, &place);
    if (!status.ok()) {
      CloseHandle(opened.handle);
      return status;
    }
    folder->reset(
        new Win32Folder(opened.handle, prefix_ + wide + L"\\", std::move(place)));
    return Status();
  }

  Status openFile(const std::string& name,
                  std::unique_ptr<File>* file) override {
    if (mayNameDevice(name)) return fromCode(ERROR_INVALID_NAME);
    std::wstring wide;
    Status status = wideName(name, &wide);
    if (!status.ok()) return status;
    const std::wstring path = prefix_ + wide;
    Opened opened;
    status = openFileHandle(path, FILE_FLAG_OPEN_REPARSE_POINT, &opened);
    if (!status.ok()) return status;
    DWORD tag = 0;
    status = reparseTag(opened.handle, opened.info.dwFileAttributes, &tag);
    if (status.ok() && tag != 0 && !isLink(opened.info.dwFileAttributes, tag)) {
      // A reparse point that holds the file's data (a cloud placeholder, a
      // deduplicated file) gives that data only when opened normally.  The
      // second open must reach the same file.
      Opened data;
      status = openFileHandle(path, 0, &data);
      if (status.ok() &&
          (data.info.dwVolumeSerialNumber != opened.info.dwVolumeSerialNumber ||
           data.info.nFileIndexHigh != opened.info.nFileIndexHigh ||
           data.info.nFileIndexLow != opened.info.nFileIndexLow)) {
        CloseHandle(data.handle);
        status = fromCode(kNotInTree);
      }
      CloseHandle(opened.handle);
      if (!status.ok()) return status;
      opened = data;
    }
    Place place;
    if (status.ok()) status = checkHandle(opened, wide, &place);
    if (status.ok() &&
        (opened.info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      // The system refuses such an open itself; some (Wine run as root) do
      // not, and the attribute still says "leave it alone".
      status = fromCode(ERROR_ACCESS_DENIED);
    }
    if (!status.ok()) {
      CloseHandle(opened.handle);
      return status;
    }
    file->reset(new Win32File(opened));
    return Status();
  }

  Status inspect(const std::string& name, FolderEntry* entry,
                 bool* link) override {
    std::wstring wide;
    Status status = wideName(name, &wide);
    if (!status.ok()) return status;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileExW((prefix_ + wide).c_str(), FindExInfoBasic,
                                     &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return fromLastError();
    FindClose(search);
    entry->name = name;
    applyAttributes(data.dwFileAttributes, data.dwReserved0, entry);
    entry->size =
        (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    *link = isLink(data.dwFileAttributes, data.dwReserved0);
    return Status();
  }

 private:
  static Status openFileHandle(const std::wstring& path, DWORD flags,
                               Opened* opened) {
    HANDLE handle = CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fromLastError();
    if (!GetFileInformationByHandle(handle, &opened->info)) {
      Status status = fromLastError();
      CloseHandle(handle);
      return status;
    }
    opened->handle = handle;
    return Status();
  }

  // Refuses a link, and a handle that is not this folder's entry `wide`.
  Status checkHandle(const Opened& opened, const std::wstring& wide,
                     Place* place) {
    DWORD tag = 0;
    Status status = reparseTag(opened.handle, opened.info.dwFileAttributes, &tag);
    if (!status.ok()) return status;
    if (isLink(opened.info.dwFileAttributes, tag)) return fromCode(kNotInTree);
    status = placeOf(opened, place);
    if (!status.ok()) return status;
    if (!isEntryOf(place_, *place, wide)) return fromCode(kNotInTree);
    return Status();
  }

  // The wide name that the listed `name` stands for.
  Status wideName(const std::string& name, std::wstring* wide) {
    {
      std::lock_guard<std::mutex> hold(namesLock_);
      auto found = wideNames_.find(name);
      if (found != wideNames_.end()) {
        // Empty: two names that the code page cannot show look alike.
        if (found->second.empty()) return fromCode(ERROR_INVALID_NAME);
        *wide = found->second;
        return Status();
      }
    }
    if (!widen(name, wide)) return fromCode(ERROR_NO_UNICODE_TRANSLATION);
    if (!isPlainName(*wide)) return fromCode(ERROR_INVALID_NAME);
    return Status();
  }

  HANDLE handle_;
  std::wstring prefix_;  // the "\\?\" path that names are put after
  Place place_;          // where the handle lies
  std::mutex namesLock_;
  // Listed names that are not the ANSI form of their own wide name.
  std::map<std::string, std::wstring> wideNames_;
};

struct Listed {
  std::wstring name;
  std::wstring shortName;
  DWORD attributes;
  DWORD tag;
  uint64_t size;
};

Status Win32Folder::list(std::vector<FolderEntry>* entries) {
  entries->clear();
  std::vector<Listed> listed;
  WIN32_FIND_DATAW data;
  HANDLE search =
      FindFirstFileExW((prefix_ + L"*").c_str(), FindExInfoStandard, &data,
                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    // The root of a drive has no "." and "..": an empty one lists nothing.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return Status();
    return fromLastError();
  }
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    listed.push_back({name, data.cAlternateFileName, data.dwFileAttributes,
                      data.dwReserved0,
                      (static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                          data.nFileSizeLow});
  } while (FindNextFileW(search, &data));
  DWORD ended = GetLastError();
  FindClose(search);
  if (ended != ERROR_NO_MORE_FILES) return fromCode(ended);

  // A name is shown in the ANSI code page.  One that does not come back
  // from it unchanged is shown by its short name, or with "?" for what the
  // code page lacks, and reached through the wide name kept here: its ANSI
  // form may be another file's name.
  std::vector<std::string> shown(listed.size());
  std::vector<bool> exact(listed.size());
  std::map<std::string, bool> taken;  // upper-cased exact names
  for (size_t i = 0; i < listed.size(); ++i) {
    shown[i] = narrow(listed[i].name);
    exact[i] = roundTrips(listed[i].name, shown[i]);
    if (exact[i]) taken[upperAscii(shown[i])] = true;
  }
  std::map<std::string, std::wstring> wideNames;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (exact[i]) continue;
    const std::wstring& shortName = listed[i].shortName;
    std::string shortShown = narrow(shortName);
    if (!shortName.empty() && roundTrips(shortName, shortShown) &&
        taken.count(upperAscii(shortShown)) == 0) {
      shown[i] = shortShown;
    } else {
      shown[i] = markedForm(listed[i].name);
    }
    auto inserted = wideNames.emplace(shown[i], listed[i].name);
    if (!inserted.second) inserted.first->second.clear();
  }
  {
    std::lock_guard<std::mutex> hold(namesLock_);
    wideNames_.swap(wideNames);
  }

  entries->reserve(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    FolderEntry entry;
    entry.name = shown[i];
    applyAttributes(listed[i].attributes, listed[i].tag, &entry);
    entry.size = listed[i].size;
    entries->push_back(std::move(entry));
  }
  return Status();
}

// --- The platform ----------------------------------------------------------

// "\\?\" form of the absolute path `path`, so that no length limit applies
// and nothing in it is read as a device.
std::wstring extendedPath(const std::wstring& path) {
  if (path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0)
    return path;
  if (path.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

// The absolute path `wide` as it is shown: each part in the ANSI code page,
// a part that does not come back from it unchanged by its short name, or
// with "?" for what the code page lacks.
std::string shownPath(const std::wstring& wide) {
  std::string shown;
  size_t begin = 0;
  while (begin <= wide.size()) {
    size_t end = wide.find(L'\\', begin);
    if (end == std::wstring::npos) end = wide.size();
    std::wstring part = wide.substr(begin, end - begin);
    std::string text = narrow(part);
    if (!roundTrips(part, text)) {
      std::wstring upTo = wide.substr(0, end);
      std::wstring shortPath(upTo.size() + 1, L'\0');
      DWORD length = GetShortPathNameW(upTo.c_str(), &shortPath[0],
                                       static_cast<DWORD>(shortPath.size()));
      shortPath.resize(length < shortPath.size() ? length : 0);
      std::wstring shortPart = shortPath.substr(shortPath.rfind(L'\\') + 1);
      std::string shortText = narrow(shortPart);
      text = !shortPath.empty() && roundTrips(shortPart, shortText)
                 ? shortText
                 : markedForm(part);
    }
    shown += text;
    if (end == wide.size()) break;
    shown += '\\';
    begin = end + 1;
  }
  return shown;
}

// Whether a standard handle can take the tool's lines (or give input).
bool usableStandardHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  SetLastError(NO_ERROR);
  DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN) return GetLastError() == NO_ERROR;
  if (type != FILE_TYPE_DISK) return true;
  // Wine puts the handle of a descriptor closed at start on the current
  // folder, where no line can go.
  FILE_BASIC_INFO info;
  return !GetFileInformationByHandleEx(handle, FileBasicInfo, &info,
                                       sizeof info) ||
         (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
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
      if (!appendChecked(content, buffer, got)) {
        code = ERROR_NOT_ENOUGH_MEMORY;
        break;
      }
    }
    if (named) CloseHandle(input);
    return fromCode(code);
  }

  void secureStandardHandles() override {
    const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int fd = 0; fd < 3; ++fd) {
      if (usableStandardHandle(GetStdHandle(kinds[fd]))) continue;
      SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
      HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
      if (nul == INVALID_HANDLE_VALUE) continue;
      SetStdHandle(kinds[fd], nul);
      // The C runtime took its descriptors 0 to 2 from the handles at
      // start: put the null device under the one that had none.
      int opened = _open_osfhandle(reinterpret_cast<intptr_t>(nul),
                                   fd == 0 ? _O_RDONLY : _O_WRONLY);
      if (opened < 0) continue;
      if (opened != fd) {
        _dup2(opened, fd);
        _close(opened);
        SetStdHandle(kinds[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
      }
    }
  }

  Status currentFolder(std::string* path) override {
    std::wstring wide(MAX_PATH, L'\0');
    for (;;) {
      DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(wide.size()), &wide[0]);
      if (length == 0) return fromLastError();
      if (length < wide.size()) {
        wide.resize(length);
        break;
      }
      // Too small: the result is the size needed, zero included.  The
      // folder may change in between, so ask until it fits.
      wide.assign(length, L'\0');
    }
    std::string shown = shownPath(wide);
    std::lock_guard<std::mutex> hold(lock_);
    currentWide_ = wide;
    currentShown_ = shown;
    *path = shown;
    return Status();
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

  // FindFirstFile also matches a pattern against each entry's short name
  // ("*.htm" finds "page.html" through "PAGE~1.HTM"); here only the listed
  // name counts.
  bool nameMatches(const std::string& pattern,
                   const std::string& name) const override {
    if (pattern == "*" || pattern == "*.*") return true;
    if (isAscii(pattern) && isAscii(name)) {
      return matchTokens(compilePattern(pattern, upperByte), name, upperByte);
    }
    // Bytes of a multi-byte code page are matched as the characters they
    // make up.
    std::wstring widePattern, wideName;
    if (!widen(pattern, &widePattern) || !widen(name, &wideName)) return false;
    return matchTokens(compilePattern(widePattern, upperWide), wideName,
                       upperWide);
  }

  Status openStart(const std::string& path,
                   std::unique_ptr<Folder>* folder) override {
    std::wstring wide;
    {
      // The current folder is opened by its wide name: its ANSI form may
      // not name it.
      std::lock_guard<std::mutex> hold(lock_);
      if (!currentWide_.empty() && withoutSeparator(path) ==
                                       withoutSeparator(currentShown_))
        wide = currentWide_;
    }
    if (wide.empty() && !widen(path, &wide))
      return fromCode(ERROR_NO_UNICODE_TRANSLATION);
    // "C:" alone is the current folder of drive C, not its root.
    if (wide.size() == 2 && wide[1] == L':') wide += L'\\';
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
      DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()),
                                      &full[0], nullptr);
      if (length == 0) return fromLastError();
      if (length < full.size()) {
        full.resize(length);
        break;
      }
      full.assign(length, L'\0');
    }
    // The start folder may itself be reached through a link: the user
    // chose it.  Below it, nothing is.
    Opened opened;
    Status status = openFolderHandle(extendedPath(full), 0, &opened);
    if (!status.ok()) return status;
    Place place;
    status = placeOf(opened, &place);
    if (!status.ok()) {
      CloseHandle(opened.handle);
      return status;
    }
    std::wstring prefix = extendedPath(full);
    if (prefix.back() != L'\\') prefix += L'\\';
    folder->reset(new Win32Folder(opened.handle, prefix, std::move(place)));
    return Status();
  }

  std::string errorText(Status status) override {
    return errorCodeText(static_cast<uint32_t>(status.code()));
  }
  Status outOfMemory() override { return fromCode(ERROR_NOT_ENOUGH_MEMORY); }
  Status tooLarge() override { return fromCode(ERROR_FILE_TOO_LARGE); }
  Status busy() override { return fromCode(ERROR_SHARING_VIOLATION); }
  bool outOfHandles(Status status) override {
    return status.code() == ERROR_TOO_MANY_OPEN_FILES ||
           status.code() == ERROR_NO_SYSTEM_RESOURCES;
  }
  bool diskFull(Status status) override {
    return status.code() == ERROR_DISK_FULL || status.code() == ERROR_HANDLE_DISK_FULL;
  }

  void catchEndingSignals() override {
    ConsoleEvents& events = consoleEvents();
    events.catching.store(true);
    events.install();
  }
  int caughtSignal() override { return consoleEvents().caught.load(); }
  void endOnSignal(int /*signal*/) override { endProcess(); }

  std::unique_ptr<WriteGuard> guardWrite() override {
    return std::unique_ptr<WriteGuard>(new Win32WriteGuard);
  }

  int processorCount() override {
    DWORD_PTR process = 0, system = 0;
    int count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
      for (; process != 0; process &= process - 1) ++count;
    }
    if (count == 0) count = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    return count > 0 ? count : 1;
  }

  void writeOutput(const char* data, size_t size, bool exact) override {
    if (!exact) {
      std::fwrite(data, 1, size, stdout);
      return;
    }
    // stdout is in text mode, which turns every LF into CR LF as the buffer
    // goes out: what is buffered goes first, then these bytes in binary.
    std::fflush(stdout);
    const int mode = _setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(data, 1, size, stdout);
    std::fflush(stdout);
    if (mode != -1) _setmode(_fileno(stdout), mode);
  }

 private:
  static std::string withoutSeparator(std::string path) {
    while (!path.empty() && path.back() == '\\') path.pop_back();
    return path;
  }

  std::mutex lock_;
  std::wstring currentWide_;
  std::string currentShown_;
};

}  // namespace

bool holdsConsoleEvent(uint32_t type) {
  consoleEvents().install();
  return ConsoleEvents::handler(type) != FALSE;
}

std::unique_ptr<File> adoptHandle(void* handle) {
  Opened opened;
  std::memset(&opened.info, 0, sizeof opened.info);
  opened.handle = static_cast<HANDLE>(handle);
  return std::unique_ptr<File>(new Win32File(opened));
}

void applyAttributes(uint32_t attributes, uint32_t reparseTag,
                     FolderEntry* entry) {
  entry->isFile = false;
  entry->isFolder = false;
  // A link may lead out of the tree, or back into it for ever.
  if (isLink(attributes, reparseTag)) return;
  // The archive check comes first and does not exclude the folder bit: an
  // archived folder is both.
  entry->isFile =
      (attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL)) != 0;
  entry->isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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
