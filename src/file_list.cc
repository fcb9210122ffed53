#include "file_list.h"

#include <cstring>

namespace tesvo {

namespace {

bool isSeparator(char c, const PathStyle& style) {
  return c == '/' || c == style.separator;
}

// The components of `path`, "." and empty ones dropped.
std::vector<std::string> components(const std::string& path,
                                    const PathStyle& style) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !isSeparator(path[i], style)) continue;
    std::string part = path.substr(begin, i - begin);
    if (!part.empty() && part != ".") parts.push_back(part);
    begin = i + 1;
  }
  return parts;
}

bool isAbsolute(const std::string& path, const PathStyle& style) {
  if (!path.empty() && isSeparator(path[0], style)) return true;
  return style.drives && path.size() >= 2 && path[1] == ':';
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool sameName(const std::string& a, const std::string& b,
              const PathStyle& style) {
  if (!style.drives) return a == b;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> splitFileList(const std::string& list) {
  const bool byNul = list.find('\0') != std::string::npos;
  const char end = byNul ? '\0' : '\n';
  std::vector<std::string> paths;
  size_t begin = 0;
  while (begin < list.size()) {
    size_t stop = list.find(end, begin);
    if (stop == std::string::npos) stop = list.size();
    size_t length = stop - begin;
    // A CR right before the line end belongs to the line end (CRLF lists,
    // and a last CRLF line without its LF).
    if (!byNul && length > 0 && list[begin + length - 1] == '\r') --length;
    if (length > 0) paths.push_back(list.substr(begin, length));
    begin = stop + 1;
  }
  return paths;
}

PathStyle pathStyleFor(char separator) {
  PathStyle style;
  style.separator = separator;
  style.drives = separator == '\\';
  return style;
}

PlacedPath placePath(const std::string& listed, const std::string& startFolder,
                     const PathStyle& style) {
  PlacedPath placed;
  std::vector<std::string> parts = components(listed, style);
  if (isAbsolute(listed, style)) {
    // A path that starts with the separator alone has no drive on a system
    // with drives; it is compared as it is, and so never matches there.
    std::vector<std::string> start = components(startFolder, style);
    bool below = parts.size() >= start.size();
    for (size_t i = 0; below && i < start.size(); ++i) {
      below = sameName(parts[i], start[i], style);
    }
    if (!below) {
      placed.outside = true;
      return placed;
    }
    parts.erase(parts.begin(), parts.begin() + start.size());
  }
  for (const std::string& part : parts) {
    if (part == "..") {
      placed.outside = true;
      return placed;
    }
  }
  placed.parts = std::move(parts);
  return placed;
}

Reach reachPath(Folder& start, const std::vector<std::string>& parts,
                std::unique_ptr<Folder>* holder, Folder** folder,
                FolderEntry* entry, Status* status) {
  Folder* current = &start;
  bool isLink = false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    *status = current->inspect(parts[i], entry, &isLink);
    if (!status->ok()) return Reach::kFailed;
    if (isLink) return Reach::kLink;
    // openFolder refuses a link too: a swap after the inspect cannot lead
    // outside, it only fails.
    std::unique_ptr<Folder> next;
    *status = current->openFolder(parts[i], &next);
    if (!status->ok()) return Reach::kFailed;
    *holder = std::move(next);
    current = holder->get();
  }
  *status = current->inspect(parts.back(), entry, &isLink);
  if (!status->ok()) return Reach::kFailed;
  if (isLink) return Reach::kLink;
  *folder = current;
  return Reach::kFound;
}

}  // namespace tesvo
