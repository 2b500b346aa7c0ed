// The whole road of an acquisition with the camera window, as a user would set it up: ds.ini
// beside Pictora.ds turns on QA mode with two of the camera's pictures, and twacquire enables
// the source with its user interface. The window opens, connects to the camera simulator over
// the still-picture bridge, reads every thumbnail, selects the two pictures and presses Acquire
// by itself; twacquire transfers them, the source asks to be closed when they are done, and
// twacquire disables and closes it. Once by each kind of transfer.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "acquired_pictures.h"
#include "twacquire_run.h"

namespace {

using namespace acquired;

// The simulator of this test holds this many pictures; QA mode selects two of them, not the
// first and not next to each other, so a range or the camera's first pictures would show.
constexpr int kCameraPictures = 4;
constexpr int kChosen[] = {1, 3};
constexpr int kChosenCount = static_cast<int>(std::size(kChosen));

class CameraWindowRoadTest : public testing::TestWithParam<int>, protected SourceFolder {
 protected:
  void SetUp() override {
    // The source in a folder of its own, so that its ds.ini is nobody else's.
    MakeSourceFolder(std::string("road_") + kMechs[GetParam()]);
    const std::string ini = folder_ + "\\ds.ini";
    made_.push_back(ini);
    const std::tuple<const char*, const char*, std::string> keys[] = {
        {"TWAIN", "ProductName", "Pictora Road"},
        {"DEVICE", "Demo", "0"},
        {"QA", "QA", "1"},
        {"QA", "Samples", std::to_string(kChosenCount)},
        {"QA", "Sample[0]", std::to_string(kChosen[0])},
        {"QA", "Sample[1]", std::to_string(kChosen[1])},
    };
    for (const auto& [section, key, value] : keys) {
      ASSERT_TRUE(WritePrivateProfileStringA(section, key, value.c_str(), ini.c_str()));
    }
    SetEnvironmentVariableA("TWAINSM_SOURCE_DIR", folder_.c_str());
  }
  void TearDown() override { RemoveMade(); }

  std::string log_;
};

TEST_P(CameraWindowRoadTest, QaModeAcquiresTheChosenPicturesAndAsksToBeClosed) {
  const Ports ports = ReadPorts();
  ASSERT_TRUE(ports.error.empty()) << ports.error;
  SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", ("127.0.0.1:" + std::to_string(ports.bridge)).c_str());
  const int mech = GetParam();
  const std::string out = folder_ + "\\out";
  Created(out);
  const std::string log = folder_ + "\\twacquire.log";
  made_.push_back(log);
  for (int k = 1; k <= kChosenCount + 1; ++k) made_.push_back(out + "\\picture" + std::to_string(k) + kExtensions[mech]);

  // Generous: opening reads every thumbnail through Wine on a loaded machine.
  const DWORD code = RunTwacquire("--source \"Pictora Road\" --ui --timeout 180000 " + std::string(kMechArgs[mech]) +
                                      " --out \"" + out + "\"",
                                  log, log_);
  SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", nullptr);
  EXPECT_EQ(code, 0u) << log_;
  // Enabled with the window; the window's own Acquire; both pictures; then the close request
  // that makes twacquire disable and close the source.
  ExpectLinesInOrder(log_, {"DS  DG_CONTROL DAT_USERINTERFACE MSG_ENABLEDS -> TWRC_SUCCESS", "state 5",
                 "TWMessage MSG_XFERREADY", "state 6", "pending " + std::to_string(kChosenCount),
                 "pending " + std::to_string(kChosenCount - 1), "pending 0", "state 5", "TWMessage MSG_CLOSEDSREQ",
                 "DS  DG_CONTROL DAT_USERINTERFACE MSG_DISABLEDS -> TWRC_SUCCESS", "state 4",
                 "DSM DG_CONTROL DAT_IDENTITY MSG_CLOSEDS -> TWRC_SUCCESS", "state 3", "done"});
  EXPECT_EQ(log_.find("could not save"), std::string::npos) << log_;

  // What the simulator encoded, to tell the pictures apart.
  std::vector<RgbImage> camera(kCameraPictures);
  for (int n = 0; n < kCameraPictures; ++n) {
    ASSERT_TRUE(ReadPpmFile(ports.dump + "\\" + std::to_string(n) + ".ppm", camera[n])) << ports.dump;
  }
  for (int k = 1; k <= kChosenCount + 1; ++k) {
    const std::string path = out + "\\picture" + std::to_string(k) + kExtensions[mech];
    if (k > kChosenCount) {
      EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << "one picture too many";
      continue;
    }
    SCOPED_TRACE(path);
    RgbImage kept;
    ASSERT_TRUE(ReadKeptPicture(mech, path, kept)) << log_;
    const int chosen = kChosen[k - 1];
    ASSERT_EQ(kept.width, camera[chosen].width);
    ASSERT_EQ(kept.height, camera[chosen].height);
    // The camera's compression loses a little; another picture, upside down or with red and
    // blue exchanged, loses far more.
    const double psnr = Psnr(kept, camera[chosen]);
    EXPECT_GT(psnr, 24.0);
    for (int n = 0; n < kCameraPictures; ++n) {
      if (n != chosen && camera[n].width == kept.width && camera[n].height == kept.height) {
        EXPECT_LT(Psnr(kept, camera[n]), psnr) << "closer to the camera's picture " << n;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachTransfer, CameraWindowRoadTest, testing::Range(0, 3),
                         [](const testing::TestParamInfo<int>& param) { return std::string(kMechs[param.param]); });

}  // namespace
