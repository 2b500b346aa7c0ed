// Settings-file numbers through the system's private-profile files, and the system queries,
// against what Wine itself reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "hbapi.h"

namespace {

// Writes and reads numbers in a private settings file, then compares system queries with the
// values Windows calls return directly. The fixture gives each of its tests an own file in the
// temporary directory, named after the test and removed before and after it. Put and Text use the
// raw profile functions, so readers are tested on known text and writers by the text they leave.
// The remaining tests need no fixture and depend on the machine they run on.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
    // A full path is needed, as the profile functions look for a bare file name in the Windows
    // directory. GetTempPathA already ends with a backslash.
    path_ = std::string(dir) + "hbapi_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini";
    // Clears what an interrupted run may have left; failure because there is no such file does not
    // matter.
    DeleteFileA(path_.c_str());
  }
  void TearDown() override { DeleteFileA(path_.c_str()); }

  void Put(const char* key, const char* text) const {
    ASSERT_TRUE(WritePrivateProfileStringA("S", key, text, path_.c_str()));
  }
  std::string Text(const char* key) const {
    char buf[64] = "";
    // The default text keeps an absent key apart from one with an empty value.
    GetPrivateProfileStringA("S", key, "<missing>", buf, sizeof buf, path_.c_str());
    return buf;
  }
  const char* file() const { return path_.c_str(); }

  std::string path_;
};

TEST_F(Profile, ReadersConvertTheTextOrTheDefault) {
  Put("x", "0x20");
  Put("h", "ff");
  Put("neg", "-17abc");
  Put("f", "2.5e3");
  struct LongCase {
    const char* key;
    LONG fallback, expected;
  };
  // The fallback applies only when the key is absent. Text that is there but not decimal gives
  // what could be read: -17 from "-17abc", and 0 from both "0x20" and "ff".
  for (const LongCase c : {LongCase{"missing", 38400, 38400}, LongCase{"missing", -5, -5}, LongCase{"x", 7, 0},
                           LongCase{"neg", 0, -17}, LongCase{"h", 9, 0}}) {
    EXPECT_EQ(hbProfileReadLong("S", c.key, c.fallback, file()), c.expected) << "long " << c.key;
  }
  struct HexCase {
    const char* key;
    DWORD fallback, expected;
  };
  // The hex reader accepts digits with or without 0x, and fallbacks with the top bit set must come
  // back whole.
  for (const HexCase c : {HexCase{"h", 0, 255}, HexCase{"missing", 0x1234ABCD, 0x1234ABCD},
                          HexCase{"missing", 0xFFFFFFFF, 0xFFFFFFFF}, HexCase{"x", 0, 0x20}}) {
    EXPECT_EQ(hbProfileReadHex("S", c.key, c.fallback, file()), c.expected) << "hex " << c.key;
  }
  EXPECT_EQ(hbProfileReadFloat("S", "f", 0.0, file()), 2500.0);
  EXPECT_EQ(hbProfileReadFloat("S", "missing", 1.5, file()), 1.5);
  // The small tolerance leaves room for a default that is rounded to sixteen digits on its way
  // through.
  EXPECT_NEAR(hbProfileReadFloat("S", "missing", 1.0 / 3, file()), 1.0 / 3, 1e-16);
}

TEST_F(Profile, WritersUseTheirFormats) {
  EXPECT_TRUE(hbProfileWriteInt("S", "i", -5, file()));
  EXPECT_TRUE(hbProfileWriteHex("S", "h", 255, file()));
  EXPECT_TRUE(hbProfileWriteHex("S", "port", 0x3F8, file()));
  EXPECT_TRUE(hbProfileWriteLong("S", "l", -70000, file()));
  EXPECT_TRUE(hbProfileWriteFloat("S", "f", 1.0 / 3, file()));
  EXPECT_TRUE(hbProfileWriteFloat("S", "g", 1.5, file()));
  // Checked as raw text, since reading back with the matching reader could hide an error made on
  // both sides. Hex is lower case without prefix or padding.
  EXPECT_EQ(Text("i"), "-5");
  EXPECT_EQ(Text("h"), "ff");
  EXPECT_EQ(Text("port"), "3f8");
  EXPECT_EQ(Text("l"), "-70000");
  EXPECT_EQ(Text("f"), "0.3333333333333333");
  EXPECT_EQ(Text("g"), "1.5");
}

TEST_F(Profile, FloatsKeepSixteenSignificantDigits) {
  // Sixteen digits do not identify every double, so values are compared as sixteen-digit text and
  // within a relative error of 1e-15. For 0.0 that allowance is zero and the result must be exact.
  for (const double v : {0.1, 1.0 / 3, -2.5e-300, 123456789.123456789, 1e300, 0.0, 299.99999999999994}) {
    ASSERT_TRUE(hbProfileWriteFloat("S", "v", v, file()));
    // The fallback 42.0 is not among the values, so a lost key cannot pass for a good result.
    const double back = hbProfileReadFloat("S", "v", 42.0, file());
    char a[40], b[40];
    std::snprintf(a, sizeof a, "%.16g", v);
    std::snprintf(b, sizeof b, "%.16g", back);
    EXPECT_STREQ(a, b) << "value " << a;
    EXPECT_LE(std::fabs(back - v), std::fabs(v) * 1e-15) << a;
  }
}

TEST_F(Profile, MissingNamesNeitherListNorDelete) {
  Put("keep", "12");
  // In the profile functions a null section or key asks for a list of names on reading, so the
  // readers must return the fallback before that happens.
  EXPECT_EQ(hbProfileReadLong(nullptr, "keep", 3, file()), 3);
  EXPECT_EQ(hbProfileReadLong("S", nullptr, 3, file()), 3);
  EXPECT_EQ(hbProfileReadHex("S", "keep", 3, nullptr), 3u);
  EXPECT_EQ(hbProfileReadFloat("S", nullptr, 0.5, file()), 0.5);
  EXPECT_FALSE(hbProfileWriteInt("S", nullptr, 1, file())) << "a null key would delete the section";
  EXPECT_FALSE(hbProfileWriteHex(nullptr, "keep", 1, file()));
  EXPECT_FALSE(hbProfileWriteLong("S", "keep", 1, nullptr));
  EXPECT_FALSE(hbProfileWriteFloat("S", nullptr, 1.0, file()));
  EXPECT_EQ(Text("keep"), "12");
}

TEST(SystemQueries, TwainDirectoryIsTheWindowsDirectoryPlusTwain32) {
  char windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryA(windows, MAX_PATH);
  ASSERT_GT(n, 0u);
  char buf[MAX_PATH];
  const UINT length = hbGetTwainDir(buf, sizeof buf);
  const std::string expected = std::string(windows) + "\\TWAIN_32";
  EXPECT_EQ(std::string(buf), expected);
  EXPECT_EQ(length, expected.size());
  std::printf("TWAIN directory under Wine: %s\n", buf);

  // The suffix alone has nine characters, so eight bytes are too few wherever Windows is
  // installed.
  char small[8] = "unset";
  EXPECT_EQ(hbGetTwainDir(small, sizeof small), 0u);
  EXPECT_STREQ(small, "unset") << "nothing written into a buffer that is too small";
  char exact[MAX_PATH];
  EXPECT_EQ(hbGetTwainDir(exact, static_cast<UINT>(expected.size())), 0u) << "no room for the terminator";
  // The size includes the terminator but the returned length does not, so one byte more than the
  // text is the smallest buffer that works.
  EXPECT_EQ(hbGetTwainDir(exact, static_cast<UINT>(expected.size() + 1)), expected.size());
  EXPECT_EQ(hbGetTwainDir(nullptr, 100), 0u);
}

TEST(SystemQueries, DisplayDepthMatchesTheCurrentDisplayMode) {
  DEVMODEA mode{};
  // The size must be set before the call, which uses it to tell which version of the structure it
  // was given.
  mode.dmSize = sizeof mode;
  ASSERT_TRUE(EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &mode));
  const int bits = hbVideoGetPixelBits();
  std::printf("display: %lu bits per pixel by mode, %d by hbVideoGetPixelBits\n",
              static_cast<unsigned long>(mode.dmBitsPerPel), bits);
  EXPECT_EQ(static_cast<DWORD>(bits), mode.dmBitsPerPel);
  EXPECT_GE(bits, 8) << "the data source refuses displays below 8 bits";
}

TEST(SystemQueries, WindowsVersionHasMajorInTheHighByteOfTheLowWord) {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  const DWORD v = hbGetWindowsVersion();
  // GetVersion has the major number in the lowest byte; here the two low bytes are swapped, so 5.1
  // reads as 0x0501. The high word stays as GetVersion gives it.
  EXPECT_EQ((v >> 8) & 0xFF, info.dwMajorVersion);
  EXPECT_EQ(v & 0xFF, info.dwMinorVersion);
  EXPECT_EQ(v >> 16, GetVersion() >> 16);
}

TEST(SystemQueries, DiskFreeSizeSaturatesInsteadOfWrapping) {
  ULARGE_INTEGER available{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExA("c:\\", &available, &total, &free));
  const DWORD reported = hbDiskFreeSize(0);
  std::printf("free on c:\\ %llu bytes, hbDiskFreeSize %lu\n", free.QuadPart, static_cast<unsigned long>(reported));
  // Free space can change between the two readings, so 256 MiB of slack is left around the 32-bit
  // limit. Just above it the other branch still holds, because a saturated result is then within
  // the same tolerance.
  if (free.QuadPart > 0xFFFFFFFFull + 0x10000000ull) {
    EXPECT_EQ(reported, 0xFFFFFFFFu);
  } else {
    EXPECT_NEAR(static_cast<double>(reported), static_cast<double>(free.QuadPart), 256.0 * 1024 * 1024);
  }
}

TEST(SystemQueries, FileDeleteOpensWithTheDeleteFlag) {
  char dir[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  const std::string path = std::string(dir) + "hbapi_delete_me.txt";
  { std::ofstream(path) << "x"; }
  // Shows that the file was there, so its absence later is due to the call.
  ASSERT_NE(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
  // Success is any value other than HFILE_ERROR, so the result must not be tested against zero.
  EXPECT_NE(hbFileDelete(path.c_str(), OF_READ), HFILE_ERROR);
  EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(hbFileDelete(path.c_str(), OF_READ), HFILE_ERROR) << "already gone";
  EXPECT_EQ(hbFileDelete(nullptr, OF_READ), HFILE_ERROR);
}

TEST(Interrupts, VectorsOfBothControllers) {
  const int expected[][2] = {{0, 0x08}, {7, 0x0F}, {8, 0x70}, {9, 0x71}, {15, 0x77}, {16, 255}, {-1, 255}, {255, 255}};
  for (const auto& c : expected) EXPECT_EQ(hbIrqGetVector(c[0]), c[1]) << "line " << c[0];
}

TEST(Interrupts, MaskChangesAreRefusedWithoutPortAccess) {
  // Wine, like every NT system, gives a program no port access: the call must say so and
  // return instead of dying on the privileged instruction.
  for (int line : {0, 3, 7, 8, 15}) {
    EXPECT_EQ(hbIrqEnable(line), -1) << line;
    EXPECT_EQ(hbIrqDisable(line), -1) << line;
  }
  // A line out of range gives the same -1 as missing port access, so callers cannot tell the two
  // apart.
  EXPECT_EQ(hbIrqEnable(16), -1);
  EXPECT_EQ(hbIrqDisable(-1), -1);
}

}  // namespace
