// The rewrite of one file, against real files, with faults injected into
// the platform calls it makes.
#include "rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dry_run.h"
#include "output_buffer.h"
#include "platform.h"
#include "printer.h"
#include "replace.h"
#include "scratch.h"
#include "settings.h"
#include "test_settings.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

enum class Call {
  kNone,
  kOpenFile,
  kRead,
  kCheckUnchanged,
  kReserve,
  kSeekStart,
  kWrite,
  kTruncateHere,
  kSetTimes,
  kCount,
};

const char* callName(Call call) {
  switch (call) {
    case Call::kNone:
      return "none";
    case Call::kOpenFile:
      return "openFile";
    case Call::kRead:
      return "read";
    case Call::kCheckUnchanged:
      return "checkUnchanged";
    case Call::kReserve:
      return "reserve";
    case Call::kSeekStart:
      return "seekStart";
    case Call::kWrite:
      return "write";
    case Call::kTruncateHere:
      return "truncateHere";
    case Call::kSetTimes:
      return "setTimes";
    case Call::kCount:
      break;
  }
  return "?";
}

constexpr char kInjected[] = "injected fault";
// No system uses this code: its text is kInjected.
const Status kInjectedStatus(StatusKind::kOther, -424242);

// Forwards to the built-in backend, except that chosen calls of the
// folders and files it opens fail with kInjected as the system's text.  A
// failing write writes the first half of its bytes first, as a full disk
// would let it.  It also records whether the write's guard was held where
// it must be.
class FaultyPlatform : public PlatformWrapper {
 public:
  FaultyPlatform() : PlatformWrapper(nativePlatform()) {}

  // Calls `from` to `from` + `count` - 1 of `call` fail (counted from 1).
  void fail(Call call, int from = 1, int count = 1) {
    failFrom_[static_cast<int>(call)] = from;
    failCount_[static_cast<int>(call)] = count;
  }
  int calls(Call call) const { return calls_[static_cast<int>(call)]; }

  uint64_t fakeSize = 0;  // not 0: files report this size
  int openFiles = 0;
  int liveGuards = 0;
  int guardsTaken = 0;
  int unguardedWrites = 0;  // writes, cuts or time sets without a guard
  int closedUnguarded = 0;  // written files closed after their guard ended

  std::string errorText(Status status) override {
    return status == kInjectedStatus ? kInjected : target().errorText(status);
  }
  std::unique_ptr<WriteGuard> guardWrite() override {
    ++guardsTaken;
    return std::unique_ptr<WriteGuard>(new Guard(this, target().guardWrite()));
  }
  Status openStart(const std::string& path,
                   std::unique_ptr<Folder>* folder) override {
    std::unique_ptr<Folder> real;
    Status status = target().openStart(path, &real);
    if (status.ok()) folder->reset(new FaultyFolder(this, std::move(real)));
    return status;
  }

  // True when the call is to fail now.
  bool inject(Call call) {
    int i = static_cast<int>(call);
    int n = ++calls_[i];
    return failFrom_[i] != 0 && n >= failFrom_[i] &&
           n < failFrom_[i] + failCount_[i];
  }

 private:
  class Guard : public WriteGuard {
   public:
    Guard(FaultyPlatform* owner, std::unique_ptr<WriteGuard> real)
        : owner_(owner), real_(std::move(real)) {
      ++owner_->liveGuards;
    }
    ~Guard() override { --owner_->liveGuards; }

   private:
    FaultyPlatform* owner_;
    std::unique_ptr<WriteGuard> real_;
  };

  class FaultyFile : public File {
   public:
    FaultyFile(FaultyPlatform* owner, std::unique_ptr<File> real)
        : owner_(owner), real_(std::move(real)) {
      ++owner_->openFiles;
    }
    ~FaultyFile() override {
      --owner_->openFiles;
      if (written_ && owner_->liveGuards == 0) ++owner_->closedUnguarded;
    }
    uint64_t size() const override {
      return owner_->fakeSize != 0 ? owner_->fakeSize : real_->size();
    }
    FileIdentity identity() const override { return real_->identity(); }
    const FileTimes& times() const override { return real_->times(); }
    Status read(void* buffer, uint64_t length) override {
      if (owner_->inject(Call::kRead)) return kInjectedStatus;
      return real_->read(buffer, length);
    }
    Status checkUnchanged() override {
      if (owner_->inject(Call::kCheckUnchanged)) return kInjectedStatus;
      return real_->checkUnchanged();
    }
    Status reserve(uint64_t oldLength, uint64_t newLength) override {
      if (owner_->inject(Call::kReserve)) return kInjectedStatus;
      return real_->reserve(oldLength, newLength);
    }
    Status seekStart() override {
      if (owner_->inject(Call::kSeekStart)) return kInjectedStatus;
      return real_->seekStart();
    }
    Status write(const void* buffer, uint64_t length) override {
      changing();
      if (owner_->inject(Call::kWrite)) {
        real_->write(buffer, length / 2);
        return kInjectedStatus;
      }
      return real_->write(buffer, length);
    }
    Status truncateHere() override {
      changing();
      if (owner_->inject(Call::kTruncateHere)) return kInjectedStatus;
      return real_->truncateHere();
    }
    Status setTimes(const FileTimes& times) override {
      changing();
      if (owner_->inject(Call::kSetTimes)) return kInjectedStatus;
      return real_->setTimes(times);
    }

   private:
    void changing() {
      written_ = true;
      if (owner_->liveGuards == 0) ++owner_->unguardedWrites;
    }
    FaultyPlatform* owner_;
    std::unique_ptr<File> real_;
    bool written_ = false;
  };

  class FaultyFolder : public Folder {
   public:
    FaultyFolder(FaultyPlatform* owner, std::unique_ptr<Folder> real)
        : owner_(owner), real_(std::move(real)) {}
    Status list(std::vector<FolderEntry>* entries) override {
      return real_->list(entries);
    }
    Status openFolder(const std::string& name,
                      std::unique_ptr<Folder>* folder) override {
      return real_->openFolder(name, folder);
    }
    Status openFile(const std::string& name,
                    std::unique_ptr<File>* file) override {
      if (owner_->inject(Call::kOpenFile)) return kInjectedStatus;
      std::unique_ptr<File> real;
      Status status = real_->openFile(name, &real);
      if (status.ok()) file->reset(new FaultyFile(owner_, std::move(real)));
      return status;
    }
    Status inspect(const std::string& name, FolderEntry* entry,
                   bool* isLink) override {
      return real_->inspect(name, entry, isLink);
    }
    Status renameEntry(const std::string& name,
                       const std::string& newName) override {
      return real_->renameEntry(name, newName);
    }

   private:
    FaultyPlatform* owner_;
    std::unique_ptr<Folder> real_;
  };

  int calls_[static_cast<int>(Call::kCount)] = {};
  int failFrom_[static_cast<int>(Call::kCount)] = {};
  int failCount_[static_cast<int>(Call::kCount)] = {};
};

class RewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    // Apart from any other run of the same tests (another build's).
    name += "-" + std::to_string(std::random_device()());
    dir_ = fs::temp_directory_path() / ("tesvo-rewrite-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    name_ = "a%s.c";  // a '%' that must not act as a format
    path_ = (dir_ / name_).string();
    settings_ = RunSettings();
    set("old", "newer");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void set(const std::string& from, const std::string& to) {
    setTexts(settings_, from, to);
  }
  void put(const std::string& content) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::string content() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the rewrite through `system`; leaves its lines in lines_.
  RewriteOutcome::Result rewrite(Platform& system) {
    std::unique_ptr<Folder> folder;
    EXPECT_TRUE(system.openStart(dir_.string(), &folder).ok());
    RewriteOutcome outcome =
        rewriteFile(system, *folder, name_, path_, settings_, context_);
    lines_ = linesOf(outcome.lines);
    pairsFound_ = outcome.pairsFound;
    return outcome.result;
  }
  RewriteOutcome::Result rewrite() { return rewrite(nativePlatform()); }

  std::string errorLine(const std::string& text) const {
    return text + " : " + path_ + "\n";
  }
  std::string replacedLine() const { return "replaced: " + path_ + "\n"; }

  RunSettings settings_;
  RewriteContext context_;
  fs::path dir_;
  std::string name_;
  std::string path_;
  std::string lines_;
  std::vector<uint32_t> pairsFound_;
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
    set(c.from, c.to);
    put(c.before);
    EXPECT_EQ(rewrite(), RewriteOutcome::kReplaced);
    EXPECT_EQ(content(), c.after);
    EXPECT_EQ(lines_, replacedLine());
  }
}

TEST_F(RewriteTest, NothingReplacedGivesNoLineAndNoWrite) {
  FaultyPlatform faulty;
  for (const char* before : {"", "no match here, oldx xold", "olD"}) {
    SCOPED_TRACE(before);
    put(before);
    EXPECT_EQ(rewrite(faulty), RewriteOutcome::kUnchanged);
    EXPECT_EQ(content(), before);
    EXPECT_EQ(lines_, "");
  }
  EXPECT_EQ(faulty.calls(Call::kCheckUnchanged), 0);
  EXPECT_EQ(faulty.calls(Call::kWrite), 0);
  EXPECT_EQ(faulty.openFiles, 0);
}

// The settings passed in are the ones used: their mode too.
TEST_F(RewriteTest, UsesTheSettingsItIsGiven) {
  settings_.wordSearch = false;
  set("old", "newer");
  put("xoldx old");
  EXPECT_EQ(rewrite(), RewriteOutcome::kReplaced);
  EXPECT_EQ(content(), "xnewerx newer");
}

struct FaultCase {
  Call call;
  bool keepTimes;
  const char* to;  // shorter or longer than "old"
  bool endsNew;    // the file holds the new content afterwards
  bool fires;      // the call is made at all in this case
};

// Each call failing in turn: one error line with the system's text, the
// file exactly old or exactly new, the write guarded up to the close.
TEST_F(RewriteTest, EachFailingCallLeavesTheFileOldOrNew) {
  const FaultCase cases[] = {
      {Call::kOpenFile, false, "n", false, true},
      {Call::kRead, false, "n", false, true},
      {Call::kCheckUnchanged, false, "n", false, true},
      {Call::kReserve, false, "newer", false, true},
      {Call::kSeekStart, false, "newer", false, true},
      {Call::kWrite, false, "n", false, true},
      {Call::kWrite, false, "newer", false, true},
      {Call::kWrite, true, "newer", false, true},
      {Call::kTruncateHere, false, "n", false, true},
      {Call::kTruncateHere, true, "n", false, true},
      // A longer content has covered every old byte: nothing to cut.
      {Call::kTruncateHere, false, "newer", true, false},
      {Call::kSetTimes, true, "newer", true, true},
      {Call::kSetTimes, false, "newer", true, false},
  };
  const std::string before = "old old\nold and more text after the last old";
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(std::string(callName(c.call)) + (c.keepTimes ? " -t " : " ") +
                 c.to);
    set("old", c.to);
    settings_.keepTimestamp = c.keepTimes;
    put(before);
    std::string after = before;
    for (size_t at = 0; (at = after.find("old", at)) != std::string::npos;) {
      after.replace(at, 3, c.to);
      at += std::strlen(c.to);
    }

    FaultyPlatform faulty;
    faulty.fail(c.call);
    RewriteOutcome::Result result = rewrite(faulty);

    EXPECT_EQ(faulty.openFiles, 0);
    EXPECT_EQ(faulty.liveGuards, 0);
    EXPECT_EQ(faulty.unguardedWrites, 0);
    EXPECT_EQ(faulty.closedUnguarded, 0);
    if (!c.fires) {
      EXPECT_EQ(result, RewriteOutcome::kReplaced);
      EXPECT_EQ(content(), after);
      EXPECT_EQ(lines_, replacedLine());
      continue;
    }
    EXPECT_EQ(result, RewriteOutcome::kFailed);
    EXPECT_EQ(content(), c.endsNew ? after : before);
    EXPECT_EQ(lines_, errorLine(kInjected));
  }
}

// The old content is put back with the old length and, on request, the
// times the file had before it was read: it cannot be told from one never
// written.
TEST_F(RewriteTest, FailedWriteIsUndoneWithTimes) {
  settings_.keepTimestamp = true;
  put("old");
  // An hour back, so that any time the rewrite set would show.
  fs::last_write_time(path_,
                      fs::last_write_time(path_) - std::chrono::hours(1));
  const auto written = fs::last_write_time(path_);
  FaultyPlatform faulty;
  faulty.fail(Call::kWrite);
  EXPECT_EQ(rewrite(faulty), RewriteOutcome::kFailed);
  EXPECT_EQ(lines_, errorLine(kInjected));
  EXPECT_EQ(fs::last_write_time(path_), written);
  EXPECT_EQ(content(), "old");
}

// When putting the old content back fails as well, that is reported too.
TEST_F(RewriteTest, FailedUndoGivesASecondLine) {
  for (Call undoFault : {Call::kSeekStart, Call::kWrite}) {
    SCOPED_TRACE(callName(undoFault));
    put("old text old");
    FaultyPlatform faulty;
    faulty.fail(Call::kWrite);
    faulty.fail(undoFault, 2);
    if (undoFault == Call::kWrite) faulty.fail(Call::kWrite, 1, 2);
    EXPECT_EQ(rewrite(faulty), RewriteOutcome::kFailed);
    EXPECT_EQ(lines_, errorLine(kInjected) + errorLine(kInjected));
    EXPECT_EQ(faulty.openFiles, 0);
    EXPECT_EQ(faulty.liveGuards, 0);
  }
}

TEST_F(RewriteTest, OutOfMemoryLeavesTheFileUntouched) {
  put("old and old");
  context_.heap = [](void*, size_t) -> void* { return nullptr; };
  EXPECT_EQ(rewrite(), RewriteOutcome::kFailed);
  EXPECT_EQ(
      lines_,
      errorLine(nativePlatform().errorText(nativePlatform().outOfMemory())));
  EXPECT_EQ(content(), "old and old");
}

// A file that grew past what the engine can take since the listing is
// refused, not cut down to 32 bits.
TEST_F(RewriteTest, FileOfFourGibibytesIsRefused) {
  put("old");
  FaultyPlatform faulty;
  faulty.fakeSize = uint64_t{1} << 32;
  EXPECT_EQ(rewrite(faulty), RewriteOutcome::kFailed);
  EXPECT_EQ(lines_,
            errorLine(nativePlatform().errorText(nativePlatform().tooLarge())));
  EXPECT_EQ(faulty.calls(Call::kRead), 0);
  EXPECT_EQ(content(), "old");
}

// A new content that would pass 4 GiB is too large, not out of memory;
// the storage for it is never asked for.
TEST_F(RewriteTest, NewContentOfFourGibibytesIsTooLarge) {
  std::string to(255, 'x');
  settings_.wordSearch = false;
  set("o", to);
  // 2^32 / 254 growth per occurrence, and a little more.
  put(std::string(16909322, 'o'));
  context_.heap = [](void* block, size_t size) -> void* {
    return size > (uint64_t{1} << 31) ? nullptr : std::realloc(block, size);
  };
  EXPECT_EQ(rewrite(), RewriteOutcome::kFailed);
  EXPECT_EQ(lines_,
            errorLine(nativePlatform().errorText(nativePlatform().tooLarge())));
  EXPECT_EQ(content().size(), 16909322u);
}

TEST_F(RewriteTest, MissingFileAndFolderGiveTheSystemText) {
  name_ = "missing.c";
  path_ = (dir_ / name_).string();
  EXPECT_EQ(rewrite(), RewriteOutcome::kFailed);
  EXPECT_NE(lines_.find(" : " + path_ + "\n"), std::string::npos) << lines_;
  EXPECT_NE(lines_.rfind(" : ", 0), 0u);  // some text before the path
  name_ = "folder.c";
  path_ = (dir_ / name_).string();
  fs::create_directory(path_);
  EXPECT_EQ(rewrite(), RewriteOutcome::kFailed);
  EXPECT_NE(lines_.find(" : " + path_ + "\n"), std::string::npos) << lines_;
  // As JSON, the open's failure is the file's object.
  settings_.jsonOutput = true;
  context_.startLength = dir_.string().size() + 1;
  name_ = "missing.c";
  path_ = (dir_ / name_).string();
  EXPECT_EQ(rewrite(), RewriteOutcome::kFailed);
  // (The path's separators are escaped in JSON on Windows.)
  EXPECT_EQ(
      lines_.rfind("{\"type\":\"file\",\"data\":{\"path\":{\"text\":\"", 0), 0u)
      << lines_;
  EXPECT_NE(
      lines_.find("\"rel\":{\"text\":\"missing.c\"},\"outcome\":\"failed\""),
      std::string::npos)
      << lines_;
}

// What standard output receives for `lines`, the bytes written unchanged
// in brackets.
std::string written(const std::string& lines) {
  class Capture : public PlatformWrapper {
   public:
    Capture() : PlatformWrapper(nativePlatform()) {}
    void writeOutput(const char* data, size_t size, bool exact) override {
      if (exact) out += '[';
      out.append(data, size);
      if (exact) out += ']';
    }
    std::string out;
  } capture;
  Printer(capture).text(lines);
  return capture.out;
}

// A dry run makes every call of a real run up to the check before the
// write, and none from there on; it prints the real run's line with "would
// replace", and the diff follows either line as bytes written unchanged.
TEST_F(RewriteTest, DryRunWritesNothingAndShowsTheSameChange) {
  const std::string before = "x\r\nold x\n";
  const std::string diff =
      "[--- a/a%s.c\n+++ b/a%s.c\n@@ -1,2 +1,2 @@\n x\r\n-old x\n+newer x\n]";
  context_.startLength = dir_.string().size() + 1;
  struct Case {
    bool dryRun;
    bool showDiff;
    bool keepTimes;
  };
  const Case cases[] = {
      {true, false, false}, {true, true, false}, {true, false, true},
      {false, true, false}, {false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dry " << c.dryRun << " diff "
                                    << c.showDiff << " keep " << c.keepTimes);
    settings_.dryRun = c.dryRun;
    settings_.showDiff = c.showDiff;
    settings_.keepTimestamp = c.keepTimes;
    put(before);
    fs::last_write_time(path_,
                        fs::last_write_time(path_) - std::chrono::hours(1));
    const auto written_at = fs::last_write_time(path_);
    FaultyPlatform faulty;
    EXPECT_EQ(rewrite(faulty), RewriteOutcome::kReplaced);
    std::string line =
        (c.dryRun ? "would replace: " : "replaced: ") + path_ + "\n";
    EXPECT_EQ(written(lines_), line + (c.showDiff ? diff : ""));
    EXPECT_EQ(content(), c.dryRun ? before : "x\r\nnewer x\n");
    if (c.dryRun) {
      EXPECT_EQ(fs::last_write_time(path_), written_at);
    }
    EXPECT_EQ(faulty.calls(Call::kCheckUnchanged), 1);
    EXPECT_EQ(faulty.guardsTaken, c.dryRun ? 0 : 1);
    for (Call call :
         {Call::kReserve, Call::kSeekStart, Call::kWrite, Call::kSetTimes}) {
      EXPECT_EQ(faulty.calls(call) == 0,
                c.dryRun || (call == Call::kSetTimes && !c.keepTimes))
          << callName(call);
    }
    EXPECT_EQ(faulty.calls(Call::kTruncateHere), 0);
    EXPECT_EQ(faulty.openFiles, 0);
  }

  // The failures a dry run can meet give the real run's error line.
  settings_.dryRun = true;
  for (Call call : {Call::kOpenFile, Call::kRead, Call::kCheckUnchanged}) {
    SCOPED_TRACE(callName(call));
    put(before);
    FaultyPlatform faulty;
    faulty.fail(call);
    EXPECT_EQ(rewrite(faulty), RewriteOutcome::kFailed);
    EXPECT_EQ(lines_, errorLine(kInjected));
    EXPECT_EQ(content(), before);
  }
}

// A matcher of matches of any length, whose replacement depends on the
// match, and which gives up on a text that holds "!!": each run of digits
// becomes "#" and its length.
class DigitRuns final : public Matcher {
 public:
  size_t ruleCount() const override { return 1; }
  size_t guardAfter() const override { return 0; }
  size_t carryOver() const override { return SIZE_MAX; }
  uint64_t growthBound(uint64_t size) const override { return size; }
  Scan next(Text& text, uint32_t from, Occurrence* match) const override {
    const std::string bytes(reinterpret_cast<const char*>(text.bytes),
                            text.size);
    if (bytes.find("!!") != std::string::npos) {
      text.failure = "Error-match limit hit";
      return Scan::kFailed;
    }
    const size_t start = bytes.find_first_of("0123456789", from);
    if (start == std::string::npos) return Scan::kNone;
    const size_t end =
        std::min(bytes.find_first_not_of("0123456789", start), bytes.size());
    *match = Occurrence{static_cast<uint32_t>(start),
                        static_cast<uint32_t>(end - start), 0};
    return Scan::kFound;
  }
  void replacement(Text&, const Occurrence& match,
                   std::string* out) const override {
    *out += "#" + std::to_string(match.length);
  }
};

// The rewrite, its diff, its dry run and its scan in pieces know the
// search only through the matcher: one that is no table of pairs serves
// them all, and its giving up on a file is that file's error line.
TEST_F(RewriteTest, AnyMatcherServesTheRewrite) {
  settings_.matcher = std::make_shared<DigitRuns>();
  settings_.showDiff = true;
  context_.startLength = dir_.string().size() + 1;
  // Larger than the kept buffer, which a scan in pieces would go through.
  const std::string rest = "k\nk\nk\n" + std::string(3000, 'z') + "\n";
  const std::string before = "a 12\nb 7 c\n" + rest;
  const std::string after = "a #2\nb #1 c\n" + rest;
  const std::string diff =
      "[--- a/a%s.c\n+++ b/a%s.c\n@@ -1,5 +1,5 @@\n-a 12\n-b 7 c\n"
      "+a #2\n+b #1 c\n k\n k\n k\n]";
  Scratch scratch(nativePlatform(), 1024);
  for (int dryRun = 0; dryRun < 2; ++dryRun) {
    for (Scratch* kept : {static_cast<Scratch*>(nullptr), &scratch}) {
      SCOPED_TRACE(testing::Message()
                   << "dry " << dryRun << " kept " << (kept != nullptr));
      settings_.dryRun = dryRun != 0;
      context_.scratch = kept;
      put(before);
      EXPECT_EQ(rewrite(), RewriteOutcome::kReplaced);
      EXPECT_EQ(written(lines_),
                (dryRun != 0 ? "would replace: " : "replaced: ") + path_ +
                    "\n" + diff);
      EXPECT_EQ(content(), dryRun != 0 ? before : after);
    }
  }
  put("x !! 1\n");
  EXPECT_EQ(rewrite(), RewriteOutcome::kFailed);
  EXPECT_EQ(lines_, errorLine("Error-match limit hit"));
  EXPECT_EQ(content(), "x !! 1\n");
}

// A file handed over again, by a second pattern or by another of its
// names: the dry run scans what the real run's rewrites before would have
// left.  Every file it would rewrite is kept, and only those.
TEST_F(RewriteTest, DryRunScansWhatEarlierJobsWouldHaveLeft) {
  set("old", "old(old)");
  settings_.dryRun = true;
  settings_.showDiff = true;
  context_.startLength = dir_.string().size() + 1;
  DryRunMemory memory;
  context_.dryRun = &memory;
  const std::string linkName = "also.c";
  put("old;\n");
  fs::create_hard_link(path_, dir_ / linkName);
  const std::string linkPath = (dir_ / linkName).string();

  EXPECT_EQ(rewrite(), RewriteOutcome::kReplaced);
  EXPECT_NE(written(lines_).find("-old;\n+old(old);\n"), std::string::npos)
      << lines_;
  EXPECT_EQ(rewrite(), RewriteOutcome::kReplaced);
  EXPECT_NE(written(lines_).find("-old(old);\n+old(old)(old(old));\n"),
            std::string::npos)
      << lines_;
  name_ = linkName;
  path_ = linkPath;
  EXPECT_EQ(rewrite(), RewriteOutcome::kReplaced);
  EXPECT_NE(
      written(lines_).find("+++ b/also.c\n@@ -1 +1 @@\n-old(old)(old(old));\n"
                           "+old(old)(old(old))(old(old)(old(old)));\n"),
      std::string::npos)
      << lines_;
  EXPECT_EQ(memory.filesKept(), 1u);
  EXPECT_EQ(content(), "old;\n");

  name_ = "single.c";
  path_ = (dir_ / name_).string();
  put("none\n");
  EXPECT_EQ(rewrite(), RewriteOutcome::kUnchanged);
  EXPECT_EQ(memory.filesKept(), 1u);
  put("old\n");
  EXPECT_EQ(rewrite(), RewriteOutcome::kReplaced);
  EXPECT_EQ(memory.filesKept(), 2u);
}

// A table: each occurrence takes its own pair's TO, the diff shows each at
// its own length, and the outcome names the pairs replaced; a dry run
// handed the file again scans what the table would have left.
TEST_F(RewriteTest, TableReplacesEachPairAndTellsWhichMatched) {
  std::vector<Pair> pairs = {{"old", "newer", 0},
                             {"gone", "", 1},
                             {"a", "b", 2},
                             {"b", "a", 2},
                             {"absent", "x", 3}};
  setTable(settings_, PairTable(pairs, {"old", "gone", "a", "absent"}, true));
  const std::string before = "a b old\ngone here\nkeep\n";
  const std::string after = "b a newer\n here\nkeep\n";
  const std::string diff =
      "[--- a/a%s.c\n+++ b/a%s.c\n@@ -1,3 +1,3 @@\n-a b old\n-gone here\n+b a "
      "newer\n"
      "+ here\n keep\n]";
  context_.startLength = dir_.string().size() + 1;
  for (int dryRun = 0; dryRun < 2; ++dryRun) {
    for (int showDiff = 0; showDiff < 2; ++showDiff) {
      SCOPED_TRACE(testing::Message()
                   << "dry " << dryRun << " diff " << showDiff);
      settings_.dryRun = dryRun != 0;
      settings_.showDiff = showDiff != 0;
      put(before);
      EXPECT_EQ(rewrite(), RewriteOutcome::kReplaced);
      EXPECT_EQ(content(), dryRun != 0 ? before : after);
      EXPECT_EQ(pairsFound_, (std::vector<uint32_t>{0, 1, 2, 3}));
      std::string line =
          (dryRun != 0 ? "would replace: " : "replaced: ") + path_ + "\n";
      EXPECT_EQ(written(lines_), line + (showDiff != 0 ? diff : ""));
    }
  }
  put("no match\n");
  EXPECT_EQ(rewrite(), RewriteOutcome::kUnchanged);
  EXPECT_TRUE(pairsFound_.empty());

  // The second job sees the swap made: it swaps back.
  DryRunMemory memory;
  context_.dryRun = &memory;
  put(before);
  EXPECT_EQ(rewrite(), RewriteOutcome::kReplaced);
  EXPECT_EQ(rewrite(), RewriteOutcome::kReplaced);
  EXPECT_NE(
      written(lines_).find("@@ -1,3 +1,3 @@\n-b a newer\n+a b newer\n  here\n"),
      std::string::npos)
      << lines_;
  EXPECT_EQ(pairsFound_, (std::vector<uint32_t>{2, 3}));
}

// Counts what a job takes of the budget; everything else passes.
class CountingControl : public JobControl {
 public:
  bool take(uint64_t bytes) override {
    taken.push_back(bytes);
    return true;
  }
  void giveBack(uint64_t) override {}
  bool awaitReserveTurn(uint64_t) override { return true; }
  void passReserveTurn() override {}
  bool mayRetry() const override { return false; }
  std::vector<uint64_t> taken;
};

// A file larger than the worker's kept buffer is read through it in
// pieces first (the first one at most 64 KiB).  No occurrence may fall
// between two pieces, whatever the scan; a piece that only seems to hold
// one (its neighbour lies in the next piece) changes nothing.
TEST_F(RewriteTest, LargeFileReadInPiecesMissesNoOccurrence) {
  constexpr size_t kKept = 4096;
  constexpr size_t kFirstMost = 64 << 10;
  const std::vector<Pair> pairs = {{"old", "newer", 0}, {"gone", "", 1}};
  struct Scan {
    const char* name;
    bool table;
    bool word;
    ScanKind kind;
  };
  const Scan scans[] = {
      {"one word", false, true, ScanKind::kBySize},
      {"one part", false, false, ScanKind::kBySize},
      {"filtered", true, true, ScanKind::kFiltered},
      {"hashed", true, false, ScanKind::kHashed},
      {"words", true, true, ScanKind::kWords},
  };
  for (const Scan& scan : scans) {
    settings_.wordSearch = scan.word;
    set("gone", "");
    const ScanChoice choice{scan.kind, false};
    setTable(settings_,
             scan.table ? PairTable(pairs, {"old", "gone"}, scan.word, choice)
                        : onePair("gone", "", scan.word, choice));
    const size_t longest = settings_.pairTable.longestFrom();
    for (size_t kept : {kKept, kFirstMost + kKept}) {
      const size_t piece = kept - 1 - 2 * longest;
      const size_t first = std::min(piece, kFirstMost);
      // Around the end of the first piece and of the second.
      for (size_t boundary : {first, first + piece}) {
        for (size_t at = boundary - longest - 1; at <= boundary + 1; ++at) {
          SCOPED_TRACE(testing::Message()
                       << scan.name << " kept " << kept << " at " << at);
          Scratch scratch(nativePlatform(), kept);
          CountingControl control;
          context_.scratch = &scratch;
          context_.control = &control;
          std::string before(first + 2 * piece + 100, ' ');
          before.replace(at, 4, "gone");
          std::string after = before;
          after.erase(at, 4);
          put(before);
          EXPECT_EQ(rewrite(), RewriteOutcome::kReplaced);
          EXPECT_EQ(content(), after);
          // A false lead just past the piece: "gone" glued to the next byte.
          before.replace(at + 4, 1, "x");
          put(before);
          EXPECT_EQ(rewrite(), scan.word ? RewriteOutcome::kUnchanged
                                         : RewriteOutcome::kReplaced);
          if (scan.word) {
            EXPECT_EQ(content(), before);
          }
        }
      }
    }
  }

  // Without an occurrence it asks for no memory beyond the kept buffer
  // and never goes back to its start; with one, it asks for its own read
  // buffer.
  settings_.wordSearch = true;
  set("old", "newer");
  FaultyPlatform faulty;
  Scratch scratch(faulty, kKept);
  CountingControl control;
  context_.scratch = &scratch;
  context_.control = &control;
  const std::string large(5 * kKept, 'y');
  put(large);
  EXPECT_EQ(rewrite(faulty), RewriteOutcome::kUnchanged);
  EXPECT_TRUE(control.taken.empty());
  EXPECT_EQ(faulty.calls(Call::kSeekStart), 0);
  put(large + " old");
  EXPECT_EQ(rewrite(faulty), RewriteOutcome::kReplaced);
  EXPECT_EQ(content(), large + " newer");
  ASSERT_FALSE(control.taken.empty());
  EXPECT_EQ(control.taken[0],
            large.size() + 4 + settings_.pairTable.longestFrom() + 1);
}

}  // namespace
}  // namespace tesvo
