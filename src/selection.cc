/*
 * Turns folder entries and listed paths into jobs or skip lines. For a listing, names are dropped
 * by removeLeftOut, sizes filled in by describeSelected, and the result matched by pickListing,
 * which itself checks neither left-out names nor whether an entry was described. For a listed
 * path, timesListed gives the count and ofListed the outcome. Both ways end in choose, so the kind
 * and size rules are the same.
 */
#include "selection.h"

#include <algorithm>

#include "record.h"

namespace tesvo {

Selection::Selection(Platform& system, const NameList& mask,
                     const NameList* leftOut)
    : system_(system), mask_(mask), leftOut_(leftOut) {}

bool Selection::isLeftOut(const std::string& name) const {
  if (leftOut_ == nullptr) return false;
  for (const std::string& pattern : *leftOut_) {
    if (system_.nameMatches(pattern, name)) return true;
  }
  return false;
}

void Selection::removeLeftOut(std::vector<FolderEntry>* entries) const {
  if (leftOut_ == nullptr || leftOut_->empty()) return;
  entries->erase(std::remove_if(entries->begin(), entries->end(),
                                [this](const FolderEntry& entry) {
                                  return isLeftOut(entry.name);
                                }),
                 entries->end());
}

int32_t Selection::timesSelected(const std::string& name) const {
  int32_t times = 0;
  for (const std::string& pattern : mask_) {
    // No early exit: two patterns that both match give 2, and so two jobs.
    if (system_.nameMatches(pattern, name)) ++times;
  }
  return times;
}

void Selection::describeSelected(Folder& folder,
                                 std::vector<FolderEntry>* entries) const {
  auto selected = [this](const FolderEntry& entry) {
    for (const std::string& pattern : mask_) {
      if (system_.nameMatches(pattern, entry.name)) return true;
    }
    return false;
  };
  // Entries are compacted in place and keep their order: if the second of three is gone, the third
  // moves to index 1 and the resize cuts the list to two.
  size_t kept = 0;
  for (size_t e = 0; e < entries->size(); ++e) {
    FolderEntry& entry = (*entries)[e];
    // The describe call stands last, so it is made just for selected files that still need it.
    // Entries the mask does not select stay in the list.
    if (entry.isFile && !entry.described && selected(entry) &&
        !folder.describe(&entry))
      continue;
    if (kept != e) (*entries)[kept] = std::move(entry);
    ++kept;
  }
  entries->resize(kept);
}

Choice Selection::choose(const FolderEntry& entry,
                         const std::string& shownPrefix,
                         const std::string& pathPrefix, const std::string& name,
                         bool folderIsWork) const {
  Choice choice;
  // The names are joined only for a skip: most entries are work.
  auto skip = [&](SkipReason reason) {
    return outputOf(skipRecord(reason, shownPrefix + name, pathPrefix + name));
  };
  // The file check comes first: an entry that is both a folder and a file
  // is worked on as a file.
  if (entry.isFile) {
    // The rewrite keeps a file's length in 32 bits.
    if (entry.size > UINT32_MAX) {
      // A size of 4294967295 still passes; one byte more ends here.
      choice.line = skip(SkipReason::kTooLarge);
    } else {
      choice.work = true;
    }
  } else if (!entry.isFolder) {
    choice.line = skip(SkipReason::kAttribute);
  } else {
    // When this is false the choice stays empty, with neither job nor line, and pickListing drops
    // it.
    choice.work = folderIsWork;
  }
  return choice;
}

std::vector<Pick> Selection::pickListing(
    const std::vector<FolderEntry>& entries, const std::string& shownPrefix,
    const std::string& pathPrefix) const {
  std::vector<Pick> picks;
  // Every pattern in mask order, each over the whole listing: a file that
  // two patterns match is handed over twice.
  for (const std::string& pattern : mask_) {
    for (size_t e = 0; e < entries.size(); ++e) {
      if (!system_.nameMatches(pattern, entries[e].name)) continue;
      Pick pick;
      pick.entry = e;
      pick.choice =
          choose(entries[e], shownPrefix, pathPrefix, entries[e].name, false);
      if (pick.choice.work || !pick.choice.line.empty())
        picks.push_back(std::move(pick));
    }
  }
  return picks;
}

int32_t Selection::timesListed(const std::vector<std::string>& parts) const {
  // Must come before the call of back(), which is undefined on an empty vector.
  if (parts.empty()) return 0;
  for (const std::string& part : parts) {
    if (isLeftOut(part)) return 0;
  }
  return timesSelected(parts.back());
}

Choice Selection::ofListed(const FolderEntry& entry,
                           const std::string& path) const {
  // The path goes in as the name with empty prefixes, so a skip line shows it unchanged.
  return choose(entry, std::string(), std::string(), path, true);
}

std::string Selection::outsideLine(const std::string& listed) {
  return outputOf(skipRecord(SkipReason::kOutside, listed, listed));
}

}  // namespace tesvo
