// Test helper, preloaded into tesvo: ends the process at a chosen write.
// $TESVO_CRASH_AT=N: at the Nth write() to a regular file the process is
// killed (SIGKILL) in the middle of it: a file of the tree gets the first
// half of the bytes, a file below $TESVO_CRASH_STATE (the journals and
// their spools, written with pwritev) none, as a kill between two system
// calls leaves them; with $TESVO_CRASH_TORN set a journal gets half too,
// as a kill in the middle of a large append leaves it.  With
// $TESVO_CRASH_POWER set it is a power loss instead: every regular file
// written gets back the content it had when it was last synced (fsync,
// fdatasync or syncfs), or before its first write, and then the process is
// killed; with $TESVO_CRASH_TORN a journal keeps the first half of what
// it was given since (a part of its last records reached the disk), and
// with $TESVO_CRASH_TORN=hole all of it but its first quarter (the pages
// reached the disk out of their order).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>

namespace {

using Write = ssize_t (*)(int, const void*, size_t);
using Sync = int (*)(int);

int realClose(int fd);

int realClose(int fd) {
  static Sync next = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "close"));
  return next(fd);
}

Write realWrite() {
  static Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  return next;
}

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<long> writes{0};
// What each file written held when it was last durable, and the
// descriptor it is open on (-1: closed).  A file the tool holds is read
// through that descriptor: a second open would break the tool's lease.
struct Durable {
  std::string content;
  int fd = -1;
};
std::map<std::string, Durable>* durable = nullptr;

bool regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::string pathOf(int fd) {
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = readlink(link, path, sizeof path);
  return size > 0 ? std::string(path, static_cast<size_t>(size))
                  : std::string();
}

std::string contentOf(const std::string& path, int held) {
  std::string content;
  char buffer[1 << 16];
  off_t at = 0;
  ssize_t got = 0;
  while (held >= 0 && (got = pread(held, buffer, sizeof buffer, at)) > 0) {
    content.append(buffer, got);
    at += got;
  }
  if (held >= 0 && got == 0) return content;
  content.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    content.append(buffer, got);
  realClose(fd);
  return content;
}

void remember(const std::string& path, int fd, bool again) {
  if (durable == nullptr) durable = new std::map<std::string, Durable>;
  const bool known = durable->count(path) != 0;
  Durable& entry = (*durable)[path];
  entry.fd = fd;
  if (again || !known) entry.content = contentOf(path, fd);
}

bool torn() { return getenv("TESVO_CRASH_TORN") != nullptr; }

bool isJournal(const std::string& path) {
  const char* state = getenv("TESVO_CRASH_STATE");
  return state != nullptr && path.compare(0, strlen(state), state) == 0 &&
         path.size() > 4 && path.compare(path.size() - 4, 4, ".tsj") == 0;
}

// What a journal holds after a power loss that kept the first half of the
// bytes it was given since its last sync, `then`.
std::string halfSynced(const std::string& path, const Durable& then) {
  const std::string now = contentOf(path, then.fd);
  const std::string& back = then.content;
  size_t from = 0;
  while (from < now.size() && from < back.size() && now[from] == back[from])
    ++from;
  size_t end = now.size();
  while (end > from && end <= back.size() && now[end - 1] == back[end - 1])
    --end;
  if (strcmp(getenv("TESVO_CRASH_TORN"), "hole") == 0) {
    std::string kept = now;
    const size_t hole = (end - from) / 4;
    for (size_t i = from; i < from + hole; ++i)
      kept[i] = i < back.size() ? back[i] : '\0';
    return kept;
  }
  const size_t keep = from + (end - from) / 2;
  return now.substr(0, keep) + (keep < back.size() ? back.substr(keep) : "");
}

void powerLoss() {
  if (durable != nullptr) {
    for (auto& file : *durable) {
      if (torn() && isJournal(file.first))
        file.second.content = halfSynced(file.first, file.second);
      const int fd =
          open(file.first.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        // Held under a lease: put back through the tool's own descriptor.
        if (file.second.fd < 0 || ftruncate(file.second.fd, 0) != 0) continue;
        pwrite(file.second.fd, file.second.content.data(),
               file.second.content.size(), 0);
        continue;
      }
      realWrite()(fd, file.second.content.data(), file.second.content.size());
      realClose(fd);
    }
  }
  kill(getpid(), SIGKILL);
}

bool power() { return getenv("TESVO_CRASH_POWER") != nullptr; }

void synced(int fd) {
  if (!power() || !regular(fd)) return;
  pthread_mutex_lock(&lock);
  remember(pathOf(fd), fd, true);
  pthread_mutex_unlock(&lock);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  const char* at = getenv("TESVO_CRASH_AT");
  if (at == nullptr || !regular(fd)) return realWrite()(fd, data, size);
  const long count = ++writes;
  const std::string path = pathOf(fd);
  if (power()) {
    pthread_mutex_lock(&lock);
    remember(path, fd, false);
    if (count == atol(at)) powerLoss();
    pthread_mutex_unlock(&lock);
    return realWrite()(fd, data, size);
  }
  if (count == atol(at)) {
    const char* state = getenv("TESVO_CRASH_STATE");
    const bool journal =
        state != nullptr && path.compare(0, strlen(state), state) == 0;
    if ((!journal || torn()) && size > 1) realWrite()(fd, data, size / 2);
    kill(getpid(), SIGKILL);
  }
  return realWrite()(fd, data, size);
}

// The journal's spools are written with pwritev: a write as any other.
extern "C" ssize_t pwritev(int fd, const struct iovec* parts, int count,
                           off_t at) {
  using Pwritev = ssize_t (*)(int, const struct iovec*, int, off_t);
  static Pwritev next = reinterpret_cast<Pwritev>(dlsym(RTLD_NEXT, "pwritev"));
  const char* crash = getenv("TESVO_CRASH_AT");
  if (crash == nullptr || !regular(fd)) return next(fd, parts, count, at);
  const long number = ++writes;
  if (power()) {
    pthread_mutex_lock(&lock);
    remember(pathOf(fd), fd, false);
    if (number == atol(crash)) powerLoss();
    pthread_mutex_unlock(&lock);
  } else if (number == atol(crash)) {
    kill(getpid(), SIGKILL);
  }
  return next(fd, parts, count, at);
}

extern "C" int fsync(int fd) {
  static Sync next = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fsync"));
  const int result = next(fd);
  if (result == 0) synced(fd);
  return result;
}

extern "C" int fdatasync(int fd) {
  static Sync next = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
  const int result = next(fd);
  if (result == 0) synced(fd);
  return result;
}

extern "C" int syncfs(int fd) {
  static Sync next = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "syncfs"));
  const int result = next(fd);
  if (result == 0 && power()) {
    pthread_mutex_lock(&lock);
    if (durable != nullptr) {
      for (auto& file : *durable)
        file.second.content = contentOf(file.first, file.second.fd);
    }
    pthread_mutex_unlock(&lock);
  }
  return result;
}

extern "C" int close(int fd) {
  if (power()) {
    pthread_mutex_lock(&lock);
    if (durable != nullptr) {
      for (auto& file : *durable) {
        if (file.second.fd == fd) file.second.fd = -1;
      }
    }
    pthread_mutex_unlock(&lock);
  }
  return realClose(fd);
}
