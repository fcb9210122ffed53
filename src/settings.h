// The run's settings and the options they come with, as the command line
// gave them.
#ifndef TESVO_SETTINGS_H_
#define TESVO_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "name_list.h"
#include "pair_table.h"

namespace tesvo {

constexpr size_t kStringLimit = 255;  // bytes of FROM, TO and each spelling
constexpr int32_t kMaxJobs = 256;

// The pairs as they meet file and folder names (-r): the names' own form
// of each FROM and TO (on Windows UTF-8, as the walk carries names), and
// for each of them the pair of the run's table it stands for.  Not made:
// the names meet the run's table as it is.
struct NamePairs {
  bool made = false;
  PairTable table;
  std::vector<uint32_t> pairOf;
};

struct RunSettings {
  std::string fromText;  // the typed pair; empty with -p=
  std::string toText;
  uint8_t wordSearch = 1;     // 1: an occurrence must stand as a whole word
  uint8_t keepTimestamp = 0;  // 1: put the file times back after a rewrite
  uint8_t dryRun = 0;         // -n: nothing is written
  uint8_t showDiff = 0;       // -d: each change as a unified diff
  uint8_t statusExit = 0;     // -s: the exit code tells the outcome
  uint8_t quiet = 0;          // -q: no mask and folder lines
  uint8_t spellings = 0;      // -c: every pair in its four spellings too
  uint8_t renameNames = 0;    // -r: file and folder names too
  // The pairs in force, built once the command line is read; the engine,
  // the diff and the dry run use it.
  PairTable pairTable;
  NamePairs namePairs;  // -r: what the names meet
  int32_t jobs = 0;  // -j=N workers; 0: one per processor
};

// The whole command line as a value.
struct Options {
  RunSettings settings;
  NameList mask;         // the patterns of -m= or the built-in mask, in order
  NameList leftOut;      // the names of -x= or the built-in ones
  std::string fileList;  // -f=FILE ("-": standard input); empty: the walk
  std::string pairFile;  // -p=FILE ("-": standard input); empty: the typed pair
};

}  // namespace tesvo

#endif  // TESVO_SETTINGS_H_
