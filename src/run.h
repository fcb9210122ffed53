// The entry point's work: the command line, the usage text and the run.
#ifndef TESVO_RUN_H_
#define TESVO_RUN_H_

#include <cstdint>
#include <vector>

#include "pair_table.h"

namespace tesvo {

// The closing lines of a run with pairs from a table: "not found: ROW" for
// each row, in order, none of whose pairs is marked in `foundPairs`.
void printNotFound(const PairTable& table, const std::vector<uint8_t>& foundPairs);

// Prints an optional error line and then the usage text.  `errorArgument`
// fills the one "%s" of `errorFormat`; without it the format is printed as
// it is.
void printUsage(const char* errorFormat, const char* errorArgument);

// The whole run: reads the arguments, walks the current folder and prints
// the closing count.  The result is the process exit code; output that
// could not be written makes it 1.  A caught ending signal stops the walk
// and, once the lines are out, ends the process as that signal would.
int run(int argc, char** argv);

// As run, without the signals and the check of standard output.
int runCommand(int argc, char** argv);

}  // namespace tesvo

#endif  // TESVO_RUN_H_
