// zrcap run as a user runs it: the program, its exit status, its summary and the file it
// leaves, read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "probe.h"

namespace {

using namespace zrcap_test;

std::map<std::string, std::string> Summary(const std::string& text) { return Fields(text, ": "); }

long Number(std::map<std::string, std::string>& fields, const std::string& name) {
  EXPECT_TRUE(fields.count(name)) << "summary has no '" << name << "'";
  return fields.count(name) ? std::stol(fields[name]) : -1;
}

struct Capture {
  const char* name;
  const char* format;
  const char* size;
  const char* extension;
  const char* pixfmt;
  int width, height;
};

class ZrcapRun : public ::testing::TestWithParam<Capture> {
 protected:
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe/ffmpeg missing (scripts/bootstrap installs them)";
  }
};

// Five seconds of the simulated camera in real time, as the capture client's user sees it.
TEST_P(ZrcapRun, FiveSecondsIntoAFileAPlayerOpens) {
  const Capture c = GetParam();
  std::string file = TempPath(std::string(c.name) + c.extension);
  int status = -1;
  std::string out = Shell(std::string(ZRCAP_EXE) + " --quiet -t 5 -f " + c.format + " -s " + c.size + " -o " + file,
                        &status);
  ASSERT_EQ(status, 0) << out;
  auto summary = Summary(out);
  const long frames = Number(summary, "frames");
  EXPECT_GT(frames, 0) << out;
  EXPECT_EQ(Number(summary, "written"), frames) << out;
  EXPECT_EQ(Number(summary, "errors"), 0) << out;
  EXPECT_EQ(Number(summary, "resets"), 0) << out;
  // Picture numbers count stream time in frame periods from the first frame.
  EXPECT_EQ(Number(summary, "first picture"), 1) << out;
  EXPECT_GE(Number(summary, "last picture"), frames) << out;

  auto facts = Probe(file);
  EXPECT_EQ(facts["width"], std::to_string(c.width));
  EXPECT_EQ(facts["height"], std::to_string(c.height));
  EXPECT_EQ(facts["pix_fmt"], c.pixfmt);
  EXPECT_EQ(facts["nb_read_frames"], std::to_string(frames));

  // The camera's moving scene, not a blank picture: the first frame has many distinct values.
  std::vector<uint8_t> first = Decode(file, "gray", 1);
  ASSERT_EQ(first.size(), static_cast<size_t>(c.width * c.height));
  std::vector<bool> seen(256, false);
  for (uint8_t v : first) seen[v] = true;
  EXPECT_GT(std::count(seen.begin(), seen.end(), true), 32);
}

INSTANTIATE_TEST_SUITE_P(Formats, ZrcapRun,
                         ::testing::Values(Capture{"rgb24_qvga", "rgb24", "320x240", ".avi", "bgr24", 320, 240},
                                           Capture{"iyuv_qcif", "iyuv", "176x144", ".y4m", "yuv420p", 176, 144}),
                         [](const auto& param) { return std::string(param.param.name); });

// A transfer error mid-run: the driver resets the stream and the capture goes on.
TEST(ZrcapFaults, TransferErrorIsRecoveredAndCounted) {
  int status = -1;
  std::string file = TempPath("transfer_error.avi");
  std::string out = Shell(std::string(ZRCAP_EXE) + " --quiet -t 5 --fault transfer-error@2s -o " + file, &status);
  ASSERT_EQ(status, 0) << out;
  auto summary = Summary(out);
  EXPECT_EQ(Number(summary, "faults played"), 1) << out;
  EXPECT_EQ(Number(summary, "resets"), 1) << out;
  EXPECT_GT(Number(summary, "frames after faults"), 0) << out;
  EXPECT_EQ(Number(summary, "written"), Number(summary, "frames")) << out;
  if (HaveFfmpeg()) {
    EXPECT_EQ(Probe(file)["nb_read_frames"], summary["frames"]);
  }
}

TEST(ZrcapCommandLine, BadOptionsAndHelp) {
  int status = -1;
  std::string out = Shell(std::string(ZRCAP_EXE) + " --size 320by240 2>&1", &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("zrcap: --size wants WIDTHxHEIGHT"), std::string::npos) << out;
  out = Shell(std::string(ZRCAP_EXE) + " --help", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("usage: zrcap"), std::string::npos);
}

}  // namespace
