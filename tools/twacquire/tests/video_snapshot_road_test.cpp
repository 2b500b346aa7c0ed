// A snapshot from the PC-camera video, as a user takes it: twacquire enables the source with its
// window, clicks PC Camera and, once the video shows, Snapshot; the source announces one picture,
// which twacquire transfers natively. The window connects to a camera simulator of its own over
// the still-picture bridge; the video comes through our avicap32.dll in the prefix's system
// directory, with the capture driver hosted in the source's process.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "acquired_pictures.h"
#include "twacquire_run.h"

namespace {

using namespace acquired;

class VideoSnapshotRoadTest : public testing::Test, protected SourceFolder {
 protected:
  void SetUp() override {
    MakeSourceFolder("video_road");
    const std::string ini = folder_ + "\\ds.ini";
    made_.push_back(ini);
    ASSERT_TRUE(WritePrivateProfileStringA("TWAIN", "ProductName", "Pictora Video", ini.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("DEVICE", "Demo", "0", ini.c_str()));
    SetEnvironmentVariableA("TWAINSM_SOURCE_DIR", folder_.c_str());
  }
  void TearDown() override { RemoveMade(); }
};

TEST_F(VideoSnapshotRoadTest, ASnapshotInVideoModeIsTheOnePictureTransferred) {
  const Ports ports = ReadPorts();
  ASSERT_TRUE(ports.error.empty()) << ports.error;
  SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", ("127.0.0.1:" + std::to_string(ports.bridge)).c_str());
  const std::string out = folder_ + "\\out";
  Created(out);
  const std::string log = folder_ + "\\twacquire.log";
  const std::string snapshot = folder_ + "\\TEMP.BMP";
  made_.push_back(log);
  made_.push_back(snapshot);
  for (int k = 1; k <= 2; ++k) made_.push_back(out + "\\picture" + std::to_string(k) + ".bmp");

  // PC Camera, then Snapshot; the session ends a second after the last click.
  std::string output;
  const DWORD code = RunTwacquire("--source \"Pictora Video\" --ui --timeout 180000 --xfer native --out \"" + out +
                                      "\" --press 1007,1004 --pause 1000",
                                  log, output);
  SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", nullptr);
  EXPECT_EQ(code, 0u) << output;
  ExpectLinesInOrder(output, {"state 5", "pressed 1007", "pressed 1004", "TWMessage MSG_XFERREADY", "state 6",
                              "pending 1", "saved " + out + "\\picture1.bmp", "pending 0", "state 5",
                              "DS  DG_CONTROL DAT_USERINTERFACE MSG_DISABLEDS -> TWRC_SUCCESS", "done"});

  RgbImage frame, kept;
  ASSERT_TRUE(ReadBitmapFile(snapshot, frame)) << "no snapshot beside the source";
  ASSERT_TRUE(ReadBitmapFile(out + "\\picture1.bmp", kept)) << output;
  EXPECT_EQ(kept.width, 320);
  EXPECT_EQ(kept.height, 240);
  EXPECT_EQ(kept.width, frame.width);
  EXPECT_EQ(kept.height, frame.height);
  EXPECT_TRUE(kept.rgb == frame.rgb) << "the transferred picture is not the saved frame";
  EXPECT_EQ(GetFileAttributesA((out + "\\picture2.bmp").c_str()), INVALID_FILE_ATTRIBUTES) << "one picture too many";
}

}  // namespace
