// What both sources of the run's items (the walk and a file list) share:
// the pool they feed in run order, and the work that idle workers do
// ahead of them.
#ifndef TESVO_SOURCE_H_
#define TESVO_SOURCE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "output_text.h"
#include "pair_table.h"
#include "pipeline.h"
#include "platform.h"
#include "rename.h"
#include "rewrite_work.h"
#include "settings.h"

namespace tesvo {

struct WalkCounts {
  int32_t replaced = 0;             // files rewritten
  int32_t failed = 0;               // files and folders that got an error line
  int32_t renamed = 0;              // names changed
  std::vector<uint8_t> foundPairs;  // entry i: pair i replaced in a file
};

// The pool that both sources of files (the walk, a file list) feed in run
// order, with the rewrite by the run's settings; it prints to the run's
// output.
class Executor {
 public:
  // `startLength`: the bytes of a shown path before its part below the
  // start folder.
  Executor(Platform& system, Output& output, const RunSettings& settings,
           size_t startLength);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  Pipeline& pipeline() { return *pipeline_; }
  int workers() const { return options_.workers; }
  // Finishes the pool: `counts` (the source's own lines) with the files'
  // counts, the names changed by `names` and the pairs `namePairs` that
  // made a new name, once every step in order has run.
  WalkCounts finish(WalkCounts counts, const NameChanges& names,
                    const std::vector<uint8_t>& namePairs);

 private:
  std::unique_ptr<DryRunMemory> dryRun_;
  std::unique_ptr<RewriteWork> work_;
  PipelineOptions options_;
  std::unique_ptr<Pipeline> pipeline_;
};

class ReadAhead;

// Work that idle workers may do ahead of the source (opening and listing a
// folder, reaching a part of a file list), or the source itself on its
// turn.
class Prepared : public Preparation {
 public:
  // Does the work from the beginning, dropping what an earlier try left.
  virtual void read() = 0;
  // Whether the work failed for want of handles or memory, which the
  // run's other jobs may hold.
  virtual bool shortOfRoom() const = 0;

  bool prepare() override;

 private:
  friend class ReadAhead;
  ReadAhead* ahead_ = nullptr;
  std::atomic<bool> started_{false};
  bool ready_ = false;  // under the read-ahead's lock
};

// Where the source meets the work that workers do ahead of it.  What the
// source takes is the same as if it did each itself on its turn.
class ReadAhead {
 public:
  // With `ahead`, the pipeline's idle workers do the work queued.
  ReadAhead(Platform& system, Pipeline& pipeline, bool ahead)
      : system_(system), pipeline_(pipeline), ahead_(ahead) {}

  // Makes `work` this read-ahead's, and queues it for the workers.
  void queue(const std::vector<std::shared_ptr<Prepared>>& work);

  // A worker's side: true when it did the work, whose result now waits.
  bool prepare(Prepared* work);

  // The source's side: the work done, by a worker (waiting for it) or
  // here and now when nobody has begun it; done once more, when the
  // others are done, if it was short of room.
  void take(Prepared* work);

 private:
  Platform& system_;
  Pipeline& pipeline_;
  const bool ahead_;
  std::mutex mutex_;
  std::condition_variable done_;
  const Prepared* waiting_ = nullptr;  // what the source waits for
};

}  // namespace tesvo

#endif  // TESVO_SOURCE_H_
