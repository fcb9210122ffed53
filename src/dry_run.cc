#include "dry_run.h"

namespace tesvo {

uint32_t DryRunMemory::rewritesBefore(const FileIdentity& identity) {
  // An unknown identity would make all such files one.
  if (identity == FileIdentity()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = rewrites_.find(identity);
  return found == rewrites_.end() ? 0 : found->second;
}

void DryRunMemory::record(const FileIdentity& identity, bool rewritten) {
  // A file left as it was looks the same to every later job.
  if (!rewritten || identity == FileIdentity()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ++rewrites_[identity];
}

size_t DryRunMemory::filesKept() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rewrites_.size();
}

}  // namespace tesvo
