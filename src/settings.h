// The run's settings and the options they come with, as the command line
// gave them.
#ifndef TESVO_SETTINGS_H_
#define TESVO_SETTINGS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "name_list.h"
#include "pair_table.h"
#include "pattern.h"

namespace tesvo {

constexpr size_t kStringLimit = 255;  // bytes of FROM, TO and each spelling
constexpr int32_t kMaxJobs = 256;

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
  uint8_t patterns = 0;       // -e: each FROM a pattern, each TO a template
  // The pairs in force, built once the command line is read; the engine,
  // the diff and the dry run use it.
  PairTable pairTable;
  // With -e: the rows of pairTable compiled as patterns, in its order
  // (row i is pair i); they, not the literal engine, make the changes.
  std::shared_ptr<const PatternSet> patternSet;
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
