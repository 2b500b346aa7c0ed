// The serial commands against the camera simulator on a pseudo-terminal linked as a COM port
// of the Wine prefix.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "camera_protocol.h"
#include "picture_holder.h"
#include "serial_port.h"
#include "sim_client.h"

namespace {

// "<speed>:<hex>" records as one "<speed>:<byte>" entry per byte: the camera may read two
// requests in one go when it is slow, which must not change what the tests compare.
std::vector<std::string> PerByte(const std::vector<std::string>& records) {
  std::vector<std::string> bytes;
  for (const std::string& r : records) {
    const auto colon = r.find(':');
    if (colon == std::string::npos) {
      bytes.push_back(r);  // not a record: kept whole so the comparison shows it
      continue;
    }
    for (std::size_t i = colon + 1; i + 2 <= r.size(); i += 2) {
      bytes.push_back(r.substr(0, colon + 1) + r.substr(i, 2));
    }
  }
  return bytes;
}

// What the camera (or the decoy) received, oldest first.
std::vector<std::string> SerialLog(int port = 0) {
  std::istringstream in(SimOk("serial-log", port));
  std::vector<std::string> records;
  for (std::string r; in >> r;) records.push_back(r);
  return PerByte(records);
}

std::vector<std::string> Sent(const std::vector<std::string>& records) { return PerByte(records); }

using SerialLinkTest = SimTest;

TEST_F(SerialLinkTest, PortsThatCannotBeOpenedFailBeforeAnythingIsSent) {
  struct Case {
    int port;
    DWORD error;  // 0: whatever the system says
    LinkResult result;
  } cases[] = {{Sim().missingPort, ERROR_FILE_NOT_FOUND, kLinkPortMissing},
               {Sim().busyPort, ERROR_ACCESS_DENIED, kLinkPortBusy},
               {Sim().notSerialPort, 0, kLinkPortError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    DWORD error = 0;
    EXPECT_EQ(OpenComPort(static_cast<std::uint16_t>(c.port), 38400, error), INVALID_HANDLE_VALUE);
    if (c.error != 0) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_NE(error, 0u);
    }
    settings_.port = static_cast<std::uint16_t>(c.port);
    std::uint32_t count = 99;
    EXPECT_EQ(QueryPictureCount(&count), c.result);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(TakePicture(), c.result);
  }
  EXPECT_TRUE(SerialLog().empty());
}

TEST_F(SerialLinkTest, PictureCountInEveryReplyForm) {
  const int expected = SimNumber("count");
  for (const char* mode : {"normal", "short-fa", "pieces"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(SimCommand(std::string("serial ") + mode), "OK");
    ASSERT_EQ(SimCommand("serial-log clear"), "OK");
    std::uint32_t count = 0;
    EXPECT_EQ(QueryPictureCount(&count), kLinkOk);
    EXPECT_EQ(count, static_cast<std::uint32_t>(expected));
    // One attempt each: the short form is taken after its idle timeout, the pieces complete at 5.
    EXPECT_EQ(SerialLog(), Sent({"38400:fa"}));
  }
}

TEST_F(SerialLinkTest, NoValidReplyCostsEveryAttempt) {
  // The camera makes its live frame once, slowly: done here first so no late request of a
  // timed-out attempt reaches the log of the next step.
  settings_.rxTimeout = 2000;
  PictureHolder warmUp;
  ASSERT_EQ(ReadLiveFrame(warmUp), kLinkOk);
  settings_.rxTimeout = 60;
  for (const char* mode : {"silent", "garbage"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(SimCommand(std::string("serial ") + mode), "OK");
    ASSERT_EQ(SimCommand("serial-log clear"), "OK");
    std::uint32_t count = 7;
    EXPECT_EQ(QueryPictureCount(&count), kLinkNotFound);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(SerialLog(), Sent({"38400:fa", "38400:fa", "38400:fa"}));
    EXPECT_EQ(SetLiveMode(1), kLinkNotFound);
    PictureHolder viewfinder;
    EXPECT_EQ(ReadLiveFrame(viewfinder), kLinkNotFound);
    EXPECT_TRUE(viewfinder.Empty());
  }
}

TEST_F(SerialLinkTest, RetryZeroSendsNothing) {
  settings_.retry = 0;
  PictureHolder viewfinder;
  EXPECT_EQ(QueryPictureCount(nullptr), kLinkNotFound);
  EXPECT_EQ(SetCameraSpeed(9600), kLinkNotFound);
  EXPECT_EQ(ErasePictures(1), kLinkNotFound);
  EXPECT_EQ(TakePicture(), kLinkNotFound);
  EXPECT_EQ(SetLiveMode(1), kLinkNotFound);
  EXPECT_EQ(CaptureLiveFrame(), kLinkNotFound);
  EXPECT_EQ(ReadLiveFrame(viewfinder), kLinkNotFound);
  EXPECT_TRUE(viewfinder.Empty());
  EXPECT_TRUE(SerialLog().empty());
}

TEST_F(SerialLinkTest, TakePictureStoresOrIsRefusedAfterOneAttempt) {
  // Storing a picture takes the camera a while: one attempt, long enough to wait for it.
  settings_.retry = 1;
  settings_.rxTimeout = 3000;
  const int before = SimNumber("count");
  EXPECT_EQ(TakePicture(), kLinkOk);
  EXPECT_EQ(SimNumber("count"), before + 1);
  ASSERT_EQ(SimCommand("limit " + std::to_string(before + 1)), "OK");
  ASSERT_EQ(SimCommand("serial-log clear"), "OK");
  settings_.retry = 3;
  EXPECT_EQ(TakePicture(), kLinkMemoryFull);
  EXPECT_EQ(SerialLog(), Sent({"38400:fd"}));
  EXPECT_EQ(SimNumber("count"), before + 1);
  EXPECT_EQ(ErasePictures(1), kLinkOk);
  EXPECT_EQ(SimNumber("count"), before);
}

TEST_F(SerialLinkTest, EraseLastOrAll) {
  ASSERT_GE(SimNumber("add 2"), 2);
  const int before = SimNumber("count");
  EXPECT_EQ(ErasePictures(1), kLinkOk);
  EXPECT_EQ(SimNumber("count"), before - 1);
  EXPECT_EQ(ErasePictures(-1), kLinkOk);
  EXPECT_EQ(SimNumber("count"), 0);
  EXPECT_EQ(SerialLog(), Sent({"38400:fc10", "38400:fc11"}));
  EXPECT_EQ(SimNumber("add 3"), 3);
}

TEST_F(SerialLinkTest, LiveViewSequence) {
  settings_.rxTimeout = 2000;  // the camera makes its first frame before it answers
  PictureHolder viewfinder;
  EXPECT_EQ(SetLiveMode(1), kLinkOk);
  EXPECT_EQ(CaptureLiveFrame(), kLinkOk);
  EXPECT_EQ(ReadLiveFrame(viewfinder), kLinkOk);
  ASSERT_FALSE(viewfinder.Empty());
  EXPECT_EQ(viewfinder.Width(), kViewfinderWidth);
  EXPECT_EQ(viewfinder.Height(), kViewfinderHeight);
  EXPECT_EQ(viewfinder.BitsPerPixel(), 24);
  EXPECT_EQ(SetLiveMode(0), kLinkOk);
  EXPECT_EQ(SerialLog(), Sent({"38400:fe00", "38400:fe03", "38400:fe02", "38400:fe01"}));
}

// The frame comes in 64 pieces a few milliseconds apart, far longer in all than the idle
// timeout: only an idle clock restarted by every byte lets it complete.
// The frame comes in 64 pieces 10 ms apart: longer than the idle time in all, while no gap comes
// near it even on a loaded machine.
TEST_F(SerialLinkTest, IdleTimeoutCountsFromTheLastByte) {
  settings_.rxTimeout = 400;
  settings_.retry = 1;
  ASSERT_EQ(SimCommand("serial pieces"), "OK");
  PictureHolder viewfinder;
  const DWORD start = GetTickCount();
  EXPECT_EQ(ReadLiveFrame(viewfinder), kLinkOk);
  const DWORD took = GetTickCount() - start;
  EXPECT_GT(took, settings_.rxTimeout) << "the frame should have outlasted one idle timeout";
}

TEST_F(SerialLinkTest, FrameDataFillsTheViewfinderOnlyWhenItIsExactlyOnePicture) {
  settings_.rxTimeout = 2000;
  const auto blank = [](const PictureHolder& picture) {
    bool zero = true;
    for (std::uint32_t i = 0; i < picture.ImageBytes(); ++i) zero = zero && picture.Bits()[i] == 0;
    return zero;
  };
  // One byte short of 80 x 60 x 3: the picture is made but stays blank.
  ASSERT_EQ(SimCommand("live-length 14399"), "OK");
  PictureHolder viewfinder;
  ASSERT_EQ(ReadLiveFrame(viewfinder), kLinkOk);
  ASSERT_FALSE(viewfinder.Empty());
  EXPECT_TRUE(blank(viewfinder));
  // The simulator's own frames are exactly one picture: they fill it.
  ASSERT_EQ(ReadLiveFrame(viewfinder), kLinkOk);
  EXPECT_FALSE(blank(viewfinder));
}

// The link works on after a bad frame: the next request gets its own reply.
void ExpectTheCountAnswered() {
  std::uint32_t count = 0;
  EXPECT_EQ(QueryPictureCount(&count), kLinkOk);
  EXPECT_EQ(count, static_cast<std::uint32_t>(SimNumber("count")));
}

TEST_F(SerialLinkTest, LiveFrameLengthBeyondTheBufferIsRefused) {
  settings_.retry = 1;
  for (const char* length : {"4294967295", "524283"}) {
    SCOPED_TRACE(length);
    ASSERT_EQ(SimCommand(std::string("live-length ") + length), "OK");
    PictureHolder viewfinder;
    EXPECT_EQ(ReadLiveFrame(viewfinder), kLinkNotFound);
    EXPECT_TRUE(viewfinder.Empty());
  }
  // A frame that claims more than it sends is incomplete, then the link works on.
  ASSERT_EQ(SimCommand("live-length 100000"), "OK");
  PictureHolder viewfinder;
  EXPECT_EQ(ReadLiveFrame(viewfinder), kLinkNotFound);
  ExpectTheCountAnswered();
}

TEST_F(SerialLinkTest, ARefusedFramesRestDoesNotReachTheNextReply) {
  // The camera goes on sending a frame the link refused at its header; slowly here, so most of
  // it arrives after the refusal. The next request must still get its own reply.
  settings_.retry = 1;
  settings_.rxTimeout = 200;
  ASSERT_EQ(SimCommand("serial pieces"), "OK");
  ASSERT_EQ(SimCommand("live-length 4294967295"), "OK");
  PictureHolder viewfinder;
  EXPECT_EQ(ReadLiveFrame(viewfinder), kLinkNotFound);
  ExpectTheCountAnswered();
}

TEST_F(SerialLinkTest, WaitCameraReadyReturnsOnceTheCameraAnswers) {
  EXPECT_EQ(WaitCameraReady(1000), kLinkOk);
  ASSERT_EQ(SimCommand("serial silent"), "OK");
  ASSERT_EQ(SimCommand("serial-log clear"), "OK");
  settings_.rxTimeout = 20;
  EXPECT_EQ(WaitCameraReady(1), kLinkNotFound);  // at least one query, three attempts
  EXPECT_EQ(SerialLog(), Sent({"38400:fa", "38400:fa", "38400:fa"}));
}

// Ports 1 to 3: a silent device on 1, nothing on 2, the camera on 3 at 38400; configured 9600.
TEST_F(SerialLinkTest, DetectCameraSearchesPortsAndSpeedsThenConnectRestoresBaud) {
  ASSERT_EQ(Sim().decoyPort, 1);
  ASSERT_EQ(Sim().missingPort, 2);
  ASSERT_EQ(Sim().cameraPort, 3);
  settings_.port = 1;
  settings_.userPort = 0;
  settings_.speed = 9600;
  settings_.rxTimeout = 100;
  std::int32_t speed = 0;
  ASSERT_EQ(DetectCamera(speed), kLinkOk);
  EXPECT_EQ(speed, 38400);
  EXPECT_EQ(settings_.port, 3);
  EXPECT_EQ(settings_.speed, 9600);
  // Port 1 as the remembered port, then again in the search: twice at each speed, 2 attempts each.
  const std::vector<std::string> decoy = SerialLog(Sim().decoyControl);
  EXPECT_EQ(decoy, Sent({"9600:fa", "9600:fa", "38400:fa", "38400:fa", "9600:fa", "9600:fa",
                                              "38400:fa", "38400:fa"}));
  EXPECT_EQ(SerialLog(), Sent({"9600:fa", "9600:fa", "38400:fa"}));

  ASSERT_EQ(SimCommand("serial-log clear"), "OK");
  EXPECT_EQ(ConnectCamera(), kLinkOk);
  EXPECT_EQ(settings_.speed, 9600);
  EXPECT_EQ(settings_.port, 3);
  // Found at 38400 on the remembered port 3, then told to go to 9600 at 38400.
  EXPECT_EQ(SerialLog(), Sent({"9600:fa", "9600:fa", "38400:fa", "38400:fc01"}));
  std::uint32_t count = 0;
  EXPECT_EQ(QueryPictureCount(&count), kLinkOk);  // the camera answers at 9600 now
  EXPECT_EQ(SerialLog().back(), "9600:fa");  // the last byte sent
}

TEST_F(SerialLinkTest, DetectCameraOnTheUserPort) {
  settings_.userPort = static_cast<std::uint16_t>(Sim().cameraPort);
  settings_.port = 1;
  settings_.speed = 9600;
  settings_.rxTimeout = 100;
  std::int32_t speed = 0;
  EXPECT_EQ(DetectCamera(speed), kLinkOk);
  EXPECT_EQ(speed, 38400);
  EXPECT_EQ(settings_.port, Sim().cameraPort);
  EXPECT_EQ(settings_.speed, 9600);
  EXPECT_EQ(SerialLog(), Sent({"9600:fa", "9600:fa", "38400:fa"}));
  EXPECT_TRUE(SerialLog(Sim().decoyControl).empty());

  // A missing user port ends the search at once.
  settings_.userPort = static_cast<std::uint16_t>(Sim().missingPort);
  speed = 1;
  EXPECT_EQ(DetectCamera(speed), kLinkPortMissing);
  EXPECT_EQ(speed, 0);
  EXPECT_EQ(settings_.port, Sim().missingPort);
}

TEST_F(SerialLinkTest, DetectCameraWithNoCameraRestoresThePort) {
  ASSERT_EQ(SimCommand("serial silent"), "OK");
  settings_.rxTimeout = 10;
  settings_.port = 3;
  settings_.speed = 38400;
  std::int32_t speed = 5;
  EXPECT_EQ(DetectCamera(speed), kLinkNotFound);
  EXPECT_EQ(speed, 0);
  EXPECT_EQ(settings_.port, 3);
  EXPECT_EQ(settings_.speed, 38400);
  EXPECT_EQ(ConnectCamera(), kLinkNotFound);
}

TEST_F(SerialLinkTest, UsbModePassesThroughWithoutSerialTraffic) {
  settings_.linkMode = kLinkModeUsb;
  settings_.speed = 19200;
  std::int32_t speed = 0;
  EXPECT_EQ(DetectCamera(speed), kLinkOk);
  EXPECT_EQ(speed, 19200);
  speed = 7;
  EXPECT_EQ(GetLinkSpeed(speed), kLinkOk);
  EXPECT_EQ(speed, 7);
  EXPECT_EQ(WaitCameraReady(0), kLinkOk);
  EXPECT_EQ(SetCameraSpeed(9600), kLinkOk);
  EXPECT_EQ(ConnectCamera(), kLinkOk);
  EXPECT_EQ(SimNumber("requests"), 0);

  std::uint32_t count = 0;
  EXPECT_EQ(QueryPictureCount(&count), kLinkOk);
  EXPECT_EQ(count, static_cast<std::uint32_t>(SimNumber("count")));
  ASSERT_GE(SimNumber("add"), 1);
  const int before = SimNumber("count");
  EXPECT_EQ(ErasePictures(1), kLinkOk);
  EXPECT_EQ(SimOk("last-control"), "06ffff01000600");
  EXPECT_EQ(SimNumber("count"), before - 1);
  EXPECT_TRUE(SerialLog().empty());

  ASSERT_EQ(SimCommand("unplug"), "OK");
  EXPECT_EQ(QueryPictureCount(&count), kLinkTransmission);
  EXPECT_EQ(count, 0u);

  settings_.linkMode = 0;
  EXPECT_EQ(GetLinkSpeed(speed), kLinkOk);
  EXPECT_EQ(speed, 19200);
}

}  // namespace
