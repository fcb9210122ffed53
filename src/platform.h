// The narrow interface between the tool and the operating system.
//
// Everything OS-specific lives behind this header: platform-win32.cc calls
// kernel32/user32, platform-posix.cc supplies the same behaviour on Linux and
// macOS.  No system header is included here.  Every call that can fail
// returns a Status; nothing has to be read right after a call, so the calls
// may be made from several threads (a File is used by one thread at a time;
// a Folder too, except that its openFile may be called from several threads
// at once, beside one other call; the Platform's own calls from any thread).
#ifndef TESVO_PLATFORM_H_
#define TESVO_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tesvo {

// What an error means to the tool, whatever the system that gave it.
enum class StatusKind {
  kOk,
  kBusy,  // another program holds the file
  kNotFound,
  kNoAccess,
  kTooLarge,  // a file or a content beyond what can be handled
  kOutOfMemory,
  kOutOfHandles,  // no handle left for this process or the system
  kDiskFull,      // no room left on the volume, or the user's quota
  kNameTaken,     // an entry of that name exists
  kOther,
};

// The outcome of a platform call: ok, or the system's own error code
// (errno on POSIX, GetLastError's value on Windows) with its kind, which
// the backend gives it where the status is made.
class Status {
 public:
  Status() = default;
  // A code of 0 is ok whatever `kind` says; an error is never kOk.
  Status(StatusKind kind, int64_t code)
      : code_(code),
        kind_(code == 0                 ? StatusKind::kOk
              : kind == StatusKind::kOk ? StatusKind::kOther
                                        : kind) {}
  bool ok() const { return code_ == 0; }
  StatusKind kind() const { return kind_; }
  bool is(StatusKind kind) const { return kind_ == kind; }
  int64_t code() const { return code_; }
  bool operator==(const Status& other) const {
    return code_ == other.code_ && kind_ == other.kind_;
  }
  bool operator!=(const Status& other) const { return !(*this == other); }

 private:
  int64_t code_ = 0;
  StatusKind kind_ = StatusKind::kOk;
};

// The built-in backend's status for its own error code `code`, of the
// kind that code means there.
Status nativeStatus(int64_t code);

// What makes two names the same file (POSIX: device and inode; Windows:
// volume serial and the file id, 128 bits where the system gives them).
// All zero: not known.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  uint64_t high = 0;  // the upper half of a 128-bit id
  bool operator==(const FileIdentity& o) const {
    return volume == o.volume && index == o.index && high == o.high;
  }
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
  bool operator<(const FileIdentity& o) const {
    if (volume != o.volume) return volume < o.volume;
    return high != o.high ? high < o.high : index < o.index;
  }
};

// One entry of a folder listing.  The backend decides what an entry is:
// a candidate file (POSIX: a regular file; Windows: the archive or the
// normal attribute), a folder, both (Windows: a folder with the archive
// bit), or neither (links, devices, FIFOs, sockets: never opened).
struct FolderEntry {
  std::string name;  // bare name, never "." or ".."
  bool isFile = false;
  bool isFolder = false;
  uint64_t size = 0;  // for files: the size the listing saw (may be stale)
  // For files, where the listing tells it (POSIX); all zero where not.
  FileIdentity identity;
  // False for a file whose listing told only its kind (POSIX): size and
  // identity come from Folder::describe, for the files that want them.
  bool described = true;
  // For files, where the listing tells it (POSIX): nobody may write it.
  bool readOnly = false;
};

// A file's times as the backend stores them (Windows: creation, access and
// write FILETIMEs; POSIX: access and modification timespecs).
struct FileTimes {
  int64_t values[6] = {0, 0, 0, 0, 0, 0};
};

// A file opened for reading and writing, held exclusively while the object
// lives: no other program may open it meanwhile (where the system cannot
// promise that, checkUnchanged() tells before the write).  Closes itself.
class File {
 public:
  virtual ~File() = default;

  // Taken at the open, after the file became ours and before any read.
  // A file opened by Folder::openListed may have them from its listing
  // instead: its size is then checked by the read that reaches it, and its
  // times are taken by checkUnchanged(), before they are wanted.
  virtual uint64_t size() const = 0;
  virtual FileIdentity identity() const = 0;
  virtual const FileTimes& times() const = 0;

  // Reads exactly `length` bytes from the current position, looping over
  // partial reads; fails when the file ends early.  Where size() is the
  // listing's, a read that reaches it fails with the system's "busy" error
  // unless the file ends right there: it changed since it was listed.
  virtual Status read(void* buffer, uint64_t length) = 0;
  // Called right before the first write: not ok when the file may have
  // been opened or changed by another program since it was opened here
  // (a lease broken, another opener seen, size or times changed).  The
  // status is then the system's "busy" error; on Windows also the error
  // for a file outside the tree where its name no longer leads to it.
  virtual Status checkUnchanged() = 0;
  // Makes sure that the file can grow to `newLength` bytes before anything
  // is written (disk room, file size limits).  Ok where the system cannot
  // tell in advance.
  virtual Status reserve(uint64_t oldLength, uint64_t newLength) = 0;
  virtual Status seekStart() = 0;
  // Writes exactly `length` bytes at the current position, looping over
  // partial writes.
  virtual Status write(const void* buffer, uint64_t length) = 0;
  // Cuts the file at the current position.  Where the system gives no
  // exclusive hold, fails with the busy error instead when the file is no
  // longer as long as this object left it (another program appended while
  // the new content went in; the old content put back keeps its bytes).
  virtual Status truncateHere() = 0;
  virtual Status setTimes(const FileTimes& times) = 0;
  // The room left on the file's volume for this user, in bytes; 0 where
  // the system cannot tell (the default).
  virtual uint64_t roomLeft() { return 0; }
  // Makes what was written to the file durable: it survives a power loss.
  // The default has nothing to make durable.
  virtual Status sync() { return Status(); }
};

// An open folder.  Everything below it is reached relative to its handle;
// no link is ever followed.  Closes itself.
class Folder {
 public:
  virtual ~Folder() = default;

  // Every entry but "." and "..": POSIX sorted by name bytes, Windows in
  // the file system's order.
  virtual Status list(std::vector<FolderEntry>* entries) = 0;
  // Fills in the size and the identity of a file `entry` of this folder's
  // listing that is not yet described (and its kind anew, without
  // following a link); false when it is gone since the listing.  An entry
  // that cannot be looked at stays a file: its open tells why.
  virtual bool describe(FolderEntry* entry) {
    entry->described = true;
    return true;
  }
  // Opens the subfolder `name`; fails when it is a link or not a folder.
  virtual Status openFolder(const std::string& name,
                            std::unique_ptr<Folder>* folder) = 0;
  // Opens the regular file `name` exclusively for reading and writing;
  // fails when it is a link, not a regular file, read-only or held by
  // another program (the system's text for each).
  virtual Status openFile(const std::string& name,
                          std::unique_ptr<File>* file) = 0;
  // The same for the file `entry` of this folder's listing, described: a
  // backend may take what the listing told of it instead of asking again
  // (see File::size).
  virtual Status openListed(const FolderEntry& entry,
                            std::unique_ptr<File>* file) {
    return openFile(entry.name, file);
  }
  // Opens the file `entry` of this folder's listing again, once the run
  // tries it alone: asking the system for all (size, times), as openFile
  // does.  A backend may still refuse a file that is not the listed one
  // (Windows: another identity).
  virtual Status reopenListed(const FolderEntry& entry,
                              std::unique_ptr<File>* file) {
    return openFile(entry.name, file);
  }
  // What `name` is, without following a link: *isLink is set for a
  // symbolic link (Windows: a name surrogate reparse point).  Fails when
  // the name does not exist.  entry->name is the entry's own name: see
  // storedName.
  virtual Status inspect(const std::string& name, FolderEntry* entry,
                         bool* isLink) = 0;
  // The name that the entry `name` finds has in this folder's own record,
  // where the system finds entries by another name too (Windows: the short
  // 8.3 name); `name` itself where it is the entry's name (in any case),
  // or where nothing is found.
  virtual std::string storedName(const std::string& name) { return name; }
  // Gives the entry `name` (a file or a folder, never a link) the name
  // `newName` in this folder, in one step that never replaces an entry
  // that has `newName` already (the system's "exists" error then); a new
  // name that differs only in case names the same entry where the file
  // system ignores case, and is no clash.  Fails where the system has no
  // such step, with its own error, rather than looking first.
  virtual Status renameEntry(const std::string& name,
                             const std::string& newName) = 0;
  // The same for the entry `listed` (its identity; all zero: not known),
  // which the run saw under `name`: no other entry ever gets the new name.
  // Where the system renames by name alone, an entry found under the new
  // name that is not `listed` (another put in its place meanwhile) is
  // given its name back at once, and the rename fails with the busy error.
  // The default is renameEntry (Windows renames through the entry's own
  // handle).
  virtual Status renameListed(const std::string& name,
                              const std::string& newName,
                              const FileIdentity& listed) {
    (void)listed;
    return renameEntry(name, newName);
  }
  // The folder's own identity; all zero where the backend cannot tell
  // (the default).  Two handles of one folder (a bind mount) give one.
  virtual FileIdentity identity() { return FileIdentity(); }
  // When the folder was made, in the system's units, where the system
  // keeps it (0: not known, the default; Windows, whose file ids carry a
  // sequence number that a reused id does not share).  A folder made
  // later where a removed one was may get its identity again, never its
  // birth as well.
  virtual uint64_t birth() { return 0; }
  // Makes every file written on this folder's volume durable in one step;
  // false where the system has no such step (each file is then synced on
  // its own).
  virtual bool syncVolume(Status* status) {
    *status = Status();
    return false;
  }
};

// A file of the state folder, written at its end only.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual Status append(const void* data, size_t size) = 0;
  // Makes what was appended durable.
  virtual Status sync() = 0;
  // Grows the file by `size` zero bytes past its end, made durable with
  // its new size, for the appends after them to fill: a sync of those
  // then has no size to record, only bytes.  False where the file keeps
  // no room (its appends grow it).
  virtual bool keepRoom(uint64_t size, Status* status) {
    (void)size;
    *status = Status();
    return false;
  }
  // Cuts the file at `size` bytes: the room kept past its appends goes.
  // (Only a file that kept room has any.)
  virtual Status cutTo(uint64_t size) {
    (void)size;
    return Status(StatusKind::kOther, 95);
  }
};

// A file of the state folder written in place: a worker's spool, whose
// bytes are overwritten for each file it covers.
class SpoolFile {
 public:
  virtual ~SpoolFile() = default;
  // Writes `head` and then `data` from the file's start, in one call of
  // the system where it has one.
  virtual Status write(const void* head, size_t headSize, const void* data,
                       size_t size) = 0;
};

// One entry of the state folder.
struct StateEntry {
  std::string name;
  uint64_t size = 0;
  bool isFile = false;  // a regular file: never a link, never anything else
};

// The folder of the user's own state, outside every tree: files in it are
// made, appended to, read whole and removed by name, and no link in it is
// ever followed.  What is made there is for the user alone (POSIX: 0600).
class StateFolder {
 public:
  virtual ~StateFolder() = default;
  virtual Status list(std::vector<StateEntry>* entries) = 0;
  // Makes the file `name`, which must not exist yet.
  virtual Status create(const std::string& name,
                        std::unique_ptr<AppendFile>* file) = 0;
  // Opens the existing regular file `name` to append to it.
  virtual Status openAppend(const std::string& name,
                            std::unique_ptr<AppendFile>* file) = 0;
  // Makes the file `name`, which must not exist yet, to write in place.
  virtual Status createSpool(const std::string& name,
                             std::unique_ptr<SpoolFile>* file) = 0;
  // Reads the regular file `name` whole, or with `tail` only its last
  // `tail` bytes (all of a shorter file).
  virtual Status read(const std::string& name, std::string* content,
                      uint64_t tail = 0) = 0;
  virtual Status remove(const std::string& name) = 0;
};

// The write's critical section: from the first byte written to the close
// of the file.  While one lives, no line is printed; on Windows the console
// events that end the process soon whatever the handler says wait for it;
// on POSIX the ending signals and SIGTSTP wait for it on its thread.
class WriteGuard {
 public:
  WriteGuard();
  virtual ~WriteGuard();
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  // Whether the calling thread holds one now.
  static bool heldHere();
  // Not ok when the write may not start after all: the system ends the
  // process soon (Windows: the console closes, the session ends), and a
  // write begun now could be cut.  The file is then left alone, with this
  // status for its line.
  virtual Status refusal() const { return Status(); }
};

// A thread started by Platform::startThread; its owner joins it before
// letting it go.
class Thread {
 public:
  virtual ~Thread() = default;
  // Waits until the thread's work has returned.
  virtual void join() = 0;
};

// Looks at a list while readList reads it.
class ListWatch {
 public:
  virtual ~ListWatch() = default;
  // Called after each piece read is added to *content; it may drop bytes
  // it will never need.  False: the rest is not read.
  virtual bool goOn(std::string* content) = 0;
};

// One argument of the command line as bytes.  Not `exact` where the
// system's own form of it holds a character that the bytes cannot (Windows:
// one the ANSI code page lacks); `text` then shows "?" for each such one.
struct Argument {
  std::string text;
  bool exact = true;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The arguments after the program's name.  The default takes argv as it
  // is; Windows reads the wide command line.
  virtual std::vector<Argument> arguments(int argc, char** argv);

  // The separator used to join a folder and a name: '\' or '/'.
  virtual char separator() const = 0;

  // Sets what the whole process needs for a run (which signals it ignores,
  // how its heap behaves).  First thing in main; the default does nothing.
  virtual void prepareProcess();

  // Opens descriptors 0, 1 and 2 on the null device where they are closed
  // (Windows: checks the standard handles), so that no file opened later
  // receives the tool's lines.  First thing in main.
  virtual void secureStandardHandles() = 0;

  // The process's current folder, as the system gives it: for the lines
  // only, never to be opened (it may lead elsewhere by the time it is).
  virtual Status currentFolder(std::string* path) = 0;
  // Opens the process's current folder itself, whatever its path leads to
  // meanwhile: the start folder of the run.
  virtual Status openCurrent(std::unique_ptr<Folder>* folder) = 0;

  // Formats `format`, whose one conversion is "%s", with `argument` into
  // `buffer` of `size` bytes (Windows: wsprintfA).  The result is always
  // zero-terminated and cut at the buffer's end when it would be longer.
  virtual void formatLine(char* buffer, size_t size, const char* format,
                          const char* argument) = 0;

  // Whether `name` matches the mask pattern `pattern` by the platform's
  // rule ("*.*" matches every name).
  virtual bool nameMatches(const std::string& pattern,
                           const std::string& name) const = 0;

  // Whether a name may hold `byte` on this system at all.
  virtual bool nameMayHold(unsigned char byte) const = 0;
  // Ok when `name` can be an entry's new name here; else the system's
  // error for a name of that form (empty, "." or "..", and what the
  // system reserves).
  virtual Status checkNewName(const std::string& name) const = 0;

  // Opens the folder at `path` (the start folder, or a folder the run was
  // told of); the only call that takes a whole path; the start
  // may be reached through links.
  virtual Status openStart(const std::string& path,
                           std::unique_ptr<Folder>* folder) = 0;

  // Reads the whole file `path`, or standard input when `path` is "-", as
  // bytes: no line end is translated.  For lists of files to work on and
  // tables; `watch`, when given, sees each piece and may end the reading
  // early (which is no error).
  virtual Status readList(const std::string& path, std::string* content,
                          ListWatch* watch) = 0;

  // Puts a list read by readList into the form that names have in this
  // tool's paths (Windows: UTF-8; a list that is not UTF-8 throughout is
  // taken in the ANSI code page).  The default leaves it as it is.
  virtual void decodeFileList(std::string* list);

  // A text in the form the command line gives it, as names travel in this
  // tool's paths: on Windows the arguments are in the ANSI code page and
  // names are UTF-8; elsewhere both are the same bytes.  False when the
  // text has no such form.
  virtual bool textAsName(const std::string& text, std::string* name) const;

  // The system's text for `status` (Windows: FormatMessage's, with its
  // line break).
  virtual std::string errorText(Status status) = 0;
  // The system's errors for running out of memory, for a file or a new
  // content too large to be handled (the engine works on at most 4 GiB - 1
  // bytes), and for a file that another program holds, each of its kind.
  virtual Status outOfMemory() = 0;
  virtual Status tooLarge() = 0;
  virtual Status busy() = 0;
  // The system's error for a name that exists already, and for one that
  // does not.
  virtual Status nameTaken() = 0;
  virtual Status notFound() = 0;
  // How many handles the process may hold at once, or 0 where the system
  // sets no limit worth counting (the default).
  virtual uint64_t handleLimit();
  // The memory the process may take in all (POSIX: the address-space or
  // data limit; Linux: also the memory cgroup's), or 0 where none is set
  // (the default).
  virtual uint64_t memoryLimit();
  // Gives the memory that the process freed and keeps back to the system
  // (for a file that runs alone).  The default does nothing.
  virtual void returnFreedMemory();

  // From this call on, every catchable asynchronous signal (Windows:
  // console event) whose default action ends the process is only recorded.
  virtual void catchEndingSignals() = 0;
  // The first such signal that came, or 0.
  virtual int caughtSignal() = 0;
  // Ends the process as `signal` would have.  Never returns.
  virtual void endOnSignal(int signal) = 0;
  // Starts the write's critical section for the file about to be written.
  virtual std::unique_ptr<WriteGuard> guardWrite() = 0;

  // The number of processors this process may run on (at least 1).
  virtual int processorCount() = 0;
  // Starts `work` on a thread of its own whose stack holds `stackBytes`
  // (more where the system needs more); false, with nothing started, when
  // the system refuses a thread.  The default takes the system's own
  // stack size.
  virtual bool startThread(std::function<void()> work, size_t stackBytes,
                           std::unique_ptr<Thread>* thread);

  // The folder of the user's state for this tool: $TESVO_STATE, else the
  // system's place for it (POSIX: $XDG_STATE_HOME/tesvo, by default
  // ~/.local/state/tesvo; Windows: %LOCALAPPDATA%\tesvo).
  // The default has none.
  virtual Status statePath(std::string* path);
  // Opens the state folder `path`, made with the user's rights alone
  // (0700) where it is missing, as are the folders leading to it.
  virtual Status openState(const std::string& path,
                           std::unique_ptr<StateFolder>* folder);
  // The value of the environment variable `name`; false when it is unset
  // (the default: every one).
  virtual bool environment(const std::string& name, std::string* value);
  // This process's id, and whether a process of that id still runs (the
  // default knows of none).
  virtual uint64_t processId();
  virtual bool processAlive(uint64_t id);

  // Writes `size` bytes to standard output, after everything printed
  // before through stdout; the run's Printer (printer.h) alone calls it.
  // Text goes as stdout writes it (on Windows every line feed becomes CR LF);
  // `exact` bytes go unchanged (a file's own lines in a diff).  The default
  // writes both through stdout as it is.
  virtual void writeOutput(const char* data, size_t size, bool exact);

  // Whether standard output is a terminal that shows colour: a terminal
  // (Windows: a console, once virtual-terminal processing could be turned
  // on), NO_COLOR not set to anything, and TERM not "dumb" (POSIX: set).
  // The default says no.
  virtual bool colourTerminal();

  // The program's name as a user types it, and `text` as one argument in
  // the system's shell, quoted only where it has to be: for the examples of
  // the help text.
  virtual std::string programName() const;
  virtual std::string shellArgument(const std::string& text) const;

  // Tells the system that the heap block `block` of `size` bytes is large
  // and will be filled whole, so that it can be backed by large pages.
  // The default does nothing.
  virtual void adviseLarge(void* block, size_t size);
};

// Forwards every call to another platform, so that a test platform
// overrides only the calls it breaks.
class PlatformWrapper : public Platform {
 public:
  explicit PlatformWrapper(Platform& target) : target_(target) {}
  std::vector<Argument> arguments(int argc, char** argv) override {
    return target_.arguments(argc, argv);
  }
  char separator() const override { return target_.separator(); }
  void prepareProcess() override { target_.prepareProcess(); }
  void secureStandardHandles() override { target_.secureStandardHandles(); }
  Status currentFolder(std::string* path) override {
    return target_.currentFolder(path);
  }
  Status openCurrent(std::unique_ptr<Folder>* folder) override {
    return target_.openCurrent(folder);
  }
  void formatLine(char* buffer, size_t size, const char* format,
                  const char* argument) override {
    target_.formatLine(buffer, size, format, argument);
  }
  bool nameMatches(const std::string& pattern,
                   const std::string& name) const override {
    return target_.nameMatches(pattern, name);
  }
  bool nameMayHold(unsigned char byte) const override {
    return target_.nameMayHold(byte);
  }
  Status checkNewName(const std::string& name) const override {
    return target_.checkNewName(name);
  }
  Status openStart(const std::string& path,
                   std::unique_ptr<Folder>* folder) override {
    return target_.openStart(path, folder);
  }
  Status readList(const std::string& path, std::string* content,
                  ListWatch* watch) override {
    return target_.readList(path, content, watch);
  }
  void decodeFileList(std::string* list) override {
    target_.decodeFileList(list);
  }
  bool textAsName(const std::string& text, std::string* name) const override {
    return target_.textAsName(text, name);
  }
  std::string errorText(Status status) override {
    return target_.errorText(status);
  }
  Status outOfMemory() override { return target_.outOfMemory(); }
  Status tooLarge() override { return target_.tooLarge(); }
  Status busy() override { return target_.busy(); }
  Status nameTaken() override { return target_.nameTaken(); }
  Status notFound() override { return target_.notFound(); }
  uint64_t handleLimit() override { return target_.handleLimit(); }
  uint64_t memoryLimit() override { return target_.memoryLimit(); }
  void returnFreedMemory() override { target_.returnFreedMemory(); }
  void catchEndingSignals() override { target_.catchEndingSignals(); }
  int caughtSignal() override { return target_.caughtSignal(); }
  void endOnSignal(int signal) override { target_.endOnSignal(signal); }
  std::unique_ptr<WriteGuard> guardWrite() override {
    return target_.guardWrite();
  }
  int processorCount() override { return target_.processorCount(); }
  Status statePath(std::string* path) override {
    return target_.statePath(path);
  }
  Status openState(const std::string& path,
                   std::unique_ptr<StateFolder>* folder) override {
    return target_.openState(path, folder);
  }
  bool environment(const std::string& name, std::string* value) override {
    return target_.environment(name, value);
  }
  uint64_t processId() override { return target_.processId(); }
  bool processAlive(uint64_t id) override { return target_.processAlive(id); }
  bool startThread(std::function<void()> work, size_t stackBytes,
                   std::unique_ptr<Thread>* thread) override {
    return target_.startThread(std::move(work), stackBytes, thread);
  }
  void adviseLarge(void* block, size_t size) override {
    target_.adviseLarge(block, size);
  }
  void writeOutput(const char* data, size_t size, bool exact) override {
    target_.writeOutput(data, size, exact);
  }
  bool colourTerminal() override { return target_.colourTerminal(); }
  std::string programName() const override { return target_.programName(); }
  std::string shellArgument(const std::string& text) const override {
    return target_.shellArgument(text);
  }

 protected:
  Platform& target() { return target_; }

 private:
  Platform& target_;
};

// The backend built into this executable: the entry point hands it down,
// and wrappers forward to it.
Platform& nativePlatform();

// Starts `work` on a std::thread, of the system's own stack size; false
// when the system refuses it.
bool startStandardThread(std::function<void()> work,
                         std::unique_ptr<Thread>* thread);

// Whether `a` and `b` differ at most in the case of ASCII letters.
bool sameLetters(const std::string& a, const std::string& b);
// Appends to a text read whole; false when the memory is not to be had.
bool appendChecked(std::string* content, const char* bytes, size_t size);

}  // namespace tesvo

#endif  // TESVO_PLATFORM_H_
