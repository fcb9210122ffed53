#include "walk.h"

#include <cstdio>

#include "mask.h"
#include "name_list.h"
#include "platform.h"
#include "rewrite.h"

namespace tesvo {

namespace {

// Lines are composed without a fixed buffer, so a name of any length is
// shown whole.
void printSkip(const char* prefix, const std::string& name) {
  std::string line = prefix;
  line += name;
  std::puts(line.c_str());
}

void judge(const FindRecord& record, NameList& files) {
  // The archive check comes first: an entry that is both a folder and
  // archived is a candidate file too.
  if ((record.attributes & (kAttributeArchive | kAttributeNormal)) != 0) {
    if (record.sizeHigh != 0) {
      printSkip("skip too large file : ", record.name);
    } else {
      files.add(record.name.c_str(), record.sizeLow);
    }
  } else if ((record.attributes & kAttributeDirectory) == 0) {
    printSkip("skip file by attribute : ", record.name);
  }
}

}  // namespace

void walkFolder(const std::string& folderPath) {
  Platform& system = platform();
  const char separator = system.separator();
  NameList files;
  NameList subfolders;

  std::puts(folderPath.c_str());

  FindRecord record;
  SearchHandle search = nullptr;
  for (int32_t i = 0; i < maskList.count; ++i) {
    record = FindRecord();
    if (!system.findFirst(folderPath, maskList.names[i], &record, &search)) {
      continue;
    }
    do {
      judge(record, files);
      record = FindRecord();
    } while (system.findNext(search, &record));
    system.findClose(search);
  }

  std::string entryPath;
  for (int32_t i = 0; i < files.count; ++i) {
    entryPath = folderPath;
    entryPath += separator;
    entryPath += files.names[i];
    rewriteFile(entryPath, files.values[i]);
  }

  // Only names and the directory bit count here: sizes are not needed.
  record = FindRecord();
  if (system.findFirstNames(folderPath, "*.*", &record, &search)) {
    do {
      const std::string& name = record.name;
      if ((record.attributes & kAttributeDirectory) != 0 && name != "." &&
          name != "..") {
        subfolders.add(name.c_str(), 0);
      }
      record = FindRecord();
    } while (system.findNext(search, &record));
    system.findClose(search);
  }

  for (int32_t i = 0; i < subfolders.count; ++i) {
    entryPath = folderPath;
    entryPath += separator;
    entryPath += subfolders.names[i];
    walkFolder(entryPath);
  }
}

}  // namespace tesvo
