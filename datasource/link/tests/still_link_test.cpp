// The still channel over the loopback bridge to the camera simulator, and the real device
// interface path, which finds no camera here.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "link_protocol.h"
#include "picture_holder.h"
#include "rgb_image.h"
#include "sim_client.h"
#include "still_channel.h"

namespace {

class StillLinkTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    if (HasFatalFailure()) return;
    settings_.linkMode = kLinkModeUsb;
    while (SimNumber("count") < 3) ASSERT_GT(SimNumber("add"), 0);
    // Clears the counters once more after the top-up, so request counts in the tests start from
    // zero.
    ASSERT_EQ(SimCommand("reset-counters"), "OK");
  }
};

int boxes = 0;
std::string boxText, boxCaption;
UINT boxType = 0;
// Stands in for the real message box, which would wait for a click and hang the run.
int RecordBox(HWND, const char* text, const char* caption, UINT type) {
  ++boxes;
  boxText = text;
  boxCaption = caption;
  boxType = type;
  return IDOK;
}

// PSNR of a decoded bottom-up BGR picture against the simulator's top-down RGB source.
double Psnr(const PictureHolder& picture, const camsim::RgbImage& source) {
  double sum = 0;
  for (int y = 0; y < source.height; ++y) {
    // Source row 0 is the top, while the picture stores its bottom row first: at a height of 240,
    // y = 0 is compared with row 239.
    const std::uint8_t* row = picture.Row(source.height - 1 - y);
    for (int x = 0; x < source.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // The index 2 - c turns BGR into RGB order: c = 0 takes the picture's third byte and the
        // source's first, both red.
        const double d = double(row[3 * x + 2 - c]) - double(source.rgb[(std::size_t(y) * source.width + x) * 3 + c]);
        sum += d * d;
      }
    }
  }
  const double mse = sum / (double(source.width) * source.height * 3);
  // Equal pictures have no error, and the division by zero is avoided by a fixed 99. A mean
  // squared error of 100 gives about 28.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// With either mirror flag the camera stores its pictures so that they decode upright.
TEST_F(StillLinkTest, EveryStoredPictureDecodesToItsSource) {
  const int count = SimNumber("count");
  ASSERT_GT(count, 0);
  // Two passes over the same pictures, the second with the mirror flag set: with a count of 3, i =
  // 4 reads picture 1 mirrored.
  for (int i = 0; i < 2 * count; ++i) {
    SCOPED_TRACE(i);
    if (i % count == 0) {
      ASSERT_EQ(SimCommand(i == 0 ? "mirror 0" : "mirror 1"), "OK");
      // Fetches the flag anew after the switch, so that the link and the camera agree before this
      // pass reads its pictures.
      ASSERT_EQ(UsbReadMirrorFlag(), kLinkOk);
      ASSERT_EQ(StillMirrorFlag(), i != 0);
    }
    std::vector<std::uint8_t> bytes;
    camsim::RgbImage source;
    std::string error;
    ASSERT_TRUE(camsim::ReadFileBytes(Sim().dump + "\\" + std::to_string(i % count) + ".ppm", bytes));
    ASSERT_TRUE(camsim::ParsePpm(bytes, source, error)) << error;
    ASSERT_EQ(UsbReadPicture(i % count), kLinkOk);
    const PictureHolder& picture = StillPicture();
    ASSERT_EQ(picture.Width(), source.width);
    ASSERT_EQ(picture.Height(), source.height);
    ASSERT_EQ(picture.BitsPerPixel(), 24);
    const double psnr = Psnr(picture, source);
    std::printf("picture %d, mirror %d: %d x %d, PSNR %.2f dB\n", i % count, StillMirrorFlag() ? 1 : 0,
                source.width, source.height, psnr);
    // Quality 2 of a detailed scene stays near 28 dB; a wrong size, layout, colour order, row
    // order or mirror falls far below.
    EXPECT_GT(psnr, 25.0);
  }
}

TEST_F(StillLinkTest, MirrorFlagFollowsTheCamera) {
  ASSERT_EQ(SimCommand("mirror 1"), "OK");
  EXPECT_EQ(UsbReadMirrorFlag(), kLinkOk);
  EXPECT_TRUE(StillMirrorFlag());
  EXPECT_EQ(SimOk("last-control"), "05010000000200");
  ASSERT_EQ(SimCommand("mirror 0"), "OK");
  EXPECT_EQ(UsbReadMirrorFlag(), kLinkOk);
  EXPECT_FALSE(StillMirrorFlag());
}

TEST_F(StillLinkTest, CountTakeAndErase) {
  int count = -1;
  EXPECT_EQ(UsbPictureCount(&count), kLinkOk);
  EXPECT_EQ(count, SimNumber("count"));
  // A null pointer is accepted: the count is asked for but not handed back.
  EXPECT_EQ(UsbPictureCount(nullptr), kLinkOk);
  EXPECT_EQ(UsbReadyCheck(), kLinkOk);
  EXPECT_EQ(UsbTakePicture(), kLinkOk);
  EXPECT_EQ(SimNumber("count"), count + 1);
  // False erases just the last picture, true erases all. Both requests begin with 06 and differ in
  // the four bytes after it.
  EXPECT_EQ(UsbErasePictures(false), kLinkOk);
  EXPECT_EQ(SimOk("last-control"), "06ffff01000600");
  EXPECT_EQ(SimNumber("count"), count);
  EXPECT_EQ(UsbErasePictures(true), kLinkOk);
  EXPECT_EQ(SimOk("last-control"), "060000ffff0600");
  EXPECT_EQ(SimNumber("count"), 0);
}

TEST_F(StillLinkTest, MemoryFullShowsItsBox) {
  boxes = 0;
  SetLinkMessageBoxProc(RecordBox);
  ASSERT_EQ(SimCommand("full 1"), "OK");
  EXPECT_EQ(UsbTakePicture(), kLinkMemoryFull);
  SetLinkMessageBoxProc(nullptr);
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(boxText, "Memory full!");
  EXPECT_EQ(boxCaption, "WARNING");
  EXPECT_EQ(boxType, static_cast<UINT>(MB_OK));
}

TEST_F(StillLinkTest, BusyIsAskedAgainAndFailuresAreTransmissionErrors) {
  ASSERT_EQ(SimCommand("busy 2"), "OK");
  // Two busy answers and then the ready one make the three requests counted below.
  EXPECT_EQ(UsbReadyCheck(), kLinkOk);
  EXPECT_EQ(SimNumber("requests"), 3);

  ASSERT_EQ(SimCommand("status 7 1"), "OK");
  EXPECT_EQ(UsbReadyCheck(), kLinkTransmission);
  ASSERT_EQ(SimCommand("status 9 1"), "OK");
  EXPECT_EQ(UsbErasePictures(false), kLinkTransmission);
  ASSERT_EQ(SimCommand("status 3 1"), "OK");
  EXPECT_EQ(UsbTakePicture(), kLinkTransmission);  // not full: no box, a failure
  ASSERT_EQ(SimCommand("fail-ioctl 1"), "OK");
  // A failed control call counts as no camera, unlike the bad status answers above, which are
  // transmission errors.
  EXPECT_EQ(UsbPictureCount(nullptr), kLinkNotFound);
}

TEST_F(StillLinkTest, EndlessBusyGivesUpWithinItsBound) {
  // Far more busy answers than the check will wait through, so only its own limit can end it.
  ASSERT_EQ(SimCommand("busy 1000000"), "OK");
  EXPECT_EQ(UsbReadyCheck(), kLinkNotFound);
  const int asked = SimNumber("requests");
  EXPECT_GT(asked, 1);
  // The base SetUp sends no busy command of its own, so the answers still pending are withdrawn
  // here.
  ASSERT_EQ(SimCommand("busy 0"), "OK");
}

TEST_F(StillLinkTest, PictureRequestsCarryTheIndex) {
  // A negative index is refused on the PC side, before any request goes out.
  EXPECT_EQ(UsbReadPicture(-1), kLinkBadIndex);
  EXPECT_EQ(SimNumber("requests"), 0);
  EXPECT_NE(UsbReadPicture(300), kLinkOk);  // no such picture
  // 300 is 0x012C, sent low byte first as 2c 01 after the request byte 01. The information request
  // is thus the last one sent, and no transfer was started.
  EXPECT_EQ(SimOk("last-control"), "012c0100000600" "00");
}

TEST_F(StillLinkTest, InformationByteChoosesTheDecodedPicture) {
  // Picture 1 is stored as a 320 x 240 stream; size code 1 makes it 352 x 288.
  ASSERT_EQ(SimCommand("info-byte 32"), "OK");
  // The size code sits in the upper three bits of the information byte: 32 >> 5 is 1. The picture
  // takes its size from there and not from the stored stream.
  ASSERT_EQ(UsbReadPicture(1), kLinkOk);
  EXPECT_EQ(StillPicture().Width(), 352);
  EXPECT_EQ(StillPicture().Height(), 288);
  EXPECT_EQ(SimNumber("requests"), 2);  // information, start transfer
}

// Refused on the information alone: no transfer is started, nothing is allocated or read.
TEST_F(StillLinkTest, BadInformationIsRefusedBeforeTheTransfer) {
  // 160 >> 5 is 5 and 225 >> 5 is 7, neither an accepted size. 97 is 3 << 5 plus 1, so there the
  // low bits, the layout, are at fault. The size fields include zero and the largest 32-bit value.
  struct Case {
    const char* command;
  } cases[] = {{"info-byte 160"},   // size code 5
               {"info-byte 225"},   // size code 7
               {"info-byte 97"},    // layout code 1
               {"size-field 4294967295"},
               {"size-field 2891585"},
               {"size-field 0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Restarts the counter for each case, since exactly one request is expected from each.
    ASSERT_EQ(SimCommand("reset-counters"), "OK");
    ASSERT_EQ(SimCommand(c.command), "OK");
    EXPECT_EQ(UsbReadPicture(0), kLinkTransmission);
    EXPECT_EQ(SimNumber("requests"), 1);
    EXPECT_EQ(SimOk("last-control").substr(0, 2), "01");
  }
}

TEST_F(StillLinkTest, DamagedPictureDataIsSurvived) {
  struct Case {
    const char* command;
    LinkResult result;
  } cases[] = {{"pipe truncate 100", kLinkReadFailed},
               {"pipe truncate 0", kLinkReadFailed},
               {"pipe disconnect", kLinkReadFailed},
               {"size-field 1000", kLinkTransmission}};  // read as 1,024 bytes: far too short to decode
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(SimCommand(c.command), "OK");
    EXPECT_EQ(UsbReadPicture(0), c.result);
    // No case in the table expects kLinkOk, so this demands an empty picture after every failure:
    // an earlier picture must not remain.
    EXPECT_TRUE(StillPicture().Empty() || c.result == kLinkOk);
  }
  // Garbage of the right length: the decoder rejects it or makes some picture of the right size.
  ASSERT_EQ(SimCommand("pipe corrupt"), "OK");
  const LinkResult r = UsbReadPicture(0);
  EXPECT_TRUE(r == kLinkTransmission || (r == kLinkOk && StillPicture().Width() == 640)) << r;
  // And the channel still works.
  EXPECT_EQ(UsbReadPicture(0), kLinkOk);
}

TEST_F(StillLinkTest, NoCameraIsNotFoundEverywhere) {
  ASSERT_EQ(SimCommand("unplug"), "OK");
  int count = 5;
  EXPECT_EQ(StillDevicePresent(), 0);
  EXPECT_EQ(UsbReadyCheck(), kLinkNotFound);
  EXPECT_EQ(UsbReadMirrorFlag(), kLinkNotFound);
  EXPECT_EQ(UsbPictureCount(&count), kLinkNotFound);
  // On failure the caller's variable is left alone, whereas QueryPictureCount sets it to 0.
  EXPECT_EQ(count, 5);
  EXPECT_EQ(UsbTakePicture(), kLinkNotFound);
  EXPECT_EQ(UsbErasePictures(true), kLinkNotFound);
  EXPECT_EQ(UsbReadPicture(0), kLinkNotFound);
  ASSERT_EQ(SimCommand("plug"), "OK");
  EXPECT_EQ(StillDevicePresent(), 1);
}

TEST_F(StillLinkTest, BridgeAddressMustBeLoopback) {
  // Other hosts, a missing port, port 0 and plain text all count as no device.
  for (const char* address : {"10.0.0.1:1", "192.0.2.1:80", "127.0.0.1", "127.0.0.1:0", "nonsense"}) {
    SCOPED_TRACE(address);
    SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", address);
    EXPECT_EQ(StillDevicePresent(), 0);
    EXPECT_EQ(UsbReadyCheck(), kLinkNotFound);
  }
  // The variable is looked up again on each use, so the new address works at once. The host name
  // is accepted as well as the number.
  SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", ("localhost:" + std::to_string(Sim().bridge)).c_str());
  EXPECT_EQ(StillDevicePresent(), 1);
}

// Without the bridge the real device interface is looked for; this machine has no camera driver.
TEST_F(StillLinkTest, DeviceInterfacePathFindsNoCameraHere) {
  SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", nullptr);
  EXPECT_EQ(StillDevicePresent(), 0);
  EXPECT_EQ(UsbReadyCheck(), kLinkNotFound);
  EXPECT_EQ(UsbReadPicture(0), kLinkNotFound);
  // The simulator is still running and plugged in; zero requests show that it was not used as a
  // fallback.
  EXPECT_EQ(SimNumber("requests"), 0);
}

// Uses no simulator, hence a plain TEST without the fixture.
TEST(VideoStream, RegistryValueOrZero) {
  const char* path = "System\\CurrentControlSet\\Services\\ZRCap2\\Parameters";
  // Removes what an earlier run may have left, so the next check really meets a missing key.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
  EXPECT_EQ(IsVideoStreamRunning(), 0u);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
  DWORD value = 1;
  RegSetValueExA(key, "StreamRunning", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  EXPECT_EQ(IsVideoStreamRunning(), 1u);
  value = 0;
  RegSetValueExA(key, "StreamRunning", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  // A stored 0 reads the same as a missing key, so callers cannot tell the two apart.
  EXPECT_EQ(IsVideoStreamRunning(), 0u);
  RegCloseKey(key);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
}

}  // namespace
