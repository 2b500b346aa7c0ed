// Whole acquisitions: twacquire takes every picture from Pictora.ds through our TWAIN_32.dll
// without the user interface (the source then selects every picture there is), once by each
// kind of transfer, and the three files of every picture must hold the same pixels. The camera
// is a camera simulator reached over the still-picture bridge (its ports in the file named by
// PICTORA_ACQUIRE_PORTS); in demonstration mode the pictures are the samples beside the source.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "picture_source.h"
#include "rgb_image.h"
#include "twacquire_run.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using camsim::RgbImage;

std::uint32_t Le(const Bytes& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

// Bottom-up blue-green-red rows padded to 4 bytes, as a native transfer's DIB.
bool FromDib(const Bytes& b, std::size_t header, std::size_t bits, RgbImage& image) {
  if (b.size() < header + 40 || Le(b, header + 14, 2) != 24) return false;
  const auto width = static_cast<std::int32_t>(Le(b, header + 4, 4));
  const auto height = static_cast<std::int32_t>(Le(b, header + 8, 4));
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return false;
  const std::size_t row = (std::size_t(width) * 3 + 3) & ~std::size_t(3);
  if (bits > b.size() || row * std::size_t(height) > b.size() - bits) return false;
  image.width = width;
  image.height = height;
  image.rgb.assign(std::size_t(width) * height * 3, 0);
  for (std::int32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = b.data() + bits + row * std::size_t(height - 1 - y);
    std::uint8_t* out = image.rgb.data() + std::size_t(y) * width * 3;
    for (std::int32_t x = 0; x < width; ++x) {
      out[3 * x] = in[3 * x + 2];
      out[3 * x + 1] = in[3 * x + 1];
      out[3 * x + 2] = in[3 * x];
    }
  }
  return true;
}

bool ReadBitmapFile(const std::string& path, RgbImage& image) {
  Bytes b;
  return camsim::ReadFileBytes(path, b) && b.size() >= 54 && b[0] == 'B' && b[1] == 'M' &&
         FromDib(b, 14, Le(b, 10, 4), image);
}

bool ReadPpmFile(const std::string& path, RgbImage& image) {
  Bytes b;
  std::string error;
  return camsim::ReadFileBytes(path, b) && camsim::ParsePpm(b, image, error);
}

// A little-endian baseline TIFF of one uncompressed RGB strip, as the file transfer writes it.
bool ReadTiffFile(const std::string& path, RgbImage& image) {
  Bytes b;
  if (!camsim::ReadFileBytes(path, b) || b.size() < 8 || Le(b, 0, 4) != 0x002A4949) return false;
  const std::size_t ifd = Le(b, 4, 4);
  if (ifd > b.size() - 2) return false;
  const std::size_t entries = Le(b, ifd, 2);
  if (entries > (b.size() - ifd - 2) / 12) return false;
  std::uint32_t width = 0, height = 0, offset = 0, count = 0, samples = 0, compression = 1;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    const std::uint32_t tag = Le(b, e, 2);
    const std::uint32_t value = Le(b, e + 2, 2) == 3 ? Le(b, e + 8, 2) : Le(b, e + 8, 4);
    if (Le(b, e + 4, 4) != 1 && tag != 258) return false;  // single values, one strip
    if (tag == 256) width = value;
    if (tag == 257) height = value;
    if (tag == 259) compression = value;
    if (tag == 273) offset = value;
    if (tag == 277) samples = value;
    if (tag == 279) count = value;
  }
  if (compression != 1 || samples != 3 || width == 0 || height == 0 || width > 4096 || height > 4096 ||
      count != width * height * 3 || offset > b.size() || count > b.size() - offset) {
    return false;
  }
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.rgb.assign(b.begin() + offset, b.begin() + offset + count);
  return true;
}

double Psnr(const RgbImage& a, const RgbImage& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.rgb.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Ports {
  std::string error;
  int bridge = 0;
  std::string dump;
};

Ports ReadPorts() {
  Ports ports;
  char file[MAX_PATH] = "";
  if (GetEnvironmentVariableA("PICTORA_ACQUIRE_PORTS", file, MAX_PATH) == 0) {
    ports.error = "PICTORA_ACQUIRE_PORTS is not set";
    return ports;
  }
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "error") ports.error = value;
    if (key == "bridge") ports.bridge = std::atoi(value.c_str());
    if (key == "dump") ports.dump = value;
  }
  if (ports.error.empty() && ports.bridge == 0) ports.error = "no bridge port in " + std::string(file);
  return ports;
}

constexpr const char* kMechs[] = {"native", "memory", "file"};
constexpr const char* kExtensions[] = {".bmp", ".ppm", ".tif"};

class AcquirePicturesTest : public testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    folder_ = std::string(temp) + "acquire_" + testing::UnitTest::GetInstance()->current_test_info()->name();
    Created(folder_);
    // The source beside the libraries it binds by ordinal, and the samples beside it.
    for (const char* name : {"\\Pictora.ds", "\\HBTWDS32.dll", "\\HBAPI32.dll", "\\HBTIFF32.dll"}) {
      Copied(ProgramFolder() + name, folder_ + name);
    }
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
  void TearDown() override {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (!DeleteFileA(it->c_str())) RemoveDirectoryA(it->c_str());
    }
  }

  void Created(const std::string& path) {
    CreateDirectoryA(path.c_str(), nullptr);
    made_.push_back(path);
  }
  void Copied(const std::string& from, const std::string& to) {
    ASSERT_TRUE(CopyFileA(from.c_str(), to.c_str(), FALSE)) << from;
    made_.push_back(to);
  }
  void Demo(int on) {
    WritePrivateProfileStringA("DEVICE", "Demo", on ? "1" : "0", (folder_ + "\\ds.ini").c_str());
  }

  // One twacquire run taking every pending picture by `mech` into a folder of its own; its log
  // is kept in log_.
  std::string Acquire(const char* mech) {
    const std::string out = folder_ + "\\" + mech;
    Created(out);
    const std::string log = folder_ + "\\" + mech + ".log";
    made_.push_back(log);
    const DWORD code = RunTwacquire("--source \"Pictora Acquire\" --timeout 60000 --xfer " + std::string(mech) +
                                        " --out \"" + out + "\"",
                                    log, log_);
    EXPECT_EQ(code, 0u) << log_;
    return out;
  }

  // Every picture by all three transfers: `count` pictures, each the same in the three files.
  // Returns the pictures as the native transfer gave them.
  std::vector<RgbImage> AcquireAlike(int count) {
    std::vector<RgbImage> pictures(static_cast<std::size_t>(count));
    for (int m = 0; m < 3; ++m) {
      SCOPED_TRACE(kMechs[m]);
      const std::string out = Acquire(kMechs[m]);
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
        const bool read = m == 0 ? ReadBitmapFile(path, image) : m == 1 ? ReadPpmFile(path, image)
                                                                     : ReadTiffFile(path, image);
        EXPECT_TRUE(read) << path << "\n" << log_;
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

  std::string folder_;
  std::string log_;
  std::vector<std::string> made_;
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
