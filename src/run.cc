#include "run.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "mask.h"
#include "platform.h"
#include "settings.h"
#include "walk.h"

namespace tesvo {

namespace {

constexpr size_t kLineCapacity = 1024;

const char kUsageFormat[] =
    "tesvo.exe ver.1.01\n"
    "\tReplace string in whole files under current folder.\n"
    "usage:\n"
    "\t(c:\\)>tesvo [-t] [-m=*.txt;*.html] <string-from> <string-to>\n"
    "\tt : don't change timestamp.(toggle)\n"
    "\tw : don't word serch.(toggle)\n"
    "\tm : set file mask.\n"
    "\t    default mask : %s\n";

enum class Reading { kGoOn, kStop };

// Fills the first free string slot with `text`; reports and stops when both
// are taken or the text does not fit.
Reading takeString(const char* text) {
  char* slot = nullptr;
  if (runSettings.fromText[0] == '\0') {
    slot = runSettings.fromText;
  } else if (runSettings.toText[0] == '\0') {
    slot = runSettings.toText;
  } else {
    printUsage("Error-too many string option : %s", text);
    return Reading::kStop;
  }
  size_t length = std::strlen(text);
  if (length >= static_cast<size_t>(kStringCapacity)) {
    printUsage("Error-string too long (255 bytes at most) : %s", text);
    return Reading::kStop;
  }
  std::memcpy(slot, text, length + 1);
  return Reading::kGoOn;
}

Reading takeOption(char* argument, char** maskText) {
  switch (argument[1]) {
    case 't':
    case 'T':
      runSettings.keepTimestamp ^= 1;
      return Reading::kGoOn;
    case 'w':
    case 'W':
      runSettings.wordSearch ^= 1;
      return Reading::kGoOn;
    case 'm':
    case 'M':
      if (argument[2] == '=') {
        *maskText = argument + 3;
        return Reading::kGoOn;
      }
      break;
    default:
      break;
  }
  printUsage("Error-illegal option : %s", argument);
  return Reading::kStop;
}

Reading readArguments(int argc, char** argv, char** maskText) {
  for (int i = 1; i < argc; ++i) {
    char* argument = argv[i];
    char c0 = argument[0];
    bool prefixed = c0 == '-' || c0 == '/';
    if (prefixed && argument[1] != c0) {
      if (takeOption(argument, maskText) == Reading::kStop)
        return Reading::kStop;
    } else if (takeString(prefixed ? argument + 1 : argument) ==
               Reading::kStop) {
      return Reading::kStop;
    }
  }
  return Reading::kGoOn;
}

}  // namespace

void printUsage(const char* errorFormat, const char* errorArgument) {
  char line[kLineCapacity];
  if (errorFormat != nullptr) {
    if (errorArgument != nullptr) {
      platform().formatLine(line, sizeof line, errorFormat, errorArgument);
      std::puts(line);
    } else {
      std::puts(errorFormat);
    }
  }
  platform().formatLine(line, sizeof line, kUsageFormat, defaultMask);
  std::puts(line);
}

int run(int argc, char** argv) {
  if (argc <= 1) {
    printUsage(nullptr, nullptr);
    return 1;
  }
  char* maskText = defaultMask;
  if (readArguments(argc, argv, &maskText) == Reading::kStop) return 1;
  if (runSettings.toText[0] == '\0') {
    printUsage("Error-specify FROM and TO string!", nullptr);
    return 1;
  }
  if (!splitMask(maskText)) {
    printUsage("Error-mask set string : %s", maskText);
    return 1;
  }
  runSettings.fromLength = static_cast<int32_t>(std::strlen(runSettings.fromText));
  runSettings.toLength = static_cast<int32_t>(std::strlen(runSettings.toText));

  std::string folder;
  if (!platform().currentFolder(&folder)) {
    std::puts("Error-can't get current folder!");
    return 1;
  }
  if (!folder.empty() && folder.back() == platform().separator())
    folder.pop_back();

  printMask();
  walkFolder(folder);
  std::printf("replaced %d files.\n", static_cast<int>(runSettings.replacedCount));
  return 0;
}

}  // namespace tesvo
