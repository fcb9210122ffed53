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
#include "journal.h"
#include "output_buffer.h"
#include "printer.h"
#include "record.h"
#include "replace.h"
#include "scope_filter.h"

namespace tesvo {

namespace {

struct FreeBlock {
  void operator()(uint8_t* block) const { std::free(block); }
};

// What one try at a file left: read by the outcome alone.
struct Attempt {
  Status status;
  Status undoStatus;  // of putting the old content back after a failed write
  bool replaced = false;
  bool wrote = false;     // the first byte went to the file
  bool stepBack = false;  // left for a later turn
  std::string diff;       // of the change, or its hunks alone with -r
  std::vector<uint32_t> pairsFound;  // of the scan that decided the outcome
  // The matcher gave up on the content: its error line's text.
  std::string matchFailure;
  std::vector<MatchPlace> matches;  // with -o=json
};

bool isDryRun(const RunSettings& settings) { return settings.dryRun; }

Status outputFailure(Platform& system, const OutputBuffer& output) {
  return output.tooLarge() ? system.tooLarge() : system.outOfMemory();
}

// The edit of one content, as planned before anything is written: what
// the matcher found in it and the new content that replacing it makes.
struct Edit {
  explicit Edit(BufferHeap heap) : content(heap) {}
  Scan scan = Scan::kNone;  // kFound: `content` holds the new content
  std::string failure;      // with kFailed: the matcher's error line text
  // Every match, ascending, when they were asked for.
  std::vector<Occurrence> occurrences;
  OutputBuffer content;
};

// Plans the edit of the `size` bytes at `bytes` (with the matcher's guard
// bytes around them); `record`: the occurrences are kept.  The new
// content's storage is counted by `allowance`.
void planEdit(const Matcher& matcher, const uint8_t* bytes, uint32_t size,
              bool record, ByteAllowance* allowance, Edit* edit) {
  edit->content.setAllowance(allowance);
  Text text(bytes, size);
  edit->scan = matcher.replaceAll(text, edit->content,
                                  record ? &edit->occurrences : nullptr);
  if (edit->scan == Scan::kFailed) edit->failure = std::move(text.failure);
}

// The rules an edit's occurrences came from, ascending; of an edit whose
// occurrences were not kept, the matcher's one rule.
std::vector<uint32_t> rulesOf(const Edit& edit, bool recorded,
                              size_t ruleCount) {
  if (!recorded) return std::vector<uint32_t>(1, 0);
  // A mark for each rule, not a copy of each occurrence's.
  std::vector<uint8_t> seen(ruleCount, 0);
  for (const Occurrence& occurrence : edit.occurrences) {
    if (occurrence.pair >= seen.size()) seen.resize(occurrence.pair + 1, 0);
    seen[occurrence.pair] = 1;
  }
  std::vector<uint32_t> found;
  for (size_t rule = 0; rule < seen.size(); ++rule) {
    if (seen[rule] != 0) found.push_back(static_cast<uint32_t>(rule));
  }
  return found;
}

// Where each of `occurrences` (ascending) stands in `bytes`: its offset
// and its line, counted from 1.
std::vector<MatchPlace> placesOf(const uint8_t* bytes,
                                 const std::vector<Occurrence>& occurrences) {
  std::vector<MatchPlace> places;
  places.reserve(occurrences.size());
  uint64_t line = 1;
  uint32_t counted = 0;
  for (const Occurrence& occurrence : occurrences) {
    line += countLineFeeds(bytes + counted, occurrence.position - counted);
    counted = occurrence.position;
    places.push_back(MatchPlace{occurrence.position, line, occurrence.pair});
  }
  return places;
}

// Makes again, in memory, the `rewrites` that a real run would already
// have made; *scanned and *size then tell what they would have left, kept
// in `replayed` with the matcher's guard bytes around it.
Status replay(Platform& system, const Matcher& matcher,
              const RewriteContext& context, uint32_t rewrites,
              const uint8_t** scanned, uint32_t* size, std::string* replayed) {
  for (uint32_t i = 0; i < rewrites; ++i) {
    Edit edit(context.heap);
    planEdit(matcher, *scanned, *size, false, context.control, &edit);
    // A matcher that gave up here gives up again on the file's own scan.
    if (edit.scan != Scan::kFound) break;
    if (edit.content.failed()) return outputFailure(system, edit.content);
    // The copy is counted as it grows past what it held before.
    const uint64_t need =
        uint64_t{edit.content.size()} + matcher.guardAfter() + 1;
    if (need > replayed->capacity() && context.control != nullptr &&
        !context.control->take(need - replayed->capacity()))
      return system.outOfMemory();
    replayed->reserve(static_cast<size_t>(need));
    replayed->assign(1, '\0');
    replayed->append(reinterpret_cast<const char*>(edit.content.start),
                     edit.content.size());
    replayed->append(matcher.guardAfter(), '\0');
    *scanned = reinterpret_cast<const uint8_t*>(replayed->data()) + 1;
    *size = edit.content.size();
  }
  return Status();
}

// The diff of the planned edit of `old`, composed outside the write's
// guard and counted as it is made (its parts, then the text, which is held
// until it is printed).
Status diffOf(Platform& system, const std::string& path,
              const RunSettings& settings, const RewriteContext& context,
              const uint8_t* old, uint32_t size, const Edit& edit,
              std::string* diff) {
  JobControl* control = context.control;
  Replacements change;
  change.old = old;
  change.oldSize = size;
  change.occurrences = &edit.occurrences;
  change.matcher = &matcherOf(settings);
  bool made;
  if (settings.renameNames) {
    made = appendDiff(change, nullptr, control, diff);
  } else {
    const std::string rel =
        diffPath(path, context.startLength, system.separator());
    made = appendDiff(change, &rel, control, diff);
  }
  if (!made) return system.outOfMemory();
  // The lines take a copy of it while it is still held: counted too, until
  // the job is done.
  if (control != nullptr && !control->take(diff->size()))
    return system.outOfMemory();
  return Status();
}

// Puts the old content, length and times back after a failure part way
// through the write.
Status restore(File* file, const uint8_t* content, uint64_t size,
               uint64_t newSize, bool keepTimes) {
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
Status mayHoldOccurrence(File* file, uint64_t size, Scratch& scratch,
                         const Matcher& matcher, bool* may) {
  *may = true;
  const size_t carry = matcher.carryOver();
  const size_t guard = matcher.guardAfter();
  // A matcher whose matches have no bound on their length scans whole.
  if (carry == SIZE_MAX || matcher.ruleCount() == 0) return Status();
  // The guard zero in front, the bytes carried over, the guard zeros behind.
  const size_t overhead = 1 + (carry + 1) + guard;
  const size_t capacity = scratch.keepLimit();
  // A block hardly larger than a match would take more reads than it saves.
  if (capacity < overhead + 16 * (carry + 1)) return Status();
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
    const size_t length =
        static_cast<size_t>(std::min<uint64_t>(most, size - done));
    Status status = file->read(content + carried, length);
    if (!status.ok()) return status;
    done += length;
    const size_t filled = carried + length;
    std::memset(content + filled, 0, guard);
    Text piece(content, static_cast<uint32_t>(filled));
    // A failure is told by the whole scan that follows.
    if (matcher.mayMatch(piece) != Scan::kNone) return Status();
    carried = std::min(carry, filled);
    std::memmove(content, content + filled - carried, carried);
  }
  *may = false;
  return Status();
}

// The block a file's content is read into, with the guard bytes around it.
struct ContentBlock {
  std::unique_ptr<uint8_t, FreeBlock> own;
  uint8_t* content = nullptr;
};

// Reads the whole `size` bytes of the open `file` into *block, with
// `guards` bytes of zeros around them (one in front).  *none is set when
// a read in pieces told that the file holds no match: nothing then is.
Status readContent(Platform& system, File* file, uint64_t size, uint64_t guards,
                   const Matcher& matcher, const RewriteContext& context,
                   bool piecesFirst, ContentBlock* block, bool* none) {
  Scratch* scratch = context.scratch;
  JobControl* control = context.control;
  // A worker's buffer is reused from file to file: no fresh pages to
  // fault in for each.  A file too large for it is first read through it
  // in pieces: most files hold no occurrence and need no block of their
  // own, whose fresh pages would all have to be cleared.
  const bool ownBlock =
      scratch == nullptr || size + guards > scratch->keepLimit();
  const bool inPieces = ownBlock && scratch != nullptr && piecesFirst;
  if (inPieces) {
    bool may = true;
    Status status = mayHoldOccurrence(file, size, *scratch, matcher, &may);
    if (!status.ok()) return status;
    if (!may) {
      *none = true;
      return Status();
    }
  }
  if (ownBlock && control != nullptr && !control->take(size + guards)) {
    return system.outOfMemory();
  }
  if (inPieces) {
    Status status = file->seekStart();
    if (!status.ok()) return status;
  }
  uint8_t* start = nullptr;
  if (scratch != nullptr) {
    start = scratch->buffer(static_cast<size_t>(size + guards));
  } else {
    block->own.reset(
        static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size + guards))));
    start = block->own.get();
  }
  if (start == nullptr) return system.outOfMemory();
  block->content = start + 1;
  start[0] = 0;
  std::memset(block->content + size, 0, static_cast<size_t>(guards - 1));
  return file->read(block->content, size);
}

// Everything the write needs is had before its first byte: the memory
// (taken before), the file unchanged since it was read, the disk room and
// the size limit.  A dry run goes as far as the check, which changes
// nothing, so that a file that is busy for the real run is for it too.
Status readyToWrite(Platform& system, File* file, const RunSettings& settings,
                    JobControl* control, uint64_t size, uint64_t newSize,
                    Attempt* attempt) {
  // Only a file that grows takes disk room: the others let later jobs
  // reserve theirs at once.
  if (control != nullptr && (newSize <= size || isDryRun(settings))) {
    control->passReserveTurn();
  }
  Status status = file->checkUnchanged();
  if (isDryRun(settings) || !status.ok()) return status;
  // Disk room is reserved in job order: the files that fit are the ones
  // that fit when the jobs run one after another.
  if (newSize > size && control != nullptr &&
      !control->awaitReserveTurn(file->roomLeft())) {
    attempt->stepBack = true;
    return system.busy();
  }
  status = file->reserve(size, newSize);
  if (!status.ok()) return status;
  if (control != nullptr) control->passReserveTurn();
  return Status();
}

// Writes the new content over the old `size` bytes of `file` in place and
// cuts it to its length; `guard` is set from the first byte written on.
// A failure part way puts the old content back.
void commitEdit(Platform& system, File* file, const uint8_t* old, uint64_t size,
                const OutputBuffer& content, bool keepTimes,
                std::unique_ptr<WriteGuard>* guard, Attempt* attempt) {
  Status& status = attempt->status;
  const uint64_t newSize = content.size();
  *guard = system.guardWrite();
  if (*guard != nullptr) status = (*guard)->refusal();
  if (!status.ok()) return;
  status = file->seekStart();
  if (!status.ok()) return;
  // The file held exactly `size` bytes, so a content at least as long
  // has already replaced every one of them: no cut needed.
  attempt->wrote = true;
  status = file->write(content.start, newSize);
  if (status.ok() && newSize < size) status = file->truncateHere();
  if (!status.ok()) {
    attempt->undoStatus = restore(file, old, size, newSize, keepTimes);
    return;
  }
  if (keepTimes) {
    status = file->setTimes(file->times());
    if (!status.ok()) return;
  }
  attempt->replaced = true;
}

// Reads, plans and commits the edit of the open `file`; `guard` is set
// from the first byte written on.  `attempt` tells what happened, as far
// as it got when memory runs out part way.
void rewriteContent(Platform& system, File* file, const std::string& path,
                    const RunSettings& settings, const RewriteContext& context,
                    std::unique_ptr<WriteGuard>* guard, Attempt* attempt) {
  Status& status = attempt->status;
  JobControl* control = context.control;
  // With -k=, the run's matcher behind the file's scopes.
  const ScopedMatcher scoped(
      matcherOf(settings), settings.scopes,
      [&system, &path] { return sourceKindOf(system, path); });
  const Matcher& matcher = settings.scopes != 0
                               ? static_cast<const Matcher&>(scoped)
                               : matcherOf(settings);
  // The size the open file tells: what it holds now is what is read,
  // scanned and written (where that is the listing's size, the read that
  // reaches it fails unless the file ends there).
  const uint64_t size = file->size();
  if (size > UINT32_MAX) {
    status = system.tooLarge();
    return;
  }
  const uint64_t guards = static_cast<uint64_t>(matcher.guardAfter()) + 1;
  if (size + guards > SIZE_MAX) {
    status = system.outOfMemory();
    return;
  }
  const uint32_t rewritesBefore =
      context.dryRun != nullptr
          ? context.dryRun->rewritesBefore(file->identity())
          : 0;
  ContentBlock block;
  bool none = false;
  status = readContent(system, file, size, guards, matcher, context,
                       rewritesBefore == 0, &block, &none);
  if (!status.ok()) return;
  if (none) {
    if (control != nullptr) control->passReserveTurn();
    return;
  }

  // A dry run scans what the real run's earlier rewrites would have left.
  const uint8_t* scanned = block.content;
  uint32_t scannedSize = static_cast<uint32_t>(size);
  std::string replayed;
  if (context.dryRun != nullptr) {
    status = replay(system, matcher, context, rewritesBefore, &scanned,
                    &scannedSize, &replayed);
    if (!status.ok()) return;
  }

  const bool showDiff = settings.showDiff;
  // The scan of several rules keeps its occurrences anyway; of one, a
  // replacement tells which.
  const bool json = settings.jsonOutput;
  const bool record = showDiff || json || matcher.ruleCount() > 1 ||
                      settings.journal != nullptr;
  Edit edit(context.heap);
  planEdit(matcher, scanned, scannedSize, record, control, &edit);
  if (edit.scan == Scan::kFailed)
    attempt->matchFailure = std::move(edit.failure);
  if (edit.scan == Scan::kFound && edit.content.failed()) {
    status = outputFailure(system, edit.content);
    return;
  }
  if (edit.scan != Scan::kFound) {
    if (control != nullptr) control->passReserveTurn();
    return;
  }
  // The occurrences kept for the diff or the rules found are held too
  // (the scan of one pair counts them before it takes them).
  const uint64_t kept =
      uint64_t{edit.occurrences.capacity()} * sizeof(Occurrence);
  if (record && control != nullptr && kept > edit.content.countedBeside() &&
      !control->take(kept - edit.content.countedBeside())) {
    status = system.outOfMemory();
    return;
  }
  attempt->pairsFound = rulesOf(edit, record, matcher.ruleCount());
  if (json) {
    if (control != nullptr && !control->take(uint64_t{edit.occurrences.size()} *
                                             sizeof(MatchPlace))) {
      status = system.outOfMemory();
      return;
    }
    attempt->matches = placesOf(scanned, edit.occurrences);
    if (settings.scopes != 0) {
      const std::vector<uint8_t>& kept = scoped.scopesKept();
      for (size_t i = 0; i < attempt->matches.size() && i < kept.size(); ++i) {
        attempt->matches[i].scope = kept[i];
      }
    }
  }
  if (showDiff) {
    status = diffOf(system, path, settings, context, scanned, scannedSize, edit,
                    &attempt->diff);
    if (!status.ok()) return;
  }
  // The JSON line, with its matches and its diff, is made once the file is
  // written: what it will hold is counted before.
  if (json && control != nullptr &&
      !control->take(
          jsonLineHolds(attempt->matches, attempt->diff, path.size()))) {
    status = system.outOfMemory();
    return;
  }

  // What the journal's record of the file holds while it is made is
  // counted from before the disk room is reserved until it is written.
  const uint64_t journalBytes =
      settings.journal != nullptr && !isDryRun(settings)
          ? Journal::mostHeldFor(size, edit.content.size(),
                                 edit.occurrences.size(), path.size())
          : 0;
  if (journalBytes != 0 && control != nullptr && !control->take(journalBytes)) {
    status = system.outOfMemory();
    return;
  }
  status = readyToWrite(system, file, settings, control, size,
                        edit.content.size(), attempt);
  if (isDryRun(settings)) {
    attempt->replaced = status.ok();
    return;
  }
  if (!status.ok()) return;
  // The journal's record of the file goes before its first byte.
  uint64_t recordNumber = 0;
  if (settings.journal != nullptr) {
    status = settings.journal->beforeWrite(
        *file, path, block.content, size, edit.content.start,
        edit.content.size(), edit.occurrences, &recordNumber);
    if (control != nullptr) control->giveBack(journalBytes);
    if (!status.ok()) return;
  }
  commitEdit(system, file, block.content, size, edit.content,
             settings.keepTimestamp, guard, attempt);
  if (settings.journal != nullptr) {
    // A write that failed was undone, unless its undo failed too.
    const Journal::Written written =
        attempt->replaced ? Journal::Written::kComplete
        : attempt->wrote && !attempt->undoStatus.ok()
            ? Journal::Written::kMaybeMixed
            : Journal::Written::kNot;
    settings.journal->afterWrite(recordNumber, *file, written);
  }
}

// Whether a failure may pass once the run's other jobs are done.
bool retryable(Status status) {
  return status.is(StatusKind::kBusy) || status.is(StatusKind::kOutOfMemory) ||
         status.is(StatusKind::kOutOfHandles) ||
         status.is(StatusKind::kDiskFull);
}

// The file's record of a try that left `attempt`: its outcome, and the
// failure or the matches (moved into it).
Record recordOf(Platform& system, Attempt& attempt, const std::string& path,
                const RunSettings& settings, size_t startLength,
                RewriteOutcome::Result result) {
  Record record;
  record.type = RecordType::kFile;
  record.shown = path;
  record.path = path;
  // Only the JSON line names the path below the start folder.
  if (settings.jsonOutput)
    record.rel = diffPath(path, startLength, system.separator());
  if (result == RewriteOutcome::kFailed) {
    record.outcome = static_cast<uint8_t>(FileOutcome::kFailed);
    if (!attempt.matchFailure.empty()) {
      record.failure.text = attempt.matchFailure;
    } else {
      record.failure =
          Failure{attempt.status, system.errorText(attempt.status)};
      if (!attempt.undoStatus.ok()) {
        record.undo =
            Failure{attempt.undoStatus, system.errorText(attempt.undoStatus)};
      }
    }
  } else {
    record.outcome =
        static_cast<uint8_t>(isDryRun(settings) ? FileOutcome::kWouldReplace
                                                : FileOutcome::kReplaced);
    record.pairs = attempt.pairsFound;
    // Moved, not copied: a file can have millions.
    record.matches = std::move(attempt.matches);
  }
  return record;
}

// The outcome of a try that left `attempt`, with the file closed: only now
// is anything composed for printing.
RewriteOutcome outcomeOf(Platform& system, Attempt attempt,
                         const std::string& path, const RunSettings& settings,
                         size_t startLength) {
  RewriteOutcome outcome;
  if (!attempt.status.ok() || !attempt.matchFailure.empty()) {
    outcome.result = RewriteOutcome::kFailed;
  } else if (attempt.replaced) {
    outcome.result = RewriteOutcome::kReplaced;
  }
  if (outcome.result == RewriteOutcome::kUnchanged) return outcome;
  std::string lines;
  try {
    Record record =
        recordOf(system, attempt, path, settings, startLength, outcome.result);
    const bool replaced = outcome.result == RewriteOutcome::kReplaced;
    if (replaced && settings.renameNames)
      outcome.hunks = std::move(attempt.diff);
    if (settings.jsonOutput) {
      // Written here, on the job's thread, not by the printer.
      appendJsonRecord(&lines, record, replaced ? attempt.diff : std::string());
    } else {
      appendWritten(&lines, record, false);
      if (replaced) appendExact(&lines, attempt.diff);
    }
  } catch (const std::bad_alloc&) {
    // The diff (or the matches) could not be joined: the record alone,
    // without them, once their memory is given back.
    std::string().swap(attempt.diff);
    std::string().swap(outcome.hunks);
    std::vector<MatchPlace>().swap(attempt.matches);
    std::string().swap(lines);
    try {
      appendWritten(&lines,
                    recordOf(system, attempt, path, settings, startLength,
                             outcome.result),
                    settings.jsonOutput);
    } catch (const std::bad_alloc&) {
    }
  }
  if (outcome.result == RewriteOutcome::kReplaced)
    outcome.pairsFound = std::move(attempt.pairsFound);
  outcome.lines = std::move(lines);
  return outcome;
}

}  // namespace

RewriteOutcome rewriteFile(Platform& system, Folder& folder,
                           const std::string& name, const std::string& path,
                           const RunSettings& settings,
                           const RewriteContext& context) {
  std::unique_ptr<File> file;
  Status status;
  try {
    status = folder.openFile(name, &file);
  } catch (const std::bad_alloc&) {
    // Before the file was open: nothing of it was touched.
    status = system.outOfMemory();
  }
  if (!status.ok())
    return openFailure(system, status, path, settings, context.startLength);
  return rewriteOpenFile(system, std::move(file), path, settings, context);
}

RewriteOutcome rewriteOpenFile(Platform& system, std::unique_ptr<File> file,
                               const std::string& path,
                               const RunSettings& settings,
                               const RewriteContext& context) {
  Attempt attempt;
  bool retry = false;
  {
    // Declared first, so that it ends only after the file is closed.
    std::unique_ptr<WriteGuard> guard;
    // Nothing is allocated between the first byte written and the end
    // of the write: memory that runs out fails the file before it.
    try {
      rewriteContent(system, file.get(), path, settings, context, &guard,
                     &attempt);
    } catch (const std::bad_alloc&) {
      attempt.status = system.outOfMemory();
    }
    const bool mayRetry = attempt.stepBack || (context.control != nullptr &&
                                               context.control->mayRetry());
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
  return outcomeOf(system, std::move(attempt), path, settings,
                   context.startLength);
}

RewriteOutcome openFailure(Platform& system, Status status,
                           const std::string& path, const RunSettings& settings,
                           size_t startLength) {
  Attempt attempt;
  attempt.status = status;
  return outcomeOf(system, std::move(attempt), path, settings, startLength);
}

}  // namespace tesvo
