// The entry point's work: the command line, the usage text and the run.
#ifndef TESVO_RUN_H_
#define TESVO_RUN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "pair_table.h"
#include "platform.h"
#include "printer.h"
#include "settings.h"

namespace tesvo {

// A command line that cannot run: its error line (when `format` is not
// empty; `argument` fills its one "%s" when `hasArgument`), then the usage
// text.
struct UsageError {
  bool failed = false;
  std::string format;
  std::string argument;
  bool hasArgument = false;
};

struct ParsedOptions {
  Options options;
  UsageError error;  // when failed, `options` is not to be used
  // The memory for the options was not to be had: the run ends with the
  // line "Error-out of memory!" alone.
  bool outOfMemory = false;
};

// Reads the arguments after the program's name.  Reads no file: the pair
// table of -p= is read by the run.
ParsedOptions parseOptions(const std::vector<std::string>& arguments);

// Prints the error line of `error`, if any, and then the usage text.
void printUsage(Platform& system, Printer& output, const UsageError& error);

// The rows of `table`, in order, none of whose pairs is marked in
// `foundPairs`.
std::vector<std::string> rowsNotFound(const PairTable& table,
                                      const std::vector<uint8_t>& foundPairs);

// The closing lines of a run with pairs from a table: "not found: ROW" for
// each row, in order, none of whose pairs is marked in `foundPairs`.
void printNotFound(Printer& output, const PairTable& table,
                   const std::vector<uint8_t>& foundPairs);

// The whole run over `arguments` (those after the program's name), on
// `system`: reads the options, walks the current folder (or works on the
// list) and prints the closing count.  An argument that the bytes cannot
// hold exactly is a command-line error naming it.  The result is the
// process exit code; output that could not be written makes it 1.  A
// caught ending signal stops the walk and, once the lines are out, ends
// the process as that signal would.
int runArguments(Platform& system, const std::vector<Argument>& arguments);

}  // namespace tesvo

#endif  // TESVO_RUN_H_
