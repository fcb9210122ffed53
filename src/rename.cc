/*
 * Works out what a file or folder name becomes under the run's pairs, carries the rename out, and
 * composes patch entries for files whose path or content changed. namePairsOf prepares a pair
 * table in the form names have, and its result must sit in the settings before renamedName can use
 * it; until then the run's ordinary matcher serves. NameChanges::rename takes the new name to the
 * disk or to a dry run's folder and leaves one record either way. RenamedTree collects files and
 * folder renames under their old paths and joins them only in patch().
 */
#include "rename.h"

#include <cstring>
#include <set>

#include "diff.h"
#include "dry_run_folder.h"
#include "journal.h"
#include "output_buffer.h"
#include "record.h"
#include "replace.h"

namespace tesvo {

namespace {

// False means the name stays, which covers no match, a failed buffer and a replacement that gives
// the same name back. In that last case newName is filled and the pairs are marked all the same,
// as the comparison comes last.
bool renamedWith(const Matcher& matcher, const std::string& name,
                 std::string* newName, std::vector<uint8_t>* foundPairs) {
  if (name.size() > UINT32_MAX - 1 || matcher.ruleCount() == 0) return false;
  // With the matcher's guard bytes around it, as a content read has; on
  // the stack for every name a file system gives (at most 255 bytes).
  const size_t guard = matcher.guardAfter();
  // One zero byte in front and `guard` behind: a 3-byte name with a guard of 8 needs 12 bytes.
  // Zero counts as a delimiter, so a whole word can match at either end of the name, and the scan
  // may read the byte before it.
  const size_t need = 1 + name.size() + guard;
  char onStack[1024];
  std::string onHeap;
  char* guarded = onStack;
  if (need > sizeof onStack) {
    onHeap.assign(need, '\0');
    guarded = &onHeap[0];
  }
  guarded[0] = '\0';
  std::memcpy(guarded + 1, name.data(), name.size());
  std::memset(guarded + 1 + name.size(), 0, guard);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(guarded) + 1;
  const uint32_t size = static_cast<uint32_t>(name.size());
  OutputBuffer output;
  // Most names do not change: which pairs matched is asked only of those
  // that do.  A matcher that gives up on a name leaves it as it is.
  Text text(bytes, size);
  if (matcher.replaceAll(text, output) != Scan::kFound) return false;
  // A scan that found something says kFound even when the storage for its result was refused, so
  // the buffer has to be asked too.
  if (output.failed()) return false;
  newName->assign(reinterpret_cast<const char*>(output.start), output.size());
  if (foundPairs != nullptr) {
    // The scan marks pairs by index without growing the vector, so it must have its full size
    // beforehand.
    std::vector<uint8_t> found(matcher.ruleCount(), 0);
    OutputBuffer again;
    Text same(bytes, size);
    matcher.replaceAll(same, again, nullptr, &found);
    // Grown but never shrunk, and marks are or-ed in, so one vector can gather the pairs of many
    // names.
    if (foundPairs->size() < found.size()) foundPairs->resize(found.size(), 0);
    for (size_t i = 0; i < found.size(); ++i) (*foundPairs)[i] |= found[i];
  }
  return *newName != name;
}

// Whether `text` is UTF-8 throughout (no overlong form, no value past
// U+10FFFF; the three-byte form of a surrogate passes, as names carry a
// lone one so).
bool isUtf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const unsigned char first = static_cast<unsigned char>(text[at]);
    // 0x80 to 0xC1 cannot begin a character: they are continuation bytes, or the leads 0xC0 and
    // 0xC1, which give only overlong forms.
    const size_t units = first < 0x80    ? 1
                         : first >= 0xF0 ? 4
                         : first >= 0xE0 ? 3
                         : first >= 0xC2 ? 2
                                         : 0;
    if (units == 0 || first > 0xF4 || at + units > text.size()) return false;
    // Keeps the lead byte's payload: 5, 4 or 3 bits for 2, 3 or 4 units. For C3 A9, C3 & 1F is 3,
    // and 3 << 6 | 29 gives E9.
    uint32_t value = units == 1 ? first : first & (0x3Fu >> (units - 1));
    for (size_t k = 1; k < units; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[at + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = value << 6 | (next & 0x3Fu);
    }
    // Two-byte overlongs are already out by their lead. F4 90 80 80 passes the lead test but gives
    // 0x110000, so the upper bound is still needed.
    if ((units == 3 && value < 0x800) ||
        (units == 4 && (value < 0x10000 || value > 0x10FFFF)))
      return false;
    at += units;
  }
  return true;
}

}  // namespace

bool renamedName(const RunSettings& settings, const std::string& name,
                 std::string* newName, std::vector<uint8_t>* foundPairs) {
  return renamedWith(matcherOf(settings), name, newName, foundPairs);
}

bool renamedName(const Platform& /*system*/, const RunSettings& settings,
                 const std::string& name, std::string* newName,
                 std::vector<uint8_t>* foundPairs) {
  const NamePairs& names = settings.namePairs;
  if (!names.made || names.matcher == nullptr)
    return renamedWith(matcherOf(settings), name, newName, foundPairs);
  std::vector<uint8_t> found;
  if (!renamedWith(*names.matcher, name, newName,
                   foundPairs != nullptr ? &found : nullptr))
    return false;
  if (foundPairs != nullptr) {
    if (foundPairs->size() < settings.pairTable.size())
      foundPairs->resize(settings.pairTable.size(), 0);
    // The marks are indexed by the names' table, which may lack pairs of the run's table. With
    // pair 0 left out, pairOf is {1}, and found[0] marks foundPairs[1].
    for (size_t i = 0; i < found.size(); ++i)
      (*foundPairs)[names.pairOf[i]] |= found[i];
  }
  return true;
}

NamePairs namePairsOf(const Platform& system, const PairTable& table,
                      bool fromTable) {
  bool asTheyAre = fromTable;
  for (size_t i = 0; asTheyAre && i < table.size(); ++i)
    asTheyAre = isUtf8(table.pair(i).from) && isUtf8(table.pair(i).to);
  NamePairs names;
  names.made = true;
  std::vector<Pair> pairs;
  std::set<std::string> froms;
  for (size_t i = 0; i < table.size(); ++i) {
    Pair pair = table.pair(i);
    if (!asTheyAre && (!system.textAsName(table.pair(i).from, &pair.from) ||
                       !system.textAsName(table.pair(i).to, &pair.to)))
      continue;
    // PairTable reads the first and last byte of each FROM, so an empty one must not reach it.
    // Different FROMs can become equal in the names' form; the first one wins.
    if (pair.from.empty() || !froms.insert(pair.from).second) continue;
    pairs.push_back(std::move(pair));
    // Pushed together with the pair, so that pairOf[k] is the run's index of pairs[k].
    names.pairOf.push_back(static_cast<uint32_t>(i));
  }
  std::vector<std::string> rowNames;
  for (size_t r = 0; r < table.rowCount(); ++r)
    rowNames.push_back(table.rowName(r));
  names.table =
      PairTable(std::move(pairs), std::move(rowNames), table.wordSearch());
  names.matcher = std::make_shared<PairMatcher>(names.table);
  return names;
}

const Pair* pairNoNameCanHold(const Platform& system, const PairTable& table) {
  for (size_t i = 0; i < table.size(); ++i) {
    // An empty TO passes here; a name that ends up empty is refused in NameChanges::rename.
    for (char byte : table.pair(i).to) {
      if (!system.nameMayHold(static_cast<unsigned char>(byte)))
        return &table.pair(i);
    }
  }
  return nullptr;
}

// Checks run from cheapest to final: names unfit everywhere, then the system's own check, then the
// journal, then the rename. Each step runs only if the one before succeeded, and count_ rises only
// on success, dry runs included.
RenameResult NameChanges::rename(Folder& folder, const std::string& prefix,
                                 const std::string& name,
                                 const std::string& newName,
                                 const FileIdentity& listed) {
  const bool dryRun = settings_.dryRun;
  RenameResult result;
  Record record;
  record.type = RecordType::kRename;
  record.shown = prefix + name;
  record.path = record.shown;
  record.target = prefix + newName;
  // Names no entry can take anywhere: the line says why, where the
  // system's text would only say the argument was wrong.
  const char* unfit =
      newName.empty()   ? "Error-the new name would be empty"
      : newName == "."  ? "Error-the new name would be \".\", the folder itself"
      : newName == ".." ? "Error-the new name would be \"..\", the folder above"
                        : nullptr;
  // A template of -e can make any bytes.
  for (size_t i = 0; unfit == nullptr && i < newName.size(); ++i) {
    if (!system_.nameMayHold(static_cast<unsigned char>(newName[i])))
      unfit = "Error-the new name holds a byte that no name can hold";
  }
  if (unfit != nullptr) {
    result.failed = true;
    record.outcome = static_cast<uint8_t>(RenameOutcome::kFailed);
    record.failure.text = unfit;
    appendRecord(&result.lines, record);
    return result;
  }
  Status status = system_.checkNewName(newName);
  if (status.ok()) {
    if (!dryRun) {
      // The journal's record of the rename goes before it.
      if (settings_.journal != nullptr)
        status = settings_.journal->beforeRename(folder, prefix, name, newName);
      // Skipped when the journal could not take its record, so no rename happens that the journal
      // was not told of.
      if (status.ok()) status = folder.renameListed(name, newName, listed);
    } else if (auto* seen = dynamic_cast<DryRunFolder*>(&folder)) {
      status = seen->renameEntry(name, newName);
    } else {
      // Never on disk: a dry run's folders are all seen through its renames.
      status = system_.busy();
    }
  }
  if (!status.ok()) {
    result.failed = true;
    record.outcome = static_cast<uint8_t>(RenameOutcome::kFailed);
    record.failure = Failure{status, system_.errorText(status)};
  } else {
    result.renamed = true;
    ++count_;
    record.outcome = static_cast<uint8_t>(dryRun ? RenameOutcome::kWouldRename
                                                 : RenameOutcome::kRenamed);
  }
  appendRecord(&result.lines, record);
  return result;
}

void RenamedTree::addFile(const std::string& rel, const std::string& newName,
                          const std::string& hunks) {
  // Creates the entry even when both strings are empty: such a file may still move with a folder
  // above it. Repeated calls for one path add up their hunks, and an empty newName leaves an
  // earlier one standing.
  Entry& entry = files_[rel];
  if (!newName.empty()) entry.newName = newName;
  entry.hunks += hunks;
}

void RenamedTree::folderRenamed(const std::string& rel,
                                const std::string& newName) {
  // The key is the folder's old path, even if a folder above it was renamed too, because patch()
  // looks up prefixes of old paths. The value is a single name, not a path.
  folders_[rel] = newName;
}

std::string RenamedTree::patch() const {
  std::string out;
  for (const auto& file : files_) {
    const std::string& rel = file.first;
    std::string now;
    size_t begin = 0;
    for (;;) {
      const size_t end = rel.find('/', begin);
      if (end == std::string::npos) break;
      // Each prefix of the old path is looked up by itself. With "old" renamed to "new" and
      // "old/sub" to "nub", "old/sub/old.c" becomes "new/", then "new/nub/", and the file's own
      // name follows below.
      auto renamed = folders_.find(rel.substr(0, end));
      now += renamed != folders_.end() ? renamed->second
                                       : rel.substr(begin, end - begin);
      now += '/';
      begin = end + 1;
    }
    now +=
        file.second.newName.empty() ? rel.substr(begin) : file.second.newName;
    out += patchOf(rel, now, file.second.hunks);
  }
  return out;
}

}  // namespace tesvo
