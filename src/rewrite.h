// The rewrite of one file in place.
#ifndef TESVO_REWRITE_H_
#define TESVO_REWRITE_H_

#include <string>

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

// The run's form: with platform() and runSettings; prints the lines and
// counts the file in replacedCount or failedCount.  False when a failure
// was reported.
bool rewriteFile(Folder& folder, const std::string& name, const std::string& path);

}  // namespace tesvo

#endif  // TESVO_REWRITE_H_
