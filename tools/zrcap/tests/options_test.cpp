// The command line: what a user types is understood, and mistakes are named clearly.
#include <gtest/gtest.h>

#include "options.h"

namespace {

using zrcap::FaultPlan;
using zrcap::Options;
using zrcap::ParseOptions;
using zrcap::PixelFormat;

// Cuts the line at spaces, so "-o cap.avi" gives two arguments. There is no quoting, which means a
// value in these tests cannot itself hold a space.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> args;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    // An empty piece, as between two spaces in a row, is dropped instead of becoming an empty
    // argument.
    if (end > at) args.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// The options have to fit together as well as parse: iyuv goes with a .y4m name, and both faults
// fall before the capture ends at 2.5 seconds. Times appear in three spellings: 2.5s, 1500ms and a
// bare 2.
TEST(Options, FullCommandLine) {
  auto r = ParseOptions(Split("-o cap.y4m --size 176x144 --format iyuv --queue 6 --seconds 2.5s --sensor 12 "
                              "--firmware 2000-08-13 --fault transfer-error@1500ms --fault unplug@2 "
                              "--set brightness=140 --set whitebalance=auto --unthrottled --time-scale 4 "
                              "--no-clock --usbdi 0x200 --png frames --quiet"));
  ASSERT_EQ(r.error, "");
  const Options& o = r.options;
  EXPECT_EQ(o.output, "cap.y4m");
  EXPECT_EQ(o.width, 176);
  EXPECT_EQ(o.height, 144);
  EXPECT_EQ(o.format, PixelFormat::Iyuv);
  EXPECT_EQ(o.queue, 6);
  EXPECT_DOUBLE_EQ(o.seconds, 2.5);
  EXPECT_EQ(o.sensor, 12);
  EXPECT_EQ(o.fwYear, 2000);
  EXPECT_EQ(o.fwMonth, 8);
  EXPECT_EQ(o.fwDay, 13);
  // ASSERT rather than EXPECT, because the elements are indexed next and a short list must end the
  // test here.
  ASSERT_EQ(o.faults.size(), 2u);
  EXPECT_EQ(o.faults[0].kind, FaultPlan::Kind::TransferError);
  EXPECT_DOUBLE_EQ(o.faults[0].atSeconds, 1.5);
  EXPECT_EQ(o.faults[1].kind, FaultPlan::Kind::Unplug);
  EXPECT_DOUBLE_EQ(o.faults[1].atSeconds, 2.0);
  ASSERT_EQ(o.settings.size(), 2u);
  EXPECT_EQ(o.settings[0].name, "brightness");
  EXPECT_EQ(o.settings[0].value, 140);
  EXPECT_TRUE(o.settings[1].automatic);
  EXPECT_TRUE(o.unthrottled);
  EXPECT_DOUBLE_EQ(o.timeScale, 4);
  EXPECT_FALSE(o.masterClock);
  EXPECT_EQ(o.usbdiVersion, 0x200u);
  EXPECT_EQ(o.pngDirectory, "frames");
  EXPECT_TRUE(o.quiet);
}

TEST(Options, DefaultsAndFrameCount) {
  auto r = ParseOptions({});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.width, 320);
  EXPECT_EQ(r.options.height, 240);
  EXPECT_EQ(r.options.format, PixelFormat::Rgb24);
  EXPECT_DOUBLE_EQ(r.options.seconds, 5);
  // A frame count alone has no time limit; with both, either ends the capture.
  r = ParseOptions({"--frames=30"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.frames, 30);
  // The frame count replaces the default of 5 seconds with 0, which stands for no time limit.
  EXPECT_DOUBLE_EQ(r.options.seconds, 0);
  r = ParseOptions({"-n", "30", "-t", "2"});
  EXPECT_DOUBLE_EQ(r.options.seconds, 2);
  EXPECT_TRUE(ParseOptions({"--help"}).options.help);
  EXPECT_NE(zrcap::HelpText().find("--fault KIND@TIME"), std::string::npos);
}

// One command line that must be refused. Only a fragment of the message is compared, so the
// wording around it may change.
struct Bad {
  const char* line;
  const char* says;  // part of the error
};

class BadCommandLine : public ::testing::TestWithParam<Bad> {};

// A line accepted by mistake fails here too: its error is empty, and the fragment is not found in
// it.
TEST_P(BadCommandLine, IsRefusedWithAClearError) {
  auto r = ParseOptions(Split(GetParam().line));
  EXPECT_NE(r.error.find(GetParam().says), std::string::npos) << "error was: '" << r.error << "'";
}

// Some cases are wrong only in combination: unplug@3s lies past the 2 seconds of -t, 175 is an odd
// width for iyuv, and cap.y4m meets the default rgb24, which wants *.avi. The tests are named by
// position (case0, case1), since gtest names cannot hold the spaces and dashes of a command line;
// a case inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Errors, BadCommandLine,
    ::testing::Values(Bad{"--bogus", "unknown option '--bogus'"}, Bad{"--size", "--size needs a value"},
                      Bad{"--size 320", "WIDTHxHEIGHT"}, Bad{"--size 8x8", "outside 16x16"},
                      Bad{"--size 320xabc", "WIDTHxHEIGHT"}, Bad{"--format mjpeg", "neither rgb24 nor iyuv"},
                      Bad{"--queue 0", "--queue wants 1 to 64"}, Bad{"--queue 3x", "--queue wants 1 to 64"},
                      Bad{"--seconds -1", "--seconds wants a time above 0"}, Bad{"--frames 0", "--frames wants"},
                      Bad{"--sensor 64", "--sensor wants"}, Bad{"--firmware 2000/08/15", "YYYY-MM-DD"},
                      Bad{"--fault meltdown@1s", "unknown fault 'meltdown'"},
                      Bad{"--fault unplug", "KIND@TIME"}, Bad{"--fault unplug@soon", "KIND@TIME"},
                      Bad{"-t 2 --fault unplug@3s", "after the capture ends"},
                      Bad{"--set brightness", "NAME=VALUE"}, Bad{"--set hue=3", "unknown property 'hue'"},
                      Bad{"--set gamma=high", "not a number"}, Bad{"--set gamma=auto", "only whitebalance and exposure"},
                      Bad{"--usbdi 0x100", "0x200 or 0x300"}, Bad{"--time-scale 0", "--time-scale wants"},
                      Bad{"--quiet=1", "--quiet takes no value"},
                      Bad{"--format iyuv --size 175x144", "even width and height"},
                      Bad{"--format iyuv -o cap.avi", "*.y4m"}, Bad{"-o cap.y4m", "*.avi"}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

}  // namespace
