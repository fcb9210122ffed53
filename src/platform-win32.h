// What the Windows backend offers beyond the Platform interface, for its
// own tests.
#ifndef TESVO_PLATFORM_WIN32_H_
#define TESVO_PLATFORM_WIN32_H_

#include <cstdint>
#include <string>

namespace tesvo {

// The system's text for the error `code` as FormatMessageA delivers it
// (a line break at its end included), or "error <code>" when the system
// has no text for it.
std::string errorCodeText(uint32_t code);

// The attributes a folder search shows for an entry with the system's
// `attributes` and, for a reparse point, its `reparseTag`.  A link (a name
// surrogate: symbolic link, junction) shows none of the archive, normal and
// directory bits, so it is neither rewritten nor walked: it may lead out of
// the tree, or back into it for ever.
uint32_t listedAttributes(uint32_t attributes, uint32_t reparseTag);

// Hands the console event `type` (CTRL_C_EVENT...) to the backend's
// handler; true when it holds the event back because a write is running.
bool holdsConsoleEvent(uint32_t type);

}  // namespace tesvo

#endif  // TESVO_PLATFORM_WIN32_H_
