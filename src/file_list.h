// The files to work on, from a list (-f=FILE): splitting the list, placing
// each path below the start folder, and reaching it handle by handle.
#ifndef TESVO_FILE_LIST_H_
#define TESVO_FILE_LIST_H_

#include <memory>
#include <string>
#include <vector>

#include "name_list.h"
#include "platform.h"
#include "printer.h"
#include "run_items.h"
#include "settings.h"

namespace tesvo {

// The paths of a list: separated by NUL bytes when the list holds any (as
// `git ls-files -z` writes), else one per line (LF, or CRLF).  Empty
// entries are dropped.
std::vector<std::string> splitFileList(const std::string& list);

// How the system writes paths: its separator, and whether paths may start
// with a drive ("C:").  Where the separator is '\', '/' separates too.
struct PathStyle {
  char separator = '/';
  bool drives = false;
};
PathStyle pathStyleFor(char separator);

// A listed path, placed lexically against the start folder.
struct PlacedPath {
  // Leads outside the start folder: absolute elsewhere, or through "..".
  bool outside = false;
  // The components below the start folder, "." and empty ones dropped;
  // empty when the path names the start folder itself.  For a path
  // outside: its own components, as listed.
  std::vector<std::string> parts;
};

// Places `listed` against `startFolder` (absolute, no trailing separator).
// A relative path is below the start folder; an absolute one is when it
// begins with the start folder's components (on a system with drives, in
// any ASCII case).  Any ".." component counts as outside: "a/../b" is
// never taken as "b", since "a" could be a link the system would follow.
PlacedPath placePath(const std::string& listed, const std::string& startFolder,
                     const PathStyle& style);

// What reaching a placed path found.
enum class Reach {
  kFound,   // *folder is the file's folder, *entry the file
  kLink,    // a symbolic link on the way or at the end: not followed
  kFailed,  // *status tells why (a missing name, a folder that cannot open)
};

// Reaches listed paths from the start folder one name at a time, without
// following a link: every folder on the way is opened relative to its
// parent's handle by an open that refuses links (the name is inspected
// only when that fails, to tell a link from an error).  The folders on the way
// to the last path stay open, so that the next path in the same folders (as a
// sorted list has them) opens none of them again.
class FolderChain {
 public:
  // `start` outlives the chain.
  explicit FolderChain(Folder& start);

  // Goes down `parts` (not empty) to its last name: on kFound, *folder is
  // the folder that holds it and *entry its entry, and each of `parts` is
  // the name its folder records for it (a short name listed becomes the
  // long one).
  Reach reach(std::vector<std::string>* parts, std::shared_ptr<Folder>* folder,
              FolderEntry* entry, Status* status);

 private:
  std::shared_ptr<Folder> start_;
  // Folder i of the chain is names_[0..i] below the start folder.
  std::vector<std::string> names_;
  std::vector<std::string> storedNames_;  // the same as the folders record them
  std::vector<std::shared_ptr<Folder>> folders_;
};

// Works on the `listed` paths in list order, each as the walk would work
// on that file, on the same pool: the mask selects by the name, the names
// of `leftOut` apply to every component, the lines are the walk's with
// `startPath` joined to the path, and go to `output`.  No folder lines;
// skip lines carry the whole path.  The output does not depend on the
// number of workers.
WalkCounts workOnList(Platform& system, Printer& output, Folder& start,
                      const std::string& startPath,
                      const std::vector<std::string>& listed,
                      const NameList& mask, const NameList& leftOut,
                      const RunSettings& settings);

}  // namespace tesvo

#endif  // TESVO_FILE_LIST_H_
