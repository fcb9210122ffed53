#include "dry_run.h"

namespace tesvo {

void DryRunMemory::expect(const std::string& path, uint32_t times) {
  std::lock_guard<std::mutex> lock(mutex_);
  expected_[path] += times;
}

uint32_t DryRunMemory::rewritesBefore(const FileIdentity& identity) {
  // An unknown identity would make all such files one.
  if (identity == FileIdentity()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = files_.find(identity);
  return found == files_.end() ? 0 : found->second.rewrites;
}

bool DryRunMemory::lastOf(const std::string& path) {
  auto found = expected_.find(path);
  if (found == expected_.end()) return true;
  if (--found->second > 0) return false;
  expected_.erase(found);
  return true;
}

void DryRunMemory::record(const FileIdentity& identity, const std::string& path,
                          uint32_t links, bool rewritten) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool last = lastOf(path);
  if (identity == FileIdentity()) return;
  auto found = files_.find(identity);
  if (found == files_.end()) {
    // Nothing to carry to a later job: none would see a change.
    if (!rewritten || (last && links <= 1)) return;
    found = files_.emplace(identity, Kept()).first;
  }
  Kept& kept = found->second;
  if (rewritten) ++kept.rewrites;
  if (last) ++kept.namesDone;
  // A name of the file outside the tree or the mask never comes: such a
  // file is kept to the end of the run, at a few bytes.
  if (kept.namesDone >= links) files_.erase(found);
}

void DryRunMemory::skip(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastOf(path);
}

size_t DryRunMemory::filesKept() {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.size();
}

size_t DryRunMemory::namesExpected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return expected_.size();
}

}  // namespace tesvo
