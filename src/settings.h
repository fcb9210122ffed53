// The run's settings and the options they come with, as the command line
// gave them.
#ifndef TESVO_SETTINGS_H_
#define TESVO_SETTINGS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "matcher.h"
#include "name_list.h"
#include "pair_table.h"

namespace tesvo {

class Journal;

constexpr size_t kStringLimit = 255;  // bytes of FROM, TO and each spelling
constexpr int32_t kMaxJobs = 256;
// Workers per processor by default with -y, where each waits for syncs.
constexpr int32_t kDurableWorkers = 8;

// The pairs as they meet file and folder names (-r): the names' own form
// of each FROM and TO (on Windows UTF-8, as the walk carries names), the
// matcher made of them, and for each of them the pair of the run's table
// it stands for.  Not made: the names meet the run's matcher.
struct NamePairs {
  bool made = false;
  PairTable table;
  std::shared_ptr<const Matcher> matcher;
  std::vector<uint32_t> pairOf;
};

// The strings and switches of the command line, as parsed.
struct RunOptions {
  std::string fromText;  // the typed pair; empty with -p=
  std::string toText;
  bool wordSearch = true;  // an occurrence must stand as a whole word (-w: not)
  bool keepTimestamp = false;  // -t: put the file times back after a rewrite
  bool dryRun = false;         // -n: nothing is written
  bool showDiff = false;       // -d: each change as a unified diff
  bool statusExit = false;     // -s: the exit code tells the outcome
  bool quiet = false;          // -q: no mask and folder lines
  bool spellings = false;      // -c: every pair in its four spellings too
  bool renameNames = false;    // -r: file and folder names too
  bool patterns = false;       // -e: each FROM a pattern, each TO a template
  bool undo = false;           // -u: the last run here undone
  bool durable = false;        // -y: the journal and the files synced
  bool jsonOutput = false;     // -o=json: the output as JSON Lines
  // -k=: the scopes (scope_lexer.h) a match must lie in; 0: anywhere.
  uint8_t scopes = 0;
  int32_t jobs = 0;  // -j=N workers; 0: one per processor (-y: eight)
};

// The run's settings: its options, and what the run derives from them
// once its pairs are read.
struct RunSettings : RunOptions {
  // The pairs in force, built once the command line is read, for the
  // lines that name them.
  PairTable pairTable;
  // What finds and replaces the matches, made of them: the rewrite, the
  // diff, the renames and the dry run know the search only through it.
  // Without one, nothing matches.
  std::shared_ptr<const Matcher> matcher;
  NamePairs namePairs;  // -r: what the names meet
  // Where a real run records what it changes before it changes it; none
  // in a dry run.
  Journal* journal = nullptr;
};

inline const Matcher& matcherOf(const RunSettings& settings) {
  return settings.matcher ? *settings.matcher : noMatches();
}

// The whole command line as a value.
struct Options {
  RunOptions settings;
  NameList mask;         // the patterns of -m= or the built-in mask, in order
  NameList leftOut;      // the names of -x= or the built-in ones
  std::string fileList;  // -f=FILE ("-": standard input); empty: the walk
  std::string pairFile;  // -p=FILE ("-": standard input); empty: the typed pair
  bool maskGiven = false;              // -m= was given
  std::vector<std::string> arguments;  // as typed, for the journal
};

}  // namespace tesvo

#endif  // TESVO_SETTINGS_H_
