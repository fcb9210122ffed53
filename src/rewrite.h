// The rewrite of one file in place.
#ifndef TESVO_REWRITE_H_
#define TESVO_REWRITE_H_

#include <cstdint>
#include <string>

namespace tesvo {

// Opens `path` exclusively, replaces in its whole content and writes it
// back when something was replaced.  `size` is the size the folder listing
// gave.  Returns false when a failure was reported.
bool rewriteFile(const std::string& path, uint32_t size);

}  // namespace tesvo

#endif  // TESVO_REWRITE_H_
