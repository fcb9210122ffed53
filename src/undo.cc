#include "undo.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "diff.h"
#include "record.h"

namespace tesvo {

namespace {

constexpr char kInterrupted[] =
    "Error-the last run here was interrupted; tesvo -u puts it back";
constexpr char kNothingToUndo[] = "Error-no run here to undo";
// The last bytes that tell a journal's end.
constexpr uint64_t kTailBytes = 64;

std::string faultText(JournalFault fault) {
  switch (fault) {
    case JournalFault::kCutShort:
      return "Error-journal cut short";
    case JournalFault::kVersion:
      return "Error-journal written by another version";
    default:
      return "Error-journal fails its checksum";
  }
}

// What names the start folder's journals: its identity, and its birth
// where the system keeps one, so that a folder made in a removed one's
// place, which may get its number again, never takes its journals.
FileIdentity startKey(Folder& start) {
  FileIdentity key = start.identity();
  key.high ^= start.birth();
  return key;
}

// The state folder, open, with its path for the lines.
struct State {
  std::string path;
  std::unique_ptr<StateFolder> folder;
  std::vector<JournalEntry> journals;  // of this start folder, oldest first
};

// Opens the state folder; false, with its line unless `quiet`, when it
// cannot be had.
bool openState(Platform& system, Printer& output, const FileIdentity& start,
               State* state, bool quiet = false) {
  Status status = system.statePath(&state->path);
  if (status.ok()) status = system.openState(state->path, &state->folder);
  std::vector<StateEntry> entries;
  if (status.ok()) status = state->folder->list(&entries);
  if (!status.ok()) {
    if (!quiet)
      output.text(system.errorText(status) + " : " + state->path + "\n");
    return false;
  }
  // A journal still empty was made by a run that died before its first
  // record, and so before any change: there is nothing in it to undo.
  for (const JournalEntry& journal : journalsOf(start, entries)) {
    if (!journal.isFile || journal.size > 0) state->journals.push_back(journal);
  }
  return true;
}

std::string shownJournal(Platform& system, const State& state,
                         const JournalEntry& entry) {
  return state.path + system.separator() + entry.name;
}

// The whole slots of the spools of the journal `journal`, by the record
// each names, and the names of its spools; a slot that is not whole, or
// not a regular file, is none.
std::map<uint64_t, SpoolSlot> spoolsOf(const State& state,
                                       const std::string& journal,
                                       std::vector<std::string>* names) {
  std::map<uint64_t, SpoolSlot> spools;
  std::vector<StateEntry> entries;
  if (!state.folder->list(&entries).ok()) return spools;
  for (const StateEntry& entry : entries) {
    if (!isSpoolOf(journal, entry.name)) continue;
    if (names != nullptr) names->push_back(entry.name);
    std::string bytes;
    SpoolSlot slot;
    if (entry.isFile && state.folder->read(entry.name, &bytes).ok() &&
        parseSpool(bytes, &slot))
      spools[slot.number] = std::move(slot);
  }
  return spools;
}

// Reads and checks the journal `entry`; false with its line printed.
bool readJournal(Platform& system, Printer& output, const State& state,
                 const JournalEntry& entry, const FileIdentity& start,
                 JournalContent* content) {
  std::string bytes;
  Status status = state.folder->read(entry.name, &bytes);
  if (!status.ok()) {
    output.text(system.errorText(status) + " : " +
                shownJournal(system, state, entry) + "\n");
    return false;
  }
  JournalFault fault = parseJournal(bytes, content);
  if (fault == JournalFault::kTorn) {
    // With its run's mark beside it, its last record is the append that
    // run died in, and covers nothing written yet; else it was damaged
    // since.
    fault =
        content->tornAtEnd ? JournalFault::kCutShort : JournalFault::kChecksum;
    std::vector<StateEntry> entries;
    if (state.folder->list(&entries).ok()) {
      const std::string mark = runMarkOf(entry.name);
      for (const StateEntry& other : entries) {
        if (other.isFile && other.name == mark) fault = JournalFault::kNone;
      }
    }
    // (Nothing in a journal without its start to look at.)
    if (fault == JournalFault::kNone && content->headless) return true;
  }
  if (fault == JournalFault::kNone && content->start != start) {
    output.line(faultText(JournalFault::kChecksum) + " : " +
                shownJournal(system, state, entry));
    return false;
  }
  if (fault != JournalFault::kNone) {
    output.line(faultText(fault) + " : " + shownJournal(system, state, entry));
    return false;
  }
  return true;
}

// Whether the process `id` that wrote a journal still runs.  This one
// never wrote the journals it reads, though the system may have given it
// that process's id again (Wine does so at once).
bool stillRuns(Platform& system, uint64_t id) {
  return id != system.processId() && system.processAlive(id);
}

// Whether the run of `content`, or its undo, was cut short.
bool interrupted(Platform& system, const JournalContent& content) {
  if (content.undone || content.headless) return false;
  if (content.undoBegun) return !stillRuns(system, content.undoProcess);
  return !content.finished && !stillRuns(system, content.process);
}

// A name that a journal may give a part of a path: one entry of a folder.
bool plainName(Platform& system, const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  return system.checkNewName(name).ok();
}

// The names of a path below the start folder; false for a path that is
// not one.
bool splitRel(Platform& system, const std::string& rel,
              std::vector<std::string>* names) {
  names->clear();
  if (rel.empty()) return true;
  size_t begin = 0;
  for (;;) {
    const size_t end = rel.find(system.separator(), begin);
    names->push_back(rel.substr(
        begin, end == std::string::npos ? std::string::npos : end - begin));
    if (!plainName(system, names->back())) return false;
    if (end == std::string::npos) return true;
    begin = end + 1;
  }
}

class Undo {
 public:
  Undo(Platform& system, Printer& output, Folder& start,
       const std::string& startPath, const RunOptions& settings,
       const JournalContent& content, std::map<uint64_t, SpoolSlot> spools)
      : system_(system),
        output_(output),
        start_(start),
        startPath_(startPath),
        settings_(settings),
        content_(content),
        // A file left mixed by the run, or by an undo of it cut short, is
        // put back from the old bytes whatever it holds.
        mixedAllowed_(!content.finished || content.undoBegun),
        spools_(std::move(spools)) {}

  void run() {
    // Step by step back, so that each record finds the names it was
    // written with: the files between two renames are put back together,
    // on the workers.  Renames are shown in that order, files by path.
    std::vector<size_t> files;
    for (size_t i = content_.steps.size(); i-- > 0;) {
      const JournalContent::Step& step = content_.steps[i];
      if (step.isFile) {
        files.push_back(step.index);
      } else {
        restoreFiles(&files);
        renameBack(content_.renames[step.index]);
      }
    }
    restoreFiles(&files);
    std::stable_sort(fileLines_.begin(), fileLines_.end(),
                     [](const std::pair<std::string, std::string>& a,
                        const std::pair<std::string, std::string>& b) {
                       return a.first < b.first;
                     });
    for (const auto& line : fileLines_) output_.text(line.second);
  }

  int32_t restored() const { return restored_; }
  int32_t renamed() const { return renamed_; }
  int32_t failed() const { return failed_; }

 private:
  // Puts back the files of `records` (indexes into the journal's files,
  // latest first) and empties it.  The records of one path go in that
  // order on one worker; the paths are shared out among the workers.
  void restoreFiles(std::vector<size_t>* records) {
    if (records->empty()) return;
    std::map<std::string, std::vector<size_t>> byPath;
    for (size_t index : *records)
      byPath[content_.files[index].rel].push_back(index);
    records->clear();
    std::vector<const std::vector<size_t>*> groups;
    for (const auto& group : byPath) groups.push_back(&group.second);
    std::vector<std::vector<std::pair<std::string, std::string>>> lines(
        groups.size());
    std::atomic<size_t> next{0};
    auto work = [&]() {
      for (size_t g; (g = next++) < groups.size();) {
        for (size_t index : *groups[g]) {
          std::string path;
          std::string line = restoreFile(content_.files[index], &path);
          if (!line.empty())
            lines[g].emplace_back(std::move(path), std::move(line));
        }
      }
    };
    const size_t most = static_cast<size_t>(
        settings_.jobs > 0 ? settings_.jobs
                           : std::max(1, system_.processorCount()));
    const size_t count = std::min(most, groups.size());
    std::vector<std::thread> workers;
    for (size_t i = 1; i < count; ++i) workers.emplace_back(work);
    work();
    for (std::thread& worker : workers) worker.join();
    for (auto& group : lines) {
      for (auto& line : group) fileLines_.push_back(std::move(line));
    }
  }

  bool dryRun() const { return settings_.dryRun; }

  std::string shown(const std::string& rel) const {
    return (startPath_.empty() ? std::string() : startPath_) +
           system_.separator() + rel;
  }

  // The output text of a file's outcome: `path` is its shown path, `rel`
  // its path below the start.
  std::string fileOutcome(RestoreOutcome outcome, const std::string& path,
                          const std::string& rel,
                          const Failure& failure = Failure()) const {
    Record line;
    line.type = RecordType::kRestore;
    line.outcome = static_cast<uint8_t>(outcome);
    line.shown = path;
    line.path = path;
    line.rel = rel;
    std::replace(line.rel.begin(), line.rel.end(), system_.separator(), '/');
    line.failure = failure;
    return outputOf(line);
  }

  std::string changedSince(const std::string& path, const std::string& rel) {
    ++failed_;
    return fileOutcome(RestoreOutcome::kChangedSince, path, rel);
  }

  std::string failure(Status status, const std::string& path,
                      const std::string& rel) {
    ++failed_;
    return fileOutcome(RestoreOutcome::kFailed, path, rel,
                       Failure{status, system_.errorText(status)});
  }

  // Opens the folder `names` (all but the last when `leaf`) below the
  // start, folder by folder, never through a link; in a dry run through
  // the names its renames would have given back.
  Status reach(const std::vector<std::string>& names, size_t count,
               std::unique_ptr<Folder>* held, Folder** folder) {
    *folder = &start_;
    std::string rel;
    for (size_t i = 0; i < count; ++i) {
      const std::string key = rel + '\0' + names[i];
      auto still = stillNamed_.find(key);
      const std::string& name =
          still != stillNamed_.end() ? still->second : names[i];
      std::unique_ptr<Folder> next;
      Status status;
      if (*folder == &start_) {
        // The start is shared by the workers: one open of a folder at a time.
        std::lock_guard<std::mutex> lock(startMutex_);
        status = start_.openFolder(name, &next);
      } else {
        status = (*folder)->openFolder(name, &next);
      }
      if (!status.ok()) return status;
      *held = std::move(next);
      *folder = held->get();
      rel += (i == 0 ? "" : std::string(1, system_.separator())) + names[i];
    }
    return Status();
  }

  std::string leafName(const std::vector<std::string>& names) const {
    std::string rel;
    for (size_t i = 0; i + 1 < names.size(); ++i)
      rel += (i == 0 ? "" : std::string(1, system_.separator())) + names[i];
    auto still = stillNamed_.find(rel + '\0' + names.back());
    return still != stillNamed_.end() ? still->second : names.back();
  }

  // The lines of putting one file back; *path is the shown path.
  std::string restoreFile(const FileRecord& record, std::string* path) {
    *path = shown(record.rel);
    std::vector<std::string> names;
    if (!splitRel(system_, record.rel, &names) || names.empty()) {
      return changedSince(*path, record.rel);
    }
    std::unique_ptr<Folder> held;
    Folder* folder = nullptr;
    Status status = reach(names, names.size() - 1, &held, &folder);
    std::unique_ptr<File> file;
    if (status.ok()) status = folder->openFile(leafName(names), &file);
    if (!status.ok()) return failure(status, *path, record.rel);
    return putBack(file.get(), record, *path);
  }

  std::string putBack(File* file, const FileRecord& record,
                      const std::string& path) {
    const uint64_t size = file->size();
    if (size > UINT32_MAX) return failure(system_.tooLarge(), path, record.rel);
    std::string current;
    try {
      current.assign(static_cast<size_t>(size), '\0');
    } catch (const std::bad_alloc&) {
      return failure(system_.outOfMemory(), path, record.rel);
    }
    Status status = file->read(size > 0 ? &current[0] : nullptr, size);
    if (!status.ok()) return failure(status, path, record.rel);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(current.data());
    const uint64_t hash = contentHash(bytes, current.size());
    if (!record.edits && size == record.oldSize && hash == record.oldHash)
      return std::string();  // already old
    std::string old;
    bool matches = false;
    if (record.edits) {
      // The edits give the old content back from the new one; a file left
      // mixed, from the old bytes its worker's spool held while it was
      // written.
      try {
        FileEdits edits;
        if (!editsOf(record, &edits)) return changedSince(path, record.rel);
        matches = oldFromNew(record, edits, current, &old);
        if (!matches && isOldContent(record, edits, current))
          return std::string();  // already old
        auto slot = spools_.find(record.number);
        if (!matches && (mixedAllowed_ || !record.done) &&
            slot != spools_.end() &&
            slot->second.firstChanged == record.firstChanged &&
            record.firstChanged <= size &&
            slot->second.tail.size() == record.oldSize - record.firstChanged) {
          old.assign(current, 0, static_cast<size_t>(record.firstChanged));
          old += slot->second.tail;
          matches = isOldContent(record, edits, old);
        }
      } catch (const std::bad_alloc&) {
        return failure(system_.outOfMemory(), path, record.rel);
      }
      if (!matches) return changedSince(path, record.rel);
    }
    const bool isNew = size == record.newSize && hash == record.newHash;
    if (!record.edits && (isNew || mixedAllowed_ || !record.done)) {
      try {
        std::string tail;
        if (record.firstChanged <= size && oldTailOf(record, &tail)) {
          old.assign(current, 0, static_cast<size_t>(record.firstChanged));
          old += tail;
          matches = contentHash(reinterpret_cast<const uint8_t*>(old.data()),
                                old.size()) == record.oldHash;
        }
      } catch (const std::bad_alloc&) {
        return failure(system_.outOfMemory(), path, record.rel);
      }
    }
    if (!record.edits && !matches) return changedSince(path, record.rel);
    std::string lines = fileOutcome(
        dryRun() ? RestoreOutcome::kWouldRestore : RestoreOutcome::kRestored,
        path, record.rel);
    if (settings_.showDiff) {
      try {
        appendExact(&lines, spanDiff(diffPath(path, startPath_.size() + 1,
                                              system_.separator()),
                                     current, old));
      } catch (const std::bad_alloc&) {
      }
    }
    if (dryRun()) {
      ++restored_;
      return lines;
    }
    status = file->checkUnchanged();
    if (status.ok()) status = file->reserve(size, old.size());
    if (!status.ok()) return failure(status, path, record.rel);
    {
      std::unique_ptr<WriteGuard> guard = system_.guardWrite();
      status = file->seekStart();
      if (status.ok()) status = file->write(old.data(), old.size());
      if (status.ok() && old.size() < size) status = file->truncateHere();
      if (!status.ok()) {
        // The content it had goes back, as after a failed rewrite.
        Status again = file->seekStart();
        if (again.ok()) again = file->write(current.data(), current.size());
        if (again.ok() && current.size() < old.size())
          again = file->truncateHere();
        return failure(status, path, record.rel);
      }
      if (content_.keepTimes) file->setTimes(record.times);
    }
    ++restored_;
    return lines;
  }

  // The output text of a name given back (or not): from `newPath`, the
  // name the run gave, to `oldPath`.
  static std::string nameOutcome(RenameOutcome outcome,
                                 const std::string& newPath,
                                 const std::string& oldPath,
                                 const Failure& failure = Failure()) {
    Record line;
    line.type = RecordType::kRename;
    line.outcome = static_cast<uint8_t>(outcome);
    line.shown = newPath;
    line.path = newPath;
    line.target = oldPath;
    line.failure = failure;
    return outputOf(line);
  }

  void renameBack(const RenameRecord& record) {
    std::vector<std::string> names;
    const bool valid = splitRel(system_, record.folderRel, &names) &&
                       plainName(system_, record.oldName) &&
                       plainName(system_, record.newName);
    const std::string prefix =
        (startPath_.empty() ? std::string() : startPath_) +
        system_.separator() +
        (record.folderRel.empty() ? std::string()
                                  : record.folderRel + system_.separator());
    const std::string newPath = prefix + record.newName;
    const std::string oldPath = prefix + record.oldName;
    if (!valid) {
      ++failed_;
      output_.text(nameOutcome(RenameOutcome::kChangedSince, newPath, oldPath));
      return;
    }
    std::unique_ptr<Folder> held;
    Folder* folder = nullptr;
    Status status = reach(names, names.size(), &held, &folder);
    FolderEntry entry;
    bool isLink = false;
    if (status.ok()) status = folder->inspect(record.newName, &entry, &isLink);
    if (!status.ok()) {
      // Gone under the new name: back already when the old one is there.
      FolderEntry oldEntry;
      if (status.is(StatusKind::kNotFound) && folder != nullptr &&
          folder->inspect(record.oldName, &oldEntry, &isLink).ok()) {
        return;
      }
      ++failed_;
      output_.text(nameOutcome(RenameOutcome::kFailed, newPath, oldPath,
                               Failure{status, system_.errorText(status)}));
      return;
    }
    if (isLink || (record.identity != FileIdentity() &&
                   entry.identity != FileIdentity() &&
                   entry.identity != record.identity)) {
      ++failed_;
      output_.text(nameOutcome(RenameOutcome::kChangedSince, newPath, oldPath));
      return;
    }
    if (dryRun()) {
      std::string rel = record.folderRel;
      stillNamed_[rel + '\0' + record.oldName] = record.newName;
    } else {
      status = folder->renameEntry(record.newName, record.oldName);
      if (!status.ok()) {
        ++failed_;
        output_.text(nameOutcome(RenameOutcome::kFailed, newPath, oldPath,
                                 Failure{status, system_.errorText(status)}));
        return;
      }
    }
    ++renamed_;
    output_.text(nameOutcome(
        dryRun() ? RenameOutcome::kWouldRename : RenameOutcome::kRenamed,
        newPath, oldPath));
  }

  Platform& system_;
  Printer& output_;
  Folder& start_;
  const std::string& startPath_;
  const RunOptions& settings_;
  const JournalContent& content_;
  const bool mixedAllowed_;
  // The spools' slots, by the record each names.
  const std::map<uint64_t, SpoolSlot> spools_;
  // In a dry run: the entries its renames would have given back, by the
  // folder's path and the old name, to the name they still have.
  std::map<std::string, std::string> stillNamed_;
  std::mutex startMutex_;
  std::vector<std::pair<std::string, std::string>> fileLines_;  // by shown path
  std::atomic<int32_t> restored_{0};
  std::atomic<int32_t> renamed_{0};
  std::atomic<int32_t> failed_{0};
};

// Appends `bytes` to the journal `name`, first cut at `cutAt` where its
// records end before the room its run kept (UINT64_MAX: none).
bool appendRecord(StateFolder& state, const std::string& name,
                  const std::string& bytes, bool sync,
                  uint64_t cutAt = UINT64_MAX) {
  std::unique_ptr<AppendFile> file;
  Status status = state.openAppend(name, &file);
  if (status.ok() && cutAt != UINT64_MAX) status = file->cutTo(cutAt);
  if (status.ok()) status = file->append(bytes.data(), bytes.size());
  if (status.ok() && sync) status = file->sync();
  return status.ok();
}

}  // namespace

bool prepareRun(Platform& system, Printer& output, Folder& start,
                const std::string& startPath, const Options& options,
                RunJournal* journal) {
  const RunOptions& settings = options.settings;
  const bool dryRun = settings.dryRun;
  const FileIdentity identity = startKey(start);
  State state;
  // A dry run writes nothing and needs no journal: without a state
  // folder it has no run here to look at either.
  if (!openState(system, output, identity, &state, dryRun)) return dryRun;
  uint64_t next = 1;
  if (!state.journals.empty()) {
    const JournalEntry& last = state.journals.back();
    next = last.sequence + 1;
    std::string tail;
    // Most often the last run ended: its last bytes say so.
    if (!state.folder->read(last.name, &tail, kTailBytes).ok() ||
        !endsFinished(tail)) {
      JournalContent content;
      if (!readJournal(system, output, state, last, identity, &content))
        return false;
      if (interrupted(system, content)) {
        output.line(kInterrupted);
        return false;
      }
    }
  }
  if (dryRun) return true;
  Journal::Setup setup;
  setup.start = identity;
  setup.startPath = startPath;
  setup.startLength = startPath.size() + 1;
  setup.arguments = options.arguments;
  setup.keepTimes = settings.keepTimestamp;
  setup.durable = settings.durable;
  setup.nextSequence = next;
  setup.process = system.processId();
  std::string limit;
  if (system.environment("TESVO_STATE_LIMIT", &limit) && !limit.empty()) {
    uint64_t value = 0;
    bool digits = true;
    for (char c : limit) {
      if (c < '0' || c > '9' || value > (UINT64_MAX >> 24)) digits = false;
      if (digits) value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // In MiB.
    if (digits) setup.stateLimit = value << 20;
  }
  journal->state = std::move(state.folder);
  journal->journal =
      std::make_unique<Journal>(*journal->state, start, std::move(setup));
  return true;
}

int undoLastRun(Platform& system, Printer& output, Folder& start,
                const std::string& startPath, const RunOptions& settings) {
  const FileIdentity identity = startKey(start);
  State state;
  if (!openState(system, output, identity, &state)) return 1;
  JournalContent content;
  const JournalEntry* chosen = nullptr;
  for (size_t i = state.journals.size(); i-- > 0;) {
    if (!readJournal(system, output, state, state.journals[i], identity,
                     &content))
      return 1;
    if (!content.undone && !content.headless) {
      chosen = &state.journals[i];
      break;
    }
  }
  if (chosen == nullptr) {
    output.line(kNothingToUndo);
    return 1;
  }
  // A run (or an undo) still at work here is left to end first.
  if ((!content.finished && !content.undoBegun &&
       stillRuns(system, content.process)) ||
      (content.undoBegun && stillRuns(system, content.undoProcess))) {
    output.line("Error-the last run here has not ended yet : " +
                shownJournal(system, state, *chosen));
    return 1;
  }
  const bool dryRun = settings.dryRun;
  const bool sync = content.durable || settings.durable;
  if (!dryRun && !appendRecord(*state.folder, chosen->name,
                               undoBegunRecord(system.processId()), sync,
                               content.roomAt)) {
    output.line(faultText(JournalFault::kUnreadable) + " : " +
                shownJournal(system, state, *chosen));
    return 1;
  }
  // The slots of the run's spools, which it leaves only where a file may
  // be mixed.
  std::vector<std::string> spoolNames;
  std::map<uint64_t, SpoolSlot> spools =
      spoolsOf(state, chosen->name, &spoolNames);
  Undo undo(system, output, start, startPath, settings, content,
            std::move(spools));
  undo.run();
  if (!dryRun &&
      appendRecord(*state.folder, chosen->name, undoneRecord(), sync)) {
    for (const std::string& name : spoolNames) state.folder->remove(name);
    state.folder->remove(runMarkOf(chosen->name));
  }
  RunEnd end;
  end.undo = true;
  end.dryRun = dryRun;
  end.restored = undo.restored();
  end.renamed = undo.renamed();
  end.failed = undo.failed();
  if (settings.statusExit != 0) {
    end.exitCode = undo.failed() > 0                      ? 3
                   : undo.restored() + undo.renamed() > 0 ? 0
                                                          : 2;
  }
  output.end(end);
  return end.exitCode;
}

}  // namespace tesvo
