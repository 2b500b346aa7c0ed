// The library under Wine: the header written through a real 16-bit-compatible file handle
// with a real GDI palette, and the DLL itself, loaded and resolved by ordinal.
#include "hbbmp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "bmp_fields.h"

namespace {

// GDI objects go back through DeleteObject, not delete; unique_ptr skips the deleter for a null
// handle.
struct PaletteDeleter {
  void operator()(HPALETTE p) const { DeleteObject(p); }
};
using Palette = std::unique_ptr<std::remove_pointer_t<HPALETTE>, PaletteDeleter>;

// Builds a palette whose entry i is red i, green 255 - i, blue i ^ 0x55, so that swapped channels
// and shifted entries show: entry 15 is 15, 240, 90. CreatePalette copies the description, which
// is why it can be freed before returning.
Palette MakePalette(int entries) {
  // LOGPALETTE already contains one entry, so this has room for one more than needed. The raw
  // operator new is paired with operator delete below.
  auto* log = static_cast<LOGPALETTE*>(
      operator new(sizeof(LOGPALETTE) + sizeof(PALETTEENTRY) * static_cast<std::size_t>(entries)));
  log->palVersion = 0x300;
  log->palNumEntries = static_cast<WORD>(entries);
  for (int i = 0; i < entries; ++i) {
    log->palPalEntry[i] = {static_cast<BYTE>(i), static_cast<BYTE>(255 - i),
                           static_cast<BYTE>(i ^ 0x55), 0};
  }
  Palette p(CreatePalette(log));
  operator delete(log);
  return p;
}

// Gives each test a file in the temporary directory named after the test, and deletes it
// afterwards. Tests hand WriteWith the write step; it closes the handle before reading, so
// Contents opens the finished file.
class HbBmpFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
    path_ = std::string(dir) + "hbbmp_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bmp";
  }
  void TearDown() override { DeleteFileA(path_.c_str()); }

  std::vector<std::uint8_t> Contents() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Creates the file, writes the header with `write`, closes it and returns what it holds.
  template <typename Write>
  std::vector<std::uint8_t> WriteWith(Write write, int* result) {
    const HFILE f = _lcreat(path_.c_str(), 0);
    EXPECT_NE(f, HFILE_ERROR);
    *result = write(f);
    _lclose(f);
    return Contents();
  }

  std::string path_;
};

TEST_F(HbBmpFileTest, TrueColourHeader) {
  int result = -99;
  const auto b = WriteWith([](HFILE f) { return hbBmpWriteFileHeader(f, 640, 480, 300, 300, 24, nullptr); },
                           &result);
  EXPECT_EQ(result, HBBMP_OK);
  ASSERT_EQ(b.size(), 54u);
  EXPECT_EQ(Field32(b, 2), 921654u);
  EXPECT_EQ(Field32(b, 10), 54u);
  EXPECT_EQ(Field32(b, 34), 921600u);
  EXPECT_EQ(Field32(b, 38), 11811u);
  EXPECT_EQ(Field32(b, 42), 11811u);
}

// The order red, green, blue in GDI becomes blue, green, red in the file: entry 200 is 157, 55,
// 200, 0 at offset 854.
TEST_F(HbBmpFileTest, PaletteIsReadFromTheGdiObject) {
  const Palette pal = MakePalette(256);
  int result = -99;
  const auto b = WriteWith([&](HFILE f) { return hbBmpWriteFileHeader(f, 8, 8, 300, 300, 8, pal.get()); },
                           &result);
  EXPECT_EQ(result, HBBMP_OK);
  ASSERT_EQ(b.size(), 1078u);
  EXPECT_EQ(Field32(b, 10), 1078u);
  for (int i = 0; i < 256; ++i) {
    const std::size_t at = 54 + 4 * static_cast<std::size_t>(i);
    ASSERT_EQ(b[at], i ^ 0x55) << "blue of " << i;
    ASSERT_EQ(b[at + 1], 255 - i) << "green of " << i;
    ASSERT_EQ(b[at + 2], i) << "red of " << i;
    ASSERT_EQ(b[at + 3], 0) << i;
  }
}

// GetPaletteEntries delivers 16 of the 256 entries asked for, which counts as success. Entry 15
// has its red byte at 54 + 60 + 2 = 116, and black starts at 118.
TEST_F(HbBmpFileTest, SmallPaletteFillsTheRestWithBlack) {
  const Palette pal = MakePalette(16);
  int result = -99;
  const auto b = WriteWith([&](HFILE f) { return hbBmpWriteFileHeader(f, 8, 8, 72, 72, 8, pal.get()); },
                           &result);
  EXPECT_EQ(result, HBBMP_OK);
  ASSERT_EQ(b.size(), 1078u);
  EXPECT_EQ(b[54 + 4 * 15 + 2], 15) << "last real entry";
  for (std::size_t at = 54 + 4 * 16; at < b.size(); ++at) ASSERT_EQ(b[at], 0) << at;
}

// A white brush is a real GDI handle but no palette, so GetPaletteEntries returns 0. The 2-bit
// case has a good palette, which leaves the depth as its one fault.
TEST_F(HbBmpFileTest, BadArgumentsWriteNothing) {
  const Palette pal = MakePalette(2);
  struct Case {
    const char* what;
    int width, height, xdpi, bits;
    HPALETTE palette;
  };
  const Case cases[] = {
      {"palette depth without a palette", 8, 8, 72, 8, nullptr},
      {"not a palette object", 8, 8, 72, 4, reinterpret_cast<HPALETTE>(GetStockObject(WHITE_BRUSH))},
      {"2 bits per pixel", 8, 8, 72, 2, pal.get()},
      {"zero width", 0, 8, 72, 24, nullptr},
      {"negative resolution", 8, 8, -1, 24, nullptr},
      {"over 4 GiB", 65536, 65536, 72, 24, nullptr},
  };
  for (const Case& c : cases) {
    int result = -99;
    const auto b = WriteWith(
        [&](HFILE f) { return hbBmpWriteFileHeader(f, c.width, c.height, c.xdpi, c.xdpi, c.bits, c.palette); },
        &result);
    EXPECT_EQ(result, HBBMP_BAD_ARGUMENT) << c.what;
    EXPECT_TRUE(b.empty()) << c.what;
  }
  EXPECT_EQ(hbBmpWriteFileHeader(HFILE_ERROR, 8, 8, 72, 72, 24, nullptr), HBBMP_BAD_ARGUMENT);
}

// The handle passes the argument check, so the call gets as far as _lwrite, which fails on a
// handle opened for reading. OpenFile needs the file to exist, hence the one byte written first.
TEST_F(HbBmpFileTest, WriteFailureIsReported) {
  { std::ofstream(path_, std::ios::binary) << "x"; }
  OFSTRUCT of{};
  const HFILE readOnly = OpenFile(path_.c_str(), &of, OF_READ);
  ASSERT_NE(readOnly, HFILE_ERROR);
  EXPECT_EQ(hbBmpWriteFileHeader(readOnly, 8, 8, 72, 72, 24, nullptr), HBBMP_WRITE_FAILED);
  _lclose(readOnly);
}

// The four lead bytes shift each header field by 4: the file holds 4 + 54 = 58 bytes, and the
// image size, 2 rows of 12, is read at 4 + 34.
TEST_F(HbBmpFileTest, WritesAtTheCurrentPosition) {
  int result = -99;
  const auto b = WriteWith(
      [](HFILE f) {
        _lwrite(f, "lead", 4);
        return hbBmpWriteFileHeader(f, 3, 2, 0, 0, 24, nullptr);
      },
      &result);
  EXPECT_EQ(result, HBBMP_OK);
  ASSERT_EQ(b.size(), 58u);
  EXPECT_EQ(b[4], 'B');
  EXPECT_EQ(Field32(b, 4 + 34), 24u) << "3 pixels at 24 bits make 12-byte rows";
}

TEST(HbBmpReadFileHeader, ReadsNothingAndSucceeds) {
  EXPECT_EQ(hbBmpReadFileHeader(0, 0), 0);
  EXPECT_EQ(hbBmpReadFileHeader(-1, 12345), 0);
}

// The real DLL in a clean prefix: it must load with nothing but the system DLLs, and its
// exports must answer by ordinal exactly as by name.
TEST(HbBmpDll, LoadsAndResolvesByOrdinal) {
  HMODULE dll = LoadLibraryA("HBBMP32.dll");
  ASSERT_NE(dll, nullptr) << "LoadLibrary failed with " << GetLastError();
  struct Export {
    WORD ordinal;
    const char* name;
  };
  for (const Export e : {Export{3, "hbBmpReadFileHeader"}, Export{4, "hbBmpWriteFileHeader"}}) {
    // MAKEINTRESOURCEA puts the ordinal in the low word of a pointer with nothing above it, which
    // GetProcAddress takes as an ordinal and not as a name.
    FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(e.ordinal));
    ASSERT_NE(byOrdinal, nullptr) << e.name;
    EXPECT_EQ(byOrdinal, GetProcAddress(dll, e.name)) << e.name;
  }

  using WriteFn = int(WINAPI*)(HFILE, int, int, int, int, int, HPALETTE);
  // WriteFn must keep WINAPI and the exact parameters: the cast checks neither, and on 32-bit x86
  // a wrong calling convention upsets the stack.
  const auto write = reinterpret_cast<WriteFn>(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(4))));
  char dir[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  const std::string path = std::string(dir) + "hbbmp_dll.bmp";
  const HFILE f = _lcreat(path.c_str(), 0);
  ASSERT_NE(f, HFILE_ERROR);
  EXPECT_EQ(write(f, 640, 480, 300, 300, 24, nullptr), 0);
  _lclose(f);
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Closed before the delete, because an open stream can keep Windows from deleting the file.
  // Deleting before the checks leaves nothing behind if one fails.
  in.close();
  DeleteFileA(path.c_str());
  ASSERT_EQ(b.size(), 54u);
  EXPECT_EQ(Field32(b, 2), 921654u);
  FreeLibrary(dll);
}

}  // namespace
