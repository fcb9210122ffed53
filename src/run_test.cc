/*
 * Checks parseOptions alone: each test input is a list of argument strings, and the result is read
 * back as a plain value, with no Platform, Printer or file involved. Accepted command lines come
 * first, compared setting by setting. A table of refused ones follows, run through a single loop
 * that compares the whole error.
 */
#include "run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mask.h"

namespace tesvo {
namespace {

using Args = std::vector<std::string>;

// The command line becomes one value; the first fault is its error, with
// the argument it names.
TEST(ParseOptionsTest, TheCommandLineAsAValue) {
  const ParsedOptions plain =
      parseOptions({"-t", "-T", "-w", "-j=12", "old", "new"});
  // Stops the test here on failure, since the options of a failed parse are not to be used.
  ASSERT_FALSE(plain.error.failed);
  const Options& options = plain.options;
  EXPECT_EQ(options.settings.fromText, "old");
  EXPECT_EQ(options.settings.toText, "new");
  EXPECT_FALSE(options.settings.keepTimestamp);  // toggled twice
  EXPECT_FALSE(options.settings.wordSearch);
  EXPECT_EQ(options.settings.jobs, 12);
  EXPECT_EQ(options.mask, splitPatterns(kDefaultMask));
  EXPECT_EQ(options.leftOut, (NameList{".git", ".hg", ".svn"}));
  EXPECT_TRUE(options.fileList.empty());
  EXPECT_TRUE(options.pairFile.empty());

  // The second -m= replaces the first instead of adding to it, the empty -x= clears the default
  // list, and -p= takes the place of both strings.
  const ParsedOptions given = parseOptions(
      {"-m=*.x;;*.y", "-m=*.z;*.w", "-x=", "-f=list", "-p=pairs", "/q"});
  ASSERT_FALSE(given.error.failed);
  EXPECT_EQ(given.options.mask, (NameList{"*.z", "*.w"}));
  EXPECT_TRUE(given.options.leftOut.empty());
  EXPECT_EQ(given.options.fileList, "list");
  EXPECT_EQ(given.options.pairFile, "pairs");
  EXPECT_EQ(given.options.settings.quiet, 1);

  // A doubled prefix makes a string of the rest.
  const ParsedOptions strings = parseOptions({"--x", "//y"});
  ASSERT_FALSE(strings.error.failed);
  EXPECT_EQ(strings.options.settings.fromText, "-x");
  EXPECT_EQ(strings.options.settings.toText, "/y");

  // 255 bytes is the last accepted length; the table below adds one byte to reach 256, which is
  // refused.
  const std::string longest(255, 'a');
  EXPECT_FALSE(parseOptions({longest, longest}).error.failed);

  struct Case {
    Args arguments;
    std::string format;
    std::string argument;  // empty: none
  };
  // No arguments at all is a failure with an empty format, so only the usage text would be
  // printed.
  const Case cases[] = {
      {{}, "", ""},
      {{"a"}, "Error-specify FROM and TO string!", ""},
      {{"a", "b", "c"}, "Error-too many string option : %s", "c"},
      {{longest + "a", "b"},
       "Error-string too long (255 bytes at most) : %s",
       longest + "a"},
      {{"-j=0", "a", "b"},
       "Error-illegal option, N of -j=N is 1 to 256 : %s",
       "-j=0"},
      {{"-j=257", "a", "b"},
       "Error-illegal option, N of -j=N is 1 to 256 : %s",
       "-j=257"},
      {{"-j=", "a", "b"},
       "Error-illegal option, N of -j=N is 1 to 256 : %s",
       "-j="},
      {{"-j=2x", "a", "b"},
       "Error-illegal option, N of -j=N is 1 to 256 : %s",
       "-j=2x"},
      {{"-j", "a", "b"}, "Error-illegal option : %s", "-j"},
      {{"-f=", "a", "b"}, "Error-illegal option : %s", "-f="},
      {{"-", "a", "b"}, "Error-illegal option : %s", "-"},
      {{"-p=t", "a"}, "Error-no FROM or TO string with -p= : %s", "a"},
      {{"-p=-", "-f=-"},
       "Error-only one of -p= and -f= may read standard input!",
       ""},
      {{"-c", "a-b", "c"},
       "Error-not a name for -c (ASCII letters, digits and _, with a letter) : "
       "%s",
       "a-b"},
  };
  for (const Case& c : cases) {
    const ParsedOptions parsed = parseOptions(c.arguments);
    EXPECT_TRUE(parsed.error.failed) << c.format;
    EXPECT_EQ(parsed.error.format, c.format);
    // The flag is derived from the row, so a row cannot expect an argument that is present but
    // empty.
    EXPECT_EQ(parsed.error.hasArgument, !c.argument.empty()) << c.format;
    EXPECT_EQ(parsed.error.argument, c.argument);
  }
}

}  // namespace
}  // namespace tesvo
