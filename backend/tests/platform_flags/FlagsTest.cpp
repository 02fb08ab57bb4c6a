/*
 * Checks the flag parser over a table of argument lists, each run against one boolean flag named
 * v, and then the usage text. A case gives the arguments and the outcome, the message and, for an
 * accepted line, the value the flag ends with.
 */
#include "platform/flags/Flags.hpp"

#include <gtest/gtest.h>

using platform::flags::Outcome;

namespace {

struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  // Compared just for Outcome::Ok; the Help and Error cases carry false as a filler, even where a
  // -v came before the failing argument.
  bool value;
  std::string message;
};

class FlagsTable : public ::testing::TestWithParam<Case> {};

TEST_P(FlagsTable, ParsesLeftToRight) {
  const Case& c = GetParam();
  // Built anew for each case because Parse writes the result into the vector, so a shared one
  // would carry a true value into the next case.
  std::vector<platform::flags::BoolFlag> flags = {{"v", "release information", false}};
  auto r = platform::flags::Parse(flags, c.args);
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.message, c.message);
  if (c.outcome == Outcome::Ok) {
    EXPECT_EQ(flags[0].value, c.value);
  }
}

// Parsing ends at the first argument that is no flag: {"run", "-v"} leaves v false, and {"-v",
// "run", "-x"} succeeds since -x is not looked at. A later setting replaces an earlier one, so
// {"-v", "-v=False"} gives false.
INSTANTIATE_TEST_SUITE_P(
    Arguments, FlagsTable,
    ::testing::Values(Case{{}, Outcome::Ok, false, ""}, Case{{"-v"}, Outcome::Ok, true, ""},
                      Case{{"--v"}, Outcome::Ok, true, ""}, Case{{"-v=t"}, Outcome::Ok, true, ""},
                      Case{{"--v=TRUE"}, Outcome::Ok, true, ""}, Case{{"-v", "-v=False"}, Outcome::Ok, false, ""},
                      Case{{"-v=0"}, Outcome::Ok, false, ""}, Case{{"run", "-v"}, Outcome::Ok, false, ""},
                      Case{{"--", "-v"}, Outcome::Ok, false, ""}, Case{{"-", "-v"}, Outcome::Ok, false, ""},
                      Case{{"-v", "run", "-x"}, Outcome::Ok, true, ""}, Case{{"-h"}, Outcome::Help, false, ""},
                      Case{{"-help"}, Outcome::Help, false, ""}, Case{{"--h"}, Outcome::Help, false, ""},
                      Case{{"-v", "--help"}, Outcome::Help, false, ""},
                      Case{{"-x"}, Outcome::Error, false, "flag provided but not defined: -x"},
                      Case{{"-V"}, Outcome::Error, false, "flag provided but not defined: -V"},
                      Case{{"-v", "-x"}, Outcome::Error, false, "flag provided but not defined: -x"},
                      Case{{"-x=1"}, Outcome::Error, false, "flag provided but not defined: -x"},
                      Case{{"-v=maybe"}, Outcome::Error, false, "invalid boolean value \"maybe\" for -v: parse error"},
                      Case{{"-v="}, Outcome::Error, false, "invalid boolean value \"\" for -v: parse error"},
                      Case{{"-v=yes"}, Outcome::Error, false, "invalid boolean value \"yes\" for -v: parse error"},
                      Case{{"---v"}, Outcome::Error, false, "bad flag syntax: ---v"},
                      Case{{"-=1"}, Outcome::Error, false, "bad flag syntax: -=1"},
                      Case{{"--=x"}, Outcome::Error, false, "bad flag syntax: --=x"}),
    [](const ::testing::TestParamInfo<Case>& param) { return "case" + std::to_string(param.index); });

TEST(FlagsUsage, TwoLinesWithTab) {
  std::vector<platform::flags::BoolFlag> flags = {{"v", "release information", false}};
  EXPECT_EQ(platform::flags::Usage("./webserver", flags), "Usage of ./webserver:\n  -v\trelease information\n");
}

}  // namespace
