// The real HBAPI32.dll: it loads with nothing but the system, every export of its .def file
// answers by ordinal exactly as by name, and calls through ordinals work.
#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>

#include "def_exports.h"

namespace {

template <typename Fn>
Fn ByOrdinal(HMODULE dll, WORD ordinal) {
  // MAKEINTRESOURCEA carries the ordinal in the place of the name pointer, which makes
  // GetProcAddress search by number. An unknown ordinal gives null, so callers have to check the
  // result.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal))));
}

TEST(HbApiDll, EveryExportResolvesByOrdinalAndName) {
  HMODULE dll = LoadLibraryA("HBAPI32.dll");
  ASSERT_NE(dll, nullptr) << "LoadLibrary failed with " << GetLastError();
  // Guards the loop below, which would pass without testing anything if the table were empty.
  EXPECT_GE(std::size(kDefExports), 100u);
  for (const DefExport& e : kDefExports) {
    const FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(e.ordinal));
    // The null check has to come first: an export missing under both its number and its name would
    // otherwise compare equal, null with null.
    ASSERT_NE(byOrdinal, nullptr) << e.name << " @" << e.ordinal;
    EXPECT_EQ(byOrdinal, GetProcAddress(dll, e.name)) << e.name;
  }
  FreeLibrary(dll);
}

TEST(HbApiDll, CallsThroughOrdinals) {
  HMODULE dll = LoadLibraryA("HBAPI32.dll");
  ASSERT_NE(dll, nullptr);
  // The compiler cannot check these signatures against the DLL. Parameters, calling convention and
  // ordinal have to be kept in step with the exports by hand.
  const auto create = ByOrdinal<HGLOBAL(WINAPI*)(LONG, LONG, WORD, HPALETTE)>(dll, 82);
  const auto rowAddr = ByOrdinal<LPBYTE(WINAPI*)(BITMAPINFOHEADER*, LONG)>(dll, 80);
  const auto invert = ByOrdinal<int(WINAPI*)(HGLOBAL)>(dll, 83);
  const auto calcLut = ByOrdinal<int(WINAPI*)(LPBYTE, int, const BYTE*, const BYTE*, const BYTE*, const BYTE*)>(dll, 124);
  const auto readFloat = ByOrdinal<double(WINAPI*)(LPCSTR, LPCSTR, double, LPCSTR)>(dll, 13);
  const auto pixelBits = ByOrdinal<int(WINAPI*)()>(dll, 20);
  const auto palette332 = ByOrdinal<HPALETTE(WINAPI*)(DWORD)>(dll, 33);
  const auto inchToPixel = ByOrdinal<DWORD(WINAPI*)(DWORD, DWORD, DWORD)>(dll, 3);
  const auto imageFree = ByOrdinal<int(WINAPI*)(HGLOBAL)>(dll, 41);
  // Stops before the first call if any ordinal is missing, since calling a null pointer would
  // crash the whole test run.
  ASSERT_TRUE(create && rowAddr && invert && calcLut && readFloat && pixelBits && palette332 && inchToPixel && imageFree);

  HGLOBAL dib = create(640, 480, 24, nullptr);
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(GlobalSize(dib), 921640u);
  auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(dib));
  EXPECT_EQ(rowAddr(header, 0) - reinterpret_cast<BYTE*>(header), 40 + 479 * 1920);
  GlobalUnlock(dib);
  EXPECT_EQ(invert(dib), 0);
  // The block was unlocked for the call, and an unlocked block may move, so the address is fetched
  // again.
  header = static_cast<BITMAPINFOHEADER*>(GlobalLock(dib));
  // Offset 40 is the first pixel byte, as 24-bit pictures have no colour table. It was created as
  // zero and is now complemented.
  EXPECT_EQ(reinterpret_cast<BYTE*>(header)[40], 0xFF);
  GlobalUnlock(dib);
  GlobalFree(dib);

  BYTE table[256];
  EXPECT_EQ(calcLut(table, 1, nullptr, nullptr, nullptr, nullptr), 256);
  EXPECT_EQ(table[0], 255);
  // The file does not exist, so the default comes back. 1.5 is exact in binary, which allows a
  // plain comparison.
  EXPECT_EQ(readFloat("TWAIN", "Version", 1.5, "hbapi_no_such_file.ini"), 1.5);
  EXPECT_GE(pixelBits(), 8);
  HPALETTE p = palette332(0);
  EXPECT_NE(p, nullptr);
  DeleteObject(p);
  // 151 * 33 / 100 is 49.83, so the expected 50 shows rounding to nearest; cutting off would give
  // 49.
  EXPECT_EQ(inchToPixel(151, 33, 100), 50u);
  EXPECT_EQ(imageFree(nullptr), -3);
  // Comes last, because the function pointers above are valid only while the DLL stays loaded.
  FreeLibrary(dll);
}

}  // namespace
