// The Windows backend against real files in a temporary folder.
#include "platform-win32.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Status code(DWORD value) { return nativeStatus(value); }

class Win32PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Named after the test alone: a death test's child process runs the
    // test again and must work in the same folder.
    dir_ = fs::temp_directory_path() /
           (std::string("tesvo-win32-") + info->name());
    removeTree(extended());
    fs::create_directories(dir_);
    folder_ = dir_.string();
  }
  void TearDown() override { removeTree(extended()); }

  // The folder as a "\\?\" path: some trees below it are deeper than
  // MAX_PATH, which the C++ library's calls do not reach.
  std::wstring extended() const { return L"\\\\?\\" + dir_.wstring(); }
  static void removeTree(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring below = path + L"\\" + name;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          removeTree(below);
        } else {
          SetFileAttributesW(below.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(below.c_str());
        }
      } while (FindNextFileW(search, &data));
      FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
  }

  void write(const fs::path& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  std::string read(const fs::path& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<Folder> start() {
    std::unique_ptr<Folder> folder;
    Status status = backend_.openStart(folder_, &folder);
    EXPECT_TRUE(status.ok()) << backend_.errorText(status);
    return folder;
  }
  std::map<std::string, FolderEntry> list(Folder& folder) {
    std::vector<FolderEntry> entries;
    Status status = folder.list(&entries);
    EXPECT_TRUE(status.ok()) << backend_.errorText(status);
    std::map<std::string, FolderEntry> byName;
    for (const FolderEntry& e : entries) byName[e.name] = e;
    EXPECT_EQ(entries.size(), byName.size()) << "names repeat";
    return byName;
  }
  std::unique_ptr<File> open(Folder& folder, const std::string& name) {
    std::unique_ptr<File> file;
    Status status = folder.openFile(name, &file);
    EXPECT_TRUE(status.ok()) << name << ": " << backend_.errorText(status);
    return file;
  }

  Platform& backend_ = nativePlatform();
  fs::path dir_;
  std::string folder_;
};

TEST_F(Win32PlatformTest, ListingAppliesTheAttributeRule) {
  write("a.c", "12345");
  write("noext", "");
  fs::create_directory(dir_ / "sub");
  fs::create_directory(dir_ / "arch.c");
  SetFileAttributesW((dir_ / "arch.c").c_str(),
                     FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE);
  auto folder = start();
  ASSERT_TRUE(folder);
  auto entries = list(*folder);
  EXPECT_EQ(0u, entries.count(".") + entries.count(".."));
  EXPECT_EQ(4u, entries.size());
  EXPECT_TRUE(entries["a.c"].isFile);
  EXPECT_FALSE(entries["a.c"].isFolder);
  EXPECT_EQ(5u, entries["a.c"].size);
  EXPECT_TRUE(entries["noext"].isFile);
  EXPECT_TRUE(entries["sub"].isFolder);
  EXPECT_FALSE(entries["sub"].isFile);
  EXPECT_TRUE(entries["arch.c"].isFolder);
  // Wine keeps no archive bit on folders.
  if (!underWine()) {
    EXPECT_TRUE(entries["arch.c"].isFile);
  }
}

TEST(Win32AttributesTest, LinksAreNeitherFilesNorFolders) {
  const uint32_t kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  const uint32_t kArchive = FILE_ATTRIBUTE_ARCHIVE;
  const uint32_t kFolder = FILE_ATTRIBUTE_DIRECTORY;
  struct Case {
    uint32_t attributes;
    uint32_t tag;
    bool isFile;
    bool isFolder;
  } cases[] = {
      {kArchive, 0, true, false},
      {FILE_ATTRIBUTE_NORMAL, 0, true, false},
      {kArchive | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, 0, true,
       false},
      {FILE_ATTRIBUTE_READONLY, 0, false, false},
      {kFolder, 0, false, true},
      {kFolder | kArchive, 0, true, true},
      {kArchive, IO_REPARSE_TAG_SYMLINK, true, false},  // no reparse bit
      {kReparse | kArchive, IO_REPARSE_TAG_SYMLINK, false, false},
      {kReparse | kFolder, IO_REPARSE_TAG_MOUNT_POINT, false, false},
      {kReparse | kFolder, 0, false, false},            // Wine's Unix link
      {kReparse | kArchive, 0xA000001D, false, false},  // a WSL link
      // Neither links nor data: a Unix socket, WSL's FIFO, character and
      // block devices, an app execution alias.
      {kReparse | kArchive, 0x80000023, false, false},
      {kReparse | kArchive, 0x80000024, false, false},
      {kReparse | kArchive, 0x80000025, false, false},
      {kReparse | kArchive, 0x80000026, false, false},
      {kReparse | kArchive, 0x8000001B, false, false},
      // Other reparse points hold the file's own data: cloud placeholders,
      // deduplicated and compressed files stay what they are.
      {kReparse | kArchive, 0x9000001A, true, false},
      {kReparse | kArchive, IO_REPARSE_TAG_DEDUP, true, false},
      {kReparse | kFolder, 0x9000601A, false, true},
  };
  for (const Case& c : cases) {
    FolderEntry entry;
    entry.isFile = entry.isFolder = true;
    applyAttributes(c.attributes, c.tag, &entry);
    EXPECT_EQ(c.isFile, entry.isFile)
        << std::hex << c.attributes << " " << c.tag;
    EXPECT_EQ(c.isFolder, entry.isFolder)
        << std::hex << c.attributes << " " << c.tag;
  }
}

TEST(Win32MatchTest, FindFirstFilesWildcardRule) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*.c", "a.c", true},
      {"*.c", "B.C", true},
      {"*.C", "b.c", true},
      {"*.c", "a.cpp", false},
      {"*.c", "a.b.c", true},
      {"*.c", "c", false},
      {"?.cpp", "a.cpp", true},
      {"?.cpp", "ab.cpp", false},
      {"*.*", "noext", true},
      {"*.*", ".gitignore", true},
      {"*", "a.b", true},
      {"*.", "noext", true},
      {"*.", "a.c", false},
      {"x.*", "x", true},
      {"x.*", "x.h", true},
      {"x.*", "xy", false},
      // "?" takes one character, or none before a "." and at the end.
      {"a?", "a", true},
      {"a?", "ab", true},
      {"a?", "abc", false},
      {"a??.c", "a.c", true},
      {"a?c", "a.c", false},
      {"*.c*", "a.cpp.h", true},
      {"*.h", "x.h.c", false},
      {"make*", "Makefile", true},
      {"*.asm", "boot.ASM", true},
      {"abc", "ABC", true},
      {"abc", "abcd", false},
      {"", "", true},
      // The pattern is in the code page, the name UTF-8: both compare as
      // the characters they make up, without regard to case.
      {"\xc9*.c", "\xc3\xa9t\xc3\xa9.c", underWine() || GetACP() == 1252},
      {"*.c", "\xc3\xa9t\xc3\xa9.c", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.matches, nativePlatform().nameMatches(c.pattern, c.name))
        << c.pattern << " " << c.name;
  }
}

TEST_F(Win32PlatformTest, OpenFailuresGiveTheSystemError) {
  fs::create_directory(dir_ / "folder.c");
  write("file.c", "x");
  write("ro.c", "x");
  ASSERT_TRUE(
      SetFileAttributesW((dir_ / "ro.c").c_str(), FILE_ATTRIBUTE_READONLY));
  auto folder = start();
  ASSERT_TRUE(folder);
  struct Case {
    const char* name;
    DWORD error;
  } cases[] = {
      {"missing.c", ERROR_FILE_NOT_FOUND}, {"folder.c", ERROR_ACCESS_DENIED},
      {"ro.c", ERROR_ACCESS_DENIED},       {"..", ERROR_INVALID_NAME},
      {"folder.c\\x", ERROR_INVALID_NAME}, {"x?.c", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    std::unique_ptr<File> file;
    Status status = folder->openFile(c.name, &file);
    EXPECT_EQ(code(c.error), status)
        << c.name << ": " << backend_.errorText(status);
    EXPECT_FALSE(file) << c.name;
  }
  std::unique_ptr<Folder> sub;
  EXPECT_EQ(code(ERROR_DIRECTORY), folder->openFolder("file.c", &sub));
  Status missing = folder->openFolder("missing", &sub);
  EXPECT_TRUE(missing == code(ERROR_FILE_NOT_FOUND) ||
              missing == code(ERROR_PATH_NOT_FOUND))
      << backend_.errorText(missing);
  EXPECT_FALSE(sub);
  EXPECT_FALSE(backend_.openStart(folder_ + "\\missing", &sub).ok());
}

TEST_F(Win32PlatformTest, RewritesInPlaceAndCutsToTheNewLength) {
  write("f.c", "old content here");
  auto folder = start();
  ASSERT_TRUE(folder);
  {
    auto file = open(*folder, "f.c");
    ASSERT_TRUE(file);
    EXPECT_EQ(16u, file->size());
    std::string content(16, '\0');
    ASSERT_TRUE(file->read(&content[0], 16).ok());
    EXPECT_EQ("old content here", content);
    // Asking for more than the file holds is a failure, not a short read.
    char extra;
    EXPECT_EQ(code(ERROR_HANDLE_EOF), file->read(&extra, 1));
    EXPECT_TRUE(file->checkUnchanged().ok());
    EXPECT_TRUE(file->reserve(16, 3).ok());
    ASSERT_TRUE(file->seekStart().ok());
    ASSERT_TRUE(file->write("new", 3).ok());
    ASSERT_TRUE(file->truncateHere().ok());
  }
  EXPECT_EQ("new", read("f.c"));
  {
    auto file = open(*folder, "f.c");
    ASSERT_TRUE(file);
    EXPECT_EQ(3u, file->size());
    ASSERT_TRUE(file->write("a longer text", 13).ok());
  }
  EXPECT_EQ("a longer text", read("f.c"));
  {
    auto file = open(*folder, "f.c");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("", 0).ok());
    ASSERT_TRUE(file->truncateHere().ok());
  }
  EXPECT_EQ("", read("f.c"));
  // Writes go in pieces: one of several pieces and a part lands whole.
  std::string large((9 << 20) + 7, '\0');
  for (size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>('a' + i % 23);
  {
    auto file = open(*folder, "f.c");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(large.data(), large.size()).ok());
  }
  EXPECT_TRUE(read("f.c") == large);
}

TEST_F(Win32PlatformTest, ReserveAsksForRoomWithoutChangingTheFile) {
  write("r.c", "0123456789");
  auto folder = start();
  ASSERT_TRUE(folder);
  Status refused;
  {
    auto file = open(*folder, "r.c");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->reserve(10, 4).ok());
    EXPECT_TRUE(file->reserve(10, 1 << 20).ok());
    refused = file->reserve(10, uint64_t{1} << 60);
  }
  EXPECT_EQ("0123456789", read("r.c"));
  if (underWine())
    GTEST_SKIP() << "not checkable under Wine: no advance allocation";
  EXPECT_EQ(code(ERROR_DISK_FULL), refused);
}

TEST_F(Win32PlatformTest, OpenIsExclusiveBothWays) {
  write("held.c", "x");
  auto folder = start();
  ASSERT_TRUE(folder);
  const std::wstring path = (dir_ / "held.c").wstring();
  HANDLE other =
      CreateFileW(path.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, other);
  std::unique_ptr<File> file;
  EXPECT_EQ(backend_.busy(), folder->openFile("held.c", &file));
  CloseHandle(other);

  file = open(*folder, "held.c");
  ASSERT_TRUE(file);
  other = CreateFileW(path.c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(INVALID_HANDLE_VALUE, other);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
}

TEST_F(Win32PlatformTest, DeviceNamesAreNotOpened) {
  // The path the run would print names a device, whatever the folder holds.
  const char* names[] = {
      "nul.c",         "Aux.c",         "com1.c",     "con.c",    "LPT1 .h",
      "prn",           "COM0.c",        "lpt9",       "conin$.c", "CONOUT$",
      "com\xc2\xb9.c", "LPT\xc2\xb2.h", "com\xc2\xb3"};
  // Four letters after COM or LPT make no device.
  const char* files[] = {"comm.c", "COMP.h",  "coma.c",
                         "lpt_.c", "com10.c", "lpt.c"};
  for (const char* name : files) write(name, "x");
  auto folder = start();
  ASSERT_TRUE(folder);
  for (const char* name : names) {
    std::unique_ptr<File> file;
    EXPECT_EQ(code(ERROR_INVALID_NAME), folder->openFile(name, &file)) << name;
  }
  for (const char* name : files) EXPECT_TRUE(open(*folder, name)) << name;
}

TEST_F(Win32PlatformTest, TimesAndIdentityAreTakenAtTheOpen) {
  write("t.c", "x");
  write("u.c", "y");
  auto folder = start();
  ASSERT_TRUE(folder);
  FileTimes chosen;
  chosen.values[0] = 130000000000000000;  // 2012
  chosen.values[1] = 131000000000000000;  // 2016
  chosen.values[2] = 132000000000000000;  // 2019
  FileIdentity first;
  {
    auto file = open(*folder, "t.c");
    ASSERT_TRUE(file);
    first = file->identity();
    ASSERT_TRUE(file->setTimes(chosen).ok());
  }
  auto file = open(*folder, "t.c");
  ASSERT_TRUE(file);
  EXPECT_EQ(first, file->identity());
  EXPECT_NE(first, open(*folder, "u.c")->identity());
  // The read that follows the open does not move what was taken.
  char byte;
  ASSERT_TRUE(file->read(&byte, 1).ok());
  EXPECT_EQ(chosen.values[1], file->times().values[1]);
  EXPECT_EQ(chosen.values[2], file->times().values[2]);
  if (underWine())
    GTEST_SKIP() << "not checkable under Wine: no stored creation time";
  EXPECT_EQ(chosen.values[0], file->times().values[0]);
}

TEST_F(Win32PlatformTest, ListingCarriesTheIdentityOfTheOpen) {
  write("a.c", "x");
  write("b.c", "y");
  ASSERT_TRUE(CreateHardLinkW((dir_ / "a2.c").c_str(), (dir_ / "a.c").c_str(),
                              nullptr));
  fs::create_directory(dir_ / "sub");
  auto folder = start();
  ASSERT_TRUE(folder);
  auto entries = list(*folder);
  ASSERT_EQ(4u, entries.size());
  for (const char* name : {"a.c", "a2.c", "b.c"}) {
    auto file = open(*folder, name);
    ASSERT_TRUE(file) << name;
    EXPECT_NE(FileIdentity(), file->identity()) << name;
    EXPECT_EQ(file->identity(), entries[name].identity) << name;
  }
  EXPECT_EQ(entries["a.c"].identity, entries["a2.c"].identity);
  EXPECT_NE(entries["a.c"].identity, entries["b.c"].identity);
  // Only files carry one.
  EXPECT_EQ(FileIdentity(), entries["sub"].identity);
}

TEST_F(Win32PlatformTest, NamesTheCodePageCannotShowOpenTheListedFile) {
  // Under code page 1252, "połka.c" best-fits to "polka.c", which is
  // another file here; the emoji has no form in any ANSI code page.
  // The two CJK names both show as "?.c" in code page 1252.
  const std::wstring names[] = {L"po\u0142ka.c", L"polka.c", L"\U0001F600.c",
                                L"\u4e2d.c", L"\u6587.c"};
  for (const std::wstring& name : names) {
    std::ofstream(dir_ / name, std::ios::binary) << fs::path(name).u8string();
  }
  auto folder = start();
  ASSERT_TRUE(folder);
  auto entries = list(*folder);
  ASSERT_EQ(5u, entries.size());
  std::set<std::string> contents;
  for (const auto& entry : entries) {
    EXPECT_TRUE(entry.second.isFile) << entry.first;
    auto file = open(*folder, entry.first);
    ASSERT_TRUE(file) << entry.first;
    std::string content(file->size(), '\0');
    ASSERT_TRUE(file->read(&content[0], content.size()).ok());
    contents.insert(content);
  }
  // Each listed name reached a file of its own, and is its wide name in
  // UTF-8.
  EXPECT_EQ(5u, contents.size());
  for (const std::wstring& name : names) {
    const std::string utf8 = fs::path(name).u8string();
    EXPECT_EQ(1u, entries.count(utf8)) << utf8;
    EXPECT_EQ(1u, contents.count(utf8)) << utf8;
  }
}

TEST_F(Win32PlatformTest, FoldersDeeperThanMaxPathAreWalked) {
  std::string name(40, 'd');
  fs::path deep = dir_;
  for (int level = 0; level < 10; ++level) {
    deep /= name;
    std::wstring extended = L"\\\\?\\" + deep.wstring();
    ASSERT_TRUE(CreateDirectoryW(extended.c_str(), nullptr)) << level;
  }
  std::wstring filePath = L"\\\\?\\" + (deep / "deep.c").wstring();
  HANDLE made = CreateFileW(filePath.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, made);
  DWORD put = 0;
  WriteFile(made, "old", 3, &put, nullptr);
  CloseHandle(made);
  ASSERT_GT(filePath.size(), static_cast<size_t>(MAX_PATH));

  std::unique_ptr<Folder> folder = start();
  ASSERT_TRUE(folder);
  for (int level = 0; level < 10; ++level) {
    std::unique_ptr<Folder> next;
    Status status = folder->openFolder(name, &next);
    ASSERT_TRUE(status.ok()) << level << ": " << backend_.errorText(status);
    folder = std::move(next);
  }
  auto entries = list(*folder);
  ASSERT_EQ(1u, entries.count("deep.c"));
  auto file = open(*folder, "deep.c");
  ASSERT_TRUE(file);
  EXPECT_EQ(3u, file->size());
}

TEST_F(Win32PlatformTest, InspectTellsWhatANameIs) {
  write("a.c", "abc");
  fs::create_directory(dir_ / "sub");
  auto folder = start();
  ASSERT_TRUE(folder);
  FolderEntry entry;
  bool link = true;
  ASSERT_TRUE(folder->inspect("a.c", &entry, &link).ok());
  EXPECT_TRUE(entry.isFile);
  EXPECT_EQ(3u, entry.size);
  EXPECT_FALSE(link);
  ASSERT_TRUE(folder->inspect("sub", &entry, &link).ok());
  EXPECT_TRUE(entry.isFolder);
  EXPECT_FALSE(folder->inspect("missing.c", &entry, &link).ok());
}

TEST_F(Win32PlatformTest, CurrentFolderIsOpenedAsTheStart) {
  std::string saved;
  ASSERT_TRUE(backend_.currentFolder(&saved).ok());
  write("here.c", "");
  ASSERT_TRUE(SetCurrentDirectoryW(dir_.c_str()));
  std::string got;
  Status status = backend_.currentFolder(&got);
  std::unique_ptr<Folder> folder;
  Status opened = backend_.openStart(got, &folder);
  SetCurrentDirectoryA(saved.c_str());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(0, _stricmp(folder_.c_str(), got.c_str())) << got;
  ASSERT_TRUE(opened.ok()) << backend_.errorText(opened);
  EXPECT_EQ(1u, list(*folder).count("here.c"));
}

TEST_F(Win32PlatformTest, CtrlCDuringAWriteWaitsForTheGuard) {
  // Without a caller that ends the run, the held event takes its course
  // when the write is over.
  EXPECT_EXIT(
      {
        auto guard = nativePlatform().guardWrite();
        if (!holdsConsoleEvent(CTRL_C_EVENT)) std::exit(3);
        write("w.c", "newer");
        guard.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
  EXPECT_EQ("newer", read("w.c"));
  // Outside a write, and with no one catching, the event takes its course.
  EXPECT_FALSE(holdsConsoleEvent(CTRL_C_EVENT));
}

TEST_F(Win32PlatformTest, CaughtEventsAreRecordedUntilTheRunEnds) {
  EXPECT_EXIT(
      {
        Platform& backend = nativePlatform();
        backend.catchEndingSignals();
        if (backend.caughtSignal() != 0) std::exit(2);
        if (!holdsConsoleEvent(CTRL_BREAK_EVENT)) std::exit(3);
        if (!holdsConsoleEvent(CTRL_C_EVENT)) std::exit(4);
        // The first one counts.
        if (backend.caughtSignal() != SIGBREAK) std::exit(5);
        backend.guardWrite().reset();  // the run decides when to end
        std::printf("flushed\n");
        backend.endOnSignal(backend.caughtSignal());
        std::exit(6);
      },
      ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
}

TEST_F(Win32PlatformTest, SessionEndWaitsForTheWrite) {
  EXPECT_EXIT(
      {
        Platform& backend = nativePlatform();
        backend.catchEndingSignals();
        HWND window = nullptr;
        for (int i = 0; i < 3000 && window == nullptr; ++i) {
          window = static_cast<HWND>(sessionWindow());
          if (window == nullptr) Sleep(10);
        }
        if (window == nullptr) std::exit(2);
        // No write runs: the session may end.  A write asked for now
        // waits until the session is told; here it goes on.
        if (SendMessageW(window, WM_QUERYENDSESSION, 0, 0) != TRUE)
          std::exit(3);
        std::atomic<bool> started{false};
        std::thread later([&] {
          backend.guardWrite().reset();
          started.store(true);
        });
        Sleep(100);  // time for a wrong start to come early
        if (started.load()) std::exit(4);
        SendMessageW(window, WM_ENDSESSION, FALSE, 0);
        later.join();
        // A write runs: the answer waits for it, and is yes (a window
        // nobody sees that says no is ended at once).
        std::atomic<bool> written{false};
        std::atomic<int> answer{0};
        auto guard = backend.guardWrite();
        std::thread asker([&] {
          const LRESULT yes = SendMessageW(window, WM_QUERYENDSESSION, 0, 0);
          answer.store(yes != TRUE ? 3 : written.load() ? 1 : 2);
        });
        Sleep(100);  // time for a wrong answer to come early
        write("w.c", "new");
        written.store(true);
        guard.reset();
        asker.join();
        if (answer.load() != 1) std::exit(5);
        SendMessageW(window, WM_ENDSESSION, FALSE, 0);
        // A forced end, not asked about: it waits for the write.
        written.store(false);
        guard = backend.guardWrite();
        std::atomic<int> order{0};
        std::thread ender([&] {
          SendMessageW(window, WM_ENDSESSION, TRUE, 0);
          order.store(written.load() ? 1 : 2);
        });
        Sleep(100);  // time for a wrong answer to come early
        write("w.c", "newer");
        written.store(true);
        guard.reset();
        // The process may go once the answer is given: it waits for the
        // run's lines too, and a write that would start now is refused.
        Sleep(100);
        if (order.load() != 0) std::exit(6);
        if (backend.caughtSignal() != SIGTERM) std::exit(7);
        guard = backend.guardWrite();
        if (guard->refusal().code() != ERROR_SHUTDOWN_IN_PROGRESS) std::exit(8);
        guard.reset();
        // A change of case alone, which may take two steps, is a write too.
        write("case.c", "x");
        if (start()->renameEntry("case.c", "CASE.c").code() !=
            ERROR_SHUTDOWN_IN_PROGRESS)
          std::exit(9);
        // The lines are out: the process ends, the answer still waiting.
        backend.endOnSignal(backend.caughtSignal());
      },
      ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
  EXPECT_EQ("newer", read("w.c"));
  std::unique_ptr<Folder> top = start();
  EXPECT_EQ(1u, list(*top).count("case.c"));
}

TEST_F(Win32PlatformTest, ClosedStandardHandlesAreOpenedOnTheNullDevice) {
  EXPECT_EXIT(
      {
        HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
        SetStdHandle(STD_INPUT_HANDLE, INVALID_HANDLE_VALUE);
        nativePlatform().secureStandardHandles();
        HANDLE now = GetStdHandle(STD_OUTPUT_HANDLE);
        if (now == nullptr || now == INVALID_HANDLE_VALUE) std::exit(2);
        if (GetFileType(now) != FILE_TYPE_CHAR) std::exit(3);
        if (GetFileType(GetStdHandle(STD_INPUT_HANDLE)) != FILE_TYPE_CHAR)
          std::exit(4);
        // A working handle is left alone.
        if (GetStdHandle(STD_ERROR_HANDLE) == now) std::exit(5);
        if (std::printf("to nowhere\n") < 0 || std::fflush(stdout) != 0)
          std::exit(6);
        (void)output;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Win32CodePageTest, ListsAndLinesKeepEveryNameWhole) {
  // Shift-JIS: U+8868 is 95 5C, U+30BD is 83 5C; a trail byte 5C is no "\".
  const std::string sjis = "\x95\x5c\\a.c\n\x83\x5c.c\n";
  const std::string utf8 = "\xe8\xa1\xa8\\a.c\n\xe3\x82\xbd.c\n";
  EXPECT_EQ(utf8, listInCodePage(sjis, 932));
  // A list that is UTF-8 throughout stays; the byte-order mark goes.
  EXPECT_EQ(utf8, listInCodePage(utf8, 932));
  EXPECT_EQ(utf8, listInCodePage("\xef\xbb\xbf" + utf8, 1252));
  EXPECT_EQ("\xc3\xa9t\xc3\xa9.c", listInCodePage("\xe9t\xe9.c", 1252));
  EXPECT_EQ("", listInCodePage("", 1252));

  struct Case {
    const char* line;
    uint32_t page;
    const char* shown;
  } cases[] = {
      {"replaced: Z:\\\xe8\xa1\xa8\\\xe3\x82\xbd.c\n", 932,
       "replaced: Z:\\\x95\x5c\\\x83\x5c.c\n"},
      // What the code page lacks is "?", one for each character.
      {"po\xc5\x82ka.c \xf0\x9f\x98\x80", 1252, "po?ka.c ?"},
      {"\xc3\xa9t\xc3\xa9.c", 1252, "\xe9t\xe9.c"},
      {"\xc3\xa9t\xc3\xa9.c", 932, "?t?.c"},
      // Bytes that are no UTF-8 go as they are.
      {"a\xe9"
       "b",
       1252,
       "a\xe9"
       "b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.shown, lineInCodePage(c.line, c.page)) << c.line;
}

TEST(Win32PathFromSystemTest, TheBufferIsSizedFromWhatTheSystemSaysItNeeds) {
  // The system's answers as GetShortPathNameW gives them, for the path it
  // holds at each call ("" where the call fails).
  struct Case {
    std::vector<std::wstring> held;
    bool got;
    std::wstring path;
  } cases[] = {
      // A short form longer than the long one (Wine's for a folder U+0142).
      {{L"Z:\\_~~~~24N", L"Z:\\_~~~~24N"}, true, L"Z:\\_~~~~24N"},
      {{L"C:\\PO~1", L"C:\\PO~1"}, true, L"C:\\PO~1"},
      // Renamed between the two calls: a shorter path fits, a longer one is
      // asked for again.
      {{L"C:\\LONGER~1", L"C:\\A~1"}, true, L"C:\\A~1"},
      {{L"C:\\A~1", L"C:\\LONGER~1", L"C:\\LONGER~1"}, true, L"C:\\LONGER~1"},
      {{L""}, false, L""},
      {{L"C:\\A~1", L""}, false, L""},
      // A path that grows at every call is given up on.
      {{L"C:\\A", L"C:\\AB", L"C:\\ABC", L"C:\\ABCD", L"C:\\ABCDE",
        L"C:\\ABCDEF", L"C:\\ABCDEFG"},
       false,
       L""},
  };
  for (const Case& c : cases) {
    size_t calls = 0;
    std::wstring path = L"left over";
    const bool got = pathFromSystem(
        [&](wchar_t* buffer, uint32_t size) -> uint32_t {
          const std::wstring& held =
              c.held[std::min(calls++, c.held.size() - 1)];
          if (held.empty()) return 0;
          if (size <= held.size())
            return static_cast<uint32_t>(held.size() + 1);
          std::copy(held.begin(), held.end(), buffer);
          buffer[held.size()] = L'\0';
          return static_cast<uint32_t>(held.size());
        },
        &path);
    EXPECT_EQ(c.got, got) << c.held.size();
    EXPECT_EQ(c.path, path);
    EXPECT_LE(calls, 5u) << "bounded";
  }
}

TEST_F(Win32PlatformTest,
       StartFolderShownByItsShortNameWhereTheCodePageLacksIt) {
  ASSERT_TRUE(CreateDirectoryW((dir_ / L"\u0142").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((dir_ / L"\u00e9t\u00e9").c_str(), nullptr));
  const std::string folder = folder_ + "\\";
  // In the code page: itself.
  EXPECT_EQ(folder + "\xe9t\xe9",
            startInCodePage(folder + "\xc3\xa9t\xc3\xa9", 1252));
  // Outside it: the short name, which opens that very folder.
  const std::string shown = startInCodePage(folder + "\xc5\x82", 1252);
  EXPECT_EQ(folder, shown.substr(0, folder.size()));
  EXPECT_EQ(std::string::npos, shown.find('?')) << shown;
  const DWORD attributes = GetFileAttributesA(shown.c_str());
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, attributes) << shown;
  EXPECT_NE(0u, attributes & FILE_ATTRIBUTE_DIRECTORY) << shown;
  // No such folder, so no short name: "?" for what the code page lacks.
  EXPECT_EQ(folder + "gone\\po?ka",
            startInCodePage(folder + "gone\\po\xc5\x82ka", 1252));
}

// Each error code the tool tells apart has its kind; the rest are other,
// and every status keeps its code for the system's text.
TEST(Win32StatusTest, ErrorCodesHaveTheirKinds) {
  const struct {
    DWORD code;
    StatusKind kind;
  } cases[] = {
      {ERROR_SUCCESS, StatusKind::kOk},
      {ERROR_SHARING_VIOLATION, StatusKind::kBusy},
      {ERROR_FILE_NOT_FOUND, StatusKind::kNotFound},
      {ERROR_PATH_NOT_FOUND, StatusKind::kNotFound},
      {ERROR_ACCESS_DENIED, StatusKind::kNoAccess},
      {ERROR_FILE_TOO_LARGE, StatusKind::kTooLarge},
      {ERROR_NOT_ENOUGH_MEMORY, StatusKind::kOutOfMemory},
      {ERROR_TOO_MANY_OPEN_FILES, StatusKind::kOutOfHandles},
      {ERROR_NO_SYSTEM_RESOURCES, StatusKind::kOutOfHandles},
      {ERROR_DISK_FULL, StatusKind::kDiskFull},
      {ERROR_HANDLE_DISK_FULL, StatusKind::kDiskFull},
      {ERROR_ALREADY_EXISTS, StatusKind::kNameTaken},
      {ERROR_FILE_EXISTS, StatusKind::kNameTaken},
      // Near misses that the retries must not take for their neighbours.
      {ERROR_LOCK_VIOLATION, StatusKind::kOther},
      {ERROR_OUTOFMEMORY, StatusKind::kOther},
      {1295, StatusKind::kOther},  // the quota exceeded, which the headers lack
      {ERROR_INVALID_NAME, StatusKind::kOther},
      {ERROR_CANT_RESOLVE_FILENAME, StatusKind::kOther},
      {0xE0000001u, StatusKind::kOther},
  };
  for (const auto& c : cases) {
    Status status = nativeStatus(c.code);
    EXPECT_EQ(status.kind(), c.kind) << c.code;
    EXPECT_EQ(status.code(), static_cast<int64_t>(c.code));
    EXPECT_EQ(status.ok(), c.code == ERROR_SUCCESS) << c.code;
  }
  Platform& backend = nativePlatform();
  EXPECT_TRUE(backend.busy().is(StatusKind::kBusy));
  EXPECT_TRUE(backend.outOfMemory().is(StatusKind::kOutOfMemory));
  EXPECT_TRUE(backend.tooLarge().is(StatusKind::kTooLarge));
  EXPECT_TRUE(backend.nameTaken().is(StatusKind::kNameTaken));
}

TEST(Win32PlatformCallsTest, StatusesAndTexts) {
  Platform& backend = nativePlatform();
  EXPECT_EQ(code(ERROR_NOT_ENOUGH_MEMORY), backend.outOfMemory());
  EXPECT_EQ(code(ERROR_FILE_TOO_LARGE), backend.tooLarge());
  EXPECT_EQ(code(ERROR_SHARING_VIOLATION), backend.busy());
  EXPECT_EQ(errorCodeText(ERROR_FILE_NOT_FOUND),
            backend.errorText(code(ERROR_FILE_NOT_FOUND)));
  std::string text = errorCodeText(ERROR_FILE_NOT_FOUND);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ("\r\n", text.substr(text.size() - 2));  // the system's own line end
  // A code the system has no text for.
  EXPECT_EQ("error 3758096385", errorCodeText(0xE0000001u));
  EXPECT_EQ('\\', backend.separator());
  EXPECT_GE(backend.processorCount(), 1);
}

// A pipe delivers what has been written so far, so reads come back short.
TEST(Win32PipeTest, ReadLoopsOverShortReadsAndFailsWhenTheDataEnds) {
  HANDLE reader, writer;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
  auto in = adoptHandle(reader);
  auto out = adoptHandle(writer);
  ASSERT_TRUE(out->write("abc", 3).ok());
  std::thread late([&] { out->write("defg", 4); });
  char buffer[8] = {};
  EXPECT_TRUE(in->read(buffer, 7).ok());
  late.join();
  EXPECT_STREQ("abcdefg", buffer);

  ASSERT_TRUE(out->write("xy", 2).ok());
  out.reset();
  EXPECT_EQ(code(ERROR_BROKEN_PIPE), in->read(buffer, 7));
}

// Calls that make no sense on a pipe fail for real, with their own error.
TEST(Win32PipeTest, FileCallsOnAPipeFailWithTheirOwnError) {
  HANDLE reader, writer;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
  auto in = adoptHandle(reader);
  auto out = adoptHandle(writer);
  Status status = out->seekStart();
  DWORD error = GetLastError();
  EXPECT_EQ(code(error), status);
  EXPECT_FALSE(status.ok());
  status = out->truncateHere();
  error = GetLastError();
  EXPECT_EQ(code(error), status);
  EXPECT_FALSE(status.ok());
}

TEST(Win32FormatLineTest, ArgumentIsCutSoTheLineFits) {
  char buffer[1024];
  std::string longArgument(2000, 'x');
  nativePlatform().formatLine(buffer, sizeof buffer, "Error : %s",
                              longArgument.c_str());
  EXPECT_EQ("Error : " + std::string(1015, 'x'), buffer);
  nativePlatform().formatLine(buffer, 8, "ab%scd", "12345");
  EXPECT_EQ("ab123cd", std::string(buffer));
  nativePlatform().formatLine(buffer, sizeof buffer, "%s!", "100% sure");
  EXPECT_EQ("100% sure!", std::string(buffer));
}

}  // namespace
}  // namespace tesvo
