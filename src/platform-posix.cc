// The platform layer on POSIX systems (Linux, macOS).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform.h"

namespace tesvo {

namespace {

// One read or write moves at most about 2 GiB on Linux (and less on some
// systems); larger transfers go in pieces of this size.
constexpr uint64_t kChunk = uint64_t{1} << 30;

std::string errorText(int code) { return std::strerror(code); }

#if defined(__APPLE__)
const timespec& accessTime(const struct stat& st) { return st.st_atimespec; }
const timespec& modifyTime(const struct stat& st) { return st.st_mtimespec; }
#else
const timespec& accessTime(const struct stat& st) { return st.st_atim; }
const timespec& modifyTime(const struct stat& st) { return st.st_mtim; }
#endif

enum class Kind : unsigned char { kUnknown, kRegular, kFolder, kOther, kGone };

Kind kindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kRegular;
  if (S_ISDIR(mode)) return Kind::kFolder;
  return Kind::kOther;
}

struct Entry {
  std::string name;
  Kind kind = Kind::kUnknown;
  bool sized = false;  // `size` has been taken from the entry's inode
  uint64_t size = 0;
};

// One folder's entries, read once and sorted by their name bytes, so that
// every pattern of the mask is served without reading the folder again and
// runs are repeatable.
struct Listing {
  std::string folder;
  DIR* dir = nullptr;  // kept open for the sizes taken later
  std::vector<Entry> entries;

  ~Listing() {
    if (dir != nullptr) closedir(dir);
  }
};

struct Search {
  std::shared_ptr<Listing> listing;
  size_t next = 0;
  std::string pattern;
  bool everything = false;
  bool sized = true;  // files need their sizes
};

struct OpenFile {
  int fd = -1;
  uint64_t size = 0;      // taken once the file was ours alone
  uint64_t position = 0;  // where the next write goes
};

OpenFile* toFile(FileHandle handle) { return static_cast<OpenFile*>(handle); }

class PosixPlatform : public Platform {
 public:
  PosixPlatform() {
    // A write past the file-size limit must fail with EFBIG, not kill the
    // run before the old content is put back.
    signal(SIGXFSZ, SIG_IGN);
    // Another process opening a file under our write lease makes the kernel
    // signal us (SIGIO by default, which would end the run); the opener just
    // waits until the file is closed.
    signal(SIGIO, SIG_IGN);
  }

  char separator() const override { return '/'; }

  bool currentFolder(std::string* path) override {
    // getcwd(nullptr, 0) allocates as much as the path needs.
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return failed(errno);
    *path = cwd;
    std::free(cwd);
    return true;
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

  bool findFirst(const std::string& folder, const std::string& pattern,
                 FindRecord* record, SearchHandle* handle) override {
    return startSearch(folder, pattern, true, record, handle);
  }

  // The walk's search for subfolders: the type from the listing is enough,
  // no file needs a stat for its size.
  bool findFirstNames(const std::string& folder, const std::string& pattern,
                      FindRecord* record, SearchHandle* handle) override {
    return startSearch(folder, pattern, false, record, handle);
  }

  bool findNext(SearchHandle handle, FindRecord* record) override {
    if (!deliver(static_cast<Search*>(handle), record)) return failed(ENOENT);
    return true;
  }

  void findClose(SearchHandle handle) override {
    delete static_cast<Search*>(handle);
  }

  bool openExclusive(const std::string& path, FileHandle* handle) override {
    // O_NOFOLLOW: a link swapped in after the listing is never followed out
    // of the tree.  O_NONBLOCK: neither does a FIFO swapped in hang the run.
    int fd;
    do {
      fd = open(path.c_str(),
                O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // Someone else holds a lease on the file: the non-blocking open is
      // refused instead of waiting.
      return failed(errno == EWOULDBLOCK || errno == EAGAIN ? EBUSY : errno);
    }
    int code = takeAlone(fd);
    struct stat st;
    if (code == 0 && fstat(fd, &st) != 0) code = errno;
    if (code == 0 && !S_ISREG(st.st_mode)) code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // Root may write anything; the read-only attribute is the permission
    // bits saying that nobody may.
    if (code == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) code = EACCES;
    if (code != 0) {
      ::close(fd);
      return failed(code);
    }
    OpenFile* file = new OpenFile;
    file->fd = fd;
    file->size = static_cast<uint64_t>(st.st_size);
    *handle = file;
    return true;
  }

  bool fileSize(FileHandle handle, uint64_t* size) override {
    // Taken in openExclusive after the file became ours alone: with the
    // lease no other process can have it open, let alone change it.
    *size = toFile(handle)->size;
    return true;
  }

  bool readAll(FileHandle handle, void* buffer, uint64_t length) override {
    OpenFile* file = toFile(handle);
    char* at = static_cast<char*>(buffer);
    return inPieces(file, length, [&](uint64_t done, size_t piece) {
      return read(file->fd, at + done, piece);
    });
  }

  bool getTimes(FileHandle handle, FileTimes* times) override {
    struct stat st;
    if (fstat(toFile(handle)->fd, &st) != 0) return failed(errno);
    times->values[0] = accessTime(st).tv_sec;
    times->values[1] = accessTime(st).tv_nsec;
    times->values[2] = modifyTime(st).tv_sec;
    times->values[3] = modifyTime(st).tv_nsec;
    return true;
  }

  bool reserve(FileHandle handle, uint64_t oldLength,
               uint64_t newLength) override {
    (void)oldLength;  // only macOS needs it
    // The write comes next: from here to the close, a signal that would end
    // the run waits, so that no file is left half written.
    holdSignals();
    // Past the file-size limit even a write inside the old length fails.
    if (newLength > fileSizeLimit()) return failed(EFBIG);
    if (newLength == 0) return true;
    // The whole new length, not just the growth: a sparse file needs blocks
    // for its holes once they are written.
    int fd = toFile(handle)->fd;
#if defined(__linux__)
    int result;
    do {
      result = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0,
                         static_cast<off_t>(newLength));
    } while (result != 0 && errno == EINTR);
    if (result != 0 && !cannotTellInAdvance(errno)) return failed(errno);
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
      if (fcntl(fd, F_PREALLOCATE, &store) == -1 && !cannotTellInAdvance(errno))
        return failed(errno);
    }
#else
    (void)fd;
#endif
    return true;
  }

  bool seekStart(FileHandle handle) override {
    OpenFile* file = toFile(handle);
    if (lseek(file->fd, 0, SEEK_SET) != 0) return failed(errno);
    file->position = 0;
    return true;
  }

  bool writeAll(FileHandle handle, const void* buffer,
                uint64_t length) override {
    OpenFile* file = toFile(handle);
    const char* at = static_cast<const char*>(buffer);
    return inPieces(file, length, [&](uint64_t done, size_t piece) {
      return write(file->fd, at + done, piece);
    });
  }

  bool truncateHere(FileHandle handle) override {
    OpenFile* file = toFile(handle);
    int result;
    do {
      result = ftruncate(file->fd, static_cast<off_t>(file->position));
    } while (result != 0 && errno == EINTR);
    if (result != 0) return failed(errno);
    return true;
  }

  bool setTimes(FileHandle handle, const FileTimes& times) override {
    // POSIX has no settable creation time: access and modification only.
    timespec put[2];
    put[0].tv_sec = static_cast<time_t>(times.values[0]);
    put[0].tv_nsec = static_cast<long>(times.values[1]);
    put[1].tv_sec = static_cast<time_t>(times.values[2]);
    put[1].tv_nsec = static_cast<long>(times.values[3]);
    if (futimens(toFile(handle)->fd, put) != 0) return failed(errno);
    return true;
  }

  void close(FileHandle handle) override {
    OpenFile* file = toFile(handle);
    // A close interrupted by a signal has still released the descriptor on
    // Linux; retrying could close another one.
    ::close(file->fd);
    delete file;
    releaseSignals();
  }

  std::string lastErrorText() override { return errorText(lastError_); }
  std::string outOfMemoryText() override { return errorText(ENOMEM); }
  std::string fileTooLargeText() override { return errorText(EFBIG); }

 private:
  bool failed(int code) {
    lastError_ = code;
    return false;
  }

  // Moves `length` bytes at the file position with `transfer` (read or
  // write of `piece` bytes, `done` bytes in), over interrupted and partial
  // calls, in pieces that one call can move.
  template <typename Transfer>
  bool inPieces(OpenFile* file, uint64_t length, Transfer transfer) {
    uint64_t done = 0;
    while (done < length) {
      uint64_t left = length - done;
      ssize_t moved = transfer(done, static_cast<size_t>(left < kChunk ? left : kChunk));
      if (moved < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      // A read at the end of the file, or a write that moved nothing (which
      // would loop for ever): no error of the system's own.
      if (moved == 0) return failed(EIO);
      done += static_cast<uint64_t>(moved);
      file->position += static_cast<uint64_t>(moved);
    }
    return true;
  }

  bool startSearch(const std::string& folder, const std::string& pattern,
                   bool sized, FindRecord* record, SearchHandle* handle) {
    // Every search of one folder is served from one listing; the next
    // folder's first search replaces it.
    if (listing_ == nullptr || listing_->folder != folder) {
      listing_ = list(folder);
    }
    if (listing_->dir == nullptr) return failed(listError_);
    std::unique_ptr<Search> search(new Search);
    search->listing = listing_;
    search->pattern = pattern;
    // Windows lets "*.*" match names without a dot as well.
    search->everything = pattern == "*.*";
    search->sized = sized;
    if (!deliver(search.get(), record)) return failed(ENOENT);
    *handle = search.release();
    return true;
  }

  // Makes the open file ours alone, as share mode 0 does on Windows: 0, or
  // the error that refuses the file.
  static int takeAlone(int fd) {
#if defined(F_SETLEASE)
    // A write lease is granted only while no other process has the file
    // open, and makes every later open wait until we close it.
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return 0;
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

  void holdSignals() {
    if (signalsHeld_) return;
    sigset_t ending;
    sigemptyset(&ending);
    for (int code : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, code);
    signalsHeld_ = sigprocmask(SIG_BLOCK, &ending, &savedMask_) == 0;
  }

  // A signal that came meanwhile takes effect here, with the file closed.
  void releaseSignals() {
    if (!signalsHeld_) return;
    signalsHeld_ = false;
    sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
  }

  // Errors of an advance allocation that mean "cannot tell", not "no room".
  static bool cannotTellInAdvance(int code) {
    return code == EOPNOTSUPP || code == ENOTSUP || code == ENOSYS ||
           code == EINVAL;
  }

  uint64_t fileSizeLimit() {
    if (!limitKnown_) {
      struct rlimit limit;
      if (getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
          limit.rlim_cur != RLIM_INFINITY) {
        fileSizeLimit_ = static_cast<uint64_t>(limit.rlim_cur);
      }
      limitKnown_ = true;
    }
    return fileSizeLimit_;
  }

  std::shared_ptr<Listing> list(const std::string& folder) {
    std::shared_ptr<Listing> listing = std::make_shared<Listing>();
    listing->folder = folder;
    // The root folder arrives as "" once its trailing "/" is gone.
    const char* path = folder.empty() ? "/" : folder.c_str();
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      listError_ = errno;
      return listing;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      listError_ = errno;
      ::close(fd);
      return listing;
    }
    listing->dir = dir;
    for (;;) {
      errno = 0;
      dirent* found = readdir(dir);
      if (found == nullptr) break;  // the end, or a failure: the list ends
      Entry entry;
      entry.name = found->d_name;
      switch (found->d_type) {
        case DT_REG: entry.kind = Kind::kRegular; break;
        case DT_DIR: entry.kind = Kind::kFolder; break;
        case DT_UNKNOWN: entry.kind = Kind::kUnknown; break;
        // Links, FIFOs, sockets and devices: never followed or opened.
        default: entry.kind = Kind::kOther; break;
      }
      listing->entries.push_back(std::move(entry));
    }
    std::sort(listing->entries.begin(), listing->entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return listing;
  }

  // Finds out what an entry is and how large, from its inode (without
  // following a link), the first time that is needed.
  static void resolve(Listing* listing, Entry* entry) {
    if (entry->sized || entry->kind == Kind::kFolder ||
        entry->kind == Kind::kOther || entry->kind == Kind::kGone) {
      return;
    }
    struct stat st;
    if (fstatat(dirfd(listing->dir), entry->name.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing: as if it had not been listed.
      entry->kind = Kind::kGone;
      return;
    }
    entry->kind = kindOfMode(st.st_mode);
    entry->size = entry->kind == Kind::kRegular ? static_cast<uint64_t>(st.st_size) : 0;
    entry->sized = true;
  }

  static bool deliver(Search* search, FindRecord* record) {
    Listing* listing = search->listing.get();
    while (search->next < listing->entries.size()) {
      Entry& entry = listing->entries[search->next++];
      // No FNM_PERIOD: "*" matches a leading dot, as on Windows.
      if (!search->everything &&
          fnmatch(search->pattern.c_str(), entry.name.c_str(), 0) != 0) {
        continue;
      }
      if (search->sized || entry.kind == Kind::kUnknown) resolve(listing, &entry);
      if (entry.kind == Kind::kGone) continue;
      record->attributes = entry.kind == Kind::kRegular  ? kAttributeArchive
                           : entry.kind == Kind::kFolder ? kAttributeDirectory
                                                         : 0;
      record->sizeHigh = static_cast<uint32_t>(entry.size >> 32);
      record->sizeLow = static_cast<uint32_t>(entry.size);
      record->name = entry.name;
      return true;
    }
    return false;
  }

  int lastError_ = 0;
  int listError_ = 0;
  std::shared_ptr<Listing> listing_;
  bool limitKnown_ = false;
  bool signalsHeld_ = false;
  sigset_t savedMask_;
  uint64_t fileSizeLimit_ = UINT64_MAX;
};

}  // namespace

Platform& nativePlatform() {
  static PosixPlatform backend;
  return backend;
}

}  // namespace tesvo
