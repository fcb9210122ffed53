// The quotes of the help's examples: each argument as the system's shell
// reads it back.
#include <gtest/gtest.h>

#include <string>

#include "platform.h"

namespace tesvo {
namespace {

TEST(HelpTest, ArgumentsAreQuotedOnlyWhereTheShellNeedsIt) {
  const Platform& system = nativePlatform();
  const bool windows = system.separator() == '\\';
  struct Case {
    const char* text;
    const char* posix;
    const char* windows;
  };
  const Case cases[] = {
      {"old_name", "old_name", "old_name"},
      {"-m=*.cc;*.hh", "'-m=*.cc;*.hh'", "-m=*.cc;*.hh"},
      {"#include <old/", "'#include <old/'", "\"#include <old/\""},
      // A POSIX shell ends the quotes for a quote of the text's own.
      {"it's", "'it'\\''s'", "\"it's\""},
      {"", "''", "\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows ? c.windows : c.posix, system.shellArgument(c.text))
        << c.text;
  }
}

}  // namespace
}  // namespace tesvo
