// One picture by file transfer (TIFF and bitmap) and by native transfer, kept as files for the readers outside
// Wine (libtiff, ImageMagick): in the folder PICTORA_TRANSFER_OUT names, or in a temporary one
// that is removed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "containers.h"
#include "tiff_header.h"
#include "transfer_fixture.h"

namespace {

std::vector<BYTE> Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

// The native DIB as a bitmap file: the 14-byte file header, then the block as it is; the rows
// follow the colour table.
bool WriteBitmapFile(const std::string& path, HGLOBAL dib) {
  const auto size = static_cast<DWORD>(GlobalSize(dib));
  const auto* bits = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
  if (!bits) return false;
  const DWORD table = 4 * bits->biClrUsed;
  const BITMAPFILEHEADER header{0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER)) + size, 0, 0,
                                static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)) + table};
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  out.write(reinterpret_cast<const char*>(bits), size);
  GlobalUnlock(dib);
  return static_cast<bool>(out);
}

// The folder PICTORA_TRANSFER_OUT names (kept), or a temporary one.
std::string OutputFolder(bool& keep) {
  char named[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("PICTORA_TRANSFER_OUT", named, MAX_PATH);
  keep = length > 0 && length < MAX_PATH;
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string folder = keep ? std::string(named) : std::string(temp) + "pictora_transfer_files";
  CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

TEST_F(TransferTest, FileAndNativeTransfersOfOnePicture) {
  bool keep = false;
  const std::string folder = OutputFolder(keep);
  const std::string tiff = folder + "\\picture.tif";
  const std::string bitmap = folder + "\\picture.bmp";
  const std::string bitmapFile = folder + "\\picture-file.bmp";

  // The same picture three times: as a TIFF file, as a bitmap file, then natively.
  Select({6, 6, 6});
  ASSERT_EQ(File(tiff), TWRC_XFERDONE);
  ASSERT_EQ(EndXfer(), TWRC_SUCCESS);
  ASSERT_EQ(File(bitmapFile, TWFF_BMP), TWRC_XFERDONE);
  ASSERT_EQ(EndXfer(), TWRC_SUCCESS);
  TW_HANDLE dib = nullptr;
  ASSERT_EQ(Native(dib), TWRC_XFERDONE);
  ASSERT_TRUE(WriteBitmapFile(bitmap, dib));

  // Here already: the file's rows, red first and top first, are the DIB's rows.
  const auto file = Contents(tiff);
  ASSERT_EQ(file.size(), hbtiff::kHeaderBytes + 640u * 480 * 3);
  const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
  ASSERT_NE(header, nullptr);
  const BYTE* bits = reinterpret_cast<const BYTE*>(header + 1);
  for (int y = 0; y < 480; ++y) {
    const BYTE* native = bits + (479 - y) * 1920;
    const BYTE* stored = file.data() + hbtiff::kHeaderBytes + y * 1920;
    for (int i = 0; i < 1920; i += 3) {
      ASSERT_EQ(stored[i], native[i + 2]) << y;
      ASSERT_EQ(stored[i + 1], native[i + 1]) << y;
      ASSERT_EQ(stored[i + 2], native[i]) << y;
    }
  }
  // The bitmap file: its headers, then the DIB's rows as they are, bottom first and padded.
  const auto written = Contents(bitmapFile);
  ASSERT_EQ(written.size(), 54u + 640u * 480 * 3);
  EXPECT_EQ(written[0], 'B');
  EXPECT_EQ(written[1], 'M');
  EXPECT_TRUE(std::equal(written.begin() + 54, written.end(), bits)) << "the rows are the native transfer's";
  GlobalUnlock(dib);
  GlobalFree(dib);
  EXPECT_EQ(reads, (std::vector<int>{6, 6, 6}));

  if (!keep) {
    DeleteFileA(tiff.c_str());
    DeleteFileA(bitmap.c_str());
    DeleteFileA(bitmapFile.c_str());
    RemoveDirectoryA(folder.c_str());
  }
}

// The same picture as grey and as black and white, each with 0 black and with 0 white: a TIFF
// file, a bitmap file and the native DIB as a bitmap file, for the readers outside Wine, which
// also check the grey against the colour picture.
TEST_F(TransferTest, GreyAndBlackAndWhiteFilesOfOnePicture) {
  bool keep = false;
  const std::string folder = OutputFolder(keep);
  struct Variant {
    const char* name;
    TW_UINT16 pixelType;
    TW_UINT16 flavor;
  };
  for (const Variant v : {Variant{"grey", TWPT_GRAY, TWPF_CHOCOLATE}, Variant{"grey-vanilla", TWPT_GRAY, TWPF_VANILLA},
                          Variant{"bw", TWPT_BW, TWPF_CHOCOLATE}, Variant{"bw-vanilla", TWPT_BW, TWPF_VANILLA}}) {
    SCOPED_TRACE(v.name);
    Restart();
    Enter(kState4);
    for (const auto& [id, value] : {std::pair{ICAP_PIXELTYPE, v.pixelType}, std::pair{ICAP_PIXELFLAVOR, v.flavor}}) {
      TW_CAPABILITY cap{id, 0, nullptr};
      ASSERT_EQ(hbTWSetOneValue(&cap, TWTY_UINT16, &value), 0);
      EXPECT_EQ(Control(DAT_CAPABILITY, MSG_SET, &cap), TWRC_SUCCESS);
      GlobalFree(cap.hContainer);
    }
    ASSERT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_SUCCESS);
    const std::string stem = folder + "\\picture-" + v.name;
    Select({6, 6, 6});
    ASSERT_EQ(File(stem + ".tif"), TWRC_XFERDONE);
    ASSERT_EQ(EndXfer(), TWRC_SUCCESS);
    ASSERT_EQ(File(stem + "-file.bmp", TWFF_BMP), TWRC_XFERDONE);
    ASSERT_EQ(EndXfer(), TWRC_SUCCESS);
    TW_HANDLE dib = nullptr;
    ASSERT_EQ(Native(dib), TWRC_XFERDONE);
    ASSERT_TRUE(WriteBitmapFile(stem + ".bmp", dib));
    GlobalFree(dib);
    if (!keep) {
      for (const char* suffix : {".tif", "-file.bmp", ".bmp"}) DeleteFileA((stem + suffix).c_str());
    }
  }
  if (!keep) RemoveDirectoryA(folder.c_str());
}

}  // namespace
