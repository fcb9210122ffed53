#include "rewrite.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "diff.h"
#include "dry_run.h"
#include "output_buffer.h"
#include "output_text.h"
#include "replace.h"

namespace tesvo {

namespace {

struct FreeBlock {
  void operator()(uint8_t* block) const { std::free(block); }
};

class Rewrite {
 public:
  Rewrite(Platform& system, const std::string& path, const RunSettings& settings,
          const RewriteContext& context)
      : system_(system), path_(path), settings_(settings), context_(context) {}

  RewriteOutcome run(Folder& folder, const std::string& name) {
    std::unique_ptr<File> file;
    Status status = folder.openFile(name, &file);
    if (!status.ok()) return outcome(status);
    return run(std::move(file));
  }

  RewriteOutcome run(std::unique_ptr<File> file) {
    Status status;
    {
      // Declared first, so that it ends only after the file is closed.
      std::unique_ptr<WriteGuard> guard;
      // Nothing is allocated between the first byte written and the end
      // of the write: memory that runs out fails the file before it.
      try {
        status = rewrite(file.get(), &guard);
      } catch (const std::bad_alloc&) {
        status = system_.outOfMemory();
      }
      retry_ = !wrote_ && !status.ok() && mayRetry() && retryable(status);
      if (context_.dryRun != nullptr && !retry_) {
        try {
          context_.dryRun->record(file->identity(), replaced_);
        } catch (const std::bad_alloc&) {
          if (status.ok()) status = system_.outOfMemory();
        }
      }
      file.reset();
    }
    return outcome(status);
  }

  // The outcome of a rewrite that ended with `status`.
  RewriteOutcome outcome(Status status) {
    // Only now, with the file whole and closed, is anything printed.
    RewriteOutcome outcome;
    if (retry_) {
      outcome.result = RewriteOutcome::kFailed;
      outcome.retry = true;
      return outcome;
    }
    try {
      if (!status.ok()) {
        addLine(system_.errorText(status));
        if (!undoStatus_.ok()) addLine(system_.errorText(undoStatus_));
        outcome.result = RewriteOutcome::kFailed;
      } else if (replaced_) {
        lines_ = (dryRun() ? "would replace: " : "replaced: ") + path_ + "\n";
        std::string().swap(replayed_);
        if (settings_.renameNames != 0) {
          outcome.hunks = std::move(diff_);
        } else {
          appendExact(&lines_, diff_);
        }
        outcome.result = RewriteOutcome::kReplaced;
        outcome.pairsFound = std::move(pairsFound_);
      }
    } catch (const std::bad_alloc&) {
      // The diff could not be joined to the line: the file is rewritten
      // all the same, and the line says so without it.
      std::string().swap(diff_);
      std::string().swap(lines_);
      try {
        lines_ = (dryRun() ? "would replace: " : "replaced: ") + path_ + "\n";
      } catch (const std::bad_alloc&) {
      }
    }
    outcome.lines = std::move(lines_);
    return outcome;
  }

  // Whether a failure may pass once the run's other jobs are done.
  bool retryable(Status status) {
    return status == system_.busy() || status == system_.outOfMemory() ||
           system_.outOfHandles(status) || system_.diskFull(status);
  }

 private:
  Status rewrite(File* file, std::unique_ptr<WriteGuard>* guard) {
    // The size of the open file, not the listing's: what the file holds
    // now is what is read, scanned and written.
    const uint64_t size = file->size();
    if (size > UINT32_MAX) return system_.tooLarge();
    const uint64_t guards = static_cast<uint64_t>(settings_.pairTable.longestFrom()) + 1;
    if (size + guards > SIZE_MAX) return system_.outOfMemory();
    // A worker's buffer is reused from file to file: no fresh pages to
    // fault in for each.
    std::unique_ptr<uint8_t, FreeBlock> ownBuffer;
    uint8_t* block = nullptr;
    if (context_.scratch != nullptr) {
      block = context_.scratch->buffer(static_cast<size_t>(size + guards));
    } else {
      ownBuffer.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size + guards))));
      block = ownBuffer.get();
    }
    if (block == nullptr) return system_.outOfMemory();
    uint8_t* content = block + 1;
    block[0] = 0;
    std::memset(content + size, 0, static_cast<size_t>(guards - 1));
    Status status = file->read(content, size);
    if (!status.ok()) return status;

    // A dry run scans what the real run's earlier rewrites would have left.
    const uint8_t* scanned = content;
    uint32_t scannedSize = static_cast<uint32_t>(size);
    if (context_.dryRun != nullptr) {
      status = replay(context_.dryRun->rewritesBefore(file->identity()), &scanned,
                      &scannedSize);
      if (!status.ok()) return status;
    }

    OutputBuffer output;
    const PairTable& table = settings_.pairTable;
    output.setAllowance(context_.control);
    const bool showDiff = settings_.showDiff != 0;
    // The scan of a table of several pairs keeps its occurrences anyway;
    // of one pair, a replacement tells which.
    const bool record = showDiff || table.size() > 1;
    std::vector<Occurrence> occurrences;
    bool replaced = replaceText(scanned, output, scannedSize, table,
                                record ? &occurrences : nullptr);
    if (output.failed()) return failure(output);
    if (!replaced) {
      if (context_.control != nullptr) context_.control->passReserveTurn();
      return Status();
    }
    if (record) {
      for (const Occurrence& occurrence : occurrences) pairsFound_.push_back(occurrence.pair);
      std::sort(pairsFound_.begin(), pairsFound_.end());
      pairsFound_.erase(std::unique(pairsFound_.begin(), pairsFound_.end()), pairsFound_.end());
    } else {
      pairsFound_.assign(1, 0);
    }
    // Composed now, outside the write's guard, and counted: the diff is
    // held until it is printed.
    if (showDiff) {
      const uint64_t bound = 2 * (uint64_t{scannedSize} + output.size()) + 4096;
      if (context_.control != nullptr && !context_.control->take(bound)) {
        return system_.outOfMemory();
      }
      diff_ = diffOf(scanned, scannedSize, occurrences);
      if (context_.control != nullptr) {
        context_.control->giveBack(bound);
        if (!context_.control->take(2 * diff_.size())) return system_.outOfMemory();
        context_.control->giveBack(2 * diff_.size());
      }
    }

    // Everything the write needs is had before its first byte: the memory
    // above, the file unchanged since it was read, the disk room and the
    // size limit.  A dry run goes as far as the check, which changes
    // nothing, so that a file that is busy for the real run is for it too.
    const uint64_t newSize = output.size();
    // Only a file that grows takes disk room: the others let later jobs
    // reserve theirs at once.
    if (context_.control != nullptr && (newSize <= size || dryRun())) {
      context_.control->passReserveTurn();
    }
    status = file->checkUnchanged();
    if (dryRun()) {
      replaced_ = status.ok();
      return status;
    }
    // Disk room is reserved in job order: the files that fit are the ones
    // that fit when the jobs run one after another.
    if (status.ok() && newSize > size && context_.control != nullptr &&
        !context_.control->awaitReserveTurn(file->roomLeft())) {
      stepBack_ = true;
      return system_.busy();
    }
    if (status.ok()) status = file->reserve(size, newSize);
    if (!status.ok()) return status;
    if (context_.control != nullptr) context_.control->passReserveTurn();
    *guard = system_.guardWrite();
    status = file->seekStart();
    if (!status.ok()) return status;
    const bool keepTimes = settings_.keepTimestamp != 0;
    // The file held exactly `size` bytes, so a content at least as long
    // has already replaced every one of them: no cut needed.
    wrote_ = true;
    status = file->write(output.start, newSize);
    if (status.ok() && newSize < size) status = file->truncateHere();
    if (!status.ok()) {
      undoStatus_ = restore(file, content, size, newSize, keepTimes);
      return status;
    }
    if (keepTimes) {
      status = file->setTimes(file->times());
      if (!status.ok()) return status;
    }
    replaced_ = true;
    return Status();
  }

  bool dryRun() const { return settings_.dryRun != 0; }
  bool mayRetry() const {
    return stepBack_ || (context_.control != nullptr && context_.control->mayRetry());
  }

  Status failure(const OutputBuffer& output) {
    return output.tooLarge() ? system_.tooLarge() : system_.outOfMemory();
  }

  // Makes again, in memory, the `rewrites` that a real run would already
  // have made; *scanned and *size then tell what they would have left.
  Status replay(uint32_t rewrites, const uint8_t** scanned, uint32_t* size) {
    for (uint32_t i = 0; i < rewrites; ++i) {
      OutputBuffer output;
      output.setAllowance(context_.control);
      if (!replaceText(*scanned, output, *size, settings_.pairTable)) break;
      if (output.failed()) return failure(output);
      // With the engine's guard bytes around it, as a content read has.
      replayed_.assign(1, '\0');
      replayed_.append(reinterpret_cast<const char*>(output.start), output.size());
      replayed_.append(settings_.pairTable.longestFrom(), '\0');
      *scanned = reinterpret_cast<const uint8_t*>(replayed_.data()) + 1;
      *size = output.size();
    }
    return Status();
  }

  std::string diffOf(const uint8_t* old, uint32_t size,
                     const std::vector<Occurrence>& occurrences) const {
    Replacements change;
    change.old = old;
    change.oldSize = size;
    change.occurrences = &occurrences;
    change.table = &settings_.pairTable;
    if (settings_.renameNames != 0) return diffHunks(change);
    return unifiedDiff(diffPath(path_, context_.startLength, system_.separator()), change);
  }

  // Puts the old content, length and times back after a failure part way
  // through the write.
  static Status restore(File* file, const uint8_t* content, uint64_t size, uint64_t newSize,
                        bool keepTimes) {
    Status status = file->seekStart();
    if (status.ok()) status = file->write(content, size);
    // Only a longer content can have left the file longer than before; a
    // shorter one is fully covered again by the old bytes.
    if (status.ok() && newSize > size) status = file->truncateHere();
    if (status.ok() && keepTimes) status = file->setTimes(file->times());
    return status;
  }

  // The text and the path are arguments, never a format.
  void addLine(const std::string& text) {
    lines_ += text;
    lines_ += " : ";
    lines_ += path_;
    lines_ += '\n';
  }

  Platform& system_;
  const std::string& path_;
  const RunSettings& settings_;
  const RewriteContext& context_;
  bool replaced_ = false;
  bool wrote_ = false;     // the first byte went to the file
  bool stepBack_ = false;  // left for a later turn
  bool retry_ = false;     // left untouched, to be tried again
  Status undoStatus_;
  std::string lines_;
  std::string diff_;
  std::vector<uint32_t> pairsFound_;  // of the scan that decided the outcome
  std::string replayed_;  // what earlier rewrites would have left, guarded
};

}  // namespace

RewriteOutcome rewriteFile(Platform& system, Folder& folder, const std::string& name,
                           const std::string& path, const RunSettings& settings,
                           const RewriteContext& context) {
  try {
    return Rewrite(system, path, settings, context).run(folder, name);
  } catch (const std::bad_alloc&) {
    // Before the file was open: nothing of it was touched.
    return openFailure(system, system.outOfMemory(), path);
  }
}

RewriteOutcome rewriteOpenFile(Platform& system, std::unique_ptr<File> file,
                               const std::string& path, const RunSettings& settings,
                               const RewriteContext& context) {
  return Rewrite(system, path, settings, context).run(std::move(file));
}

RewriteOutcome openFailure(Platform& system, Status status, const std::string& path) {
  const RunSettings unused;
  const RewriteContext none;
  return Rewrite(system, path, unused, none).outcome(status);
}

}  // namespace tesvo
