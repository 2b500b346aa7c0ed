// The ruler class: creation values, the setters it shares with the status bar, the font it
// owns, and its ticks and numbers read back from a memory context in both orientations and
// units. A number is recognised by comparing its cell with the same text drawn by itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "hbui.h"
#include "hbui_internal.h"
#include "ui_fixture.h"

namespace {

using hbuitest::Canvas;

constexpr COLORREF kInk = RGB(200, 10, 20);
constexpr COLORREF kPaper = RGB(30, 220, 40);
constexpr COLORREF kUntouched = RGB(1, 2, 3);

class Ruler : public ::testing::Test {
 protected:
  void SetUp() override { hbRulerRegisterClass(nullptr); }
  void TearDown() override {
    for (HWND w : windows_)
      if (IsWindow(w)) DestroyWindow(w);
  }
  HWND Make(DWORD style, int w = 200, int h = 40) {
    HWND r = CreateWindowExA(0, "HB_RULER", "", WS_POPUP | style, 0, 0, w, h, nullptr, nullptr,
                             GetModuleHandleA(nullptr), nullptr);
    if (r) windows_.push_back(r);
    return r;
  }
  // A ruler of `length` in `unit`, drawn in kInk on kPaper by the shared setters.
  HWND Configured(bool vertical, LONG length, int unit) {
    HWND r = Make(vertical ? hbui::kRulerVertical : 0);
    if (!r) return r;
    hbStatusBarSetTextColor(r, kInk, FALSE);
    hbStatusBarSetBkColor(r, kPaper, FALSE);
    hbStatusBarSetProgress(r, length, FALSE);
    hbRulerSetUnit(r, unit, FALSE);
    return r;
  }
  static std::unique_ptr<Canvas> Paint(HWND ruler, int w, int h) {
    auto c = std::make_unique<Canvas>(w, h, kUntouched);
    if (c->ok()) hbui::PaintRuler(ruler, c->dc(), w, h);
    return c;
  }
  static LONG Slot(HWND r, int offset) { return GetWindowLongA(r, offset); }

  std::vector<HWND> windows_;
};

// `text` drawn alone as the ruler draws its numbers: stock variable-pitch font, transparent,
// at (x, 0) on the ruler's paper.
std::unique_ptr<Canvas> Label(const std::string& text, int x, int w, int h) {
  auto c = std::make_unique<Canvas>(w, h, kPaper);
  SetTextColor(c->dc(), kInk);
  SetBkMode(c->dc(), TRANSPARENT);
  HGDIOBJ old = SelectObject(c->dc(), GetStockObject(ANSI_VAR_FONT));
  TextOutA(c->dc(), x, 0, text.c_str(), static_cast<int>(text.size()));
  SelectObject(c->dc(), old);
  return c;
}

bool Ink(const Canvas& c, int x, int y) { return c.At(x, y) != kPaper; }

bool AnyInk(const Canvas& c) {
  for (int y = 0; y < c.height(); ++y)
    for (int x = 0; x < c.width(); ++x)
      if (Ink(c, x, y)) return true;
  return false;
}

std::vector<std::string> Counting(int from, int to, int step, int gaps = 0) {
  std::vector<std::string> labels;
  for (int n = from; n <= to; n += step) {
    labels.push_back(std::to_string(n));
    for (int g = 0; g < gaps; ++g) labels.push_back("");
  }
  return labels;
}

TEST_F(Ruler, CreationValuesAndClass) {
  HWND r = Make(0);
  ASSERT_NE(r, nullptr) << GetLastError();
  EXPECT_EQ(static_cast<COLORREF>(Slot(r, hbui::kSlotTextColour)), 0u);
  EXPECT_EQ(static_cast<COLORREF>(Slot(r, hbui::kSlotBkColour)), 0xFFFFFFu);
  EXPECT_EQ(Slot(r, hbui::kSlotAlign), 6);
  EXPECT_EQ(Slot(r, hbui::kSlotFont), 0);
  EXPECT_EQ(Slot(r, hbui::kSlotLength), 0);
  EXPECT_EQ(Slot(r, hbui::kSlotUnit), 0);

  EXPECT_EQ(hbRulerRegisterClass(nullptr), 0) << "already registered for the instance";
  WNDCLASSA wc{};
  ASSERT_TRUE(GetClassInfoA(GetModuleHandleA(nullptr), "HB_RULER", &wc));
  EXPECT_EQ(wc.cbWndExtra, 24);
  EXPECT_EQ(wc.style, static_cast<UINT>(CS_OWNDC | CS_HREDRAW | CS_VREDRAW));
  EXPECT_EQ(wc.hbrBackground, reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1)));
  EXPECT_EQ(wc.hIcon, nullptr);
  EXPECT_EQ(wc.lpszMenuName, nullptr);
}

TEST(RulerClass, RegistersOncePerInstanceAndUnregisters) {
  HINSTANCE self = GetModuleHandleA(nullptr);
  hbRulerUnregisterClass(nullptr);
  EXPECT_NE(hbRulerRegisterClass(self), 0);
  EXPECT_EQ(hbRulerRegisterClass(nullptr), 0) << "0 means the module holding the library";
  EXPECT_TRUE(hbRulerUnregisterClass(self));
  WNDCLASSA wc{};
  EXPECT_FALSE(GetClassInfoA(self, "HB_RULER", &wc));
  EXPECT_EQ(hbRulerCreate(1, 2, 3), 0);
}

TEST_F(Ruler, SettersStoreTheirSlotsAndRefuseAZeroWindow) {
  HWND r = Make(0);
  ASSERT_NE(r, nullptr);
  // The shared setters fill the ruler's slots of the same offsets.
  EXPECT_EQ(hbStatusBarSetTextColor(r, kInk, FALSE), 1);
  EXPECT_EQ(hbStatusBarSetBkColor(r, kPaper, TRUE), 1);
  EXPECT_EQ(hbStatusBarSetTextAlign(r, TA_RIGHT, FALSE), 1);
  EXPECT_EQ(hbStatusBarSetProgress(r, 1500, TRUE), 1);
  EXPECT_EQ(hbRulerSetUnit(r, 1, TRUE), 1);
  EXPECT_EQ(static_cast<COLORREF>(Slot(r, hbui::kSlotTextColour)), kInk);
  EXPECT_EQ(static_cast<COLORREF>(Slot(r, hbui::kSlotBkColour)), kPaper);
  EXPECT_EQ(Slot(r, hbui::kSlotAlign), TA_RIGHT);
  EXPECT_EQ(Slot(r, hbui::kSlotLength), 1500);
  EXPECT_EQ(Slot(r, hbui::kSlotUnit), 1);
  EXPECT_EQ(hbStatusBarUpdate(r), 1);
  EXPECT_EQ(hbRulerReset(r), 1);
  EXPECT_EQ(Slot(r, hbui::kSlotLength), 1500) << "reset changes nothing";

  EXPECT_EQ(hbRulerSetFont(nullptr, nullptr, TRUE), 0);
  EXPECT_EQ(hbRulerSetUnit(nullptr, 1, TRUE), 0);
  EXPECT_EQ(hbRulerReset(nullptr), 0);
}

TEST_F(Ruler, OwnsOnlyTheLastFontItWasGiven) {
  HWND r = Make(0);
  ASSERT_NE(r, nullptr);
  HFONT first = CreateFontA(12, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Arial");
  HFONT second = CreateFontA(14, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Arial");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(hbRulerSetFont(r, first, FALSE), 1);
  EXPECT_EQ(hbRulerSetFont(r, second, TRUE), 1);
  EXPECT_EQ(GetObjectType(first), static_cast<DWORD>(OBJ_FONT)) << "the replaced font stays the caller's";
  DestroyWindow(r);
  // The handle came back whole from its 32-bit slot: the window deleted that very font.
  EXPECT_EQ(GetObjectType(second), 0u);
  EXPECT_EQ(GetObjectType(first), static_cast<DWORD>(OBJ_FONT));
  DeleteObject(first);
}

// Black on white from creation; the status bar's colour setters recolour the ruler.
TEST_F(Ruler, ColoursComeFromTheSharedSlots) {
  struct Case {
    bool shared;  // colours set through the status bar's setters
    COLORREF ink, paper;
  };
  const Case cases[] = {{false, RGB(0, 0, 0), RGB(255, 255, 255)}, {true, kInk, kPaper}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shared);
    HWND r = Make(0);
    ASSERT_NE(r, nullptr);
    if (k.shared) {
      hbStatusBarSetTextColor(r, kInk, FALSE);
      hbStatusBarSetBkColor(r, kPaper, FALSE);
    }
    hbStatusBarSetProgress(r, 400, FALSE);
    const auto c = Paint(r, 400, 40);
    ASSERT_TRUE(c->ok());
    EXPECT_EQ(c->At(0, 39), k.ink);
    EXPECT_EQ(c->At(25, 39), k.ink);
    EXPECT_EQ(c->At(100, 20), k.ink);
    EXPECT_EQ(c->At(12, 39), k.paper);
    EXPECT_EQ(c->At(399, 0), k.paper);
  }
}

TEST_F(Ruler, WithoutALengthOnlyTheBackgroundIsDrawn) {
  struct Case {
    bool vertical;
    LONG length;
    int unit;
  };
  const Case cases[] = {{false, 0, 0}, {false, 0, 1}, {true, 0, 0}, {true, 0, 1}, {false, -300, 0}, {true, -300, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "vertical " << k.vertical << " length " << k.length << " unit " << k.unit);
    HWND r = Configured(k.vertical, k.length, k.unit);
    ASSERT_NE(r, nullptr);
    const auto c = Paint(r, 120, 60);
    ASSERT_TRUE(c->ok());
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 120; ++x) ASSERT_EQ(c->At(x, y), kPaper) << x << "," << y;
  }
}

// One table for both orientations: the length maps one logical unit onto one pixel along
// the ruler, so tick k lands on pixel k and number n fills the cell [100n, 100n + 100).
struct MarkCase {
  bool vertical;
  LONG length;
  int unit;
  std::vector<std::string> labels;  // per cell of 100 units; "" = no number
};

void PrintTo(const MarkCase& k, std::ostream* os) {
  *os << (k.vertical ? "vertical" : "horizontal") << " length " << k.length << " unit " << k.unit;
}

class RulerMarks : public Ruler, public ::testing::WithParamInterface<MarkCase> {};

constexpr int kAcross = 60;      // the ruler's thickness
constexpr int kLabelReach = 26;  // numbers stay within this distance of the far edge
constexpr int kSmallReach = kAcross / 3;
constexpr int kHalfReach = kAcross / 2;
// Distance from the ticks' edge that only the numbered ticks reach, short of the numbers.
constexpr int kFullOnly = kHalfReach + 2;

TEST_P(RulerMarks, TicksEvery25UnitsAndNumbersInTheirCells) {
  const MarkCase& k = GetParam();
  HWND r = Configured(k.vertical, k.length, k.unit);
  ASSERT_NE(r, nullptr);
  const int along = static_cast<int>(k.length);
  const auto c = k.vertical ? Paint(r, kAcross, along) : Paint(r, along, kAcross);
  ASSERT_TRUE(c->ok());
  // Pixel at distance `off` from the ticks' edge (bottom or right), `pos` along the ruler.
  auto at = [&](int pos, int off) {
    return k.vertical ? Ink(*c, kAcross - 1 - off, pos) : Ink(*c, pos, kAcross - 1 - off);
  };

  // Ticks: small ones reach a third across, half ones half, numbered ones all the way.
  for (int pos = 0; pos < along; ++pos) {
    SCOPED_TRACE(pos);
    const bool small = pos % 25 == 0;
    const bool numbered = k.unit == 0 ? pos % 100 == 0 : pos % 200 == 0;
    const bool half = k.unit == 1 && pos % 200 == 100;
    ASSERT_EQ(at(pos, 0), small);
    ASSERT_EQ(at(pos, kSmallReach - 2), small);
    ASSERT_EQ(at(pos, kSmallReach + 2), half || numbered);
    ASSERT_EQ(at(pos, kHalfReach - 2), half || numbered);
    ASSERT_EQ(at(pos, kFullOnly), numbered);
  }

  // Numbers: each cell, away from its ticks, looks like its label drawn alone.
  ASSERT_EQ(k.labels.size() * 100, static_cast<size_t>(along));
  for (size_t n = 0; n < k.labels.size(); ++n) {
    SCOPED_TRACE("cell " + std::to_string(n) + " '" + k.labels[n] + "'");
    const int cell = static_cast<int>(n) * 100;
    const auto label = k.vertical ? Label(k.labels[n], 0, kAcross, 100) : Label(k.labels[n], 3, 100, kAcross);
    ASSERT_EQ(AnyInk(*label), !k.labels[n].empty()) << "a label has ink of its own";
    for (int i = 1; i < 100; ++i) {
      for (int j = 0; j < kAcross; ++j) {
        // The label itself never reaches the ticks.
        if (j >= kLabelReach) {
          ASSERT_FALSE(k.vertical ? Ink(*label, j, i) : Ink(*label, i, j)) << i << "," << j;
          continue;
        }
        if (k.vertical) {
          ASSERT_EQ(c->At(j, cell + i), label->At(j, i)) << "column " << j << " row " << i;
        } else {
          ASSERT_EQ(c->At(cell + i, j), label->At(i, j)) << "column " << i << " row " << j;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RulerMarks,
    testing::Values(MarkCase{false, 1000, 0, Counting(0, 9, 1)}, MarkCase{false, 1500, 0, Counting(0, 14, 1)},
                    MarkCase{false, 1000, 1, Counting(0, 8, 2, 1)}, MarkCase{false, 2400, 1, Counting(0, 22, 2, 1)},
                    MarkCase{true, 1000, 0, {" 0", " 1", " 2", " 3", " 4", " 5", " 6", " 7", " 8", " 9"}},
                    MarkCase{true, 1200, 0, {" 0", " 1", " 2", " 3", " 4", " 5", " 6", " 7", " 8", " 9", "10", "11"}},
                    MarkCase{true, 1000, 1, {" 0", "", " 2", "", " 4", "", " 6", "", " 8", ""}}),
    [](const testing::TestParamInfo<MarkCase>& param) {
      return std::string(param.param.vertical ? "Vertical" : "Horizontal") + std::to_string(param.param.length) +
             "Unit" + std::to_string(param.param.unit);
    });

// A length that is not a whole number of steps still ends with the last step below it, and
// a unit-1 ruler of at most 100 units has no half tick.
TEST_F(Ruler, MarksStopBelowTheLength) {
  struct Case {
    LONG length;
    int unit;
    std::set<int> ticks;     // pixels along with a tick at the edge
    std::set<int> half;      // of those, the ones reaching half across
    std::set<int> numbered;  // and the ones reaching all the way
  };
  const Case cases[] = {
      {1, 0, {0}, {}, {0}},
      {100, 1, {0, 25, 50, 75}, {}, {0}},
      {101, 1, {0, 25, 50, 75, 100}, {100}, {0}},
      {226, 0, {0, 25, 50, 75, 100, 125, 150, 175, 200, 225}, {}, {0, 100, 200}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "length " << k.length << " unit " << k.unit);
    HWND r = Configured(false, k.length, k.unit);
    ASSERT_NE(r, nullptr);
    const int w = static_cast<int>(k.length);
    const auto c = Paint(r, w, kAcross);
    ASSERT_TRUE(c->ok());
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(Ink(*c, x, kAcross - 1), k.ticks.count(x) == 1) << x;
      EXPECT_EQ(Ink(*c, x, kAcross - 1 - (kSmallReach + 2)), k.half.count(x) + k.numbered.count(x) == 1) << x;
      EXPECT_EQ(Ink(*c, x, kAcross - 1 - kFullOnly), k.numbered.count(x) == 1) << x;
    }
  }
}

// The same ruler stretched over other sizes: its ticks keep their places relative to the
// window.
TEST_F(Ruler, StretchesOverTheWindow) {
  for (const bool vertical : {false, true}) {
    HWND r = Configured(vertical, 1000, 0);
    ASSERT_NE(r, nullptr);
    for (const int size : {250, 500, 750}) {
      SCOPED_TRACE(testing::Message() << "vertical " << vertical << " size " << size);
      const auto c = vertical ? Paint(r, kAcross, size) : Paint(r, size, kAcross);
      ASSERT_TRUE(c->ok());
      std::set<int> full;
      std::set<int> small;
      for (int pos = 0; pos < size; ++pos) {
        if (vertical ? Ink(*c, kAcross - 1 - kFullOnly, pos) : Ink(*c, pos, kAcross - 1 - kFullOnly)) full.insert(pos);
        if (vertical ? Ink(*c, kAcross - 1, pos) : Ink(*c, pos, kAcross - 1)) small.insert(pos);
      }
      std::set<int> expected;
      for (int n = 0; n < 10; ++n) expected.insert(n * size / 10);
      EXPECT_EQ(full, expected);
      EXPECT_EQ(small.size(), 40u) << "every small tick on a pixel of its own";
      EXPECT_EQ(*small.rbegin(), (975 * size + 500) / 1000) << "the last small tick, rounded";
    }
  }
}

// Marks closer than a pixel fill their rows without a gap, from the first pixel to the last,
// at any length up to the largest a window can hold.
TEST_F(Ruler, DenseMarksFillTheirRows) {
  constexpr int kSize = 200;
  // 7,500: small ticks 2/3 px apart; 10,000: exactly two per pixel; the largest: every mark.
  for (const LONG length : {7500L, 10000L, 2147483647L}) {
    for (const bool vertical : {false, true}) {
      for (const int unit : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "length " << length << " vertical " << vertical << " unit " << unit);
        HWND r = Configured(vertical, length, unit);
        ASSERT_NE(r, nullptr);
        const auto c = vertical ? Paint(r, kAcross, kSize) : Paint(r, kSize, kAcross);
        ASSERT_TRUE(c->ok());
        const bool numbersDense = length / (unit == 0 ? 100 : 200) >= kSize;
        for (int pos = 0; pos < kSize; ++pos) {
          const int x = vertical ? kAcross - 1 : pos;
          const int y = vertical ? pos : kAcross - 1;
          ASSERT_TRUE(Ink(*c, x, y)) << pos;
          if (numbersDense) {
            ASSERT_TRUE(vertical ? Ink(*c, kAcross - 1 - kFullOnly, pos) : Ink(*c, pos, kAcross - 1 - kFullOnly)) << pos;
          }
        }
      }
    }
  }
}

// The window paints itself: what WM_PAINT left, read back from its own context.
TEST_F(Ruler, WindowPaintsItselfAndPutsItsContextBack) {
  HWND r = Configured(true, 500, 1);
  ASSERT_NE(r, nullptr);
  SetWindowPos(r, HWND_TOP, 0, 0, 40, 250, SWP_NOMOVE | SWP_SHOWWINDOW);
  RECT client;
  GetClientRect(r, &client);
  ASSERT_EQ(client.bottom, 250);
  RedrawWindow(r, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  HDC dc = GetDC(r);
  ASSERT_NE(dc, nullptr);
  if (GetPixel(dc, 0, 0) == CLR_INVALID) {
    ReleaseDC(r, dc);
    GTEST_SKIP() << "this display keeps no pixels of windows";
  }
  // Length 500 over 250 rows of 40 pixels: a number at 200 units (row 100) and a half tick
  // at 100 (row 50); small ticks reach columns 28 to 39.
  EXPECT_EQ(GetPixel(dc, 2, 100), kInk);
  EXPECT_EQ(GetPixel(dc, 2, 50), kPaper);
  EXPECT_EQ(GetPixel(dc, 25, 50), kInk);
  EXPECT_EQ(GetPixel(dc, 39, 25), kInk) << "small tick at 50 units";
  EXPECT_EQ(GetPixel(dc, 25, 25), kPaper);
  EXPECT_EQ(GetPixel(dc, 39, 20), kPaper);
  // The class's own context is left as it was found.
  EXPECT_EQ(GetMapMode(dc), MM_TEXT);
  EXPECT_EQ(GetBkMode(dc), OPAQUE);
  EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), GetStockObject(SYSTEM_FONT));
  ReleaseDC(r, dc);

  // A pending update is painted by reset, which invalidates nothing of its own.
  InvalidateRect(r, nullptr, FALSE);
  ASSERT_TRUE(GetUpdateRect(r, nullptr, FALSE));
  EXPECT_EQ(hbRulerReset(r), 1);
  EXPECT_FALSE(GetUpdateRect(r, nullptr, FALSE));
  EXPECT_EQ(hbRulerReset(r), 1);
  EXPECT_FALSE(GetUpdateRect(r, nullptr, FALSE));

  EXPECT_TRUE(hbStatusBarDestroy(r));
  EXPECT_FALSE(IsWindow(r));
}

}  // namespace
