// The rewrite of one file, against real files, with faults injected into
// the platform calls it makes.
#include "rewrite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "output_buffer.h"
#include "platform.h"
#include "settings.h"
#include "test_settings.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

enum class Call {
  kNone,
  kOpen,
  kFileSize,
  kReadAll,
  kGetTimes,
  kReserve,
  kSeekStart,
  kWriteAll,
  kTruncateHere,
  kSetTimes,
};

const char* callName(Call call) {
  switch (call) {
    case Call::kNone: return "none";
    case Call::kOpen: return "openExclusive";
    case Call::kFileSize: return "fileSize";
    case Call::kReadAll: return "readAll";
    case Call::kGetTimes: return "getTimes";
    case Call::kReserve: return "reserve";
    case Call::kSeekStart: return "seekStart";
    case Call::kWriteAll: return "writeAll";
    case Call::kTruncateHere: return "truncateHere";
    case Call::kSetTimes: return "setTimes";
  }
  return "?";
}

constexpr char kInjected[] = "injected fault";

// Forwards to the built-in backend, except that chosen calls fail with
// kInjected as the system's text.  A failing writeAll writes the first half
// of its bytes first, as a full disk would let it.
class FaultyPlatform : public Platform {
 public:
  // Calls `from` to `from` + `count` - 1 of `call` fail (counted from 1).
  void fail(Call call, int from = 1, int count = 1) {
    failFrom_[static_cast<int>(call)] = from;
    failCount_[static_cast<int>(call)] = count;
  }
  int calls(Call call) const { return calls_[static_cast<int>(call)]; }

  uint64_t fakeSize = 0;  // not 0: fileSize reports this instead
  FileTimes fetchedTimes;  // what the last getTimes delivered
  std::vector<long> outputAtWrite;  // how much was printed at each writeAll
  int openFiles = 0;

  char separator() const override { return native().separator(); }
  bool currentFolder(std::string* path) override { return native().currentFolder(path); }
  void formatLine(char* buffer, size_t size, const char* format,
                  const char* argument) override {
    native().formatLine(buffer, size, format, argument);
  }
  bool findFirst(const std::string& folder, const std::string& pattern,
                 FindRecord* record, SearchHandle* handle) override {
    return native().findFirst(folder, pattern, record, handle);
  }
  bool findNext(SearchHandle handle, FindRecord* record) override {
    return native().findNext(handle, record);
  }
  void findClose(SearchHandle handle) override { native().findClose(handle); }

  bool openExclusive(const std::string& path, FileHandle* handle) override {
    if (inject(Call::kOpen)) return false;
    bool opened = forward(native().openExclusive(path, handle));
    if (opened) ++openFiles;
    return opened;
  }
  bool fileSize(FileHandle handle, uint64_t* size) override {
    if (inject(Call::kFileSize)) return false;
    bool result = forward(native().fileSize(handle, size));
    if (result && fakeSize != 0) *size = fakeSize;
    return result;
  }
  bool readAll(FileHandle handle, void* buffer, uint64_t length) override {
    if (inject(Call::kReadAll)) return false;
    return forward(native().readAll(handle, buffer, length));
  }
  bool getTimes(FileHandle handle, FileTimes* times) override {
    if (inject(Call::kGetTimes)) return false;
    bool result = forward(native().getTimes(handle, times));
    if (result) fetchedTimes = *times;
    return result;
  }
  bool reserve(FileHandle handle, uint64_t oldLength, uint64_t newLength) override {
    if (inject(Call::kReserve)) return false;
    return forward(native().reserve(handle, oldLength, newLength));
  }
  bool seekStart(FileHandle handle) override {
    if (inject(Call::kSeekStart)) return false;
    return forward(native().seekStart(handle));
  }
  bool writeAll(FileHandle handle, const void* buffer, uint64_t length) override {
    outputAtWrite.push_back(std::ftell(stdout));
    if (inject(Call::kWriteAll)) {
      native().writeAll(handle, buffer, length / 2);
      return false;
    }
    return forward(native().writeAll(handle, buffer, length));
  }
  bool truncateHere(FileHandle handle) override {
    if (inject(Call::kTruncateHere)) return false;
    return forward(native().truncateHere(handle));
  }
  bool setTimes(FileHandle handle, const FileTimes& times) override {
    if (inject(Call::kSetTimes)) return false;
    return forward(native().setTimes(handle, times));
  }
  void close(FileHandle handle) override {
    --openFiles;
    native().close(handle);
  }

  std::string lastErrorText() override {
    return injected_ ? kInjected : native().lastErrorText();
  }
  std::string outOfMemoryText() override { return native().outOfMemoryText(); }
  std::string fileTooLargeText() override { return native().fileTooLargeText(); }

 private:
  static Platform& native() { return nativePlatform(); }

  bool inject(Call call) {
    int i = static_cast<int>(call);
    int n = ++calls_[i];
    injected_ = failFrom_[i] != 0 && n >= failFrom_[i] && n < failFrom_[i] + failCount_[i];
    return injected_;
  }
  bool forward(bool result) {
    injected_ = false;
    return result;
  }

  int calls_[10] = {};
  int failFrom_[10] = {};
  int failCount_[10] = {};
  bool injected_ = false;
};

class RewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = runSettings;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    // Apart from any other run of the same tests (another build's).
    name += "-" + std::to_string(std::random_device()());
    dir_ = fs::temp_directory_path() / ("tesvo-rewrite-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "a%s.c").string();  // a '%' that must not act as a format
    setTexts("old", "newer");
    runSettings.wordSearch = 1;
    runSettings.keepTimestamp = 0;
    runSettings.replacedCount = 0;
  }
  void TearDown() override {
    setPlatform(nullptr);
    setBufferHeap(nullptr);
    runSettings = saved_;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void put(const std::string& content) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::string content() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the rewrite; returns its result and leaves its output in output_.
  bool rewrite(uint32_t listedSize) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    bool result = rewriteFile(path_, listedSize);
    std::fflush(stdout);
    output_ = ::testing::internal::GetCapturedStdout();
    return result;
  }
  bool rewrite() { return rewrite(static_cast<uint32_t>(content().size())); }

  std::string errorLine(const std::string& text) const {
    return text + " : " + path_ + "\n";
  }
  std::string replacedLine() const { return "replaced: " + path_ + "\n"; }

  RunSettings saved_;
  fs::path dir_;
  std::string path_;
  std::string output_;
};

TEST_F(RewriteTest, ShrinksAndGrowsToExactlyTheNewContent) {
  struct Case {
    const char* from;
    const char* to;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      // Occurrences at the very start and the very end count as words.
      {"old", "newer", "old x old_y yold old", "newer x old_y yold newer"},
      {"longname", "n", "longname;longname\nkeep", "n;n\nkeep"},
      {"same", "same", "a same b", "a same b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    setTexts(c.from, c.to);
    put(c.before);
    runSettings.replacedCount = 0;
    EXPECT_TRUE(rewrite());
    EXPECT_EQ(content(), c.after);
    EXPECT_EQ(output_, replacedLine());
    EXPECT_EQ(runSettings.replacedCount, 1);
  }
}

TEST_F(RewriteTest, NothingReplacedGivesNoLineAndNoWrite) {
  FaultyPlatform faulty;
  setPlatform(&faulty);
  for (const char* before : {"", "no match here, oldx xold", "olD"}) {
    SCOPED_TRACE(before);
    put(before);
    EXPECT_TRUE(rewrite());
    EXPECT_EQ(content(), before);
    EXPECT_EQ(output_, "");
  }
  EXPECT_EQ(faulty.calls(Call::kSeekStart), 0);
  EXPECT_EQ(faulty.calls(Call::kWriteAll), 0);
  EXPECT_EQ(faulty.openFiles, 0);
  EXPECT_EQ(runSettings.replacedCount, 0);
}

// The listed size may be stale either way: what the file holds at the open
// is what is scanned and written, and nothing else is kept or cut.
TEST_F(RewriteTest, StaleListedSizeIsIgnored) {
  const std::string before = "x old y old z";
  for (uint32_t listed : {0u, 3u, 1000u}) {
    SCOPED_TRACE(listed);
    put(before);
    EXPECT_TRUE(rewrite(listed));
    EXPECT_EQ(content(), "x newer y newer z");
  }
}

struct FaultCase {
  Call call;
  bool keepTimes;
  const char* to;      // shorter or longer than "old"
  bool endsNew;        // the file holds the new content afterwards
  bool fires;          // the call is made at all in this case
};

// Each call failing in turn: one error line with the system's text, the
// file exactly old or exactly new, and counted only when nothing failed.
TEST_F(RewriteTest, EachFailingCallLeavesTheFileOldOrNew) {
  const FaultCase cases[] = {
      {Call::kOpen, false, "n", false, true},
      {Call::kFileSize, false, "n", false, true},
      {Call::kReadAll, false, "n", false, true},
      {Call::kGetTimes, true, "n", false, true},
      {Call::kGetTimes, false, "n", false, false},
      {Call::kReserve, false, "newer", false, true},
      {Call::kSeekStart, false, "newer", false, true},
      {Call::kWriteAll, false, "n", false, true},
      {Call::kWriteAll, false, "newer", false, true},
      {Call::kWriteAll, true, "newer", false, true},
      {Call::kTruncateHere, false, "n", false, true},
      {Call::kTruncateHere, true, "n", false, true},
      // A longer content has covered every old byte: nothing to cut.
      {Call::kTruncateHere, false, "newer", true, false},
      {Call::kSetTimes, true, "newer", true, true},
      {Call::kSetTimes, false, "newer", true, false},
  };
  const std::string before = "old old\nold and more text after the last old";
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(std::string(callName(c.call)) + (c.keepTimes ? " -t " : " ") + c.to);
    setTexts("old", c.to);
    runSettings.keepTimestamp = c.keepTimes ? 1 : 0;
    runSettings.replacedCount = 0;
    put(before);
    std::string after = before;
    for (size_t at = 0; (at = after.find("old", at)) != std::string::npos;) {
      after.replace(at, 3, c.to);
      at += std::strlen(c.to);
    }

    FaultyPlatform faulty;
    faulty.fail(c.call);
    setPlatform(&faulty);
    bool result = rewrite();
    setPlatform(nullptr);

    EXPECT_EQ(faulty.openFiles, 0);
    if (!c.fires) {
      EXPECT_TRUE(result);
      EXPECT_EQ(content(), after);
      EXPECT_EQ(output_, replacedLine());
      EXPECT_EQ(runSettings.replacedCount, 1);
      continue;
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(content(), c.endsNew ? after : before);
    EXPECT_EQ(output_, errorLine(kInjected));
    EXPECT_EQ(runSettings.replacedCount, 0);
  }
}

FileTimes timesOf(const std::string& path) {
  FileTimes times;
  FileHandle file;
  EXPECT_TRUE(nativePlatform().openExclusive(path, &file));
  EXPECT_TRUE(nativePlatform().getTimes(file, &times));
  nativePlatform().close(file);
  return times;
}

// The old content is put back with the old length and, on request, the
// times fetched before the write: the file cannot be told from one never
// written.
TEST_F(RewriteTest, FailedWriteIsUndoneWithTimes) {
  runSettings.keepTimestamp = 1;
  put("old");
  // An hour back, so that any time the rewrite set would show.
  fs::last_write_time(path_, fs::last_write_time(path_) - std::chrono::hours(1));
  const auto written = fs::last_write_time(path_);
  FaultyPlatform faulty;
  faulty.fail(Call::kWriteAll);
  setPlatform(&faulty);
  EXPECT_FALSE(rewrite(3));
  setPlatform(nullptr);
  EXPECT_EQ(output_, errorLine(kInjected));
  FileTimes after = timesOf(path_);  // before the read below moves them
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(after.values[i], faulty.fetchedTimes.values[i]) << i;
  }
  EXPECT_EQ(fs::last_write_time(path_), written);
  EXPECT_EQ(content(), "old");
  // Nothing was printed between the failed write and the undo: output that
  // ended the process there (a closed pipe) would leave the file half new.
  ASSERT_EQ(faulty.outputAtWrite.size(), 2u);
  EXPECT_EQ(faulty.outputAtWrite[0], faulty.outputAtWrite[1]);
}

// When putting the old content back fails as well, that is reported too.
TEST_F(RewriteTest, FailedUndoGivesASecondLine) {
  for (Call undoFault : {Call::kSeekStart, Call::kWriteAll}) {
    SCOPED_TRACE(callName(undoFault));
    put("old text old");
    FaultyPlatform faulty;
    faulty.fail(Call::kWriteAll);
    faulty.fail(undoFault, 2);
    if (undoFault == Call::kWriteAll) faulty.fail(Call::kWriteAll, 1, 2);
    setPlatform(&faulty);
    EXPECT_FALSE(rewrite());
    setPlatform(nullptr);
    EXPECT_EQ(output_, errorLine(kInjected) + errorLine(kInjected));
    EXPECT_EQ(runSettings.replacedCount, 0);
    EXPECT_EQ(faulty.openFiles, 0);
  }
}

TEST_F(RewriteTest, OutOfMemoryLeavesTheFileUntouched) {
  put("old and old");
  setBufferHeap([](void*, size_t) -> void* { return nullptr; });
  EXPECT_FALSE(rewrite());
  setBufferHeap(nullptr);
  EXPECT_EQ(output_, errorLine(nativePlatform().outOfMemoryText()));
  EXPECT_EQ(content(), "old and old");
  EXPECT_EQ(runSettings.replacedCount, 0);
}

// A file that grew past what the engine can take since the listing is
// refused, not cut down to 32 bits.
TEST_F(RewriteTest, FileGrownPastFourGibibytesIsRefused) {
  put("old");
  FaultyPlatform faulty;
  faulty.fakeSize = uint64_t{1} << 32;
  setPlatform(&faulty);
  EXPECT_FALSE(rewrite(3));
  setPlatform(nullptr);
  EXPECT_EQ(output_, errorLine(nativePlatform().fileTooLargeText()));
  EXPECT_EQ(faulty.calls(Call::kReadAll), 0);
  EXPECT_EQ(content(), "old");
}

TEST_F(RewriteTest, MissingFileAndFolderGiveTheSystemText) {
  path_ = (dir_ / "missing.c").string();
  EXPECT_FALSE(rewrite(0));
  EXPECT_NE(output_.find(" : " + path_ + "\n"), std::string::npos) << output_;
  EXPECT_NE(output_.rfind(" : ", 0), 0u);  // some text before the path
  path_ = (dir_ / "folder.c").string();
  fs::create_directory(path_);
  EXPECT_FALSE(rewrite(0));
  EXPECT_NE(output_.find(" : " + path_ + "\n"), std::string::npos) << output_;
  EXPECT_EQ(runSettings.replacedCount, 0);
}

}  // namespace
}  // namespace tesvo
