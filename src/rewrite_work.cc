/*
 * Turns the rewrite of one open file, or the failure to open it, into a RewriteOutcome and unpacks
 * that into the caller's JobReport.
 */
#include "rewrite_work.h"

#include <utility>

namespace tesvo {

namespace {

void take(RewriteOutcome outcome, JobReport* report) {
  report->retry = outcome.retry;
  report->lines = std::move(outcome.lines);
  report->hunks = std::move(outcome.hunks);
  // A result that is neither kReplaced nor kFailed leaves both flags false.
  report->replaced = outcome.result == RewriteOutcome::kReplaced;
  report->failed = outcome.result == RewriteOutcome::kFailed;
  report->pairsFound = std::move(outcome.pairsFound);
}

}  // namespace

void RewriteWork::openFailed(const std::string& path, Status status,
                             JobReport* report) {
  take(openFailure(system_, status, path, settings_, startLength_), report);
}

void RewriteWork::rewrite(std::unique_ptr<File> file, const std::string& path,
                          Scratch& scratch, JobControl& control,
                          JobReport* report) {
  RewriteContext context;
  // The context only borrows the caller's scratch and control by address, and it ends with this
  // call.
  context.scratch = &scratch;
  context.control = &control;
  context.startLength = startLength_;
  context.dryRun = dryRun_;
  take(rewriteOpenFile(system_, std::move(file), path, settings_, context),
       report);
}

}  // namespace tesvo
