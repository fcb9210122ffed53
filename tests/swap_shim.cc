// Test helper, preloaded into tesvo: wins a race against the walk every
// time, or plays a file system that honours O_NONBLOCK for regular files
// ($TESVO_REFUSE_NONBLOCKING set: every read and write of a regular file
// opened so fails with EAGAIN).  Right before the first openat() of the name
// $TESVO_SWAP_AT (of any name when it is "*"; before the first read() of
// standard input when it is "<stdin>"), it moves the folder or file
// $TESVO_SWAP_FROM aside (to
// "<same>.moved") and puts a symbolic link to $TESVO_SWAP_TO in its
// place.  With $TESVO_SWAP_RENAME set instead of $TESVO_SWAP_AT, the
// swap comes right before the first renameat2() of that name, once the
// run has looked at the entry.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace {

bool swapped = false;

void swapOn(const char* trigger, const char* name) {
  const char* at = getenv(trigger);
  const char* from = getenv("TESVO_SWAP_FROM");
  const char* to = getenv("TESVO_SWAP_TO");
  if (swapped || at == nullptr || from == nullptr || to == nullptr) return;
  if (strcmp(name, at) != 0 && strcmp(at, "*") != 0) return;
  swapped = true;
  std::string aside = std::string(from) + ".moved";
  if (rename(from, aside.c_str()) != 0 || symlink(to, from) != 0) {
    perror("swap_shim");
    _exit(99);
  }
}

void swapBefore(const char* name) { swapOn("TESVO_SWAP_AT", name); }

using OpenAt = int (*)(int, const char*, int, ...);
using Read = ssize_t (*)(int, void*, size_t);
using Write = ssize_t (*)(int, const void*, size_t);

bool refused(int fd) {
  if (getenv("TESVO_REFUSE_NONBLOCKING") == nullptr) return false;
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_NONBLOCK) == 0 || fstat(fd, &st) != 0 ||
      !S_ISREG(st.st_mode))
    return false;
  errno = EAGAIN;
  return true;
}

}  // namespace

// Each interposed symbol forwards to its own next one.
#define FORWARD_OPENAT(symbol)                                               \
  extern "C" int symbol(int folder, const char* name, int flags, ...) {      \
    va_list args;                                                            \
    va_start(args, flags);                                                   \
    mode_t mode =                                                            \
        (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0; \
    va_end(args);                                                            \
    static auto real = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, #symbol));  \
    swapBefore(name);                                                        \
    return real(folder, name, flags, mode);                                  \
  }

FORWARD_OPENAT(openat)
FORWARD_OPENAT(openat64)

// What a fortified build calls when the flags are not known at compile time.
using OpenAtChecked = int (*)(int, const char*, int);

extern "C" int __openat_2(int folder, const char* name, int flags) {
  static auto real =
      reinterpret_cast<OpenAtChecked>(dlsym(RTLD_NEXT, "__openat_2"));
  swapBefore(name);
  return real(folder, name, flags);
}

extern "C" int __openat64_2(int folder, const char* name, int flags) {
  static auto real =
      reinterpret_cast<OpenAtChecked>(dlsym(RTLD_NEXT, "__openat64_2"));
  swapBefore(name);
  return real(folder, name, flags);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static auto real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
  if (fd == 0) swapBefore("<stdin>");
  if (refused(fd)) return -1;
  return real(fd, buffer, size);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  static auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  if (refused(fd)) return -1;
  return real(fd, buffer, size);
}

extern "C" ssize_t __read_chk(int fd, void* buffer, size_t size, size_t) {
  return read(fd, buffer, size);
}

// The rename goes through the system call (older C libraries lack the
// wrapper): six arguments at most, as the kernel takes them.
using Syscall = long (*)(long, ...);

extern "C" long syscall(long number, ...) {
  static auto real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
#if defined(SYS_renameat2)
  if (number == SYS_renameat2)
    swapOn("TESVO_SWAP_RENAME", reinterpret_cast<const char*>(a[1]));
#endif
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
