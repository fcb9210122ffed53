/*
 * Supplies what a backend gets when it leaves a Platform call as it is: answers such as 0, false
 * or not-found say that there is no limit, feature or state folder, while threads and output go
 * through the C++ standard library. Beside these defaults stand the per-thread count behind
 * WriteGuard and small helpers for comparing, quoting and appending text.
 */
#include "platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace tesvo {

namespace {
// The guards the calling thread holds: a count tied to the guards' own
// lifetimes, read by the output to refuse a line under one.
int& guardsHeldHere() {
  // Each thread has its own count, so no lock is needed, but a guard has to be destroyed on the
  // thread that made it. A count, not a flag: with two guards alive, the end of one leaves 1,
  // still held.
  thread_local int held = 0;
  return held;
}
}  // namespace

WriteGuard::WriteGuard() { ++guardsHeldHere(); }

WriteGuard::~WriteGuard() { --guardsHeldHere(); }

bool WriteGuard::heldHere() { return guardsHeldHere() != 0; }

void Platform::prepareProcess() {}

namespace {
class StandardThread : public Thread {
 public:
  explicit StandardThread(std::thread thread) : thread_(std::move(thread)) {}
  ~StandardThread() override {
    // Destroying a joinable std::thread ends the program, so an owner that never called join()
    // waits here instead. After a join the thread is no longer joinable and this does nothing.
    if (thread_.joinable()) thread_.join();
  }
  void join() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};
}  // namespace

bool Platform::startThread(std::function<void()> work, size_t,
                           std::unique_ptr<Thread>* thread) {
  return startStandardThread(std::move(work), thread);
}

bool startStandardThread(std::function<void()> work,
                         std::unique_ptr<Thread>* thread) {
  // std::thread tells a refused thread by throwing: the one place here
  // that has to catch.
  try {
    // When the thread is refused, the throw comes before reset() runs, so *thread keeps what it
    // held.
    thread->reset(new StandardThread(std::thread(std::move(work))));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Platform::adviseLarge(void*, size_t) {}

void Platform::decodeFileList(std::string*) {}

bool Platform::textAsName(const std::string& text, std::string* name) const {
  *name = text;
  return true;
}

std::vector<Argument> Platform::arguments(int argc, char** argv) {
  std::vector<Argument> taken;
  for (int i = 1; i < argc; ++i) taken.push_back(Argument{argv[i], true});
  return taken;
}
uint64_t Platform::handleLimit() { return 0; }

Status Platform::statePath(std::string* path) {
  path->clear();
  // The code must not be 0: Status would then be ok whatever its kind.
  return Status(StatusKind::kNotFound, -1);
}

Status Platform::openState(const std::string&, std::unique_ptr<StateFolder>*) {
  return Status(StatusKind::kNotFound, -1);
}

bool Platform::environment(const std::string&, std::string*) { return false; }

uint64_t Platform::processId() { return 0; }

bool Platform::processAlive(uint64_t) { return false; }
uint64_t Platform::memoryLimit() { return 0; }

void Platform::returnFreedMemory() {}

void Platform::writeOutput(const char* data, size_t size, bool exact) {
  (void)exact;
  std::fwrite(data, 1, size, stdout);
}

bool Platform::colourTerminal() { return false; }

std::string Platform::programName() const { return "tesvo"; }

std::string Platform::shellArgument(const std::string& text) const {
  // A POSIX shell takes everything between single quotes as it is; a
  // single quote itself ends the quotes, comes escaped and opens them again.
  const bool plain =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        // strchr also finds the terminating zero of its list, so without the test a zero byte
        // would pass as plain.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') ||
               (c != '\0' && std::strchr("_-+=./,:@%", c) != nullptr);
      });
  // Empty text is not plain, though all_of holds for it: unquoted it would vanish from the
  // command, so it becomes ''.
  if (plain) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // For example, it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool sameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, whatever the locale: 'T' is 84 - 65 + 97 = 116, 't'. Bytes of other
    // letters must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool appendChecked(std::string* content, const char* bytes, size_t size) {
  try {
    // An append that throws leaves the string unchanged, so false means that nothing was added.
    content->append(bytes, size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace tesvo
