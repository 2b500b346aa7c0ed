// The transfers' reader against the camera simulator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_protocol.h"
#include "picture_transfer.h"
#include "rgb_image.h"
#include "sim_client.h"

namespace {

// Filled through the hook set in SetUp and emptied there, so a test sees only the texts reported
// since its own start.
std::vector<std::string> statusTexts;
void RecordStatus(const char* text, int) { statusTexts.push_back(text); }

class PictureTransferTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A failed ASSERT in the base returns from the base alone; without this check the setup would
    // go on without a working simulator.
    if (HasFatalFailure()) return;
    // Set after the base SetUp, which replaces all settings. The top-up to two pictures makes
    // index 1 valid.
    settings_.linkMode = kLinkModeUsb;
    while (SimNumber("count") < 2) ASSERT_GT(SimNumber("add"), 0);
    statusTexts.clear();
    SetTransferStatusProc(RecordStatus);
  }
  void TearDown() override {
    SetTransferStatusProc(nullptr);
    SimTest::TearDown();
  }
};

TEST_F(PictureTransferTest, ReadFillsTheRecord) {
  std::vector<std::uint8_t> bytes;
  camsim::RgbImage source;
  std::string error;
  ASSERT_TRUE(camsim::ReadFileBytes(Sim().dump + "\\1.ppm", bytes));
  ASSERT_TRUE(camsim::ParsePpm(bytes, source, error)) << error;

  AcquireRecordData record;
  record.pictureNumber = 1;
  // Nonzero on purpose: the zeros expected below then prove that the read wrote both fields.
  record.left = 9;
  record.top = 9;
  record.picture = GlobalAlloc(GMEM_MOVEABLE, 16);  // the previous picture, freed by the read
  ASSERT_EQ(ReadPictureForTransfer(nullptr, record), kLinkOk);
  ASSERT_NE(record.picture, nullptr);
  EXPECT_EQ(record.width, source.width);
  EXPECT_EQ(record.height, source.height);
  EXPECT_EQ(record.left, 0);
  EXPECT_EQ(record.top, 0);
  EXPECT_EQ(record.xResolution, 100);
  EXPECT_EQ(record.yResolution, 100);
  // Rows of 24-bit pixels are padded to 4 bytes: 322 pixels take 966 bytes, rounded up to 968.
  // GlobalSize may exceed the size asked for, hence the lower bound.
  const std::size_t row = (std::size_t(source.width) * 3 + 3) & ~std::size_t(3);
  EXPECT_GE(GlobalSize(record.picture), 40 + row * source.height);
  // Picture numbers count from 0 but the status text from 1, so number 1 is shown as 2.
  EXPECT_EQ(statusTexts, (std::vector<std::string>{"Reading picture 2...", "Ready"}));
  GlobalFree(record.picture);

  // A picture the camera does not hold: the transmission error, no picture.
  statusTexts.clear();
  record.picture = nullptr;
  record.pictureNumber = SimNumber("count") + 3;
  EXPECT_EQ(ReadPictureForTransfer(nullptr, record), kLinkTransmission);
  EXPECT_EQ(record.picture, nullptr);
  EXPECT_EQ(statusTexts.size(), 2u);
}

}  // namespace
