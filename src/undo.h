// The journal's two ends: a run's journal made ready (and a run refused
// where the last one here was interrupted), and the undo of the last run
// here (-u).
#ifndef TESVO_UNDO_H_
#define TESVO_UNDO_H_

#include <memory>
#include <string>

#include "journal.h"
#include "platform.h"
#include "printer.h"
#include "settings.h"

namespace tesvo {

// What a run keeps for its journal while it works.
struct RunJournal {
  std::unique_ptr<StateFolder> state;
  std::unique_ptr<Journal> journal;  // none in a dry run
};

// Before a run in the open start folder `start` (shown as `startPath`):
// false, with its line printed, when the run may not begin (the last run
// here was interrupted, its journal cannot be read, or a real run has no
// state folder for its journal); else `journal` is ready for a real run.
bool prepareRun(Platform& system, Printer& output, Folder& start,
                const std::string& startPath, const Options& options,
                RunJournal* journal);

// Undoes the last run begun in `start` that is not undone yet; the result
// is the exit code.
int undoLastRun(Platform& system, Printer& output, Folder& start,
                const std::string& startPath, const RunOptions& settings);

}  // namespace tesvo

#endif  // TESVO_UNDO_H_
