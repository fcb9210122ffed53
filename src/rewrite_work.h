// The rewrite of one file as the pool's workers do it.
#ifndef TESVO_REWRITE_WORK_H_
#define TESVO_REWRITE_WORK_H_

#include <memory>
#include <string>

#include "file_jobs.h"
#include "rewrite.h"

namespace tesvo {

// The rewrite as the pool's workers do it.
class RewriteWork : public FileWork {
 public:
  // `startLength` and `dryRun` as in RewriteContext.
  RewriteWork(Platform& system, const RunSettings& settings,
              size_t startLength = 0, DryRunMemory* dryRun = nullptr)
      : system_(system),
        settings_(settings),
        startLength_(startLength),
        dryRun_(dryRun) {}
  void openFailed(const std::string& path, Status status,
                  JobReport* report) override;
  void rewrite(std::unique_ptr<File> file, const std::string& path,
               Scratch& scratch, JobControl& control,
               JobReport* report) override;

 private:
  Platform& system_;
  const RunSettings& settings_;
  const size_t startLength_;
  DryRunMemory* const dryRun_;
};

}  // namespace tesvo

#endif  // TESVO_REWRITE_WORK_H_
