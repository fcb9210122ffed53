/*
 * Keeps the renames a dry run would have made and shows folders through them. Per folder key, one
 * map leads from each new name to its name on disk and one set holds the disk names renamed away.
 * A folder wrapper translates each name through these before it calls the real folder, and turns
 * listings the other way. Its rename checks both names through the same view and then only records
 * the change, so wrappers with the same key and the same store see it at once.
 */
#include "dry_run_folder.h"

#include <algorithm>

namespace tesvo {

bool DryRunNames::onDisk(const std::string& key, const std::string& name,
                         std::string* disk) {
  std::lock_guard<std::mutex> hold(mutex_);
  *disk = name;
  auto folder = folders_.find(key);
  if (folder == folders_.end()) return true;
  const Changes& changes = folder->second;
  // New names are asked before the ones gone, since a freed name can be taken again: after foo.c
  // to qux.c and x.c to foo.c, foo.c is in both, and must lead to x.c.
  auto made = changes.made.find(name);
  if (made != changes.made.end()) {
    *disk = made->second;
    return true;
  }
  return changes.gone.count(name) == 0;
}

void DryRunNames::renamed(const std::string& key, const std::string& name,
                          const std::string& newName) {
  std::lock_guard<std::mutex> hold(mutex_);
  Changes& changes = folders_[key];
  std::string disk = name;
  auto made = changes.made.find(name);
  // The entry already had a dry-run name, so its disk name carries over: foo.c to qux.c to zed.c
  // leaves only zed.c leading to foo.c. The set needs no change, as foo.c went in with the first
  // rename. The disk name is copied before the erase destroys it.
  if (made != changes.made.end()) {
    disk = made->second;
    changes.made.erase(made);
  } else {
    changes.gone.insert(name);
  }
  if (disk == newName) {
    // Back to its name on disk.
    changes.gone.erase(newName);
  } else {
    changes.made[newName] = disk;
  }
}

void DryRunNames::applyTo(const std::string& key,
                          std::vector<FolderEntry>* entries) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto folder = folders_.find(key);
  if (folder == folders_.end()) return;
  const Changes& changes = folder->second;
  std::map<std::string, std::string> shownAs;  // a name on disk: its new name
  for (const auto& made : changes.made) shownAs[made.second] = made.first;
  // Checked before any name changes: a listing that came sorted is sorted again at the end, while
  // one in another order keeps it.
  const bool byName =
      std::is_sorted(entries->begin(), entries->end(),
                     [](const FolderEntry& a, const FolderEntry& b) {
                       return a.name < b.name;
                     });
  std::vector<FolderEntry> seen;
  seen.reserve(entries->size());
  for (FolderEntry& entry : *entries) {
    // The disk name of a renamed entry is also in the gone set, so this lookup must come first or
    // the entry would vanish from the listing.
    auto renamed = shownAs.find(entry.name);
    if (renamed != shownAs.end()) {
      entry.name = renamed->second;
    } else if (changes.gone.count(entry.name) != 0) {
      continue;
    }
    seen.push_back(std::move(entry));
  }
  if (byName) {
    std::sort(seen.begin(), seen.end(),
              [](const FolderEntry& a, const FolderEntry& b) {
                return a.name < b.name;
              });
  }
  *entries = std::move(seen);
}

namespace {

std::string keyOf(Folder& folder, const std::string& rel) {
  const FileIdentity id = folder.identity();
  // Without an identity the path has to serve. The differing prefixes keep the two kinds of key
  // apart, and the spaces keep numbers such as 1 23 and 12 3 distinct.
  if (id == FileIdentity()) return "path " + rel;
  return "id " + std::to_string(id.volume) + ' ' + std::to_string(id.high) +
         ' ' + std::to_string(id.index);
}

}  // namespace

// The key is read through the member, because the parameter has been moved from by then; this
// relies on inner_ being declared before key_.
DryRunFolder::DryRunFolder(Platform& system, DryRunNames& names,
                           std::shared_ptr<Folder> inner,
                           const std::string& rel)
    : system_(system),
      names_(names),
      inner_(std::move(inner)),
      rel_(rel),
      key_(keyOf(*inner_, rel)) {}

Status DryRunFolder::list(std::vector<FolderEntry>* entries) {
  const Status status = inner_->list(entries);
  if (status.ok()) names_.applyTo(key_, entries);
  return status;
}

bool DryRunFolder::describe(FolderEntry* entry) {
  std::string disk;
  if (!names_.onDisk(key_, entry->name, &disk)) return false;
  const std::string shown = entry->name;
  // The real folder must be asked by the disk name; the shown name is put back whether or not the
  // entry was found.
  entry->name = disk;
  const bool there = inner_->describe(entry);
  entry->name = shown;
  return there;
}

Status DryRunFolder::openFolder(const std::string& name,
                                std::unique_ptr<Folder>* folder) {
  std::string disk;
  if (!names_.onDisk(key_, name, &disk)) return system_.notFound();
  std::unique_ptr<Folder> below;
  const Status status = inner_->openFolder(disk, &below);
  if (!status.ok()) return status;
  // The child shares the same store of renames, and its path uses the name as shown: "dir" under
  // "a" gives "a/dir".
  folder->reset(new DryRunFolder(system_, names_, std::move(below),
                                 rel_.empty() ? name : rel_ + '/' + name));
  return status;
}

Status DryRunFolder::openFile(const std::string& name,
                              std::unique_ptr<File>* file) {
  std::string disk;
  if (!names_.onDisk(key_, name, &disk)) return system_.notFound();
  return inner_->openFile(disk, file);
}

Status DryRunFolder::openListed(const FolderEntry& entry,
                                std::unique_ptr<File>* file) {
  std::string disk;
  if (!names_.onDisk(key_, entry.name, &disk)) return system_.notFound();
  if (disk == entry.name) return inner_->openListed(entry, file);
  FolderEntry onDisk = entry;
  onDisk.name = disk;
  return inner_->openListed(onDisk, file);
}

Status DryRunFolder::reopenListed(const FolderEntry& entry,
                                  std::unique_ptr<File>* file) {
  std::string disk;
  if (!names_.onDisk(key_, entry.name, &disk)) return system_.notFound();
  FolderEntry onDisk = entry;
  onDisk.name = disk;
  return inner_->reopenListed(onDisk, file);
}

Status DryRunFolder::inspect(const std::string& name, FolderEntry* entry,
                             bool* isLink) {
  std::string disk;
  if (!names_.onDisk(key_, name, &disk)) return system_.notFound();
  const Status status = inner_->inspect(disk, entry, isLink);
  // A name the dry run gave is what the view shows; a name on disk is the
  // entry's own (a short name listed is its long one).
  if (status.ok() && disk != name) entry->name = name;
  return status;
}

std::string DryRunFolder::storedName(const std::string& name) {
  std::string disk;
  // A name the dry run gave, or one renamed away, has no stored spelling on disk to ask for, so it
  // comes back as it is.
  if (!names_.onDisk(key_, name, &disk) || disk != name) return name;
  return inner_->storedName(name);
}

Status DryRunFolder::renameEntry(const std::string& name,
                                 const std::string& newName) {
  FolderEntry entry;
  bool isLink = false;
  // The source is checked first, so a missing one is reported as such even when the new name is
  // taken.
  Status status = inspect(name, &entry, &isLink);
  if (!status.ok()) return status;
  bool taken = inspect(newName, &entry, &isLink).ok();
  if (taken && sameLetters(name, newName)) {
    // Found under its new spelling where the file system ignores case: a
    // clash only with an entry of exactly that name.
    std::vector<FolderEntry> entries;
    // A listing that fails counts as taken, so the rename is refused rather than recorded
    // unchecked.
    taken = !list(&entries).ok();
    for (const FolderEntry& listed : entries)
      taken = taken || listed.name == newName;
  }
  if (taken) return system_.nameTaken();
  names_.renamed(key_, name, newName);
  return Status();
}

StartView::StartView(Platform& system, const RunSettings& settings,
                     Folder& start)
    : start_(start) {
  // Unless both settings are on, view_ stays null and folder() gives the start folder itself.
  // Otherwise the pointer made below has no owner, so it never deletes the start folder.
  if (!settings.dryRun || !settings.renameNames) return;
  // The caller holds the start folder for longer than the view.
  view_ = std::make_unique<DryRunFolder>(
      system, names_,
      std::shared_ptr<Folder>(std::shared_ptr<Folder>(), &start), "");
}

}  // namespace tesvo
