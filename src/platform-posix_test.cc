// The POSIX backend against real files in a temporary folder.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

using Listed = std::vector<std::pair<std::string, FindRecord>>;

Listed search(const std::string& folder, const std::string& pattern,
              bool namesOnly = false) {
  Platform& system = nativePlatform();
  Listed found;
  FindRecord record;
  SearchHandle handle = nullptr;
  bool first = namesOnly ? system.findFirstNames(folder, pattern, &record, &handle)
                         : system.findFirst(folder, pattern, &record, &handle);
  if (!first) return found;
  do {
    found.emplace_back(record.name, record);
  } while (system.findNext(handle, &record));
  system.findClose(handle);
  return found;
}

std::vector<std::string> names(const Listed& listed) {
  std::vector<std::string> out;
  for (const auto& entry : listed) out.push_back(entry.first);
  return out;
}

class PosixPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("tesvo-posix-" + std::to_string(getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    folder_ = dir_.string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string put(const std::string& name, const std::string& content) {
    std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
  std::string folder_;
};

TEST_F(PosixPlatformTest, ListingIsInByteOrderAndMatchedLikeWindows) {
  for (const char* name : {"b.c", "B.c", "a.C", ".hidden.c", "noext", "\xe9.c"}) {
    put(name, "x");
  }
  fs::create_directory(dir_ / "sub.c");
  const std::vector<std::string> all = {".",   "..",   ".hidden.c", "B.c", "a.C",
                                        "b.c", "noext", "sub.c",    "\xe9.c"};
  // "*.*" is every entry, names without a dot included; "*" matches a
  // leading dot; case counts.
  EXPECT_EQ(names(search(folder_, "*.*")), all);
  EXPECT_EQ(names(search(folder_, "*")), all);
  Listed namesOnly = search(folder_, "*.*", true);
  EXPECT_EQ(names(namesOnly), all);
  EXPECT_EQ(namesOnly[7].second.attributes, kAttributeDirectory);  // sub.c
  EXPECT_EQ(names(search(folder_, "*.c")),
            (std::vector<std::string>{".hidden.c", "B.c", "b.c", "sub.c", "\xe9.c"}));
  EXPECT_EQ(names(search(folder_, "?.C")), std::vector<std::string>{"a.C"});
  EXPECT_TRUE(search(folder_, "*.h").empty());
  EXPECT_TRUE(search(folder_ + "/missing", "*.*").empty());
}

TEST_F(PosixPlatformTest, AttributesAndSizesWithoutFollowingLinks) {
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
  Listed listed = search(folder_, "*.c");
  ASSERT_EQ(names(listed), (std::vector<std::string>{"big.c", "dir.c", "dirlink.c",
                                                     "fifo.c", "file.c", "link.c"}));
  auto attributes = [&](size_t i) { return listed[i].second.attributes; };
  EXPECT_EQ(attributes(0), kAttributeArchive);
  EXPECT_EQ(listed[0].second.sizeHigh, 1u);
  EXPECT_EQ(listed[0].second.sizeLow, 7u);
  EXPECT_EQ(attributes(1), kAttributeDirectory);
  EXPECT_EQ(attributes(2), 0u);
  EXPECT_EQ(attributes(3), 0u);
  EXPECT_EQ(attributes(4), kAttributeArchive);
  EXPECT_EQ(listed[4].second.sizeLow, 5u);
  EXPECT_EQ(attributes(5), 0u);
}

// A folder is read once: every search of it is served from that listing
// until another folder is searched.
TEST_F(PosixPlatformTest, OneListingServesEverySearchOfAFolder) {
  put("a.c", "x");
  put("gone.c", "x");
  ASSERT_TRUE(search(folder_, "*.h").empty());
  put("late.c", "x");
  fs::remove(dir_ / "gone.c");
  // Gone since the listing: passed over, as if never listed.
  EXPECT_EQ(names(search(folder_, "*.c")), std::vector<std::string>{"a.c"});
  search(folder_ + "/..", "*.*");
  EXPECT_EQ(names(search(folder_, "*.c")), (std::vector<std::string>{"a.c", "late.c"}));
}

// The run started in "/" hands over "" once the trailing separator is gone.
TEST_F(PosixPlatformTest, EmptyFolderIsTheRoot) {
  std::vector<std::string> expected;
  DIR* dir = opendir("/");
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = readdir(dir)) expected.push_back(entry->d_name);
  closedir(dir);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(search("", "*.*")), expected);
}

TEST_F(PosixPlatformTest, OnlyRegularFilesOpenAndOpenNeverBlocks) {
  Platform& system = nativePlatform();
  put("file.c", "x");
  fs::create_directory(dir_ / "dir.c");
  ASSERT_EQ(mkfifo((folder_ + "/fifo.c").c_str(), 0600), 0);
  fs::create_symlink("file.c", dir_ / "link.c");
  const std::pair<const char*, int> refused[] = {
      {"dir.c", EISDIR}, {"fifo.c", EINVAL}, {"link.c", ELOOP}, {"none.c", ENOENT}};
  for (const auto& [name, code] : refused) {
    SCOPED_TRACE(name);
    FileHandle file = nullptr;
    EXPECT_FALSE(system.openExclusive(folder_ + "/" + name, &file));
    EXPECT_EQ(system.lastErrorText(), std::strerror(code));
  }
}

TEST_F(PosixPlatformTest, ReadWriteCutAndTimesToTheNanosecond) {
  Platform& system = nativePlatform();
  std::string path = put("f.c", "0123456789");
  FileHandle file = nullptr;
  ASSERT_TRUE(system.openExclusive(path, &file));
  uint64_t size = 0;
  ASSERT_TRUE(system.fileSize(file, &size));
  EXPECT_EQ(size, 10u);
  char buffer[16] = {};
  ASSERT_TRUE(system.readAll(file, buffer, 10));
  EXPECT_STREQ(buffer, "0123456789");
  // Past the end: a failure with a text, not a short success.
  EXPECT_FALSE(system.readAll(file, buffer, 1));
  EXPECT_EQ(system.lastErrorText(), std::strerror(EIO));

  FileTimes times;
  times.values[0] = 1000000000;
  times.values[1] = 123456789;
  times.values[2] = 1100000000;
  times.values[3] = 987654321;
  ASSERT_TRUE(system.reserve(file, 10, 4));
  ASSERT_TRUE(system.seekStart(file));
  ASSERT_TRUE(system.writeAll(file, "abcd", 4));
  ASSERT_TRUE(system.truncateHere(file));
  ASSERT_TRUE(system.setTimes(file, times));
  FileTimes read;
  ASSERT_TRUE(system.getTimes(file, &read));
  system.close(file);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read.values[i], times.values[i]) << i;
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcd");
}

TEST_F(PosixPlatformTest, ReadOnlyByModeBitsEvenForRoot) {
  Platform& system = nativePlatform();
  std::string path = put("r.c", "x");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  FileHandle file = nullptr;
  EXPECT_FALSE(system.openExclusive(path, &file));
  EXPECT_EQ(system.lastErrorText(), std::strerror(EACCES));
  // One write bit, for anybody, is enough for root.
  ASSERT_EQ(chmod(path.c_str(), 0420), 0);
  if (geteuid() == 0) {
    ASSERT_TRUE(system.openExclusive(path, &file));
    system.close(file);
  }
}

}  // namespace
}  // namespace tesvo
