#include "file_list.h"

#include <cstdio>
#include <memory>

#include "diff.h"
#include "dry_run.h"
#include "mask.h"
#include "output_text.h"
#include "rename.h"
#include "ordered_pool.h"
#include "rewrite.h"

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

Reach reachPath(Folder& start, const std::vector<std::string>& parts,
                std::unique_ptr<Folder>* holder, Folder** folder,
                FolderEntry* entry, Status* status) {
  Folder* current = &start;
  bool isLink = false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    *status = current->inspect(parts[i], entry, &isLink);
    if (!status->ok()) return Reach::kFailed;
    if (isLink) return Reach::kLink;
    // openFolder refuses a link too: a swap after the inspect cannot lead
    // outside, it only fails.
    std::unique_ptr<Folder> next;
    *status = current->openFolder(parts[i], &next);
    if (!status->ok()) return Reach::kFailed;
    *holder = std::move(next);
    current = holder->get();
  }
  *status = current->inspect(parts.back(), entry, &isLink);
  if (!status->ok()) return Reach::kFailed;
  if (isLink) return Reach::kLink;
  *folder = current;
  return Reach::kFound;
}

namespace {

class ListWork {
 public:
  ListWork(Platform& system, Output& output, Folder& start, const std::string& startPath,
           const NameList& mask, const NameList& leftOut, const RunSettings& settings)
      : system_(system),
        output_(output),
        start_(start),
        startPath_(startPath),
        mask_(mask),
        leftOut_(leftOut),
        settings_(settings),
        style_(pathStyleFor(system.separator())),
        names_(system, settings) {
    if (settings.dryRun != 0) dryRun_ = std::make_unique<DryRunMemory>();
  }

  // Where a listed entry leads: its parts below the start folder, how
  // many patterns select its name (none when a part is left out or it
  // names the start folder itself) and its path as shown.
  struct Selection {
    PlacedPath placed;
    int32_t times = 0;
    std::string path;
  };
  Selection select(const std::string& listed) {
    Selection selection;
    selection.placed = placePath(listed, startPath_, style_);
    const std::vector<std::string>& parts = selection.placed.parts;
    if (parts.empty()) return selection;
    for (const std::string& part : parts) {
      if (isLeftOut(system_, leftOut_, part)) return selection;
    }
    for (const std::string& pattern : mask_) {
      if (system_.nameMatches(pattern, parts.back())) ++selection.times;
    }
    selection.path = startPath_;
    for (const std::string& part : parts) selection.path += style_.separator + part;
    return selection;
  }

  void workOn(const std::string& listed) {
    const Selection selection = select(listed);
    if (selection.times == 0) return;
    if (selection.placed.outside) return printLine("skip file outside the folder : " + listed);
    const std::vector<std::string>& parts = selection.placed.parts;
    const std::string& name = parts.back();
    const std::string& path = selection.path;
    std::unique_ptr<Folder> holder;
    Folder* folder = nullptr;
    FolderEntry entry;
    Status status;
    switch (reachPath(start_, parts, &holder, &folder, &entry, &status)) {
      case Reach::kFailed:
        printLine(system_.errorText(status) + " : " + path);
        ++counts_.failed;
        return;
      case Reach::kLink:
        return printLine("skip file outside the folder : " + listed);
      case Reach::kFound:
        break;
    }
    // Once for each pattern that selects the name, as in the walk; the
    // name is renamed after the last, the folders on its path never.
    const std::string rel = diffPath(path, startPath_.size() + 1, system_.separator());
    for (int32_t i = 0; i < selection.times && !stopped(); ++i) {
      const bool last = i + 1 == selection.times;
      if (!entry.isFile && !entry.isFolder) {
        printLine("skip file by attribute : " + path);
      } else if (entry.isFile && entry.size > UINT32_MAX) {
        printLine("skip too large file : " + path);
      } else {
        // A listed folder is handed over too: its open tells why it
        // cannot be rewritten.
        RewriteContext context;
        context.startLength = startPath_.size() + 1;
        context.dryRun = dryRun_.get();
        RewriteOutcome outcome = rewriteFile(system_, *folder, name, path, settings_, context);
        if (settings_.renameNames != 0) {
          std::string newRel = rel;
          std::string newName;
          if (last && entry.isFile && outcome.result != RewriteOutcome::kFailed && !stopped() &&
              renamedName(system_, settings_, name, &newName, &counts_.foundPairs)) {
            const std::string prefix = path.substr(0, path.size() - name.size());
            RenameResult renamed = names_.rename(*folder, prefix, name, newName);
            outcome.lines += renamed.lines;
            if (renamed.failed) ++counts_.failed;
            if (renamed.renamed) newRel = rel.substr(0, rel.size() - name.size()) + newName;
          }
          if (settings_.showDiff != 0) {
            appendExact(&outcome.lines, patchOf(rel, newRel, outcome.hunks));
          }
        }
        output_.text(outcome.lines);
        if (outcome.result == RewriteOutcome::kReplaced) ++counts_.replaced;
        addFoundPairs(outcome.pairsFound, &counts_.foundPairs);
        if (outcome.result == RewriteOutcome::kFailed) ++counts_.failed;
      }
    }
  }

  bool stopped() { return system_.caughtSignal() != 0; }
  WalkCounts counts() const {
    WalkCounts counts = counts_;
    counts.renamed = names_.count();
    return counts;
  }

 private:
  // Through the output's text, which shows names in the system's form.
  void printLine(const std::string& line) { output_.text(line + '\n'); }

  Platform& system_;
  Output& output_;
  Folder& start_;
  const std::string& startPath_;
  const NameList& mask_;
  const NameList& leftOut_;
  const RunSettings& settings_;
  const PathStyle style_;
  NameChanges names_;
  std::unique_ptr<DryRunMemory> dryRun_;
  WalkCounts counts_;
};

}  // namespace

WalkCounts workOnList(Platform& system, Output& output, Folder& start,
                      const std::string& startPath, const std::vector<std::string>& listed,
                      const NameList& mask, const NameList& leftOut,
                      const RunSettings& settings) {
  ListWork work(system, output, start, startPath, mask, leftOut, settings);
  for (const std::string& path : listed) {
    if (work.stopped()) break;
    work.workOn(path);
  }
  return work.counts();
}

}  // namespace tesvo
