// An ordered list of names or patterns.
#ifndef TESVO_NAME_LIST_H_
#define TESVO_NAME_LIST_H_

#include <string>
#include <vector>

namespace tesvo {

using NameList = std::vector<std::string>;

}  // namespace tesvo

#endif  // TESVO_NAME_LIST_H_
