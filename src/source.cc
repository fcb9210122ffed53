#include "source.h"

#include <algorithm>

#include "dry_run.h"
#include "output_text.h"

namespace tesvo {

namespace {
// Under a limit of memory, the budget is at most this share of it.
constexpr uint64_t kMemoryShare = 4;
}  // namespace

Executor::Executor(Platform& system, Output& output,
                   const RunSettings& settings, size_t startLength) {
  // What a dry run keeps of files handed over again; nothing in a real run.
  if (settings.dryRun) dryRun_ = std::make_unique<DryRunMemory>();
  work_ = std::make_unique<RewriteWork>(system, settings, startLength,
                                        dryRun_.get());
  options_.workers =
      settings.jobs > 0 ? settings.jobs : system.processorCount();
  options_.handleLimit = system.handleLimit();
  // Under a limit of memory the budget leaves room beside it: for the file
  // that runs alone past it while the lines held by others wait.
  const uint64_t memory = system.memoryLimit();
  if (memory > 0)
    options_.budget = std::min(options_.budget, memory / kMemoryShare);
  // The matcher lives as long as the settings, which outlive the run.
  const Matcher* matcher = &matcherOf(settings);
  options_.mostGrowth = [matcher](uint64_t size) {
    return matcher->growthBound(size);
  };
  pipeline_ = std::make_unique<Pipeline>(
      system, *work_, options_,
      [&output](const std::string& text) { output.text(text); });
}

Executor::~Executor() = default;

WalkCounts Executor::finish(WalkCounts counts, const NameChanges& names,
                            const std::vector<uint8_t>& namePairs) {
  pipeline_->finish();
  counts.replaced += pipeline_->replacedCount();
  counts.failed += pipeline_->failedCount();
  counts.renamed += names.count();
  counts.foundPairs = pipeline_->foundPairs();
  // A pair that made a new name was found too.
  if (counts.foundPairs.size() < namePairs.size())
    counts.foundPairs.resize(namePairs.size());
  for (size_t i = 0; i < namePairs.size(); ++i)
    counts.foundPairs[i] |= namePairs[i];
  return counts;
}

bool Prepared::prepare() { return ahead_->prepare(this); }

void ReadAhead::queue(const std::vector<std::shared_ptr<Prepared>>& work) {
  for (const std::shared_ptr<Prepared>& each : work) each->ahead_ = this;
  if (ahead_ && !work.empty()) {
    pipeline_.addPreparations(
        std::vector<std::shared_ptr<Preparation>>(work.begin(), work.end()));
  }
}

bool ReadAhead::prepare(Prepared* work) {
  // After a signal no work is begun ahead any more.
  if (system_.caughtSignal() != 0 || work->started_.exchange(true))
    return false;
  work->read();
  std::lock_guard<std::mutex> hold(mutex_);
  work->ready_ = true;
  if (waiting_ == work) done_.notify_one();
  return true;
}

void ReadAhead::take(Prepared* work) {
  if (!work->started_.exchange(true)) {
    work->read();
  } else {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      waiting_ = work;
      done_.wait(hold, [work] { return work->ready_; });
      waiting_ = nullptr;
    }
    // Only the pipeline's workers work ahead: room for another.
    pipeline_.preparationTaken();
  }
  // Short of handles or memory while other jobs held theirs: once more
  // when they are done, so that the work fails only as it would with
  // nothing else in flight.
  if (work->shortOfRoom() && pipeline_.awaitOthers()) work->read();
}

}  // namespace tesvo
