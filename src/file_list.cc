#include "file_list.h"

#include <deque>
#include <memory>
#include <new>

#include "diff.h"
#include "dry_run.h"
#include "dry_run_folder.h"
#include "output_text.h"
#include "pipeline.h"
#include "record.h"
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
    return isStart || (path.size() > 2 && isSeparator(path[2], style))
               ? Root::kDrive
               : Root::kDependent;
  }
  if (path.size() >= 2 && isSeparator(path[0], style) &&
      isSeparator(path[1], style))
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
      below = below && root != Root::kDependent &&
              root == rootOf(startFolder, style, true);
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

Reach FolderChain::reach(std::vector<std::string>* listed,
                         std::shared_ptr<Folder>* folder, FolderEntry* entry,
                         Status* status) {
  std::vector<std::string>& parts = *listed;
  const size_t depth = parts.size() - 1;
  size_t kept = 0;
  while (kept < depth && kept < names_.size() && names_[kept] == parts[kept])
    ++kept;
  names_.resize(kept);
  storedNames_.resize(kept);
  folders_.resize(kept);
  for (size_t i = 0; i < kept; ++i) parts[i] = storedNames_[i];
  bool isLink = false;
  for (size_t i = kept; i < depth; ++i) {
    Folder& current = i == 0 ? *start_ : *folders_[i - 1];
    // openFolder refuses a link: only when it fails does the entry tell
    // whether it was one (then no error of its own) or why else.
    std::unique_ptr<Folder> next;
    const Status opened = current.openFolder(parts[i], &next);
    if (!opened.ok()) {
      *status = current.inspect(parts[i], entry, &isLink);
      if (!status->ok()) return Reach::kFailed;
      if (isLink) return Reach::kLink;
      *status = opened;
      return Reach::kFailed;
    }
    names_.push_back(parts[i]);
    parts[i] = current.storedName(parts[i]);
    storedNames_.push_back(parts[i]);
    folders_.push_back(std::move(next));
  }
  const std::shared_ptr<Folder>& last = depth == 0 ? start_ : folders_.back();
  *status = last->inspect(parts.back(), entry, &isLink);
  if (!status->ok()) return Reach::kFailed;
  if (isLink) return Reach::kLink;
  parts.back() = entry->name;
  *folder = last;
  return Reach::kFound;
}

namespace {

// Paths in a row that name one folder, as they are written, are reached
// together, up to this many: the workers need not wait for the end of a
// long run of them.
constexpr size_t kPartLimit = 256;
// Parts made and queued ahead of the one the source takes.
constexpr size_t kPartsAhead = 1024;

// The bytes of `path` before its last separator (0: none).
size_t folderLength(const std::string& path, const PathStyle& style) {
  for (size_t i = path.size(); i > 0; --i) {
    if (isSeparator(path[i - 1], style)) return i;
  }
  return 0;
}

// What the parts of a list share; used on any thread, several at once.
struct ListContext {
  Platform& system;
  Folder& start;
  const std::string& startPath;
  const std::vector<std::string>& listed;
  const Selection& selection;
  const RunSettings& settings;
  PathStyle style;
};

// What one listed path gives, in order: a line, or jobs on an entry of
// one of the part's folders.
struct Item {
  std::string line;
  bool failed = false;  // the line is an error line
  size_t run = 0;       // the part's listing that holds the entry
  size_t entry = 0;     // its index there
  int32_t times = 0;    // jobs on it, one for each pattern that selects it
  bool isFile = false;
  std::string rel;  // its path below the start folder, for -r
};

// Listed paths `begin` to `end`, reached and selected ahead of the source
// or on its turn: the lines and the jobs they give, the folders of the
// jobs held open.
struct ListPart : Prepared {
  const ListContext* context = nullptr;
  // Where the source reaches every part itself: its chain, kept from part
  // to part.  Otherwise each part has a chain of its own.
  FolderChain* chain = nullptr;
  size_t begin = 0;
  size_t end = 0;

  std::vector<std::shared_ptr<ListedFolder>> runs;
  std::vector<Item> items;
  bool lackedRoom = false;  // an error line for want of handles or memory
  bool noMemory = false;    // the part could not be read at all

  void read() override {
    runs.clear();
    items.clear();
    lackedRoom = false;
    noMemory = false;
    try {
      std::unique_ptr<FolderChain> own;
      if (chain == nullptr) own = std::make_unique<FolderChain>(context->start);
      FolderChain& through = chain != nullptr ? *chain : *own;
      for (size_t i = begin; i < end; ++i) take(through, context->listed[i]);
    } catch (const std::bad_alloc&) {
      runs.clear();
      items.clear();
      lackedRoom = true;
      noMemory = true;
    }
  }

  bool shortOfRoom() const override { return lackedRoom; }

 private:
  void addLine(std::string line) {
    Item item;
    item.line = std::move(line);
    items.push_back(std::move(item));
  }

  void take(FolderChain& chain, const std::string& listed) {
    const ListContext& c = *context;
    PlacedPath placed = placePath(listed, c.startPath, c.style);
    std::vector<std::string>& parts = placed.parts;
    const int32_t times = c.selection.timesListed(parts);
    if (times == 0) return;
    if (placed.outside) return addLine(Selection::outsideLine(listed));
    std::string path = c.startPath;
    for (const std::string& part : parts) path += c.style.separator + part;
    std::shared_ptr<Folder> folder;
    FolderEntry entry;
    Status status;
    switch (chain.reach(&parts, &folder, &entry, &status)) {
      case Reach::kFailed:
        if (status.is(StatusKind::kOutOfHandles) ||
            status.is(StatusKind::kOutOfMemory)) {
          lackedRoom = true;
        }
        addLine(outputOf(failedRecord(
            RecordType::kFile, Failure{status, c.system.errorText(status)},
            path, path)));
        items.back().failed = true;
        return;
      case Reach::kLink:
        return addLine(Selection::outsideLine(listed));
      case Reach::kFound:
        break;
    }
    // Shown, diffed and renamed by the names the folders record.
    path = c.startPath;
    for (const std::string& part : parts) path += c.style.separator + part;
    const Choice choice = c.selection.ofListed(entry, path);
    if (!choice.work) {
      // Once for each pattern that selects the name, as in the walk.
      for (int32_t i = 0; i < times; ++i) addLine(choice.line);
      return;
    }
    if (runs.empty() || runs.back()->folder != folder) {
      runs.push_back(std::make_shared<ListedFolder>());
      runs.back()->folder = std::move(folder);
      runs.back()->prefix = path.substr(0, path.size() - parts.back().size());
    }
    Item item;
    item.run = runs.size() - 1;
    item.entry = runs.back()->entries.size();
    item.times = times;
    item.isFile = entry.isFile;
    if (c.settings.renameNames) {
      item.rel = diffPath(path, c.startPath.size() + 1, c.system.separator());
    }
    runs.back()->entries.push_back(std::move(entry));
    items.push_back(std::move(item));
  }
};

// The file list as a source of items for the pool, in list order.
class ListSource {
 public:
  ListSource(const ListContext& context, Executor& executor)
      : context_(context),
        executor_(executor),
        pipeline_(executor.pipeline()),
        renaming_(context.settings.renameNames),
        // A rename changes what a later path finds: with -r each path is
        // reached on its turn, once the renames before it are done.
        ahead_(executor.workers() > 1 && !renaming_),
        readAhead_(context.system, executor.pipeline(), ahead_),
        chain_(context.start),
        names_(context.system, context.settings) {}

  WalkCounts run() {
    while (!pipeline_.stopping()) {
      if (parts_.empty()) makeParts();
      if (parts_.empty()) break;
      std::shared_ptr<ListPart> part = std::move(parts_.front());
      parts_.pop_front();
      if (parts_.size() < kPartsAhead / 2) makeParts();
      if (renamesPending_) {
        pipeline_.drain();
        renamesPending_ = false;
      }
      readAhead_.take(part.get());
      handOver(part.get());
      // The queue of preparations may still hold the part: not its
      // folders, though.
      part->runs.clear();
      part->items.clear();
    }
    return executor_.finish(counts_, names_, namePairs_);
  }

 private:
  // The next parts of the list, queued for the workers.
  void makeParts() {
    const std::vector<std::string>& listed = context_.listed;
    std::vector<std::shared_ptr<Prepared>> made;
    while (next_ < listed.size() && parts_.size() < kPartsAhead) {
      auto part = std::make_shared<ListPart>();
      part->context = &context_;
      if (!ahead_) part->chain = &chain_;
      part->begin = next_;
      const std::string& first = listed[next_];
      const size_t length = folderLength(first, context_.style);
      size_t end = next_ + 1;
      while (end < listed.size() &&
             end - next_ < (renaming_ ? 1 : kPartLimit) &&
             folderLength(listed[end], context_.style) == length &&
             listed[end].compare(0, length, first, 0, length) == 0) {
        ++end;
      }
      part->end = end;
      part->place = {static_cast<uint32_t>(madeParts_ >> 32),
                     static_cast<uint32_t>(madeParts_)};
      ++madeParts_;
      next_ = end;
      parts_.push_back(part);
      made.push_back(std::move(part));
    }
    readAhead_.queue(made);
  }

  void handOver(ListPart* part) {
    Platform& system = context_.system;
    if (part->noMemory) {
      // Not even its lines could be made, alone: each of its paths that
      // the mask selects fails alike.
      for (size_t i = part->begin; i < part->end && !pipeline_.stopping();
           ++i) {
        const std::string& listed = context_.listed[i];
        if (context_.selection.timesListed(
                placePath(listed, context_.startPath, context_.style).parts) ==
            0) {
          continue;
        }
        const Status status = system.outOfMemory();
        pipeline_.addText(outputOf(failedRecord(
            RecordType::kFile, Failure{status, system.errorText(status)},
            listed, listed)));
        ++counts_.failed;
      }
      return;
    }
    for (const Item& item : part->items) {
      // After a signal nothing more is added: the output stays a prefix
      // of the whole run's.
      if (pipeline_.stopping()) return;
      if (!item.line.empty()) {
        if (item.failed) ++counts_.failed;
        pipeline_.addText(item.line);
        continue;
      }
      const std::shared_ptr<ListedFolder>& run = part->runs[item.run];
      std::string newName;
      std::vector<uint8_t> pairs;
      if (renaming_ && item.isFile &&
          renamedName(system, context_.settings, run->entries[item.entry].name,
                      &newName, &pairs)) {
        renamesPending_ = true;
      }
      for (int32_t i = 0; i < item.times; ++i) {
        if (i > 0 && pipeline_.stopping()) return;
        // The name is renamed after its last job, the folders on its path
        // never.
        pipeline_.addFile(
            run, item.entry,
            afterFile(run, item, item.isFile && i + 1 == item.times));
      }
    }
    pipeline_.handOver();
  }

  // With -r, the step after a file's job: the rename after its last one,
  // and each job's patch entry.
  InOrderStep afterFile(const std::shared_ptr<ListedFolder>& listed,
                        const Item& item, bool renames) {
    if (!context_.settings.renameNames) return nullptr;
    return [this, listed, entry = item.entry, rel = item.rel,
            renames](JobReport* report) {
      Platform& system = context_.system;
      const RunSettings& settings = context_.settings;
      const std::string& name = listed->entries[entry].name;
      std::string newRel = rel;
      std::string newName;
      if (renames && !report->failed &&
          renamedName(system, settings, name, &newName, &namePairs_)) {
        RenameResult renamed =
            names_.rename(*listed->folder, listed->prefix, name, newName,
                          listed->entries[entry].identity);
        report->lines += renamed.lines;
        if (renamed.failed) report->failed = true;
        if (renamed.renamed)
          newRel = rel.substr(0, rel.size() - name.size()) + newName;
      }
      if (settings.showDiff) {
        appendExact(&report->lines, patchOf(rel, newRel, report->hunks));
      }
    };
  }

  const ListContext& context_;
  Executor& executor_;
  Pipeline& pipeline_;
  const bool renaming_;
  const bool ahead_;
  ReadAhead readAhead_;
  FolderChain chain_;  // for the parts, when no worker reaches them ahead
  // A job handed over may rename its file: the next path waits for it.
  bool renamesPending_ = false;
  std::deque<std::shared_ptr<ListPart>> parts_;  // made, not yet taken
  size_t next_ = 0;  // the first listed path in no part yet
  uint64_t madeParts_ = 0;
  NameChanges names_;               // used on the printing thread alone
  std::vector<uint8_t> namePairs_;  // the pairs that changed a name
  WalkCounts counts_;
};

}  // namespace

WalkCounts workOnList(Platform& system, Output& output, Folder& start,
                      const std::string& startPath,
                      const std::vector<std::string>& listed,
                      const NameList& mask, const NameList& leftOut,
                      const RunSettings& settings) {
  StartView from(system, settings, start);
  Executor executor(system, output, settings, startPath.size() + 1);
  Selection selection(system, mask, &leftOut);
  const ListContext context{system,
                            from.folder(),
                            startPath,
                            listed,
                            selection,
                            settings,
                            pathStyleFor(system.separator())};
  return ListSource(context, executor).run();
}

}  // namespace tesvo
