// The run's settings and its counters.
#ifndef TESVO_SETTINGS_H_
#define TESVO_SETTINGS_H_

#include <cstdint>
#include <vector>

#include "pair_table.h"

namespace tesvo {

constexpr int kStringCapacity = 256;  // 255 bytes and the terminating zero
constexpr int32_t kMaxJobs = 256;

struct RunSettings {
  char fromText[kStringCapacity] = {};
  char toText[kStringCapacity] = {};
  int32_t fromLength = 0;
  int32_t toLength = 0;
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
  // 1: the closing lines name every row that matched in no file (a table
  // or -c gave the pairs; one typed pair keeps the plain count).
  uint8_t reportNotFound = 0;
  int32_t jobs = 0;           // -j=N workers; 0: one per processor
  const char* fileList = nullptr;  // -f=FILE ("-": standard input); walk if null
  int32_t replacedCount = 0;
  int32_t failedCount = 0;    // files that got an error line
  int32_t renamedCount = 0;   // names changed (-r)
  // Entry i is 1 once pair i of pairTable was replaced in a file.
  std::vector<uint8_t> foundPairs;
};

extern RunSettings runSettings;

}  // namespace tesvo

#endif  // TESVO_SETTINGS_H_
