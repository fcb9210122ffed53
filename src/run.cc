#include "run.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "file_list.h"
#include "help.h"
#include "mask.h"
#include "pair_file.h"
#include "pattern.h"
#include "platform.h"
#include "printer.h"
#include "record.h"
#include "rename.h"
#include "replace.h"
#include "scope_lexer.h"
#include "settings.h"
#include "spelling.h"
#include "undo.h"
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

// The options that switch a setting at each appearance; bytes after the
// letter are ignored.
struct Toggle {
  char letter;
  bool RunOptions::*field;
};
constexpr Toggle kToggles[] = {
    {'t', &RunOptions::keepTimestamp}, {'w', &RunOptions::wordSearch},
    {'n', &RunOptions::dryRun},        {'d', &RunOptions::showDiff},
    {'s', &RunOptions::statusExit},    {'q', &RunOptions::quiet},
    {'c', &RunOptions::spellings},     {'r', &RunOptions::renameNames},
    {'u', &RunOptions::undo},          {'y', &RunOptions::durable},
    {'e', &RunOptions::patterns},
};

const char kJobsRange[] = "Error-illegal option, N of -j=N is 1 to 256 : %s";

const char kNotAName[] =
    "Error-not a name for -c (ASCII letters, digits and _, with a letter)";

const char kNoNameCanHold[] = "Error-TO holds a byte that no name can hold";

// Whether every byte of the pair's TO can stand in a name here.
bool toFitsNames(const Platform& system, const Pair& pair) {
  for (char byte : pair.to) {
    if (!system.nameMayHold(static_cast<unsigned char>(byte))) return false;
  }
  return true;
}

// The error line `format` with `argument` for its "%s".
UsageError usageError(const std::string& format, const std::string& argument) {
  UsageError error;
  error.failed = true;
  error.format = format;
  error.argument = argument;
  error.hasArgument = true;
  return error;
}

// Reads the arguments into a value; the first error ends the reading.
class Parser {
 public:
  Parser() {
    texts_.mask = kDefaultMask;
    texts_.leftOut = kDefaultLeftOut;
  }

  ParsedOptions parse(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
      result_.error.failed = true;
      return std::move(result_);
    }
    if (readArguments(arguments) && checkStrings()) {
      Options& options = result_.options;
      options.mask = splitPatterns(texts_.mask);
      options.leftOut = splitPatterns(texts_.leftOut);
    }
    return std::move(result_);
  }

 private:
  // Where a value option's text goes until the end ("-m=", "-x=").
  struct Texts {
    std::string mask;
    std::string leftOut;
  };

  // Records the error; false, to stop the reading.
  bool fail(const std::string& format) {
    result_.error.failed = true;
    result_.error.format = format;
    return false;
  }
  bool fail(const std::string& format, const std::string& argument) {
    result_.error = usageError(format, argument);
    return false;
  }

  // Fills the first free string slot with `text`; fails when both are
  // taken or the text does not fit.
  bool takeString(const std::string& text) {
    RunOptions& settings = result_.options.settings;
    std::string* slot = nullptr;
    if (settings.fromText.empty()) {
      slot = &settings.fromText;
    } else if (settings.toText.empty()) {
      slot = &settings.toText;
    } else {
      return fail("Error-too many string option : %s", text);
    }
    if (text.size() > kStringLimit)
      return fail("Error-string too long (255 bytes at most) : %s", text);
    *slot = text;
    return true;
  }

  // The N of "-j=N": 1 to kMaxJobs in decimal digits, or 0 when not valid.
  static int32_t parseJobs(const std::string& text) {
    int32_t value = 0;
    if (text.empty()) return 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + (c - '0');
      if (value > kMaxJobs) return 0;
    }
    return value;
  }

  static void firstOf(std::string* kept, const std::string& argument) {
    if (kept->empty()) *kept = argument;
  }

  bool takeOption(const std::string& argument) {
    RunOptions& settings = result_.options.settings;
    char letter = argument[1];
    if (letter >= 'A' && letter <= 'Z')
      letter = static_cast<char>(letter - 'A' + 'a');
    for (const Toggle& toggle : kToggles) {
      if (letter == toggle.letter) {
        settings.*toggle.field = !(settings.*toggle.field);
        if (letter == 'c') firstOf(&spellArgument_, argument);
        if (letter == 'e') firstOf(&patternArgument_, argument);
        return true;
      }
    }
    if (argument.size() > 2 && argument[2] == '=') {
      const std::string value = argument.substr(3);
      switch (letter) {
        case 'm':
          texts_.mask = value;
          result_.options.maskGiven = true;
          firstOf(&maskArgument_, argument);
          return true;
        case 'x':
          texts_.leftOut = value;
          return true;
        case 'f':
          if (value.empty()) break;
          result_.options.fileList = value;
          firstOf(&listArgument_, argument);
          return true;
        case 'p':
          if (value.empty()) break;
          result_.options.pairFile = value;
          firstOf(&pairArgument_, argument);
          return true;
        case 'k': {
          if (value.empty()) break;
          std::string unknown;
          if (!parseScopes(value, &settings.scopes, &unknown))
            return fail("Error-unknown scope for -k= : %s", unknown);
          if (settings.scopes == 0) break;
          return true;
        }
        case 'j':
          settings.jobs = parseJobs(value);
          if (settings.jobs == 0) return fail(kJobsRange, argument);
          return true;
        case 'o':
          if (value != "text" && value != "json") {
            return fail("Error-unknown output format : %s", value);
          }
          settings.jsonOutput = value == "json";
          return true;
        default:
          break;
      }
    }
    return fail("Error-illegal option : %s", argument);
  }

  bool readArguments(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
      // What the bytes of a C argument would hold: up to a zero byte.
      const std::string text(argument.c_str());
      const char c0 = text.empty() ? '\0' : text[0];
      const bool prefixed = c0 == '-' || c0 == '/';
      if (prefixed && text[1] != c0) {
        if (!takeOption(text)) return false;
      } else if (!takeString(prefixed ? text.substr(1) : text)) {
        return false;
      }
    }
    return true;
  }

  // The strings the command line gave, against -p= and -c.
  bool checkStrings() {
    const Options& options = result_.options;
    const RunOptions& settings = options.settings;
    if (settings.undo) return checkUndo();
    if (settings.patterns && settings.spellings)
      return fail("Error-no -c with -e!");
    if (!options.pairFile.empty()) {
      if (!settings.fromText.empty())
        return fail("Error-no FROM or TO string with -p= : %s",
                    settings.fromText);
      if (options.pairFile == "-" && options.fileList == "-")
        return fail("Error-only one of -p= and -f= may read standard input!");
      return true;
    }
    if (settings.toText.empty())
      return fail("Error-specify FROM and TO string!");
    if (settings.patterns) return checkTypedPattern();
    if (!settings.spellings) return true;
    for (const std::string& text : {settings.fromText, settings.toText}) {
      if (!isSpellable(text))
        return fail(std::string(kNotAName) + " : %s", text);
    }
    SpellingFault fault;
    addSpellings({Pair{settings.fromText, settings.toText, 0}}, &fault);
    if (fault.kind != SpellingFault::kNone)
      return fail("Error-spelling too long (255 bytes at most) : %s",
                  fault.from);
    return true;
  }

  // An undo takes none of what says what to change.
  bool checkUndo() {
    const Options& options = result_.options;
    const RunOptions& settings = options.settings;
    const char* format =
        "Error-no FROM, TO, -p=, -c, -e, -f= or -m= with -u : %s";
    if (!settings.fromText.empty()) return fail(format, settings.fromText);
    if (!pairArgument_.empty()) return fail(format, pairArgument_);
    if (settings.spellings) return fail(format, spellArgument_);
    if (settings.patterns) return fail(format, patternArgument_);
    if (!listArgument_.empty()) return fail(format, listArgument_);
    if (options.maskGiven) return fail(format, maskArgument_);
    return true;
  }

  // The typed pair as a pattern and its template: a fault is an error of
  // the command line.  The run compiles it again with its pairs.
  bool checkTypedPattern() {
    const RunOptions& settings = result_.options.settings;
    PatternFault fault;
    if (PatternSet::compile({PatternRow{settings.fromText, settings.toText}},
                            settings.wordSearch, &fault)) {
      return true;
    }
    return fail("Error-" + asFormat(fault.text) + " : %s",
                fault.inTemplate ? settings.toText : settings.fromText);
  }

  // `text` as a part of a format: its "%" as "%%".
  static std::string asFormat(const std::string& text) {
    std::string format;
    for (char c : text) {
      format += c;
      if (c == '%') format += c;
    }
    return format;
  }

  ParsedOptions result_;
  Texts texts_;
  // The first argument of each option an undo refuses.
  std::string maskArgument_;
  std::string pairArgument_;
  std::string listArgument_;
  std::string spellArgument_;
  std::string patternArgument_;
};

// The renames in force: the command line's pair, or the rows of the table
// of -p=, each with its spellings under -c.  The table is read whole, and
// every fault in it ends the run before any file is opened: a row's fault
// names its line and no usage follows.
bool readPairs(Platform& system, Printer& output, const Options& options,
               std::vector<Pair>* pairs, std::vector<std::string>* rowNames,
               std::shared_ptr<const PatternSet>* patterns) {
  const RunOptions& settings = options.settings;
  const std::string& pairFile = options.pairFile;
  std::vector<Pair> typed;
  std::vector<uint32_t> lines;
  if (pairFile.empty()) {
    typed.push_back(Pair{settings.fromText, settings.toText, 0});
  } else {
    std::string content;
    PairFileWatch watch;
    Status status = system.readList(pairFile, &content, &watch);
    if (!status.ok()) {
      output.line(system.errorText(status) + " : " + pairFile);
      return false;
    }
    PairFile table = parsePairFile(content, pairFile);
    if (!table.error.empty()) {
      output.line(table.error);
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
  if (settings.patterns) {
    // Row i of the table is pair i: -c, which would add pairs, is refused
    // with -e.
    std::vector<PatternRow> rows;
    for (const Pair& pair : typed)
      rows.push_back(PatternRow{pair.from, pair.to});
    PatternFault fault;
    *patterns = PatternSet::compile(rows, settings.wordSearch, &fault);
    if (!*patterns) {
      output.line("Error-" + fault.text +
                  (pairFile.empty()
                       ? ""
                       : " in pair line " + std::to_string(lines[fault.row])) +
                  " : " +
                  (pairFile.empty() ? typed[fault.row].from : pairFile));
      return false;
    }
  }
  // The command line's pair and its spellings were checked with the other
  // arguments: one row cannot clash.
  auto where = [&](uint32_t row) {
    return " in pair line " + std::to_string(lines[row]) + " : " + pairFile;
  };
  for (uint32_t row = 0; !pairFile.empty() && row < typed.size(); ++row) {
    if (settings.spellings != 0 &&
        (!isSpellable(typed[row].from) || !isSpellable(typed[row].to))) {
      output.line(kNotAName + where(row));
      return false;
    }
    // The command line's TO is checked with the usage text after it.
    // A template's bytes are not those of the names it makes: with -e each
    // new name is checked as it comes.
    if (settings.renameNames && !settings.patterns &&
        !toFitsNames(system, typed[row])) {
      output.line(kNoNameCanHold + where(row));
      return false;
    }
  }
  if (settings.spellings == 0) {
    *pairs = std::move(typed);
    return true;
  }
  SpellingFault fault;
  *pairs = addSpellings(typed, &fault);
  switch (fault.kind) {
    case SpellingFault::kNone:
      return true;
    case SpellingFault::kClash:
      output.line("Error-spellings of pair lines " +
                  std::to_string(lines[fault.otherRow]) + " and " +
                  std::to_string(lines[fault.row]) + " give " + fault.from +
                  " two TOs : " + pairFile);
      return false;
    case SpellingFault::kTooLong:
      output.line("Error-spelling too long (255 bytes at most)" +
                  where(fault.row));
      return false;
  }
  return false;
}

// What the run starts with, as the printer shows it.
RunStart runStart(const Options& options, const RunSettings& settings,
                  const std::string& folder) {
  RunStart start;
  start.mask = options.mask;
  start.leftOut = options.leftOut;
  const PairTable& table = settings.pairTable;
  for (size_t i = 0; i < table.size(); ++i) {
    start.pairs.emplace_back(table.pair(i).from, table.pair(i).to);
  }
  start.folder = folder;
  start.switches = {
      {"dry_run", settings.dryRun},
      {"diff", settings.showDiff},
      {"keep_times", settings.keepTimestamp},
      {"whole_word", settings.wordSearch},
      {"spellings", settings.spellings},
      {"rename", settings.renameNames},
      {"patterns", settings.patterns},
      {"status_exit", settings.statusExit},
      {"quiet", settings.quiet},
  };
  start.jobs = settings.jobs;
  start.fileList = options.fileList;
  start.pairFile = options.pairFile;
  start.quiet = settings.quiet;
  start.listPairs = settings.spellings;
  return start;
}

// With -s the exit code tells the outcome; without, a finished run is 0.
int outcomeCode(const RunSettings& settings, const WalkCounts& counts) {
  if (!settings.statusExit) return 0;
  if (counts.failed > 0) return 3;
  return counts.replaced > 0 ? 0 : 2;
}

// The run of parsed options.  The result is the exit code.
int runOptions(Platform& system, Printer& output, Options options) {
  // The options as parsed, and the pairs and their matcher once read.
  RunSettings settings;
  static_cast<RunOptions&>(settings) = options.settings;
  // The start folder is opened first, before anything (a list that is
  // slow to come) gives another program time to move it: every open below
  // goes from this handle, and its path only shows where the lines are.
  std::unique_ptr<Folder> start;
  const Status opened = system.openCurrent(&start);
  std::string folder;
  if (!system.currentFolder(&folder).ok()) {
    output.line("Error-can't get current folder!");
    return 1;
  }
  if (!folder.empty() && folder.back() == system.separator()) folder.pop_back();

  if (settings.undo) {
    if (!opened.ok()) {
      output.text(system.errorText(opened) + " : " +
                  shownFolder(folder, system.separator()) + "\n");
      return 1;
    }
    return undoLastRun(system, output, *start, folder, settings);
  }
  // Before any file is opened: a run cut short here is put back first.
  RunJournal journal;
  if (opened.ok() &&
      !prepareRun(system, output, *start, folder, options, &journal))
    return 1;
  settings.journal = journal.journal.get();

  std::vector<Pair> pairs;
  std::vector<std::string> rowNames;
  std::shared_ptr<const PatternSet> patterns;
  if (!readPairs(system, output, options, &pairs, &rowNames, &patterns))
    return 1;
  // One typed pair keeps the plain closing lines.
  const bool reportNotFound = !options.pairFile.empty() || settings.spellings;
  settings.pairTable =
      PairTable(std::move(pairs), std::move(rowNames), settings.wordSearch);
  if (patterns) {
    settings.matcher = std::make_shared<PatternMatcher>(patterns);
  } else {
    settings.matcher = std::make_shared<PairMatcher>(settings.pairTable);
  }
  // With -e the names meet the run's own matcher, as they are.
  if (settings.renameNames && !settings.patterns) {
    settings.namePairs =
        namePairsOf(system, settings.pairTable, !options.pairFile.empty());
  }
  if (settings.renameNames && !settings.patterns && options.pairFile.empty()) {
    if (const Pair* pair =
            pairNoNameCanHold(system, settings.namePairs.table)) {
      printUsage(system, output,
                 usageError(std::string(kNoNameCanHold) + " : %s", pair->to));
      return 1;
    }
  }

  const std::string& fileList = options.fileList;
  std::vector<std::string> listed;
  if (!fileList.empty()) {
    // The whole list is read before any work: a list that cannot be read
    // ends the run before it has begun.
    std::string list;
    Status status = system.readList(fileList, &list, nullptr);
    if (!status.ok()) {
      output.line(system.errorText(status) + " : " + fileList);
      return 1;
    }
    system.decodeFileList(&list);
    // A list too long for the memory is a list that cannot be read.
    try {
      listed = splitFileList(list);
    } catch (const std::bad_alloc&) {
      std::string().swap(list);
      std::vector<std::string>().swap(listed);
      output.line(system.errorText(system.outOfMemory()) + " : " + fileList);
      return 1;
    }
  }

  // The diff in colour, as git shows it, only where a terminal shows it:
  // what goes to a file or a pipe stays a patch, byte for byte.
  if (settings.showDiff && system.colourTerminal()) output.colourPatches();

  // Held from here on, not before: until the work begins a signal ends
  // the run at once, even while a list that never comes is awaited.
  system.catchEndingSignals();
  output.begin(
      runStart(options, settings, shownFolder(folder, system.separator())));
  WalkCounts counts;
  if (!opened.ok()) {
    const std::string shown = shownFolder(folder, system.separator());
    output.text(outputOf(failedRecord(RecordType::kFolder,
                                      Failure{opened, system.errorText(opened)},
                                      shown, shown)));
    counts.failed = 1;
  } else if (!fileList.empty()) {
    counts = workOnList(system, output, *start, folder, listed, options.mask,
                        options.leftOut, settings);
  } else {
    counts = walkTree(system, output, *start, folder, options.mask, settings,
                      &options.leftOut);
  }
  // Every file written is whole by now, even after a signal.
  if (settings.journal != nullptr) settings.journal->finish();
  // Ended by a signal: the lines so far are the record, with no count.
  if (system.caughtSignal() != 0) return 0;
  RunEnd end;
  end.replaced = counts.replaced;
  end.renamed = counts.renamed;
  end.failed = counts.failed;
  end.dryRun = settings.dryRun;
  end.renames = settings.renameNames;
  end.reportNotFound = reportNotFound;
  if (reportNotFound)
    end.notFound = rowsNotFound(settings.pairTable, counts.foundPairs);
  end.exitCode = outcomeCode(settings, counts);
  output.end(end);
  return end.exitCode;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& arguments) {
  try {
    return Parser().parse(arguments);
  } catch (const std::bad_alloc&) {
    ParsedOptions parsed;
    parsed.outOfMemory = true;
    return parsed;
  }
}

std::vector<std::string> rowsNotFound(const PairTable& table,
                                      const std::vector<uint8_t>& foundPairs) {
  std::vector<uint8_t> rowFound(table.rowCount(), 0);
  for (size_t i = 0; i < table.size() && i < foundPairs.size(); ++i) {
    if (foundPairs[i] == 0) continue;
    rowFound[table.pair(i).row] = 1;
    for (uint32_t also : table.pair(i).alsoRows) rowFound[also] = 1;
  }
  std::vector<std::string> rows;
  for (size_t r = 0; r < rowFound.size(); ++r) {
    if (rowFound[r] == 0) rows.push_back(table.rowName(r));
  }
  return rows;
}

void printNotFound(Printer& output, const PairTable& table,
                   const std::vector<uint8_t>& foundPairs) {
  // The name as it is, byte for byte, whatever bytes it holds.
  for (const std::string& row : rowsNotFound(table, foundPairs))
    output.line("not found: " + row);
}

void printUsage(Platform& system, Printer& output, const UsageError& error) {
  char line[kLineCapacity];
  if (!error.format.empty()) {
    if (error.hasArgument) {
      system.formatLine(line, sizeof line, error.format.c_str(),
                        error.argument.c_str());
      output.line(line);
    } else {
      output.line(error.format);
    }
  }
  // As JSON the error object alone tells the fault.
  if (output.json() && !error.format.empty()) return;
  system.formatLine(line, sizeof line, kUsageFormat, kDefaultMask);
  output.line(line);
}

int runArguments(Platform& system, const std::vector<Argument>& arguments) {
  Printer output(system);
  // Asked for JSON, even a fault of the command line is told as JSON.
  for (const Argument& argument : arguments) {
    const std::string& text = argument.text;
    if (text.size() == 7 && (text[0] == '-' || text[0] == '/') &&
        (text[1] | 0x20) == 'o' && text.compare(2, 5, "=json") == 0) {
      output.setFormat(OutputFormat::kJson);
    }
  }
  // A look-alike (best fit turns "po\xc5\x82ka" into "polka") would find or
  // open something else.
  std::vector<std::string> texts;
  for (const Argument& argument : arguments) {
    if (!argument.exact) {
      printUsage(system, output,
                 usageError("Error-argument outside the code page : %s",
                            argument.text));
      return output.finish(1);
    }
    texts.push_back(argument.text);
  }
  switch (requestOf(texts)) {
    case Request::kHelp: {
      std::string help = helpText(system);
      help.pop_back();
      output.line(help);
      return output.finish(0);
    }
    case Request::kVersion:
      output.line(versionLine());
      return output.finish(0);
    case Request::kRun:
      break;
  }
  ParsedOptions parsed = parseOptions(texts);
  int code = 1;
  if (parsed.outOfMemory) {
    output.line("Error-out of memory!");
  } else if (parsed.error.failed) {
    printUsage(system, output, parsed.error);
  } else {
    parsed.options.arguments = texts;
    output.setFormat(parsed.options.settings.jsonOutput ? OutputFormat::kJson
                                                        : OutputFormat::kText);
    code = runOptions(system, output, std::move(parsed.options));
  }
  const int caught = system.caughtSignal();
  if (caught != 0) {
    // Every line of the work done goes out before the signal ends the run.
    output.flush();
    system.endOnSignal(caught);
  }
  return output.finish(code);
}

}  // namespace tesvo
