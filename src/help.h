// What the tool says about itself: the help text and the version line.
#ifndef TESVO_HELP_H_
#define TESVO_HELP_H_

#include <string>
#include <vector>

#include "platform.h"

namespace tesvo {

// What an argument list asks for besides a run.
enum class Request {
  kRun,
  kHelp,     // -h, /h, /? (either case) anywhere; --help as the only argument
  kVersion,  // -V, /V (either case) anywhere; --version as the only argument
};

// The first help or version argument of `arguments`, or kRun.  None of
// these arguments has a meaning of its own otherwise: each was an illegal
// option, or a FROM without a TO.
Request requestOf(const std::vector<std::string>& arguments);

// The help text, each line ending in a line feed: the two forms of the
// command, one line for each option with its meaning and default, the exit
// codes, a few examples quoted for the system's shell, and where to read
// the rest.
std::string helpText(const Platform& system);

// "tesvo VERSION", the version the packages carry.
std::string versionLine();

}  // namespace tesvo

#endif  // TESVO_HELP_H_
