// The names of files and folders rewritten by the run's pairs (-r).
#ifndef TESVO_RENAME_H_
#define TESVO_RENAME_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform.h"
#include "settings.h"

namespace tesvo {

// Whether `name`, scanned as a text of its own by the run's pairs and
// rule, changes; *newName then holds the new name.  `foundPairs`, when
// given, gets the pairs replaced marked (grown as needed).
bool renamedName(const RunSettings& settings, const std::string& name,
                 std::string* newName,
                 std::vector<uint8_t>* foundPairs = nullptr);
// As above, for a name as the walk carries it: the pairs meet it in the
// form of settings.namePairs where that is made; `foundPairs` is indexed
// by the run's table.
bool renamedName(const Platform& system, const RunSettings& settings,
                 const std::string& name, std::string* newName,
                 std::vector<uint8_t>* foundPairs);

// The pairs of `table` in the form names have on `system`: a pair typed on
// the command line (`fromTable` false) comes in the form arguments have
// and goes through Platform::textAsName; a table's rows are taken as they
// are where every FROM and TO is UTF-8, else each through textAsName.  A
// pair that has no such form renames no name.
NamePairs namePairsOf(const Platform& system, const PairTable& table,
                      bool fromTable);

// The first pair whose TO holds a byte that no name can hold here, or
// nullptr.
const Pair* pairNoNameCanHold(const Platform& system, const PairTable& table);

// What one rename left for the output.
struct RenameResult {
  bool renamed = false;  // done (in a dry run: would be done)
  bool failed = false;   // an error line, the name left alone
  std::string lines;     // its record, as output text
};

// The renames of one run, made one at a time in the run's order (on one
// thread).  A dry run changes nothing: its folders are DryRunFolders,
// which keep the names it would have changed, so that it finds what the
// real run finds.
class NameChanges {
 public:
  NameChanges(Platform& system, const RunSettings& settings)
      : system_(system), settings_(settings) {}

  // Gives `name` of `folder`, whose shown path is `prefix` + name, the
  // name `newName`: only to the entry `listed` (its identity; all zero:
  // not known) that the run saw there.
  RenameResult rename(Folder& folder, const std::string& prefix,
                      const std::string& name, const std::string& newName,
                      const FileIdentity& listed);
  int32_t count() const { return count_; }

 private:
  Platform& system_;
  const RunSettings& settings_;
  int32_t count_ = 0;
};

// The files below renamed folders, for a patch: a file's entry can be
// written only once the names of the folders on its path are settled, so
// that each file has one entry, from its old path to its new one.
class RenamedTree {
 public:
  // A file `rel` (below the start folder, "/" between names) with its new
  // name (empty: the name stayed) and its hunks (empty: the content did).
  void addFile(const std::string& rel, const std::string& newName,
               const std::string& hunks);
  // The folder `rel` was renamed to `newName`.
  void folderRenamed(const std::string& rel, const std::string& newName);
  // The entries, in the order of their old paths, from the old paths to
  // the paths the renames made.
  std::string patch() const;

 private:
  struct Entry {
    std::string newName;
    std::string hunks;
  };
  std::map<std::string, Entry> files_;
  std::map<std::string, std::string> folders_;
};

}  // namespace tesvo

#endif  // TESVO_RENAME_H_
