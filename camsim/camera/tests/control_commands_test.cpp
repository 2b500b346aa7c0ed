// The control channel's commands: their replies, what they arm in the camera, and the lines
// they refuse.
#include <gtest/gtest.h>

#include "camera_fixture.h"
#include "control_commands.h"

namespace camsim::camera {
namespace {

// Each test gets a fresh camera holding two pictures with room for four, so the counts expected
// below start from 2 and nothing armed in one test reaches another.
class ControlTest : public ::testing::Test {
 protected:
  // Keeps only the reply text; a test that needs the quit flag calls RunControlCommand itself.
  std::string Run(std::string_view line) { return RunControlCommand(*model_, line).reply; }
  std::unique_ptr<CameraModel> model_ = test::MakeCamera(2, 4);
};

TEST_F(ControlTest, PicturesAndMemory) {
  EXPECT_EQ(Run("count"), "OK 2");
  EXPECT_EQ(Run("add"), "OK 3");
  EXPECT_EQ(Run("add 2"), "ERR full");  // one fits, the second does not
  // The refused "add 2" is not rolled back: the picture that fitted stays, taking the count from 3
  // to 4.
  EXPECT_EQ(model_->Count(), 4);
  EXPECT_EQ(Run("erase last"), "OK 3");
  EXPECT_EQ(Run("limit 10"), "OK");
  // A trailing carriage return is tolerated, so a client ending its lines with CR LF works. Three
  // pictures plus two gives 5, under the new limit of 10.
  EXPECT_EQ(Run("add 2\r"), "OK 5");
  EXPECT_EQ(Run("erase all"), "OK 0");
  // Erasing from an empty camera is not an error; it reports the count, still 0.
  EXPECT_EQ(Run("erase last"), "OK 0");
  // Zero is a valid limit and makes even an empty camera full.
  EXPECT_EQ(Run("limit 0"), "OK");
  EXPECT_EQ(Run("add"), "ERR full");
}

TEST_F(ControlTest, ConnectionAndFlags) {
  EXPECT_EQ(Run("unplug"), "OK");
  EXPECT_FALSE(model_->Plugged());
  EXPECT_EQ(Run("plug"), "OK");
  EXPECT_TRUE(model_->Plugged());
  EXPECT_EQ(Run("mirror 1"), "OK");
  EXPECT_TRUE(model_->Mirror());
  EXPECT_EQ(Run("mirror 0"), "OK");
  EXPECT_FALSE(model_->Mirror());
  EXPECT_EQ(Run("full 1"), "OK");
  EXPECT_TRUE(model_->FullFault());
  EXPECT_EQ(Run("speed 9600"), "OK");
  EXPECT_EQ(model_->Speed(), 9600);
}

TEST_F(ControlTest, StillChannelFaultsAreArmed) {
  EXPECT_EQ(Run("busy 1"), "OK");
  EXPECT_EQ(Run("status 5 1"), "OK");
  // Overrides queue up instead of replacing each other: "busy 1" put in one status of 1, "status 5
  // 1" one status of 5 behind it. Each take removes one, so the third finds nothing.
  EXPECT_EQ(model_->TakeStatusOverride(), std::optional<std::uint8_t>(1));
  EXPECT_EQ(model_->TakeStatusOverride(), std::optional<std::uint8_t>(5));
  EXPECT_EQ(model_->TakeStatusOverride(), std::nullopt);
  EXPECT_EQ(Run("size-field 4294967295"), "OK");
  // The largest 32-bit value must pass unclipped; one more is among the refused lines in the last
  // test.
  EXPECT_EQ(model_->TakeSizeField(), std::optional<std::uint32_t>(0xFFFFFFFFu));
  EXPECT_EQ(Run("info-byte 160"), "OK");
  EXPECT_EQ(model_->TakeInfoByte(), std::optional<std::uint8_t>(160));
  EXPECT_EQ(Run("pipe truncate 100"), "OK");
  EXPECT_EQ(model_->TakePipeFault().bytes, 100U);
  EXPECT_EQ(Run("pipe corrupt"), "OK");
  EXPECT_EQ(model_->TakePipeFault().kind, PipeFault::Kind::Corrupt);
  EXPECT_EQ(Run("pipe disconnect"), "OK");
  EXPECT_EQ(model_->TakePipeFault().kind, PipeFault::Kind::Disconnect);
  // Taking a fault disarms it, so each one armed above hits a single transfer.
  EXPECT_EQ(model_->TakePipeFault().kind, PipeFault::Kind::None);
  EXPECT_EQ(Run("fail-ioctl 1"), "OK");
  EXPECT_TRUE(model_->TakeIoctlFailure());
  EXPECT_FALSE(model_->TakeIoctlFailure());
}

TEST_F(ControlTest, CountersAndSerialLog) {
  EXPECT_EQ(Run("requests"), "OK 0");
  // With nothing recorded the reply is a bare OK, without a trailing space.
  EXPECT_EQ(Run("last-control"), "OK");
  const std::vector<std::uint8_t> input = {0x01, 0x2C, 0x01, 0, 0, 6, 0, 0, 0};
  model_->NoteControlRequest(input);
  model_->NoteControlRequest(input);
  EXPECT_EQ(Run("requests"), "OK 2");
  // Bytes print as two lower-case hex digits each, without separators: 0x01, 0x2C, 0x01 becomes
  // 012c01.
  EXPECT_EQ(Run("last-control"), "OK 012c01000006000000");
  EXPECT_EQ(Run("reset-counters"), "OK");
  EXPECT_EQ(Run("requests"), "OK 0");

  EXPECT_EQ(Run("serial-log"), "OK");
  const std::uint8_t fa = 0xFA, fc[2] = {0xFC, 0x03};
  model_->LogSerial(9600, {&fa, 1});
  model_->LogSerial(38400, fc);
  // Each logged call is one entry, its speed before the colon and its bytes joined after it.
  EXPECT_EQ(Run("serial-log"), "OK 9600:fa 38400:fc03");
  EXPECT_EQ(Run("serial-log clear"), "OK");
  EXPECT_EQ(Run("serial-log"), "OK");

  struct Mode {
    const char* name;
    SerialBehaviour behaviour;
  };
  for (const Mode& m : {Mode{"silent", SerialBehaviour::Silent}, Mode{"garbage", SerialBehaviour::Garbage},
                        Mode{"short-fa", SerialBehaviour::ShortFa}, Mode{"pieces", SerialBehaviour::Pieces},
                        Mode{"normal", SerialBehaviour::Normal}}) {
    EXPECT_EQ(Run(std::string("serial ") + m.name), "OK");
    EXPECT_EQ(model_->Behaviour(), m.behaviour) << m.name;
  }
  EXPECT_EQ(Run("live-length 4294967295"), "OK");
  EXPECT_EQ(model_->TakeLiveLength(), std::optional<std::uint32_t>(0xFFFFFFFFu));
}

TEST_F(ControlTest, QuitAndRefusedLines) {
  // The command only raises a flag in its result; the model stays usable, as the next line shows.
  EXPECT_TRUE(RunControlCommand(*model_, "quit").quit);
  EXPECT_FALSE(RunControlCommand(*model_, "count").quit);
  for (const char* line : {"", "   ", "bogus", "add x", "add -1", "add 1 2", "limit -1", "mirror 2", "full",
                           "busy 1x", "status 256 1", "status 1", "size-field 4294967296", "info-byte 256",
                           "pipe", "pipe truncate", "pipe corrupt 1", "pipe explode", "fail-ioctl",
                           "serial loud", "speed 0", "live-length -5", "erase some", "count 1", "quit now",
                           "serial-log all", "COUNT"}) {
    // Searching backwards from position 0 makes this a prefix test.
    EXPECT_EQ(Run(line).rfind("ERR ", 0), 0U) << "'" << line << "'";
  }
  // Refused lines must leave the camera untouched: "add 1 2" stored nothing and "mirror 2" set no
  // flag.
  EXPECT_EQ(model_->Count(), 2);
  EXPECT_FALSE(model_->Mirror());
}

}  // namespace
}  // namespace camsim::camera
