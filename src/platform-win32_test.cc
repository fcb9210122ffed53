// The Windows backend against real files in a temporary folder.
#include "platform-win32.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

// Wine exports this from its ntdll; Windows does not.
bool underWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class Win32PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Named after the test alone: a death test's child process runs the
    // test again and must work in the same folder.
    dir_ = fs::temp_directory_path() / (std::string("tesvo-win32-") + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    folder_ = dir_.string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
    return folder_ + "\\" + name;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Every entry the search of `pattern` delivers, "." and ".." included.
  std::vector<FindRecord> find(const std::string& pattern) {
    std::vector<FindRecord> found;
    FindRecord record;
    SearchHandle search = nullptr;
    if (!backend_.findFirst(folder_, pattern, &record, &search)) return found;
    do found.push_back(record);
    while (backend_.findNext(search, &record));
    backend_.findClose(search);
    return found;
  }
  std::set<std::string> names(const std::string& pattern) {
    std::set<std::string> result;
    for (const FindRecord& r : find(pattern)) result.insert(r.name);
    return result;
  }

  Platform& backend_ = nativePlatform();
  fs::path dir_;
  std::string folder_;
};

TEST_F(Win32PlatformTest, SearchMatchesWildcardsWithoutRegardToCase) {
  write("a.c", "12345");
  write("B.C", "");
  write("a.cpp", "");
  write("noext", "");
  fs::create_directory(dir_ / "sub");
  struct Case {
    const char* pattern;
    std::set<std::string> expected;
  } cases[] = {
      {"*.c", {"a.c", "B.C"}},
      {"*.C", {"a.c", "B.C"}},
      {"?.cpp", {"a.cpp"}},
      {"*.*", {".", "..", "a.c", "B.C", "a.cpp", "noext", "sub"}},
      {"*.txt", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, names(c.pattern)) << c.pattern;

  for (const FindRecord& r : find("*.*")) {
    if (r.name == "a.c") {
      EXPECT_EQ(5u, r.sizeLow);
      EXPECT_EQ(0u, r.sizeHigh);
      EXPECT_NE(0u, r.attributes & (kAttributeArchive | kAttributeNormal));
    } else if (r.name == "sub") {
      EXPECT_NE(0u, r.attributes & kAttributeDirectory);
    }
  }
}

TEST_F(Win32PlatformTest, SearchInMissingFolderFails) {
  FindRecord record;
  SearchHandle search = nullptr;
  EXPECT_FALSE(backend_.findFirst(folder_ + "\\missing", "*.*", &record, &search));
}

TEST_F(Win32PlatformTest, RewritesInPlaceAndCutsToTheNewLength) {
  std::string path = write("f.c", "old content here");
  FileHandle file = nullptr;
  ASSERT_TRUE(backend_.openExclusive(path, &file));
  uint64_t size = 0;
  ASSERT_TRUE(backend_.fileSize(file, &size));
  EXPECT_EQ(16u, size);
  std::string content(16, '\0');
  ASSERT_TRUE(backend_.readAll(file, &content[0], 16));
  EXPECT_EQ("old content here", content);
  // Asking for more than the file holds is a failure, not a silent short read.
  char extra;
  EXPECT_FALSE(backend_.readAll(file, &extra, 1));
  EXPECT_EQ(errorCodeText(ERROR_HANDLE_EOF), backend_.lastErrorText());

  EXPECT_TRUE(backend_.reserve(file, 16, 3));
  ASSERT_TRUE(backend_.seekStart(file));
  ASSERT_TRUE(backend_.writeAll(file, "new", 3));
  ASSERT_TRUE(backend_.truncateHere(file));
  backend_.close(file);
  EXPECT_EQ("new", read("f.c"));

  // Growing works the same way, and an empty write leaves an empty file.
  ASSERT_TRUE(backend_.openExclusive(path, &file));
  ASSERT_TRUE(backend_.seekStart(file));
  ASSERT_TRUE(backend_.writeAll(file, "a longer text", 13));
  ASSERT_TRUE(backend_.truncateHere(file));
  backend_.close(file);
  EXPECT_EQ("a longer text", read("f.c"));
  ASSERT_TRUE(backend_.openExclusive(path, &file));
  ASSERT_TRUE(backend_.writeAll(file, "", 0));
  ASSERT_TRUE(backend_.truncateHere(file));
  backend_.close(file);
  EXPECT_EQ("", read("f.c"));
}

TEST_F(Win32PlatformTest, ReserveAsksForRoomWithoutChangingTheFile) {
  std::string path = write("r.c", "0123456789");
  FileHandle file = nullptr;
  ASSERT_TRUE(backend_.openExclusive(path, &file));
  EXPECT_TRUE(backend_.reserve(file, 10, 4));
  EXPECT_TRUE(backend_.reserve(file, 10, 1 << 20));
  uint64_t size = 0;
  EXPECT_TRUE(backend_.fileSize(file, &size));
  EXPECT_EQ(10u, size);
  bool refused = !backend_.reserve(file, 10, uint64_t{1} << 60);
  std::string text = backend_.lastErrorText();
  backend_.close(file);
  EXPECT_EQ("0123456789", read("r.c"));
  if (underWine()) GTEST_SKIP() << "not checkable under Wine: no advance allocation";
  EXPECT_TRUE(refused);
  EXPECT_EQ(errorCodeText(ERROR_DISK_FULL), text);
}

TEST_F(Win32PlatformTest, CtrlCDuringAWriteEndsTheRunOnlyAfterTheClose) {
  EXPECT_FALSE(holdsConsoleEvent(CTRL_C_EVENT));
  std::string path = write("w.c", "old");
  EXPECT_EXIT(
      {
        FileHandle file = nullptr;
        if (!backend_.openExclusive(path, &file)) std::exit(1);
        if (!backend_.reserve(file, 3, 5)) std::exit(2);
        if (!holdsConsoleEvent(CTRL_C_EVENT)) std::exit(3);
        if (!backend_.seekStart(file) || !backend_.writeAll(file, "newer", 5)) std::exit(4);
        backend_.close(file);
        std::exit(0);
      },
      ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
  EXPECT_EQ("newer", read("w.c"));
  // Outside a write the event takes its usual course.
  EXPECT_FALSE(holdsConsoleEvent(CTRL_C_EVENT));
}

TEST_F(Win32PlatformTest, OpenFailuresGiveTheSystemText) {
  fs::create_directory(dir_ / "folder.c");
  struct Case {
    std::string path;
    DWORD error;
  } cases[] = {
      {folder_ + "\\missing.c", ERROR_FILE_NOT_FOUND},
      {folder_ + "\\folder.c", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    FileHandle file = nullptr;
    EXPECT_FALSE(backend_.openExclusive(c.path, &file)) << c.path;
    std::string text = backend_.lastErrorText();
    EXPECT_EQ(errorCodeText(c.error), text) << c.path;
  }
}

TEST_F(Win32PlatformTest, OpenIsExclusiveBothWays) {
  std::string path = write("held.c", "x");
  HANDLE other = CreateFileA(path.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, other);
  FileHandle file = nullptr;
  EXPECT_FALSE(backend_.openExclusive(path, &file));
  EXPECT_EQ(errorCodeText(ERROR_SHARING_VIOLATION), backend_.lastErrorText());
  CloseHandle(other);

  ASSERT_TRUE(backend_.openExclusive(path, &file));
  other = CreateFileA(path.c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(INVALID_HANDLE_VALUE, other);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  backend_.close(file);
}

TEST_F(Win32PlatformTest, ErrorOfTheFailedCallOutlivesLaterSuccesses) {
  std::string path = write("ok.c", "abc");
  FileHandle file = nullptr;
  EXPECT_FALSE(backend_.openExclusive(folder_ + "\\missing.c", &file));
  ASSERT_TRUE(backend_.openExclusive(path, &file));
  uint64_t size = 0;
  EXPECT_TRUE(backend_.fileSize(file, &size));
  EXPECT_TRUE(backend_.seekStart(file));
  backend_.close(file);
  EXPECT_EQ(errorCodeText(ERROR_FILE_NOT_FOUND), backend_.lastErrorText());
}

TEST_F(Win32PlatformTest, DeviceNamesAreNotOpened) {
  // These names reach a device, whatever folder they are put in.
  for (const char* name : {"nul.c", "Aux.c", "com1.c", "con.c", "LPT1 .h", "prn"}) {
    FileHandle file = nullptr;
    EXPECT_FALSE(backend_.openExclusive(folder_ + "\\" + name, &file)) << name;
  }
}

TEST_F(Win32PlatformTest, PutsAllThreeTimesBack) {
  std::string path = write("t.c", "x");
  FileHandle file = nullptr;
  ASSERT_TRUE(backend_.openExclusive(path, &file));
  FileTimes chosen;
  chosen.values[0] = 130000000000000000;  // 2012
  chosen.values[1] = 131000000000000000;  // 2016
  chosen.values[2] = 132000000000000000;  // 2019
  ASSERT_TRUE(backend_.setTimes(file, chosen));
  backend_.close(file);

  // Read them back through a plain handle: under Wine the device check of
  // openExclusive counts as an access and moves the access time.
  HANDLE plain = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, plain);
  FileTimes got;
  EXPECT_TRUE(backend_.getTimes(plain, &got));
  CloseHandle(plain);
  EXPECT_EQ(chosen.values[1], got.values[1]);
  EXPECT_EQ(chosen.values[2], got.values[2]);
  if (underWine()) GTEST_SKIP() << "not checkable under Wine: no stored creation time";
  EXPECT_EQ(chosen.values[0], got.values[0]);
}

TEST_F(Win32PlatformTest, CurrentFolderHasNoTrailingSeparatorBelowTheRoot) {
  std::string saved;
  ASSERT_TRUE(backend_.currentFolder(&saved));
  ASSERT_TRUE(SetCurrentDirectoryA(folder_.c_str()));
  std::string got;
  EXPECT_TRUE(backend_.currentFolder(&got));
  SetCurrentDirectoryA(saved.c_str());
  EXPECT_EQ(0, _stricmp(folder_.c_str(), got.c_str())) << got;
}

// A pipe delivers what has been written so far, so reads come back short.
TEST(Win32PipeTest, ReadAllLoopsOverShortReadsAndFailsWhenTheDataEnds) {
  HANDLE reader, writer;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
  Platform& backend = nativePlatform();
  ASSERT_TRUE(backend.writeAll(writer, "abc", 3));
  std::thread late([&] { backend.writeAll(writer, "defg", 4); });
  char buffer[8] = {};
  EXPECT_TRUE(backend.readAll(reader, buffer, 7));
  late.join();
  EXPECT_STREQ("abcdefg", buffer);

  ASSERT_TRUE(backend.writeAll(writer, "xy", 2));
  CloseHandle(writer);
  EXPECT_FALSE(backend.readAll(reader, buffer, 7));
  EXPECT_EQ(errorCodeText(ERROR_BROKEN_PIPE), backend.lastErrorText());
  CloseHandle(reader);
}

// Calls that make no sense on a pipe fail for real; each failure is seen
// (not taken for success) and reported with the error of that call.
TEST(Win32PipeTest, FileCallsOnAPipeFailWithTheirOwnError) {
  HANDLE reader, writer;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
  Platform& backend = nativePlatform();
  uint64_t size = 0;
  auto expectFailure = [&](const char* name, bool ok) {
    DWORD error = GetLastError();
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(errorCodeText(error), backend.lastErrorText()) << name;
  };
  expectFailure("fileSize", backend.fileSize(writer, &size));
  expectFailure("seekStart", backend.seekStart(writer));
  expectFailure("truncateHere", backend.truncateHere(writer));
  CloseHandle(reader);
  CloseHandle(writer);
}

TEST(Win32ErrorTextTest, TextIsKeptAsDeliveredOrReplacedByTheNumber) {
  std::string text = errorCodeText(ERROR_FILE_NOT_FOUND);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ("\r\n", text.substr(text.size() - 2));  // the system's own line end
  EXPECT_EQ(errorCodeText(ERROR_NOT_ENOUGH_MEMORY), nativePlatform().outOfMemoryText());
  // A code the system has no text for.
  EXPECT_EQ("error 3758096385", errorCodeText(0xE0000001u));
}

TEST(Win32ListedAttributesTest, LinksAreNeitherFilesNorFolders) {
  const uint32_t kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  struct Case {
    uint32_t attributes;
    uint32_t tag;
    uint32_t listed;
  } cases[] = {
      {kAttributeArchive, 0, kAttributeArchive},
      {kAttributeArchive, IO_REPARSE_TAG_SYMLINK, kAttributeArchive},  // no reparse bit
      {kReparse | kAttributeArchive, IO_REPARSE_TAG_SYMLINK, kReparse},
      {kReparse | kAttributeDirectory, IO_REPARSE_TAG_MOUNT_POINT, kReparse},
      {kReparse | kAttributeDirectory | FILE_ATTRIBUTE_HIDDEN, IO_REPARSE_TAG_SYMLINK,
       kReparse | FILE_ATTRIBUTE_HIDDEN},
      {kReparse | kAttributeArchive, 0xA000001D, kReparse},  // a WSL link
      // Other reparse points hold the file's own data: cloud placeholders,
      // deduplicated and compressed files stay files.
      {kReparse | kAttributeArchive, 0x9000001A, kReparse | kAttributeArchive},
      {kReparse | kAttributeArchive, IO_REPARSE_TAG_DEDUP, kReparse | kAttributeArchive},
      {kReparse | kAttributeArchive, 0x80000017, kReparse | kAttributeArchive},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.listed, listedAttributes(c.attributes, c.tag))
        << std::hex << c.attributes << " " << c.tag;
  }
}

TEST(Win32FormatLineTest, ArgumentIsCutSoTheLineFits) {
  char buffer[1024];
  std::string longArgument(2000, 'x');
  nativePlatform().formatLine(buffer, sizeof buffer, "Error : %s", longArgument.c_str());
  EXPECT_EQ("Error : " + std::string(1015, 'x'), buffer);
  nativePlatform().formatLine(buffer, 8, "ab%scd", "12345");
  EXPECT_EQ("ab123cd", std::string(buffer));
  nativePlatform().formatLine(buffer, sizeof buffer, "%s!", "100% sure");
  EXPECT_EQ("100% sure!", std::string(buffer));
}

}  // namespace
}  // namespace tesvo
