// The file mask: the built-in mask and left-out names, the split of a
// ";"-separated text into patterns, and the mask line.
#ifndef TESVO_MASK_H_
#define TESVO_MASK_H_

#include <string>

#include "name_list.h"

namespace tesvo {

// The built-in mask.
extern const char kDefaultMask[];
// The built-in left-out names: version-control stores, never entered.
extern const char kDefaultLeftOut[];

// The ";"-separated patterns of `text`, in order; empty segments are
// passed over.
NameList splitPatterns(const std::string& text);

// "file mask: " followed by every pattern and ";", without a line feed.
std::string maskLine(const NameList& mask);

}  // namespace tesvo

#endif  // TESVO_MASK_H_
