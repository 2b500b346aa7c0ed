// The resources of the built Pictora.ds read back the way the data source uses them: strings
// by id, icons, the cells' cursor and the logo bitmap.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

HMODULE source = nullptr;

class ResourcesTest : public ::testing::Test {
 protected:
  // The data source as a data file beside this program: its resources without running it.
  static void SetUpTestSuite() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, DWORD(MAX_PATH));
    std::string file(path, n);
    file = file.substr(0, file.find_last_of('\\') + 1) + "Pictora.ds";
    source = LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(source, nullptr) << file;
  }
  static void TearDownTestSuite() {
    if (source) FreeLibrary(source);
    source = nullptr;
  }
  void SetUp() override { ASSERT_NE(source, nullptr); }
};

struct StringCase {
  UINT id;
  const char* text;
};

// Every text of the table, exactly as the system shows it (its spelling included).
const StringCase kStrings[] = {
    {0, "Release 1.00,  2/21/2001"},
    {1, "Norvale Corporation"},
    {2, "Norvale Digital Camera"},
    {3, "PictoraZ"},
    {81, "Memory is not enough."},
    {82, "Disk space is not enough."},
    {83, "Transmission problem between your PC and the camera.\n\nPlease check camera's\n1. Cable is "
         "connecting to PC.\n2.Camer is in Video Mode!!"},
    {84, "The camera is not ready.\n\nPlease check camera's cable is connecting to PC."},
    {85, "The camera's flash memory is full."},
    {86, "Needs 256 color or better display adapter."},
    {87, "Unable to erase picture(s)."},
    {88, "Unable to take a picture."},
    {89, "COM port error."},
    {96, "This COM port does not exist."},
    {97, "This COM port is used by other device."},
    {112, "Error"},
    {114, "Question"},
    {115, "Ready"},
    {116, "Acquiring..."},
    {118, "Transferring picture %d..."},
    {119, "Leaving..."},
    {121, "Connecting camera..."},
    {122, "Total: %d,  Selected: %d"},
    {123, "Not Connected"},
    {124, "Reading thumbnail %d of %d..."},
    {125, "Reading picture %d..."},
    {126, "Erasing picture(s)..."},
    {127, "Taking a picture..."},
    {128, "Starting live mode..."},
    {129, "Stoping live mode..."},
    {136, "Do you really want to exit?"},
    {145, "Viewfinder"},
    {146, "Original"},
    {147, "Modified"},
    {148, "Select All"},
    {149, "Deselect All"},
    {150, "Acquire"},
    {151, "Exit"},
    {152, "Control"},
    {153, "Setup"},
    {154, "Erase All"},
    {155, "Erase Last"},
    {156, "Erase picture(s)"},
    {157, "Turn on/off live mode"},
    {158, "Take picture"},
    {161, "Adjust brightness level."},
    {162, "Adjust contrast level"},
    {163, "Adjust gamma correction value"},
    {164, "Default setup value"},
    {166, "&Move"},
    {167, "&Close\tALT+F4"},
    {174, "Snapshoot"},
    {175, "PC Camera"},
    {176, "Convert to grayscale"},
    {177, "Negate photos"},
    {178, "Adjust hue"},
    {179, "Adjust saturation"},
    {180, "Adjust sharpness level"},
    {181, "Flip photos"},
    {182, "Mirror photos"},
};

TEST_F(ResourcesTest, EveryStringLoadsWithItsExactText) {
  std::set<UINT> given;
  for (const auto& c : kStrings) {
    given.insert(c.id);
    char text[512];
    int n = LoadStringA(source, c.id, text, sizeof text);
    EXPECT_EQ(std::string(text, n > 0 ? n : 0), c.text) << "string " << c.id;
  }
  // No other id of the table's range carries a text.
  for (UINT id = 0; id <= 200; ++id) {
    if (given.count(id)) continue;
    char text[512] = "";
    EXPECT_EQ(LoadStringA(source, id, text, sizeof text), 0) << "string " << id << ": " << text;
  }
}

TEST_F(ResourcesTest, LongestStringIsCutToTheCallersBuffer) {
  // The error box's buffers are fixed; the loader must stop at their end with a terminator.
  char text[21];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(LoadStringA(source, 83, text, 20), 19);
  EXPECT_STREQ(text, "Transmission proble");
  EXPECT_EQ(text[20], 'x');
}

// The images of an icon group as the resource stores them: (width, height, bits).
struct GroupEntry {
  int width, height, bits;
  bool operator==(const GroupEntry&) const = default;
};

std::vector<GroupEntry> IconGroup(UINT id) {
  std::vector<GroupEntry> out;
  HRSRC info = FindResourceA(source, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
  if (!info) return out;
  const auto* p = static_cast<const std::uint8_t*>(LockResource(LoadResource(source, info)));
  DWORD size = SizeofResource(source, info);
  if (!p || size < 6) return out;
  unsigned count = p[4] | p[5] << 8;
  for (unsigned i = 0; i < count && 6 + 14 * (i + 1) <= size; ++i) {
    const std::uint8_t* e = p + 6 + 14 * i;
    out.push_back({e[0] ? e[0] : 256, e[1] ? e[1] : 256, e[6] | e[7] << 8});
  }
  return out;
}

// Which pixels an icon or cursor covers: drawn on black and on white, a covered pixel is the
// same on both.
std::vector<bool> Coverage(HICON icon, int width, int height) {
  std::vector<std::uint32_t> drawn[2];
  for (int pass = 0; pass < 2; ++pass) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) {
      DeleteDC(dc);
      return {};
    }
    HGDIOBJ old = SelectObject(dc, bitmap);
    RECT all{0, 0, width, height};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(pass ? WHITE_BRUSH : BLACK_BRUSH)));
    DrawIconEx(dc, 0, 0, icon, width, height, 0, nullptr, DI_NORMAL);
    GdiFlush();
    const auto* px = static_cast<const std::uint32_t*>(bits);
    drawn[pass].assign(px, px + width * height);
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
  }
  std::vector<bool> covered(std::size_t(width) * height);
  for (std::size_t i = 0; i < covered.size(); ++i) covered[i] = (drawn[0][i] & 0xFFFFFF) == (drawn[1][i] & 0xFFFFFF);
  return covered;
}

// Covered pixels of one row.
int RowInk(const std::vector<bool>& covered, int width, int y) {
  int n = 0;
  for (int x = 0; x < width; ++x) n += covered[std::size_t(y) * width + x];
  return n;
}

struct IconCase {
  UINT id;
  const char* what;
};

TEST_F(ResourcesTest, IconsHaveALargeAndASmallImageWithTransparentCorners) {
  const IconCase cases[] = {{400, "camera"}, {1018, "to top"}, {1019, "to bottom"}};
  const std::vector<GroupEntry> sizes = {{32, 32, 4}, {16, 16, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IconGroup(c.id), sizes);
    HICON icon = LoadIconA(source, MAKEINTRESOURCEA(c.id));
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    EXPECT_TRUE(info.fIcon);
    BITMAP colour{};
    ASSERT_TRUE(GetObjectA(info.hbmColor, sizeof colour, &colour));
    EXPECT_EQ(colour.bmWidth, 32);
    EXPECT_EQ(colour.bmHeight, 32);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    for (int size : {32, 16}) {
      HICON image = static_cast<HICON>(LoadImageA(source, MAKEINTRESOURCEA(c.id), IMAGE_ICON, size, size, 0));
      ASSERT_NE(image, nullptr) << size;
      auto covered = Coverage(image, size, size);
      DestroyIcon(image);
      ASSERT_EQ(covered.size(), std::size_t(size * size));
      int ink = 0;
      for (bool b : covered) ink += b;
      EXPECT_GT(ink, size * size / 20) << size;
      EXPECT_LT(ink, size * size) << size;
      EXPECT_FALSE(covered[0]) << size;
      EXPECT_FALSE(covered.back()) << size;
    }
  }
}

TEST_F(ResourcesTest, TopAndBottomArrowsPointTheirWay) {
  // The stop bar is the widest row of ink: first for T (to top), last for B (to bottom).
  const struct { UINT id; bool barOnTop; } cases[] = {{1018, true}, {1019, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    HICON icon = LoadIconA(source, MAKEINTRESOURCEA(c.id));
    ASSERT_NE(icon, nullptr);
    auto covered = Coverage(icon, 32, 32);
    ASSERT_EQ(covered.size(), 32u * 32u);
    int first = -1, last = -1;
    for (int y = 0; y < 32; ++y)
      if (RowInk(covered, 32, y)) {
        if (first < 0) first = y;
        last = y;
      }
    ASSERT_GE(first, 0);
    // The buttons are about 20 pixels square and show the icon's middle.
    EXPECT_GE(first, 6);
    EXPECT_LE(last, 25);
    int top = RowInk(covered, 32, first), bottom = RowInk(covered, 32, last);
    if (c.barOnTop)
      EXPECT_GT(top, 2 * bottom);
    else
      EXPECT_GT(bottom, 2 * top);
  }
}

TEST_F(ResourcesTest, CellCursorPointsWithItsHotSpotOnTheHand) {
  HCURSOR cursor = LoadCursorA(source, MAKEINTRESOURCEA(301));
  ASSERT_NE(cursor, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(cursor, &info));
  EXPECT_FALSE(info.fIcon);
  EXPECT_EQ(info.xHotspot, 10u);
  EXPECT_EQ(info.yHotspot, 0u);
  BITMAP mask{};
  ASSERT_TRUE(GetObjectA(info.hbmMask, sizeof mask, &mask));
  EXPECT_EQ(mask.bmWidth, 32);
  // A black-and-white cursor keeps both masks in one bitmap of twice the height.
  EXPECT_EQ(mask.bmHeight, info.hbmColor ? 32 : 64);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  auto covered = Coverage(cursor, 32, 32);
  ASSERT_EQ(covered.size(), 32u * 32u);
  // The hot spot is the top of the fingertip: covered, with nothing beside it in its row.
  EXPECT_TRUE(covered[10]);
  EXPECT_LE(RowInk(covered, 32, 0), 6);
  EXPECT_FALSE(covered[0]);
}

TEST_F(ResourcesTest, LogoFillsTheLogoControlWithAFewColours) {
  HBITMAP logo = LoadBitmapA(source, MAKEINTRESOURCEA(1026));
  ASSERT_NE(logo, nullptr);
  BITMAP bm{};
  ASSERT_TRUE(GetObjectA(logo, sizeof bm, &bm));
  // 200 x 29 dialog units in the camera window's 8-point font.
  EXPECT_EQ(bm.bmWidth, 300);
  EXPECT_EQ(bm.bmHeight, 47);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = bm.bmWidth;
  bi.bmiHeader.biHeight = -bm.bmHeight;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  std::vector<std::uint32_t> px(std::size_t(bm.bmWidth) * bm.bmHeight);
  HDC dc = CreateCompatibleDC(nullptr);
  int rows = GetDIBits(dc, logo, 0, bm.bmHeight, px.data(), &bi, DIB_RGB_COLORS);
  DeleteDC(dc);
  DeleteObject(logo);
  ASSERT_EQ(rows, bm.bmHeight);
  std::set<std::uint32_t> colours;
  for (auto p : px) colours.insert(p & 0xFFFFFF);
  EXPECT_GE(colours.size(), 5u);
  EXPECT_LE(colours.size(), 16u);
}

}  // namespace
