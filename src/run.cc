#include "run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "file_list.h"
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

// The N of "-j=N": 1 to kMaxJobs in decimal digits, or 0 when not valid.
int32_t parseJobs(const char* text) {
  int32_t value = 0;
  if (*text == '\0') return 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (*p - '0');
    if (value > kMaxJobs) return 0;
  }
  return value;
}

// Where a value option's text goes ("-m=", "-x=", "-f=").
struct OptionTexts {
  char* mask = nullptr;
  char* leftOut = nullptr;
};

// The options that switch a setting at each appearance; bytes after the
// letter are ignored.
struct Toggle {
  char letter;
  uint8_t RunSettings::*field;
};
constexpr Toggle kToggles[] = {
    {'t', &RunSettings::keepTimestamp}, {'w', &RunSettings::wordSearch},
    {'n', &RunSettings::dryRun},        {'d', &RunSettings::showDiff},
    {'s', &RunSettings::statusExit},    {'q', &RunSettings::quiet},
};

Reading takeOption(char* argument, OptionTexts* texts) {
  char letter = argument[1];
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  for (const Toggle& toggle : kToggles) {
    if (letter == toggle.letter) {
      runSettings.*toggle.field ^= 1;
      return Reading::kGoOn;
    }
  }
  if (argument[1] != '\0' && argument[2] == '=') {
    char* value = argument + 3;
    switch (letter) {
      case 'm':
        texts->mask = value;
        return Reading::kGoOn;
      case 'x':
        texts->leftOut = value;
        return Reading::kGoOn;
      case 'f':
        if (*value == '\0') break;
        runSettings.fileList = value;
        return Reading::kGoOn;
      case 'j':
        runSettings.jobs = parseJobs(value);
        if (runSettings.jobs == 0) break;
        return Reading::kGoOn;
      default:
        break;
    }
  }
  printUsage("Error-illegal option : %s", argument);
  return Reading::kStop;
}

Reading readArguments(int argc, char** argv, OptionTexts* texts) {
  for (int i = 1; i < argc; ++i) {
    char* argument = argv[i];
    char c0 = argument[0];
    bool prefixed = c0 == '-' || c0 == '/';
    if (prefixed && argument[1] != c0) {
      if (takeOption(argument, texts) == Reading::kStop)
        return Reading::kStop;
    } else if (takeString(prefixed ? argument + 1 : argument) ==
               Reading::kStop) {
      return Reading::kStop;
    }
  }
  return Reading::kGoOn;
}

// Everything printed reaches standard output, or the run says so on
// standard error and fails: a record that could not be written is no
// record.  The C library's own text, as for any stream.
int finishOutput(int code) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && !std::ferror(stdout)) return code;
  std::fprintf(stderr, "tesvo: standard output: %s\n",
               std::strerror(!flushed && error != 0 ? error : EIO));
  return 1;
}

// With -s the exit code tells the outcome; without, a finished run is 0.
int outcomeCode() {
  if (runSettings.statusExit == 0) return 0;
  if (runSettings.failedCount > 0) return 3;
  return runSettings.replacedCount > 0 ? 0 : 2;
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
  Platform& system = platform();
  int code = runCommand(argc, argv);
  const int caught = system.caughtSignal();
  if (caught != 0) {
    // Every line of the work done goes out before the signal ends the run.
    std::fflush(stdout);
    system.endOnSignal(caught);
  }
  return finishOutput(code);
}

int runCommand(int argc, char** argv) {
  if (argc <= 1) {
    printUsage(nullptr, nullptr);
    return 1;
  }
  OptionTexts texts;
  texts.mask = defaultMask;
  texts.leftOut = defaultLeftOut;
  if (readArguments(argc, argv, &texts) == Reading::kStop) return 1;
  char* maskText = texts.mask;
  if (runSettings.toText[0] == '\0') {
    printUsage("Error-specify FROM and TO string!", nullptr);
    return 1;
  }
  if (!splitMask(maskText)) {
    printUsage("Error-mask set string : %s", maskText);
    return 1;
  }
  splitPatterns(texts.leftOut, leftOutList);
  runSettings.fromLength = static_cast<int32_t>(std::strlen(runSettings.fromText));
  runSettings.toLength = static_cast<int32_t>(std::strlen(runSettings.toText));

  std::string folder;
  if (!platform().currentFolder(&folder).ok()) {
    std::puts("Error-can't get current folder!");
    return 1;
  }
  if (!folder.empty() && folder.back() == platform().separator())
    folder.pop_back();

  std::vector<std::string> listed;
  if (runSettings.fileList != nullptr) {
    // The whole list is read before any work: a list that cannot be read
    // ends the run before it has begun.
    std::string list;
    Status status = platform().readList(runSettings.fileList, &list);
    if (!status.ok()) {
      std::printf("%s : %s\n", platform().errorText(status).c_str(), runSettings.fileList);
      return 1;
    }
    // A list too long for the memory is a list that cannot be read.
    try {
      listed = splitFileList(list);
    } catch (const std::bad_alloc&) {
      std::string().swap(list);
      std::vector<std::string>().swap(listed);
      std::printf("%s : %s\n", platform().errorText(platform().outOfMemory()).c_str(),
                  runSettings.fileList);
      return 1;
    }
  }

  // Held from here on, not before: until the work begins a signal ends
  // the run at once, even while a list that never comes is awaited.
  platform().catchEndingSignals();
  if (runSettings.quiet == 0) printMask();
  if (runSettings.fileList != nullptr) {
    workOnFileList(folder, listed);
  } else {
    walkFolder(folder);
  }
  // Ended by a signal: the lines so far are the record, with no count.
  if (platform().caughtSignal() != 0) return 0;
  std::printf(runSettings.dryRun != 0 ? "would replace %d files.\n" : "replaced %d files.\n",
              static_cast<int>(runSettings.replacedCount));
  return outcomeCode();
}

}  // namespace tesvo
