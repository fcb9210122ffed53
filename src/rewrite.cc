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

// What one try at a file left: read by the outcome alone.
struct Attempt {
  Status status;
  Status undoStatus;    // of putting the old content back after a failed write
  bool replaced = false;
  bool wrote = false;      // the first byte went to the file
  bool stepBack = false;   // left for a later turn
  std::string diff;  // the file's line and its diff as exact bytes; with -r the hunks alone
  std::vector<uint32_t> pairsFound;  // of the scan that decided the outcome
};

bool isDryRun(const RunSettings& settings) { return settings.dryRun != 0; }

Status outputFailure(Platform& system, const OutputBuffer& output) {
  return output.tooLarge() ? system.tooLarge() : system.outOfMemory();
}

// Makes again, in memory, the `rewrites` that a real run would already
// have made; *scanned and *size then tell what they would have left, kept
// in `replayed` with the engine's guard bytes around it.
Status replay(Platform& system, const RunSettings& settings, const RewriteContext& context,
              uint32_t rewrites, const uint8_t** scanned, uint32_t* size,
              std::string* replayed) {
  for (uint32_t i = 0; i < rewrites; ++i) {
    OutputBuffer output(context.heap);
    output.setAllowance(context.control);
    if (!replaceText(*scanned, output, *size, settings.pairTable)) break;
    if (output.failed()) return outputFailure(system, output);
    replayed->assign(1, '\0');
    replayed->append(reinterpret_cast<const char*>(output.start), output.size());
    replayed->append(settings.pairTable.longestFrom(), '\0');
    *scanned = reinterpret_cast<const uint8_t*>(replayed->data()) + 1;
    *size = output.size();
  }
  return Status();
}

std::string replacedLine(const RunSettings& settings, const std::string& path) {
  return (isDryRun(settings) ? "would replace: " : "replaced: ") + path + "\n";
}

// Appends the file's diff to `*out`, its memory counted by `control`:
// false when that refuses it.
bool appendDiffOf(Platform& system, const std::string& path, const RunSettings& settings,
                  size_t startLength, const uint8_t* old, uint32_t size,
                  const std::vector<Occurrence>& occurrences, ByteAllowance* control,
                  std::string* out) {
  Replacements change;
  change.old = old;
  change.oldSize = size;
  change.occurrences = &occurrences;
  change.table = &settings.pairTable;
  if (settings.renameNames != 0) return appendDiff(change, nullptr, control, out);
  const std::string rel = diffPath(path, startLength, system.separator());
  return appendDiff(change, &rel, control, out);
}

// Puts the old content, length and times back after a failure part way
// through the write.
Status restore(File* file, const uint8_t* content, uint64_t size, uint64_t newSize,
               bool keepTimes) {
  Status status = file->seekStart();
  if (status.ok()) status = file->write(content, size);
  // Only a longer content can have left the file longer than before; a
  // shorter one is fully covered again by the old bytes.
  if (status.ok() && newSize > size) status = file->truncateHere();
  if (status.ok() && keepTimes) status = file->setTimes(file->times());
  return status;
}

// The first piece read of a file too large for the kept block.
constexpr size_t kFirstPiece = size_t{64} << 10;

// Whether the open `file` of `size` bytes may hold an occurrence, read
// from its start in pieces through the kept block of `scratch`: each piece
// is scanned with the last bytes of the one before in front, so that no
// occurrence falls between two.
Status mayHoldOccurrence(File* file, uint64_t size, Scratch& scratch, const PairTable& table,
                         bool* may) {
  *may = true;
  const size_t longest = table.longestFrom();
  // The guard zero in front, the bytes carried over, the guard zeros behind.
  const size_t overhead = 1 + longest + longest;
  const size_t capacity = scratch.keepLimit();
  // A block hardly larger than a FROM would take more reads than it saves.
  if (longest == 0 || capacity < overhead + 16 * longest) return Status();
  uint8_t* block = scratch.buffer(capacity);
  if (block == nullptr) return Status();
  const size_t piece = capacity - overhead;
  uint8_t* const content = block + 1;
  block[0] = 0;
  size_t carried = 0;
  for (uint64_t done = 0; done < size;) {
    // A small first piece: a file that holds an occurrence is most often
    // told by its start, and then read again from there.
    const size_t most = done == 0 ? std::min(piece, kFirstPiece) : piece;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(most, size - done));
    Status status = file->read(content + carried, length);
    if (!status.ok()) return status;
    done += length;
    const size_t filled = carried + length;
    std::memset(content + filled, 0, longest);
    if (hasOccurrence(content, static_cast<uint32_t>(filled), table)) return Status();
    carried = std::min(longest - 1, filled);
    std::memmove(content, content + filled - carried, carried);
  }
  *may = false;
  return Status();
}

// Reads, replaces and writes back the open `file`; `guard` is set from
// the first byte written on.  Its result says what happened; `attempt`
// is filled as far as it got when memory runs out part way.
void rewriteContent(Platform& system, File* file, const std::string& path,
                    const RunSettings& settings, const RewriteContext& context,
                    std::unique_ptr<WriteGuard>* guard, Attempt* attempt) {
  Status& status = attempt->status;
  JobControl* control = context.control;
  // The size the open file tells: what it holds now is what is read,
  // scanned and written (where that is the listing's size, the read that
  // reaches it fails unless the file ends there).
  const uint64_t size = file->size();
  if (size > UINT32_MAX) {
    status = system.tooLarge();
    return;
  }
  const uint64_t guards = static_cast<uint64_t>(settings.pairTable.longestFrom()) + 1;
  if (size + guards > SIZE_MAX) {
    status = system.outOfMemory();
    return;
  }
  Scratch* scratch = context.scratch;
  const uint32_t rewritesBefore =
      context.dryRun != nullptr ? context.dryRun->rewritesBefore(file->identity()) : 0;
  // A worker's buffer is reused from file to file: no fresh pages to
  // fault in for each.  A file too large for it is first read through it
  // in pieces: most files hold no occurrence and need no block of their
  // own, whose fresh pages would all have to be cleared.
  const bool ownBlock = scratch == nullptr || size + guards > scratch->keepLimit();
  const bool inPieces = ownBlock && scratch != nullptr && rewritesBefore == 0;
  if (inPieces) {
    bool may = true;
    status = mayHoldOccurrence(file, size, *scratch, settings.pairTable, &may);
    if (!status.ok()) return;
    if (!may) {
      if (control != nullptr) control->passReserveTurn();
      return;
    }
  }
  if (ownBlock && control != nullptr && !control->take(size + guards)) {
    status = system.outOfMemory();
    return;
  }
  if (inPieces) {
    status = file->seekStart();
    if (!status.ok()) return;
  }
  std::unique_ptr<uint8_t, FreeBlock> ownBuffer;
  uint8_t* block = nullptr;
  if (scratch != nullptr) {
    block = scratch->buffer(static_cast<size_t>(size + guards));
  } else {
    ownBuffer.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size + guards))));
    block = ownBuffer.get();
  }
  if (block == nullptr) {
    status = system.outOfMemory();
    return;
  }
  uint8_t* content = block + 1;
  block[0] = 0;
  std::memset(content + size, 0, static_cast<size_t>(guards - 1));
  status = file->read(content, size);
  if (!status.ok()) return;

  // A dry run scans what the real run's earlier rewrites would have left.
  const uint8_t* scanned = content;
  uint32_t scannedSize = static_cast<uint32_t>(size);
  std::string replayed;
  if (context.dryRun != nullptr) {
    status = replay(system, settings, context, rewritesBefore, &scanned, &scannedSize,
                    &replayed);
    if (!status.ok()) return;
  }

  OutputBuffer output(context.heap);
  const PairTable& table = settings.pairTable;
  output.setAllowance(control);
  const bool showDiff = settings.showDiff != 0;
  // The scan of a table of several pairs keeps its occurrences anyway;
  // of one pair, a replacement tells which.
  const bool record = showDiff || table.size() > 1;
  std::vector<Occurrence> occurrences;
  const bool replaced =
      replaceText(scanned, output, scannedSize, table, record ? &occurrences : nullptr);
  if (output.failed()) {
    status = outputFailure(system, output);
    return;
  }
  if (!replaced) {
    if (control != nullptr) control->passReserveTurn();
    return;
  }
  // The occurrences kept for the diff or the pairs found are held too
  // (the scan of one pair counts them before it takes them).
  const uint64_t kept = uint64_t{occurrences.capacity()} * sizeof(Occurrence);
  if (record && control != nullptr && kept > output.countedBeside() &&
      !control->take(kept - output.countedBeside())) {
    status = system.outOfMemory();
    return;
  }
  std::vector<uint32_t>& found = attempt->pairsFound;
  if (record) {
    for (const Occurrence& occurrence : occurrences) found.push_back(occurrence.pair);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
  } else {
    found.assign(1, 0);
  }
  // Composed now, outside the write's guard, and counted: the diff is
  // held until it is printed.
  if (showDiff) {
    // Without -r the diff goes right behind the file's line, as bytes of
    // their own, in the one text that is printed: never copied again.
    std::string& diff = attempt->diff;
    const bool framed = settings.renameNames == 0;
    if (framed) {
      diff = replacedLine(settings, path);
      beginExact(&diff);
    }
    const size_t before = diff.size();
    if (!appendDiffOf(system, path, settings, context.startLength, scanned, scannedSize,
                      occurrences, control, &diff)) {
      std::string().swap(diff);
      status = system.outOfMemory();
      return;
    }
    if (framed) {
      if (diff.size() == before) {
        std::string().swap(diff);
      } else {
        endExact(&diff, before);
      }
    }
  }

  // Everything the write needs is had before its first byte: the memory
  // above, the file unchanged since it was read, the disk room and the
  // size limit.  A dry run goes as far as the check, which changes
  // nothing, so that a file that is busy for the real run is for it too.
  const uint64_t newSize = output.size();
  // Only a file that grows takes disk room: the others let later jobs
  // reserve theirs at once.
  if (control != nullptr && (newSize <= size || isDryRun(settings))) {
    control->passReserveTurn();
  }
  status = file->checkUnchanged();
  if (isDryRun(settings)) {
    attempt->replaced = status.ok();
    return;
  }
  // Disk room is reserved in job order: the files that fit are the ones
  // that fit when the jobs run one after another.
  if (status.ok() && newSize > size && control != nullptr &&
      !control->awaitReserveTurn(file->roomLeft())) {
    attempt->stepBack = true;
    status = system.busy();
    return;
  }
  if (status.ok()) status = file->reserve(size, newSize);
  if (!status.ok()) return;
  if (control != nullptr) control->passReserveTurn();
  *guard = system.guardWrite();
  status = file->seekStart();
  if (!status.ok()) return;
  const bool keepTimes = settings.keepTimestamp != 0;
  // The file held exactly `size` bytes, so a content at least as long
  // has already replaced every one of them: no cut needed.
  attempt->wrote = true;
  status = file->write(output.start, newSize);
  if (status.ok() && newSize < size) status = file->truncateHere();
  if (!status.ok()) {
    attempt->undoStatus = restore(file, content, size, newSize, keepTimes);
    return;
  }
  if (keepTimes) {
    status = file->setTimes(file->times());
    if (!status.ok()) return;
  }
  attempt->replaced = true;
}

// Whether a failure may pass once the run's other jobs are done.
bool retryable(Status status) {
  return status.is(StatusKind::kBusy) || status.is(StatusKind::kOutOfMemory) ||
         status.is(StatusKind::kOutOfHandles) || status.is(StatusKind::kDiskFull);
}

// The text and the path are arguments, never a format.
void addLine(std::string* lines, const std::string& text, const std::string& path) {
  *lines += text;
  *lines += " : ";
  *lines += path;
  *lines += '\n';
}

// The outcome of a try that left `attempt`, with the file closed: only now
// is anything composed for printing.
RewriteOutcome outcomeOf(Platform& system, Attempt attempt, const std::string& path,
                         const RunSettings& settings) {
  RewriteOutcome outcome;
  if (!attempt.status.ok()) {
    outcome.result = RewriteOutcome::kFailed;
  } else if (attempt.replaced) {
    outcome.result = RewriteOutcome::kReplaced;
    outcome.pairsFound = std::move(attempt.pairsFound);
  }
  std::string lines;
  try {
    if (outcome.result == RewriteOutcome::kFailed) {
      addLine(&lines, system.errorText(attempt.status), path);
      if (!attempt.undoStatus.ok()) addLine(&lines, system.errorText(attempt.undoStatus), path);
    } else if (outcome.result == RewriteOutcome::kReplaced) {
      if (settings.renameNames != 0) {
        lines = replacedLine(settings, path);
        outcome.hunks = std::move(attempt.diff);
      } else if (!attempt.diff.empty()) {
        lines = std::move(attempt.diff);
      } else {
        lines = replacedLine(settings, path);
      }
    }
  } catch (const std::bad_alloc&) {
    // The diff (or the second line) could not be joined: the line alone,
    // without it, once the diff's memory is given back.
    std::string().swap(attempt.diff);
    std::string().swap(lines);
    try {
      if (outcome.result == RewriteOutcome::kFailed) {
        addLine(&lines, system.errorText(attempt.status), path);
      } else {
        lines = replacedLine(settings, path);
      }
    } catch (const std::bad_alloc&) {
    }
  }
  outcome.lines = std::move(lines);
  return outcome;
}

}  // namespace

RewriteOutcome rewriteFile(Platform& system, Folder& folder, const std::string& name,
                           const std::string& path, const RunSettings& settings,
                           const RewriteContext& context) {
  std::unique_ptr<File> file;
  Status status;
  try {
    status = folder.openFile(name, &file);
  } catch (const std::bad_alloc&) {
    // Before the file was open: nothing of it was touched.
    status = system.outOfMemory();
  }
  if (!status.ok()) return openFailure(system, status, path);
  return rewriteOpenFile(system, std::move(file), path, settings, context);
}

RewriteOutcome rewriteOpenFile(Platform& system, std::unique_ptr<File> file,
                               const std::string& path, const RunSettings& settings,
                               const RewriteContext& context) {
  Attempt attempt;
  bool retry = false;
  {
    // Declared first, so that it ends only after the file is closed.
    std::unique_ptr<WriteGuard> guard;
    // Nothing is allocated between the first byte written and the end
    // of the write: memory that runs out fails the file before it.
    try {
      rewriteContent(system, file.get(), path, settings, context, &guard, &attempt);
    } catch (const std::bad_alloc&) {
      attempt.status = system.outOfMemory();
    }
    const bool mayRetry =
        attempt.stepBack || (context.control != nullptr && context.control->mayRetry());
    retry = !attempt.wrote && !attempt.status.ok() && mayRetry &&
            retryable(attempt.status);
    if (context.dryRun != nullptr && !retry) {
      try {
        context.dryRun->record(file->identity(), attempt.replaced);
      } catch (const std::bad_alloc&) {
        if (attempt.status.ok()) attempt.status = system.outOfMemory();
      }
    }
    file.reset();
  }
  if (retry) {
    RewriteOutcome outcome;
    outcome.result = RewriteOutcome::kFailed;
    outcome.retry = true;
    return outcome;
  }
  return outcomeOf(system, std::move(attempt), path, settings);
}

RewriteOutcome openFailure(Platform& system, Status status, const std::string& path) {
  Attempt attempt;
  attempt.status = status;
  return outcomeOf(system, std::move(attempt), path, RunSettings());
}

}  // namespace tesvo
