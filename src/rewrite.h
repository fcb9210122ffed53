// The rewrite of one file in place.
#ifndef TESVO_REWRITE_H_
#define TESVO_REWRITE_H_

#include <memory>
#include <string>
#include <vector>

#include "job_control.h"
#include "platform.h"
#include "scratch.h"
#include "settings.h"

namespace tesvo {

struct RewriteOutcome {
  enum Result { kUnchanged, kReplaced, kFailed };
  Result result = kUnchanged;
  // Failed before any write for want of memory, handles, disk room or the
  // file itself, where the context allowed a later try: no lines.
  bool retry = false;
  // What the file's handling prints, as output text (see printer.h):
  // the file's record (replaced, would be in a dry run, or failed) with
  // the change as a diff after it when asked for; empty when nothing
  // changed.
  std::string lines;
  // With -r the diff is not in `lines`: its hunks alone, for the patch
  // entry that the rename composes.
  std::string hunks;
  // Of a file replaced: the pairs of the table it replaced, ascending.
  std::vector<uint32_t> pairsFound;
};

class DryRunMemory;

// What a rewrite takes from the run besides its settings.
struct RewriteContext {
  // The worker's read buffer; without one the rewrite takes its own.
  Scratch* scratch = nullptr;
  // Bytes of a path before its part below the start folder (the start
  // folder and a separator): the diff names that part.
  size_t startLength = 0;
  // In a dry run: what earlier jobs would have left in a file handed over
  // again.  Without one every file is scanned as it is.
  DryRunMemory* dryRun = nullptr;
  // The pool's control of the job: the memory it takes is counted and its
  // disk reservation waits its turn.  Without one, neither.
  JobControl* control = nullptr;
  // Where the new content's storage comes from (nullptr: the C library).
  BufferHeap heap = nullptr;
};

// Opens the file `name` of `folder` exclusively, replaces in its whole
// content by `settings` and writes it back when something was replaced
// (in a dry run: goes as far as a real run does before its first write).
// `path` is the file's full path, for the lines.  Prints nothing: the
// lines are composed once the file is closed and the write's guard gone.
RewriteOutcome rewriteFile(Platform& system, Folder& folder,
                           const std::string& name, const std::string& path,
                           const RunSettings& settings,
                           const RewriteContext& context = RewriteContext());

// As above, on the file already opened; closes it.
RewriteOutcome rewriteOpenFile(Platform& system, std::unique_ptr<File> file,
                               const std::string& path,
                               const RunSettings& settings,
                               const RewriteContext& context);

// The line for a file that could not be opened, in the form of the run
// `settings`; `startLength` as in RewriteContext.
RewriteOutcome openFailure(Platform& system, Status status,
                           const std::string& path, const RunSettings& settings,
                           size_t startLength = 0);

}  // namespace tesvo

#endif  // TESVO_REWRITE_H_
