// The real HBUI32.dll: it loads with nothing but the system, every export of its .def file
// answers by ordinal exactly as by name, the ruler's shared functions are the status bar's
// code, and a status bar and a ruler of its own classes work through ordinals.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "def_exports.h"

namespace {

// Loads the built library at run time and reaches its functions through ordinals, casting each
// address to the signature the test states; the compiler cannot check that signature against the
// library. Two tests only compare addresses, while the other two register a class, create a
// window, drive it through setters and read its extra bytes back. Each test loads and frees the
// library itself. The window tests destroy the window and unregister the class before that,
// because the window procedure lives in the library.
template <typename Fn>
Fn ByOrdinal(HMODULE dll, WORD ordinal) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal))));
}

TEST(HbUiDll, EveryExportResolvesByOrdinalAndName) {
  HMODULE dll = LoadLibraryA("HBUI32.dll");
  ASSERT_NE(dll, nullptr) << "LoadLibrary failed with " << GetLastError();
  // The loop checks only what the table lists, so the count is what notices an entry dropped from
  // it.
  EXPECT_EQ(std::size(kDefExports), 34u);
  for (const DefExport& e : kDefExports) {
    // MAKEINTRESOURCEA puts the ordinal in the low word of the pointer, which is how
    // GetProcAddress tells it from a name.
    const FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(e.ordinal));
    ASSERT_NE(byOrdinal, nullptr) << e.name << " @" << e.ordinal;
    EXPECT_EQ(byOrdinal, GetProcAddress(dll, e.name)) << e.name;
  }
  FreeLibrary(dll);
}

// The .def file's alias lines: the ruler's name and ordinal lead to the status bar's code.
TEST(HbUiDll, RulerSharesTheStatusBarSetters) {
  // `ordinal` and `name` are the ruler's own export; `shared` is the status bar ordinal that must
  // yield the same address.
  struct Alias {
    WORD ordinal;
    const char* name;
    WORD shared;
  };
  const Alias aliases[] = {
      {48, "hbRulerDestroy", 33},      {49, "hbRulerUpdate", 34},     {50, "hbRulerSetTextColor", 35},
      {51, "hbRulerSetBkColor", 36},   {52, "hbRulerSetTextAlign", 37}, {54, "hbRulerSetLength", 39},
  };
  HMODULE dll = LoadLibraryA("HBUI32.dll");
  ASSERT_NE(dll, nullptr);
  for (const Alias& a : aliases) {
    const FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(a.ordinal));
    ASSERT_NE(byOrdinal, nullptr) << a.name;
    EXPECT_EQ(byOrdinal, GetProcAddress(dll, a.name)) << a.name;
    EXPECT_EQ(byOrdinal, GetProcAddress(dll, MAKEINTRESOURCEA(a.shared))) << a.name;
  }
  FreeLibrary(dll);
}

TEST(HbUiDll, RulerThroughOrdinals) {
  HMODULE dll = LoadLibraryA("HBUI32.dll");
  ASSERT_NE(dll, nullptr);
  const auto registerClass = ByOrdinal<ATOM(WINAPI*)(HINSTANCE)>(dll, 45);
  const auto unregisterClass = ByOrdinal<BOOL(WINAPI*)(HINSTANCE)>(dll, 46);
  const auto proc = ByOrdinal<WNDPROC>(dll, 18);
  const auto setColour = ByOrdinal<int(WINAPI*)(HWND, COLORREF, BOOL)>(dll, 50);
  const auto setLength = ByOrdinal<int(WINAPI*)(HWND, LONG, BOOL)>(dll, 54);
  const auto setUnit = ByOrdinal<int(WINAPI*)(HWND, int, BOOL)>(dll, 55);
  const auto reset = ByOrdinal<int(WINAPI*)(HWND)>(dll, 56);
  const auto destroy = ByOrdinal<BOOL(WINAPI*)(HWND)>(dll, 48);
  // Stops before a missing export could be called through a null pointer.
  ASSERT_TRUE(registerClass && unregisterClass && proc && setColour && setLength && setUnit && reset && destroy);

  // Null stands for the library's own instance, so the second call, with the explicit handle,
  // finds the class taken and returns 0.
  ASSERT_NE(registerClass(nullptr), 0);
  EXPECT_EQ(registerClass(dll), 0);
  WNDCLASSA wc{};
  ASSERT_TRUE(GetClassInfoA(dll, "HB_RULER", &wc));
  EXPECT_EQ(wc.lpfnWndProc, proc);
  // The last slot starts at 20 and takes 4 bytes.
  EXPECT_EQ(wc.cbWndExtra, 24);
  // Style bit 1 makes the ruler vertical, so its length runs down the 200 pixels. It is visible,
  // so the setters' redraws reach the paint code.
  HWND ruler = CreateWindowExA(0, "HB_RULER", "", WS_POPUP | WS_VISIBLE | 1, 0, 0, 30, 200, nullptr, nullptr, dll,
                               nullptr);
  ASSERT_NE(ruler, nullptr) << GetLastError();
  EXPECT_EQ(static_cast<COLORREF>(GetWindowLongA(ruler, 4)), 0xFFFFFFu);
  EXPECT_EQ(setColour(ruler, RGB(0, 0, 255), TRUE), 1);
  // Once the unit is 1 as well, numbered marks stand at 0, 200 and so on up to 1000, with half
  // ticks at 100, 300 and on up to 1100.
  EXPECT_EQ(setLength(ruler, 1200, TRUE), 1);
  EXPECT_EQ(setUnit(ruler, 1, TRUE), 1);
  EXPECT_EQ(GetWindowLongA(ruler, 0), static_cast<LONG>(RGB(0, 0, 255)));
  EXPECT_EQ(GetWindowLongA(ruler, 16), 1200);
  EXPECT_EQ(GetWindowLongA(ruler, 20), 1);
  EXPECT_EQ(reset(ruler), 1);
  EXPECT_TRUE(destroy(ruler));
  EXPECT_FALSE(IsWindow(ruler));
  // A class cannot be unregistered while a window of it exists, so this also depends on the
  // destroy above.
  EXPECT_TRUE(unregisterClass(nullptr));
  FreeLibrary(dll);
}

TEST(HbUiDll, StatusBarAndHelpersThroughOrdinals) {
  HMODULE dll = LoadLibraryA("HBUI32.dll");
  ASSERT_NE(dll, nullptr);
  const auto registerClass = ByOrdinal<ATOM(WINAPI*)(HINSTANCE)>(dll, 30);
  const auto unregisterClass = ByOrdinal<BOOL(WINAPI*)(HINSTANCE)>(dll, 31);
  const auto setText = ByOrdinal<int(WINAPI*)(HWND, LPCSTR, LPCSTR, BOOL)>(dll, 38);
  const auto setProgress = ByOrdinal<int(WINAPI*)(HWND, LONG, BOOL)>(dll, 39);
  const auto reset = ByOrdinal<int(WINAPI*)(HWND)>(dll, 40);
  const auto destroy = ByOrdinal<BOOL(WINAPI*)(HWND)>(dll, 33);
  const auto ftoa = ByOrdinal<char*(WINAPI*)(double, char*, int)>(dll, 17);
  const auto scrollUpdate = ByOrdinal<int(WINAPI*)(HWND, int, int, int, int)>(dll, 13);
  ASSERT_TRUE(registerClass && unregisterClass && setText && setProgress && reset && destroy && ftoa && scrollUpdate);

  // Instance 0 registers the class for the DLL itself.
  ASSERT_NE(registerClass(nullptr), 0);
  EXPECT_EQ(registerClass(dll), 0);
  HWND bar = CreateWindowExA(0, "HB_STATUS_BAR", "", WS_POPUP | WS_VISIBLE, 0, 0, 120, 24, nullptr, nullptr, dll, nullptr);
  ASSERT_NE(bar, nullptr) << GetLastError();
  // -1 means no percentage; a fresh bar starts without one.
  EXPECT_EQ(GetWindowLongA(bar, 16), -1);
  EXPECT_EQ(setText(bar, "Picture", " of 3", TRUE), 1);
  EXPECT_EQ(setProgress(bar, 40, TRUE), 1);
  EXPECT_EQ(GetWindowLongA(bar, 16), 40);
  // Local atoms belong to the process, so the test can look up by name what the library added.
  EXPECT_NE(FindAtomA("Picture"), 0);
  EXPECT_EQ(reset(bar), 1);
  EXPECT_EQ(GetWindowLongA(bar, 16), -1);
  // The bar held the only reference, so the reset removes the name from the table altogether.
  EXPECT_EQ(FindAtomA("Picture"), 0);
  EXPECT_TRUE(destroy(bar));
  EXPECT_TRUE(unregisterClass(nullptr));

  char text[16];
  EXPECT_STREQ(ftoa(0.05, text, 2), "0.05");

  HWND scroll = CreateWindowExA(0, "SCROLLBAR", "", WS_POPUP | SBS_HORZ, 0, 0, 100, 16, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(scroll, nullptr);
  SetScrollRange(scroll, SB_CTL, 0, 20, FALSE);
  SetScrollPos(scroll, SB_CTL, 15, FALSE);
  // A page of 10 from 15 would reach 25; the range ends at 20.
  EXPECT_EQ(scrollUpdate(scroll, SB_PAGEDOWN, 0, 1, 10), 20);
  DestroyWindow(scroll);
  FreeLibrary(dll);
}

}  // namespace
