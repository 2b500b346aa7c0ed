// Option values of the tools: numbers in range, sizes, and what is refused.
#include <gtest/gtest.h>

#include "command_line.h"

namespace camsim {
namespace {

TEST(CommandLine, NumbersAndSizes) {
  struct IntCase {
    const char* text;
    bool ok;
    int value;
  };
  for (const IntCase& c : {IntCase{"8", true, 8}, IntCase{"08", true, 8}, IntCase{"0x6C", true, 0x6C},
                           IntCase{"0x", false, 0}, IntCase{"9", false, 0}, IntCase{"-1", false, 0},
                           IntCase{"3x", false, 0}, IntCase{"", false, 0}}) {
    // A value no case expects, so the second check shows that a refused text leaves the caller's
    // variable alone.
    int value = -7;
    // The upper limit is 8, except for 0x6C (108), which gets 208. The "9" case expects 0, so its
    // limit stays 8 and it is refused.
    EXPECT_EQ(ParseInt(c.text, 0, 8 + (c.value > 8 ? 200 : 0), value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : -7) << c.text;
  }
  int w = 1, h = 1;
  EXPECT_TRUE(ParseSize("352x288", w, h));
  EXPECT_EQ(w, 352);
  EXPECT_EQ(h, 288);
  // In turn: no height, a zero width, text after the height, a width above 4096, and a negative
  // width.
  for (const char* bad : {"352", "0x288", "352x288x", "5000x10", "-16x16"}) EXPECT_FALSE(ParseSize(bad, w, h)) << bad;
  EXPECT_EQ(w, 352);
}

TEST(CommandLine, OptionsFlagsAndArguments) {
  int quality = 2;
  bool mirror = false;
  CommandLineForm form;
  form.tool = "t";
  form.usage = "";
  form.arguments = 2;
  form.values["--quality"] = [&](const char* v) { return ParseInt(v, 0, 8, quality); };
  form.flags["--mirror"] = &mirror;
  std::vector<const char*> args;
  // Options stand between the plain arguments, which must still be collected in order.
  const char* good[] = {"t", "in", "--quality", "5", "--mirror", "out"};
  EXPECT_EQ(ParseCommandLine(6, const_cast<char**>(good), form, args), CommandLineResult::Ok);
  EXPECT_EQ(quality, 5);
  EXPECT_TRUE(mirror);
  ASSERT_EQ(args.size(), 2U);
  EXPECT_STREQ(args[1], "out");

  // The bad lines that test an option carry both required plain arguments, so a wrong argument
  // count cannot be what makes them fail.
  const char* missingValue[] = {"t", "in", "out", "--quality"};
  const char* badValue[] = {"t", "in", "out", "--quality", "9"};
  const char* unknown[] = {"t", "in", "out", "--fast"};
  const char* extra[] = {"t", "in", "out", "more"};
  const char* tooFew[] = {"t", "in"};
  const char* help[] = {"t", "--help"};
  EXPECT_EQ(ParseCommandLine(4, const_cast<char**>(missingValue), form, args), CommandLineResult::Error);
  EXPECT_EQ(ParseCommandLine(5, const_cast<char**>(badValue), form, args), CommandLineResult::Error);
  EXPECT_EQ(ParseCommandLine(4, const_cast<char**>(unknown), form, args), CommandLineResult::Error);
  EXPECT_EQ(ParseCommandLine(4, const_cast<char**>(extra), form, args), CommandLineResult::Error);
  EXPECT_EQ(ParseCommandLine(2, const_cast<char**>(tooFew), form, args), CommandLineResult::Error);
  // Help is returned as soon as it is met, before the missing plain arguments are counted.
  EXPECT_EQ(ParseCommandLine(2, const_cast<char**>(help), form, args), CommandLineResult::Help);
}

}  // namespace
}  // namespace camsim
