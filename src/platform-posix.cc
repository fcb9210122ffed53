// The platform layer on POSIX systems (Linux, macOS).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <stdio.h>  // renameatx_np
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace tesvo {

Status nativeStatus(int64_t code) {
  StatusKind kind = StatusKind::kOther;
  switch (code) {
    case EBUSY:
      kind = StatusKind::kBusy;
      break;
    case ENOENT:
      kind = StatusKind::kNotFound;
      break;
    case EACCES:
    case EPERM:
      kind = StatusKind::kNoAccess;
      break;
    case EFBIG:
      kind = StatusKind::kTooLarge;
      break;
    case ENOMEM:
      kind = StatusKind::kOutOfMemory;
      break;
    case EMFILE:
    case ENFILE:
      kind = StatusKind::kOutOfHandles;
      break;
    case ENOSPC:
    case EDQUOT:
      kind = StatusKind::kDiskFull;
      break;
    case EEXIST:
      kind = StatusKind::kNameTaken;
      break;
    default:
      break;
  }
  return Status(kind, code);
}

namespace {

// One read or write moves at most about 2 GiB on Linux (and less on some
// systems); larger transfers go in pieces of this size.
constexpr uint64_t kChunk = uint64_t{1} << 30;

Status fromErrno(int code) { return nativeStatus(code); }

#if defined(__APPLE__)
const timespec& accessTime(const struct stat& st) { return st.st_atimespec; }
const timespec& modifyTime(const struct stat& st) { return st.st_mtimespec; }
const timespec& changeTime(const struct stat& st) { return st.st_ctimespec; }
#else
const timespec& accessTime(const struct stat& st) { return st.st_atim; }
const timespec& modifyTime(const struct stat& st) { return st.st_mtim; }
const timespec& changeTime(const struct stat& st) { return st.st_ctim; }
#endif

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What a file looked like, for telling whether anybody changed it.
bool sameState(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && sameTime(modifyTime(a), modifyTime(b)) &&
         sameTime(changeTime(a), changeTime(b));
}

FileIdentity identityOf(const struct stat& st) {
  FileIdentity identity;
  identity.volume = static_cast<uint64_t>(st.st_dev);
  identity.index = static_cast<uint64_t>(st.st_ino);
  return identity;
}

// Errors that mean this process (or the system) has no descriptor, inotify
// instance or memory left for one more: a limit, not a fact about a file.
bool shortOfHandles(int code) {
  return code == EMFILE || code == ENFILE || code == ENOMEM;
}

int retryClose(int fd) {
  // A close interrupted by a signal has still released the descriptor on
  // Linux; retrying could close another one.
  return ::close(fd);
}

// Opens the folder `name` below `at`; its listing leaves the folder's
// access time as it was where the system lets this user ask for that.
int openFolderAt(int at, const char* name, int flags) {
  int fd;
#if defined(O_NOATIME)
  do {
    fd = openat(at, name, flags | O_NOATIME);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno != EPERM) return fd;
#endif
  do {
    fd = openat(at, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// strerror_r comes in two shapes; both end up here.
[[maybe_unused]] const char* pickText(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* pickText(const char* result, const char*) {
  return result;
}

// The signals whose default action ends the process and that another
// process (or the terminal) sends: the run finishes what it writes first.
// Fault signals (SEGV, BUS, FPE, ILL, TRAP, SYS, ABRT) mean the program
// itself failed and are left alone; SIGXFSZ and SIGIO are ignored outright.
std::vector<int> endingSignals() {
  std::vector<int> signals = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM,
                              SIGUSR1,   SIGUSR2, SIGPIPE, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU};
#if defined(SIGPWR)
  signals.push_back(SIGPWR);
#endif
#if defined(SIGSTKFLT)
  signals.push_back(SIGSTKFLT);
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int code = SIGRTMIN; code <= SIGRTMAX; ++code) signals.push_back(code);
#endif
  return signals;
}

std::atomic<int> firstSignal{0};

extern "C" void recordSignal(int code) {
  int none = 0;
  firstSignal.compare_exchange_strong(none, code);
}

// The signals that stop the process (Ctrl-Z, a background job at the
// terminal).  A stop applies to every thread, whichever one the signal
// reaches: while any thread writes a file, the stop waits for the last
// write to end.  Their handler is set once and never changed: the system
// takes the action of a stop signal when a thread takes the signal, but
// may carry it out later, so a default action set for a moment could stop
// a write begun meanwhile.
const int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
std::atomic<int> writesInFlight{0};
std::atomic<int> pendingStop{0};    // 1: a stop signal waits
std::atomic<int> stopsUnderWay{0};  // while not 0, no write begins

// Stops the whole process and returns once it is continued.  SIGSTOP sent
// to this thread alone is taken by this thread on its way out of the call,
// so the process is stopped before anything here goes on.  Safe in a
// signal handler.
void stopNow() {
  const int saved = errno;
  raise(SIGSTOP);
  errno = saved;
}

// Whether no shell would continue this process once stopped, as the
// system judges for a stop signal it acts on itself (an orphaned process
// group), here by the parent alone: one outside the session (the shell
// gone, the process adopted) cannot.
bool nobodyToContinue() { return getsid(getppid()) != getsid(0); }

// Stops now for a pending stop signal, unless a write is in flight (the
// last write to end tries again).  Safe in a signal handler.
void tryStop() {
  // First the mark, then the count; a beginning write does the reverse:
  // either this sees the write, or the write sees the mark and waits.
  stopsUnderWay.fetch_add(1);
  if (writesInFlight.load() == 0 && pendingStop.exchange(0) != 0 &&
      !nobodyToContinue())
    stopNow();
  stopsUnderWay.fetch_sub(1);
}

// Records the signal; the process stops now when nothing is being
// written, else once the last write ends.
extern "C" void deferStop(int) {
  pendingStop.store(1);
  tryStop();
}

// Counts a write in, once no stop is under way.
void beginWrite() {
  for (;;) {
    writesInFlight.fetch_add(1);
    if (stopsUnderWay.load() == 0) return;
    const bool last = writesInFlight.fetch_sub(1) == 1;
    while (stopsUnderWay.load() != 0) sched_yield();
    // The stop may have seen this write and left itself to it.
    if (last && pendingStop.load() != 0) tryStop();
  }
}

void endWrite() {
  if (writesInFlight.fetch_sub(1) == 1 && pendingStop.load() != 0) tryStop();
}

class PosixFile : public File {
 public:
  PosixFile(int fd, const struct stat& st, bool leased, int watch)
      : fd_(fd), opened_(st), leased_(leased), watch_(watch) {
    takeTimes();
  }
  // A leased file as its listing described it: the lease is granted for a
  // regular file alone and keeps every other opener out, so the size is
  // only checked by the read that reaches it, and the state is asked for
  // once, before the first write.
  PosixFile(int fd, uint64_t size, const FileIdentity& identity)
      : fd_(fd),
        leased_(true),
        watch_(-1),
        stated_(false),
        sizeChecked_(false) {
    std::memset(&opened_, 0, sizeof opened_);
    opened_.st_size = static_cast<off_t>(size);
    opened_.st_dev = static_cast<dev_t>(identity.volume);
    opened_.st_ino = static_cast<ino_t>(identity.index);
  }
  ~PosixFile() override {
    if (watch_ >= 0) retryClose(watch_);
    retryClose(fd_);
  }

  uint64_t size() const override {
    return static_cast<uint64_t>(opened_.st_size);
  }
  FileIdentity identity() const override { return identityOf(opened_); }
  const FileTimes& times() const override { return times_; }

  Status read(void* buffer, uint64_t length) override {
    char* at = static_cast<char*>(buffer);
    if (!sizeChecked_ &&
        position_ + length == static_cast<uint64_t>(opened_.st_size)) {
      return readToListedEnd(at, length);
    }
    return inPieces(length, [&](uint64_t done, size_t piece) {
      return ::read(fd_, at + done, piece);
    });
  }

  Status checkUnchanged() override {
#if defined(F_GETLEASE)
    // A lease that is being broken reads as the type it is broken down to:
    // somebody wants the file, so it is left to them.
    if (leased_ && fcntl(fd_, F_GETLEASE) != F_WRLCK) return fromErrno(EBUSY);
#endif
    struct stat now;
    if (fstat(fd_, &now) != 0) return fromErrno(errno);
    if (!stated_) {
      // As listed, and read to its end: the same file, of the same size.
      if (now.st_size != opened_.st_size ||
          identityOf(now) != identityOf(opened_)) {
        return fromErrno(EBUSY);
      }
      opened_ = now;
      stated_ = true;
      takeTimes();
      return Status();
    }
    if (!sameState(now, opened_)) return fromErrno(EBUSY);
    if (leased_) return Status();
    if (watchSawOthers()) return fromErrno(EBUSY);
    return fromErrno(openedElsewhere());
  }

  Status reserve(uint64_t oldLength, uint64_t newLength) override {
    (void)oldLength;  // only macOS needs it
    // Past the file-size limit even a write inside the old length fails.
    if (newLength > fileSizeLimit()) return fromErrno(EFBIG);
    if (newLength == 0) return Status();
      // The whole new length, not just the growth: a sparse file needs blocks
      // for its holes once they are written.
#if defined(__linux__)
    int result;
    do {
      result =
          fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(newLength));
    } while (result != 0 && errno == EINTR);
    if (result != 0 && !cannotTellInAdvance(errno)) return fromErrno(errno);
#elif defined(__APPLE__)
    // F_PREALLOCATE adds room after the blocks the file already has: ask
    // for the growth.
    if (newLength > oldLength) {
      fstore_t store;
      std::memset(&store, 0, sizeof store);
      store.fst_flags = F_ALLOCATEALL;
      store.fst_posmode = F_PEOFPOSMODE;
      store.fst_offset = 0;
      store.fst_length = static_cast<off_t>(newLength - oldLength);
      if (fcntl(fd_, F_PREALLOCATE, &store) == -1 &&
          !cannotTellInAdvance(errno))
        return fromErrno(errno);
    }
#endif
    return Status();
  }

  Status seekStart() override {
    if (lseek(fd_, 0, SEEK_SET) != 0) return fromErrno(errno);
    position_ = 0;
    return Status();
  }

  Status write(const void* buffer, uint64_t length) override {
    const char* at = static_cast<const char*>(buffer);
    Status status = inPieces(length, [&](uint64_t done, size_t piece) {
      return ::write(fd_, at + done, piece);
    });
    writtenEnd_ = std::max(writtenEnd_, position_);
    return status;
  }

  Status truncateHere() override {
    // Without a lease another program may have appended while the shorter
    // content went in: cutting now would take its bytes.  Refused, the
    // rewrite puts the old content back in front of them.
    if (!leased_) {
      struct stat now;
      if (fstat(fd_, &now) != 0) return fromErrno(errno);
      uint64_t ours =
          std::max(static_cast<uint64_t>(opened_.st_size), writtenEnd_);
      if (static_cast<uint64_t>(now.st_size) != ours) return fromErrno(EBUSY);
    }
    int result;
    do {
      result = ftruncate(fd_, static_cast<off_t>(position_));
    } while (result != 0 && errno == EINTR);
    if (result != 0) return fromErrno(errno);
    return Status();
  }

  uint64_t roomLeft() override {
    struct statvfs volume;
    if (fstatvfs(fd_, &volume) != 0) return 0;
    return static_cast<uint64_t>(volume.f_bavail) *
           static_cast<uint64_t>(volume.f_frsize);
  }

  Status sync() override {
    if (fsync(fd_) != 0) return fromErrno(errno);
    return Status();
  }

  Status setTimes(const FileTimes& times) override {
    // POSIX has no settable creation time: access and modification only.
    timespec put[2];
    put[0].tv_sec = static_cast<time_t>(times.values[0]);
    put[0].tv_nsec = static_cast<long>(times.values[1]);
    put[1].tv_sec = static_cast<time_t>(times.values[2]);
    put[1].tv_nsec = static_cast<long>(times.values[3]);
    if (futimens(fd_, put) != 0) return fromErrno(errno);
    return Status();
  }

 private:
  void takeTimes() {
    times_.values[0] = accessTime(opened_).tv_sec;
    times_.values[1] = accessTime(opened_).tv_nsec;
    times_.values[2] = modifyTime(opened_).tv_sec;
    times_.values[3] = modifyTime(opened_).tv_nsec;
  }

  // Reads the `length` bytes up to the size the listing told, and the
  // byte after it where there is one, in the same calls: "busy" unless the
  // file ends there.  (A short read is taken for the end; the state asked
  // for before any write tells the size for certain.)
  Status readToListedEnd(char* at, uint64_t length) {
    const uint64_t head = length - std::min(length, kChunk);
    Status status = inPieces(head, [&](uint64_t done, size_t piece) {
      return ::read(fd_, at + done, piece);
    });
    if (!status.ok()) return status;
    char beyond;
    for (uint64_t done = head;;) {
      iovec parts[2];
      parts[0].iov_base = at + done;
      parts[0].iov_len = static_cast<size_t>(length - done);
      parts[1].iov_base = &beyond;
      parts[1].iov_len = 1;
      const ssize_t moved = ::readv(fd_, parts, 2);
      if (moved < 0) {
        const int code = errno;
        if (code == EINTR || (isWouldBlock(code) && blockFromNowOn())) continue;
        return fromErrno(code);
      }
      const uint64_t left = length - done;
      if (static_cast<uint64_t>(moved) > left || (moved == 0 && left > 0))
        return fromErrno(EBUSY);
      done += static_cast<uint64_t>(moved);
      position_ += static_cast<uint64_t>(moved);
      if (done == length) break;
    }
    sizeChecked_ = true;
    return Status();
  }

  static bool isWouldBlock(int code) {
    return code == EAGAIN || code == EWOULDBLOCK;
  }

  // A file system that honours O_NONBLOCK for regular files: from now on
  // the transfers wait, as they would have from the start.  False when
  // that cannot be had.
  bool blockFromNowOn() {
    if (blocking_) return false;
    blocking_ = true;
    const int flags = fcntl(fd_, F_GETFL);
    return flags != -1 && fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
  }

  // Moves `length` bytes at the file position with `transfer` (read or
  // write of `piece` bytes, `done` bytes in), over interrupted and partial
  // calls, in pieces that one call can move.
  template <typename Transfer>
  Status inPieces(uint64_t length, Transfer transfer) {
    uint64_t done = 0;
    while (done < length) {
      uint64_t left = length - done;
      ssize_t moved =
          transfer(done, static_cast<size_t>(left < kChunk ? left : kChunk));
      if (moved < 0) {
        const int code = errno;
        if (code == EINTR || (isWouldBlock(code) && blockFromNowOn())) continue;
        return fromErrno(code);
      }
      // A read at the end of the file, or a write that moved nothing (which
      // would loop for ever): no error of the system's own.
      if (moved == 0) return fromErrno(EIO);
      done += static_cast<uint64_t>(moved);
      position_ += static_cast<uint64_t>(moved);
    }
    return Status();
  }

  // Whether the watch set up at the open saw another program open or
  // change the file (its own reads are not watched).
  bool watchSawOthers() {
#if defined(__linux__)
    if (watch_ < 0) return true;
    alignas(inotify_event) char events[4096];
    ssize_t got;
    do {
      got = ::read(watch_, events, sizeof events);
    } while (got < 0 && errno == EINTR);
    // Nothing to read is the good case; any event (an overflow included)
    // means somebody else was there.
    return got >= 0 || errno != EAGAIN;
#else
    return false;
#endif
  }

  // EBUSY when a process other than this one has the file open or mapped
  // (a mapping outlives the descriptor it was made from, and writes
  // through it show nowhere else), as far as the system lets this process
  // see: its own user's processes, or all of them for root; 0 when none
  // has; the error when this process has no descriptor left to look with
  // (which is not "nobody").
  int openedElsewhere() {
#if defined(__linux__)
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
      return shortOfHandles(errno) ? errno : 0;  // no /proc here
    const pid_t self = getpid();
    int found = 0;
    while (found == 0) {
      dirent* process = readdir(processes);
      if (process == nullptr) break;
      char* end = nullptr;
      long pid = std::strtol(process->d_name, &end, 10);
      if (end == process->d_name || *end != '\0' || pid == self) continue;
      found = hasOpen(process->d_name);
      if (found == 0) found = hasMapped(process->d_name);
    }
    closedir(processes);
    return found;
#else
    return 0;
#endif
  }

#if defined(__linux__)
  // Whether the process `pid` has a descriptor of the file.
  int hasOpen(const char* pid) const {
    std::string fds = std::string("/proc/") + pid + "/fd";
    int folder = open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
      return shortOfHandles(errno) ? errno : 0;  // another user's, or gone
    DIR* list = fdopendir(folder);
    if (list == nullptr) {
      const int error = shortOfHandles(errno) ? errno : 0;
      retryClose(folder);
      return error;
    }
    int found = 0;
    while (dirent* fd = readdir(list)) {
      if (fd->d_name[0] == '.') continue;
      struct stat st;
      // The descriptor's link leads to the open file itself.
      if (fstatat(dirfd(list), fd->d_name, &st, 0) == 0 &&
          st.st_dev == opened_.st_dev && st.st_ino == opened_.st_ino) {
        found = EBUSY;
        break;
      }
    }
    closedir(list);
    return found;
  }

  // EBUSY when the process `pid` has the file mapped: a line of its maps
  // with the file's device and inode; else as hasOpen.
  int hasMapped(const char* pid) const {
    std::string maps = std::string("/proc/") + pid + "/maps";
    int fd = open(maps.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return shortOfHandles(errno) ? errno : 0;  // another user's, or gone
    char buffer[16384];
    size_t kept = 0;        // the start of a line not yet ended
    bool skipping = false;  // within a line too long to keep, already judged
    bool found = false;
    while (!found) {
      ssize_t got = ::read(fd, buffer + kept, sizeof buffer - kept);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        found = kept > 0 && !skipping && mapsLineShows(buffer, buffer + kept);
        break;
      }
      const char* line = buffer;
      const char* stop = buffer + kept + got;
      while (const char* lineEnd = static_cast<const char*>(
                 std::memchr(line, '\n', static_cast<size_t>(stop - line)))) {
        if (!skipping && mapsLineShows(line, lineEnd)) found = true;
        skipping = false;
        line = lineEnd + 1;
      }
      kept = static_cast<size_t>(stop - line);
      if (kept == sizeof buffer) {
        // The device and inode come early in a line: its head tells.
        if (!skipping && mapsLineShows(buffer, stop)) found = true;
        skipping = true;
        kept = 0;
      } else {
        std::memmove(buffer, line, kept);
      }
    }
    retryClose(fd);
    return found ? EBUSY : 0;
  }

  // Whether the maps line from `at` to `end` ("START-END PERMS OFFSET
  // MAJOR:MINOR INODE PATH", numbers but the inode in hex) maps the file.
  bool mapsLineShows(const char* at, const char* end) const {
    for (int field = 0; field < 3; ++field) {
      while (at < end && *at != ' ') ++at;
      while (at < end && *at == ' ') ++at;
    }
    uint64_t numbers[3] = {0, 0, 0};
    const int bases[3] = {16, 16, 10};
    const char separators[3] = {':', ' ', ' '};
    for (int i = 0; i < 3; ++i) {
      const char* start = at;
      for (; at < end && *at != separators[i]; ++at) {
        const int digit = *at >= '0' && *at <= '9'   ? *at - '0'
                          : *at >= 'a' && *at <= 'f' ? *at - 'a' + 10
                                                     : 99;
        if (digit >= bases[i]) return false;
        numbers[i] = numbers[i] * static_cast<uint64_t>(bases[i]) +
                     static_cast<uint64_t>(digit);
      }
      if (at == start || (at == end && i < 2)) return false;
      ++at;
    }
    return numbers[0] == major(opened_.st_dev) &&
           numbers[1] == minor(opened_.st_dev) &&
           numbers[2] == static_cast<uint64_t>(opened_.st_ino);
  }
#endif

  // Errors of an advance allocation that mean "cannot tell", not "no room".
  static bool cannotTellInAdvance(int code) {
    return code == EOPNOTSUPP || code == ENOTSUP || code == ENOSYS ||
           code == EINVAL;
  }

  static uint64_t fileSizeLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      return static_cast<uint64_t>(limit.rlim_cur);
    return UINT64_MAX;
  }

  int fd_;
  struct stat opened_;  // taken once the file was ours, before any read
  bool leased_;
  int watch_;  // inotify descriptor, -1 without
  FileTimes times_;
  bool stated_ = true;       // opened_ is the file's own state
  bool sizeChecked_ = true;  // its size is known to be opened_.st_size
  uint64_t position_ = 0;    // where the next write goes
  uint64_t writtenEnd_ = 0;  // the end of the furthest byte written
  bool blocking_ = false;    // O_NONBLOCK taken off after a refused transfer
};

// How a rename inside one folder may treat the name it goes to.
enum class RenameMode {
  kNoReplace,  // fail instead of replacing what holds the name
  kExchange,   // the two entries trade names in one step
};

// A rename of `from` to `to` inside `folder` in the given mode: 0, or an
// errno value (ENOSYS where the system has no such rename).
int renameInFolder(int folder, const char* from, const char* to,
                   RenameMode mode) {
#if defined(__linux__) && defined(SYS_renameat2)
  // Through the system call: older C libraries lack the wrapper.
  const unsigned flag =
      mode == RenameMode::kNoReplace ? 1 : 2;  // RENAME_NOREPLACE, _EXCHANGE
  return syscall(SYS_renameat2, folder, from, folder, to, flag) == 0 ? 0
                                                                     : errno;
#elif defined(__APPLE__) && defined(RENAME_EXCL) && defined(RENAME_SWAP)
  const unsigned flag =
      mode == RenameMode::kNoReplace ? RENAME_EXCL : RENAME_SWAP;
  return renameatx_np(folder, from, folder, to, flag) == 0 ? 0 : errno;
#else
  (void)folder;
  (void)from;
  (void)to;
  (void)mode;
  return ENOSYS;
#endif
}

int renameNoReplace(int folder, const char* from, const char* to) {
  return renameInFolder(folder, from, to, RenameMode::kNoReplace);
}

int renameExchange(int folder, const char* a, const char* b) {
  return renameInFolder(folder, a, b, RenameMode::kExchange);
}

class PosixFolder : public Folder {
 public:
  explicit PosixFolder(int fd) : fd_(fd) {}
  ~PosixFolder() override { retryClose(fd_); }

  Status list(std::vector<FolderEntry>* entries) override {
    entries->clear();
    int code = readEntries(entries);
    if (code != 0) return fromErrno(code);
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry& a, const FolderEntry& b) {
                return a.name < b.name;
              });
    return Status();
  }

  bool describe(FolderEntry* entry) override {
    if (entry->described) return true;
    entry->described = true;
    return describe(entry->name.c_str(), entry);
  }

  FileIdentity identity() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return FileIdentity();
    return identityOf(st);
  }

  Status openFolder(const std::string& name,
                    std::unique_ptr<Folder>* folder) override {
    int fd = openFolderAt(fd_, name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fromErrno(errno);
    folder->reset(new PosixFolder(fd));
    return Status();
  }

  Status openFile(const std::string& name,
                  std::unique_ptr<File>* file) override {
    return openHeld(name, nullptr, file);
  }

  Status openListed(const FolderEntry& entry,
                    std::unique_ptr<File>* file) override {
    // A read-only file is opened as any other: its open tells why not.
    const bool described = entry.isFile && entry.described && !entry.readOnly &&
                           entry.identity != FileIdentity();
    return openHeld(entry.name, described ? &entry : nullptr, file);
  }

  // Opens `name`; with `listed`, a file that the lease makes ours takes
  // its size and identity from there.
  Status openHeld(const std::string& name, const FolderEntry* listed,
                  std::unique_ptr<File>* file) {
    // O_NOFOLLOW: a link swapped in after the listing is never followed.
    // O_NONBLOCK: neither does a FIFO swapped in hang the run, nor does
    // another program's lease make the open wait.
    // A regular file ignores O_NONBLOCK for its transfers: it stays set
    // (see PosixFile::inPieces for a file system that does not ignore it).
    const int openFlags =
        O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#if defined(O_NOATIME)
    // Reading leaves no trace: a file without an occurrence (and every
    // file of a dry run) keeps its access time.  Only the owner may ask.
    int fd = openRetrying(name, openFlags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openRetrying(name, openFlags);
#else
    int fd = openRetrying(name, openFlags);
#endif
    if (fd < 0)
      return fromErrno(errno == EWOULDBLOCK || errno == EAGAIN ? EBUSY : errno);
    bool leased = false;
    int code = takeAlone(fd, &leased);
    if (code == 0 && leased && listed != nullptr) {
      file->reset(new PosixFile(fd, listed->size, listed->identity));
      return Status();
    }
    // Watched from now on: an open or a change by anybody else shows.
    int watch = code == 0 && !leased ? watchFile(fd, &code) : -1;
    struct stat st;
    if (code == 0 && fstat(fd, &st) != 0) code = errno;
    if (code == 0 && !S_ISREG(st.st_mode))
      code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // Root may write anything; the read-only attribute is the permission
    // bits saying that nobody may.
    if (code == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
      code = EACCES;
    if (code != 0) {
      if (watch >= 0) retryClose(watch);
      retryClose(fd);
      return fromErrno(code);
    }
    file->reset(new PosixFile(fd, st, leased, watch));
    return Status();
  }

  Status renameEntry(const std::string& name,
                     const std::string& newName) override {
    return renameListed(name, newName, FileIdentity());
  }

  Status renameListed(const std::string& name, const std::string& newName,
                      const FileIdentity& listed) override {
    if (newName.empty() || newName == "." || newName == ".." ||
        newName.find('/') != std::string::npos)
      return fromErrno(EINVAL);
    struct stat st;
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fromErrno(errno);
    // A link swapped in keeps its name: links are never renamed.
    if (S_ISLNK(st.st_mode)) return fromErrno(ELOOP);
    const bool known = listed != FileIdentity();
    if (known && identityOf(st) != listed) return fromErrno(EBUSY);
    // The rename goes by name: what holds the name may change between the
    // look above and the rename.  The entry under the new name tells.
    int code = renameNoReplace(fd_, name.c_str(), newName.c_str());
    if (code == EEXIST && sameLetters(name, newName)) {
      struct stat found;
      if (fstatat(fd_, newName.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
          identityOf(found) == identityOf(st)) {
        code = renameThroughAside(name, newName);
      }
    }
    if (code == 0)
      code = checkRenamed(name, newName, known ? listed : identityOf(st));
    return fromErrno(code);
  }

  uint64_t birth() override {
#if defined(__linux__) && defined(STATX_BTIME)
    struct statx st;
    if (statx(fd_, "", AT_EMPTY_PATH, STATX_BTIME, &st) == 0 &&
        (st.stx_mask & STATX_BTIME) != 0) {
      return static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000u +
             st.stx_btime.tv_nsec;
    }
#endif
    return 0;
  }

  bool syncVolume(Status* status) override {
#if defined(__linux__)
    *status = syncfs(fd_) == 0 ? Status() : fromErrno(errno);
    return true;
#else
    *status = Status();
    return false;
#endif
  }

  Status inspect(const std::string& name, FolderEntry* entry,
                 bool* isLink) override {
    struct stat st;
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fromErrno(errno);
    *entry = FolderEntry();
    entry->name = name;
    describeFrom(st, entry);
    *isLink = S_ISLNK(st.st_mode);
    return Status();
  }

 private:
  // Takes in one listed entry: its kind from the listing where it tells;
  // false when the entry is to be left out ("." and "..", or gone).
  bool takeIn(const char* name, unsigned char type, FolderEntry* entry) {
    if (name[0] == '.' &&
        (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
      return false;
    entry->name = name;
    switch (type) {
      // A file's size and identity come later, for the files selected.
      case DT_REG:
        entry->isFile = true;
        entry->described = false;
        return true;
      case DT_DIR:
        entry->isFolder = true;
        return true;
      case DT_UNKNOWN:
        return describe(name, entry);
      // Links, FIFOs, sockets and devices: never followed or opened.
      default:
        return true;
    }
  }

#if defined(__linux__) && defined(SYS_getdents64)
  // The entries straight from the folder's own handle: no stream, no
  // duplicate handle.  0 or an errno value.
  int readEntries(std::vector<FolderEntry>* entries) {
    // A handle listed before starts again from its first entry.
    if (listedBefore_ && lseek(fd_, 0, SEEK_SET) != 0) return errno;
    listedBefore_ = true;
    struct Record {  // the kernel's linux_dirent64
      uint64_t ino;
      int64_t off;
      unsigned short reclen;
      unsigned char type;
      char name[1];
    };
    constexpr size_t kBytes = 64 << 10;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBytes]);
    if (buffer == nullptr) return ENOMEM;
    for (;;) {
      long got = syscall(SYS_getdents64, fd_, buffer.get(), kBytes);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) return 0;
      for (long at = 0; at < got;) {
        const Record* record =
            reinterpret_cast<const Record*>(buffer.get() + at);
        at += record->reclen;
        FolderEntry entry;
        if (takeIn(record->name, record->type, &entry))
          entries->push_back(std::move(entry));
      }
    }
  }
#else
  int readEntries(std::vector<FolderEntry>* entries) {
    // The stream owns a duplicate, so that this handle stays usable for
    // the opens that follow.
    int copy = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
      int code = errno;
      retryClose(copy);
      return code;
    }
    // The duplicate shares the position of any earlier listing.
    rewinddir(dir);
    int code = 0;
    for (;;) {
      errno = 0;
      dirent* found = readdir(dir);
      if (found == nullptr) {
        code = errno;
        break;
      }
      FolderEntry entry;
      if (takeIn(found->d_name, found->d_type, &entry))
        entries->push_back(std::move(entry));
    }
    closedir(dir);
    return code;
  }
#endif

  // A file system that ignores case finds the entry itself under its new
  // spelling.  Through a name of its own, each step refusing to replace:
  // where "newName" is another entry (a second link to the same file),
  // the second step fails and the first is undone.
  // Right after `name` was renamed to `newName`: 0 when the entry now
  // under `newName` is `listed`.  Any other (one swapped in under `name`
  // before the rename) gets its name back at once, and the answer is
  // EBUSY.  Nothing is replaced on the way back either: where `name` is
  // taken again by then and holds `listed`, the two trade names, which
  // leaves each where it is meant to be.
  int checkRenamed(const std::string& name, const std::string& newName,
                   const FileIdentity& listed) {
    struct stat found;
    if (fstatat(fd_, newName.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
        identityOf(found) == listed) {
      return 0;
    }
    if (renameNoReplace(fd_, newName.c_str(), name.c_str()) == EEXIST) {
      struct stat there;
      if (fstatat(fd_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
          identityOf(there) == listed &&
          renameExchange(fd_, name.c_str(), newName.c_str()) == 0 &&
          fstatat(fd_, newName.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
          identityOf(found) == listed) {
        return 0;
      }
    }
    return EBUSY;
  }

  int renameThroughAside(const std::string& name, const std::string& newName) {
    const std::string aside = ".tesvo-case-" + std::to_string(getpid());
    int code = renameNoReplace(fd_, name.c_str(), aside.c_str());
    if (code != 0) return code;
    code = renameNoReplace(fd_, aside.c_str(), newName.c_str());
    if (code != 0) renameNoReplace(fd_, aside.c_str(), name.c_str());
    return code;
  }

  int openRetrying(const std::string& name, int flags) {
    int fd;
    do {
      fd = openat(fd_, name.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  // Fills in the kind and size of `name` from its inode, without
  // following a link; false when it is gone since the listing.
  bool describe(const char* name, FolderEntry* entry) {
    struct stat st;
    if (fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      // Not to be looked at (a folder without search permission): its
      // open tells why.
      if (!entry->isFolder) entry->isFile = true;
      return true;
    }
    describeFrom(st, entry);
    return true;
  }

  // The kind, size and identity of an entry, from its inode.
  static void describeFrom(const struct stat& st, FolderEntry* entry) {
    entry->isFile = S_ISREG(st.st_mode);
    entry->isFolder = S_ISDIR(st.st_mode);
    entry->size = entry->isFile ? static_cast<uint64_t>(st.st_size) : 0;
    if (entry->isFile) entry->identity = identityOf(st);
    entry->readOnly =
        entry->isFile && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  }

  // Makes the open file ours alone, as share mode 0 does on Windows: 0, or
  // the error that refuses the file.  *leased tells whether the system
  // promised it (a write lease); otherwise the file is watched and checked
  // before the write.
  static int takeAlone(int fd, bool* leased) {
#if defined(F_SETLEASE)
    // A write lease is granted only while no other process has the file
    // open, and makes every later open wait until we close it.
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      *leased = true;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return EBUSY;
#endif
    // No lease here (not the owner, or a file system without leases): an
    // exclusive lock keeps out at least the programs that lock.
    int result;
    do {
      result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno == EWOULDBLOCK) return EBUSY;
    // A file system that cannot lock at all still gets its files rewritten.
    return 0;
  }

  // An inotify descriptor that reports opens and changes of the open file
  // by anybody, or -1 (which checkUnchanged takes for "somebody").  When
  // the run itself has used up the instances or watches this user may
  // have, *code is set instead: that is no sign of anybody.
  static int watchFile(int fd, int* code) {
#if defined(__linux__)
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) {
      if (shortOfHandles(errno)) *code = errno;
      return -1;
    }
    // The descriptor's /proc link reaches the very inode opened, whatever
    // became of its name.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (inotify_add_watch(watch, self.c_str(),
                          IN_OPEN | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE) <
        0) {
      // ENOSPC here is the user's limit on watches, not the disk's room.
      if (shortOfHandles(errno) || errno == ENOSPC)
        *code = errno == ENOSPC ? EMFILE : errno;
      retryClose(watch);
      return -1;
    }
    return watch;
#else
    (void)fd;
    (void)code;
    return -1;
#endif
  }

  int fd_;
  bool listedBefore_ = false;
};

// What a write holds back: Ctrl-Z would keep the file half written for as
// long as the run is stopped (and a lease would be broken meanwhile); the
// ending signals are recorded by their handlers, or, before those are
// set, wait here.

class PosixAppendFile : public AppendFile {
 public:
  // `size`: the file's size, where appends begin (where the file was made
  // for them: it is written from its position, not opened to append, so
  // that the room it keeps stays ahead of its appends).
  PosixAppendFile(int fd, uint64_t size) : fd_(fd), end_(size), room_(size) {}
  ~PosixAppendFile() override { retryClose(fd_); }
  Status append(const void* data, size_t size) override {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t done = ::write(fd_, at, size);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return fromErrno(errno);
      if (done == 0) return fromErrno(EIO);
      at += done;
      size -= static_cast<size_t>(done);
      end_ += static_cast<uint64_t>(done);
    }
    if (end_ > room_) room_ = end_;
    return Status();
  }
  Status sync() override {
    if (fdatasync(fd_) != 0) return fromErrno(errno);
    return Status();
  }
  bool keepRoom(uint64_t size, Status* status) override {
    static const char kZeros[64 << 10] = {};
    uint64_t at = room_;
    const uint64_t until = room_ + size;
    while (at < until) {
      const size_t piece =
          static_cast<size_t>(std::min<uint64_t>(until - at, sizeof kZeros));
      const ssize_t done = ::pwrite(fd_, kZeros, piece, static_cast<off_t>(at));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        *status = fromErrno(done < 0 ? errno : EIO);
        return true;
      }
      at += static_cast<uint64_t>(done);
    }
    room_ = until;
    *status = sync();
    return true;
  }
  Status cutTo(uint64_t size) override {
    while (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return fromErrno(errno);
    }
    room_ = size;
    if (end_ > size) end_ = size;
    return Status();
  }

 private:
  int fd_;
  uint64_t end_;   // where the next append goes
  uint64_t room_;  // the file's size: its appends and the room ahead
};

class PosixSpoolFile : public SpoolFile {
 public:
  explicit PosixSpoolFile(int fd) : fd_(fd) {}
  ~PosixSpoolFile() override { retryClose(fd_); }
  Status write(const void* head, size_t headSize, const void* data,
               size_t size) override {
    struct iovec parts[2] = {{const_cast<void*>(head), headSize},
                             {const_cast<void*>(data), size}};
    off_t at = 0;
    int first = 0;
    while (first < 2) {
      const ssize_t done = ::pwritev(fd_, parts + first, 2 - first, at);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return fromErrno(errno);
      if (done == 0) return fromErrno(EIO);
      at += done;
      for (size_t left = static_cast<size_t>(done); left > 0 && first < 2;) {
        const size_t taken = std::min(left, parts[first].iov_len);
        parts[first].iov_base =
            static_cast<char*>(parts[first].iov_base) + taken;
        parts[first].iov_len -= taken;
        left -= taken;
        if (parts[first].iov_len == 0) ++first;
      }
      while (first < 2 && parts[first].iov_len == 0) ++first;
    }
    return Status();
  }

 private:
  int fd_;
};

class PosixStateFolder : public StateFolder {
 public:
  explicit PosixStateFolder(int fd) : fd_(fd) {}
  ~PosixStateFolder() override { retryClose(fd_); }

  Status list(std::vector<StateEntry>* entries) override {
    entries->clear();
    const int copy = openFolderAt(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return fromErrno(errno);
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
      const int code = errno;
      retryClose(copy);
      return fromErrno(code);
    }
    for (;;) {
      errno = 0;
      const dirent* found = readdir(dir);
      if (found == nullptr) break;
      const std::string name = found->d_name;
      if (name == "." || name == "..") continue;
      StateEntry entry;
      entry.name = name;
      struct stat st;
      if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.isFile = S_ISREG(st.st_mode);
        entry.size = static_cast<uint64_t>(st.st_size);
      }
      entries->push_back(entry);
    }
    const int code = errno;
    closedir(dir);
    std::sort(entries->begin(), entries->end(),
              [](const StateEntry& a, const StateEntry& b) {
                return a.name < b.name;
              });
    return fromErrno(code);
  }

  Status create(const std::string& name,
                std::unique_ptr<AppendFile>* file) override {
    const int fd =
        openat(fd_, name.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fromErrno(errno);
    file->reset(new PosixAppendFile(fd, 0));
    return Status();
  }

  Status openAppend(const std::string& name,
                    std::unique_ptr<AppendFile>* file) override {
    const int fd = openRegular(name, O_WRONLY | O_APPEND);
    if (fd < 0) return fromErrno(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int code = errno;
      retryClose(fd);
      return fromErrno(code);
    }
    file->reset(new PosixAppendFile(fd, static_cast<uint64_t>(st.st_size)));
    return Status();
  }

  Status createSpool(const std::string& name,
                     std::unique_ptr<SpoolFile>* file) override {
    const int fd =
        openat(fd_, name.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fromErrno(errno);
    file->reset(new PosixSpoolFile(fd));
    return Status();
  }

  Status read(const std::string& name, std::string* content,
              uint64_t tail) override {
    content->clear();
    const int fd = openRegular(name, O_RDONLY);
    if (fd < 0) return fromErrno(errno);
    struct stat st;
    if (tail > 0 && fstat(fd, &st) == 0 &&
        static_cast<uint64_t>(st.st_size) > tail &&
        lseek(fd, st.st_size - static_cast<off_t>(tail), SEEK_SET) < 0) {
      const int code = errno;
      retryClose(fd);
      return fromErrno(code);
    }
    char buffer[1 << 16];
    int code = 0;
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) code = errno;
      if (got <= 0) break;
      if (!appendChecked(content, buffer, static_cast<size_t>(got))) {
        code = ENOMEM;
        break;
      }
    }
    retryClose(fd);
    return fromErrno(code);
  }

  Status remove(const std::string& name) override {
    if (unlinkat(fd_, name.c_str(), 0) != 0) return fromErrno(errno);
    return Status();
  }

 private:
  // Opens `name` when it is a regular file: never a link, a FIFO or a
  // device, whatever was put there.
  int openRegular(const std::string& name, int flags) {
    const int fd =
        openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      retryClose(fd);
      errno = EINVAL;
      return -1;
    }
    // A regular file: its transfers wait as they should.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }

  int fd_;
};

// Opens the folder `path`, making it and the folders that lead to it with
// the user's rights alone where they are missing.
int openStateAt(const std::string& path) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int at =
      openFolderAt(AT_FDCWD, path.empty() || path[0] != '/' ? "." : "/", flags);
  if (at < 0) return -1;
  size_t begin = 0;
  while (begin < path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    const bool last = begin >= path.size();
    if (mkdirat(at, part.c_str(), 0700) != 0 && errno != EEXIST) {
      const int code = errno;
      retryClose(at);
      errno = code;
      return -1;
    }
    // The folders on the way may be links (a home reached through one);
    // the state folder itself never is.
    const int next =
        openFolderAt(at, part.c_str(), flags | (last ? O_NOFOLLOW : 0));
    const int code = errno;
    retryClose(at);
    if (next < 0) {
      errno = code;
      return -1;
    }
    at = next;
  }
  return at;
}

sigset_t heldDuringWrites() {
  sigset_t held;
  sigemptyset(&held);
  for (int code : kStopSignals) sigaddset(&held, code);
  for (int code : endingSignals()) sigaddset(&held, code);
  return held;
}

class PosixGuard : public WriteGuard {
 public:
  PosixGuard() {
    static const sigset_t held = heldDuringWrites();
    beginWrite();
    active_ = pthread_sigmask(SIG_BLOCK, &held, &saved_) == 0;
  }
  ~PosixGuard() override {
    if (active_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    // A stop that came to another thread meanwhile happens now.
    endWrite();
  }

 private:
  bool active_ = false;
  sigset_t saved_;
};

// A thread with a stack of the size asked for.
class PosixThread : public Thread {
 public:
  explicit PosixThread(std::function<void()> work) : work_(std::move(work)) {}
  ~PosixThread() override { join(); }
  void join() override {
    if (!started) return;
    started = false;
    pthread_join(id, nullptr);
  }
  static void* run(void* self) {
    static_cast<PosixThread*>(self)->work_();
    return nullptr;
  }

  pthread_t id{};
  bool started = false;

 private:
  std::function<void()> work_;
};

#if defined(__linux__)
// The bytes of a small file of the system's (under /proc or /sys); false
// when it cannot be read.
bool readSystemFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      return got == 0;
    }
    text->append(chunk, static_cast<size_t>(got));
    // Nothing this reads is anywhere near so long.
    if (text->size() > (4 << 20)) {
      close(fd);
      return false;
    }
  }
}

std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// Lowers *least to the limit that the file `name` of the memory cgroup at
// `group` (below the mount `point` of the hierarchy, whose root is `root`)
// or any of its ancestors sets: a group's processes are held to the least
// limit on its way up.  "max" and values beyond any memory mean none.
void lowerToGroupLimit(const std::string& point, const std::string& root,
                       const std::string& group, const char* name,
                       uint64_t* least) {
  std::string below = group;
  if (root != "/") {
    if (below.compare(0, root.size(), root) != 0 ||
        (below.size() > root.size() && below[root.size()] != '/'))
      return;
    below = below.substr(root.size());
  }
  for (;;) {
    while (!below.empty() && below.back() == '/') below.pop_back();
    std::string text;
    if (readSystemFile(point + below + "/" + name, &text)) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
      if (errno == 0 && end != text.c_str() && value < (1ull << 62) &&
          (*least == 0 || value < *least))
        *least = value;
    }
    if (below.empty()) return;
    below.erase(below.rfind('/'));
  }
}

// The memory limit of the process's memory cgroup (version 2's memory.max,
// version 1's memory.limit_in_bytes), the least on the way to the root;
// 0 where none is set or none can be read.
uint64_t groupMemoryLimit() {
  std::string groups;
  std::string mounts;
  if (!readSystemFile("/proc/self/cgroup", &groups) ||
      !readSystemFile("/proc/self/mountinfo", &mounts))
    return 0;
  // Each line: hierarchy, controllers, path; version 2's is "0::PATH".
  std::string unified;
  std::string memory;
  bool hasUnified = false;
  bool hasMemory = false;
  for (const std::string& line : splitOn(groups, '\n')) {
    const size_t first = line.find(':');
    const size_t second =
        first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty() && line.compare(0, first, "0") == 0) {
      unified = path;
      hasUnified = true;
    }
    for (const std::string& controller : splitOn(controllers, ',')) {
      if (controller == "memory") {
        memory = path;
        hasMemory = true;
      }
    }
  }
  uint64_t least = 0;
  // Each line: id, parent, device, root, mount point, options, optional
  // fields, "-", type, source, super options.
  for (const std::string& line : splitOn(mounts, '\n')) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> fields = splitOn(line.substr(0, dash), ' ');
    const std::vector<std::string> after = splitOn(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || after.size() < 3) continue;
    const std::string& root = fields[3];
    const std::string& point = fields[4];
    if (after[0] == "cgroup2" && hasUnified) {
      lowerToGroupLimit(point, root, unified, "memory.max", &least);
    } else if (after[0] == "cgroup" && hasMemory) {
      for (const std::string& option : splitOn(after[2], ',')) {
        if (option == "memory")
          lowerToGroupLimit(point, root, memory, "memory.limit_in_bytes",
                            &least);
      }
    }
  }
  return least;
}
#endif

class PosixPlatform : public Platform {
 public:
  void prepareProcess() override {
    // A write past the file-size limit must fail with EFBIG, not kill the
    // run before the old content is put back.
    signal(SIGXFSZ, SIG_IGN);
    // Another process opening a file under our write lease makes the kernel
    // signal us (SIGIO by default, which would end the run); the opener just
    // waits until the file is closed.
    signal(SIGIO, SIG_IGN);
#if defined(__GLIBC__)
    // glibc raises its mmap threshold once a large block is freed, and its
    // per-thread arenas then keep the freed file buffers resident: with a
    // fixed threshold large buffers go back to the system when freed, so
    // the run's memory budget bounds what the process holds.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // Setting the threshold leaves the trim threshold at its 128 KiB: each
    // worker's heap would then be cut back after nearly every file, and
    // each cut stops every core to flush its page tables.  Small blocks
    // stay with the process; the large ones above still go back.
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    // Each thread's own heap reserves 64 MiB of address space, and keeps
    // the blocks below the threshold that its files freed (their new
    // contents, their diffs' parts) for its next file: with a heap for
    // each worker, what they keep together would grow with -j, past the
    // budget.  Four heaps for all, then, which the workers share with no
    // cost measured (one under a limit of memory, so that what fits with
    // one worker fits with many).
    mallopt(M_ARENA_MAX, memoryLimit() != 0 ? 1 : 4);
#endif
    // Each level of the walk holds its folder open: as deep as the system
    // allows this process to go.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    reserveHandleTable();
  }

  // Linux grows a process's table of descriptors only when a new one does
  // not fit, doubling it, and while several threads share the table each
  // growth waits for an RCU grace period: tens of milliseconds on a busy
  // machine, with every opening worker stalled behind it.  A run of 15
  // workers holds some 150 handles at once, so a process started with the
  // table of 64 that a small parent hands down (GNU time, make) paid two
  // such waits, a third of a short run.  Grown here, while this is the
  // only thread, it costs nothing: a handle at a high number, closed at
  // once (the table never shrinks).
  static void reserveHandleTable() {
    constexpr rlim_t kReserved = 4096;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2) return;
    const rlim_t highest = std::min(kReserved, limit.rlim_cur) - 1;
    // The lowest free number from `highest` on: no open handle is touched.
    const int reserved =
        fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, static_cast<int>(highest));
    if (reserved >= 0) close(reserved);
  }

  char separator() const override { return '/'; }

  void returnFreedMemory() override {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  }

  uint64_t memoryLimit() override {
    uint64_t least = 0;
    for (int kind : {RLIMIT_AS, RLIMIT_DATA}) {
      struct rlimit limit;
      if (getrlimit(kind, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        continue;
      const uint64_t bytes = static_cast<uint64_t>(limit.rlim_cur);
      if (least == 0 || bytes < least) least = bytes;
    }
#if defined(__linux__)
    // A memory cgroup holds the resident memory of its processes (the
    // out-of-memory killer ends them beyond it) where no limit of the
    // process's own tells.
    const uint64_t group = groupMemoryLimit();
    if (group != 0 && (least == 0 || group < least)) least = group;
#endif
    return least;
  }

  bool colourTerminal() override {
    // As git and ripgrep decide it: a terminal whose TERM is set and is not
    // "dumb", unless NO_COLOR is set, to anything.
    if (isatty(STDOUT_FILENO) != 1 || std::getenv("NO_COLOR") != nullptr)
      return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && std::strcmp(term, "dumb") != 0;
  }

  void secureStandardHandles() override {
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
      // The lowest free descriptor is the one being filled.
      int got = open("/dev/null", O_RDWR);
      // No null device: any folder keeps the place (writes to it fail).
      if (got < 0) got = open("/", O_RDONLY | O_DIRECTORY);
      if (got >= 0 && got != fd) {
        dup2(got, fd);
        retryClose(got);
      }
    }
  }

  Status statePath(std::string* path) override {
    std::string value;
    if (environment("TESVO_STATE", &value) && !value.empty()) {
      *path = value;
      return Status();
    }
    if (environment("XDG_STATE_HOME", &value) && !value.empty() &&
        value[0] == '/') {
      *path = value + "/tesvo";
      return Status();
    }
    if (environment("HOME", &value) && !value.empty()) {
      *path = value + "/.local/state/tesvo";
      return Status();
    }
    return fromErrno(ENOENT);
  }

  Status openState(const std::string& path,
                   std::unique_ptr<StateFolder>* folder) override {
    const int fd = openStateAt(path);
    if (fd < 0) return fromErrno(errno);
    folder->reset(new PosixStateFolder(fd));
    return Status();
  }

  bool environment(const std::string& name, std::string* value) override {
    const char* found = std::getenv(name.c_str());
    if (found == nullptr) return false;
    *value = found;
    return true;
  }

  uint64_t processId() override { return static_cast<uint64_t>(getpid()); }

  bool processAlive(uint64_t id) override {
    if (id == 0 || id > static_cast<uint64_t>(INT32_MAX)) return false;
    return kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
  }

  Status currentFolder(std::string* path) override {
    // getcwd(nullptr, 0) allocates as much as the path needs.
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return fromErrno(errno);
    *path = cwd;
    std::free(cwd);
    return Status();
  }

  void formatLine(char* buffer, size_t size, const char* format,
                  const char* argument) override {
    // Only "%s" is ever replaced; the argument is copied as bytes, never
    // read as a format.
    std::string line;
    const char* conversion = std::strstr(format, "%s");
    if (conversion == nullptr) {
      line = format;
    } else {
      line.assign(format, conversion);
      line += argument;
      line += conversion + 2;
    }
    size_t length = line.size() < size ? line.size() : size - 1;
    std::memcpy(buffer, line.data(), length);
    buffer[length] = '\0';
  }

  bool nameMayHold(unsigned char byte) const override {
    return byte != '/' && byte != 0;
  }
  Status checkNewName(const std::string& name) const override {
    if (name.empty() || name == "." || name == "..") return fromErrno(EINVAL);
    // Longer than a name may be: refused before the rename is tried, so
    // that a dry run tells the same.
    if (name.size() > NAME_MAX) return fromErrno(ENAMETOOLONG);
    return Status();
  }

  bool nameMatches(const std::string& pattern,
                   const std::string& name) const override {
    // Windows lets "*.*" match names without a dot as well.
    if (pattern == "*.*") return true;
    // "*.c" and its kind, the usual patterns: a suffix compare.
    if (pattern.size() >= 1 && pattern[0] == '*' &&
        pattern.find_first_of("*?[\\", 1) == std::string::npos) {
      size_t suffix = pattern.size() - 1;
      return name.size() >= suffix && name.compare(name.size() - suffix, suffix,
                                                   pattern, 1, suffix) == 0;
    }
    // No FNM_PERIOD: "*" matches a leading dot, as on Windows.
    return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
  }

  Status openCurrent(std::unique_ptr<Folder>* folder) override {
    int fd = openFolderAt(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fromErrno(errno);
    folder->reset(new PosixFolder(fd));
    return Status();
  }

  Status openStart(const std::string& path,
                   std::unique_ptr<Folder>* folder) override {
    // The start may be reached through links: it is where the user is.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    int fd = openFolderAt(AT_FDCWD, path.empty() ? "/" : path.c_str(), flags);
    if (fd < 0 && errno == ENAMETOOLONG) return openLong(path, folder);
    if (fd < 0) return fromErrno(errno);
    folder->reset(new PosixFolder(fd));
    return Status();
  }

  Status readList(const std::string& path, std::string* content,
                  ListWatch* watch) override {
    int fd = STDIN_FILENO;
    if (path != "-") {
      do {
        fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) return fromErrno(errno);
    }
    content->clear();
    char buffer[65536];
    int code = 0;
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) code = errno;
      if (got <= 0) break;
      if (!appendChecked(content, buffer, static_cast<size_t>(got))) {
        code = ENOMEM;
        break;
      }
      if (watch != nullptr && !watch->goOn(content)) break;
    }
    if (fd != STDIN_FILENO) retryClose(fd);
    return fromErrno(code);
  }

  std::string errorText(Status status) override {
    char buffer[256];
    buffer[0] = '\0';
    const char* text = pickText(
        strerror_r(static_cast<int>(status.code()), buffer, sizeof buffer),
        buffer);
    if (text == nullptr || *text == '\0')
      return "Unknown error " + std::to_string(status.code());
    return text;
  }
  Status outOfMemory() override { return fromErrno(ENOMEM); }
  Status tooLarge() override { return fromErrno(EFBIG); }
  Status busy() override { return fromErrno(EBUSY); }
  Status nameTaken() override { return fromErrno(EEXIST); }
  Status notFound() override { return fromErrno(ENOENT); }
  uint64_t handleLimit() override {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY)
      return 0;
    return static_cast<uint64_t>(limit.rlim_cur);
  }

  void catchEndingSignals() override {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = recordSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    const std::vector<int> signals = endingSignals();
    for (int code : signals) sigaddset(&action.sa_mask, code);
    for (int code : signals) {
      struct sigaction old;
      if (sigaction(code, nullptr, &old) != 0) continue;
      // What the caller chose to ignore (nohup, a background job) stays
      // ignored.
      if (old.sa_handler == SIG_IGN) continue;
      sigaction(code, &action, nullptr);
    }
    action.sa_handler = deferStop;
    sigemptyset(&action.sa_mask);
    for (int code : kStopSignals) sigaddset(&action.sa_mask, code);
    for (int code : kStopSignals) {
      struct sigaction old;
      if (sigaction(code, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
        continue;
      sigaction(code, &action, nullptr);
    }
  }

  int caughtSignal() override { return firstSignal.load(); }

  void endOnSignal(int code) override {
    signal(code, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, code);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(code);
    // Not ended (a signal whose default is to be ignored): as a shell tells it.
    _exit(128 + code);
  }

  std::unique_ptr<WriteGuard> guardWrite() override {
    return std::unique_ptr<WriteGuard>(new PosixGuard);
  }

  void adviseLarge(void* block, size_t size) override {
#if defined(MADV_HUGEPAGE)
    // A large read buffer is filled whole, once per file: in huge pages it
    // costs one fault for every 2 MiB instead of one for every 4 KiB.
    // Only the whole pages inside the block may be advised.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin =
        (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const uintptr_t end =
        (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
    if (end > begin)
      madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
  }

  int processorCount() override {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      int count = CPU_COUNT(&set);
      if (count > 0) return count;
    }
#endif
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
  }

  bool startThread(std::function<void()> work, size_t stackBytes,
                   std::unique_ptr<Thread>* thread) override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's frames carry its own records beside each variable.
    stackBytes *= 4;
#endif
    const long page = sysconf(_SC_PAGESIZE);
    const size_t pageBytes = page > 0 ? static_cast<size_t>(page) : 4096;
    size_t size = std::max<size_t>(stackBytes, PTHREAD_STACK_MIN);
    size = (size + pageBytes - 1) / pageBytes * pageBytes;
    std::unique_ptr<PosixThread> made(new (std::nothrow)
                                          PosixThread(std::move(work)));
    if (made == nullptr) return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    // Without it the stack would be the main thread's limit (often
    // 8 MiB), each worker's taken from the address space at its start.
    int code = pthread_attr_setstacksize(&attributes, size);
    if (code == 0)
      code =
          pthread_create(&made->id, &attributes, &PosixThread::run, made.get());
    pthread_attr_destroy(&attributes);
    if (code != 0) return false;
    made->started = true;
    *thread = std::move(made);
    return true;
  }

 private:
  // A start path longer than one call takes, opened a part at a time.
  static Status openLong(const std::string& path,
                         std::unique_ptr<Folder>* folder) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    int fd = open(path[0] == '/' ? "/" : ".", flags);
    if (fd < 0) return fromErrno(errno);
    size_t at = 0;
    while (at < path.size()) {
      size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      if (end > at) {
        std::string part = path.substr(at, end - at);
        int next = openFolderAt(fd, part.c_str(), flags);
        int code = errno;
        retryClose(fd);
        if (next < 0) return fromErrno(code);
        fd = next;
      }
      at = end + 1;
    }
    folder->reset(new PosixFolder(fd));
    return Status();
  }
};

}  // namespace

Platform& nativePlatform() {
  static PosixPlatform backend;
  return backend;
}

}  // namespace tesvo
