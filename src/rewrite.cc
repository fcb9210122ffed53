#include "rewrite.h"

namespace tesvo {

bool rewriteFile(const std::string&, uint32_t) { return true; }

}  // namespace tesvo
