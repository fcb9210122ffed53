// The file mask: the built-in mask text, the global pattern list and the
// mask line.
#ifndef TESVO_MASK_H_
#define TESVO_MASK_H_

#include "name_list.h"

namespace tesvo {

// The built-in mask; writable because splitMask cuts it up in place.
extern char defaultMask[];

// The patterns in force, in mask order.
extern NameList maskList;

// The built-in left-out names: version-control stores, never entered.
extern char defaultLeftOut[];
// The names (patterns) of folders and files that the run leaves out.
extern NameList leftOutList;

// Adds the ";"-separated patterns of `maskText` to maskList, overwriting
// each ";" with a zero byte.  Empty segments are passed over.
bool splitMask(char* maskText);
// As splitMask, into `list`.
bool splitPatterns(char* text, NameList& list);

// Prints "file mask: " followed by every pattern and ";".
void printMask();

}  // namespace tesvo

#endif  // TESVO_MASK_H_
