// The sample scanner as an application meets it: ChartScanner.ds in a folder of its own
// (chart_source beside the test, with HBTWDS.INI naming ChartScan.dll by its full Z: path),
// found by our source manager. twacquire takes the chart at the source's own 100 dpi by every
// transfer; an application in the test negotiates 300 dpi and reads the memory strips itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "chart.h"
#include "twacquire_run.h"
#include "twain_types.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads a little-endian number by going from the highest byte down. Bytes past the end count as 0,
// so a truncated file leads to a failed comparison instead of a read outside the buffer.
std::uint32_t Read(const Bytes& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
  return v;
}

// A file that cannot be opened gives an empty result, which the size checks of the callers then
// report.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Packed rows, top first, checked row by row against the chart; the first difference is enough.
void ExpectChartRows(const chart::Page& page, const std::uint8_t* rows, std::size_t stride, bool bottomUp) {
  Bytes expected(chart::RowBytes(page));
  for (std::uint32_t y = 0; y < page.height; ++y) {
    chart::PackRow(page, y, expected.data());
    // Bottom-up storage puts chart row 0 last: with 1100 rows it starts at 1099 * stride.
    const std::uint8_t* row = rows + (bottomUp ? page.height - 1 - y : y) * stride;
    // Compares the packed bytes, including the unused bits of a last byte, but not the padding up
    // to the stride. The assertion leaves this helper at the first bad row; the calling test goes
    // on.
    ASSERT_EQ(Bytes(row, row + expected.size()), expected) << "row " << y;
  }
}

// A bitmap file of the chart: header, the grey or black-and-white colour table, the rows.
void ExpectChartBitmap(const Bytes& file, const chart::Page& page) {
  // 54 bytes are the 14-byte file header and the 40-byte DIB header, the least the reads below
  // need.
  ASSERT_GE(file.size(), 54u);
  ASSERT_EQ(Read(file, 0, 2), 0x4D42u);  // "BM"
  EXPECT_EQ(Read(file, 2, 4), file.size());
  EXPECT_EQ(Read(file, 18, 4), page.width);
  EXPECT_EQ(Read(file, 22, 4), page.height);
  const std::uint32_t bits = Read(file, 28, 2);
  ASSERT_EQ(bits, page.blackWhite ? 1u : 8u);
  const std::uint32_t colours = page.blackWhite ? 2 : 256;
  // The colour table is the greys (0 is black), or black then white.
  for (std::uint32_t i = 0; i < colours; ++i) {
    const std::uint32_t level = page.blackWhite ? i * 255 : i;
    // Blue, green and red are equal and the fourth byte is 0, so level 1 reads as 0x00010101.
    ASSERT_EQ(Read(file, 54 + 4 * i, 4), level | level << 8 | level << 16) << "colour " << i;
  }
  const std::uint32_t offset = Read(file, 10, 4);
  ASSERT_EQ(offset, 54 + 4 * colours);
  const std::size_t stride = (std::size_t{page.width} * bits + 31) / 32 * 4;
  // An exact size rules out both missing rows and stray bytes after the last one, and keeps the
  // row reads below inside the file.
  ASSERT_EQ(file.size(), offset + stride * page.height);
  ExpectChartRows(page, file.data() + offset, stride, true);
}

// A TIFF of the chart: the tags an application reads, then the one strip.
void ExpectChartTiff(const Bytes& file, const chart::Page& page) {
  ASSERT_GE(file.size(), 8u);
  // The bytes 49 49 2A 00, read lowest first.
  ASSERT_EQ(Read(file, 0, 4), 0x002A4949u);  // "II", 42
  const std::uint32_t ifd = Read(file, 4, 4);
  const std::uint32_t count = Read(file, ifd, 2);
  // Photometric starts at 9 because 0 is a real value of that tag; a file without the tag must not
  // look as if it had answered. For the others 0 already fails the checks below.
  std::uint32_t width = 0, length = 0, bits = 0, photometric = 9, strip = 0, stripBytes = 0, resolution = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Entries are 12 bytes each and follow the two-byte count.
    const std::size_t at = ifd + 2 + 12 * i;
    // Type 3 is a 16-bit value held in the first half of the field; other types are read as four
    // bytes.
    const std::uint32_t value = Read(file, at + 8, Read(file, at + 2, 2) == 3 ? 2 : 4);
    switch (Read(file, at, 2)) {
      case 256: width = value; break;
      case 257: length = value; break;
      case 258: bits = value; break;
      case 262: photometric = value; break;
      case 273: strip = value; break;
      case 279: stripBytes = value; break;
      // Here the field holds an offset to a numerator and a denominator, so 300 / 1 gives 300.
      case 282: resolution = Read(file, value, 4) / Read(file, value + 4, 4); break;
      default: break;
    }
  }
  EXPECT_EQ(width, page.width);
  EXPECT_EQ(length, page.height);
  EXPECT_EQ(bits, page.blackWhite ? 1u : 8u);
  EXPECT_EQ(photometric, 1u) << "black is zero";
  EXPECT_EQ(resolution, page.dpiX);
  ASSERT_EQ(stripBytes, std::uint64_t{chart::RowBytes(page)} * page.height);
  // The strip must end exactly where the file does, which also keeps the row comparison within it.
  ASSERT_EQ(file.size(), std::size_t{strip} + stripBytes);
  ExpectChartRows(page, file.data() + strip, chart::RowBytes(page), false);
}

// The PGM or PBM twacquire assembles from memory strips: its header, then packed rows. PBM has
// 1 for black where the chart has 1 for white, so its rows are turned back before comparing.
void ExpectChartPnm(const Bytes& file, const chart::Page& page) {
  // Grey at 100 dpi gives "P5", "850 1100" and "255" on three lines; the black-and-white form has
  // no maximum line.
  const std::string head = std::string(page.blackWhite ? "P4" : "P5") + "\n" + std::to_string(page.width) + " " +
                           std::to_string(page.height) + "\n" + (page.blackWhite ? "" : "255\n");
  ASSERT_EQ(file.size(), head.size() + std::size_t{chart::RowBytes(page)} * page.height);
  ASSERT_EQ(std::string(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  Bytes rows(file.begin() + static_cast<std::ptrdiff_t>(head.size()), file.end());
  if (page.blackWhite) {
    // The flip also turns the unused bits at the end of a row. PackRow leaves those 0, so the
    // comparison needs them to be 1 in the file.
    for (std::uint8_t& b : rows) b = static_cast<std::uint8_t>(~b);
  }
  ExpectChartRows(page, rows.data(), chart::RowBytes(page), false);
}

// ---- The chart itself, at a few places every transfer depends on ----------------------------

TEST(Chart, LandmarksAtBothResolutions) {
  for (std::uint32_t dpi : {100u, 300u}) {
    SCOPED_TRACE(dpi);
    const chart::Page page = chart::MakePage(dpi, dpi, false);
    EXPECT_EQ(page.width, dpi * 17 / 2);
    EXPECT_EQ(page.height, dpi * 11);
    EXPECT_EQ(chart::Grey(page, 0, 0), 0) << "the wedge starts black";
    // 849 * 256 / 850 rounds down to 255, the highest level the wedge can reach.
    EXPECT_EQ(chart::Grey(page, page.width - 1, 0), 255) << "and ends white";
    EXPECT_EQ(chart::Grey(page, page.width / 2, page.height / 8), 128);
    EXPECT_EQ(chart::Grey(page, 0, page.height * 3 / 8), 0) << "the bars start black";
    // Bars are a sixteenth of the width, so 3/32 is the middle of the second. At 850 pixels that
    // is x = 79, and 79 * 16 / 850 is 1, an odd and therefore white bar.
    EXPECT_EQ(chart::Grey(page, page.width * 3 / 32, page.height * 3 / 8), 255) << "the second bar";
    EXPECT_EQ(chart::Grey(page, page.width / 2, page.height * 3 / 4), 96) << "the disc";
    EXPECT_EQ(chart::Grey(page, 0, page.height - 1), 255) << "white round the ring";
  }
  const chart::Page bw = chart::MakePage(100, 100, true);
  // 850 pixels fill 106 bytes and two bits of one more.
  EXPECT_EQ(chart::RowBytes(bw), 107u);
  Bytes row(chart::RowBytes(bw));
  chart::PackRow(bw, 0, row.data());
  EXPECT_EQ(row.front(), 0x00) << "black wedge start";
  EXPECT_EQ(row.back(), 0xC0) << "850 pixels: the last two bits white, the padding 0";
}

// ---- twacquire through our source manager ----------------------------------------------------

struct Acquisition {
  // Serves both as the --xfer argument and as the first part of the test's name.
  const char* xfer;
  bool blackWhite;
};

std::string Name(const testing::TestParamInfo<Acquisition>& info) {
  return std::string(info.param.xfer) + (info.param.blackWhite ? "BlackWhite" : "Grey");
}

// A folder of the test's own for what twacquire keeps, and the source's folder for the manager.
class TwacquireChart : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterised test's name has a slash before its parameter, which would otherwise be taken
    // as a folder separator.
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    // The process id keeps test programs running at the same time out of each other's folders.
    out_ = std::string(temp) + "chart_" + name + "_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(out_.c_str(), nullptr);
    // Set before twacquire is started, so that the child process inherits it.
    SetEnvironmentVariableA("TWAINSM_SOURCE_DIR", (ProgramFolder() + "\\chart_source").c_str());
  }
  void TearDown() override {
    // RemoveDirectory takes an empty folder only, so a test that writes another file name must add
    // it to this list. Names that were not written simply fail to delete.
    for (const char* name : {"\\picture1.bmp", "\\picture1.tif", "\\picture1.pgm", "\\picture2.pgm", "\\picture1.pbm",
                             "\\picture2.pbm", "\\log.txt", "\\log2.txt"}) {
      DeleteFileA((out_ + name).c_str());
    }
    RemoveDirectoryA(out_.c_str());
  }

  std::string out_;
  std::string log_;
};

// The scanner's window shown by twacquire, its Scan button clicked as a user would.
TEST_F(TwacquireChart, ScanButtonOfTheWindowAcquires) {
  const chart::Page page = chart::MakePage(100, 100, false);
  // 101 is the id of the Scan button in the scanner's window, so --press stands in for the user's
  // click.
  ASSERT_EQ(RunTwacquire("--source \"Chart Scanner\" --ui --timeout 120000 --press 101 --pause 500 --xfer native --count 1 --out \"" +
                             out_ + "\"",
                         out_ + "\\log.txt", log_),
            0u)
      << log_;
  // The press comes before MSG_XFERREADY: with the window shown, it is the click that announces
  // the chart and not the enabling.
  ExpectLinesInOrder(log_, {"DS  DG_CONTROL DAT_USERINTERFACE MSG_ENABLEDS -> TWRC_SUCCESS", "pressed 101",
                            "TWMessage MSG_XFERREADY", "info 850x1100 8 bits 1 samples resolution 100",
                            "DS  DG_IMAGE DAT_IMAGENATIVEXFER MSG_GET -> TWRC_XFERDONE", "pending 0",
                            "DSM DG_CONTROL DAT_IDENTITY MSG_CLOSEDS -> TWRC_SUCCESS", "done"});
  ExpectChartBitmap(ReadFile(out_ + "\\picture1.bmp"), page);
}

// twacquire asks for 300 dpi and keeps the black-and-white memory strips; a resolution the
// scanner does not offer ends the session before anything is enabled. (The sessions get a
// generous time: a loaded machine draws a 300 dpi chart slowly.)
TEST_F(TwacquireChart, ResolutionOfTheApplicationsChoice) {
  const chart::Page page = chart::MakePage(300, 300, true);
  const std::string common = "--source \"Chart Scanner\" --timeout 120000 --pixeltype 0 --count 1 --xfer memory --out \"" + out_ + "\"";
  ASSERT_EQ(RunTwacquire(common + " --resolution 300", out_ + "\\log.txt", log_), 0u) << log_;
  // The page follows from the resolution: 300 * 17 / 2 is 2550 pixels across and 300 * 11 is 3300
  // down.
  ExpectLinesInOrder(log_, {"DS  DG_CONTROL DAT_CAPABILITY MSG_SET -> TWRC_SUCCESS", "cap 0x1118 one value type 7 value 300",
                            "cap 0x1119 one value type 7 value 300", "info 2550x3300 1 bits 1 samples resolution 300",
                            "pending 0"});
  ExpectChartPnm(ReadFile(out_ + "\\picture1.pbm"), page);
  // Removed so that the last check of this test can tell whether the second run wrote a picture.
  DeleteFileA((out_ + "\\picture1.pbm").c_str());

  // A log of its own: the first run's child may still be letting go of its file.
  EXPECT_NE(RunTwacquire(common + " --resolution 250", out_ + "\\log2.txt", log_), 0u) << log_;
  // The refused resolution must stop the run before the source is enabled, not merely spoil the
  // picture later.
  EXPECT_EQ(log_.find("MSG_ENABLEDS"), std::string::npos) << log_;
  EXPECT_EQ(GetFileAttributesA((out_ + "\\picture1.pbm").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Adds the parameter to the fixture, so the two tests above can use the same folders without one.
class TwacquireChartTest : public TwacquireChart, public testing::WithParamInterface<Acquisition> {};

TEST_P(TwacquireChartTest, TakesTheChartAtTheSourcesOwnResolution) {
  const Acquisition& a = GetParam();
  const chart::Page page = chart::MakePage(100, 100, a.blackWhite);
  const std::string xfer = a.xfer;
  // Memory transfers take two pictures, so the strips start over for the second one.
  const int pictures = xfer == "memory" ? 2 : 1;
  // Pixel type 0 is black and white and 1 is grey, matching the flag the expected page was made
  // with.
  const std::string args = "--source \"Chart Scanner\" --timeout 120000 --pixeltype " + std::to_string(a.blackWhite ? 0 : 1) +
                           " --count " + std::to_string(pictures) + " --xfer " + xfer + " --out \"" + out_ + "\"";
  ASSERT_EQ(RunTwacquire(args, out_ + "\\log.txt", log_), 0u) << log_;
  const std::string info = "info " + std::to_string(page.width) + "x" + std::to_string(page.height) + " " +
                           (a.blackWhite ? "1" : "8") + " bits 1 samples resolution 100";
  // These strings and numbers are those of ChartIdentity in chart_source.cpp; groups 3 is
  // DG_CONTROL | DG_IMAGE. A change there must be repeated here.
  ExpectLinesInOrder(log_, {"\"Chart Scanner\" \"HBTWDS toolkit sample\" \"Flatbed scanner\" version 1.0 "
                            "\"Chart Scanner 1.0\" protocol 1.5 groups 3",
                            "DS  DG_CONTROL DAT_USERINTERFACE MSG_ENABLEDS -> TWRC_SUCCESS", "TWMessage MSG_XFERREADY",
                            info, "layout 8.50 x 11.00 inches"});
  if (xfer == "native") {
    ExpectChartBitmap(ReadFile(out_ + "\\picture1.bmp"), page);
  } else if (xfer == "file") {
    ExpectChartTiff(ReadFile(out_ + "\\picture1.tif"), page);
  } else {
    // Every row once per picture, in strips of whole rows of the packed width.
    for (int picture = 0; picture < pictures; ++picture) {
      std::uint32_t next = 0;
      std::size_t at = log_.find(info);
      // Each picture has its own info line, so the search steps to the one of this picture and its
      // strips are read from there on.
      for (int n = 0; n < picture; ++n) at = log_.find(info, at + 1);
      ASSERT_NE(at, std::string::npos);
      while (next < page.height) {
        at = log_.find("strip rows", at);
        ASSERT_NE(at, std::string::npos) << "row " << next << "\n" << log_;
        unsigned rows = 0, offset = 0, bytes = 0;
        ASSERT_EQ(std::sscanf(log_.c_str() + at, "strip rows %u at %u, %u bytes a row", &rows, &offset, &bytes), 3)
            << log_.substr(at, 60);
        // A strip has to start where the one before ended; a gap, an overlap or a repeated strip
        // fails here.
        ASSERT_EQ(offset, next);
        ASSERT_EQ(bytes, chart::RowBytes(page));
        // An empty strip would pass the offset check without bringing the picture any further.
        ASSERT_GT(rows, 0u);
        next += rows;
        // Moves past the start of this match, or the next search would find the same line again.
        ++at;
      }
      // The loop also ends when the strips run past the page; this catches the surplus.
      EXPECT_EQ(next, page.height);
      // Files are numbered from 1, the loop from 0.
      ExpectChartPnm(ReadFile(out_ + "\\picture" + std::to_string(picture + 1) + (a.blackWhite ? ".pbm" : ".pgm")),
                     page);
    }
    EXPECT_NE(log_.find("DG_IMAGE DAT_IMAGEMEMXFER MSG_GET -> TWRC_XFERDONE"), std::string::npos);
  }
  // The session must also be wound down in order: no pictures pending, then the source disabled,
  // then closed.
  ExpectLinesInOrder(log_, {"pending 0", "state 5", "DS  DG_CONTROL DAT_USERINTERFACE MSG_DISABLEDS -> TWRC_SUCCESS",
                            "DSM DG_CONTROL DAT_IDENTITY MSG_CLOSEDS -> TWRC_SUCCESS", "done"});
}

// Three ways of transfer in both pixel types; Name turns them into suffixes such as memoryGrey.
INSTANTIATE_TEST_SUITE_P(Transfers, TwacquireChartTest,
                         testing::Values(Acquisition{"native", false}, Acquisition{"native", true},
                                         Acquisition{"memory", false}, Acquisition{"memory", true},
                                         Acquisition{"file", false}, Acquisition{"file", true}),
                         Name);

// ---- An application of the test's own, at 300 dpi --------------------------------------------

using DsmEntry = TW_UINT16(WINAPI*)(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);

// Drives one TWAIN session in its required order: open the manager, open the source, negotiate,
// enable, transfer, disable, close. Two flags record how far it came, so the destructor can undo
// the steps still standing when an assertion ends a test early.
class Application {
 public:
  Application() {
    app_.Version.MajorNum = 1;
    app_.ProtocolMajor = 1;
    app_.ProtocolMinor = 5;
    app_.SupportedGroups = DG_CONTROL | DG_IMAGE;
    std::strcpy(app_.ProductName, "chart_scanner_test");
    // The full path picks the manager beside the test instead of one found through the system's
    // search order.
    module_ = LoadLibraryA((ProgramFolder() + "\\TWAIN_32.dll").c_str());
    // The entry point is fetched by its ordinal, 1. If the library or the export is missing dsm_
    // stays null, which Open reports.
    dsm_ = module_ ? reinterpret_cast<DsmEntry>(reinterpret_cast<void*>(GetProcAddress(module_, MAKEINTRESOURCEA(1))))
                   : nullptr;
    // Never shown; it serves as the parent window TWAIN calls ask for.
    window_ = CreateWindowA("STATIC", "chart_scanner_test", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  }
  // Undoes the session in reverse: disable, close the source, close the manager. The window and
  // the library go last because the calls before still use them.
  ~Application() {
    if (enabled_) {
      TW_USERINTERFACE ui{0, 0, window_};
      Source(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    }
    if (open_) dsm_(&app_, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_);
    if (dsm_) dsm_(&app_, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &window_);
    DestroyWindow(window_);
    if (module_) FreeLibrary(module_);
  }

  // Needs a loaded manager and an opened source, since source_ is passed as the destination of the
  // call.
  TW_UINT16 Source(TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return dsm_(&app_, &source_, group, dat, msg, data);
  }

  // Opened, with the pixel type and both resolutions set.
  void Open(TW_UINT16 pixelType, TW_UINT16 dpi) {
    ASSERT_NE(dsm_, nullptr);
    ASSERT_EQ(dsm_(&app_, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &window_), TWRC_SUCCESS);
    // The source is chosen by product name, which must equal the one ChartIdentity gives.
    std::strcpy(source_.ProductName, "Chart Scanner");
    ASSERT_EQ(dsm_(&app_, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_), TWRC_SUCCESS);
    // Set only once the source is open, so the destructor never closes one that was refused.
    open_ = true;
    ASSERT_EQ(SetOne(ICAP_PIXELTYPE, TWTY_UINT16, pixelType), TWRC_SUCCESS);
    // A FIX32 is a whole part and a fraction; resolutions here are whole, so the fraction is 0.
    ASSERT_EQ(SetOne(ICAP_XRESOLUTION, TWTY_FIX32, TW_FIX32{static_cast<TW_INT16>(dpi), 0}), TWRC_SUCCESS);
    ASSERT_EQ(SetOne(ICAP_YRESOLUTION, TWTY_FIX32, TW_FIX32{static_cast<TW_INT16>(dpi), 0}), TWRC_SUCCESS);
  }

  void Enable(bool showUI) {
    // The fields are whether to show the window, whether it is modal, and its parent.
    TW_USERINTERFACE ui{static_cast<TW_BOOL>(showUI ? 1 : 0), 0, window_};
    ASSERT_EQ(Source(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    enabled_ = true;
  }

  // Runs the message loop, every message through the source first, until the source sends
  // `wanted`; generous for a loaded machine.
  void WaitFor(TW_UINT16 wanted) {
    // The unsigned difference stays right even when the tick count wraps round to 0 during the
    // wait.
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 60000) {
      MSG msg;
      if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // Sleeps until something arrives, but at most 100 ms, so the time limit is still checked
        // when the queue stays empty.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        continue;
      }
      TW_EVENT event{&msg, MSG_NULL};
      const TW_UINT16 rc = Source(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
      // The source reports its own notices through TWMessage; one other than `wanted` is passed
      // over and the loop goes on.
      if (rc == TWRC_DSEVENT && event.TWMessage == wanted) return;
      // Messages the source has taken are not dispatched, or they would be handled twice.
      if (rc == TWRC_NOTDSEVENT) DispatchMessageA(&msg);
    }
    FAIL() << "no message " << wanted << " from the source";
  }

  // Enabled without its window: the source announces the chart at once.
  void Start(TW_UINT16 pixelType, TW_UINT16 dpi) {
    // A fatal assertion leaves only the function it is in; this wrapper makes Start stop too, so
    // nothing is enabled after a failed Open.
    ASSERT_NO_FATAL_FAILURE(Open(pixelType, dpi));
    ASSERT_NO_FATAL_FAILURE(Enable(false));
    ASSERT_NO_FATAL_FAILURE(WaitFor(MSG_XFERREADY));
  }

  void Close() {
    TW_USERINTERFACE ui{0, 0, window_};
    EXPECT_EQ(Source(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    // Cleared whatever the call returned, so the destructor does not disable a second time.
    enabled_ = false;
    EXPECT_EQ(dsm_(&app_, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_), TWRC_SUCCESS);
    open_ = false;
  }

  template <typename T>
  TW_UINT16 SetOne(TW_UINT16 id, TW_UINT16 type, T value) {
    // A one value container is a 16-bit item type followed directly by the value. GHND zeroes the
    // block, so the four spare bytes after the value are 0; a FIX32 takes 2 + 4 + 4 = 10 bytes.
    TW_CAPABILITY cap{id, TWON_ONEVALUE, GlobalAlloc(GHND, 2 + sizeof(T) + 4)};
    auto* p = static_cast<std::uint8_t*>(GlobalLock(cap.hContainer));
    std::memcpy(p, &type, 2);
    std::memcpy(p + 2, &value, sizeof value);
    GlobalUnlock(cap.hContainer);
    const TW_UINT16 rc = Source(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    // The container stays the application's after MSG_SET, so it is freed here whatever the
    // answer.
    GlobalFree(cap.hContainer);
    return rc;
  }

  // Ends the current picture and returns how many remain. The cast brings back the sign: 65535
  // becomes -1, an unknown number still to come.
  TW_INT16 EndTransfer() {
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    return static_cast<TW_INT16>(pending.Count);
  }

 private:
  HMODULE module_ = nullptr;
  DsmEntry dsm_ = nullptr;
  HWND window_ = nullptr;
  TW_IDENTITY app_{};
  TW_IDENTITY source_{};
  // Tells the destructor that MSG_CLOSEDS is still owed.
  bool open_ = false;
  // Tells the destructor that MSG_DISABLEDS is still owed, which must come before the close.
  bool enabled_ = false;
};

// The parameter is true for black and white. Each test begins with the source enabled, the chart
// announced and its image information read.
class ChartAt300Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Named before Start opens the manager and looks for the scanner.
    SetEnvironmentVariableA("TWAINSM_SOURCE_DIR", (ProgramFolder() + "\\chart_source").c_str());
    page_ = chart::MakePage(300, 300, GetParam());
    ASSERT_NO_FATAL_FAILURE(app_.Start(GetParam() ? TWPT_BW : TWPT_GRAY, 300));
    TW_IMAGEINFO info{};
    // This call also puts the scanner's strip cursor at the top, so the memory test begins at row
    // 0.
    ASSERT_EQ(app_.Source(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    EXPECT_EQ(info.ImageWidth, 2550);
    EXPECT_EQ(info.ImageLength, 3300);
    EXPECT_EQ(info.XResolution.Whole, 300);
    EXPECT_EQ(info.YResolution.Whole, 300);
    EXPECT_EQ(info.BitsPerPixel, GetParam() ? 1 : 8);
    EXPECT_EQ(info.SamplesPerPixel, 1);
  }

  chart::Page page_;
  // Rebuilt for each test; its destructor closes the session, so the tests need no TearDown.
  Application app_;
};

TEST_P(ChartAt300Test, NativeTransfer) {
  TW_HANDLE dib = nullptr;
  ASSERT_EQ(app_.Source(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
  ASSERT_NE(dib, nullptr);
  const auto* p = static_cast<const std::uint8_t*>(GlobalLock(dib));
  // As a bitmap file would hold it, behind a file header.
  Bytes file = {'B', 'M'};
  const std::uint32_t colours = page_.blackWhite ? 2 : 256;
  // The file size, a zero, and the offset of the pixels. Using GlobalSize lets ExpectChartBitmap
  // check that the block is exactly as large as the DIB.
  for (std::uint32_t v : {static_cast<std::uint32_t>(14 + GlobalSize(dib)), 0u, 14 + 40 + 4 * colours}) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  file.insert(file.end(), p, p + GlobalSize(dib));
  GlobalUnlock(dib);
  // The block passed to the application with the transfer, so the test has to free it.
  GlobalFree(dib);
  ExpectChartBitmap(file, page_);
  EXPECT_EQ(app_.EndTransfer(), -1) << "no count announced";
}

TEST_P(ChartAt300Test, MemoryTransferByHandleInStripsOfTheSourcesSize) {
  TW_SETUPMEMXFER setup{};
  ASSERT_EQ(app_.Source(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
  const std::uint32_t rowBytes = chart::RowBytes(page_);
  // Rows are 2550 bytes in grey and 319 in black and white; the preferred sizes come to 25 rows
  // (63750 bytes) and 205 rows (65395 bytes).
  EXPECT_EQ(setup.MinBufSize, rowBytes);
  EXPECT_EQ(setup.MaxBufSize, rowBytes * page_.height);
  ASSERT_EQ(setup.Preferred % rowBytes, 0u);
  // A buffer a little over the preferred size: strips still hold whole rows only.
  const std::uint32_t size = setup.Preferred + rowBytes / 2;
  const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  Bytes picture(std::size_t{rowBytes} * page_.height);
  std::uint32_t next = 0;
  TW_UINT16 rc = TWRC_SUCCESS;
  while (rc == TWRC_SUCCESS) {
    // Zeroed for each strip, so a field the source leaves out cannot pass with the value of the
    // strip before.
    TW_IMAGEMEMXFER strip{};
    strip.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_HANDLE, size, block};
    rc = app_.Source(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
    ASSERT_TRUE(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) << rc;
    ASSERT_EQ(strip.YOffset, next);
    ASSERT_EQ(strip.BytesPerRow, rowBytes);
    ASSERT_EQ(strip.Columns, page_.width);
    ASSERT_EQ(strip.BytesWritten, strip.Rows * rowBytes);
    ASSERT_LE(strip.BytesWritten, size);
    // Checked before the copy, because `picture` has room for exactly one page.
    ASSERT_LE(next + strip.Rows, page_.height);
    const auto* p = static_cast<const std::uint8_t*>(GlobalLock(block));
    std::copy_n(p, strip.BytesWritten, picture.begin() + static_cast<std::ptrdiff_t>(next) * rowBytes);
    GlobalUnlock(block);
    next += strip.Rows;
  }
  GlobalFree(block);
  // Grey takes 132 strips of 25 rows; black and white takes 16 of 205 and a last one of 20.
  EXPECT_EQ(next, page_.height);
  ExpectChartRows(page_, picture.data(), rowBytes, false);
}

TEST_P(ChartAt300Test, FileTransferAsTiffAndAsBitmap) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string base = std::string(temp) + "chart300_" + std::to_string(GetCurrentProcessId());
  struct Case {
    TW_UINT16 format;
    const char* extension;
  };
  for (const Case& c : {Case{TWFF_TIFF, ".tif"}, Case{TWFF_BMP, ".bmp"}}) {
    SCOPED_TRACE(c.extension);
    const std::string path = base + c.extension;
    TW_SETUPFILEXFER setup{};
    // string::copy writes no terminator. The zeroed record supplies it, and stopping one short of
    // the field keeps the last byte 0.
    path.copy(setup.FileName, sizeof setup.FileName - 1);
    setup.Format = c.format;
    ASSERT_EQ(app_.Source(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
    // No data goes with this call; path and format are those of the setup just sent.
    ASSERT_EQ(app_.Source(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE);
    const Bytes file = ReadFile(path);
    // Removed before the checks, so a failed one leaves no file behind.
    DeleteFileA(path.c_str());
    if (c.format == TWFF_TIFF) {
      ExpectChartTiff(file, page_);
    } else {
      ExpectChartBitmap(file, page_);
    }
    // Finishes this picture; since more may follow, the second format is taken in the same
    // session.
    EXPECT_EQ(app_.EndTransfer(), -1);
  }
}

// The scanner's own window: Scan announces the chart, Close asks to be closed, and closing the
// source destroys the window and lets the callback library go.
// The window enumeration's callback: a stdcall function, which a lambda is not on i686.
BOOL CALLBACK FindChartWindow(HWND w, LPARAM found) {
  char name[64] = "";
  GetClassNameA(w, name, sizeof name);
  // TRUE continues the enumeration. The first match is stored and FALSE then ends it, so with no
  // match the caller's handle stays null.
  if (std::strcmp(name, "ChartScannerWindow") != 0) return TRUE;
  *reinterpret_cast<HWND*>(found) = w;
  return FALSE;
}

TEST(ChartScannerWindow, ScanAndCloseFromTheWindow) {
  SetEnvironmentVariableA("TWAINSM_SOURCE_DIR", (ProgramFolder() + "\\chart_source").c_str());
  Application app;
  // 200 dpi gives 1700 x 2200 pixels, the numbers expected in the window's text below.
  ASSERT_NO_FATAL_FAILURE(app.Open(TWPT_BW, 200));
  ASSERT_NO_FATAL_FAILURE(app.Enable(true));
  // Ours, on this thread: other tests may show the same window in their own processes.
  HWND window = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), FindChartWindow, reinterpret_cast<LPARAM>(&window));
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindowVisible(window));
  char text[128] = "";
  GetDlgItemTextA(window, 100, text, sizeof text);
  EXPECT_STREQ(text, "Test chart, black and white, 200 x 200 dpi: 1700 x 2200 pixels.");
  // The toolkit loads the library around single calls, so finding it between calls shows that the
  // window's own reference keeps it there.
  EXPECT_NE(GetModuleHandleA("ChartScan.dll"), nullptr) << "held by its window";

  // Posted rather than sent, so the click waits in the queue until WaitFor fetches and dispatches
  // it.
  PostMessageA(window, WM_COMMAND, MAKEWPARAM(101, BN_CLICKED), 0);
  ASSERT_NO_FATAL_FAILURE(app.WaitFor(MSG_XFERREADY));
  TW_IMAGEINFO info{};
  ASSERT_EQ(app.Source(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  EXPECT_EQ(info.ImageWidth, 1700);
  EXPECT_EQ(info.BitsPerPixel, 1);
  TW_HANDLE dib = nullptr;
  ASSERT_EQ(app.Source(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
  GlobalFree(dib);
  TW_PENDINGXFERS pending{};
  // Drops the pictures still pending, so the source can be closed without another transfer.
  ASSERT_EQ(app.Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);

  PostMessageA(window, WM_COMMAND, MAKEWPARAM(102, BN_CLICKED), 0);
  // The button only asks; the window stays until the application acts on the request in Close.
  ASSERT_NO_FATAL_FAILURE(app.WaitFor(MSG_CLOSEDSREQ));
  // Called here and not left to the destructor, so that the two checks after it can see what
  // closing did.
  app.Close();
  EXPECT_FALSE(IsWindow(window));
  // Destroying the window gave back the last reference, so the callback library has been unloaded.
  EXPECT_EQ(GetModuleHandleA("ChartScan.dll"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(PixelTypes, ChartAt300Test, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "BlackWhite" : "Grey");
                         });

}  // namespace
