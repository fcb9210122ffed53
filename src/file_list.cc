#include "file_list.h"

#include <deque>
#include <memory>
#include <new>

#include "file_jobs.h"
#include "run_items.h"
#include "source.h"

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
  const ItemChoice& choice;
  PathStyle style;
};

// What one listed path gives, in order: a line, or jobs on an entry of
// one of the part's folders.
struct Item {
  enum class Kind { kLine, kOutside, kFailed, kEntry };
  Kind kind = Kind::kLine;
  // kLine: the line; kOutside: the path as listed; kFailed: the path shown.
  std::string text;
  Status status;      // kFailed: why
  size_t run = 0;     // kEntry: the part's folder that holds the entry
  size_t entry = 0;   // its index there
  int32_t times = 0;  // jobs on it, one for each pattern that selects it
};

// Listed paths `begin` to `end`, reached and chosen from ahead of the
// source or on its turn: the items they give, the folders of the entries
// held open.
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

  // Hands the part's items to `sink`, in list order, until a signal.
  void handTo(ItemSink& sink, ReadAhead& ahead) const;

 private:
  void add(Item::Kind kind, std::string text, Status status = Status()) {
    Item item;
    item.kind = kind;
    item.text = std::move(text);
    item.status = status;
    items.push_back(std::move(item));
  }

  std::string shown(const std::vector<std::string>& parts) const {
    std::string path = context->startPath;
    for (const std::string& part : parts)
      path += context->style.separator + part;
    return path;
  }

  void take(FolderChain& chain, const std::string& listed);
  void addEntry(std::shared_ptr<Folder> folder, FolderEntry entry,
                const std::string& path, size_t nameLength, int32_t times);
};

void ListPart::take(FolderChain& chain, const std::string& listed) {
  const ListContext& c = *context;
  PlacedPath placed = placePath(listed, c.startPath, c.style);
  std::vector<std::string>& parts = placed.parts;
  const int32_t times = c.choice.timesListed(parts);
  if (times == 0) return;
  if (placed.outside) return add(Item::Kind::kOutside, listed);
  const std::string path = shown(parts);
  std::shared_ptr<Folder> folder;
  FolderEntry entry;
  Status status;
  switch (chain.reach(&parts, &folder, &entry, &status)) {
    case Reach::kFailed:
      if (status.is(StatusKind::kOutOfHandles) ||
          status.is(StatusKind::kOutOfMemory)) {
        lackedRoom = true;
      }
      return add(Item::Kind::kFailed, path, status);
    case Reach::kLink:
      return add(Item::Kind::kOutside, listed);
    case Reach::kFound:
      break;
  }
  // Shown, diffed and renamed by the names the folders record.
  const std::string stored = shown(parts);
  const Choice choice = c.choice.chooseListed(entry, stored);
  if (!choice.work) {
    // Once for each pattern that selects the name, as in the walk.
    for (int32_t i = 0; i < times; ++i) add(Item::Kind::kLine, choice.line);
    return;
  }
  addEntry(std::move(folder), std::move(entry), stored, parts.back().size(),
           times);
}

// The reached `entry` of `folder`, shown as `path`, whose last
// `nameLength` bytes are its name.
void ListPart::addEntry(std::shared_ptr<Folder> folder, FolderEntry entry,
                        const std::string& path, size_t nameLength,
                        int32_t times) {
  if (runs.empty() || runs.back()->folder != folder) {
    runs.push_back(std::make_shared<ListedFolder>());
    runs.back()->folder = std::move(folder);
    runs.back()->prefix = path.substr(0, path.size() - nameLength);
  }
  Item item;
  item.kind = Item::Kind::kEntry;
  item.run = runs.size() - 1;
  item.entry = runs.back()->entries.size();
  item.times = times;
  runs.back()->entries.push_back(std::move(entry));
  items.push_back(std::move(item));
}

void ListPart::handTo(ItemSink& sink, ReadAhead& ahead) const {
  const ListContext& c = *context;
  if (noMemory) {
    // Not even its items could be made, alone: each of its paths that the
    // run would work on fails alike.
    for (size_t i = begin; i < end && !ahead.stopping(); ++i) {
      const std::string& listed = c.listed[i];
      if (c.choice.timesListed(placePath(listed, c.startPath, c.style).parts) ==
          0)
        continue;
      sink.listedFailed(c.system.outOfMemory(), listed);
    }
    return;
  }
  for (const Item& item : items) {
    // After a signal nothing more is handed: the output stays a prefix of
    // the whole run's.
    if (ahead.stopping()) return;
    switch (item.kind) {
      case Item::Kind::kLine:
        sink.listedLine(item.text);
        break;
      case Item::Kind::kOutside:
        sink.listedOutside(item.text);
        break;
      case Item::Kind::kFailed:
        sink.listedFailed(item.status, item.text);
        break;
      case Item::Kind::kEntry:
        sink.listedEntry(runs[item.run], item.entry, item.times);
        break;
    }
  }
  sink.handOver();
}

// The file list as a source of items, in list order.
class ListSource {
 public:
  // With `namesChange` (-r) each path is reached on its own, after the
  // renames before it.
  ListSource(const ListContext& context, ItemSink& sink, ReadAhead& ahead,
             bool namesChange)
      : context_(context),
        sink_(sink),
        ahead_(ahead),
        partLimit_(namesChange ? 1 : kPartLimit),
        chain_(context.start) {}

  void run() {
    while (!ahead_.stopping()) {
      if (parts_.empty()) makeParts();
      if (parts_.empty()) break;
      std::shared_ptr<ListPart> part = std::move(parts_.front());
      parts_.pop_front();
      if (parts_.size() < kPartsAhead / 2) makeParts();
      ahead_.take(part.get());
      part->handTo(sink_, ahead_);
      // The queue of preparations may still hold the part: not its
      // folders, though.
      part->runs.clear();
      part->items.clear();
    }
  }

 private:
  // The next parts of the list, queued for the workers.
  void makeParts() {
    const std::vector<std::string>& listed = context_.listed;
    std::vector<std::shared_ptr<Prepared>> made;
    while (next_ < listed.size() && parts_.size() < kPartsAhead) {
      auto part = std::make_shared<ListPart>();
      part->context = &context_;
      if (!ahead_.ahead()) part->chain = &chain_;
      part->begin = next_;
      part->end = partEnd(next_);
      part->place = {static_cast<uint32_t>(madeParts_ >> 32),
                     static_cast<uint32_t>(madeParts_)};
      ++madeParts_;
      next_ = part->end;
      parts_.push_back(part);
      made.push_back(std::move(part));
    }
    ahead_.queue(made);
  }

  // The end of the part that begins at `first`: the paths in a row that
  // name the same folder, as they are written.
  size_t partEnd(size_t first) const {
    const std::vector<std::string>& listed = context_.listed;
    const size_t length = folderLength(listed[first], context_.style);
    size_t end = first + 1;
    while (end < listed.size() && end - first < partLimit_ &&
           folderLength(listed[end], context_.style) == length &&
           listed[end].compare(0, length, listed[first], 0, length) == 0) {
      ++end;
    }
    return end;
  }

  const ListContext& context_;
  ItemSink& sink_;
  ReadAhead& ahead_;
  const size_t partLimit_;
  FolderChain chain_;  // for the parts, when no worker reaches them ahead
  std::deque<std::shared_ptr<ListPart>> parts_;  // made, not yet taken
  size_t next_ = 0;  // the first listed path in no part yet
  uint64_t madeParts_ = 0;
};

}  // namespace

WalkCounts workOnList(Platform& system, Printer& output, Folder& start,
                      const std::string& startPath,
                      const std::vector<std::string>& listed,
                      const NameList& mask, const NameList& leftOut,
                      const RunSettings& settings) {
  RunItems items(system, output, settings, start, startPath, mask, &leftOut);
  // A rename changes what a later path finds: with -r each path is
  // reached on its turn, once the renames before it are done.
  const bool namesChange = settings.renameNames;
  ReadAhead ahead(system, items.fileJobs(),
                  items.workers() > 1 && !namesChange);
  const ListContext context{system,    items.start(),
                            startPath, listed,
                            items,     pathStyleFor(system.separator())};
  ListSource(context, items, ahead, namesChange).run();
  return items.finish();
}

}  // namespace tesvo
