#include "settings.h"

namespace tesvo {

RunSettings runSettings;

}  // namespace tesvo
