#include "rewrite.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "output_buffer.h"
#include "platform.h"
#include "replace.h"
#include "settings.h"

namespace tesvo {

namespace {

struct FreeBlock {
  void operator()(uint8_t* block) const { std::free(block); }
};

// Prints the error line; the text and the path are arguments, never the
// format.
bool report(const std::string& text, const std::string& path) {
  std::printf("%s : %s\n", text.c_str(), path.c_str());
  return false;
}

class Rewrite {
 public:
  Rewrite(Platform& system, FileHandle file, const std::string& path)
      : system_(system), file_(file), path_(path) {}

  bool run() {
    // The listing's size may be stale (another program, or the rewrite for
    // an earlier pattern): what the file holds now is what is read, scanned
    // and written.
    uint64_t size = 0;
    if (!system_.fileSize(file_, &size)) return failNow();
    if (size > UINT32_MAX) return report(system_.fileTooLargeText(), path_);
    const uint64_t guards = static_cast<uint64_t>(runSettings.fromLength) + 1;
    if (size + guards > SIZE_MAX) return report(system_.outOfMemoryText(), path_);
    std::unique_ptr<uint8_t, FreeBlock> readBuffer(
        static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size + guards))));
    if (readBuffer == nullptr) return report(system_.outOfMemoryText(), path_);
    uint8_t* content = readBuffer.get() + 1;
    readBuffer.get()[0] = 0;
    std::memset(content + size, 0, static_cast<size_t>(guards - 1));
    if (!system_.readAll(file_, content, size)) return failNow();

    OutputBuffer output;
    bool replaced = replaceText(content, output, static_cast<uint32_t>(size));
    if (output.failed()) return report(system_.outOfMemoryText(), path_);
    if (!replaced) return true;

    const bool keepTimes = runSettings.keepTimestamp != 0;
    FileTimes times;
    if (keepTimes && !system_.getTimes(file_, &times)) return failNow();
    const uint64_t newSize = output.size();
    // Everything the write needs is had before its first byte: the memory
    // above, the disk room and the size limit here.
    if (!system_.reserve(file_, size, newSize)) return failNow();
    if (!system_.seekStart(file_)) return failNow();
    // The file held exactly `size` bytes, so a content at least as long
    // has already replaced every one of them: no cut needed.
    if (!system_.writeAll(file_, output.start, newSize) ||
        (newSize < size && !system_.truncateHere(file_))) {
      // Nothing is printed before the old content is back: a failing
      // output (a closed pipe) could end the run right there.
      std::string text = system_.lastErrorText();
      std::string undoText;
      bool undone = restore(content, size, newSize, keepTimes, times, &undoText);
      report(text, path_);
      if (!undone) report(undoText, path_);
      return false;
    }
    if (keepTimes && !system_.setTimes(file_, times)) return failNow();
    std::printf("replaced: %s\n", path_.c_str());
    ++runSettings.replacedCount;
    return true;
  }

 private:
  // Reports the call that has just failed, before any other platform call.
  bool failNow() { return report(system_.lastErrorText(), path_); }

  // Puts the old content, length and times back after a failure part way
  // through the write; false with the system's text when that fails too.
  bool restore(const uint8_t* content, uint64_t size, uint64_t newSize,
               bool keepTimes, const FileTimes& times, std::string* text) {
    // Only a longer content can have left the file longer than before; a
    // shorter one is fully covered again by the old bytes.
    bool restored = system_.seekStart(file_) &&
                    system_.writeAll(file_, content, size) &&
                    (newSize <= size || system_.truncateHere(file_)) &&
                    (!keepTimes || system_.setTimes(file_, times));
    if (!restored) *text = system_.lastErrorText();
    return restored;
  }

  Platform& system_;
  FileHandle file_;
  const std::string& path_;
};

}  // namespace

bool rewriteFile(const std::string& path, uint32_t size) {
  // `size` is the listing's and may be stale; the open file tells the truth.
  (void)size;
  Platform& system = platform();
  FileHandle file = nullptr;
  if (!system.openExclusive(path, &file)) {
    return report(system.lastErrorText(), path);
  }
  bool result = Rewrite(system, file, path).run();
  system.close(file);
  return result;
}

}  // namespace tesvo
