// The pipeline on files of memory, with rewrites that the test holds.
#include "pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tesvo {
namespace {

// Every name is one file; the open counts how often another job still
// held it.
struct Shared {
  std::mutex mutex;
  int alive = 0;
  int overlaps = 0;
};

class MemoryFile : public File {
 public:
  explicit MemoryFile(Shared* shared) : shared_(shared) {}
  ~MemoryFile() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    --shared_->alive;
  }
  uint64_t size() const override { return 0; }
  FileIdentity identity() const override { return kIdentity; }
  const FileTimes& times() const override { return times_; }
  uint32_t linkCount() const override { return 1; }
  Status read(void*, uint64_t) override { return Status(); }
  Status checkUnchanged() override { return Status(); }
  Status reserve(uint64_t, uint64_t) override { return Status(); }
  Status seekStart() override { return Status(); }
  Status write(const void*, uint64_t) override { return Status(); }
  Status truncateHere() override { return Status(); }
  Status setTimes(const FileTimes&) override { return Status(); }

  static constexpr FileIdentity kIdentity = {7, 42};

 private:
  Shared* shared_;
  FileTimes times_;
};

class MemoryFolder : public Folder {
 public:
  explicit MemoryFolder(Shared* shared) : shared_(shared) {}
  Status list(std::vector<FolderEntry>*) override { return Status::fromCode(1); }
  Status openFolder(const std::string&, std::unique_ptr<Folder>*) override {
    return Status::fromCode(1);
  }
  Status openFile(const std::string&, std::unique_ptr<File>* file) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->alive > 0) ++shared_->overlaps;
    ++shared_->alive;
    file->reset(new MemoryFile(shared_));
    return Status();
  }
  Status inspect(const std::string&, FolderEntry*, bool*) override {
    return Status::fromCode(1);
  }

 private:
  Shared* shared_;
};

// The first rewrite waits until the test lets it go.
class HeldWork : public FileWork {
 public:
  void openFailed(const std::string&, Status, JobReport*) override {}
  void rewrite(std::unique_ptr<File>, const std::string& path, Scratch&,
               JobReport* report) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (first_) {
      first_ = false;
      cv_.wait(lock, [&] { return released_; });
    }
    report->lines = path + "\n";
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool first_ = true;
  bool released_ = false;
};

constexpr FileIdentity MemoryFile::kIdentity;

// Names that the listing shows as one file: while the first job holds it,
// the later ones all wait, and then go one at a time, in order.
TEST(PipelineTest, JobsOnOneListedFileNeverOverlap) {
  Shared shared;
  auto folder = std::make_shared<MemoryFolder>(&shared);
  HeldWork work;
  PipelineOptions options;
  options.workers = 4;
  std::string out;
  Pipeline pipeline(nativePlatform(), work, options,
                    [&](const std::string& text) { out += text; });
  for (const char* name : {"a", "b", "c", "d"}) {
    pipeline.addFile(folder, name, name, MemoryFile::kIdentity);
  }
  // Time for the other workers to take their jobs and wait behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  work.release();
  pipeline.finish();
  EXPECT_EQ(out, "a\nb\nc\nd\n");
  EXPECT_EQ(shared.overlaps, 0);
}

}  // namespace
}  // namespace tesvo
