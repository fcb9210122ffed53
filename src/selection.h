// Which entries a run works on, for both sources of files (the walk's
// listings and a file list): the mask, the left-out names, the kinds of
// entries and the size rule turn each entry into jobs and lines.
#ifndef TESVO_SELECTION_H_
#define TESVO_SELECTION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "name_list.h"
#include "platform.h"

namespace tesvo {

// What one selection of an entry gives: a job on the entry, or its
// record as output text (a skip), never both.
struct Choice {
  bool work = false;
  std::string line;

  bool operator==(const Choice& other) const {
    return work == other.work && line == other.line;
  }
};

// The selection of one entry of a folder's listing, in hand-over order.
struct Pick {
  size_t entry = 0;  // index into the listing's entries
  Choice choice;
};

class Selection {
 public:
  // `mask` and `leftOut` (none: nothing is left out) outlive the
  // selection.  Used on any thread, several at once.
  Selection(Platform& system, const NameList& mask, const NameList* leftOut);

  // Whether `name` matches a pattern of the left-out names, by the
  // platform's rule.
  bool isLeftOut(const std::string& name) const;
  // Drops the entries whose names are left out.
  void removeLeftOut(std::vector<FolderEntry>* entries) const;

  // How many patterns of the mask select `name`: a file is worked on once
  // for each.
  int32_t timesSelected(const std::string& name) const;

  // Only the files of a listing of `folder` that the mask selects are
  // looked at for their size and identity (one call each where the
  // listing told only the kind); the ones gone meanwhile are left out, as
  // if not listed.
  void describeSelected(Folder& folder,
                        std::vector<FolderEntry>* entries) const;

  // A listing's entries (left-out names already dropped) with the mask's
  // patterns in mask order, each over the whole listing.  Folders are the
  // walk's to enter: selected, they give neither a job nor a line.  Lines
  // name an entry as `shownPrefix` + its name, its whole path is
  // `pathPrefix` + its name.
  std::vector<Pick> pickListing(
      const std::vector<FolderEntry>& entries, const std::string& shownPrefix,
      const std::string& pathPrefix = std::string()) const;

  // A listed path below the start folder, by its components (none: the
  // start folder itself): how many times it is selected, by its last name;
  // never when any of its names is left out.
  int32_t timesListed(const std::vector<std::string>& parts) const;
  // What one selection of the listed entry `entry`, shown as `path`,
  // gives.  A listed folder is worked on: its open tells why it cannot be
  // rewritten.
  Choice ofListed(const FolderEntry& entry, const std::string& path) const;
  // The line of a listed path that leads outside the start folder, shown
  // as listed.
  static std::string outsideLine(const std::string& listed);

 private:
  // What an entry of either source gives, its line naming it as
  // `shownPrefix` + `name` and its record's path `pathPrefix` + `name`;
  // `folderIsWork` tells what a folder that is no file gives.
  Choice choose(const FolderEntry& entry, const std::string& shownPrefix,
                const std::string& pathPrefix, const std::string& name,
                bool folderIsWork) const;

  Platform& system_;
  const NameList& mask_;
  const NameList* leftOut_;
};

}  // namespace tesvo

#endif  // TESVO_SELECTION_H_
