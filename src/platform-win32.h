// What the Windows backend offers beyond the Platform interface, for its
// own tests.
#ifndef TESVO_PLATFORM_WIN32_H_
#define TESVO_PLATFORM_WIN32_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform.h"

namespace tesvo {

// The system's text for the error `code` as FormatMessageA delivers it
// (a line break at its end included), or "error <code>" when the system
// has no text for it.
std::string errorCodeText(uint32_t code);

// Sets isFile and isFolder of `entry` for a listed entry with the system's
// `attributes` and, for a reparse point, its `reparseTag`: the archive or
// the normal bit make a file, the directory bit a folder, and an entry may
// be both.  A link (a name surrogate: symbolic link, junction; or a reparse
// point without a tag, as Wine shows Unix links) is neither: it may lead out
// of the tree, or back into it for ever.
void applyAttributes(uint32_t attributes, uint32_t reparseTag,
                     FolderEntry* entry);

// Hands the console event `type` (CTRL_C_EVENT...) to the backend's
// handler; true when the handler holds it back.
bool holdsConsoleEvent(uint32_t type);

// A list of files as -f reads it, in the form names take inside the tool
// (UTF-8): kept where it is UTF-8 throughout, else taken in the code page
// `page`.
std::string listInCodePage(const std::string& list, uint32_t page);

// A line of the tool's own (UTF-8) as it goes out in the code page `page`:
// "?" for each character that the code page lacks.
std::string lineInCodePage(const std::string& line, uint32_t page);

// The start folder `path` (UTF-8) as the lines show it in the code page
// `page`: a part the code page cannot hold by its short name where the
// volume gives one, else with "?" for each character the code page lacks.
std::string startInCodePage(const std::string& path, uint32_t page);

// The path that `call` gives as GetShortPathNameW and GetLongPathNameW do
// (the buffer and its size in characters in; the length without the zero
// when the path fits, else the size needed with the zero; 0 on failure);
// false when the system gives none.
bool pathFromSystem(const std::function<uint32_t(wchar_t*, uint32_t)>& call,
                    std::wstring* path);

// The hidden window that answers the session's end (WM_QUERYENDSESSION,
// WM_ENDSESSION) once the console handler is in place; nullptr until its
// thread has made it.
void* sessionWindow();

// A File over the open handle `handle` (a pipe, say), which it closes; its
// size, identity and times are zero.
std::unique_ptr<File> adoptHandle(void* handle);

}  // namespace tesvo

#endif  // TESVO_PLATFORM_WIN32_H_
