#include "replace.h"

namespace tesvo {

bool replaceText(const uint8_t*, OutputBuffer&, uint32_t) { return false; }

}  // namespace tesvo
