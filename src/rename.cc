#include "rename.h"

#include <cstring>

#include "diff.h"
#include "dry_run_folder.h"
#include "output_buffer.h"
#include "record.h"
#include "replace.h"

namespace tesvo {

bool renamedName(const RunSettings& settings, const std::string& name, std::string* newName,
                 std::vector<uint8_t>* foundPairs) {
  const Matcher& matcher = matcherOf(settings);
  if (name.size() > UINT32_MAX - 1 || matcher.ruleCount() == 0) return false;
  // With the matcher's guard bytes around it, as a content read has; on
  // the stack for every name a file system gives (at most 255 bytes).
  const size_t guard = matcher.guardAfter();
  const size_t need = 1 + name.size() + guard;
  char onStack[1024];
  std::string onHeap;
  char* guarded = onStack;
  if (need > sizeof onStack) {
    onHeap.assign(need, '\0');
    guarded = &onHeap[0];
  }
  guarded[0] = '\0';
  std::memcpy(guarded + 1, name.data(), name.size());
  std::memset(guarded + 1 + name.size(), 0, guard);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(guarded) + 1;
  const uint32_t size = static_cast<uint32_t>(name.size());
  OutputBuffer output;
  // Most names do not change: which pairs matched is asked only of those
  // that do.  A matcher that gives up on a name leaves it as it is.
  Text text(bytes, size);
  if (matcher.replaceAll(text, output) != Scan::kFound) return false;
  if (output.failed()) return false;
  newName->assign(reinterpret_cast<const char*>(output.start), output.size());
  if (foundPairs != nullptr) {
    std::vector<uint8_t> found(matcher.ruleCount(), 0);
    OutputBuffer again;
    Text same(bytes, size);
    matcher.replaceAll(same, again, nullptr, &found);
    if (foundPairs->size() < found.size()) foundPairs->resize(found.size(), 0);
    for (size_t i = 0; i < found.size(); ++i) (*foundPairs)[i] |= found[i];
  }
  return *newName != name;
}

bool renamedName(const Platform& system, const RunSettings& settings, const std::string& name,
                 std::string* newName, std::vector<uint8_t>* foundPairs) {
  std::string text;
  std::string newText;
  if (!system.nameAsText(name, &text) ||
      !renamedName(settings, text, &newText, foundPairs)) {
    return false;
  }
  return system.textAsName(newText, newName) && *newName != name;
}

const Pair* pairNoNameCanHold(const Platform& system, const PairTable& table) {
  for (size_t i = 0; i < table.size(); ++i) {
    for (char byte : table.pair(i).to) {
      if (!system.nameMayHold(static_cast<unsigned char>(byte))) return &table.pair(i);
    }
  }
  return nullptr;
}

RenameResult NameChanges::rename(Folder& folder, const std::string& prefix,
                                 const std::string& name, const std::string& newName,
                                 const FileIdentity& listed) {
  const bool dryRun = settings_.dryRun;
  RenameResult result;
  Record record;
  record.type = RecordType::kRename;
  record.shown = prefix + name;
  record.path = record.shown;
  record.target = prefix + newName;
  // Names no entry can take anywhere: the line says why, where the
  // system's text would only say the argument was wrong.
  const char* unfit = newName.empty()  ? "Error-the new name would be empty"
                      : newName == "." ? "Error-the new name would be \".\", the folder itself"
                      : newName == ".." ? "Error-the new name would be \"..\", the folder above"
                                        : nullptr;
  if (unfit != nullptr) {
    result.failed = true;
    record.outcome = static_cast<uint8_t>(RenameOutcome::kFailed);
    record.failure.text = unfit;
    appendRecord(&result.lines, record);
    return result;
  }
  Status status = system_.checkNewName(newName);
  if (status.ok()) {
    if (!dryRun) {
      status = folder.renameListed(name, newName, listed);
    } else if (auto* seen = dynamic_cast<DryRunFolder*>(&folder)) {
      status = seen->renameEntry(name, newName);
    } else {
      // Never on disk: a dry run's folders are all seen through its renames.
      status = system_.busy();
    }
  }
  if (!status.ok()) {
    result.failed = true;
    record.outcome = static_cast<uint8_t>(RenameOutcome::kFailed);
    record.failure = Failure{status, system_.errorText(status)};
  } else {
    result.renamed = true;
    ++count_;
    record.outcome =
        static_cast<uint8_t>(dryRun ? RenameOutcome::kWouldRename : RenameOutcome::kRenamed);
  }
  appendRecord(&result.lines, record);
  return result;
}

void RenamedTree::addFile(const std::string& rel, const std::string& newName,
                          const std::string& hunks) {
  Entry& entry = files_[rel];
  if (!newName.empty()) entry.newName = newName;
  entry.hunks += hunks;
}

void RenamedTree::folderRenamed(const std::string& rel, const std::string& newName) {
  folders_[rel] = newName;
}

std::string RenamedTree::patch() const {
  std::string out;
  for (const auto& file : files_) {
    const std::string& rel = file.first;
    std::string now;
    size_t begin = 0;
    for (;;) {
      const size_t end = rel.find('/', begin);
      if (end == std::string::npos) break;
      auto renamed = folders_.find(rel.substr(0, end));
      now += renamed != folders_.end() ? renamed->second : rel.substr(begin, end - begin);
      now += '/';
      begin = end + 1;
    }
    now += file.second.newName.empty() ? rel.substr(begin) : file.second.newName;
    out += patchOf(rel, now, file.second.hunks);
  }
  return out;
}

}  // namespace tesvo
