#include "walk.h"

#include <memory>
#include <new>
#include <set>
#include <vector>

#include "file_jobs.h"
#include "run_items.h"

namespace tesvo {

namespace {

// What every listing of one walk reads with; used on any thread, several
// at once.
struct WalkReader {
  Platform& system;
  const ItemChoice& choice;
  ReadAhead& ahead;
  char separator;
};

// A folder opened, listed and chosen from, ahead of the walk or on its
// turn.
struct Listing : Prepared {
  const WalkReader* reader = nullptr;
  FolderItem item;
  std::vector<std::shared_ptr<Listing>> subfolders;

  // The start folder's listing, on the walker's thread.
  void readStart(Folder& start);
  void read() override;
  bool shortOfRoom() const override {
    for (Status status : {item.opened, item.listed}) {
      if (status.is(StatusKind::kOutOfHandles) ||
          status.is(StatusKind::kOutOfMemory))
        return true;
    }
    return false;
  }

 private:
  void clear();
  void list(std::shared_ptr<Folder> folder);
  void subfoldersOf();
};

void Listing::readStart(Folder& start) {
  // The caller holds the start folder for longer than the run.
  list(std::shared_ptr<Folder>(std::shared_ptr<Folder>(), &start));
}

void Listing::clear() {
  item.contents.reset();
  item.lines.clear();
  item.files.clear();
  subfolders.clear();
}

void Listing::read() {
  clear();
  item.listed = Status();
  std::unique_ptr<Folder> folder;
  item.opened = item.parent->openFolder(item.name, &folder);
  if (item.opened.ok()) list(std::move(folder));
}

// Lists the open `folder`, has the run choose from the listing and queues
// its subfolders to be read ahead in turn: the read-ahead runs down the
// tree on its own, in the walk's order.
void Listing::list(std::shared_ptr<Folder> folder) {
  try {
    item.contents = std::make_shared<ListedFolder>();
    item.contents->folder = std::move(folder);
    item.contents->prefix = item.path + reader->separator;
    item.listed = item.contents->folder->list(&item.contents->entries);
    if (!item.listed.ok()) return;
    reader->choice.chooseListing(&item);
    subfoldersOf();
  } catch (const std::bad_alloc&) {
    // The folder as if it could not be listed: none of it is handed over.
    clear();
    item.listed = reader->system.outOfMemory();
  }
}

void Listing::subfoldersOf() {
  const ListedFolder& contents = *item.contents;
  for (const FolderEntry& entry : contents.entries) {
    if (!entry.isFolder) continue;
    auto below = std::make_shared<Listing>();
    below->reader = reader;
    below->item.parent = contents.folder;
    below->item.name = entry.name;
    below->item.path = contents.prefix + entry.name;
    below->place = place;
    below->place.push_back(static_cast<uint32_t>(subfolders.size()));
    subfolders.push_back(std::move(below));
  }
  if (!subfolders.empty()) {
    reader->ahead.queue(std::vector<std::shared_ptr<Prepared>>(
        subfolders.begin(), subfolders.end()));
  }
}

// One folder on the way down: the subfolders still to walk.
struct Level {
  std::vector<std::shared_ptr<Listing>> subfolders;
  size_t next = 0;
};

// The walk: hands the run every folder in run order, each one's listing
// before its subfolders, and each one's end after them.
class Walk {
 public:
  // With `namesChange` (-r) a folder met again is read once more.
  Walk(const WalkReader& reader, ItemSink& sink, bool namesChange)
      : reader_(reader),
        ahead_(reader.ahead),
        sink_(sink),
        namesChange_(namesChange) {}

  void run(Folder& start, const std::string& startPath) {
    // The levels are kept on the heap, not the call stack: no depth of the
    // tree is too deep for the walk itself.
    std::vector<Level> levels;
    Listing top;
    top.reader = &reader_;
    top.item.path = startPath;
    top.readStart(start);
    metAgain(&top);
    if (hand(&top)) levels.push_back(Level{std::move(top.subfolders)});
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next == level.subfolders.size() || ahead_.stopping()) {
        levels.pop_back();
        sink_.folderDone();
        continue;
      }
      std::shared_ptr<Listing> next = std::move(level.subfolders[level.next++]);
      ahead_.take(next.get());
      metAgain(next.get());
      if (hand(next.get()))
        levels.push_back(Level{std::move(next->subfolders)});
      // The queue of preparations may still hold the listing: not the
      // folders, though.
      next->item.parent.reset();
      next->item.contents.reset();
    }
  }

 private:
  // Hands the folder to the run; true when it was entered.
  bool hand(Listing* listing) {
    sink_.folder(listing->item);
    return listing->item.entered();
  }

  // With -r, a folder met again under another path (a bind mount) holds
  // what the renames before it made there.  Its listing, read ahead or
  // not, may have come before some of them: it is read once more when all
  // before it is done, so what it shows never depends on how far the
  // workers were.
  void metAgain(Listing* listing) {
    const FolderItem& item = listing->item;
    if (!namesChange_ || !item.opened.ok() || item.contents == nullptr) return;
    const FileIdentity id = item.contents->folder->identity();
    if (id == FileIdentity() || met_.insert(id).second) return;
    ahead_.drain();
    if (ahead_.stopping()) return;
    listing->read();
  }

  const WalkReader& reader_;
  ReadAhead& ahead_;
  ItemSink& sink_;
  const bool namesChange_;
  std::set<FileIdentity> met_;  // the folders entered so far
};

}  // namespace

WalkCounts walkTree(Platform& system, Printer& output, Folder& start,
                    const std::string& startPath, const NameList& mask,
                    const RunSettings& settings, const NameList* leftOut) {
  RunItems items(system, output, settings, start, startPath, mask, leftOut);
  // Idle workers open and list the folders ahead of the walker, in the
  // walk's own order; one worker leaves the listings to the walker.
  ReadAhead ahead(system, items.fileJobs(), items.workers() > 1);
  const WalkReader reader{system, items, ahead, system.separator()};
  Walk(reader, items, settings.renameNames).run(items.start(), startPath);
  return items.finish();
}

}  // namespace tesvo
