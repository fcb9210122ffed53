#include "file_list.h"

#include <memory>

#include "diff.h"
#include "dry_run.h"
#include "mask.h"
#include "output_text.h"
#include "pipeline.h"
#include "rename.h"
#include "rewrite.h"
#include "selection.h"

namespace tesvo {

namespace {

bool isSeparator(char c, const PathStyle& style) {
  return c == '/' || c == style.separator;
}

// The components of `path`, "." and empty ones dropped.
std::vector<std::string> components(const std::string& path,
                                    const PathStyle& style) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !isSeparator(path[i], style)) continue;
    std::string part = path.substr(begin, i - begin);
    if (!part.empty() && part != ".") parts.push_back(part);
    begin = i + 1;
  }
  return parts;
}

bool isAbsolute(const std::string& path, const PathStyle& style) {
  if (!path.empty() && isSeparator(path[0], style)) return true;
  return style.drives && path.size() >= 2 && path[1] == ':';
}

// How an absolute path begins on a system with drives: "C:\\" and
// "\\\\server\\share" name a place of their own, "C:x" and "\\x" one that
// depends on the current folder of a drive.  The start folder is always
// whole ("C:" is the root of drive C there).
enum class Root { kDrive, kShare, kDependent };

Root rootOf(const std::string& path, const PathStyle& style, bool isStart) {
  if (path.size() >= 2 && path[1] == ':') {
    return isStart || (path.size() > 2 && isSeparator(path[2], style)) ? Root::kDrive
                                                                        : Root::kDependent;
  }
  if (path.size() >= 2 && isSeparator(path[0], style) && isSeparator(path[1], style))
    return Root::kShare;
  return Root::kDependent;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool sameName(const std::string& a, const std::string& b,
              const PathStyle& style) {
  if (!style.drives) return a == b;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> splitFileList(const std::string& list) {
  const bool byNul = list.find('\0') != std::string::npos;
  const char end = byNul ? '\0' : '\n';
  std::vector<std::string> paths;
  size_t begin = 0;
  while (begin < list.size()) {
    size_t stop = list.find(end, begin);
    if (stop == std::string::npos) stop = list.size();
    size_t length = stop - begin;
    // A CR right before the line end belongs to the line end (CRLF lists,
    // and a last CRLF line without its LF).
    if (!byNul && length > 0 && list[begin + length - 1] == '\r') --length;
    if (length > 0) paths.push_back(list.substr(begin, length));
    begin = stop + 1;
  }
  return paths;
}

PathStyle pathStyleFor(char separator) {
  PathStyle style;
  style.separator = separator;
  style.drives = separator == '\\';
  return style;
}

PlacedPath placePath(const std::string& listed, const std::string& startFolder,
                     const PathStyle& style) {
  PlacedPath placed;
  std::vector<std::string> parts = components(listed, style);
  if (isAbsolute(listed, style)) {
    // A path that starts with the separator alone has no drive on a system
    // with drives; it is compared as it is, and so never matches there.
    std::vector<std::string> start = components(startFolder, style);
    bool below = parts.size() >= start.size();
    // Alike in their parts, "\\\\C:\\src" and "\\server\\share" are still
    // not "C:\\src" and "\\\\server\\share".
    if (style.drives) {
      const Root root = rootOf(listed, style, false);
      below = below && root != Root::kDependent && root == rootOf(startFolder, style, true);
    }
    for (size_t i = 0; below && i < start.size(); ++i) {
      below = sameName(parts[i], start[i], style);
    }
    if (!below) {
      placed.outside = true;
      placed.parts = std::move(parts);
      return placed;
    }
    parts.erase(parts.begin(), parts.begin() + start.size());
  }
  for (const std::string& part : parts) {
    if (part == "..") placed.outside = true;
  }
  placed.parts = std::move(parts);
  return placed;
}

FolderChain::FolderChain(Folder& start)
    // The caller holds the start folder for longer than the chain.
    : start_(std::shared_ptr<Folder>(), &start) {}

Reach FolderChain::reach(const std::vector<std::string>& parts, std::shared_ptr<Folder>* folder,
                         FolderEntry* entry, Status* status) {
  const size_t depth = parts.size() - 1;
  size_t kept = 0;
  while (kept < depth && kept < names_.size() && names_[kept] == parts[kept]) ++kept;
  names_.resize(kept);
  folders_.resize(kept);
  bool isLink = false;
  for (size_t i = kept; i < depth; ++i) {
    Folder& current = i == 0 ? *start_ : *folders_[i - 1];
    *status = current.inspect(parts[i], entry, &isLink);
    if (!status->ok()) return Reach::kFailed;
    if (isLink) return Reach::kLink;
    // openFolder refuses a link too: a swap after the inspect cannot lead
    // outside, it only fails.
    std::unique_ptr<Folder> next;
    *status = current.openFolder(parts[i], &next);
    if (!status->ok()) return Reach::kFailed;
    names_.push_back(parts[i]);
    folders_.push_back(std::move(next));
  }
  const std::shared_ptr<Folder>& last = depth == 0 ? start_ : folders_.back();
  *status = last->inspect(parts.back(), entry, &isLink);
  if (!status->ok()) return Reach::kFailed;
  if (isLink) return Reach::kLink;
  *folder = last;
  return Reach::kFound;
}

namespace {

// Entries of one folder that follow each other in the list are handed over
// as one listing, up to this many: the workers need not wait for the end
// of a long run of them.
constexpr size_t kRunLimit = 64;

// The file list as a source of items for the pool, in list order.
class ListSource {
 public:
  ListSource(Platform& system, Folder& start, const std::string& startPath,
             const Selection& selection, const RunSettings& settings, Executor& executor)
      : system_(system),
        startPath_(startPath),
        selection_(selection),
        settings_(settings),
        executor_(executor),
        pipeline_(executor.pipeline()),
        style_(pathStyleFor(system.separator())),
        chain_(start),
        names_(system, settings) {}

  WalkCounts run(const std::vector<std::string>& listed) {
    for (const std::string& path : listed) {
      if (pipeline_.stopping()) break;
      take(path);
    }
    handOver();
    return executor_.finish(counts_, names_, namePairs_);
  }

 private:
  // What comes of the entries taken and not yet handed over, in order.
  struct Item {
    std::string line;  // a line, or else a job on an entry of the run
    size_t entry = 0;
    InOrderStep after;
  };

  void take(const std::string& listed) {
    const PlacedPath placed = placePath(listed, startPath_, style_);
    const std::vector<std::string>& parts = placed.parts;
    const int32_t times = selection_.timesListed(parts);
    if (times == 0) return;
    if (placed.outside) return addLine(Selection::outsideLine(listed));
    std::string path = startPath_;
    for (const std::string& part : parts) path += style_.separator + part;
    std::shared_ptr<Folder> folder;
    FolderEntry entry;
    Status status;
    switch (chain_.reach(parts, &folder, &entry, &status)) {
      case Reach::kFailed:
        addLine(system_.errorText(status) + " : " + path + '\n');
        ++counts_.failed;
        return;
      case Reach::kLink:
        return addLine(Selection::outsideLine(listed));
      case Reach::kFound:
        break;
    }
    const Choice choice = selection_.ofListed(entry, path);
    if (!choice.work) {
      // Once for each pattern that selects the name, as in the walk.
      for (int32_t i = 0; i < times; ++i) addLine(choice.line);
      return;
    }
    if (run_ == nullptr || run_->folder != folder || run_->entries.size() >= kRunLimit) {
      handOver();
      run_ = std::make_shared<ListedFolder>();
      run_->folder = std::move(folder);
      run_->prefix = path.substr(0, path.size() - parts.back().size());
    }
    const size_t index = run_->entries.size();
    const bool isFile = entry.isFile;
    run_->entries.push_back(std::move(entry));
    const std::string rel = diffPath(path, startPath_.size() + 1, system_.separator());
    for (int32_t i = 0; i < times; ++i) {
      Item item;
      item.entry = index;
      // The name is renamed after its last job, the folders on its path
      // never.
      item.after = afterFile(index, rel, isFile && i + 1 == times);
      items_.push_back(std::move(item));
    }
  }

  void addLine(std::string line) {
    if (run_ == nullptr) return pipeline_.addText(line);
    Item item;
    item.line = std::move(line);
    items_.push_back(std::move(item));
  }

  // Hands the run of entries taken, and the lines among them, to the pool.
  void handOver() {
    for (Item& item : items_) {
      if (!item.line.empty()) {
        pipeline_.addText(item.line);
      } else {
        pipeline_.addFile(run_, item.entry, std::move(item.after));
      }
    }
    items_.clear();
    pipeline_.handOver();
    run_.reset();
  }

  // With -r, the step after a file's job: the rename after its last one,
  // and each job's patch entry.
  InOrderStep afterFile(size_t entry, const std::string& rel, bool renames) {
    if (settings_.renameNames == 0) return nullptr;
    std::shared_ptr<ListedFolder> listed = run_;
    return [this, listed, entry, rel, renames](JobReport* report) {
      const std::string& name = listed->entries[entry].name;
      std::string newRel = rel;
      std::string newName;
      if (renames && !report->failed &&
          renamedName(system_, settings_, name, &newName, &namePairs_)) {
        RenameResult renamed = names_.rename(*listed->folder, listed->prefix, name, newName);
        report->lines += renamed.lines;
        if (renamed.failed) report->failed = true;
        if (renamed.renamed) newRel = rel.substr(0, rel.size() - name.size()) + newName;
      }
      if (settings_.showDiff != 0) {
        appendExact(&report->lines, patchOf(rel, newRel, report->hunks));
      }
    };
  }

  Platform& system_;
  const std::string& startPath_;
  const Selection& selection_;
  const RunSettings& settings_;
  Executor& executor_;
  Pipeline& pipeline_;
  const PathStyle style_;
  FolderChain chain_;
  std::shared_ptr<ListedFolder> run_;  // the entries taken, of one folder
  std::vector<Item> items_;
  NameChanges names_;  // used on the printing thread alone
  std::vector<uint8_t> namePairs_;  // the pairs that changed a name
  WalkCounts counts_;
};

}  // namespace

WalkCounts workOnList(Platform& system, Folder& start, const std::string& startPath,
                      const std::vector<std::string>& listed, const NameList& mask,
                      const NameList& leftOut, const RunSettings& settings) {
  Executor executor(system, settings, startPath.size() + 1);
  Selection selection(system, mask, &leftOut);
  return ListSource(system, start, startPath, selection, settings, executor).run(listed);
}

void workOnFileList(Folder& start, const std::string& startPath,
                    const std::vector<std::string>& listed) {
  addToRun(workOnList(platform(), start, startPath, listed, maskList, leftOutList,
                      runSettings));
}

}  // namespace tesvo
