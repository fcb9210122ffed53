// What a dry run must remember to show what a real run would do.
//
// A real run that is handed a file again (two patterns match its name, or
// the walk reaches another of its names) scans what its earlier rewrites
// of it left.  A dry run writes nothing, so it counts, for such a file,
// the rewrites that a real run would have made, and makes them again in
// memory before its own scan.  Jobs on one file never run at once and come
// in job order, so the count a job sees is the one its place in the run
// gives; jobs on different files may run at once.
#ifndef TESVO_DRY_RUN_H_
#define TESVO_DRY_RUN_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform.h"

namespace tesvo {

class DryRunMemory {
 public:
  // The walker, before the jobs of a folder: the file `path` is handed
  // over `times` times (more than once) among them.
  void expect(const std::string& path, uint32_t times);
  // How many times a real run would already have rewritten the file.
  uint32_t rewritesBefore(const FileIdentity& identity);
  // A job on `path` that opened the file `identity`, of `links` names:
  // whether it would have rewritten it.  What can come again is kept; a
  // file is forgotten once each of its names has had its last job.
  void record(const FileIdentity& identity, const std::string& path, uint32_t links,
              bool rewritten);
  // A job on `path` that could not open it.
  void skip(const std::string& path);

  // Files and names remembered, for the tests.
  size_t filesKept();
  size_t namesExpected();

 private:
  struct Kept {
    uint32_t rewrites = 0;
    uint32_t namesDone = 0;  // names that have had their last job
  };
  // Uses up one job of `path`: true when it was the last.
  bool lastOf(const std::string& path);

  std::mutex mutex_;
  std::map<FileIdentity, Kept> files_;
  std::map<std::string, uint32_t> expected_;  // path -> jobs still to come
};

}  // namespace tesvo

#endif  // TESVO_DRY_RUN_H_
