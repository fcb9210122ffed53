/*
 * Tells a request for help or the version from a run, and builds the texts that answer it. The
 * option lines are generated from one table, while usage, exit codes and examples are written out
 * in place. The program's name and the quoting of arguments come from the Platform passed in.
 * Nothing is printed here: each text is returned as a new string.
 */
#include "help.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "mask.h"

#ifndef TESVO_VERSION
#error "the build defines TESVO_VERSION, the project's version"
#endif

namespace tesvo {

namespace {

// One line of the help for each option, in the order of the man page.
// An option is added here with one line; the man page's synopsis and each
// shell's completion name it too (tests/test_help.py checks that the help
// names every option of the synopsis, tests/test_completion.py that the
// completions offer every option of the help).
struct OptionHelp {
  const char* form;
  const char* meaning;
  const char* byDefault;  // nullptr: none to tell
};
// The defaults of -m and -x are named constants, not copies of their text, so the help follows a
// change to them.
constexpr OptionHelp kOptionHelp[] = {
    {"-n", "dry run: the whole run, but no file is written", "off"},
    {"-d", "show each change as a diff (coloured on a terminal)", "off"},
    {"-t", "keep the times of rewritten files", "off"},
    {"-w", "every occurrence, not only whole identifiers", "off"},
    {"-c", "each pair in snake, SCREAMING, Pascal, camel case too", "off"},
    {"-s", "the exit code tells the outcome, see below", "off"},
    {"-q", "quiet: no mask or folder lines, whole paths in skips", "off"},
    {"-r", "rename the selected files and the folders below too", "off"},
    {"-e", "FROM a PCRE2 pattern, TO a template ($1, ${name})", "off"},
    {"-y", "durable: journal and files synced, a power loss undoable", "off"},
    {"-m=MASK", "the file mask, ;-separated", kDefaultMask},
    {"-x=NAMES", "names left out, ;-separated", kDefaultLeftOut},
    {"-f=FILE", "the files listed in FILE (-: standard input)", "the walk"},
    {"-p=TABLE", "FROM TAB TO pairs from TABLE (-: standard input)", "FROM TO"},
    {"-j=N", "rewrite files on N threads, 1 to 256",
     "one per processor, eight with -y"},
    {"-k=LIST", "only in LIST of code;comments;strings", "everywhere"},
    {"-o=FMT", "the output format: text, or json (JSON Lines)", "text"},
    {"-u", "undo the last run here (takes -n, -d, -s, -q, -y, -j=)", nullptr},
    {"-h", "this help (also /?, and --help alone)", nullptr},
    {"-V", "the version (also --version alone)", nullptr},
};

// The longest form now has eight characters (-x=NAMES) and gets two blanks after it; one of ten or
// more would get a single blank and push its meaning out of line.
constexpr size_t kFormWidth = 10;

// `letter` must be lower case, as the upper case form is computed from it: 'h' - 'a' + 'A' is 'H'.
// The length is tested first, so an empty argument is not indexed.
bool isLetterOption(const std::string& argument, char letter) {
  return argument.size() == 2 && (argument[0] == '-' || argument[0] == '/') &&
         (argument[1] == letter || argument[1] == letter - 'a' + 'A');
}

}  // namespace

Request requestOf(const std::vector<std::string>& arguments) {
  // The long names count only alone, because a doubled dash otherwise escapes a string: beside
  // another argument, --help stands for the string -help.
  if (arguments.size() == 1) {
    if (arguments[0] == "--help") return Request::kHelp;
    if (arguments[0] == "--version") return Request::kVersion;
  }
  // The first match wins: -V -h asks for the version, -h -V for the help.
  for (const std::string& argument : arguments) {
    if (isLetterOption(argument, 'h') || argument == "/?")
      return Request::kHelp;
    if (isLetterOption(argument, 'v')) return Request::kVersion;
  }
  return Request::kRun;
}

std::string helpText(const Platform& system) {
  const std::string name = system.programName();
  // On a POSIX shell -m=*.cc;*.hh comes out as '-m=*.cc;*.hh', so that a pasted example is not
  // split at the semicolon.
  auto example = [&](std::initializer_list<const char*> arguments,
                     const char* what) {
    std::string line = "  " + name;
    for (const char* argument : arguments)
      line += " " + system.shellArgument(argument);
    return line + "\n      " + what + "\n";
  };
  std::string text =
      versionLine() +
      ": replace a string in every file under the current folder whose\n"
      "name matches the mask, each changed file rewritten in place.\n"
      "\n"
      "usage: " +
      name +
      " [OPTION]... FROM TO\n"
      "       " +
      name +
      " [OPTION]... -p=TABLE\n"
      "       " +
      name +
      " [-n] [-d] [-s] [-q] [-y] [-j=N] -u\n"
      "\n"
      "Options may start with - or / and be upper case; the toggles (no =)\n"
      "switch their setting at each appearance.  A string that starts with\n"
      "- or / is written with it doubled (--x is the string -x).\n";
  for (const OptionHelp& option : kOptionHelp) {
    std::string line = "  " + std::string(option.form);
    // Pads to 12 characters: a line with -n has 4 and gets 8 blanks. The comparison guards the
    // unsigned subtraction, which would wrap to a huge count for a long form.
    line.append(line.size() < kFormWidth + 2 ? kFormWidth + 2 - line.size() : 1,
                ' ');
    line += option.meaning;
    // A null pointer must not reach the string's operator+; -u, -h and -V end after their meaning.
    if (option.byDefault != nullptr)
      line += std::string(" (default: ") + option.byDefault + ")";
    text += line + "\n";
  }
  text +=
      "\n"
      "Exit codes:\n"
      "  0  the run went through, whatever happened to single files; with -s:\n"
      "     a file was rewritten (with -n: would be) and nothing failed\n"
      "  1  the command line was wrong, the current folder, the list or the "
      "table\n"
      "     could not be read or used, or standard output could not be "
      "written\n"
      "  2  with -s: no file was rewritten and nothing failed\n"
      "  3  with -s: a file or folder failed, or with -r a name was left "
      "alone\n"
      "\n"
      "Examples:\n" +
      example({"old_name", "new_name"},
              "rename an identifier in *.c *.cpp *.h *.asm *.inc") +
      example({"-n", "-d", "-m=*.cc;*.hh", "Foo", "Bar"},
              "show the change as a patch, write nothing") +
      example({"-w", "#include <old/", "#include <new/"},
              "plain search, texts with blanks") +
      "\n"
      "man tesvo tells the rest.\n";
  return text;
}

// The std::string comes first because two literals cannot be joined with +.
std::string versionLine() { return std::string("tesvo ") + TESVO_VERSION; }

}  // namespace tesvo
