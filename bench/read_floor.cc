// The read floor: the least work any tool has to do on a tree.
//
// Walks the current folder and every folder below it, opens every regular
// file whose name matches one of the mask's patterns, reads it to its end
// into one reused buffer and closes it.  Nothing is scanned, allocated per
// file or written.  Patterns are matched with fnmatch, as tesvo does on
// POSIX systems; links are not followed.
//
//   read_floor [-m=mask] [-j=N] [-l] [-s]
//   (default mask "*.c;*.cpp;*.h;*.asm;*.inc")
//
// With -j=N (N > 1), N threads share the work folder by folder: each takes
// a folder from a common queue, reads its files and queues its subfolders,
// so that the walk as well as the reads use every core.  -j=1 (the
// default) is the one-thread walk, depth first.
//
// With -l each file is also made ours alone before it is read, as tesvo
// does it on Linux: opened for reading and writing (O_NONBLOCK, O_NOCTTY,
// O_NOATIME where the file's owner may ask for it), a write lease taken
// with F_SETLEASE, and dropped by the close.  A file whose lease is
// refused (another process has it open, or it is another user's) is read
// all the same and counted.
//
// With -s a second thread is started and waits, idle, until the walk
// ends: the process then pays what every system call costs in a process
// of more than one thread (the C library's cancellation points, the
// kernel's counts on shared descriptors), as tesvo -j=1 does with its
// walker and its worker.
//
// Prints one line: the number of files read and of bytes read, and with
// -l the number of leases taken.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> patterns;
thread_local std::vector<char> buffer(1 << 20);
std::atomic<unsigned long long> fileCount{0};
std::atomic<unsigned long long> byteCount{0};
bool withLease = false;
std::atomic<unsigned long long> leaseCount{0};
bool withIdleThread = false;

void splitMask(const std::string& mask) {
  size_t begin = 0;
  while (begin <= mask.size()) {
    size_t end = mask.find(';', begin);
    if (end == std::string::npos) end = mask.size();
    if (end > begin) patterns.push_back(mask.substr(begin, end - begin));
    begin = end + 1;
  }
}

bool matches(const char* name) {
  for (const std::string& pattern : patterns) {
    if (fnmatch(pattern.c_str(), name, 0) == 0) return true;
  }
  return false;
}

// Opens `name` for reading and writing and takes its write lease, as
// tesvo opens every file it may rewrite; -1 when it cannot be opened.
int openLeased(int folder, const char* name) {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openat(folder, name, flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = openat(folder, name, flags);
  if (fd < 0) return -1;
  if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0)
    leaseCount.fetch_add(1, std::memory_order_relaxed);
  return fd;
}

void readFile(int folder, const char* name) {
  int fd = withLease ? openLeased(folder, name)
                     : openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  unsigned long long bytes = 0;
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    bytes += static_cast<unsigned long long>(got);
  }
  close(fd);  // drops the lease
  fileCount.fetch_add(1, std::memory_order_relaxed);
  byteCount.fetch_add(bytes, std::memory_order_relaxed);
}

// Reads the matching files of the open `folder` and hands each subfolder,
// opened, to `onSubfolder`; closes `folder`.
template <typename OnSubfolder>
void readFolder(int folder, OnSubfolder onSubfolder) {
  DIR* listing = fdopendir(folder);
  if (listing == nullptr) {
    close(folder);
    return;
  }
  std::vector<std::string> subfolders;
  while (dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info;
      if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode)   ? DT_DIR
             : S_ISREG(info.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
        subfolders.push_back(name);
      }
    } else if (type == DT_REG && matches(name)) {
      readFile(folder, name);
    }
  }
  for (const std::string& name : subfolders) {
    int sub = openat(folder, name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) onSubfolder(sub);
  }
  closedir(listing);
}

// The folders waiting for a thread, and how many are queued or in work.
std::mutex queueMutex;
std::condition_variable queueChanged;
std::deque<int> queued;
int unfinished = 0;

void worker() {
  std::unique_lock<std::mutex> lock(queueMutex);
  for (;;) {
    queueChanged.wait(lock, [] { return !queued.empty() || unfinished == 0; });
    if (queued.empty()) return;
    int folder = queued.front();
    queued.pop_front();
    lock.unlock();
    std::vector<int> found;
    readFolder(folder, [&](int sub) { found.push_back(sub); });
    lock.lock();
    for (int sub : found) queued.push_back(sub);
    unfinished += static_cast<int>(found.size()) - 1;
    queueChanged.notify_all();
  }
}

void walkParallel(int top, int threads) {
  queued.push_back(top);
  unfinished = 1;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (std::thread& thread : pool) thread.join();
}

// Depth first, on this thread alone.
void walk(int folder) {
  readFolder(folder, [](int sub) { walk(sub); });
}

}  // namespace

int main(int argc, char** argv) {
  std::string mask = "*.c;*.cpp;*.h;*.asm;*.inc";
  int threads = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-m=", 3) == 0) {
      mask = argv[i] + 3;
    } else if (std::strncmp(argv[i], "-j=", 3) == 0 &&
               std::atoi(argv[i] + 3) > 0) {
      threads = std::atoi(argv[i] + 3);
    } else if (std::strcmp(argv[i], "-l") == 0) {
      withLease = true;
    } else if (std::strcmp(argv[i], "-s") == 0) {
      withIdleThread = true;
    } else {
      std::fprintf(stderr, "usage: read_floor [-m=mask] [-j=N] [-l] [-s]\n");
      return 1;
    }
  }
  splitMask(mask);
  // Another process opening a leased file makes the kernel send SIGIO,
  // which would end the run; the opener waits for the close instead.
  if (withLease) signal(SIGIO, SIG_IGN);
  int top = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    std::perror("read_floor: .");
    return 1;
  }
  std::mutex idleMutex;
  std::condition_variable idleEnd;
  bool walked = false;
  std::thread idle;
  if (withIdleThread) {
    idle = std::thread([&] {
      std::unique_lock<std::mutex> lock(idleMutex);
      idleEnd.wait(lock, [&] { return walked; });
    });
  }
  if (threads > 1) {
    walkParallel(top, threads);
  } else {
    walk(top);
  }
  if (idle.joinable()) {
    {
      std::lock_guard<std::mutex> lock(idleMutex);
      walked = true;
    }
    idleEnd.notify_all();
    idle.join();
  }
  std::printf("%llu files, %llu bytes", fileCount.load(), byteCount.load());
  if (withLease) std::printf(", %llu leased", leaseCount.load());
  std::printf("\n");
  return 0;
}
