// ds.ini written and read back through the system's private-profile files (Wine's, for real).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "settings.h"

namespace {

// The name joins the process id with a counter that grows on each call, so test processes running
// side by side and repeated calls in one process get different folders. GetTempPathA ends its
// result with a backslash, which is why the format puts none before the name. In process 1234 the
// second call gives a folder ending in "pictora-settings-1234-1".
std::string TempFolder() {
  char base[MAX_PATH];
  GetTempPathA(sizeof base, base);
  static int counter = 0;
  char folder[MAX_PATH];
  std::snprintf(folder, sizeof folder, "%spictora-settings-%lu-%d", base, GetCurrentProcessId(), counter++);
  CreateDirectoryA(folder, nullptr);
  return folder;
}

// Binary mode keeps every \r\n as it stands in the file, which the exact text comparisons below
// depend on. A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Looks a key up through the system's own reader instead of searching the text. The "<missing>"
// fallback tells an absent key from one that is present but empty.
std::string Value(const std::string& file, const char* section, const char* key) {
  char text[256];
  GetPrivateProfileStringA(section, key, "<missing>", text, sizeof text, file.c_str());
  return text;
}

// Records filled with values no read gives, so that every field a read misses shows.
struct Records {
  LinkSettings link;
  AcquireRecordData acquire;
  Application app;
  WindowSettings window;

  Records() {
    link.linkMode = link.speed = link.irq = link.timeout = link.retry = -77;
    link.port = link.portAddress = link.userPort = 7777;
    link.rxTimeout = 7777;
    link.eraseMode = link.liveMode = link.frameWidth = link.frameHeight = link.userSpeed = -77;
    acquire.mode = acquire.pixelKind = acquire.xResolution = acquire.yResolution = -77;
    acquire.left = acquire.top = acquire.width = acquire.height = -77;
    AdjustmentSettings& a = acquire.adjust;
    // The fields are reached through a list of pointers, so a new adjustment field has to be added
    // here as well, or a read that skips it would go unnoticed.
    for (std::int32_t* f : {&a.zoom, &a.grayscale, &a.negative, &a.brightness, &a.contrast, &a.gammaMode, &a.gamma,
                            &a.gammaRed, &a.gammaGreen, &a.gammaBlue, &a.gammaAll, &a.hue, &a.saturation,
                            &a.sharpness, &a.flip, &a.mirror, &a.rotate}) {
      *f = -77;
    }
    app.demo = app.qa = -77;
    std::snprintf(window.title, sizeof window.title, "stale");
    // A count of 3 that no file asked for: a read has to set it to 0 itself, also when QA mode is
    // off, or the default checks see 3.
    window.sampleCount = 3;
  }

  // What is read through the targets lands in this object's own members, so the Records must
  // outlive the call that uses them.
  SettingsTargets Targets() { return {link, acquire, app, window}; }
};

// Each test works on a ds.ini in a folder of its own. A test usually calls Write with the file's
// text, then Read, and may go on with WriteSettingsFile on the same path.
class SettingsFile : public ::testing::Test {
 protected:
  // Only the path is made here, not the file. The missing-file test and the test of the written
  // key order both start from that state.
  void SetUp() override { path_ = TempFolder() + "\\ds.ini"; }
  void TearDown() override { DeleteFileA(path_.c_str()); }

  // Opening for output cuts the old text away, so a loop can call this once per case without keys
  // from the case before. The temporary stream closes at the end of the statement, so the text is
  // in the file before the system's reader opens it.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // Starts from freshly filled Records on every call, so a value read in an earlier case cannot
  // pass for one read now.
  Records Read() {
    Records r;
    ReadSettingsFile(path_.c_str(), r.Targets());
    return r;
  }
  const char* Path() const { return path_.c_str(); }
  const std::string& PathString() const { return path_; }

 private:
  std::string path_;
};

// One row of a comparison table. The 64-bit values hold the signed and the unsigned settings
// alike, so a single loop can compare them all.
struct Field {
  const char* name;
  std::int64_t got;
  std::int64_t want;
};

// Pairs the numeric fields with the values expected when the file has no key for them. The port
// address 0x3F8 and IRQ 4 belong to the default port 1. Sharpness is 0 here, while the DEFAULT
// section's reader falls back to 9. The title is text and is checked by the tests themselves.
std::vector<Field> DefaultFields(const Records& r) {
  const AdjustmentSettings& a = r.acquire.adjust;
  return {
      {"demo", r.app.demo, 0},               {"qa", r.app.qa, 0},
      {"link mode", r.link.linkMode, 0},     {"speed", r.link.speed, 38400},
      {"user speed", r.link.userSpeed, 0},   {"port", r.link.port, 1},
      {"user port", r.link.userPort, 0},     {"port address", r.link.portAddress, 0x3F8},
      {"irq", r.link.irq, 4},                {"timeout", r.link.timeout, 5000},
      {"rx timeout", r.link.rxTimeout, 330}, {"retry", r.link.retry, 40},
      {"erase mode", r.link.eraseMode, 1},   {"live mode", r.link.liveMode, 0},
      {"frame width", r.link.frameWidth, 640}, {"frame height", r.link.frameHeight, 480},
      {"mode", r.acquire.mode, 0},           {"pixel kind", r.acquire.pixelKind, 3},
      {"x resolution", r.acquire.xResolution, 300}, {"y resolution", r.acquire.yResolution, 300},
      {"left", r.acquire.left, 0},           {"top", r.acquire.top, 0},
      {"width", r.acquire.width, 640},       {"height", r.acquire.height, 480},
      {"zoom", a.zoom, 100},                 {"grayscale", a.grayscale, 0},
      {"negative", a.negative, 0},           {"brightness", a.brightness, 0},
      {"contrast", a.contrast, 0},           {"gamma mode", a.gammaMode, 4},
      {"gamma", a.gamma, 100},               {"gamma red", a.gammaRed, 100},
      {"gamma green", a.gammaGreen, 100},    {"gamma blue", a.gammaBlue, 100},
      {"gamma all", a.gammaAll, 100},        {"hue", a.hue, 0},
      {"saturation", a.saturation, 0},       {"sharpness", a.sharpness, 0},
      {"flip", a.flip, 0},                   {"mirror", a.mirror, 0},
      {"rotate", a.rotate, 0},               {"samples", r.window.sampleCount, 0},
  };
}

TEST_F(SettingsFile, AMissingFileOrNoFileGivesEveryDefault) {
  // The first path names a file that was never written, the second is no path at all. The cast
  // gives both list elements the type const char*, without which the list's type could not be
  // deduced.
  for (const char* file : {Path(), static_cast<const char*>(nullptr)}) {
    Records r;
    ReadSettingsFile(file, r.Targets());
    for (const Field& f : DefaultFields(r)) EXPECT_EQ(f.got, f.want) << f.name << (file ? "" : " without a file");
    EXPECT_STREQ(r.window.title, "Pictora");
  }
}

// Here the file and its sections exist but hold no keys, so the defaults have to come key by key
// and not just from a failed open.
TEST_F(SettingsFile, EmptyDeviceAndAcquireSectionsGiveTheDefaultsToo) {
  Write("[DEVICE]\r\n[ACQUIRE]\r\n[QA]\r\n");
  const Records r = Read();
  for (const Field& f : DefaultFields(r)) EXPECT_EQ(f.got, f.want) << f.name;
}

struct ComCase {
  int com;
  std::uint16_t address;
  const char* port;
  const char* irq;
};

// Shows that the address and IRQ follow from Com alone: whatever the file says for Port and IRQ is
// replaced when the settings are written.
TEST_F(SettingsFile, ComGivesThePortAddressAndIrqWrittenBack) {
  // The numbers 0 and 9 lie outside 1 to 4 and take the address and IRQ of port 2. That differs
  // from a missing Com key, which gives port 1.
  const ComCase cases[] = {
      {1, 0x3F8, "3f8", "4"}, {3, 0x3E8, "3e8", "4"}, {4, 0x2E8, "2e8", "3"},
      {2, 0x2F8, "2f8", "3"}, {0, 0x2F8, "2f8", "3"}, {9, 0x2F8, "2f8", "3"},
  };
  for (const ComCase& c : cases) {
    // Port=123 and IRQ=9 match none of the expected results, so a reader that used them would fail
    // in every case.
    Write("[DEVICE]\r\nCom=" + std::to_string(c.com) + "\r\nPort=123\r\nIRQ=9\r\n");
    const Records r = Read();
    EXPECT_EQ(r.link.portAddress, c.address) << "Com " << c.com << ": Port is never read";
    WriteSettingsFile(Path(), r.link, r.acquire);
    // The number itself is not corrected: Com=9 is written back as 9, although its address and IRQ
    // are those of port 2.
    EXPECT_EQ(Value(PathString(), "DEVICE", "Com"), std::to_string(c.com));
    // The address is written as lower-case hexadecimal without a prefix, so 0x2F8 becomes "2f8".
    EXPECT_EQ(Value(PathString(), "DEVICE", "Port"), c.port) << "Com " << c.com;
    EXPECT_EQ(Value(PathString(), "DEVICE", "IRQ"), c.irq) << "Com " << c.com;
  }
}

struct IntegerCase {
  const char* text;  // the file
  // The lambdas return fields of different integer types; the function wrapper widens them all to
  // 64 bits.
  std::function<std::int64_t(const Records&)> field;
  std::int64_t want;
};

TEST_F(SettingsFile, ValuesAsTheFileHasThemWithZeroGammasAs100) {
  // A zero turns into 100 for the five gamma levels, but GammaMode=0 stays 0 and GammaRed=250
  // passes unchanged. Negative numbers keep their sign. For 0x20 the parse stops at the x and
  // leaves 0. The last case has ACQUIRE before DEVICE, to show that the order of the sections does
  // not matter.
  const IntegerCase cases[] = {
      {"[ACQUIRE]\r\nGammaRed=0\r\n", [](const Records& r) { return r.acquire.adjust.gammaRed; }, 100},
      {"[ACQUIRE]\r\nGammaGreen=0\r\n", [](const Records& r) { return r.acquire.adjust.gammaGreen; }, 100},
      {"[ACQUIRE]\r\nGammaBlue=0\r\n", [](const Records& r) { return r.acquire.adjust.gammaBlue; }, 100},
      {"[ACQUIRE]\r\nGammaAll=0\r\n", [](const Records& r) { return r.acquire.adjust.gammaAll; }, 100},
      {"[ACQUIRE]\r\nGamma=0\r\n", [](const Records& r) { return r.acquire.adjust.gamma; }, 100},
      {"[ACQUIRE]\r\nGammaRed=250\r\n", [](const Records& r) { return r.acquire.adjust.gammaRed; }, 250},
      {"[ACQUIRE]\r\nGammaMode=0\r\n", [](const Records& r) { return r.acquire.adjust.gammaMode; }, 0},
      {"[ACQUIRE]\r\nBrightness=-50\r\n", [](const Records& r) { return r.acquire.adjust.brightness; }, -50},
      {"[ACQUIRE]\r\nHue=-180\r\n", [](const Records& r) { return r.acquire.adjust.hue; }, -180},
      {"[ACQUIRE]\r\nSharpness=-10\r\n", [](const Records& r) { return r.acquire.adjust.sharpness; }, -10},
      {"[ACQUIRE]\r\nResolutionY=150\r\n", [](const Records& r) { return r.acquire.yResolution; }, 150},
      {"[ACQUIRE]\r\nZoom=250\r\n", [](const Records& r) { return r.acquire.adjust.zoom; }, 250},
      {"[DEVICE]\r\nBaud=115200\r\n", [](const Records& r) { return r.link.speed; }, 115200},
      {"[DEVICE]\r\nBaud=0x20\r\n", [](const Records& r) { return r.link.speed; }, 0},  // decimal only
      {"[DEVICE]\r\nBaudUser=9600\r\n", [](const Records& r) { return r.link.userSpeed; }, 9600},
      {"[DEVICE]\r\nRxTimeout=1000\r\n", [](const Records& r) { return r.link.rxTimeout; }, 1000},
      {"[DEVICE]\r\nRetry=3\r\n", [](const Records& r) { return r.link.retry; }, 3},
      {"[DEVICE]\r\nTimeout=7\r\n", [](const Records& r) { return r.link.timeout; }, 7},
      {"[DEVICE]\r\nInterface=2\r\n", [](const Records& r) { return r.link.linkMode; }, 2},
      {"[DEVICE]\r\nComUser=5\r\n", [](const Records& r) { return r.link.userPort; }, 5},
      {"[DEVICE]\r\nEraseMode=0\r\n", [](const Records& r) { return r.link.eraseMode; }, 0},
      {"[DEVICE]\r\nLiveMode=1\r\n", [](const Records& r) { return r.link.liveMode; }, 1},
      {"[DEVICE]\r\nDemo=1\r\n", [](const Records& r) { return r.app.demo; }, 1},
      {"[ACQUIRE]\r\nMode=1\r\n[DEVICE]\r\nDemo=0\r\n", [](const Records& r) { return r.acquire.mode; }, 1},
  };
  for (const IntegerCase& c : cases) {
    Write(c.text);
    // The temporary Records lives until the end of this statement, and the field is returned by
    // value, so nothing refers to it afterwards.
    EXPECT_EQ(c.field(Read()), c.want) << c.text;
  }
}

// Compares the whole file, so an extra key, a missing one or a changed order fails as surely as a
// wrong value.
TEST_F(SettingsFile, WritingPutsTheKeysInOrderAndTheirFormats) {
  // Link fields not set below, such as the retry count and the timeouts, keep their filler values.
  // They have no line in the expected text, so writing one of them would show.
  Records r;
  r.link.speed = 115200;
  r.link.userSpeed = -1;
  r.link.port = 4;
  r.link.userPort = 0;
  r.link.portAddress = 0x2E8;
  r.link.irq = 3;
  r.link.eraseMode = 0;
  r.link.liveMode = 1;
  // Replaces the filler with the type's own initial values, which is where 640 by 480, zoom 100
  // and the gammas of 100 in the expected text come from.
  r.acquire = AcquireRecordData{};
  r.acquire.xResolution = r.acquire.yResolution = 100;
  r.acquire.adjust.brightness = -20;
  r.acquire.adjust.sharpness = 9;
  // The file does not exist yet, so this call also has to create it.
  WriteSettingsFile(Path(), r.link, r.acquire);
  const std::string expected =
      "[DEVICE]\r\nBaud=115200\r\nBaudUser=-1\r\nCom=4\r\nComUser=0\r\nPort=2e8\r\nIRQ=3\r\nEraseMode=0\r\nLiveMode=1\r\n"
      "[ACQUIRE]\r\nMode=0\r\nResolutionX=100\r\nResolutionY=100\r\nLeft=0\r\nTop=0\r\nWidth=640\r\nHeight=480\r\n"
      "Zoom=100\r\nGrayscale=0\r\nNegative=0\r\nBrightness=-20\r\nContrast=0\r\nGammaMode=4\r\nGamma=100\r\n"
      "GammaRed=100\r\nGammaGreen=100\r\nGammaBlue=100\r\nGammaAll=100\r\nHue=0\r\nSaturation=0\r\nSharpness=9\r\n"
      "Flip=0\r\nMirror=0\r\nRotate=0\r\n";
  // Wine writes a blank line before each section after the first.
  std::string text = Slurp(PathString());
  // Each pass drops one \r\n of a double line end, so "LiveMode=1", a blank line and "[ACQUIRE]"
  // become two adjacent lines. Text without blank lines is left as it is, so the comparison does
  // not depend on the writer adding them.
  for (std::size_t at; (at = text.find("\r\n\r\n")) != std::string::npos;) text.erase(at, 2);
  EXPECT_EQ(text, expected);
}

// Writing into an existing file must change the written keys in place and leave the other keys and
// sections alone.
TEST_F(SettingsFile, WhatIsReadIsWrittenBackAndKeysNeverWrittenKeepTheirText) {
  // Holds the keys in the order in which the writer puts them, with values that differ from the
  // defaults apart from the section's own name, so that the block can be looked for unchanged
  // afterwards.
  const std::string acquire =
      "[ACQUIRE]\r\nMode=1\r\nResolutionX=150\r\nResolutionY=75\r\nLeft=5\r\nTop=6\r\nWidth=320\r\nHeight=240\r\n"
      "Zoom=50\r\nGrayscale=1\r\nNegative=1\r\nBrightness=-100\r\nContrast=100\r\nGammaMode=2\r\nGamma=80\r\n"
      "GammaRed=90\r\nGammaGreen=91\r\nGammaBlue=92\r\nGammaAll=93\r\nHue=-45\r\nSaturation=-100\r\nSharpness=-10\r\n"
      "Flip=1\r\nMirror=1\r\nRotate=2\r\n";
  // TWAIN, QA and DEVICE keys such as Title, Demo and Retry are not among those WriteSettingsFile
  // writes. There is no Port key either: the "3e8" expected below comes from Com=3.
  Write("[TWAIN]\r\nVersion=1.5\r\n[DEVICE]\r\nTitle=My camera\r\nDemo=1\r\nInterface=1\r\nTimeout=9\r\nRxTimeout=8\r\n"
        "Retry=7\r\nBaud=19200\r\nCom=3\r\n" + acquire + "[QA]\r\nQA=1\r\nSamples=1\r\nSample[0]=4\r\n");
  const Records r = Read();
  WriteSettingsFile(Path(), r.link, r.acquire);
  for (const auto& [section, key, value] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"TWAIN", "Version", "1.5"}, {"DEVICE", "Title", "My camera"}, {"DEVICE", "Demo", "1"},
           {"DEVICE", "Interface", "1"}, {"DEVICE", "Timeout", "9"}, {"DEVICE", "RxTimeout", "8"},
           {"DEVICE", "Retry", "7"}, {"DEVICE", "Baud", "19200"}, {"DEVICE", "Port", "3e8"},
           {"QA", "QA", "1"}, {"QA", "Sample[0]", "4"}}) {
    EXPECT_EQ(Value(PathString(), section, key), value) << section << " " << key;
  }
  const std::string text = Slurp(PathString());
  // Searching for the block as one piece also proves that its keys were neither moved nor
  // separated by new lines.
  EXPECT_NE(text.find(acquire), std::string::npos) << text;
}

struct QaCase {
  const char* text;
  std::int32_t qa;
  std::vector<std::int32_t> samples;
};

TEST_F(SettingsFile, QaSamplesAreReadOnlyInQaModeAndUpToTheirCount) {
  // A missing QA key counts as 0 and turns the samples off. With Samples=3 and no Sample[1], the
  // gap is filled with -1, giving 5, -1, 8. Entries past the count are ignored, and a count of 0,
  // a negative count or none at all gives an empty list.
  const QaCase cases[] = {
      {"[QA]\r\nQA=1\r\nSamples=2\r\nSample[0]=0\r\nSample[1]=3\r\n", 1, {0, 3}},
      {"[QA]\r\nQA=0\r\nSamples=2\r\nSample[0]=0\r\nSample[1]=3\r\n", 0, {}},
      {"[QA]\r\nSamples=2\r\nSample[0]=0\r\n", 0, {}},
      {"[QA]\r\nQA=1\r\nSamples=3\r\nSample[0]=5\r\nSample[2]=8\r\n", 1, {5, -1, 8}},
      {"[QA]\r\nQA=1\r\nSamples=1\r\nSample[0]=2\r\nSample[1]=3\r\n", 1, {2}},
      {"[QA]\r\nQA=1\r\nSamples=0\r\nSample[0]=2\r\n", 1, {}},
      {"[QA]\r\nQA=1\r\nSamples=-4\r\nSample[0]=2\r\n", 1, {}},
      {"[QA]\r\nQA=1\r\n", 1, {}},
  };
  for (const QaCase& c : cases) {
    Write(c.text);
    const Records r = Read();
    EXPECT_EQ(r.app.qa, c.qa) << c.text;
    // The count serves as the end of a pointer range, so it must not be negative: Samples=-4 has
    // to have become 0 by now.
    EXPECT_EQ(std::vector<std::int32_t>(r.window.samples, r.window.samples + r.window.sampleCount), c.samples) << c.text;
  }
}

TEST_F(SettingsFile, MoreThan1024SamplesAreLimitedTo1024) {
  std::string text = "[QA]\r\nQA=1\r\nSamples=5000\r\n";
  // Runs up to and including kMaxQaSamples, so the file holds one entry more than the array takes.
  // Adding 10 makes sample 0 read as 10, which a slot that was merely zeroed would not.
  for (int i = 0; i <= kMaxQaSamples; ++i) text += "Sample[" + std::to_string(i) + "]=" + std::to_string(i + 10) + "\r\n";
  Write(text);
  const Records r = Read();
  // Stops the test on a wrong count, because the lines below index the array on the strength of
  // it.
  ASSERT_EQ(r.window.sampleCount, kMaxQaSamples);
  EXPECT_EQ(r.window.samples[0], 10);
  EXPECT_EQ(r.window.samples[kMaxQaSamples - 1], kMaxQaSamples - 1 + 10);
}

// One title as it stands in the file, as it is kept in the window settings, and as it is cut again
// for a picture's caption.
struct TitleCase {
  std::string title;  // empty: no key
  std::string read;
  std::string caption;
};

TEST_F(SettingsFile, TitlesAreKeptTo127CharactersAndCaptionsTo63) {
  const std::string longTitle(200, 'T');
  // The change of letter marks where the cut falls: 63 characters are the 60 a's and three b's.
  const std::string title100 = std::string(60, 'a') + std::string(40, 'b');
  const TitleCase cases[] = {
      {"", "Pictora", "Pictora"},
      {"Camera", "Camera", "Camera"},
      {title100, title100, title100.substr(0, 63)},
      {longTitle, longTitle.substr(0, 127), longTitle.substr(0, 63)},
  };
  for (const TitleCase& c : cases) {
    Write(c.title.empty() ? "[DEVICE]\r\n" : "[DEVICE]\r\nTitle=" + c.title + "\r\n");
    const Records r = Read();
    EXPECT_EQ(std::string(r.window.title), c.read);
    char caption[kCaptionLength + 1];
    // Filled with x so that the end of the text is there only if CaptionFromTitle writes its own
    // terminator.
    std::memset(caption, 'x', sizeof caption);
    CaptionFromTitle(r.window, caption);
    EXPECT_EQ(std::string(caption), c.caption);
  }
}

struct DefaultCase {
  const char* text;
  // Takes just the adjustments, since ReadDefaultsFile fills nothing else.
  std::function<std::int64_t(const AdjustmentSettings&)> field;
  std::int64_t want;
};

TEST_F(SettingsFile, DefaultsComeFromTheDefaultSectionWithSharpness9) {
  // A sharpness under ACQUIRE has no effect here, and an explicit 0 under DEFAULT is kept instead
  // of becoming 9. Two zero gammas read as 100 each, hence the sum of 200. Zoom stays at the
  // filler -77 because this read does not touch it, even when the section names it.
  const DefaultCase cases[] = {
      {"", [](const AdjustmentSettings& a) { return a.sharpness; }, 9},
      {"[ACQUIRE]\r\nSharpness=3\r\n", [](const AdjustmentSettings& a) { return a.sharpness; }, 9},
      {"[DEFAULT]\r\nSharpness=2\r\n", [](const AdjustmentSettings& a) { return a.sharpness; }, 2},
      {"[DEFAULT]\r\nSharpness=0\r\n", [](const AdjustmentSettings& a) { return a.sharpness; }, 0},
      {"[DEFAULT]\r\nGammaRed=0\r\n", [](const AdjustmentSettings& a) { return a.gammaRed; }, 100},
      {"[DEFAULT]\r\nGamma=0\r\nGammaAll=0\r\n", [](const AdjustmentSettings& a) { return a.gamma + a.gammaAll; }, 200},
      {"[DEFAULT]\r\nHue=30\r\n", [](const AdjustmentSettings& a) { return a.hue; }, 30},
      {"[DEFAULT]\r\nZoom=30\r\n", [](const AdjustmentSettings& a) { return a.zoom; }, -77},
      {"", [](const AdjustmentSettings& a) { return a.gammaMode; }, 4},
      {"", [](const AdjustmentSettings& a) { return a.gammaBlue; }, 100},
      {"", [](const AdjustmentSettings& a) {
         // All nine fields should be 0. One left at its filler value would pull the sum to -77.
         return a.grayscale + a.negative + a.brightness + a.contrast + a.hue + a.saturation + a.flip + a.mirror + a.rotate;
       }, 0},
  };
  for (const DefaultCase& c : cases) {
    Write(c.text);
    AdjustmentSettings a = Records().acquire.adjust;
    ReadDefaultsFile(Path(), a);
    EXPECT_EQ(c.field(a), c.want) << c.text;
  }
  AdjustmentSettings none = Records().acquire.adjust;
  // Without a path the built-in values still apply, the same as for a file with no DEFAULT
  // section.
  ReadDefaultsFile(nullptr, none);
  EXPECT_EQ(none.sharpness, 9);
}

}  // namespace

namespace {

// The returned length leaves out the terminator, so the string holds exactly the path. Cutting at
// the last backslash drops the backslash too, and callers add their own.
std::string ExeFolder() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string s(path, n);
  return s.substr(0, s.rfind('\\'));
}

// A folder whose full path has exactly `length` characters, made of nested folders.
std::string FolderOfLength(std::size_t length) {
  // The length has to exceed that of the temporary folder's path; otherwise that folder is
  // returned as it is.
  std::string folder = TempFolder();
  while (folder.size() < length) {
    std::size_t room = length - folder.size() - 1;  // after the backslash
    std::size_t part = std::min<std::size_t>(room, 100);
    // Another level needs a backslash and at least one letter, so a remainder of 1 cannot be
    // filled. With room 101, a part of 100 would leave 1; taking 99 leaves 2, which the next pass
    // fills with a backslash and one d.
    if (room > part && room - part < 2) part = room - 2;  // leave room for one more folder
    folder += "\\" + std::string(part, 'd');
    CreateDirectoryA(folder.c_str(), nullptr);
  }
  return folder;
}

// A copy of the imaging DLL loaded as the data source's module from a path of the given length.
class ModuleAt {
 public:
  // The path the system reports for a module is the one it was loaded from, so loading a copy puts
  // the module's folder at a chosen length. A failed copy or load leaves the handle null, which
  // the tests check before they use it.
  ModuleAt(std::size_t folderLength, const std::string& name) {
    folder_ = FolderOfLength(folderLength);
    path_ = folder_ + "\\" + name;
    CopyFileA((ExeFolder() + "\\HBAPI32.dll").c_str(), path_.c_str(), FALSE);
    module_ = LoadLibraryA(path_.c_str());
  }
  ~ModuleAt() {
    // The library has to be unloaded first, because a loaded module's file cannot be deleted.
    if (module_) FreeLibrary(module_);
    DeleteFileA(path_.c_str());
    DeleteFileA(Settings().c_str());
  }
  HMODULE module() const { return module_; }
  const std::string& path() const { return path_; }
  std::string Settings() const { return folder_ + "\\ds.ini"; }

 private:
  std::string folder_;
  std::string path_;
  HMODULE module_ = nullptr;
};

// The process-wide records the camera window reads into, restored after each test.
class WindowSettingsFile : public ::testing::Test {
 protected:
  // This also drops the instance handle, which belongs to a module that the test's ModuleAt has
  // unloaded by the time this runs.
  void TearDown() override {
    TheApp() = Application{};
    TheLinkSettings() = LinkSettings{};
    AcquireRecord = AcquireRecordData{};
    TheWindowSettings() = WindowSettings{};
  }
};

struct PathCase {
  std::size_t folder;
  std::string name;
  bool found;
};

TEST_F(WindowSettingsFile, ThePathIsTheModulesFolderAndDsIniWhenItFits256Characters) {
  // The settings path is the folder plus a backslash and the six letters of ds.ini. From folder
  // 248 that makes 255 characters and 256 with the terminator; from 249 it makes 257, one too
  // many. A name of 151 letters plus ".dll" gives 100 + 1 + 155 = 256 for the module itself.
  const PathCase cases[] = {
      {80, "Pictora.ds", true},
      {248, "ab.dll", true},                       // 255 characters, ds.ini just fits
      {249, "a.dll", false},                       // 255 characters, ds.ini would not
      {100, std::string(151, 'n') + ".dll", false},  // the module path itself is 256
      {100, std::string(154, 'n') + ".dll", false},  // 259
  };
  for (const PathCase& c : cases) {
    // Declared inside the loop, so each copy is unloaded and deleted before the next one is made.
    const ModuleAt m(c.folder, c.name);
    ASSERT_NE(m.module(), nullptr) << m.path().size() << " characters";
    TheApp().instance = m.module();
    char path[kSettingsPathSize];
    // The filler makes a missing terminator show in the comparison below.
    std::memset(path, 'x', sizeof path);
    EXPECT_EQ(SettingsFilePath(path), c.found) << m.path().size() << " characters";
    if (c.found) {
      EXPECT_EQ(std::string(path), m.Settings());
    }
  }
}

// Runs the same reading and writing through the process-wide records, with the path found from the
// application's instance handle and not passed in.
TEST_F(WindowSettingsFile, TheWindowReadsAndWritesTheFileBesideTheModule) {
  const ModuleAt m(60, "Pictora.ds");
  ASSERT_NE(m.module(), nullptr);
  TheApp().instance = m.module();
  std::ofstream(m.Settings(), std::ios::binary)
      << "[DEVICE]\r\nTitle=Beside\r\nCom=4\r\nDemo=1\r\n[ACQUIRE]\r\nGammaRed=0\r\nSharpness=-2\r\n"
         "[QA]\r\nQA=1\r\nSamples=2\r\nSample[0]=0\r\nSample[1]=3\r\n[DEFAULT]\r\nHue=12\r\n";
  ReadAllSettings();
  EXPECT_STREQ(TheWindowSettings().title, "Beside");
  EXPECT_EQ(TheApp().demo, 1);
  EXPECT_EQ(TheApp().qa, 1);
  EXPECT_EQ(TheWindowSettings().sampleCount, 2);
  EXPECT_EQ(TheWindowSettings().samples[1], 3);
  EXPECT_EQ(TheLinkSettings().port, 4);
  EXPECT_EQ(AcquireRecord.adjust.gammaRed, 100);
  EXPECT_EQ(AcquireRecord.adjust.sharpness, -2);

  // A transfer leaves its picture's frame and resolution in the record; they go to the file.
  AcquireRecord.xResolution = AcquireRecord.yResolution = 100;
  // Changed after the read, so the 800 found in the file can only have come from the record.
  AcquireRecord.width = 800;
  WriteSettings();
  // The file had no Port or IRQ key; both follow from Com=4.
  EXPECT_EQ(Value(m.Settings(), "DEVICE", "Port"), "2e8");
  EXPECT_EQ(Value(m.Settings(), "DEVICE", "IRQ"), "3");
  // The file said 0. The read turned that into 100, and the write puts the corrected value in the
  // file.
  EXPECT_EQ(Value(m.Settings(), "ACQUIRE", "GammaRed"), "100");
  EXPECT_EQ(Value(m.Settings(), "ACQUIRE", "ResolutionX"), "100");
  EXPECT_EQ(Value(m.Settings(), "ACQUIRE", "Width"), "800");

  AdjustmentSettings defaults;
  ReadDefaultSettings(defaults);
  EXPECT_EQ(defaults.hue, 12);
  // The -2 under ACQUIRE does not carry over: the DEFAULT section names no sharpness, so the
  // built-in 9 is used.
  EXPECT_EQ(defaults.sharpness, 9);
}

TEST_F(WindowSettingsFile, AModulePathTooLongForTheBufferGivesDefaultsAndWritesNothing) {
  // The module's own path is 249 + 1 + 5 = 255 characters and loads, but ds.ini beside it would
  // need one character more than fits.
  const ModuleAt m(249, "a.dll");
  ASSERT_NE(m.module(), nullptr);
  TheApp().instance = m.module();
  const std::string text = "[DEVICE]\r\nCom=4\r\nTitle=Ignored\r\n[ACQUIRE]\r\nHue=30\r\n[DEFAULT]\r\nSharpness=1\r\n";
  // The file does exist beside the module with values unlike the defaults, so the results below
  // show that it was not read.
  std::ofstream(m.Settings(), std::ios::binary) << text;
  ReadAllSettings();
  EXPECT_STREQ(TheWindowSettings().title, "Pictora");
  EXPECT_EQ(TheLinkSettings().port, 1);
  EXPECT_EQ(AcquireRecord.adjust.hue, 0);
  AdjustmentSettings defaults;
  ReadDefaultSettings(defaults);
  EXPECT_EQ(defaults.sharpness, 9);
  WriteSettings();
  // Compared byte for byte: the write must neither change the file nor add a key to it.
  EXPECT_EQ(Slurp(m.Settings()), text);
}

}  // namespace
