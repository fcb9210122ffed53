#include "output_text.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "diff.h"

namespace tesvo {

namespace {

constexpr size_t kLengthBytes = 8;

// Writes the patch `bytes` coloured, in pieces of a bounded size that end
// after a line feed, so that the colours cost no second copy of a large
// diff.
void writeColoured(Platform& system, std::string_view bytes) {
  constexpr size_t kPiece = 64 * 1024;
  PatchColours colours;
  std::string coloured;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.size();
    if (end - at > kPiece) {
      size_t feed = bytes.rfind('\n', at + kPiece - 1);
      if (feed == std::string_view::npos || feed < at) feed = bytes.find('\n', at + kPiece);
      end = feed == std::string_view::npos ? bytes.size() : feed + 1;
    }
    coloured.clear();
    colours.colour(bytes.substr(at, end - at), &coloured);
    system.writeOutput(coloured.data(), coloured.size(), true);
    at = end;
  }
}

// Writes `text` through system.writeOutput, each part in its own way.
void writeText(Platform& system, const std::string& text, bool colour) {
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    const char* mark = static_cast<const char*>(std::memchr(at, '\0', end - at));
    if (mark == nullptr) mark = end;
    if (mark > at) system.writeOutput(at, static_cast<size_t>(mark - at), false);
    if (mark == end) break;
    uint64_t length = 0;
    const size_t left = static_cast<size_t>(end - mark) - 1;
    if (left < kLengthBytes) break;
    for (size_t i = kLengthBytes; i > 0; --i) {
      length = length << 8 | static_cast<uint8_t>(mark[i]);
    }
    at = mark + 1 + kLengthBytes;
    if (length > static_cast<uint64_t>(end - at)) length = static_cast<uint64_t>(end - at);
    if (colour) {
      writeColoured(system, std::string_view(at, static_cast<size_t>(length)));
    } else {
      system.writeOutput(at, static_cast<size_t>(length), true);
    }
    at += length;
  }
}

}  // namespace

void appendExact(std::string* text, const std::string& bytes) {
  if (bytes.empty()) return;
  *text += '\0';
  uint64_t length = bytes.size();
  for (size_t i = 0; i < kLengthBytes; ++i) {
    *text += static_cast<char>(length & 0xff);
    length >>= 8;
  }
  *text += bytes;
}

void beginExact(std::string* text) { text->append(1 + kLengthBytes, '\0'); }

void endExact(std::string* text, size_t start) {
  uint64_t length = text->size() - start;
  for (size_t i = 0; i < kLengthBytes; ++i) {
    (*text)[start - kLengthBytes + i] = static_cast<char>(length & 0xff);
    length >>= 8;
  }
}

bool Output::mayWrite() {
  if (!WriteGuard::heldHere()) return true;
  refused_ = true;
  return false;
}

void Output::line(const std::string& bytes) {
  if (!mayWrite()) return;
  // The stream's text mode makes the line feed the system's.
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fputc('\n', stdout);
}

void Output::text(const std::string& outputText) {
  if (!mayWrite()) return;
  writeText(system_, outputText, colour_);
}

void Output::flush() { std::fflush(stdout); }

int Output::finish(int code) {
  if (refused_) {
    std::fflush(stdout);
    std::fputs("tesvo: standard output: a line while a file was being written\n", stderr);
    return 1;
  }
  // A record that could not be written is no record.  The C library's own
  // text, as for any stream.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  // The error flag also tells of an earlier failed write, whose errno is no longer known; EIO is
  // then reported.
  if (flushed && !std::ferror(stdout)) return code;
  std::fprintf(stderr, "tesvo: standard output: %s\n",
               std::strerror(!flushed && error != 0 ? error : EIO));
  return 1;
}

}  // namespace tesvo
