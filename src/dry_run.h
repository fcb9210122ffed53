// What a dry run must remember to show what a real run would do.
//
// A real run that is handed a file again (two patterns match its name, the
// walk reaches another of its names, or the same name again through a bind
// mount) scans what its earlier rewrites of it left.  A dry run writes
// nothing, so it counts, for each file, the rewrites that a real run would
// have made, and makes them again in memory before its own scan.  Whether
// a file comes again cannot be told beforehand (a bind mount shows a file
// of one link under two paths), so every file that a real run would have
// rewritten is kept to the end of the run, at a few dozen bytes for each
// "would replace" line.  Jobs on one file never run at once and come in
// job order, so the count a job sees is the one its place in the run
// gives; jobs on different files may run at once.
#ifndef TESVO_DRY_RUN_H_
#define TESVO_DRY_RUN_H_

#include <cstdint>
#include <map>
#include <mutex>

#include "platform.h"

namespace tesvo {

class DryRunMemory {
 public:
  // How many times a real run would already have rewritten the file.
  uint32_t rewritesBefore(const FileIdentity& identity);
  // A job that opened the file `identity`: whether a real run would have
  // rewritten it.
  void record(const FileIdentity& identity, bool rewritten);

  // Files remembered, for the tests.
  size_t filesKept();

 private:
  std::mutex mutex_;
  std::map<FileIdentity, uint32_t> rewrites_;
};

}  // namespace tesvo

#endif  // TESVO_DRY_RUN_H_
