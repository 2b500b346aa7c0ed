// Whole acquisitions: twacquire takes every picture from Pictora.ds through our TWAIN_32.dll
// without the user interface (the source then selects every picture there is), once by each
// kind of transfer, and the three files of every picture must hold the same pixels. The camera
// is a camera simulator reached over the still-picture bridge (its ports in the file named by
// PICTORA_ACQUIRE_PORTS); in demonstration mode the pictures are the samples beside the source.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "acquired_pictures.h"
#include "picture_source.h"
#include "twacquire_run.h"

namespace {

using namespace acquired;

class AcquirePicturesTest : public testing::Test, protected SourceFolder {
 protected:
  void SetUp() override {
    MakeSourceFolder(std::string("acquire_") + testing::UnitTest::GetInstance()->current_test_info()->name());
    // The samples beside the source.
    for (const char* kind : {"\\picture", "\\thumb"}) {
      Created(folder_ + kind);
      for (int n = 0; n < kDemoPictureCount; ++n) {
        const std::string name = std::string(kind) + "\\" + std::to_string(n) + ".jpg";
        Copied(ProgramFolder() + name, folder_ + name);
      }
    }
    WritePrivateProfileStringA("TWAIN", "ProductName", "Pictora Acquire", (folder_ + "\\ds.ini").c_str());
    made_.push_back(folder_ + "\\ds.ini");
    SetEnvironmentVariableA("TWAINSM_SOURCE_DIR", folder_.c_str());
    SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", nullptr);
  }
  void TearDown() override { RemoveMade(); }

  void Demo(int on) {
    WritePrivateProfileStringA("DEVICE", "Demo", on ? "1" : "0", (folder_ + "\\ds.ini").c_str());
  }

  // One twacquire run taking every pending picture by `mech` into a folder of its own; its log
  // is kept in log_.
  std::string Acquire(int m) {
    const std::string mech = kMechs[m];
    const std::string out = folder_ + "\\" + mech;
    Created(out);
    const std::string log = folder_ + "\\" + mech + ".log";
    made_.push_back(log);
    const DWORD code = RunTwacquire("--source \"Pictora Acquire\" --timeout 60000 " + std::string(kMechArgs[m]) +
                                        " --out \"" + out + "\"",
                                    log, log_);
    EXPECT_EQ(code, 0u) << log_;
    return out;
  }

  // Every picture by each transfer (file transfers as TIFF and as bitmap files): `count`
  // pictures, each the same in every file.
  // Returns the pictures as the native transfer gave them.
  std::vector<RgbImage> AcquireAlike(int count) {
    std::vector<RgbImage> pictures(static_cast<std::size_t>(count));
    for (int m = 0; m < static_cast<int>(std::size(kMechs)); ++m) {
      SCOPED_TRACE(kMechs[m]);
      const std::string out = Acquire(m);
      EXPECT_NE(log_.find("pending " + std::to_string(count) + "\n"), std::string::npos) << log_;
      EXPECT_NE(log_.find("pending 0\nstate 5\n"), std::string::npos) << log_;
      for (int k = 1; k <= count + 1; ++k) {
        const std::string path = out + "\\picture" + std::to_string(k) + kExtensions[m];
        made_.push_back(path);
        if (k > count) {
          EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << "one picture too many";
          continue;
        }
        RgbImage image;
        EXPECT_TRUE(ReadKeptPicture(m, path, image)) << path << "\n" << log_;
        RgbImage& first = pictures[static_cast<std::size_t>(k - 1)];
        if (m == 0) {
          first = image;
        } else {
          EXPECT_EQ(image.width, first.width) << "picture " << k;
          EXPECT_EQ(image.height, first.height) << "picture " << k;
          EXPECT_TRUE(image.rgb == first.rgb) << "picture " << k << " differs from the native transfer";
        }
      }
    }
    return pictures;
  }

  std::string log_;
};

// The simulator's pictures, decoded by the source, against what the simulator encoded.
TEST_F(AcquirePicturesTest, EveryCameraPictureGoesOutAlikeByEachTransfer) {
  const Ports ports = ReadPorts();
  ASSERT_TRUE(ports.error.empty()) << ports.error;
  SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", ("127.0.0.1:" + std::to_string(ports.bridge)).c_str());
  Demo(0);  // and no "Interface": the source takes the camera over USB by itself
  constexpr int kPictures = 3;
  const std::vector<RgbImage> pictures = AcquireAlike(kPictures);
  for (int k = 0; k < kPictures; ++k) {
    SCOPED_TRACE("picture " + std::to_string(k + 1));
    RgbImage source;
    ASSERT_TRUE(ReadPpmFile(ports.dump + "\\" + std::to_string(k) + ".ppm", source));
    ASSERT_EQ(pictures[k].width, source.width);
    ASSERT_EQ(pictures[k].height, source.height);
    // The camera's compression loses a little; a picture upside down or with red and blue
    // exchanged loses far more.
    EXPECT_GT(Psnr(pictures[k], source), 24.0);
  }
}

// The samples as the source loads them, in their order.
TEST_F(AcquirePicturesTest, EverySampleGoesOutAlikeByEachTransfer) {
  Demo(1);
  const std::vector<RgbImage> pictures = AcquireAlike(kDemoPictureCount);
  SetDataSourceDirectory(folder_);
  for (int n = 0; n < kDemoPictureCount; ++n) {
    SCOPED_TRACE("sample " + std::to_string(n));
    HGLOBAL sample = nullptr;
    ASSERT_EQ(LoadDemoPicture(n, &sample), 0);
    const auto* p = static_cast<const std::uint8_t*>(GlobalLock(sample));
    RgbImage loaded;
    const bool read = p != nullptr && FromDib(Bytes(p, p + GlobalSize(sample)), 0, 40, loaded);
    GlobalUnlock(sample);
    GlobalFree(sample);
    ASSERT_TRUE(read);
    EXPECT_EQ(pictures[n].width, 640);
    EXPECT_EQ(pictures[n].height, 480);
    EXPECT_TRUE(pictures[n].rgb == loaded.rgb) << "not the sample as loaded";
  }
  SetDataSourceDirectory("");
}

}  // namespace
