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
// windows.h first: the other system headers rely on what it defines.
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <winternl.h>
// clang-format on

#include "platform-win32.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform.h"

namespace tesvo {

Status nativeStatus(int64_t code) {
  StatusKind kind = StatusKind::kOther;
  switch (code) {
    case ERROR_SHARING_VIOLATION:
      kind = StatusKind::kBusy;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      kind = StatusKind::kNotFound;
      break;
    case ERROR_ACCESS_DENIED:
      kind = StatusKind::kNoAccess;
      break;
    case ERROR_FILE_TOO_LARGE:
      kind = StatusKind::kTooLarge;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
      kind = StatusKind::kOutOfMemory;
      break;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
      kind = StatusKind::kOutOfHandles;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      kind = StatusKind::kDiskFull;
      break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      kind = StatusKind::kNameTaken;
      break;
    default:
      break;
  }
  return Status(kind, code);
}

namespace {

Status fromCode(DWORD code) { return nativeStatus(code); }
Status fromLastError() { return fromCode(GetLastError()); }

// The error for a handle that turned out to be a link, or to lie anywhere
// but where its name says: the system's own text for a name it cannot
// resolve.
constexpr DWORD kNotInTree = ERROR_CANT_RESOLVE_FILENAME;

// ERROR_DISK_QUOTA_EXCEEDED, which the MinGW headers lack.
constexpr DWORD kDiskQuotaExceeded = 1295;

// One ReadFile call moves a DWORD count of bytes; larger reads go in
// pieces of this size.
constexpr uint64_t kReadPiece = 0x40000000;  // 1 GiB

// Writes go in pieces that a slow disk (a USB stick, a share: a few MiB/s)
// still ends in a second or two, well inside the 5 s that Windows gives a
// console's close before it ends the process: no one call outlasts that.
constexpr uint64_t kWritePiece = 4 << 20;  // 4 MiB

// Whether the name `name` could be a DOS device name ("aux.c", "COM1 .h",
// "nul"): the base name before any dot, trailing blanks cut, is CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, or COM or LPT and a digit or a superscript
// one, two or three ("comm.c" and "lpt_.c" are files).  The "\\?\" paths
// used here would open the file itself, but the path the run prints names
// a device for every other program, so such files are left alone.
bool mayNameDevice(const std::string& name) {
  size_t end = name.find('.');
  if (end == std::string::npos) end = name.size();
  while (end > 0 && name[end - 1] == ' ') --end;
  std::string base = name.substr(0, end);
  for (char& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" ||
      base == "CONIN$" || base == "CONOUT$")
    return true;
  if (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0)
    return false;
  const std::string number = base.substr(3);
  // Names are UTF-8 here: U+00B9, U+00B2, U+00B3.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
         number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Ok when `name` can be given to an entry: not empty, "." or "..", no
// device name, and no dot or blank at its end, which the system would
// drop from the name every other program uses.
// The UTF-16 units one name may hold on the file systems Windows has.
constexpr size_t kMaxNameUnits = 255;

Status newNameStatus(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || mayNameDevice(name) ||
      name.back() == '.' || name.back() == ' ')
    return fromCode(ERROR_INVALID_NAME);
  return Status();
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

// `text` in the code page `page` (the ANSI one unless told) as UTF-16;
// false when it is no valid text in that code page.
bool widen(const std::string& text, std::wstring* wide, UINT page = CP_ACP) {
  wide->clear();
  if (text.empty()) return true;
  int length = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return false;
  wide->resize(static_cast<size_t>(length));
  return MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), &(*wide)[0],
                             length) == length;
}

// `wide` in the ANSI code page, as the A-functions show it (best fit).
std::string narrow(const wchar_t* wide, size_t size, UINT page = CP_ACP) {
  if (size == 0) return std::string();
  int length = WideCharToMultiByte(page, 0, wide, static_cast<int>(size),
                                   nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(page, 0, wide, static_cast<int>(size), &text[0], length,
                      nullptr, nullptr);
  return text;
}
std::string narrow(const std::wstring& wide, UINT page = CP_ACP) {
  return narrow(wide.data(), wide.size(), page);
}

// Whether `wide` comes back unchanged from the ANSI code page: only then
// does its ANSI form name it and nothing else.  ("połka.c" best-fits to
// "polka.c" under code page 1252, which may be another file.)
bool roundTrips(const std::wstring& wide, const std::string& text,
                UINT page = CP_ACP) {
  std::wstring back;
  return widen(text, &back, page) && back == wide;
}

// `wide` in the ANSI code page with "?" for every character the code page
// lacks.  No Windows name holds "?", so this form never names a real file.
std::string markedForm(const std::wstring& wide, UINT page = CP_ACP) {
  std::string text;
  for (size_t i = 0; i < wide.size();) {
    size_t units = 1;
    if (wide[i] >= 0xD800 && wide[i] < 0xDC00 && i + 1 < wide.size() &&
        wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000)
      units = 2;
    std::wstring one = wide.substr(i, units);
    std::string shown = narrow(one, page);
    text += roundTrips(one, shown, page) && !shown.empty() ? shown : "?";
    i += units;
  }
  return text;
}

// Names and paths travel through the tool as UTF-8 made from the wide
// names: a trail byte of a double-byte code page is never taken for a "\",
// two names the code page shows alike stay two names, and a diff header is
// what git writes.  A lone surrogate, which the file system allows, goes as
// its three-byte form, so every name comes back whole.
std::string toUtf8(const wchar_t* wide, size_t size) {
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    uint32_t c = wide[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < size && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) +
          (static_cast<uint32_t>(wide[i + 1]) - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}
std::string toUtf8(const std::wstring& wide) {
  return toUtf8(wide.data(), wide.size());
}

// The one character that starts at `at` of `text`, or false where the bytes
// there are no UTF-8 (overlong forms and values past U+10FFFF included).
bool nextUtf8(const std::string& text, size_t* at, uint32_t* c) {
  const unsigned char first = static_cast<unsigned char>(text[*at]);
  size_t units = first < 0x80    ? 1
                 : first >= 0xF0 ? 4
                 : first >= 0xE0 ? 3
                 : first >= 0xC0 ? 2
                                 : 0;
  if (units == 0 || first > 0xF4 || *at + units > text.size()) return false;
  uint32_t value = units == 1 ? first : first & (0x3F >> (units - 1));
  for (size_t k = 1; k < units; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[*at + k]);
    if ((next & 0xC0) != 0x80) return false;
    value = value << 6 | (next & 0x3F);
  }
  static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < least[units] || value > 0x10FFFF) return false;
  *at += units;
  *c = value;
  return true;
}

void appendWide(uint32_t c, std::wstring* wide) {
  if (c < 0x10000) {
    *wide += static_cast<wchar_t>(c);
  } else {
    *wide += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    *wide += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
}

// The wide form of the UTF-8 `text`; false where it is no UTF-8.
bool fromUtf8(const std::string& text, std::wstring* wide) {
  wide->clear();
  for (size_t at = 0; at < text.size();) {
    uint32_t c = 0;
    if (!nextUtf8(text, &at, &c)) return false;
    appendWide(c, wide);
  }
  return true;
}

bool isUtf8(const std::string& text) {
  uint32_t c = 0;
  for (size_t at = 0; at < text.size();)
    if (!nextUtf8(text, &at, &c)) return false;
  return true;
}

// The ANSI form of a line of the tool's own (UTF-8): each character the
// code page holds as itself, "?" for the others, which no Windows name
// holds, so a shown name is never another file's.  Bytes that are no UTF-8
// go as they are.
std::string shownText(const std::string& text, UINT page) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    uint32_t c = 0;
    if (byte < 0x80) {
      shown += text[at++];
    } else if (nextUtf8(text, &at, &c)) {
      std::wstring one;
      appendWide(c, &one);
      shown += markedForm(one, page);
    } else {
      shown += text[at++];
    }
  }
  return shown;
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
    } else if (c == '"' ||
               (c == '.' && (next == '?' || next == '*' || next == 0))) {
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

// What the console handler, the session window and the write guards
// share.  Ctrl+C and Ctrl+Break are recorded and held (the run ends at a
// file boundary).  Closing the console ends the process after the system's
// time-out whatever the handler says, so the handler lets it through only
// once no write runs, and no write starts after it came.  Logging off and
// shutting down reach a console program only as window messages, to a
// hidden top-level window.  A program without a visible window cannot
// refuse the end of a session: a "no" ends it at once, as does no answer
// within 5 s.  So once the session asks, no write starts until it is told
// whether the session ends, and the answer "yes" waits until the writes
// running are done.  The process may be ended at any moment after the
// close or the end is answered: the answer waits for the run's lines too,
// and writes that would start meanwhile are refused.
struct ConsoleEvents {
  ConsoleEvents() {
    InitializeCriticalSection(&lock);
    idle = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    decided = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    windowMade = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }

  void install() {
    EnterCriticalSection(&lock);
    bool started = false;
    if (!installed) {
      installed = true;
      SetConsoleCtrlHandler(handler, TRUE);
      HANDLE thread = CreateThread(nullptr, 0, sessionThread, this, 0, nullptr);
      if (thread != nullptr) CloseHandle(thread);
      started = thread != nullptr;
    }
    LeaveCriticalSection(&lock);
    // The process may end soon after: not while the window is being made,
    // which under Wine can hold the process's end for good.
    if (started) WaitForSingleObject(windowMade, 10000);
  }

  // The console or the session goes away (`code`: the error the writes
  // refused from now on get): no write starts any more, the ones running
  // are finished first, and a run that catches the event then ends at the
  // file boundary and writes out every line of its work before the
  // process may go.
  void closeAndWait(DWORD code) {
    EnterCriticalSection(&lock);
    if (!closing) refusedWith = code;
    closing = true;
    int none = 0;
    caught.compare_exchange_strong(none, SIGTERM);
    // Writes that wait for the session's fate learn it now.
    SetEvent(decided);
    const bool runEnds = catching.load();
    LeaveCriticalSection(&lock);
    WaitForSingleObject(idle, INFINITE);
    // The run ends the process itself once its lines are out (endProcess):
    // an answer given before would let the system end it first.
    if (runEnds) Sleep(kLinesOut);
  }

  // The session goes on (or nothing came of the question): writes may
  // start again.
  void decide() {
    EnterCriticalSection(&lock);
    asked = false;
    SetEvent(decided);
    LeaveCriticalSection(&lock);
  }

  static BOOL WINAPI handler(DWORD type);
  static DWORD WINAPI sessionThread(void* self);
  static LRESULT CALLBACK sessionProc(HWND window, UINT message, WPARAM wParam,
                                      LPARAM lParam);
  // How long writes wait for the session's fate at most: Windows tells it
  // within seconds of the last answer, unless the user is asked about
  // programs that refused; then the run goes on meanwhile.
  static constexpr DWORD kUndecided = 30000;
  // How long the close or the end waits for the run's lines, once the
  // writes are done, at most: the run starts nothing new, so only a
  // blocked standard output holds it that long.
  static constexpr DWORD kLinesOut = 10000;

  CRITICAL_SECTION lock;
  HANDLE idle;        // manual reset, set while no write runs
  HANDLE decided;     // manual reset, set while no session end is in question
  HANDLE windowMade;  // set once the session window is made, or failed
  bool installed = false;
  bool closing = false;
  DWORD refusedWith = 0;  // what a write refused after the close gets
  bool asked = false;     // the session asked to end and was not yet told
  int writes = 0;
  std::atomic<HWND> window{nullptr};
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
  events.closeAndWait(type == CTRL_CLOSE_EVENT ? ERROR_PROCESS_ABORTED
                                               : ERROR_SHUTDOWN_IN_PROGRESS);
  return FALSE;
}

DWORD WINAPI ConsoleEvents::sessionThread(void* self) {
  ConsoleEvents& events = *static_cast<ConsoleEvents*>(self);
  WNDCLASSW type = {};
  type.lpfnWndProc = sessionProc;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"tesvo session";
  RegisterClassW(&type);
  // Top-level and never shown: message-only windows get no session
  // messages.
  HWND window =
      CreateWindowExW(0, type.lpszClassName, L"tesvo", WS_OVERLAPPED, 0, 0, 0,
                      0, nullptr, nullptr, type.hInstance, nullptr);
  events.window.store(window);
  SetEvent(events.windowMade);
  if (window == nullptr) return 0;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

LRESULT CALLBACK ConsoleEvents::sessionProc(HWND window, UINT message,
                                            WPARAM wParam, LPARAM lParam) {
  ConsoleEvents& events = consoleEvents();
  switch (message) {
    case WM_QUERYENDSESSION: {
      EnterCriticalSection(&events.lock);
      events.asked = true;
      ResetEvent(events.decided);
      const bool writing = events.writes > 0;
      LeaveCriticalSection(&events.lock);
      if (writing) {
        // The reason shows while the answer waits for the writes.
        ShutdownBlockReasonCreate(
            window, L"tesvo is writing a file; cut now, it would be lost.");
        WaitForSingleObject(events.idle, INFINITE);
        ShutdownBlockReasonDestroy(window);
      }
      return TRUE;
    }
    case WM_ENDSESSION:
      if (wParam) {
        // The session ends.
        events.closeAndWait(ERROR_SHUTDOWN_IN_PROGRESS);
        // The process may go right after this answer: the lines so far
        // go out first.
        std::fflush(stdout);
      } else {
        events.decide();
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

class Win32WriteGuard : public WriteGuard {
 public:
  Win32WriteGuard() {
    ConsoleEvents& events = consoleEvents();
    events.install();
    for (;;) {
      EnterCriticalSection(&events.lock);
      if (events.closing) {
        // The console or the session is going away and the system ends
        // the process within seconds: better before the first byte than
        // in the middle.  A run that catches the event leaves the file
        // alone and ends; another program's write waits for the end.
        const bool runEnds = events.catching.load();
        refusal_ = fromCode(events.refusedWith);
        LeaveCriticalSection(&events.lock);
        if (!runEnds) Sleep(INFINITE);
        refused_ = true;
        return;
      }
      if (!events.asked) break;
      LeaveCriticalSection(&events.lock);
      if (WaitForSingleObject(events.decided, ConsoleEvents::kUndecided) ==
          WAIT_TIMEOUT)
        events.decide();
    }
    if (events.writes++ == 0) ResetEvent(events.idle);
    LeaveCriticalSection(&events.lock);
  }

  ~Win32WriteGuard() override {
    if (refused_) return;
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

  Status refusal() const override { return refusal_; }

 private:
  bool refused_ = false;
  Status refusal_;
};

// --- Files -----------------------------------------------------------------

// What one handle's checks found: its attributes, identity, size and times.
struct Opened {
  HANDLE handle = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION info;
  FileIdentity identity;
};

// The file's identity: the 128-bit id where the system gives one (ReFS
// file indexes are not unique in 64 bits), else the volume serial and the
// 64-bit index; all zero when unknown.
FileIdentity identityOf(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    identity.volume = id.VolumeSerialNumber;
    std::memcpy(&identity.index, id.FileId.Identifier, 8);
    std::memcpy(&identity.high, id.FileId.Identifier + 8, 8);
  } else {
    identity.volume = info.dwVolumeSerialNumber;
    identity.index =
        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  // An id of 0 is no id: the volume alone would make all such files one.
  if (identity.index == 0 && identity.high == 0) identity = FileIdentity();
  return identity;
}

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

// A reparse point that is neither a link nor data: a Unix socket, the FIFOs
// and devices WSL makes, an app execution alias.  Opened, it gives no
// content of its own.
bool isSpecial(DWORD attributes, DWORD tag) {
  constexpr DWORD kAppExecLink = 0x8000001B;
  constexpr DWORD kUnixSocket = 0x80000023;
  constexpr DWORD kWslFifo = 0x80000024;
  constexpr DWORD kWslBlock = 0x80000026;  // after the character device
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == kAppExecLink || tag == kUnixSocket ||
          (tag >= kWslFifo && tag <= kWslBlock));
}

// Where an open handle lies: its final path where the system gives one
// (Wine gives none longer than MAX_PATH), and always its volume and its
// path on that volume.  Both are taken from the handle, so they tell where
// the file or folder really is, whatever name led there.
struct Place {
  DWORD volume = 0;
  std::wstring final;     // "\\?\C:\src\a.c"; empty where not given
  std::wstring onVolume;  // "\src\a.c"
};

// Without `finalToo`, the volume and the path on it alone.
Status placeOf(const Opened& opened, Place* place, bool finalToo = true) {
  place->volume = opened.info.dwVolumeSerialNumber;
  place->final.assign(finalToo ? MAX_PATH : 0, L'\0');
  while (finalToo) {
    DWORD length =
        GetFinalPathNameByHandleW(opened.handle, &place->final[0],
                                  static_cast<DWORD>(place->final.size()),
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
      place->onVolume.assign(info->FileName,
                             info->FileNameLength / sizeof(WCHAR));
      return Status();
    }
    if (GetLastError() != ERROR_MORE_DATA) return fromLastError();
    buffer.resize(buffer.size() * 2);
  }
}

// The entry name of `path` when it is `folder` followed by one name; false
// when it lies elsewhere.
bool entryNameIn(const std::wstring& folder, const std::wstring& path,
                 std::wstring* name) {
  size_t at = folder.size();
  bool separated = at > 0 && folder[at - 1] == L'\\';
  if (!separated) ++at;
  if (path.size() <= at ||
      !equalNoCase(path.data(), folder.size(), folder.data(), folder.size()) ||
      (!separated && path[folder.size()] != L'\\') ||
      path.find(L'\\', at) != std::wstring::npos)
    return false;
  *name = path.substr(at);
  return true;
}

// The name the entry at `entry` has in the folder at `folder`, as the
// system gives it from the handle; false when it is not in that folder.
bool nameInFolder(const Place& folder, const Place& entry, std::wstring* name) {
  if (!folder.final.empty() && !entry.final.empty())
    return entryNameIn(folder.final, entry.final, name);
  return folder.volume == entry.volume &&
         entryNameIn(folder.onVolume, entry.onVolume, name);
}

// The name of the entry that `wide` finds in the folder at `prefix`, as
// the folder records it; empty when none.
std::wstring recordedName(const std::wstring& prefix,
                          const std::wstring& wide) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileExW((prefix + wide).c_str(), FindExInfoBasic,
                                   &data, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return std::wstring();
  FindClose(search);
  return data.cFileName;
}

// Whether a handle's final path is worked out from the name it was opened
// by rather than from the handle (Wine: it may then name an entry inside
// the tree that the open did not reach).  Windows takes it from the handle.
bool finalPathFromName() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr &&
           GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// Where an entry is: its folder (the "\\?\" path names go after, and the
// place of the folder's handle) and its name there.
struct EntryPlace {
  std::wstring prefix;
  Place folder;
  std::wstring name;
};

// Refuses a link, and a handle that is not the entry `at` (without
// `finalToo`, by the volume and the path on it alone).
Status checkEntryHandle(const Opened& opened, const EntryPlace& at,
                        Place* place, bool finalToo = true) {
  DWORD tag = 0;
  Status status = reparseTag(opened.handle, opened.info.dwFileAttributes, &tag);
  if (!status.ok()) return status;
  if (isLink(opened.info.dwFileAttributes, tag)) return fromCode(kNotInTree);
  status = placeOf(opened, place, finalToo);
  if (!status.ok()) return status;
  std::wstring reached;
  if (!nameInFolder(at.folder, *place, &reached)) return fromCode(kNotInTree);
  if (reached == at.name) return Status();
  // Another spelling of the name (another case, the short name) is the
  // entry only where the folder's own record of that name says so: a
  // link to a name that differs in case alone leads elsewhere.
  return reached == recordedName(at.prefix, at.name) ? Status()
                                                     : fromCode(kNotInTree);
}

class Win32File : public File {
 public:
  explicit Win32File(const Opened& opened) : handle_(opened.handle) {
    const BY_HANDLE_FILE_INFORMATION& info = opened.info;
    size_ =
        (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    identity_ = opened.identity;
    times_.values[0] = fromFileTime(info.ftCreationTime);
    times_.values[1] = fromFileTime(info.ftLastAccessTime);
    times_.values[2] = fromFileTime(info.ftLastWriteTime);
  }
  ~Win32File() override { CloseHandle(handle_); }

  Status sync() override {
    if (!FlushFileBuffers(handle_)) return fromLastError();
    return Status();
  }

  uint64_t size() const override { return size_; }
  FileIdentity identity() const override { return identity_; }
  const FileTimes& times() const override { return times_; }

  Status read(void* buffer, uint64_t length) override {
    char* at = static_cast<char*>(buffer);
    // Success with no byte read: the file ended before `length`.
    return inPieces(length, kReadPiece, ERROR_HANDLE_EOF,
                    [&](uint64_t done, DWORD piece, DWORD* moved) {
                      return ReadFile(handle_, at + done, piece, moved,
                                      nullptr);
                    });
  }

  // Where the file was opened from, for the check before the write.
  void openedAt(EntryPlace entry) { entry_ = std::move(entry); }

  // Share mode 0 keeps every other opener out from the open to the close.
  // Under Wine what is checked once more is that the entry is still this
  // file, where it should be: the check after the open can be fooled by
  // links flipped in during it (see Win32Folder::openListed), and a second
  // look, as late as can be, must be fooled as well.  On Windows the place
  // of the handle is its own, and the look is not needed.
  Status checkUnchanged() override {
    if (entry_.name.empty() || !finalPathFromName()) return Status();
    Opened again;
    again.handle = CreateFileW(
        (entry_.prefix + entry_.name).c_str(),
        FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (again.handle == INVALID_HANDLE_VALUE) return fromCode(kNotInTree);
    Status status;
    if (!GetFileInformationByHandle(again.handle, &again.info)) {
      status = fromLastError();
    } else if (identity_ != FileIdentity() &&
               identityOf(again.handle, again.info) != identity_) {
      status = fromCode(kNotInTree);
    } else {
      // Wine's two forms of the place come from the same name: the one
      // that costs less will do.
      Place place;
      status = checkEntryHandle(again, entry_, &place, false);
    }
    CloseHandle(again.handle);
    return status;
  }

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
    return inPieces(length, kWritePiece, ERROR_WRITE_FAULT,
                    [&](uint64_t done, DWORD piece, DWORD* moved) {
                      return WriteFile(handle_, at + done, piece, moved,
                                       nullptr);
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
    if (!SetFileTime(handle_, &creation, &access, &write))
      return fromLastError();
    return Status();
  }

 private:
  // Moves `length` bytes with `transfer` (ReadFile or WriteFile of `piece`
  // bytes, `done` bytes in), in pieces of at most `most` bytes; a call that
  // succeeds without moving a byte fails with `stalled`.
  template <typename Transfer>
  Status inPieces(uint64_t length, uint64_t most, DWORD stalled,
                  Transfer transfer) {
    uint64_t done = 0;
    while (done < length) {
      uint64_t left = length - done;
      DWORD moved = 0;
      if (!transfer(done, static_cast<DWORD>(left < most ? left : most),
                    &moved))
        return fromLastError();
      if (moved == 0) return fromCode(stalled);
      done += moved;
    }
    return Status();
  }

  HANDLE handle_;
  uint64_t size_ = 0;
  FileIdentity identity_;
  FileTimes times_;
  EntryPlace entry_;  // no name: not known (a pipe)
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
  HANDLE handle =
      CreateFileW(path.c_str(), kFolderAccess, kFolderShare, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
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

  FileIdentity identity() override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_, &info)) return FileIdentity();
    return identityOf(handle_, info);
  }

  Status list(std::vector<FolderEntry>* entries) override;
  Status findListing(std::vector<FolderEntry>* entries);

  Status openFolder(const std::string& name,
                    std::unique_ptr<Folder>* folder) override {
    std::wstring wide;
    Status status = wideName(name, &wide);
    if (!status.ok()) return status;
    Opened opened;
    status =
        openFolderHandle(prefix_ + wide, FILE_FLAG_OPEN_REPARSE_POINT, &opened);
    if (!status.ok()) return status;
    Place place;
    status = checkHandle(opened, wide, &place);
    if (!status.ok()) {
      CloseHandle(opened.handle);
      return status;
    }
    folder->reset(new Win32Folder(opened.handle, prefix_ + wide + L"\\",
                                  std::move(place)));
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
    // Swapped in since the listing: nothing to read there.
    if (status.ok() && isSpecial(opened.info.dwFileAttributes, tag))
      status = fromCode(ERROR_CANT_ACCESS_FILE);
    if (status.ok() && tag != 0 && !isLink(opened.info.dwFileAttributes, tag)) {
      // A reparse point that holds the file's data (a cloud placeholder, a
      // deduplicated file) gives that data only when opened normally.  The
      // system checks sharing between one process's handles too, so the
      // first handle goes before the second open; that open must reach the
      // same file, which the identity tells whatever was swapped in between.
      const FileIdentity first = opened.identity;
      CloseHandle(opened.handle);
      opened.handle = INVALID_HANDLE_VALUE;
      status = openFileHandle(path, 0, &opened);
      if (!status.ok()) return status;
      if (first == FileIdentity() || opened.identity != first) {
        CloseHandle(opened.handle);
        return fromCode(kNotInTree);
      }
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
    Win32File* openedFile = new Win32File(opened);
    file->reset(openedFile);
    openedFile->openedAt(EntryPlace{prefix_, place_, wide});
    return Status();
  }

  // The listed file, and no other: the place check after the open can be
  // fooled under Wine, which works out a handle's path only after the
  // system's open followed whatever links were swapped in meanwhile, so a
  // file outside could look like the entry.  Its identity cannot: the
  // listing's, read from the held folder's handle, must be the open
  // handle's.
  Status openListed(const FolderEntry& entry,
                    std::unique_ptr<File>* file) override {
    Status status = openFile(entry.name, file);
    if (status.ok() && entry.identity != FileIdentity() &&
        (*file)->identity() != entry.identity) {
      file->reset();
      status = fromCode(kNotInTree);
    }
    return status;
  }
  Status reopenListed(const FolderEntry& entry,
                      std::unique_ptr<File>* file) override {
    return openListed(entry, file);
  }

  Status renameEntry(const std::string& name,
                     const std::string& newName) override {
    Status status = newNameStatus(newName);
    if (!status.ok()) return status;
    std::wstring wide;
    status = wideName(name, &wide);
    if (!status.ok()) return status;
    std::wstring wideNew;
    status = wideName(newName, &wideNew);
    if (!status.ok()) return status;
    BY_HANDLE_FILE_INFORMATION source;
    BY_HANDLE_FILE_INFORMATION target;
    if (wide != wideNew &&
        equalNoCase(wide.data(), wide.size(), wideNew.data(), wideNew.size()) &&
        describeEntry(wide, &source) && describeEntry(wideNew, &target)) {
      if (source.dwVolumeSerialNumber != target.dwVolumeSerialNumber ||
          source.nFileIndexHigh != target.nFileIndexHigh ||
          source.nFileIndexLow != target.nFileIndexLow)
        return fromCode(ERROR_ALREADY_EXISTS);
      // The file system finds the entry itself under its new spelling.
      // Windows takes the new spelling in one step; Wine keeps the old one
      // then, and some file systems refuse: there, through a name of its
      // own, each step refusing to replace.  The steps run as a write
      // does, so that the console's close or the session's end never
      // comes between them and leaves the entry under the name aside.
      Win32WriteGuard guard;
      status = guard.refusal();
      if (!status.ok()) return status;
      status = renameWide(wide, wideNew);
      if (status.ok() && storedName(wideNew) == wideNew) return status;
      if (!status.ok() && !status.is(StatusKind::kNameTaken)) return status;
      const std::wstring aside =
          L".tesvo-case-" + std::to_wstring(GetCurrentProcessId());
      status = renameWide(wide, aside);
      if (!status.ok()) return status;
      status = renameWide(aside, wideNew);
      if (!status.ok()) renameWide(aside, wide);
      return status;
    }
    return renameWide(wide, wideNew);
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
    entry->name = longForm(name, wide, data.cFileName);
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
    opened->identity = identityOf(handle, opened->info);
    return Status();
  }

  // What the entry `wide` is, without following a link; false when it
  // cannot be opened.
  bool describeEntry(const std::wstring& wide,
                     BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE handle = CreateFileW(
        (prefix_ + wide).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool got = GetFileInformationByHandle(handle, info) != 0;
    CloseHandle(handle);
    return got;
  }

  // Renames this folder's entry `wide` to `wideNew`, never replacing.
  Status renameWide(const std::wstring& wide, const std::wstring& wideNew) {
    // The entry itself, not where a link leads; checked to be this
    // folder's entry before it is touched.
    Opened opened;
    opened.handle = CreateFileW(
        (prefix_ + wide).c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened.handle == INVALID_HANDLE_VALUE) return fromLastError();
    Status status;
    if (!GetFileInformationByHandle(opened.handle, &opened.info))
      status = fromLastError();
    Place place;
    if (status.ok()) status = checkHandle(opened, wide, &place);
    if (status.ok()) {
      // The new name is relative to this folder's handle, never a path.
      // SetFileInformationByHandle passes it on so on Windows, but Wine's
      // makes a full path of it first, which the handle cannot go with:
      // the call beneath it, as the system makes it.
      const size_t bytes = wideNew.size() * sizeof(WCHAR);
      std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
      FILE_RENAME_INFO* info =
          reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
      info->ReplaceIfExists = FALSE;
      info->RootDirectory = handle_;
      info->FileNameLength = static_cast<DWORD>(bytes);
      std::memcpy(info->FileName, wideNew.data(), bytes);
      IO_STATUS_BLOCK io;
      const NTSTATUS result = NtSetInformationFile(
          opened.handle, &io, info, static_cast<ULONG>(buffer.size()),
          FileRenameInformation);
      if (result != 0) status = fromCode(RtlNtStatusToDosError(result));
    }
    CloseHandle(opened.handle);
    return status;
  }

  // Refuses a link, and a handle that is not this folder's entry `wide`.
  Status checkHandle(const Opened& opened, const std::wstring& wide,
                     Place* place) {
    return checkEntryHandle(opened, EntryPlace{prefix_, place_, wide}, place);
  }

  // The name of the entry that `wide` finds in this folder, as the folder
  // records it; empty when none.
  std::wstring storedName(const std::wstring& wide) const {
    return recordedName(prefix_, wide);
  }

  std::string storedName(const std::string& name) override {
    std::wstring wide;
    if (name.find('~') == std::string::npos || !wideName(name, &wide).ok())
      return name;
    return longForm(name, wide, storedName(wide).c_str());
  }

  // `name` (`wide`), or the name `stored` that the folder records for the
  // entry it finds where that is another name, not another case: `name`
  // was its short name.
  static std::string longForm(const std::string& name, const std::wstring& wide,
                              const wchar_t* stored) {
    const size_t size = std::wcslen(stored);
    if (size == 0 || equalNoCase(wide.data(), wide.size(), stored, size))
      return name;
    return toUtf8(stored, size);
  }

  // The wide name that the listed `name` (UTF-8) stands for.
  static Status wideName(const std::string& name, std::wstring* wide) {
    if (!fromUtf8(name, wide)) return fromCode(ERROR_NO_UNICODE_TRANSLATION);
    if (!isPlainName(*wide)) return fromCode(ERROR_INVALID_NAME);
    return Status();
  }

  HANDLE handle_;
  std::wstring prefix_;  // the "\\?\" path that names are put after
  Place place_;          // where the handle lies
};

// The volume as the file identities of the folder's handle name it.
uint64_t volumeOf(HANDLE folder, DWORD serial) {
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(folder, FileIdInfo, &id, sizeof id))
    return id.VolumeSerialNumber;
  return serial;
}

// Whether a directory query failed because the system has no such class
// (Wine refuses the 128-bit one), not because the folder cannot be read.
bool classRefused(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_LEVEL ||
         code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

// One entry of a listing read from the folder's handle: the 128-bit form
// where the system has it, the 64-bit one otherwise.
struct Queried {
  size_t nameLength;
  DWORD attributes;
  DWORD tag;
  uint64_t size;
  uint64_t index;
  uint64_t high;
};

template <typename Info>
Queried queried(const Info& info);

template <>
Queried queried(const FILE_ID_EXTD_DIR_INFO& info) {
  Queried entry = {info.FileNameLength / sizeof(WCHAR),
                   info.FileAttributes,
                   info.ReparsePointTag,
                   static_cast<uint64_t>(info.EndOfFile.QuadPart),
                   0,
                   0};
  std::memcpy(&entry.index, info.FileId.Identifier, 8);
  std::memcpy(&entry.high, info.FileId.Identifier + 8, 8);
  return entry;
}

template <>
Queried queried(const FILE_ID_BOTH_DIR_INFO& info) {
  // For a reparse point, EaSize holds its tag.
  const DWORD tag = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                        ? info.EaSize
                        : 0;
  return Queried{info.FileNameLength / sizeof(WCHAR),
                 info.FileAttributes,
                 tag,
                 static_cast<uint64_t>(info.EndOfFile.QuadPart),
                 static_cast<uint64_t>(info.FileId.QuadPart),
                 0};
}

// Lists the folder of `handle` through the information class `restart`
// (then `next`) into `entries`; *refused is set where the system has no
// such class.
template <typename Info>
Status queryListing(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS restart,
                    FILE_INFO_BY_HANDLE_CLASS next, uint64_t volume,
                    std::vector<FolderEntry>* entries, bool* refused) {
  *refused = false;
  // Room behind what the system fills: the last entry may be shorter
  // than the structure read from it.
  constexpr size_t kFilled = 64 * 1024;
  std::vector<unsigned char> buffer(kFilled + sizeof(Info));
  for (bool first = true;; first = false) {
    if (!GetFileInformationByHandleEx(handle, first ? restart : next,
                                      buffer.data(),
                                      static_cast<DWORD>(kFilled))) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) return Status();
      // An empty root of a drive has not even "." and "..".
      if (first && code == ERROR_FILE_NOT_FOUND) return Status();
      *refused = first && classRefused(code);
      return fromCode(code);
    }
    for (size_t at = 0;;) {
      Info info;
      std::memcpy(&info, buffer.data() + at, sizeof info);
      const Queried one = queried(info);
      const wchar_t* name = reinterpret_cast<const wchar_t*>(
          buffer.data() + at + offsetof(Info, FileName));
      const std::wstring wide(name, one.nameLength);
      if (wide != L"." && wide != L"..") {
        FolderEntry entry;
        entry.name = toUtf8(wide);
        applyAttributes(one.attributes, one.tag, &entry);
        entry.size = one.size;
        if (entry.isFile && (one.index != 0 || one.high != 0)) {
          entry.identity.volume = volume;
          entry.identity.index = one.index;
          entry.identity.high = one.high;
        }
        entries->push_back(std::move(entry));
      }
      if (info.NextEntryOffset == 0) break;
      at += info.NextEntryOffset;
    }
  }
}

Status Win32Folder::list(std::vector<FolderEntry>* entries) {
  entries->clear();
  // From the handle held, with each file's identity: the same folder
  // whatever was renamed meanwhile.
  const uint64_t volume = volumeOf(handle_, place_.volume);
  bool refused = false;
  Status status = queryListing<FILE_ID_EXTD_DIR_INFO>(
      handle_, FileIdExtdDirectoryRestartInfo, FileIdExtdDirectoryInfo, volume,
      entries, &refused);
  if (!refused) return status;
  entries->clear();
  status = queryListing<FILE_ID_BOTH_DIR_INFO>(
      handle_, FileIdBothDirectoryRestartInfo, FileIdBothDirectoryInfo, volume,
      entries, &refused);
  if (!refused) return status;
  entries->clear();
  return findListing(entries);
}

// The listing through the folder's path, without identities, where the
// system answers no query on the handle.
Status Win32Folder::findListing(std::vector<FolderEntry>* entries) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileExW((prefix_ + L"*").c_str(), FindExInfoBasic,
                                   &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    // The root of a drive has no "." and "..": an empty one lists nothing.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return Status();
    return fromLastError();
  }
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    FolderEntry entry;
    entry.name = toUtf8(name);
    applyAttributes(data.dwFileAttributes, data.dwReserved0, &entry);
    entry.size =
        (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    entries->push_back(std::move(entry));
  } while (FindNextFileW(search, &data));
  DWORD ended = GetLastError();
  FindClose(search);
  if (ended != ERROR_NO_MORE_FILES) return fromCode(ended);
  return Status();
}

// --- The platform ----------------------------------------------------------

// "\\?\" form of the absolute path `path`, so that no length limit applies
// and nothing in it is read as a device.
std::wstring extendedPath(const std::wstring& path) {
  if (path.compare(0, 4, L"\\\\?\\") == 0 ||
      path.compare(0, 4, L"\\\\.\\") == 0)
    return path;
  if (path.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

// The start folder `wide` as the lines show it in the code page `page`:
// each part the code page holds is itself, any other its short name where
// the volume gives one the code page holds (a name that opens that very
// folder, so that every line still leads to its file), else "?" for each
// character the code page lacks.
std::string startShownIn(const std::wstring& wide, UINT page) {
  std::string shown;
  for (size_t begin = 0;;) {
    size_t end = wide.find(L'\\', begin);
    if (end == std::wstring::npos) end = wide.size();
    const std::wstring part = wide.substr(begin, end - begin);
    std::string text = narrow(part, page);
    if (!roundTrips(part, text, page)) {
      const std::wstring upTo = extendedPath(wide.substr(0, end));
      std::wstring shortPath;
      const bool got = pathFromSystem(
          [&](wchar_t* buffer, uint32_t size) {
            return GetShortPathNameW(upTo.c_str(), buffer, size);
          },
          &shortPath);
      const std::wstring shortPart =
          shortPath.substr(shortPath.rfind(L'\\') + 1);
      const std::string shortText = narrow(shortPart, page);
      text = got && shortPart != part && roundTrips(shortPart, shortText, page)
                 ? shortText
                 : markedForm(part, page);
    }
    shown += text;
    if (end == wide.size()) return shown;
    shown += '\\';
    begin = end + 1;
  }
}

// The console's text for a line of the tool's own (UTF-8): every name as
// it is, whatever the console's code page; bytes that are no UTF-8 are
// taken in the ANSI code page, as they came.
std::wstring consoleText(const std::string& text) {
  std::wstring wide;
  for (size_t at = 0; at < text.size();) {
    uint32_t c = 0;
    if (nextUtf8(text, &at, &c)) {
      appendWide(c, &wide);
      continue;
    }
    // The run of bytes that start no UTF-8 character, a double-byte
    // character's trail byte kept with its lead.
    size_t next = at;
    while (next < text.size()) {
      size_t probe = next;
      if (nextUtf8(text, &probe, &c)) break;
      next += IsDBCSLeadByte(static_cast<BYTE>(text[next])) &&
                      next + 1 < text.size()
                  ? 2
                  : 1;
    }
    const std::string run = text.substr(at, next - at);
    std::wstring taken(run.size(), L'\0');
    const int length =
        MultiByteToWideChar(CP_ACP, 0, run.data(), static_cast<int>(run.size()),
                            &taken[0], static_cast<int>(taken.size()));
    wide.append(taken, 0, length > 0 ? static_cast<size_t>(length) : 0);
    at = next;
  }
  return wide;
}

// Writes `wide` to the console `console`; false when it cannot.
bool writeConsole(HANDLE console, const std::wstring& wide) {
  // Older consoles take no more than some 64 KiB in one call.
  constexpr size_t kMost = 8192;
  for (size_t done = 0; done < wide.size();) {
    const size_t piece =
        wide.size() - done < kMost ? wide.size() - done : kMost;
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(piece),
                       &written, nullptr) ||
        written == 0)
      return false;
    done += written;
  }
  return true;
}

// Puts a copy of `handle` under the C runtime's descriptor `fd`.
void attachDescriptor(int fd, HANDLE handle) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy,
                       0, TRUE, DUPLICATE_SAME_ACCESS))
    return;
  const int opened = _open_osfhandle(reinterpret_cast<intptr_t>(copy),
                                     fd == 0 ? _O_RDONLY : _O_WRONLY);
  if (opened < 0) {
    CloseHandle(copy);
    return;
  }
  if (opened != fd) {
    _dup2(opened, fd);
    _close(opened);
  }
}

// Whether a standard handle can take the tool's lines (or give input).
bool usableStandardHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  SetLastError(NO_ERROR);
  DWORD type = GetFileType(handle);
  // Only a handle the system calls invalid is unusable: a real pipe or
  // console whose type could not be told this once still takes lines.
  if (type == FILE_TYPE_UNKNOWN) return GetLastError() != ERROR_INVALID_HANDLE;
  if (type != FILE_TYPE_DISK) return true;
  // Wine puts the handle of a descriptor closed at start on the current
  // folder, where no line can go.
  FILE_BASIC_INFO info;
  return !GetFileInformationByHandleEx(handle, FileBasicInfo, &info,
                                       sizeof info) ||
         (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// --- The state folder --------------------------------------------------------

// Writes all of `size` bytes at the handle's position, in pieces that one
// WriteFile can take.
Status writeWhole(HANDLE handle, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD piece =
        size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(handle, at, piece, &done, nullptr)) return fromLastError();
    if (done == 0) return fromCode(ERROR_WRITE_FAULT);
    at += done;
    size -= done;
  }
  return Status();
}

class Win32AppendFile : public AppendFile {
 public:
  // `anywhere`: open to write at any place (a journal opened again, which
  // may be cut), so that each append goes to the end itself; else open
  // to append only.
  Win32AppendFile(HANDLE handle, bool anywhere)
      : handle_(handle), anywhere_(anywhere) {}
  ~Win32AppendFile() override { CloseHandle(handle_); }
  Status append(const void* data, size_t size) override {
    LARGE_INTEGER none;
    none.QuadPart = 0;
    if (anywhere_ && !SetFilePointerEx(handle_, none, nullptr, FILE_END))
      return fromLastError();
    return writeWhole(handle_, data, size);
  }
  Status sync() override {
    if (!FlushFileBuffers(handle_)) return fromLastError();
    return Status();
  }
  Status cutTo(uint64_t size) override {
    if (!anywhere_) return AppendFile::cutTo(size);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(handle_))
      return fromLastError();
    return Status();
  }

 private:
  HANDLE handle_;
  const bool anywhere_;
};

class Win32SpoolFile : public SpoolFile {
 public:
  explicit Win32SpoolFile(HANDLE handle) : handle_(handle) {}
  ~Win32SpoolFile() override { CloseHandle(handle_); }
  Status write(const void* head, size_t headSize, const void* data,
               size_t size) override {
    LARGE_INTEGER start;
    start.QuadPart = 0;
    if (!SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN))
      return fromLastError();
    Status status = put(head, headSize);
    return status.ok() ? put(data, size) : status;
  }

 private:
  Status put(const void* data, size_t size) {
    return writeWhole(handle_, data, size);
  }

  HANDLE handle_;
};

class Win32StateFolder : public StateFolder {
 public:
  explicit Win32StateFolder(std::wstring prefix) : prefix_(std::move(prefix)) {}

  Status list(std::vector<StateEntry>* entries) override {
    entries->clear();
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((prefix_ + L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return fromLastError();
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      StateEntry entry;
      entry.name = toUtf8(name.data(), name.size());
      entry.isFile =
          (found.dwFileAttributes &
           (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
      entry.size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) |
                   found.nFileSizeLow;
      entries->push_back(entry);
    } while (FindNextFileW(find, &found));
    const DWORD code = GetLastError();
    FindClose(find);
    std::sort(entries->begin(), entries->end(),
              [](const StateEntry& a, const StateEntry& b) {
                return a.name < b.name;
              });
    return code == ERROR_NO_MORE_FILES ? Status() : fromCode(code);
  }

  Status create(const std::string& name,
                std::unique_ptr<AppendFile>* file) override {
    HANDLE handle = INVALID_HANDLE_VALUE;
    Status status =
        openAt(name, FILE_APPEND_DATA | SYNCHRONIZE, CREATE_NEW, &handle);
    if (status.ok()) file->reset(new Win32AppendFile(handle, false));
    return status;
  }

  Status openAppend(const std::string& name,
                    std::unique_ptr<AppendFile>* file) override {
    HANDLE handle = INVALID_HANDLE_VALUE;
    Status status =
        openAt(name, FILE_APPEND_DATA | FILE_WRITE_DATA | SYNCHRONIZE,
               OPEN_EXISTING, &handle);
    if (status.ok()) file->reset(new Win32AppendFile(handle, true));
    return status;
  }

  Status createSpool(const std::string& name,
                     std::unique_ptr<SpoolFile>* file) override {
    HANDLE handle = INVALID_HANDLE_VALUE;
    Status status = openAt(name, GENERIC_WRITE, CREATE_NEW, &handle);
    if (status.ok()) file->reset(new Win32SpoolFile(handle));
    return status;
  }

  Status read(const std::string& name, std::string* content,
              uint64_t tail) override {
    content->clear();
    HANDLE handle = INVALID_HANDLE_VALUE;
    Status status = openAt(name, GENERIC_READ, OPEN_EXISTING, &handle);
    if (!status.ok()) return status;
    LARGE_INTEGER size;
    if (tail > 0 && GetFileSizeEx(handle, &size) &&
        static_cast<uint64_t>(size.QuadPart) > tail) {
      LARGE_INTEGER at;
      at.QuadPart = size.QuadPart - static_cast<LONGLONG>(tail);
      SetFilePointerEx(handle, at, nullptr, FILE_BEGIN);
    }
    char buffer[1 << 16];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
        status = fromLastError();
        break;
      }
      if (got == 0) break;
      if (!appendChecked(content, buffer, got)) {
        status = fromCode(ERROR_NOT_ENOUGH_MEMORY);
        break;
      }
    }
    CloseHandle(handle);
    return status;
  }

  Status remove(const std::string& name) override {
    std::wstring wide;
    if (!fromUtf8(name, &wide)) return fromCode(ERROR_INVALID_NAME);
    if (!DeleteFileW((prefix_ + wide).c_str())) return fromLastError();
    return Status();
  }

 private:
  // Opens `name` when it is a regular file, never through a link.
  Status openAt(const std::string& name, DWORD access, DWORD disposition,
                HANDLE* handle) {
    std::wstring wide;
    if (!fromUtf8(name, &wide) ||
        wide.find_first_of(L"\\/:") != std::wstring::npos)
      return fromCode(ERROR_INVALID_NAME);
    *handle = CreateFileW(
        (prefix_ + wide).c_str(), access, FILE_SHARE_READ, nullptr, disposition,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (*handle == INVALID_HANDLE_VALUE) return fromLastError();
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(*handle, &info) ||
        (info.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      CloseHandle(*handle);
      *handle = INVALID_HANDLE_VALUE;
      return fromCode(ERROR_CANT_ACCESS_FILE);
    }
    return Status();
  }

  std::wstring prefix_;  // the folder's extended path and a separator
};

class Win32Platform : public Platform {
 public:
  char separator() const override { return '\\'; }

  bool colourTerminal() override {
    // A console shows the diff's colours once it takes them as escape
    // sequences; an older one that cannot gets plain text.  TERM is mostly
    // unset here, which says nothing.
    if (std::getenv("NO_COLOR") != nullptr) return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(output, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    return SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) !=
           0;
  }

  std::string programName() const override { return "tesvo.exe"; }

  std::string shellArgument(const std::string& text) const override {
    // cmd and PowerShell both take a blank, a quote or a redirection inside
    // double quotes; the examples hold no double quote.
    const bool plain = !text.empty() &&
                       text.find_first_of(" \t\"<>|&^'()") == std::string::npos;
    return plain ? text : "\"" + text + "\"";
  }

  Status readList(const std::string& path, std::string* content,
                  ListWatch* watch) override {
    // Through the handle, not the C library: standard input in text mode
    // would end the list at a Ctrl-Z and change its line ends.
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const bool named = path != "-";
    if (named) {
      // The path is an argument: in the code page, and exact.
      std::wstring wide;
      if (!widen(path, &wide)) return fromCode(ERROR_NO_UNICODE_TRANSLATION);
      input = CreateFileW(wide.c_str(), GENERIC_READ,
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
      if (watch != nullptr && !watch->goOn(content)) break;
    }
    if (named) CloseHandle(input);
    return fromCode(code);
  }

  // main's argv went through best fit: read the wide command line, and
  // give each argument in the ANSI code page where it comes back whole.
  std::vector<Argument> arguments(int argc, char** argv) override {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return Platform::arguments(argc, argv);
    std::vector<Argument> taken;
    for (int i = 1; i < count; ++i) {
      const std::wstring one = wide[i];
      Argument argument;
      argument.text = narrow(one);
      argument.exact = roundTrips(one, argument.text);
      if (!argument.exact) argument.text = markedForm(one);
      taken.push_back(std::move(argument));
    }
    LocalFree(wide);
    return taken;
  }

  void decodeFileList(std::string* list) override {
    *list = listInCodePage(*list, CP_ACP);
  }

  bool textAsName(const std::string& text, std::string* name) const override {
    std::wstring wide;
    if (!widen(text, &wide)) return false;
    *name = toUtf8(wide);
    return true;
  }

  void secureStandardHandles() override {
    const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                           STD_ERROR_HANDLE};
    for (int fd = 0; fd < 3; ++fd) {
      const HANDLE handle = GetStdHandle(kinds[fd]);
      if (usableStandardHandle(handle)) {
        // The C runtime asked for each handle's type as it started; where
        // the system could not tell it that once (Wine, now and then, for
        // a pipe), it took the descriptor for one with no console, and
        // every line written there would be lost: it gets the handle.
        if (reinterpret_cast<HANDLE>(_get_osfhandle(fd)) != handle)
          attachDescriptor(fd, handle);
        continue;
      }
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
      DWORD length =
          GetCurrentDirectoryW(static_cast<DWORD>(wide.size()), &wide[0]);
      if (length == 0) return fromLastError();
      if (length < wide.size()) {
        wide.resize(length);
        break;
      }
      // Too small: the result is the size needed, zero included.  The
      // folder may change in between, so ask until it fits.
      wide.assign(length, L'\0');
    }
    *path = toUtf8(wide);
    std::wstring start = wide;
    if (start.size() > 1 && start.back() == L'\\') start.pop_back();
    std::string shown = startShownIn(start, CP_ACP);
    std::lock_guard<std::mutex> hold(lock_);
    startName_ = toUtf8(start);
    startShown_ = std::move(shown);
    return Status();
  }

  Status openCurrent(std::unique_ptr<Folder>* folder) override {
    // By its path: the system holds the current folder open, and a folder
    // held open cannot be renamed or removed.
    std::string path;
    Status status = currentFolder(&path);
    if (!status.ok()) return status;
    return openStart(path, folder);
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
  bool nameMayHold(unsigned char byte) const override {
    return byte >= 0x20 && std::strchr("\\/:*?\"<>|", byte) == nullptr;
  }
  Status checkNewName(const std::string& name) const override {
    Status status = newNameStatus(name);
    if (!status.ok()) return status;
    // Longer than a name may be: refused before the rename is tried, so
    // that a dry run tells the same.
    std::wstring wide;
    if (fromUtf8(name, &wide) && wide.size() > kMaxNameUnits)
      return fromCode(ERROR_FILENAME_EXCED_RANGE);
    return Status();
  }

  bool nameMatches(const std::string& pattern,
                   const std::string& name) const override {
    if (pattern == "*" || pattern == "*.*") return true;
    if (isAscii(pattern) && isAscii(name)) {
      return matchTokens(compilePattern(pattern, upperByte), name, upperByte);
    }
    // The pattern comes from the command line, in the ANSI code page; the
    // name is UTF-8.  Both are matched as the characters they make up.
    std::wstring widePattern, wideName;
    if (!widen(pattern, &widePattern) || !fromUtf8(name, &wideName))
      return false;
    return matchTokens(compilePattern(widePattern, upperWide), wideName,
                       upperWide);
  }

  Status openStart(const std::string& path,
                   std::unique_ptr<Folder>* folder) override {
    std::wstring wide;
    if (!fromUtf8(path, &wide)) return fromCode(ERROR_NO_UNICODE_TRANSLATION);
    // "C:" alone is the current folder of drive C, not its root.
    if (wide.size() == 2 && wide[1] == L':') wide += L'\\';
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
      DWORD length = GetFullPathNameW(
          wide.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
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

  // UTF-8, as every line of the tool's own is.
  std::string errorText(Status status) override {
    std::wstring wide;
    widen(errorCodeText(static_cast<uint32_t>(status.code())), &wide);
    return toUtf8(wide);
  }
  Status outOfMemory() override { return fromCode(ERROR_NOT_ENOUGH_MEMORY); }
  Status tooLarge() override { return fromCode(ERROR_FILE_TOO_LARGE); }
  Status busy() override { return fromCode(ERROR_SHARING_VIOLATION); }
  Status nameTaken() override { return fromCode(ERROR_ALREADY_EXISTS); }
  Status notFound() override { return fromCode(ERROR_FILE_NOT_FOUND); }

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

  bool environment(const std::string& name, std::string* value) override {
    std::wstring wide;
    if (!fromUtf8(name, &wide)) return false;
    std::wstring found(256, L'\0');
    for (;;) {
      SetLastError(ERROR_SUCCESS);
      const DWORD length = GetEnvironmentVariableW(
          wide.c_str(), &found[0], static_cast<DWORD>(found.size()));
      if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      if (length < found.size()) {
        *value = toUtf8(found.data(), length);
        return true;
      }
      found.assign(length, L'\0');
    }
  }

  Status statePath(std::string* path) override {
    std::string value;
    if (environment("TESVO_STATE", &value) && !value.empty()) {
      *path = value;
      return Status();
    }
    if (environment("LOCALAPPDATA", &value) && !value.empty()) {
      *path = value + "\\tesvo";
      return Status();
    }
    return fromCode(ERROR_ENVVAR_NOT_FOUND);
  }

  Status openState(const std::string& path,
                   std::unique_ptr<StateFolder>* folder) override {
    std::wstring wide;
    if (!fromUtf8(path, &wide)) return fromCode(ERROR_NO_UNICODE_TRANSLATION);
    for (wchar_t& c : wide) {
      if (c == L'/') c = L'\\';
    }
    while (wide.size() > 3 && wide.back() == L'\\') wide.pop_back();
    const std::wstring full = extendedPath(wide);
    // Each folder on the way, made where it is missing (the user's profile
    // gives it the user's own rights).
    for (size_t at = full.find(L'\\', 4);; at = full.find(L'\\', at + 1)) {
      const std::wstring part =
          at == std::wstring::npos ? full : full.substr(0, at);
      if (part.size() > 7 && !CreateDirectoryW(part.c_str(), nullptr) &&
          GetLastError() != ERROR_ALREADY_EXISTS && at == std::wstring::npos) {
        return fromLastError();
      }
      if (at == std::wstring::npos) break;
    }
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fromLastError();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return fromCode(ERROR_CANT_ACCESS_FILE);
    }
    folder->reset(new Win32StateFolder(full + L"\\"));
    return Status();
  }

  uint64_t processId() override { return GetCurrentProcessId(); }

  bool processAlive(uint64_t id) override {
    if (id == 0 || id > 0xffffffffu) return false;
    HANDLE process =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                    static_cast<DWORD>(id));
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
  }

  int processorCount() override {
    DWORD_PTR process = 0, system = 0;
    int count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
      for (; process != 0; process &= process - 1) ++count;
    }
    if (count == 0)
      count = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    return count > 0 ? count : 1;
  }

  void writeOutput(const char* data, size_t size, bool exact) override {
    if (!exact) {
      // The tool's own lines name files in UTF-8: a console takes them as
      // wide text, so that it shows every name as it is; a file or a pipe
      // takes them in the ANSI code page.
      const std::string text(data, size);
      HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
      DWORD mode = 0;
      if (!isAscii(text) && GetConsoleMode(output, &mode)) {
        std::fflush(stdout);
        if (writeConsole(output, consoleText(text))) return;
        // What the console refused goes to the stream, which notes the
        // failure for the run's end.
      }
      if (isAscii(text)) {
        std::fwrite(data, 1, size, stdout);
      } else {
        const std::string shown = shownLines(text);
        std::fwrite(shown.data(), 1, shown.size(), stdout);
      }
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
  // `text` in the ANSI code page, with the start folder in its shown form
  // wherever a path starts with it (at a line's start or after a blank).
  std::string shownLines(const std::string& text) {
    std::string name, shown;
    {
      std::lock_guard<std::mutex> hold(lock_);
      name = startName_;
      shown = startShown_;
    }
    std::string out;
    size_t done = 0;
    for (size_t at = name.empty() ? std::string::npos : text.find(name);
         at != std::string::npos; at = text.find(name, at + 1)) {
      const size_t after = at + name.size();
      const bool starts =
          at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
      const bool ends = after == text.size() || text[after] == '\\' ||
                        text[after] == '\r' || text[after] == '\n';
      if (!starts || !ends || at < done) continue;
      out += shownText(text.substr(done, at - done), CP_ACP);
      out += shown;
      done = after;
    }
    out += shownText(text.substr(done), CP_ACP);
    return out;
  }

  std::mutex lock_;
  std::string startName_;   // the start folder (UTF-8), no "\\" at its end
  std::string startShown_;  // the same as the lines show it
};

}  // namespace

bool holdsConsoleEvent(uint32_t type) {
  consoleEvents().install();
  return ConsoleEvents::handler(type) != FALSE;
}

// git writes UTF-8 lists, other programs the code page: a list that is
// UTF-8 throughout is taken as that.  Notepad's mark in front goes.
std::string listInCodePage(const std::string& list, uint32_t page) {
  std::string text =
      list.compare(0, 3, "\xEF\xBB\xBF") == 0 ? list.substr(3) : list;
  if (isUtf8(text) || text.empty()) return text;
  std::wstring wide(text.size(), L'\0');
  int length =
      MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()),
                          &wide[0], static_cast<int>(wide.size()));
  wide.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return toUtf8(wide);
}

std::string lineInCodePage(const std::string& line, uint32_t page) {
  return shownText(line, page);
}

std::string startInCodePage(const std::string& path, uint32_t page) {
  std::wstring wide;
  if (!fromUtf8(path, &wide)) return path;
  return startShownIn(wide, page);
}

bool pathFromSystem(const std::function<uint32_t(wchar_t*, uint32_t)>& call,
                    std::wstring* path) {
  // The size needed first, its zero included; then the path, which is
  // taken whenever it fits, however it compares with any other form.  A
  // path that grew meanwhile (a folder renamed) is asked for again.
  uint32_t need = call(nullptr, 0);
  for (int tries = 0; tries < 4 && need != 0; ++tries) {
    path->assign(need, L'\0');
    const uint32_t length = call(&(*path)[0], need);
    if (length == 0) break;
    if (length < need) {
      path->resize(length);
      return true;
    }
    need = length;
  }
  path->clear();
  return false;
}

void* sessionWindow() { return consoleEvents().window.load(); }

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
  // A link may lead out of the tree, or back into it for ever; a socket or
  // a device has no content to rewrite.
  if (isLink(attributes, reparseTag) || isSpecial(attributes, reparseTag))
    return;
  // The archive check comes first and does not exclude the folder bit: an
  // archived folder is both.
  entry->isFile =
      (attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL)) != 0;
  entry->isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string errorCodeText(uint32_t code) {
  char text[256];
  // Without arguments the inserts ("%1") stay as they are; asking for
  // them would fail the call for every text that has one.
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0x400, text, sizeof text, nullptr);
  if (length == 0 || length >= sizeof text) {
    // No text for this code (or none that fits): the buffer holds nothing
    // defined, so show the number instead.
    std::snprintf(text, sizeof text, "error %lu",
                  static_cast<unsigned long>(code));
    return text;
  }
  return std::string(text, length);
}

Platform& nativePlatform() {
  static Win32Platform backend;
  return backend;
}

}  // namespace tesvo
