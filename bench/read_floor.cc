// The read floor: the least work any tool has to do on a tree.
//
// Walks the current folder and every folder below it, opens every regular
// file whose name matches one of the mask's patterns, reads it to its end
// into one reused buffer and closes it.  Nothing is scanned, allocated per
// file or written.  Patterns are matched with fnmatch, as tesvo does on
// POSIX systems; links are not followed.
//
//   read_floor [-m=mask]      default mask "*.c;*.cpp;*.h;*.asm;*.inc"
//
// Prints one line: the number of files read and of bytes read.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> patterns;
std::vector<char> buffer(1 << 20);
unsigned long long fileCount = 0;
unsigned long long byteCount = 0;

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

void readFile(int folder, const char* name) {
  int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ++fileCount;
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    byteCount += static_cast<unsigned long long>(got);
  }
  close(fd);
}

void walk(int folder) {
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
      type = S_ISDIR(info.st_mode) ? DT_DIR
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
    if (sub >= 0) walk(sub);
  }
  closedir(listing);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mask = "*.c;*.cpp;*.h;*.asm;*.inc";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-m=", 3) == 0) {
      mask = argv[i] + 3;
    } else {
      std::fprintf(stderr, "usage: read_floor [-m=mask]\n");
      return 1;
    }
  }
  splitMask(mask);
  int top = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    std::perror("read_floor: .");
    return 1;
  }
  walk(top);
  std::printf("%llu files, %llu bytes\n", fileCount, byteCount);
  return 0;
}
