// ds.ini: integers through the system's private-profile reader, longs and the written numbers
// through the imaging library's profile functions.
#include "settings.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "hbapi.h"

namespace {

// Moves settings between an INI file and the link, acquire, application and window records. The
// entry points without a file argument resolve the path first, then hand over to the functions
// that take one; when no path is found, reading goes on with a null file and yields the fallbacks,
// while writing does nothing. Acquire values travel through one key table matched by index to an
// array of field pointers, so reading, writing and the defaults share the same order. Values that
// depend on others, such as the port's address, are worked out after the reads they rest on.
constexpr char kDevice[] = "DEVICE";
constexpr char kAcquire[] = "ACQUIRE";
constexpr char kQa[] = "QA";
constexpr char kDefault[] = "DEFAULT";

struct Key {
  const char* name;
  std::int32_t fallback;
};

// ACQUIRE in the file's order; the adjustment keys start at Grayscale.
constexpr std::size_t kFirstAdjustmentKey = 8;
// Position is the only link between a key and its field: entry i belongs to pointer i of
// AcquireFields, so a key added or moved here needs the same change there. Zoom, at index 7, lies
// before the adjustment keys, so ReadDefaultsFile leaves it alone.
constexpr std::array<Key, 24> kAcquireKeys{{
    {"Mode", 0},        {"ResolutionX", 300}, {"ResolutionY", 300}, {"Left", 0},         {"Top", 0},
    {"Width", 640},     {"Height", 480},      {"Zoom", 100},        {"Grayscale", 0},    {"Negative", 0},
    {"Brightness", 0},  {"Contrast", 0},      {"GammaMode", 4},     {"Gamma", 100},      {"GammaRed", 100},
    {"GammaGreen", 100}, {"GammaBlue", 100},  {"GammaAll", 100},    {"Hue", 0},          {"Saturation", 0},
    {"Sharpness", 0},   {"Flip", 0},          {"Mirror", 0},        {"Rotate", 0},
}};
constexpr std::size_t kAdjustmentKeys = kAcquireKeys.size() - kFirstAdjustmentKey;
// Replaces the table's 0 for Sharpness, but only when the DEFAULT section is read.
constexpr std::int32_t kDefaultSharpness = 9;

// Grayscale .. Rotate, as the adjustment keys run.
std::array<std::int32_t*, kAdjustmentKeys> AdjustmentFields(AdjustmentSettings& a) {
  // The pointers lead into the caller's record and hold only as long as it lives.
  return {&a.grayscale, &a.negative, &a.brightness, &a.contrast, &a.gammaMode, &a.gamma,
          &a.gammaRed,  &a.gammaGreen, &a.gammaBlue, &a.gammaAll, &a.hue,      &a.saturation,
          &a.sharpness, &a.flip,     &a.mirror,     &a.rotate};
}

std::array<std::int32_t*, kAcquireKeys.size()> AcquireFields(AcquireRecordData& r) {
  // Only the first eight pointers are set here; the other sixteen stay null until the copy below
  // fills them from index 8.
  std::array<std::int32_t*, kAcquireKeys.size()> fields{&r.mode, &r.xResolution, &r.yResolution, &r.left,
                                                        &r.top,  &r.width,       &r.height,      &r.adjust.zoom};
  const auto adjustment = AdjustmentFields(r.adjust);
  std::copy(adjustment.begin(), adjustment.end(), fields.begin() + kFirstAdjustmentKey);
  return fields;
}

// Without a file every read gives its default; the system would read win.ini instead.
class Reader {
 public:
  // Keeps the pointer, not the text, so the path must outlive the reader.
  explicit Reader(const char* file) : file_(file) {}

  std::int32_t Int(const char* section, const char* key, std::int32_t fallback) const {
    if (file_ == nullptr) return fallback;
    // The system call returns an unsigned value; the cast brings back negative ones, such as the
    // -1 fallback of a missing sample.
    return static_cast<std::int32_t>(GetPrivateProfileIntA(section, key, fallback, file_));
  }
  std::int32_t Long(const char* section, const char* key, std::int32_t fallback) const {
    return file_ == nullptr ? fallback : hbProfileReadLong(section, key, fallback, file_);
  }
  void Text(const char* section, const char* key, const char* fallback, char* out, DWORD size) const {
    if (file_ == nullptr) {
      std::snprintf(out, size, "%s", fallback);
    } else {
      GetPrivateProfileStringA(section, key, fallback, out, size, file_);
    }
  }

 private:
  const char* file_;
};

// A gamma of 0 would be no curve at all; it means the default.
void ZeroGammasAreDefault(AdjustmentSettings& a) {
  // Only an exact 0 is replaced, and gammaMode is left out because 0 may stand there as read.
  for (std::int32_t* g : {&a.gammaRed, &a.gammaGreen, &a.gammaBlue, &a.gammaAll, &a.gamma}) {
    if (*g == 0) *g = 100;
  }
}

// The serial port's I/O address and interrupt line, from its number.
void DerivePort(LinkSettings& link) {
  switch (link.port) {
    case 1: link.portAddress = 0x3F8, link.irq = 4; break;
    case 3: link.portAddress = 0x3E8, link.irq = 4; break;
    case 4: link.portAddress = 0x2E8, link.irq = 3; break;
    default: link.portAddress = 0x2F8, link.irq = 3; break;
  }
}

void ReadDevice(const Reader& in, LinkSettings& link, Application& app, WindowSettings& window) {
  in.Text(kDevice, "Title", "Pictora", window.title, sizeof window.title);
  app.demo = in.Int(kDevice, "Demo", 0);
  link.linkMode = in.Int(kDevice, "Interface", 0);
  link.speed = in.Long(kDevice, "Baud", 38400);
  link.userSpeed = in.Long(kDevice, "BaudUser", 0);
  // The cast keeps the low 16 bits, so 65537 in the file becomes port 1.
  link.port = static_cast<std::uint16_t>(in.Int(kDevice, "Com", 1));
  link.userPort = static_cast<std::uint16_t>(in.Int(kDevice, "ComUser", 0));
  link.timeout = in.Long(kDevice, "Timeout", 5000);
  link.rxTimeout = static_cast<std::uint32_t>(in.Long(kDevice, "RxTimeout", 330));
  link.retry = in.Long(kDevice, "Retry", 40);
  link.eraseMode = in.Int(kDevice, "EraseMode", 1);
  link.liveMode = in.Int(kDevice, "LiveMode", 0);
  // The frame size is fixed here and not taken from the file.
  link.frameWidth = 640;
  link.frameHeight = 480;
  // Needs link.port, so it runs after the reads. The Port and IRQ keys that WriteSettingsFile
  // stores are not read back; changing them in the file has no effect here.
  DerivePort(link);
}

void ReadAcquire(const Reader& in, AcquireRecordData& acquire) {
  const auto fields = AcquireFields(acquire);
  for (std::size_t i = 0; i < kAcquireKeys.size(); ++i) {
    *fields[i] = in.Int(kAcquire, kAcquireKeys[i].name, kAcquireKeys[i].fallback);
  }
  ZeroGammasAreDefault(acquire.adjust);
  // Has no key in the table, so it is set on each read and is not written out.
  acquire.pixelKind = 3;  // RGB
}

void ReadQa(const Reader& in, Application& app, WindowSettings& window) {
  app.qa = in.Int(kQa, "QA", 0);
  // No stale list from an earlier window: without QA nothing is to be selected.
  window.sampleCount = 0;
  if (app.qa == 0) return;
  // A negative count becomes 0 and a large one kMaxQaSamples, which bounds the index into samples
  // below.
  window.sampleCount = std::clamp(in.Int(kQa, "Samples", 0), 0, kMaxQaSamples);
  for (std::int32_t i = 0; i < window.sampleCount; ++i) {
    char key[32];
    // Numbering starts at 0: two samples are read from Sample[0] and Sample[1], and a missing one
    // becomes -1.
    std::snprintf(key, sizeof key, "Sample[%d]", static_cast<int>(i));
    window.samples[i] = in.Int(kQa, key, -1);
  }
}

}  // namespace

WindowSettings& TheWindowSettings() {
  static WindowSettings settings;
  return settings;
}

namespace {
std::string g_settingsOverride;
}  // namespace

// Null or an empty path removes the override; null is turned into "" because a std::string cannot
// be assigned from it.
void SetSettingsFileOverride(const char* path) { g_settingsOverride = path ? path : ""; }

bool SettingsFilePath(char (&path)[kSettingsPathSize]) {
  if (g_settingsOverride.empty()) return SettingsPath(path, kSettingsPathSize);
  // A path of exactly kSettingsPathSize characters is refused too, since the terminator needs a
  // byte. The call then fails without trying SettingsPath.
  if (g_settingsOverride.size() >= kSettingsPathSize) return false;
  std::memcpy(path, g_settingsOverride.c_str(), g_settingsOverride.size() + 1);
  return true;
}

void ReadSettingsFile(const char* file, const SettingsTargets& targets) {
  const Reader in(file);
  ReadDevice(in, targets.link, targets.app, targets.window);
  ReadAcquire(in, targets.acquire);
  ReadQa(in, targets.app, targets.window);
}

void WriteSettingsFile(const char* file, const LinkSettings& link, const AcquireRecordData& acquire) {
  if (file == nullptr) return;
  hbProfileWriteLong(kDevice, "Baud", link.speed, file);
  hbProfileWriteLong(kDevice, "BaudUser", link.userSpeed, file);
  hbProfileWriteInt(kDevice, "Com", link.port, file);
  hbProfileWriteInt(kDevice, "ComUser", link.userPort, file);
  hbProfileWriteHex(kDevice, "Port", link.portAddress, file);
  hbProfileWriteInt(kDevice, "IRQ", link.irq, file);
  hbProfileWriteInt(kDevice, "EraseMode", link.eraseMode, file);
  hbProfileWriteInt(kDevice, "LiveMode", link.liveMode, file);
  // AcquireFields hands out pointers to modifiable fields, so the const record is copied first.
  AcquireRecordData copy = acquire;
  const auto fields = AcquireFields(copy);
  for (std::size_t i = 0; i < kAcquireKeys.size(); ++i) hbProfileWriteInt(kAcquire, kAcquireKeys[i].name, *fields[i], file);
}

void ReadDefaultsFile(const char* file, AdjustmentSettings& settings) {
  const Reader in(file);
  const auto fields = AdjustmentFields(settings);
  for (std::size_t i = 0; i < kAdjustmentKeys; ++i) {
    const Key& key = kAcquireKeys[kFirstAdjustmentKey + i];
    // Recognised by the field's address, not by the key's name: it matches at i = 12, which is key
    // 20, Sharpness.
    const bool sharpness = fields[i] == &settings.sharpness;
    *fields[i] = in.Int(kDefault, key.name, sharpness ? kDefaultSharpness : key.fallback);
  }
  ZeroGammasAreDefault(settings);
}

void ReadAllSettings() {
  char path[kSettingsPathSize];
  const bool found = SettingsFilePath(path);
  ReadSettingsFile(found ? path : nullptr, {TheLinkSettings(), AcquireRecord, TheApp(), TheWindowSettings()});
}

void WriteSettings() {
  char path[kSettingsPathSize];
  if (SettingsFilePath(path)) WriteSettingsFile(path, TheLinkSettings(), AcquireRecord);
}

void ReadDefaultSettings(AdjustmentSettings& settings) {
  char path[kSettingsPathSize];
  const bool found = SettingsFilePath(path);
  ReadDefaultsFile(found ? path : nullptr, settings);
}

void CaptionFromTitle(const WindowSettings& settings, char (&caption)[kCaptionLength + 1]) {
  // The precision cuts a longer title to kCaptionLength characters, and the array's extra byte
  // takes the terminator.
  std::snprintf(caption, sizeof caption, "%.*s", kCaptionLength, settings.title);
}
