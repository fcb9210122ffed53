#include "name_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tesvo {

namespace {

// A list that cannot hold an entry would silently drop a file or a whole
// folder from the walk; ending the run is the honest answer.
[[noreturn]] void outOfMemory() {
  std::puts("Error-out of memory!");
  std::fflush(stdout);
  std::exit(1);
}

template <typename T>
T* growArray(T* old, int32_t oldCapacity, int32_t newCapacity) {
  // realloc keeps the old slots, as a copy into a new array would, but lets
  // the heap extend large arrays in place instead of copying them each time.
  T* grown = static_cast<T*>(std::realloc(old, sizeof(T) * newCapacity));
  if (grown == nullptr) outOfMemory();
  std::memset(grown + oldCapacity, 0, sizeof(T) * (newCapacity - oldCapacity));
  return grown;
}

}  // namespace

void NameList::add(const char* text, uint32_t number) {
  if (capacity <= count) {
    names = growArray(names, capacity, capacity + kGrowth);
    values = growArray(values, capacity, capacity + kGrowth);
    capacity += kGrowth;
  }
  size_t length = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(length));
  if (copy == nullptr) outOfMemory();
  std::memcpy(copy, text, length);
  names[count] = copy;
  values[count] = number;
  ++count;
}

void NameList::release() {
  if (capacity == 0) return;
  for (int32_t i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
  std::free(values);
  names = nullptr;
  values = nullptr;
  count = 0;
  capacity = 0;
}

}  // namespace tesvo
