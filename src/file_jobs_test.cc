// The run on several workers against files in memory that finish in an
// order the test chooses: the output is the one-worker output every time.
#include "file_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "printer.h"
#include "rewrite_work.h"
#include "settings.h"
#include "test_flag.h"
#include "test_settings.h"

namespace tesvo {
namespace {

// The memory tree's faults, each of the kind a backend gives its code.
const Status kNoSuchName(StatusKind::kNotFound, ENOENT);
const Status kNoHandleLeft(StatusKind::kOutOfHandles, EMFILE);
const Status kNoRoomLeft(StatusKind::kDiskFull, ENOSPC);
const Status kReadFault(StatusKind::kOther, EIO);
const Status kNoSuchCall(StatusKind::kOther, ENOSYS);

// One file's bytes, shared by all its names.
struct Node {
  std::string content;
  uint64_t index = 0;
  int opens = 0;
  bool heldElsewhere = false;  // another program holds it open
  int disturbed = 0;           // opens that found it open
};

// A tree of files in memory: paths such as "d/x.c" name nodes.  An open
// holds its node exclusively, as the real backends do.
class Tree {
 public:
  void add(const std::string& path, const std::string& content) {
    auto node = std::make_shared<Node>();
    node->content = content;
    node->index = ++lastIndex_;
    names_[path] = node;
  }
  void link(const std::string& path, const std::string& existing) {
    names_[path] = names_.at(existing);
  }
  void holdElsewhere(const std::string& path) {
    names_.at(path)->heldElsewhere = true;
  }
  // As the listing sees it: 0 for a name that is gone.
  uint64_t size(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = names_.find(path);
    return it == names_.end() ? 0 : it->second->content.size();
  }
  std::string content(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_.at(path)->content;
  }
  int busyReturns() {
    std::lock_guard<std::mutex> lock(mutex_);
    return busyReturns_;
  }
  int handleFailureCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handleFailures;
  }

  // Where a test holds a file's job; each gets the file's path.
  std::function<void(const std::string&)> beforeOpen, afterOpen, beforeRead,
      afterRead, inWrite, afterClose;
  // Faults of the system, for the tests that ask: an open that finds a
  // file open breaks its holder's hold, as a lease is broken; no more than
  // openLimit files are open at once (else EMFILE); the disk has `room`
  // bytes for files to grow into (else ENOSPC).
  bool breakHolds = false;
  int openLimit = -1;
  uint64_t room = UINT64_MAX;
  int filesOpen = 0;
  int handleFailures = 0;

  Status open(const std::string& path, std::unique_ptr<File>* file,
              Status busy);

 private:
  friend class MemoryFile;
  Status openNow(const std::string& path, std::unique_ptr<File>* file,
                 Status busy);
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Node>> names_;
  uint64_t lastIndex_ = 0;
  int busyReturns_ = 0;
};

class MemoryFile : public File {
 public:
  MemoryFile(Tree& tree, std::shared_ptr<Node> node, std::string path,
             Status busy)
      : owner_(tree),
        node_(std::move(node)),
        path_(std::move(path)),
        busy_(busy),
        size_(node_->content.size()),
        disturbed_(node_->disturbed) {}
  ~MemoryFile() override {
    {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      --node_->opens;
      --owner_.filesOpen;
    }
    if (owner_.afterClose) owner_.afterClose(path_);
  }
  uint64_t size() const override { return size_; }
  FileIdentity identity() const override {
    FileIdentity identity;
    identity.volume = 7;
    identity.index = node_->index;
    return identity;
  }
  const FileTimes& times() const override { return times_; }
  Status read(void* buffer, uint64_t length) override {
    if (owner_.beforeRead) owner_.beforeRead(path_);
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    if (position_ + length > node_->content.size()) return kReadFault;
    std::memcpy(buffer, node_->content.data() + position_,
                static_cast<size_t>(length));
    position_ += length;
    if (owner_.afterRead) owner_.afterRead(path_);
    return Status();
  }
  Status checkUnchanged() override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    return owner_.breakHolds && node_->disturbed != disturbed_ ? busy_
                                                               : Status();
  }
  uint64_t roomLeft() override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    return owner_.room;
  }
  Status reserve(uint64_t oldLength, uint64_t newLength) override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    if (newLength <= oldLength) return Status();
    if (owner_.room < newLength - oldLength) return kNoRoomLeft;
    owner_.room -= newLength - oldLength;
    return Status();
  }
  Status seekStart() override {
    position_ = 0;
    return Status();
  }
  Status write(const void* buffer, uint64_t length) override {
    if (owner_.inWrite) owner_.inWrite(path_);
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    std::string& content = node_->content;
    if (content.size() < position_ + length)
      content.resize(static_cast<size_t>(position_ + length));
    content.replace(static_cast<size_t>(position_), static_cast<size_t>(length),
                    static_cast<const char*>(buffer),
                    static_cast<size_t>(length));
    position_ += length;
    return Status();
  }
  Status truncateHere() override {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    node_->content.resize(static_cast<size_t>(position_));
    return Status();
  }
  Status setTimes(const FileTimes&) override { return Status(); }

 private:
  Tree& owner_;
  std::shared_ptr<Node> node_;
  std::string path_;
  Status busy_;
  uint64_t size_;
  int disturbed_;
  uint64_t position_ = 0;
  FileTimes times_;
};

Status Tree::open(const std::string& path, std::unique_ptr<File>* file,
                  Status busy) {
  if (beforeOpen) beforeOpen(path);
  Status status = openNow(path, file, busy);
  if (afterOpen) afterOpen(path);
  return status;
}

Status Tree::openNow(const std::string& path, std::unique_ptr<File>* file,
                     Status busy) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = names_.find(path);
  if (it == names_.end()) return kNoSuchName;
  Node& node = *it->second;
  if (openLimit >= 0 && filesOpen >= openLimit) {
    ++handleFailures;
    return kNoHandleLeft;
  }
  if (node.opens > 0 || node.heldElsewhere) {
    ++busyReturns_;
    ++node.disturbed;
    return busy;
  }
  ++node.opens;
  ++filesOpen;
  file->reset(new MemoryFile(*this, it->second, path, busy));
  return Status();
}

class MemoryFolder : public Folder {
 public:
  MemoryFolder(Tree& tree, Platform& system, std::string path)
      : owner_(tree), system_(system), path_(std::move(path)) {}
  Status list(std::vector<FolderEntry>*) override { return kNoSuchCall; }
  Status openFolder(const std::string&, std::unique_ptr<Folder>*) override {
    return kNoSuchCall;
  }
  Status openFile(const std::string& name,
                  std::unique_ptr<File>* file) override {
    return owner_.open(path_ + "/" + name, file, system_.busy());
  }
  Status inspect(const std::string&, FolderEntry*, bool*) override {
    return kNoSuchCall;
  }
  Status renameEntry(const std::string&, const std::string&) override {
    return kNoSuchCall;
  }

 private:
  Tree& owner_;
  Platform& system_;
  std::string path_;
};

// The built-in backend's texts and statuses, with a signal the test
// raises and no signals held during writes.
class TestPlatform : public PlatformWrapper {
 public:
  TestPlatform() : PlatformWrapper(nativePlatform()) {}
  int caughtSignal() override { return signal.load(); }
  std::unique_ptr<WriteGuard> guardWrite() override { return nullptr; }
  std::atomic<int> signal{0};
};

// What the walker hands over, in walk order: text, or a file of a folder.
struct Item {
  std::string text;    // a line, when `name` is empty
  std::string folder;  // the file's folder path
  std::string name;
  bool drain = false;  // the walker waits here until all before is printed
};

Item line(const std::string& text) { return Item{text + "\n", "", ""}; }
Item file(const std::string& folder, const std::string& name) {
  return Item{"", folder, name};
}

struct Result {
  std::string out;
  int32_t replaced = 0;
  int32_t failed = 0;
  std::vector<uint8_t> foundPairs;
};

class FileJobsTest : public ::testing::Test {
 protected:
  void SetUp() override { setTexts(settings_, "old", "new"); }

  // The items through file jobs on `workers`; `whileRunning` is called
  // once all are handed over, before they are finished.
  Result run(
      const std::vector<Item>& items, int workers,
      uint64_t budget = uint64_t{1} << 30,
      const std::function<void()>& whileRunning = nullptr,
      const std::function<InOrderStep(const std::string&)>& stepFor = nullptr) {
    RewriteWork work(system_, settings_);
    FileJobsOptions options;
    options.workers = workers;
    options.budget = budget;
    Result result;
    FileJobs fileJobs(system_, work, options, [&](const std::string& text) {
      result.out += plainText(text);
    });
    std::map<std::string, std::shared_ptr<Folder>> folders;
    for (const Item& item : items) {
      if (item.drain) {
        fileJobs.drain();
        result.out += "[drained]\n";
        continue;
      }
      if (item.name.empty()) {
        fileJobs.addText(item.text);
        continue;
      }
      std::shared_ptr<Folder>& folder = folders[item.folder];
      if (!folder)
        folder = std::make_shared<MemoryFolder>(*tree_, system_, item.folder);
      const std::string path = item.folder + "/" + item.name;
      auto listing = std::make_shared<ListedFolder>();
      listing->folder = folder;
      listing->prefix = item.folder + "/";
      FolderEntry entry;
      entry.name = item.name;
      entry.isFile = true;
      entry.size = tree_->size(path);
      entry.identity = listed(item);
      listing->entries.push_back(entry);
      fileJobs.addFile(listing, 0, stepFor ? stepFor(path) : nullptr);
    }
    // Only the jobs hold the folders from here on.
    folders.clear();
    fileJobs.handOver();
    if (whileRunning) whileRunning();
    fileJobs.finish();
    result.replaced = fileJobs.replacedCount();
    result.failed = fileJobs.failedCount();
    result.foundPairs = fileJobs.foundPairs();
    return result;
  }

  // What the listing told of the file: nothing, unless the test says.
  FileIdentity listed(const Item& item) {
    auto it = listedIdentities_.find(item.folder + "/" + item.name);
    return it == listedIdentities_.end() ? FileIdentity() : it->second;
  }

  std::string busyLine(const std::string& path) {
    return system_.errorText(system_.busy()) + " : " + path + "\n";
  }

  TestPlatform system_;
  RunSettings settings_;
  std::unique_ptr<Tree> tree_ = std::make_unique<Tree>();
  std::map<std::string, FileIdentity> listedIdentities_;
};

// Lets the reads of the files named in `order` go on one at a time, in
// that order, once every one of them has begun: the files then finish in
// that order, whatever order they began in.
class Gate {
 public:
  explicit Gate(std::vector<std::string> order) : order_(std::move(order)) {}
  void arrive(const std::string& path) {
    if (std::find(order_.begin(), order_.end(), path) == order_.end()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] {
      return arrived_ == order_.size() && order_[turn_] == path;
    });
  }
  void closed(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (turn_ < order_.size() && order_[turn_] == path) ++turn_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
  size_t arrived_ = 0;
  size_t turn_ = 0;
};

void addTree(Tree& tree) {
  tree.add("top/a.c", "int old;");
  tree.add("top/b.c", "nothing here");
  tree.add("top/c.h", "old + old_x");
  tree.add("top/s/d.c", "old");
  tree.add("top/s/e.c", "(old)");
  tree.add("top/s/t/f.c", "old old");
  tree.add("top/s/t/g.c", "x_old");
}

const std::vector<Item> kWalk = {
    line("top"),
    line("skip file by attribute : ro.c"),
    file("top", "a.c"),
    file("top", "b.c"),
    file("top", "c.h"),
    file("top", "gone.c"),
    line("top/s"),
    file("top/s", "d.c"),
    file("top/s", "e.c"),
    line("top/s/t"),
    file("top/s/t", "f.c"),
    file("top/s/t", "g.c"),
    line("top/u"),
};

const std::vector<std::string> kOpened = {
    "top/a.c",   "top/b.c",     "top/c.h",    "top/s/d.c",
    "top/s/e.c", "top/s/t/f.c", "top/s/t/g.c"};

TEST_F(FileJobsTest, OneWorkerPrintsInWalkOrder) {
  addTree(*tree_);
  Result result = run(kWalk, 1);
  EXPECT_EQ(result.out,
            "top\n"
            "skip file by attribute : ro.c\n"
            "replaced: top/a.c\n"
            "replaced: top/c.h\n" +
                system_.errorText(kNoSuchName) + " : top/gone.c\n" +
                "top/s\n"
                "replaced: top/s/d.c\n"
                "replaced: top/s/e.c\n"
                "top/s/t\n"
                "replaced: top/s/t/f.c\n"
                "top/u\n");
  EXPECT_EQ(result.replaced, 5);
  EXPECT_EQ(result.failed, 1);
  EXPECT_EQ(tree_->content("top/s/t/f.c"), "new new");
}

// The pairs a table replaced, over all files, whatever the workers.
TEST_F(FileJobsTest, PairsFoundAreTheUnionOverTheFiles) {
  setTable(settings_,
           PairTable({{"old", "new", 0},
                      {"int", "long", 1},
                      {"absent", "", 2},
                      {"x_old", "y", 3},
                      {"gone", "", 4}},
                     {"old", "int", "absent", "x_old", "gone"}, true));
  for (int workers : {1, 4}) {
    tree_ = std::make_unique<Tree>();
    addTree(*tree_);
    Result result = run(kWalk, workers);
    result.foundPairs.resize(5, 0);
    EXPECT_EQ(result.foundPairs, (std::vector<uint8_t>{1, 1, 0, 1, 0}))
        << workers;
    EXPECT_EQ(tree_->content("top/a.c"), "long new;");
  }
}

// Files that finish in any order print what one worker prints.
TEST_F(FileJobsTest, AnyOrderOfFinishingPrintsTheOneWorkerOutput) {
  addTree(*tree_);
  const Result one = run(kWalk, 1);
  std::vector<std::vector<std::string>> orders;
  orders.push_back(kOpened);
  orders.emplace_back(kOpened.rbegin(), kOpened.rend());
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::vector<std::string> shuffled = kOpened;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    orders.push_back(shuffled);
  }
  // The last file first; the first file last; the middle of each folder.
  orders.push_back({"top/s/t/g.c", "top/a.c", "top/b.c", "top/c.h", "top/s/d.c",
                    "top/s/e.c", "top/s/t/f.c"});
  orders.push_back({"top/b.c", "top/c.h", "top/s/d.c", "top/s/e.c",
                    "top/s/t/f.c", "top/s/t/g.c", "top/a.c"});
  orders.push_back({"top/s/e.c", "top/s/t/f.c", "top/b.c", "top/s/d.c",
                    "top/s/t/g.c", "top/c.h", "top/a.c"});
  for (const std::vector<std::string>& order : orders) {
    std::string shown;
    for (const std::string& path : order) shown += path + " ";
    SCOPED_TRACE(shown);
    tree_ = std::make_unique<Tree>();
    addTree(*tree_);
    Gate gate(order);
    tree_->beforeRead = [&](const std::string& path) { gate.arrive(path); };
    tree_->afterClose = [&](const std::string& path) { gate.closed(path); };
    Result many = run(kWalk, 8);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.replaced, one.replaced);
    EXPECT_EQ(many.failed, one.failed);
    EXPECT_EQ(tree_->content("top/c.h"), "new + old_x");
  }
}

// Steps after the jobs run in job order on the printing thread, whatever
// order the files finish in, and add to the job's lines and counts; a
// drain prints everything added before it first.
TEST_F(FileJobsTest, InOrderStepsRunInJobOrderOnThePrintingThread) {
  std::vector<Item> walk = kWalk;
  Item drain;
  drain.drain = true;
  walk.insert(walk.begin() + 6, drain);
  for (int workers : {1, 8}) {
    SCOPED_TRACE(workers);
    tree_ = std::make_unique<Tree>();
    addTree(*tree_);
    // Many workers finish the first folder's files last first.
    Gate gate(workers > 1 ? std::vector<std::string>(kOpened.rbegin() + 4,
                                                     kOpened.rend())
                          : std::vector<std::string>());
    tree_->beforeRead = [&](const std::string& path) { gate.arrive(path); };
    tree_->afterClose = [&](const std::string& path) { gate.closed(path); };
    const std::thread::id walker = std::this_thread::get_id();
    std::vector<std::string> ran;
    Result result = run(walk, workers, uint64_t{1} << 30, nullptr,
                        [&](const std::string& path) {
                          return [&, path](JobReport* report) {
                            EXPECT_EQ(std::this_thread::get_id(), walker);
                            ran.push_back(path);
                            report->lines += "after " + path + "\n";
                            if (path == "top/b.c") report->failed = true;
                          };
                        });
    EXPECT_EQ(ran,
              (std::vector<std::string>{"top/a.c", "top/b.c", "top/c.h",
                                        "top/gone.c", "top/s/d.c", "top/s/e.c",
                                        "top/s/t/f.c", "top/s/t/g.c"}));
    EXPECT_EQ(result.out,
              "top\n"
              "skip file by attribute : ro.c\n"
              "replaced: top/a.c\nafter top/a.c\n"
              "after top/b.c\n"
              "replaced: top/c.h\nafter top/c.h\n" +
                  system_.errorText(kNoSuchName) + " : top/gone.c\n" +
                  "after top/gone.c\n"
                  "[drained]\n"
                  "top/s\n"
                  "replaced: top/s/d.c\nafter top/s/d.c\n"
                  "replaced: top/s/e.c\nafter top/s/e.c\n"
                  "top/s/t\n"
                  "replaced: top/s/t/f.c\nafter top/s/t/f.c\n"
                  "after top/s/t/g.c\n"
                  "top/u\n");
    EXPECT_EQ(result.failed, 2);
  }
}

// Two names of one file, and a file that two patterns select: the jobs on
// it run one after the other in job order, and none finds it busy.
TEST_F(FileJobsTest, JobsOnOneFileRunInJobOrderWithoutBusyLines) {
  const std::vector<Item> walk = {
      line("d1"),        file("d1", "x.c"), file("d1", "y.c"),
      file("d1", "x.c"), file("d1", "y.c"), line("d2"),
      file("d2", "x.c"), file("d2", "x.c"),
  };
  // "old" becomes "old old" each time: every job rewrites, and the final
  // content counts the rewrites.
  setTexts(settings_, "old", "old old");
  auto setUp = [&] {
    tree_ = std::make_unique<Tree>();
    tree_->add("d1/x.c", "old");
    tree_->link("d2/x.c", "d1/x.c");
    tree_->add("d1/y.c", "old");
  };
  setUp();
  const Result one = run(walk, 1);
  EXPECT_EQ(one.out,
            "d1\nreplaced: d1/x.c\nreplaced: d1/y.c\nreplaced: "
            "d1/x.c\nreplaced: d1/y.c\n"
            "d2\nreplaced: d2/x.c\nreplaced: d2/x.c\n");
  const std::string sixteen = tree_->content("d1/x.c");
  EXPECT_EQ(std::count(sixteen.begin(), sixteen.end(), 'o'), 16);

  struct Case {
    const char* name;
    bool listed;         // the listing tells the identity (POSIX)
    const char* waiter;  // this file's first open or read waits ...
    bool atRead;
    const char* for_;  // ... until this one's first open returned
                       // (nullptr: until an open found a file held)
  };
  // The first open of d1/x.c may be the second job's.  Once any open has
  // found a file held, the pool takes no new job until every job taken
  // has given its open back, and that one never does while it waits for
  // d2/x.c: so an open found held ends the wait too (a real open never
  // waits for another).  Bounded, so that a run that stalls fails.
  const auto kLongest = std::chrono::seconds(60);
  const Case cases[] = {
      {"no identity listed, free race", false, nullptr, false, nullptr},
      {"identity listed, free race", true, nullptr, false, nullptr},
      {"a later job holds the file first", false, "d1/x.c", false, "d2/x.c"},
      {"a later job finds the file held", false, "d1/x.c", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 20; ++trial) {
      setUp();
      listedIdentities_.clear();
      if (c.listed) {
        FileIdentity x;
        x.index = 1;
        FileIdentity y;
        y.index = 2;
        listedIdentities_ = {{"d1/x.c", x}, {"d2/x.c", x}, {"d1/y.c", y}};
      }
      std::mutex mutex;
      std::condition_variable changed;
      bool returned = false;
      bool waited = false;
      bool timedOut = false;
      auto waitFor = [&](const std::string& path) {
        std::unique_lock<std::mutex> lock(mutex);
        if (path != c.waiter || waited) return;
        waited = true;
        timedOut = !changed.wait_for(lock, kLongest, [&] {
          return returned || tree_->busyReturns() > 0;
        });
      };
      if (c.waiter != nullptr) {
        (c.atRead ? tree_->beforeRead : tree_->beforeOpen) = waitFor;
        tree_->afterOpen = [&](const std::string& path) {
          std::lock_guard<std::mutex> lock(mutex);
          if (c.for_ != nullptr && path == c.for_) returned = true;
          changed.notify_all();
        };
      }
      Result many = run(walk, 8);
      EXPECT_FALSE(timedOut);
      EXPECT_EQ(many.out, one.out);
      EXPECT_EQ(tree_->content("d1/x.c"), sixteen);
      if (c.waiter != nullptr) {
        EXPECT_GT(tree_->busyReturns(), 0);
      }
      if (c.listed) {
        EXPECT_EQ(tree_->busyReturns(), 0);
      }
    }
  }
}

// A file another program holds gets its busy line with any number of
// workers, and only that file.
TEST_F(FileJobsTest, FileHeldElsewhereIsBusyWithEveryWorkerCount) {
  const std::vector<Item> walk = {line("d"), file("d", "a.c"),
                                  file("d", "held.c"), file("d", "z.c")};
  for (int workers : {1, 8}) {
    tree_ = std::make_unique<Tree>();
    tree_->add("d/a.c", "old");
    tree_->add("d/held.c", "old");
    tree_->add("d/z.c", "old");
    tree_->holdElsewhere("d/held.c");
    Result result = run(walk, workers);
    EXPECT_EQ(result.out, "d\nreplaced: d/a.c\n" + busyLine("d/held.c") +
                              "replaced: d/z.c\n");
    EXPECT_EQ(tree_->content("d/held.c"), "old");
  }
}

// A signal while file k is being written: the files already started are
// finished and printed, none is started after, and the output is a prefix
// of the whole run's.
TEST_F(FileJobsTest, SignalDuringAWriteEndsWithTheFilesStarted) {
  const int kFiles = 12;
  const int kHeld = 3;
  const int kWorkers = 4;
  std::vector<Item> walk = {line("d")};
  auto name = [](int i) { return "f" + std::to_string(i) + ".c"; };
  for (int i = 0; i < kFiles; ++i) {
    walk.push_back(file("d", name(i)));
    if (i == 6) walk.push_back(line("d/sub"));
  }
  auto setUp = [&] {
    tree_ = std::make_unique<Tree>();
    for (int i = 0; i < kFiles; ++i) tree_->add("d/" + name(i), "old");
  };
  setUp();
  const std::string whole = run(walk, 1).out;

  setUp();
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;
  auto hold = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  // File kHeld waits inside its write; the files after it, inside their
  // reads.
  tree_->inWrite = [&](const std::string& path) {
    if (path == "d/" + name(kHeld)) hold();
  };
  tree_->beforeRead = [&](const std::string& path) {
    for (int i = kHeld + 1; i < kFiles; ++i) {
      if (path == "d/" + name(i)) hold();
    }
  };
  Result result = run(walk, kWorkers, uint64_t{1} << 30, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return waiting == kWorkers; });
    system_.signal = 2;
    released = true;
    changed.notify_all();
  });
  ASSERT_EQ(whole.compare(0, result.out.size(), result.out), 0) << result.out;
  // Started: every file before the held one, the held one, and one file
  // for each other worker.
  const int started = kHeld + kWorkers;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "d/" + name(i);
    const bool printed =
        result.out.find("replaced: " + path + "\n") != std::string::npos;
    EXPECT_EQ(printed, i < started) << path;
    EXPECT_EQ(tree_->content(path), printed ? "new" : "old") << path;
  }
  EXPECT_EQ(result.replaced, started);
}

// With a budget that holds two small files, no more than two are in
// flight; a file larger than the whole budget runs alone.
TEST_F(FileJobsTest, BudgetBoundsTheFilesInFlight) {
  std::vector<Item> walk = {line("d")};
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i) + ".c";
    walk.push_back(file("d", name));
    if (i == 5) walk.push_back(file("d", "large.c"));
  }
  auto setUp = [&] {
    tree_ = std::make_unique<Tree>();
    for (int i = 0; i < 12; ++i)
      tree_->add("d/f" + std::to_string(i) + ".c",
                 "old" + std::string(97, ' '));
    tree_->add("d/large.c", "old" + std::string(4997, ' '));
  };
  setUp();
  const Result one = run(walk, 1);

  setUp();
  std::mutex mutex;
  int inFlight = 0;
  int most = 0;
  bool largeWithOthers = false;
  std::map<std::string, bool> reading;
  tree_->beforeRead = [&](const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    if (reading[path]) return;
    reading[path] = true;
    most = std::max(most, ++inFlight);
    if (inFlight > 1 && reading["d/large.c"]) largeWithOthers = true;
  };
  tree_->afterClose = [&](const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    if (reading[path]) --inFlight;
    reading[path] = false;
  };
  // Four workers keep 125 bytes each; a file of 100 bytes reserves 712.
  Result many = run(walk, 4, 2000);
  EXPECT_EQ(many.out, one.out);
  EXPECT_LE(most, 2);
  EXPECT_FALSE(largeWithOthers);
}

// Two growing files and room for one: the earlier one gets it, even when
// the later one is ready to write first.
TEST_F(FileJobsTest, GrowingFilesReserveRoomInJobOrder) {
  const std::vector<Item> walk = {line("d"), file("d", "a.c"),
                                  file("d", "b.c")};
  setTexts(settings_, "old", "older");
  auto setUp = [&] {
    tree_ = std::make_unique<Tree>();
    tree_->add("d/a.c", "old old");
    tree_->add("d/b.c", "old old");
    tree_->room = 4;  // each grows by 4
  };
  setUp();
  const Result one = run(walk, 1);
  EXPECT_EQ(one.out, "d\nreplaced: d/a.c\n" + system_.errorText(kNoRoomLeft) +
                         " : d/b.c\n");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    setUp();
    // a.c is read only once b.c has been read (and, without the turn,
    // would have taken the room).
    Flag bRead;
    bool first = true;
    tree_->afterRead = [&](const std::string& path) {
      if (path == "d/b.c") bRead.set();
    };
    tree_->beforeRead = [&](const std::string& path) {
      if (path == "d/a.c" && first) {
        first = false;
        bRead.wait();
      }
    };
    const Result many = run(walk, 2 + round * 6);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(tree_->content("d/a.c"), "older older");
    EXPECT_EQ(tree_->content("d/b.c"), "old old");
  }
}

// An open that finds no descriptor left while other jobs hold theirs is
// tried again once they are done; only one that fails with nothing else
// open gets the line.
TEST_F(FileJobsTest, OpenWithoutDescriptorsWaitsForTheOthers) {
  std::vector<Item> walk = {line("d")};
  for (int i = 0; i < 10; ++i)
    walk.push_back(file("d", "f" + std::to_string(i) + ".c"));
  auto setUp = [&](int limit) {
    tree_ = std::make_unique<Tree>();
    for (int i = 0; i < 10; ++i)
      tree_->add("d/f" + std::to_string(i) + ".c", "old");
    tree_->openLimit = limit;
  };
  setUp(1);
  const Result one = run(walk, 1);
  EXPECT_EQ(one.replaced, 10);
  EXPECT_EQ(tree_->handleFailureCount(), 0);
  for (int workers : {2, 8}) {
    SCOPED_TRACE(workers);
    setUp(1);
    // The first file stays open until another open has failed.
    Flag failed;
    tree_->afterOpen = [&](const std::string&) {
      if (tree_->handleFailureCount() > 0) failed.set();
    };
    bool first = true;
    tree_->beforeRead = [&](const std::string& path) {
      if (path == "d/f0.c" && first) {
        first = false;
        failed.wait();
      }
    };
    const Result many = run(walk, workers);
    EXPECT_EQ(many.out, one.out);
    EXPECT_GT(tree_->handleFailureCount(), 0);
  }
  // With no descriptor at all, every file fails the same at any count.
  const std::string noneOpen = system_.errorText(kNoHandleLeft);
  std::string expected = "d\n";
  for (int i = 0; i < 10; ++i)
    expected += noneOpen + " : d/f" + std::to_string(i) + ".c\n";
  for (int workers : {1, 8}) {
    setUp(0);
    EXPECT_EQ(run(walk, workers).out, expected) << workers;
  }
}

// Jobs on one identity hand over one to the next: each opens only once the
// one before has closed the file, in job order, with any number waiting.
TEST_F(FileJobsTest, ChainOfJobsOnOneIdentityHandsOverInOrder) {
  std::vector<Item> walk = {line("d")};
  const int kNames = 200;
  auto setUp = [&] {
    tree_ = std::make_unique<Tree>();
    tree_->add("d/n0.c", "old");
    for (int i = 1; i < kNames; ++i)
      tree_->link("d/n" + std::to_string(i) + ".c", "d/n0.c");
  };
  setUp();
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "n" + std::to_string(i) + ".c";
    walk.push_back(file("d", name));
    walk.push_back(file("d", "other" + std::to_string(i) + ".c"));
    listedIdentities_["d/" + name] = FileIdentity{7, 1};
  }
  // "old" becomes "old;" each time: every job rewrites it once more.
  setTexts(settings_, "old", "old;");
  const Result one = run(walk, 1);
  const std::string content = tree_->content("d/n0.c");
  EXPECT_EQ(content, "old" + std::string(kNames, ';'));
  for (int workers : {16, 64}) {
    setUp();
    std::mutex mutex;
    std::vector<std::string> opened;
    tree_->beforeRead = [&](const std::string& path) {
      std::lock_guard<std::mutex> lock(mutex);
      opened.push_back(path);
    };
    const Result many = run(walk, workers);
    EXPECT_EQ(many.out, one.out) << workers;
    EXPECT_EQ(tree_->content("d/n0.c"), content) << workers;
    EXPECT_EQ(tree_->busyReturns(), 0) << workers;
    ASSERT_EQ(opened.size(), static_cast<size_t>(kNames)) << workers;
    for (int i = 0; i < kNames; ++i)
      EXPECT_EQ(opened[i], "d/n" + std::to_string(i) + ".c");
  }
}

// Two names that the listing told apart become one file before their jobs
// run: the second job's open breaks the first one's hold.  Neither is
// another program, so both are rewritten, as with one worker.
TEST_F(FileJobsTest, NamesThatBecameOneFileGetNoBusyLines) {
  const std::vector<Item> walk = {line("d"), file("d", "z1.c"),
                                  file("d", "z2.c")};
  listedIdentities_["d/z1.c"] = FileIdentity{7, 100};
  listedIdentities_["d/z2.c"] = FileIdentity{7, 200};
  setTexts(settings_, "old", "old old");
  auto setUp = [&] {
    tree_ = std::make_unique<Tree>();
    tree_->add("d/z2.c", "old");
    tree_->link("d/z1.c", "d/z2.c");
    tree_->breakHolds = true;
  };
  setUp();
  const Result one = run(walk, 1);
  EXPECT_EQ(one.out, "d\nreplaced: d/z1.c\nreplaced: d/z2.c\n");
  for (int workers : {2, 4}) {
    SCOPED_TRACE(workers);
    setUp();
    // Whichever opens first reads only once the other's open has returned
    // (and found the file held).
    Flag opened[2];
    bool first[2] = {true, true};
    tree_->afterOpen = [&](const std::string& path) {
      opened[path == "d/z1.c" ? 0 : 1].set();
    };
    tree_->beforeRead = [&](const std::string& path) {
      const int self = path == "d/z1.c" ? 0 : 1;
      if (!first[self]) return;
      first[self] = false;
      opened[1 - self].wait();
    };
    const Result many = run(walk, workers);
    EXPECT_EQ(many.out, one.out);
    EXPECT_GT(tree_->busyReturns(), 0);
    EXPECT_EQ(tree_->content("d/z1.c"), "old old old old");
  }
}

}  // namespace
}  // namespace tesvo
