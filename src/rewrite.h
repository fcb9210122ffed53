// The rewrite of one file in place.
#ifndef TESVO_REWRITE_H_
#define TESVO_REWRITE_H_

#include <memory>
#include <string>

#include "pipeline.h"
#include "platform.h"
#include "settings.h"

namespace tesvo {

struct RewriteOutcome {
  enum Result { kUnchanged, kReplaced, kFailed };
  Result result = kUnchanged;
  // What the file's handling prints, in order: "replaced: PATH" or one or
  // two error lines, each with its line feed; empty when nothing changed.
  std::string lines;
};

// Opens the file `name` of `folder` exclusively, replaces in its whole
// content by `settings` and writes it back when something was replaced.
// `path` is the file's full path, for the lines.  Prints nothing: the
// lines are composed once the file is closed and the write's guard gone.
RewriteOutcome rewriteFile(Platform& system, Folder& folder, const std::string& name,
                           const std::string& path, const RunSettings& settings);

// As above, on the file already opened; closes it.  The read buffer comes
// from `scratch` where there is one.
RewriteOutcome rewriteOpenFile(Platform& system, std::unique_ptr<File> file,
                               const std::string& path, const RunSettings& settings,
                               Scratch* scratch);

// The line for a file that could not be opened.
RewriteOutcome openFailure(Platform& system, Status status, const std::string& path);

// The rewrite as the pipeline's workers do it.
class RewriteWork : public FileWork {
 public:
  RewriteWork(Platform& system, const RunSettings& settings)
      : system_(system), settings_(settings) {}
  void openFailed(const std::string& path, Status status, JobReport* report) override;
  void rewrite(std::unique_ptr<File> file, const std::string& path, Scratch& scratch,
               JobReport* report) override;

 private:
  Platform& system_;
  const RunSettings& settings_;
};

// The run's form: with platform() and runSettings; prints the lines and
// counts the file in replacedCount or failedCount.  False when a failure
// was reported.
bool rewriteFile(Folder& folder, const std::string& name, const std::string& path);

}  // namespace tesvo

#endif  // TESVO_REWRITE_H_
