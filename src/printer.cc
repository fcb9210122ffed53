#include "printer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "diff.h"
#include "mask.h"
#include "record.h"
#include "scope_lexer.h"

namespace tesvo {

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kLengthBytes = 8;
constexpr char kExactTag = '\0';
constexpr char kRecordTag = '\1';
constexpr char kJsonTag = '\2';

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
      if (feed == std::string_view::npos || feed < at)
        feed = bytes.find('\n', at + kPiece);
      end = feed == std::string_view::npos ? bytes.size() : feed + 1;
    }
    coloured.clear();
    colours.colour(bytes.substr(at, end - at), &coloured);
    system.writeOutput(coloured.data(), coloured.size(), true);
    at = end;
  }
}

// The mark, the tag and the length of a part that is no plain text.
void appendPart(std::string* text, char tag, const char* data, size_t size) {
  char head[2 + kLengthBytes] = {'\0', tag};
  uint64_t length = size;
  for (size_t i = 0; i < kLengthBytes; ++i) {
    head[2 + i] = static_cast<char>(length & 0xff);
    length >>= 8;
  }
  text->append(head, sizeof head);
  text->append(data, size);
}

// Calls onText for each run of plain text of `text`, onExact for each run
// of exact bytes, onRecord for each record and onJson for each JSON line,
// in order.
template <typename OnText, typename OnExact, typename OnRecord, typename OnJson>
void forEachPart(const std::string& text, OnText onText, OnExact onExact,
                 OnRecord onRecord, OnJson onJson) {
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    const char* mark =
        static_cast<const char*>(std::memchr(at, '\0', end - at));
    if (mark == nullptr) mark = end;
    if (mark > at) onText(at, static_cast<size_t>(mark - at));
    if (mark == end) break;
    const size_t left = static_cast<size_t>(end - mark) - 1;
    if (left < 1 + kLengthBytes) break;
    const char tag = mark[1];
    uint64_t length = 0;
    for (size_t i = kLengthBytes; i > 0; --i) {
      length = length << 8 | static_cast<uint8_t>(mark[1 + i]);
    }
    at = mark + 2 + kLengthBytes;
    if (length > static_cast<uint64_t>(end - at))
      length = static_cast<uint64_t>(end - at);
    if (tag == kRecordTag) {
      Record record;
      if (readRecord(at, static_cast<size_t>(length), &record))
        onRecord(std::move(record));
    } else if (tag == kJsonTag) {
      onJson(at, static_cast<size_t>(length));
    } else {
      onExact(at, static_cast<size_t>(length));
    }
    at += length;
  }
}

bool validUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    size_t more = 0;
    uint32_t point = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      more = 1;
      point = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2;
      point = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= more) return false;
    for (size_t i = 1; i <= more; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      point = point << 6 | (p[i] & 0x3f);
    }
    // No overlong form, no surrogate, nothing past U+10FFFF.
    if ((more == 2 && point < 0x800) || (more == 3 && point < 0x10000) ||
        (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff) {
      return false;
    }
    p += more + 1;
  }
  return true;
}

std::string base64(const std::string& bytes) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      group = group << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

// A path or a text: {"text": ...} when it is valid UTF-8, else its bytes.
Json textOf(const std::string& text) {
  Json value = Json::object();
  if (validUtf8(text)) {
    value["text"] = text;
  } else {
    value["bytes"] = base64(text);
  }
  return value;
}

const char* statusKindName(StatusKind kind) {
  switch (kind) {
    case StatusKind::kOk:
      return "ok";
    case StatusKind::kBusy:
      return "busy";
    case StatusKind::kNotFound:
      return "not_found";
    case StatusKind::kNoAccess:
      return "no_access";
    case StatusKind::kTooLarge:
      return "too_large";
    case StatusKind::kOutOfMemory:
      return "out_of_memory";
    case StatusKind::kOutOfHandles:
      return "out_of_handles";
    case StatusKind::kDiskFull:
      return "disk_full";
    case StatusKind::kNameTaken:
      return "name_taken";
    case StatusKind::kOther:
      return "other";
  }
  return "other";
}

Json failureOf(const Failure& failure) {
  Json value = Json::object();
  // The tool's own failures (a matcher that gave up, a new name no entry
  // can take) have no system code.
  value["kind"] =
      failure.status.ok() ? "tool" : statusKindName(failure.status.kind());
  value["code"] = failure.status.code();
  value["text"] = textOf(failure.text);
  return value;
}

Json message(const char* type, Json data) {
  Json value = Json::object();
  value["type"] = type;
  value["data"] = std::move(data);
  return value;
}

Json recordJson(const Record& record) {
  Json data = Json::object();
  switch (record.type) {
    case RecordType::kFolder:
      data["path"] = textOf(record.path);
      if (record.outcome == static_cast<uint8_t>(FolderOutcome::kFailed)) {
        data["error"] = failureOf(record.failure);
      }
      return message("folder", std::move(data));
    case RecordType::kFile: {
      static const char* const kOutcomes[] = {"replaced", "would_replace",
                                              "failed"};
      data["path"] = textOf(record.path);
      data["rel"] = textOf(record.rel);
      data["outcome"] = kOutcomes[record.outcome % 3];
      if (record.outcome == static_cast<uint8_t>(FileOutcome::kFailed)) {
        data["error"] = failureOf(record.failure);
        if (!record.undo.status.ok())
          data["undo_error"] = failureOf(record.undo);
        return message("file", std::move(data));
      }
      data["pairs"] = record.pairs;
      // The matches are added as the object is written (see addMatches).
      return message("file", std::move(data));
    }
    case RecordType::kSkip: {
      static const char* const kReasons[] = {"too_large", "attribute",
                                             "outside"};
      data["reason"] = kReasons[record.outcome % 3];
      data["path"] = textOf(record.path);
      return message("skip", std::move(data));
    }
    case RecordType::kRename: {
      static const char* const kOutcomes[] = {"renamed", "would_rename",
                                              "failed", "changed_since"};
      data["old"] = textOf(record.shown);
      data["new"] = textOf(record.target);
      data["outcome"] = kOutcomes[record.outcome % 4];
      if (record.outcome == static_cast<uint8_t>(RenameOutcome::kFailed)) {
        data["error"] = failureOf(record.failure);
      }
      return message("rename", std::move(data));
    }
    case RecordType::kRestore: {
      static const char* const kOutcomes[] = {"restored", "would_restore",
                                              "changed_since", "failed"};
      data["path"] = textOf(record.path);
      data["rel"] = textOf(record.rel);
      data["outcome"] = kOutcomes[record.outcome % 4];
      if (record.outcome == static_cast<uint8_t>(RestoreOutcome::kFailed)) {
        data["error"] = failureOf(record.failure);
      }
      return message("restore", std::move(data));
    }
  }
  return message("error", Json::object());
}

// `line` (a JSON line whose object ends with its "data") with `name`:
// `value` as the data's last member.
void addMember(std::string* line, const char* name, const std::string& value) {
  // The line ends with the two braces of the data and of the object.
  line->resize(line->size() - 3);
  *line += ",\"";
  *line += name;
  *line += "\":";
  *line += value;
  *line += "}}\n";
}

uint64_t digitsOf(uint64_t value) {
  uint64_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

// The bytes appendMatches() adds for `matches`.
uint64_t matchesSize(const std::vector<MatchPlace>& matches) {
  // [] and, for each, {"line":,"offset":,"pair":} and a comma.
  uint64_t size = 2;
  for (const MatchPlace& match : matches) {
    size += 1 + 26 + 1 + digitsOf(match.line) + digitsOf(match.offset) +
            digitsOf(match.pair);
    if (match.scope != 0)
      size += 11 + std::strlen(scopeName(match.scope));  // ,"scope":""
  }
  return size;
}

// The matches of a file as a JSON array, appended to `out`.  A file can
// have millions: they are written here rather than built as library values
// first, which took five times the whole run's time.
void appendMatches(std::string* text, const std::vector<MatchPlace>& matches) {
  std::string& out = *text;
  out += '[';
  char number[24];
  auto put = [&](uint64_t value) {
    const std::to_chars_result end =
        std::to_chars(number, number + sizeof number, value);
    out.append(number, static_cast<size_t>(end.ptr - number));
  };
  for (size_t i = 0; i < matches.size(); ++i) {
    out += i == 0 ? "{\"line\":" : ",{\"line\":";
    put(matches[i].line);
    out += ",\"offset\":";
    put(matches[i].offset);
    out += ",\"pair\":";
    put(matches[i].pair);
    if (matches[i].scope != 0) {
      out += ",\"scope\":\"";
      out += scopeName(matches[i].scope);
      out += '"';
    }
    out += '}';
  }
  out += ']';
}

}  // namespace

void appendExact(std::string* text, const std::string& bytes) {
  if (bytes.empty()) return;
  appendPart(text, kExactTag, bytes.data(), bytes.size());
}

void appendJsonLine(std::string* text, const std::string& line) {
  appendPart(text, kJsonTag, line.data(), line.size());
}

void appendWritten(std::string* text, const Record& record, bool json) {
  if (json) {
    appendJsonLine(text, jsonLine(record, std::string()));
  } else {
    *text += recordText(record);
  }
}

std::string plainText(const std::string& outputText) {
  std::string out;
  auto add = [&](const char* data, size_t size) { out.append(data, size); };
  forEachPart(
      outputText, add, add,
      [&](const Record& record) { out += recordText(record); }, add);
  return out;
}

std::string linesOf(const std::string& outputText) {
  std::string out;
  forEachPart(
      outputText,
      [&](const char* data, size_t size) { out.append(data, size); },
      [&](const char* data, size_t size) {
        appendExact(&out, std::string(data, size));
      },
      [&](const Record& record) { out += recordText(record); },
      [&](const char* data, size_t size) { out.append(data, size); });
  return out;
}

namespace {

// Appends to `text` the JSON line of `record` with `diff`, its size known
// first, so that the line is made in place in storage of its final size
// (a file's matches and diff may be many times the file's size).
void composeJsonLine(std::string* text, const Record& record,
                     const std::string& diff) {
  const std::string head = recordJson(record).dump();
  const bool matches =
      record.type == RecordType::kFile &&
      record.outcome != static_cast<uint8_t>(FileOutcome::kFailed);
  const std::string diffText =
      diff.empty() ? std::string() : textOf(diff).dump();
  // The head ends with the two braces of the data and of the object; each
  // member added goes before them: ,"NAME":VALUE
  uint64_t size = head.size() + 1;
  if (matches) size += 12 + matchesSize(record.matches);
  if (!diff.empty()) size += 8 + diffText.size();
  text->reserve(text->size() + static_cast<size_t>(size));
  text->append(head, 0, head.size() - 2);
  if (matches) {
    *text += ",\"matches\":";
    appendMatches(text, record.matches);
  }
  if (!diff.empty()) {
    *text += ",\"diff\":";
    *text += diffText;
  }
  *text += "}}\n";
}

}  // namespace

std::string jsonLine(const Record& record, const std::string& diff) {
  std::string line;
  composeJsonLine(&line, record, diff);
  return line;
}

void appendJsonRecord(std::string* text, const Record& record,
                      const std::string& diff) {
  // The part's mark, with its length put in once the line is there.
  const size_t start = text->size();
  text->append(2 + kLengthBytes, '\0');
  (*text)[start + 1] = kJsonTag;
  const size_t begun = text->size();
  composeJsonLine(text, record, diff);
  uint64_t length = text->size() - begun;
  for (size_t i = 0; i < kLengthBytes; ++i) {
    (*text)[start + 2 + i] = static_cast<char>(length & 0xff);
    length >>= 8;
  }
}

uint64_t jsonLineHolds(const std::vector<MatchPlace>& matches,
                       const std::string& diff, size_t pathSize) {
  // A diff's text escaped: a byte becomes at most six (\u00XX); bytes that
  // are no UTF-8 become base64, four for three.  The library's own copy of
  // it and its escaped text are held while the line is made, beside the
  // line itself.
  uint64_t escaped = 0;
  if (!diff.empty()) {
    if (validUtf8(diff)) {
      for (unsigned char byte : diff) {
        escaped += byte < 0x20 ? 6 : (byte == '"' || byte == '\\') ? 2 : 1;
      }
    } else {
      escaped = (diff.size() + 2) / 3 * 4;
    }
    escaped += 16;
  }
  // The paths (twice, escaped) and the other members.
  const uint64_t rest = 12 * uint64_t{pathSize} + 1024;
  return matchesSize(matches) + 2 * escaped + diff.size() + rest;
}

void beginExact(std::string* text) { text->append(1 + kLengthBytes, '\0'); }

void endExact(std::string* text, size_t start) {
  uint64_t length = text->size() - start;
  for (size_t i = 0; i < kLengthBytes; ++i) {
    (*text)[start - kLengthBytes + i] = static_cast<char>(length & 0xff);
    length >>= 8;
  }
}

bool Printer::mayWrite() {
  if (!WriteGuard::heldHere()) return true;
  refused_ = true;
  return false;
}

void Printer::line(const std::string& bytes) {
  if (!mayWrite()) return;
  if (json()) {
    Json data = Json::object();
    data["message"] = textOf(bytes);
    const std::string object = message("error", std::move(data)).dump() + '\n';
    system_.writeOutput(object.data(), object.size(), true);
    return;
  }
  // The stream's text mode makes the line feed the system's.
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fputc('\n', stdout);
}

void Printer::text(const std::string& outputText) {
  if (!mayWrite()) return;
  if (!json()) {
    forEachPart(
        outputText,
        [&](const char* data, size_t size) {
          system_.writeOutput(data, size, false);
        },
        [&](const char* data, size_t size) {
          if (colour_) {
            writeColoured(system_, std::string_view(data, size));
          } else {
            system_.writeOutput(data, size, true);
          }
        },
        [&](const Record& record) {
          const std::string lines = recordText(record);
          system_.writeOutput(lines.data(), lines.size(), false);
        },
        [&](const char* data, size_t size) {
          system_.writeOutput(data, size, true);
        });
    return;
  }
  // Each object waits for what follows it: exact bytes right after a
  // record are its diff (a file's) or its patch entry (a rename's).  A
  // line that the job wrote already goes out as it is, uncopied.
  const char* ready = nullptr;
  size_t readySize = 0;
  std::string pending;
  auto flushPending = [&] {
    if (ready != nullptr) system_.writeOutput(ready, readySize, true);
    if (!pending.empty())
      system_.writeOutput(pending.data(), pending.size(), true);
    ready = nullptr;
    pending.clear();
  };
  auto pendingLine = [&](std::string line) {
    flushPending();
    pending = std::move(line);
  };
  forEachPart(
      outputText,
      [&](const char* data, size_t size) {
        Json text = Json::object();
        text["message"] = textOf(std::string(data, size));
        pendingLine(message("error", std::move(text)).dump() + '\n');
      },
      [&](const char* data, size_t size) {
        if (ready != nullptr) {
          pending.assign(ready, readySize);
          ready = nullptr;
        }
        if (pending.empty()) return;
        addMember(&pending, "diff", textOf(std::string(data, size)).dump());
      },
      [&](Record&& record) { pendingLine(jsonLine(record, std::string())); },
      [&](const char* data, size_t size) {
        flushPending();
        ready = data;
        readySize = size;
      });
  flushPending();
}

void Printer::begin(const RunStart& start) {
  if (!json()) {
    if (start.quiet) return;
    line(maskLine(start.mask));
    for (size_t i = 0; start.listPairs && i < start.pairs.size(); ++i) {
      line("pair: " + start.pairs[i].first + " -> " + start.pairs[i].second);
    }
    return;
  }
  if (!mayWrite()) return;
  Json data = Json::object();
  Json mask = Json::array();
  for (const std::string& pattern : start.mask) mask.push_back(textOf(pattern));
  data["mask"] = std::move(mask);
  Json leftOut = Json::array();
  for (const std::string& name : start.leftOut) leftOut.push_back(textOf(name));
  data["left_out"] = std::move(leftOut);
  Json pairs = Json::array();
  for (const auto& pair : start.pairs) {
    Json one = Json::object();
    one["from"] = textOf(pair.first);
    one["to"] = textOf(pair.second);
    pairs.push_back(std::move(one));
  }
  data["pairs"] = std::move(pairs);
  Json options = Json::object();
  for (const auto& option : start.switches)
    options[option.first] = option.second;
  options["jobs"] = start.jobs;
  if (!start.fileList.empty()) options["file_list"] = textOf(start.fileList);
  if (!start.pairFile.empty()) options["pair_file"] = textOf(start.pairFile);
  data["options"] = std::move(options);
  data["folder"] = textOf(start.folder);
  const std::string object = message("begin", std::move(data)).dump() + '\n';
  system_.writeOutput(object.data(), object.size(), true);
}

void Printer::end(const RunEnd& end) {
  if (end.undo) {
    if (!json()) {
      line((end.dryRun ? "would restore " : "restored ") +
           std::to_string(end.restored) + " files.");
      return;
    }
    if (!mayWrite()) return;
    Json data = Json::object();
    data["restored"] = end.restored;
    data["renamed"] = end.renamed;
    data["failed"] = end.failed;
    data["dry_run"] = end.dryRun;
    data["exit_code"] = end.exitCode;
    const std::string object = message("end", std::move(data)).dump() + '\n';
    system_.writeOutput(object.data(), object.size(), true);
    return;
  }
  if (!json()) {
    line((end.dryRun ? "would replace " : "replaced ") +
         std::to_string(end.replaced) + " files.");
    if (end.renames) {
      line((end.dryRun ? "would rename " : "renamed ") +
           std::to_string(end.renamed) + " names.");
    }
    // The name as it is, byte for byte, whatever bytes it holds.
    for (const std::string& row : end.notFound) line("not found: " + row);
    return;
  }
  if (!mayWrite()) return;
  Json data = Json::object();
  data["replaced"] = end.replaced;
  data["renamed"] = end.renamed;
  data["failed"] = end.failed;
  data["dry_run"] = end.dryRun;
  Json notFound = Json::array();
  for (const std::string& row : end.notFound) notFound.push_back(textOf(row));
  data["not_found"] = std::move(notFound);
  data["exit_code"] = end.exitCode;
  const std::string object = message("end", std::move(data)).dump() + '\n';
  system_.writeOutput(object.data(), object.size(), true);
}

void Printer::flush() { std::fflush(stdout); }

int Printer::finish(int code) {
  if (refused_) {
    std::fflush(stdout);
    std::fputs(
        "tesvo: standard output: a line while a file was being written\n",
        stderr);
    return 1;
  }
  // A record that could not be written is no record.  The C library's own
  // text, as for any stream.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && !std::ferror(stdout)) return code;
  std::fprintf(stderr, "tesvo: standard output: %s\n",
               std::strerror(!flushed && error != 0 ? error : EIO));
  return 1;
}

}  // namespace tesvo
