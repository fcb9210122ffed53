// An ordered, growable list of (text, number) entries.
#ifndef TESVO_NAME_LIST_H_
#define TESVO_NAME_LIST_H_

#include <cstdint>

namespace tesvo {

class NameList {
 public:
  // Grows by this many slots at a time.
  static constexpr int32_t kGrowth = 10;

  NameList() = default;
  ~NameList() { release(); }
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;

  // Appends a copy of `text` with `number`.
  void add(const char* text, uint32_t number);
  // Frees everything and leaves the list as new.
  void release();

  int32_t count = 0;
  int32_t capacity = 0;
  char** names = nullptr;
  uint32_t* values = nullptr;
};

}  // namespace tesvo

#endif  // TESVO_NAME_LIST_H_
