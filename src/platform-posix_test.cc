// The POSIX backend against real files in a temporary folder.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const std::vector<FolderEntry>& entries) {
  std::vector<std::string> out;
  for (const FolderEntry& entry : entries) out.push_back(entry.name);
  return out;
}

class PosixPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As main does: a lease broken by another process must not end the tests.
    nativePlatform().prepareProcess();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("tesvo-posix-" + std::to_string(getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    folder_ = dir_.string();
  }
  void TearDown() override {
    // Deeper than a path may be long: rm walks it by handles.
    ASSERT_EQ(std::system(("rm -rf '" + folder_ + "'").c_str()), 0);
  }
  std::string put(const std::string& name, const std::string& content) {
    std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::unique_ptr<Folder> start() {
    std::unique_ptr<Folder> folder;
    EXPECT_TRUE(system_.openStart(folder_, &folder).ok());
    return folder;
  }
  std::string text(int code) { return system_.errorText(nativeStatus(code)); }

  Platform& system_ = nativePlatform();
  fs::path dir_;
  std::string folder_;
};

TEST_F(PosixPlatformTest, ListingIsInByteOrderWithoutDotEntries) {
  for (const char* name :
       {"b.c", "B.c", "a.C", ".hidden.c", "noext", "\xe9.c"}) {
    put(name, "x");
  }
  fs::create_directory(dir_ / "sub.c");
  std::vector<FolderEntry> entries;
  auto folder = start();
  ASSERT_TRUE(folder->list(&entries).ok());
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{".hidden.c", "B.c", "a.C", "b.c", "noext",
                                      "sub.c", "\xe9.c"}));
  // A second listing of the same handle sees everything again.
  std::vector<FolderEntry> again;
  ASSERT_TRUE(folder->list(&again).ok());
  EXPECT_EQ(names(again), names(entries));
}

// More entries than one read of the folder takes, listed twice.
TEST_F(PosixPlatformTest, ListingOfAManyEntryFolderIsWhole) {
  std::vector<std::string> want;
  for (int i = 0; i < 1500; ++i) {
    char name[256];
    std::snprintf(name, sizeof name, "%04d%s.c", i,
                  std::string(200, 'n').c_str());
    want.push_back(name);
    put(name, "");
  }
  auto folder = start();
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(folder->list(&entries).ok());
    EXPECT_EQ(names(entries), want);
  }
}

TEST_F(PosixPlatformTest, NamesMatchByFnmatchAndStarDotStarMatchesAll) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.*", "noext", true},    {"*.*", ".x", true},
      {"*", ".hidden", true},    {"*.c", ".hidden.c", true},
      {"*.c", "a.C", false},     {"*.c", "c", false},
      {"*.c", ".c", true},       {"?.C", "a.C", true},
      {"?.C", "ab.C", false},    {"*.[ch]", "x.h", true},
      {"*.[ch]", "x.cc", false}, {"a*b.c", "axxb.c", true},
      {"*\\*", "a*", true},      {"*\\*", "ab", false},
      {"x.c", "x.c", true},      {"*c", "abc", true},
      {"*", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_.nameMatches(c.pattern, c.name), c.matches)
        << c.pattern << " " << c.name;
  }
}

TEST_F(PosixPlatformTest, KindsAndSizesWithoutFollowingLinks) {
  put("file.c", "12345");
  fs::create_directory(dir_ / "dir.c");
  ASSERT_EQ(mkfifo((folder_ + "/fifo.c").c_str(), 0600), 0);
  fs::create_symlink("file.c", dir_ / "link.c");
  fs::create_directory_symlink("dir.c", dir_ / "dirlink.c");
  {
    // Sparse, so the size costs no room.
    int fd = open((folder_ + "/big.c").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t{4} << 30) + 7), 0);
    close(fd);
  }
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(start()->list(&entries).ok());
  ASSERT_EQ(names(entries),
            (std::vector<std::string>{"big.c", "dir.c", "dirlink.c", "fifo.c",
                                      "file.c", "link.c"}));
  struct Want {
    bool isFile, isFolder;
    uint64_t size;
  };
  const Want want[] = {{true, false, (uint64_t{4} << 30) + 7},
                       {false, true, 0},
                       {false, false, 0},
                       {false, false, 0},
                       {true, false, 5},
                       {false, false, 0}};
  auto folder = start();
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    // The listing tells the kind; a file's size and identity come when
    // asked for.
    EXPECT_EQ(entries[i].isFile, want[i].isFile);
    EXPECT_EQ(entries[i].isFolder, want[i].isFolder);
    EXPECT_EQ(entries[i].described, !want[i].isFile);
    ASSERT_TRUE(folder->describe(&entries[i]));
    EXPECT_TRUE(entries[i].described);
    EXPECT_EQ(entries[i].isFile, want[i].isFile);
    EXPECT_EQ(entries[i].size, want[i].size);
    if (want[i].isFile) {
      struct stat st;
      ASSERT_EQ(stat((folder_ + "/" + entries[i].name).c_str(), &st), 0);
      EXPECT_EQ(entries[i].identity.index, static_cast<uint64_t>(st.st_ino));
      EXPECT_EQ(entries[i].identity.volume, static_cast<uint64_t>(st.st_dev));
    }
  }
  // Described after a change: a file gone is left out, a file swapped for
  // a link is no file.
  std::vector<FolderEntry> listed;
  ASSERT_TRUE(folder->list(&listed).ok());
  ASSERT_EQ(unlink((folder_ + "/big.c").c_str()), 0);
  ASSERT_EQ(
      rename((folder_ + "/link.c").c_str(), (folder_ + "/file.c").c_str()), 0);
  EXPECT_FALSE(folder->describe(&listed[0]));
  ASSERT_TRUE(folder->describe(&listed[4]));
  EXPECT_FALSE(listed[4].isFile);
  EXPECT_FALSE(listed[4].isFolder);
  FolderEntry inspected;
  bool isLink = false;
  ASSERT_TRUE(folder->inspect("dirlink.c", &inspected, &isLink).ok());
  EXPECT_TRUE(isLink);
  EXPECT_FALSE(inspected.isFolder);
  put("grown.c", "123456789");
  ASSERT_TRUE(folder->inspect("grown.c", &inspected, &isLink).ok());
  EXPECT_FALSE(isLink);
  EXPECT_EQ(inspected.size, 9u);
  EXPECT_EQ(folder->inspect("none", &inspected, &isLink), nativeStatus(ENOENT));
}

TEST_F(PosixPlatformTest,
       OnlyRegularFilesAndRealFoldersOpenAndOpenNeverBlocks) {
  put("file.c", "x");
  fs::create_directory(dir_ / "dir.c");
  ASSERT_EQ(mkfifo((folder_ + "/fifo.c").c_str(), 0600), 0);
  fs::create_symlink("file.c", dir_ / "link.c");
  fs::create_directory_symlink("dir.c", dir_ / "dirlink");
  auto folder = start();
  const std::pair<const char*, int> refused[] = {{"dir.c", EISDIR},
                                                 {"fifo.c", EINVAL},
                                                 {"link.c", ELOOP},
                                                 {"none.c", ENOENT}};
  for (const auto& [name, code] : refused) {
    SCOPED_TRACE(name);
    std::unique_ptr<File> file;
    EXPECT_EQ(folder->openFile(name, &file), nativeStatus(code));
    EXPECT_EQ(file, nullptr);
  }
  std::unique_ptr<Folder> sub;
  EXPECT_EQ(folder->openFolder("dirlink", &sub), nativeStatus(ENOTDIR));
  EXPECT_EQ(folder->openFolder("file.c", &sub), nativeStatus(ENOTDIR));
  ASSERT_TRUE(folder->openFolder("dir.c", &sub).ok());
}

TEST_F(PosixPlatformTest, ReadWriteCutAndTimesToTheNanosecond) {
  std::string path = put("f.c", "0123456789");
  timespec set[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), set, 0), 0);
  std::unique_ptr<File> file;
  ASSERT_TRUE(start()->openFile("f.c", &file).ok());
  EXPECT_EQ(file->size(), 10u);
  // The times the file had before it was read.
  EXPECT_EQ(file->times().values[0], 1000000000);
  EXPECT_EQ(file->times().values[1], 123456789);
  EXPECT_EQ(file->times().values[2], 1100000000);
  EXPECT_EQ(file->times().values[3], 987654321);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(file->identity().index, static_cast<uint64_t>(st.st_ino));
  char buffer[16] = {};
  ASSERT_TRUE(file->read(buffer, 10).ok());
  EXPECT_STREQ(buffer, "0123456789");
  // Past the end: a failure with a text, not a short success.
  EXPECT_EQ(file->read(buffer, 1), nativeStatus(EIO));

  ASSERT_TRUE(file->checkUnchanged().ok());
  ASSERT_TRUE(file->reserve(10, 4).ok());
  ASSERT_TRUE(file->seekStart().ok());
  ASSERT_TRUE(file->write("abcd", 4).ok());
  ASSERT_TRUE(file->truncateHere().ok());
  ASSERT_TRUE(file->setTimes(file->times()).ok());
  file.reset();
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcd");
}

// Somebody else wanting or touching the file after the open shows before
// the write: an open attempt breaks the lease, a change of its times (no
// open needed) moves its change time.
TEST_F(PosixPlatformTest, OpenAttemptOrChangeSinceTheOpenIsBusy) {
  std::string path = put("f.c", "0123456789");
  for (bool opening : {true, false}) {
    SCOPED_TRACE(opening ? "open" : "times");
    std::unique_ptr<File> file;
    ASSERT_TRUE(start()->openFile("f.c", &file).ok());
    ASSERT_TRUE(file->checkUnchanged().ok());
    if (opening) {
      // Refused at once, or let in where there is no lease (and seen).
      int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    } else {
      timespec set[2] = {{1000, 0}, {1000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), set, 0), 0);
    }
    EXPECT_EQ(file->checkUnchanged(), system_.busy());
  }
  EXPECT_EQ(system_.errorText(system_.busy()), text(EBUSY));
}

// Whether this file system grants this process a write lease.
bool leasesHere(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool granted = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  close(fd);
  return granted;
}

// The entry `name` of `folder`'s listing, described as the walk describes
// the files it selects.
FolderEntry describedEntry(Folder& folder, const std::string& name) {
  std::vector<FolderEntry> entries;
  EXPECT_TRUE(folder.list(&entries).ok());
  for (FolderEntry& entry : entries) {
    if (entry.name != name) continue;
    EXPECT_TRUE(folder.describe(&entry));
    return entry;
  }
  ADD_FAILURE() << name << " is not listed";
  return FolderEntry();
}

// A file opened as its listing described it takes its size from there: a
// change since the listing shows as "busy" in the read that reaches the
// listed end, or, for another file put in its place, before the write.
TEST_F(PosixPlatformTest, FileOpenedAsListedChecksWhatTheListingSaw) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    bool readsAll;   // the listed size reads, to the end
    bool unchanged;  // checkUnchanged passes
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, true, true},
      {"grown",
       [](const std::string& path) {
         std::ofstream(path, std::ios::app) << "X";
       },
       false, false},
      {"shrunk",
       [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 9), 0); },
       false, false},
      {"another file in its place",
       [](const std::string& path) {
         std::ofstream(path + ".new", std::ios::binary) << "abcdefghij";
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = put("f.c", "0123456789");
    timespec set[2] = {{1000000000, 5}, {1100000000, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), set, 0), 0);
    const bool leased = leasesHere(path);
    auto folder = start();
    const FolderEntry listed = describedEntry(*folder, "f.c");
    c.change(path);
    std::unique_ptr<File> file;
    ASSERT_TRUE(folder->openListed(listed, &file).ok());
    if (!leased) {
      // Without a lease the file is asked for all at its open.
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(file->size(), static_cast<uint64_t>(st.st_size));
      continue;
    }
    EXPECT_EQ(file->size(), 10u);
    EXPECT_EQ(file->identity(), listed.identity);
    // In two reads: only the one that reaches the listed end looks past it.
    char buffer[16] = {};
    ASSERT_TRUE(file->read(buffer, 4).ok());
    const Status rest = file->read(buffer + 4, 6);
    if (!c.readsAll) {
      EXPECT_EQ(rest, system_.busy());
      continue;
    }
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(file->read(buffer, 1), nativeStatus(EIO));
    if (!c.unchanged) {
      EXPECT_EQ(file->checkUnchanged(), system_.busy());
      continue;
    }
    ASSERT_TRUE(file->checkUnchanged().ok());
    // The times come with the check, before any write.
    EXPECT_EQ(file->times().values[2], 1100000000);
    EXPECT_EQ(file->times().values[3], 7);
  }
  // An empty file reads as empty, and no more.
  put("e.c", "");
  auto folder = start();
  std::unique_ptr<File> file;
  ASSERT_TRUE(folder->openListed(describedEntry(*folder, "e.c"), &file).ok());
  char byte = 0;
  EXPECT_TRUE(file->read(&byte, 0).ok());
  EXPECT_TRUE(file->checkUnchanged().ok());
  // Nor does a read-only file open through its listing.
  std::string readOnly = put("r.c", "x");
  ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
  const FolderEntry listed = describedEntry(*folder, "r.c");
  EXPECT_TRUE(listed.readOnly);
  EXPECT_EQ(folder->openListed(listed, &file), nativeStatus(EACCES));
}

TEST_F(PosixPlatformTest, ReadOnlyByModeBitsEvenForRoot) {
  std::string path = put("r.c", "x");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  std::unique_ptr<File> file;
  auto folder = start();
  EXPECT_EQ(folder->openFile("r.c", &file), nativeStatus(EACCES));
  // One write bit, for anybody, is enough for root.
  ASSERT_EQ(chmod(path.c_str(), 0420), 0);
  if (geteuid() == 0) {
    ASSERT_TRUE(folder->openFile("r.c", &file).ok());
  }
}

TEST_F(PosixPlatformTest, TextsAndStatuses) {
  EXPECT_EQ(system_.errorText(system_.outOfMemory()), std::strerror(ENOMEM));
  EXPECT_EQ(system_.errorText(system_.tooLarge()), "File too large");
  EXPECT_EQ(system_.errorText(nativeStatus(ENOSPC)), "No space left on device");
  EXPECT_FALSE(system_.errorText(nativeStatus(99999)).empty());
  EXPECT_GE(system_.processorCount(), 1);
  EXPECT_EQ(system_.openStart(folder_ + "/none", nullptr),
            nativeStatus(ENOENT));
}

// Each errno value the tool tells apart has its kind; the rest are other,
// and every status keeps its code for the system's text.
TEST(PosixStatusTest, ErrnoValuesHaveTheirKinds) {
  const struct {
    int code;
    StatusKind kind;
  } cases[] = {
      {0, StatusKind::kOk},
      {EBUSY, StatusKind::kBusy},
      {ENOENT, StatusKind::kNotFound},
      {EACCES, StatusKind::kNoAccess},
      {EPERM, StatusKind::kNoAccess},
      {EFBIG, StatusKind::kTooLarge},
      {ENOMEM, StatusKind::kOutOfMemory},
      {EMFILE, StatusKind::kOutOfHandles},
      {ENFILE, StatusKind::kOutOfHandles},
      {ENOSPC, StatusKind::kDiskFull},
      {EDQUOT, StatusKind::kDiskFull},
      {EEXIST, StatusKind::kNameTaken},
      // Near misses that the retries must not take for their neighbours.
      {EAGAIN, StatusKind::kOther},
      {ETXTBSY, StatusKind::kOther},
      {ENOTDIR, StatusKind::kOther},
      {EROFS, StatusKind::kOther},
      {EIO, StatusKind::kOther},
      {99999, StatusKind::kOther},
  };
  for (const auto& c : cases) {
    Status status = nativeStatus(c.code);
    EXPECT_EQ(status.kind(), c.kind) << c.code;
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.ok(), c.code == 0) << c.code;
  }
  Platform& system = nativePlatform();
  EXPECT_EQ(system.busy(), nativeStatus(EBUSY));
  EXPECT_EQ(system.outOfMemory(), nativeStatus(ENOMEM));
  EXPECT_EQ(system.tooLarge(), nativeStatus(EFBIG));
  EXPECT_EQ(system.nameTaken(), nativeStatus(EEXIST));
}

// A start folder whose path is longer than one call takes.
TEST_F(PosixPlatformTest, LongStartPathOpens) {
  std::string path = folder_;
  int at = open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(at, 0);
  for (int i = 0; i < 120; ++i) {
    std::string name(40, static_cast<char>('a' + i % 26));
    path += "/" + name;
    ASSERT_EQ(mkdirat(at, name.c_str(), 0700), 0);
    int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(at);
    ASSERT_GE(next, 0);
    at = next;
  }
  int file = openat(at, "f.c", O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  close(file);
  close(at);
  std::unique_ptr<Folder> folder;
  ASSERT_TRUE(system_.openStart(path, &folder).ok());
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(folder->list(&entries).ok());
  EXPECT_EQ(names(entries), std::vector<std::string>{"f.c"});
}

// In a child: the first ending signal is recorded, later ones do not
// replace it, a guard holds Ctrl-Z, and endOnSignal ends the process as
// the signal does.
TEST_F(PosixPlatformTest, SignalsAreRecordedAndEndTheProcessOnRequest) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Platform& system = nativePlatform();
    system.catchEndingSignals();
    if (system.caughtSignal() != 0) _exit(10);
    raise(SIGUSR1);
    raise(SIGTERM);
    if (system.caughtSignal() != SIGUSR1) _exit(11);
    {
      auto guard = system.guardWrite();
      raise(SIGTSTP);  // would stop the child here without the guard
      sigset_t pending;
      sigpending(&pending);
      if (!sigismember(&pending, SIGTSTP)) _exit(12);
      signal(SIGTSTP, SIG_IGN);  // not to stop once the guard ends
    }
    system.endOnSignal(system.caughtSignal());
    _exit(13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGUSR1);
}

// Whether process `pid` has a handler for `code`.
bool catches(pid_t pid, int code) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (code - 1) & 1) !=
             0;
    }
  }
  return false;
}

// In a child: a stop signal outside a write stops the process at once, one
// during a write as soon as the write ends; the handler stays set, so that
// each stop signal is held in turn.
TEST_F(PosixPlatformTest, StopSignalsStopTheProcessOnceNoWriteIsInFlight) {
  int marks[2];
  ASSERT_EQ(pipe(marks), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(marks[0]);
    Platform& system = nativePlatform();
    system.catchEndingSignals();
    raise(SIGTSTP);  // stops here
    {
      auto guard = system.guardWrite();
      raise(SIGTSTP);  // held
      if (write(marks[1], "w", 1) != 1) _exit(10);
    }  // stops here
    if (write(marks[1], "e", 1) != 1) _exit(11);
    _exit(0);
  }
  close(marks[1]);
  char got[4] = {};
  int status = 0;
  for (const char* before : {"", "w"}) {
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << before;
    EXPECT_EQ(WSTOPSIG(status), SIGSTOP);
    EXPECT_TRUE(catches(child, SIGTSTP)) << before;
    if (*before != '\0') {
      ASSERT_EQ(read(marks[0], got, sizeof got), 1);
      EXPECT_EQ(got[0], *before);
    }
    kill(child, SIGCONT);
  }
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(read(marks[0], got, sizeof got), 1);
  EXPECT_EQ(got[0], 'e');
  close(marks[0]);
}

// Closed standard descriptors are opened on the null device, so nothing
// opened later takes their place.
TEST_F(PosixPlatformTest, ClosedStandardDescriptorsAreFilled) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(1);
    close(2);
    nativePlatform().secureStandardHandles();
    struct stat out, null;
    if (fstat(1, &out) != 0 || fstat(2, &out) != 0 ||
        stat("/dev/null", &null) != 0)
      _exit(1);
    if (out.st_rdev != null.st_rdev) _exit(2);
    int next = open("/dev/null", O_RDONLY);
    _exit(next > 2 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tesvo
