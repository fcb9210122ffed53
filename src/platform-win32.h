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

}  // namespace tesvo

#endif  // TESVO_PLATFORM_WIN32_H_
