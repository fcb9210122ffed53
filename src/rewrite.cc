#include "rewrite.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "output_buffer.h"
#include "replace.h"

namespace tesvo {

namespace {

struct FreeBlock {
  void operator()(uint8_t* block) const { std::free(block); }
};

class Rewrite {
 public:
  Rewrite(Platform& system, const std::string& path, const RunSettings& settings)
      : system_(system), path_(path), settings_(settings) {}

  RewriteOutcome run(Folder& folder, const std::string& name) {
    // Declared first, so that it ends only after the file is closed.
    std::unique_ptr<WriteGuard> guard;
    std::unique_ptr<File> file;
    Status status = folder.openFile(name, &file);
    if (status.ok()) status = rewrite(file.get(), &guard);
    file.reset();
    guard.reset();
    // Only now, with the file whole and closed, is anything printed.
    RewriteOutcome outcome;
    if (!status.ok()) {
      addLine(system_.errorText(status));
      if (!undoStatus_.ok()) addLine(system_.errorText(undoStatus_));
      outcome.result = RewriteOutcome::kFailed;
    } else if (replaced_) {
      lines_ = "replaced: " + path_ + "\n";
      outcome.result = RewriteOutcome::kReplaced;
    }
    outcome.lines = std::move(lines_);
    return outcome;
  }

 private:
  Status rewrite(File* file, std::unique_ptr<WriteGuard>* guard) {
    // The size of the open file, not the listing's: what the file holds
    // now is what is read, scanned and written.
    const uint64_t size = file->size();
    if (size > UINT32_MAX) return system_.tooLarge();
    const uint64_t guards = static_cast<uint64_t>(settings_.fromLength) + 1;
    if (size + guards > SIZE_MAX) return system_.outOfMemory();
    std::unique_ptr<uint8_t, FreeBlock> readBuffer(
        static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size + guards))));
    if (readBuffer == nullptr) return system_.outOfMemory();
    uint8_t* content = readBuffer.get() + 1;
    readBuffer.get()[0] = 0;
    std::memset(content + size, 0, static_cast<size_t>(guards - 1));
    Status status = file->read(content, size);
    if (!status.ok()) return status;

    OutputBuffer output;
    bool replaced = replaceText(content, output, static_cast<uint32_t>(size), settings_);
    if (output.failed()) return output.tooLarge() ? system_.tooLarge() : system_.outOfMemory();
    if (!replaced) return Status();

    // Everything the write needs is had before its first byte: the memory
    // above, the file unchanged since it was read, the disk room and the
    // size limit.
    const uint64_t newSize = output.size();
    status = file->checkUnchanged();
    if (status.ok()) status = file->reserve(size, newSize);
    if (!status.ok()) return status;
    *guard = system_.guardWrite();
    status = file->seekStart();
    if (!status.ok()) return status;
    const bool keepTimes = settings_.keepTimestamp != 0;
    // The file held exactly `size` bytes, so a content at least as long
    // has already replaced every one of them: no cut needed.
    status = file->write(output.start, newSize);
    if (status.ok() && newSize < size) status = file->truncateHere();
    if (!status.ok()) {
      undoStatus_ = restore(file, content, size, newSize, keepTimes);
      return status;
    }
    if (keepTimes) {
      status = file->setTimes(file->times());
      if (!status.ok()) return status;
    }
    replaced_ = true;
    return Status();
  }

  // Puts the old content, length and times back after a failure part way
  // through the write.
  static Status restore(File* file, const uint8_t* content, uint64_t size, uint64_t newSize,
                        bool keepTimes) {
    Status status = file->seekStart();
    if (status.ok()) status = file->write(content, size);
    // Only a longer content can have left the file longer than before; a
    // shorter one is fully covered again by the old bytes.
    if (status.ok() && newSize > size) status = file->truncateHere();
    if (status.ok() && keepTimes) status = file->setTimes(file->times());
    return status;
  }

  // The text and the path are arguments, never a format.
  void addLine(const std::string& text) {
    lines_ += text;
    lines_ += " : ";
    lines_ += path_;
    lines_ += '\n';
  }

  Platform& system_;
  const std::string& path_;
  const RunSettings& settings_;
  bool replaced_ = false;
  Status undoStatus_;
  std::string lines_;
};

}  // namespace

RewriteOutcome rewriteFile(Platform& system, Folder& folder, const std::string& name,
                           const std::string& path, const RunSettings& settings) {
  return Rewrite(system, path, settings).run(folder, name);
}

bool rewriteFile(Folder& folder, const std::string& name, const std::string& path) {
  RewriteOutcome outcome = rewriteFile(platform(), folder, name, path, runSettings);
  std::fputs(outcome.lines.c_str(), stdout);
  if (outcome.result == RewriteOutcome::kReplaced) ++runSettings.replacedCount;
  if (outcome.result == RewriteOutcome::kFailed) ++runSettings.failedCount;
  return outcome.result != RewriteOutcome::kFailed;
}

}  // namespace tesvo
