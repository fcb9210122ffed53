#include "run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "file_list.h"
#include "mask.h"
#include "pair_file.h"
#include "platform.h"
#include "replace.h"
#include "rename.h"
#include "settings.h"
#include "spelling.h"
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

// Where a value option's text goes ("-m=", "-x=", "-p=").
struct OptionTexts {
  char* mask = nullptr;
  char* leftOut = nullptr;
  const char* pairFile = nullptr;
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
    {'c', &RunSettings::spellings},
    {'r', &RunSettings::renameNames},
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
      case 'p':
        if (*value == '\0') break;
        texts->pairFile = value;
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

const char kNotAName[] =
    "Error-not a name for -c (ASCII letters, digits and _, with a letter)";

bool isStandardInput(const char* path) {
  return path != nullptr && std::strcmp(path, "-") == 0;
}

// The strings the command line gave, against -p= and -c; a wrong one is
// reported with the usage text.
Reading checkStrings(const OptionTexts& texts) {
  if (texts.pairFile != nullptr) {
    if (runSettings.fromText[0] != '\0') {
      printUsage("Error-no FROM or TO string with -p= : %s", runSettings.fromText);
      return Reading::kStop;
    }
    if (isStandardInput(texts.pairFile) && isStandardInput(runSettings.fileList)) {
      printUsage("Error-only one of -p= and -f= may read standard input!", nullptr);
      return Reading::kStop;
    }
    return Reading::kGoOn;
  }
  if (runSettings.toText[0] == '\0') {
    printUsage("Error-specify FROM and TO string!", nullptr);
    return Reading::kStop;
  }
  if (runSettings.spellings == 0) return Reading::kGoOn;
  for (const char* text : {runSettings.fromText, runSettings.toText}) {
    if (!isSpellable(text)) {
      printUsage((std::string(kNotAName) + " : %s").c_str(), text);
      return Reading::kStop;
    }
  }
  SpellingFault fault;
  addSpellings({Pair{runSettings.fromText, runSettings.toText, 0}}, &fault);
  if (fault.kind != SpellingFault::kNone) {
    printUsage("Error-spelling too long (255 bytes at most) : %s", fault.from.c_str());
    return Reading::kStop;
  }
  return Reading::kGoOn;
}

// The renames in force: the command line's pair, or the rows of the table
// of -p=, each with its spellings under -c.  The table is read whole, and
// every fault in it ends the run before any file is opened.
bool readPairs(const char* pairFile, std::vector<Pair>* pairs,
               std::vector<std::string>* rowNames) {
  std::vector<Pair> typed;
  std::vector<uint32_t> lines;
  if (pairFile == nullptr) {
    typed.push_back(Pair{runSettings.fromText, runSettings.toText, 0});
  } else {
    std::string content;
    Status status = platform().readList(pairFile, &content);
    if (!status.ok()) {
      std::printf("%s : %s\n", platform().errorText(status).c_str(), pairFile);
      return false;
    }
    PairFile table = parsePairFile(content, pairFile);
    if (!table.error.empty()) {
      std::puts(table.error.c_str());
      return false;
    }
    for (TableRow& row : table.rows) {
      const uint32_t index = static_cast<uint32_t>(typed.size());
      typed.push_back(Pair{std::move(row.from), std::move(row.to), index});
      lines.push_back(row.line);
    }
  }
  rowNames->clear();
  for (const Pair& pair : typed) rowNames->push_back(pair.from);
  if (runSettings.spellings == 0) {
    *pairs = std::move(typed);
    return true;
  }
  // The command line's pair and its spellings were checked with the other
  // arguments: one row cannot clash.
  auto where = [&](uint32_t row) {
    return " in pair line " + std::to_string(lines[row]) + " : " + pairFile;
  };
  for (uint32_t row = 0; pairFile != nullptr && row < typed.size(); ++row) {
    if (!isSpellable(typed[row].from) || !isSpellable(typed[row].to)) {
      std::puts((kNotAName + where(row)).c_str());
      return false;
    }
  }
  SpellingFault fault;
  *pairs = addSpellings(typed, &fault);
  switch (fault.kind) {
    case SpellingFault::kNone:
      return true;
    case SpellingFault::kClash:
      std::puts(("Error-spellings of pair lines " + std::to_string(lines[fault.otherRow]) +
                 " and " + std::to_string(lines[fault.row]) + " give " + fault.from +
                 " two TOs : " + pairFile)
                    .c_str());
      return false;
    case SpellingFault::kTooLong:
      std::puts(("Error-spelling too long (255 bytes at most)" + where(fault.row)).c_str());
      return false;
  }
  return false;
}

// With -s the exit code tells the outcome; without, a finished run is 0.
int outcomeCode() {
  if (runSettings.statusExit == 0) return 0;
  if (runSettings.failedCount > 0) return 3;
  return runSettings.replacedCount > 0 ? 0 : 2;
}

}  // namespace

void printNotFound(const PairTable& table, const std::vector<uint8_t>& foundPairs) {
  std::vector<uint8_t> rowFound(table.rowCount(), 0);
  for (size_t i = 0; i < table.size() && i < foundPairs.size(); ++i) {
    if (foundPairs[i] == 0) continue;
    rowFound[table.pair(i).row] = 1;
    for (uint32_t also : table.pair(i).alsoRows) rowFound[also] = 1;
  }
  for (size_t r = 0; r < rowFound.size(); ++r) {
    if (rowFound[r] != 0) continue;
    // The name as it is, byte for byte, whatever bytes it holds.
    std::string line = "not found: " + table.rowName(r) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
}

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

int runArguments(std::vector<Argument> arguments) {
  // A look-alike (best fit turns "po\xc5\x82ka" into "polka") would find or
  // open something else.
  for (const Argument& argument : arguments) {
    if (argument.exact) continue;
    printUsage("Error-argument outside the code page : %s", argument.text.c_str());
    return finishOutput(1);
  }
  std::vector<char*> argv(1, const_cast<char*>("tesvo"));
  for (Argument& argument : arguments) argv.push_back(&argument.text[0]);
  return run(static_cast<int>(argv.size()), argv.data());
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
  if (checkStrings(texts) == Reading::kStop) return 1;
  if (!splitMask(maskText)) {
    printUsage("Error-mask set string : %s", maskText);
    return 1;
  }
  splitPatterns(texts.leftOut, leftOutList);
  runSettings.fromLength = static_cast<int32_t>(std::strlen(runSettings.fromText));
  runSettings.toLength = static_cast<int32_t>(std::strlen(runSettings.toText));

  // The start folder is opened first, before anything (a list that is
  // slow to come) gives another program time to move it: every open below
  // goes from this handle, and its path only shows where the lines are.
  std::unique_ptr<Folder> start;
  const Status opened = platform().openCurrent(&start);
  std::string folder;
  if (!platform().currentFolder(&folder).ok()) {
    std::puts("Error-can't get current folder!");
    return 1;
  }
  if (!folder.empty() && folder.back() == platform().separator())
    folder.pop_back();

  std::vector<Pair> pairs;
  std::vector<std::string> rowNames;
  if (!readPairs(texts.pairFile, &pairs, &rowNames)) return 1;
  // One typed pair keeps the plain closing lines.
  runSettings.reportNotFound = texts.pairFile != nullptr || runSettings.spellings != 0;
  runSettings.pairTable =
      PairTable(std::move(pairs), std::move(rowNames), runSettings.wordSearch != 0);
  if (runSettings.renameNames != 0) {
    if (const Pair* pair = pairNoNameCanHold(platform(), runSettings.pairTable)) {
      printUsage("Error-TO holds a byte that no name can hold : %s", pair->to.c_str());
      return 1;
    }
  }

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
    platform().decodeFileList(&list);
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
  if (runSettings.quiet == 0) {
    printMask();
    const PairTable& table = runSettings.pairTable;
    for (size_t i = 0; runSettings.spellings != 0 && i < table.size(); ++i) {
      std::printf("pair: %s -> %s\n", table.pair(i).from.c_str(), table.pair(i).to.c_str());
    }
  }
  if (!opened.ok()) {
    const std::string line = platform().errorText(opened) + " : " +
                             shownFolder(folder, platform().separator()) + "\n";
    platform().writeOutput(line.data(), line.size(), false);
    ++runSettings.failedCount;
  } else if (runSettings.fileList != nullptr) {
    workOnFileList(*start, folder, listed);
  } else {
    walkFolder(*start, folder);
  }
  // Ended by a signal: the lines so far are the record, with no count.
  if (platform().caughtSignal() != 0) return 0;
  std::printf(runSettings.dryRun != 0 ? "would replace %d files.\n" : "replaced %d files.\n",
              static_cast<int>(runSettings.replacedCount));
  if (runSettings.renameNames != 0) {
    std::printf(runSettings.dryRun != 0 ? "would rename %d names.\n" : "renamed %d names.\n",
                static_cast<int>(runSettings.renamedCount));
  }
  if (runSettings.reportNotFound != 0) printNotFound(runSettings.pairTable, runSettings.foundPairs);
  return outcomeCode();
}

}  // namespace tesvo
