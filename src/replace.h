// The replacement engine.
#ifndef TESVO_REPLACE_H_
#define TESVO_REPLACE_H_

#include <cstdint>

#include "output_buffer.h"
#include "settings.h"

namespace tesvo {

// 1 for a delimiter, 0 for one of the 65 identifier bytes.
extern const uint8_t delimiterTable[256];

// Replaces every accepted occurrence of settings.fromText in the
// `byteCount` bytes at `input` by settings.toText, into `outputBuffer`,
// whole words only when settings.wordSearch is set.
// The byte before `input` and fromLength bytes after the content must be
// readable zeros.  Returns true when at least one occurrence was replaced:
// the buffer then holds exactly the new content, unless its failed() tells
// that storage could not be had.  When it returns false nothing was copied
// and the buffer is left without storage, as newly constructed.
bool replaceText(const uint8_t* input, OutputBuffer& outputBuffer,
                 uint32_t byteCount, const RunSettings& settings);
// As above, with the run's settings.
bool replaceText(const uint8_t* input, OutputBuffer& outputBuffer,
                 uint32_t byteCount);

}  // namespace tesvo

#endif  // TESVO_REPLACE_H_
