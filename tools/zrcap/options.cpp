/*
 * Turns the command line into an Options value, or into one error sentence. ParseOptions walks the
 * arguments left to right and passes compound values to the small parsers above it, which return
 * an empty string on success and the message otherwise. The first error ends the walk. Checks that
 * compare several options run after the walk, because the options may come in any order. The fault
 * table and the property list serve both the lookups and the messages that name the valid choices.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zrcap {

namespace {

// One row pairs a fault's command line name with its kind; ParseFault searches by name, FaultName
// by kind.
struct FaultName_ {
  const char* name;
  FaultPlan::Kind kind;
};
// A kind without a row here cannot be asked for with --fault, and FaultName answers "?" for it.
constexpr FaultName_ kFaults[] = {
    {"transfer-error", FaultPlan::Kind::TransferError}, {"packet-error", FaultPlan::Kind::PacketError},
    {"short-packet", FaultPlan::Kind::ShortPacket},     {"oversize", FaultPlan::Kind::Oversize},
    {"unplug", FaultPlan::Kind::Unplug},                {"button", FaultPlan::Kind::Button},
};

// Succeeds only when the whole text is a number, so "12abc" fails; on failure `out` keeps its
// value. With base 0 the prefix picks the base: "0x200" gives 512 and "010" gives 8.
bool ParseLong(const std::string& text, long& out, int base = 0) {
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise look like a failure here.
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  out = value;
  return true;
}

bool ParseDouble(const std::string& text, double& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan". A NaN must stop here because it compares false with
  // everything and would slip through the callers' range checks.
  if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(value)) return false;
  out = value;
  return true;
}

// "2s", "1.5s", "500ms" or a plain number of seconds.
bool ParseTime(std::string text, double& seconds) {
  // "ms" has to be tested before "s", since "500ms" ends in both: cutting only the "s" would leave
  // "500m", which is no number. "1500ms" becomes 1500 * 0.001 = 1.5.
  double scale = 1.0;
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
    scale = 0.001;
    text.resize(text.size() - 2);
  } else if (text.size() > 1 && text.back() == 's') {
    text.pop_back();
  }
  double value = 0;
  // Zero passes, so a fault may be set for time 0; --seconds refuses zero itself.
  if (!ParseDouble(text, value) || value < 0) return false;
  seconds = value * scale;
  return true;
}

std::string ParseSize(const std::string& text, Options& o) {
  size_t x = text.find_first_of("xX");
  long w = 0, h = 0;
  if (x == std::string::npos || !ParseLong(text.substr(0, x), w) || !ParseLong(text.substr(x + 1), h))
    return "--size wants WIDTHxHEIGHT, e.g. 320x240, not '" + text + "'";
  // The limits are checked on the long values, before the casts to int.
  if (w < 16 || h < 16 || w > 4096 || h > 4096) return "--size " + text + " is outside 16x16 .. 4096x4096";
  o.width = static_cast<int>(w);
  o.height = static_cast<int>(h);
  return "";
}

std::string ParseFirmware(const std::string& text, Options& o) {
  long y = 0, m = 0, d = 0;
  size_t a = text.find('-');
  size_t b = a == std::string::npos ? std::string::npos : text.find('-', a + 1);
  // Base 10 is forced because dates have leading zeros: with base 0, "08" would be read as octal,
  // stop at the 8 and fail. A missing first dash leaves `b` at npos too, so one test covers both
  // dashes before any substr uses them. A second minus before the day, as in "2000-08--1", parses
  // as -1 and falls to the range check.
  if (b == std::string::npos || !ParseLong(text.substr(0, a), y, 10) || !ParseLong(text.substr(a + 1, b - a - 1), m, 10) ||
      !ParseLong(text.substr(b + 1), d, 10) || y < 1990 || y > 2099 || m < 0 || m > 12 || d < 0 || d > 31)
    return "--firmware wants a date YYYY-MM-DD, e.g. 2000-08-15, not '" + text + "'";
  o.fwYear = static_cast<uint16_t>(y);
  o.fwMonth = static_cast<uint8_t>(m);
  o.fwDay = static_cast<uint8_t>(d);
  return "";
}

// "unplug@1500ms" gives Kind::Unplug at 1.5 seconds. Without an '@' the whole text counts as the
// name, so an unknown kind is reported before a missing time.
std::string ParseFault(const std::string& text, Options& o) {
  size_t at = text.find('@');
  std::string name = text.substr(0, at);
  FaultPlan plan;
  bool known = false;
  for (const auto& f : kFaults) {
    if (name == f.name) {
      plan.kind = f.kind;
      known = true;
    }
  }
  if (!known) {
    std::string names;
    for (const auto& f : kFaults) names += std::string(names.empty() ? "" : ", ") + f.name;
    return "--fault: unknown fault '" + name + "' (one of: " + names + ")";
  }
  if (at == std::string::npos || !ParseTime(text.substr(at + 1), plan.atSeconds))
    return "--fault wants KIND@TIME, e.g. transfer-error@2s or unplug@1500ms, not '" + text + "'";
  // Plans are kept in command line order, not sorted by time.
  o.faults.push_back(plan);
  return "";
}

// Checks the name and that the value is a number or an allowed "auto", but not the number's range.
// Repeated settings of one property are all kept, in the order given.
std::string ParseSetting(const std::string& text, Options& o) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) return "--set wants NAME=VALUE, e.g. brightness=140, not '" + text + "'";
  PropertySetting s;
  s.name = text.substr(0, eq);
  bool known = false;
  for (const std::string& n : PropertyNames()) known = known || n == s.name;
  if (!known) {
    std::string names;
    for (const std::string& n : PropertyNames()) names += (names.empty() ? "" : ", ") + n;
    return "--set: unknown property '" + s.name + "' (one of: " + names + ")";
  }
  std::string value = text.substr(eq + 1);
  if (value == "auto") {
    if (s.name != "whitebalance" && s.name != "exposure")
      return "--set: only whitebalance and exposure can be 'auto'";
    // `value` keeps its default here; `automatic` is what marks the setting.
    s.automatic = true;
  } else if (!ParseLong(value, s.value)) {
    return "--set " + s.name + ": '" + value + "' is not a number";
  }
  o.settings.push_back(s);
  return "";
}

}  // namespace

const char* FaultName(FaultPlan::Kind kind) {
  for (const auto& f : kFaults) {
    if (f.kind == kind) return f.name;
  }
  return "?";
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<std::string>& PropertyNames() {
  static const std::vector<std::string> names = {"brightness", "contrast", "saturation", "sharpness",
                                                 "whitebalance", "gamma", "backlight", "exposure",
                                                 "mirror", "quality"};
  return names;
}

// Callers must look at `error` before `options`: several branches store a value even when its
// check failed, and an early return leaves the later arguments unread.
ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult r;
  Options& o = r.options;
  // Record what the user typed, since a default time in `o.seconds` cannot be told from a given
  // one.
  bool framesGiven = false, secondsGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      // Splitting at the first '=' lets "--set=brightness=140" yield the value "brightness=140".
      // Short options are not split.
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        inlineValue = true;
      }
    }
    auto flag = [&](const char* name) {
      if (inlineValue) r.error = std::string(name) + " takes no value";
      return r.error.empty();
    };
    // Takes the inline value, or else the following argument, whatever it looks like. Advancing
    // `i`, captured by reference, keeps the loop from reading that value as an option.
    auto next = [&](const char* name) {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) {
        r.error = std::string(name) + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      if (!flag("--help")) return r;
      // The walk goes on, so a bad argument after --help is still reported as an error.
      o.help = true;
    } else if (arg == "-o" || arg == "--output") {
      if (!next("--output")) return r;
      if (value.empty()) r.error = "--output needs a file name";
      o.output = value;
    } else if (arg == "--png") {
      if (!next("--png")) return r;
      if (value.empty()) r.error = "--png needs a folder";
      o.pngDirectory = value;
    } else if (arg == "-s" || arg == "--size") {
      if (!next("--size")) return r;
      r.error = ParseSize(value, o);
    } else if (arg == "-f" || arg == "--format") {
      if (!next("--format")) return r;
      if (value == "rgb24" || value == "rgb") {
        o.format = PixelFormat::Rgb24;
      } else if (value == "iyuv" || value == "i420") {
        o.format = PixelFormat::Iyuv;
      } else {
        r.error = "--format: '" + value + "' is neither rgb24 nor iyuv";
      }
    } else if (arg == "-q" || arg == "--queue") {
      long n = 0;
      if (!next("--queue")) return r;
      if (!ParseLong(value, n) || n < 1 || n > 64) r.error = "--queue wants 1 to 64 read requests, not '" + value + "'";
      o.queue = static_cast<int>(n);
    } else if (arg == "-t" || arg == "--seconds") {
      if (!next("--seconds")) return r;
      // The upper limit is 86400 seconds, and exactly that much is accepted.
      if (!ParseTime(value, o.seconds) || o.seconds <= 0 || o.seconds > 24 * 3600)
        r.error = "--seconds wants a time above 0, not '" + value + "'";
      secondsGiven = true;
    } else if (arg == "-n" || arg == "--frames") {
      if (!next("--frames")) return r;
      if (!ParseLong(value, o.frames) || o.frames < 1) r.error = "--frames wants a count of at least 1, not '" + value + "'";
      framesGiven = true;
    } else if (arg == "--sensor") {
      long n = 0;
      if (!next("--sensor")) return r;
      if (!ParseLong(value, n) || n < 0 || n > 63) r.error = "--sensor wants a sensor type 0 to 63, not '" + value + "'";
      o.sensor = static_cast<int>(n);
    } else if (arg == "--firmware") {
      if (!next("--firmware")) return r;
      r.error = ParseFirmware(value, o);
    } else if (arg == "--fault") {
      if (!next("--fault")) return r;
      r.error = ParseFault(value, o);
    } else if (arg == "--set") {
      if (!next("--set")) return r;
      r.error = ParseSetting(value, o);
    } else if (arg == "--unthrottled") {
      if (!flag("--unthrottled")) return r;
      o.unthrottled = true;
    } else if (arg == "--time-scale") {
      if (!next("--time-scale")) return r;
      if (!ParseDouble(value, o.timeScale) || o.timeScale < 0.1 || o.timeScale > 1000)
        r.error = "--time-scale wants a factor from 0.1 to 1000, not '" + value + "'";
    } else if (arg == "--no-clock") {
      if (!flag("--no-clock")) return r;
      o.masterClock = false;
    } else if (arg == "--usbdi") {
      long n = 0;
      if (!next("--usbdi")) return r;
      // Base 0 reads "0x200" as hex; plain "200" is decimal and refused, while "512" passes.
      if (!ParseLong(value, n) || (n != 0x200 && n != 0x300)) r.error = "--usbdi wants 0x200 or 0x300, not '" + value + "'";
      o.usbdiVersion = static_cast<unsigned>(n);
    } else if (arg == "--quiet") {
      if (!flag("--quiet")) return r;
      o.quiet = true;
    } else {
      // Quotes args[i] because `arg` may have lost its "=value" part.
      r.error = "unknown option '" + args[i] + "' (see --help)";
    }
    // The branches above that only set `error` rely on this to stop the walk.
    if (!r.error.empty()) return r;
  }
  // Help skips the checks across options, so it is shown even for a combination they would refuse.
  if (o.help) return r;
  // A frame count alone runs until it is reached; with both, whichever comes first.
  if (framesGiven && !secondsGiven) o.seconds = 0;
  // IYUV stores one chroma sample for each 2x2 block of pixels, so both sides must be even.
  if (o.format == PixelFormat::Iyuv && (o.width % 2 != 0 || o.height % 2 != 0))
    r.error = "--format iyuv needs an even width and height";
  for (const FaultPlan& f : o.faults) {
    if (o.seconds > 0 && f.atSeconds >= o.seconds && r.error.empty())
      r.error = std::string("--fault ") + FaultName(f.kind) + " comes after the capture ends";
  }
  if (r.error.empty() && !o.output.empty()) {
    // The comparison is case-sensitive and wants something before the extension: "a.avi" passes,
    // "a.AVI" and a bare ".avi" do not.
    auto ends = [&](const char* ext) {
      std::string e(ext);
      return o.output.size() > e.size() && o.output.compare(o.output.size() - e.size(), e.size(), e) == 0;
    };
    if (o.format == PixelFormat::Iyuv && !ends(".y4m"))
      r.error = "--format iyuv is written as YUV4MPEG2: name the output *.y4m";
    if (o.format == PixelFormat::Rgb24 && !ends(".avi"))
      r.error = "--format rgb24 is written as an uncompressed AVI: name the output *.avi";
  }
  return r;
}

// The fault kinds, property names and limits are typed out by hand here, so a change to kFaults,
// PropertyNames or a range check needs the same change in this text.
std::string HelpText() {
  return R"(usage: zrcap [options]
Captures video from the simulated PC camera through the ZRCap2 capture driver.

Output
  -o, --output FILE       capture file: FILE.avi (rgb24, uncompressed 24-bit) or FILE.y4m (iyuv)
      --png DIR           also write every frame as DIR/frame_NNNNN.png
  -s, --size WxH          picture size (default 320x240)
  -f, --format rgb24|iyuv output format (default rgb24)
Run
  -t, --seconds TIME      capture time, e.g. 5, 2.5s, 800ms (default 5)
  -n, --frames N          stop after N frames (alone: no time limit)
  -q, --queue N           read requests kept queued in the driver (default 4)
      --set NAME=VALUE    device property before the run: brightness, contrast, saturation,
                          sharpness, whitebalance, gamma, backlight, exposure, mirror (0/1),
                          quality (compression quality, 0-7999); whitebalance and exposure
                          also take 'auto' (repeatable)
      --no-clock          give the stream no master clock (picture numbers stay 1)
Camera and bus
      --sensor N          the camera's sensor type (default 0; 2: SVGA list, 12/13: CIF list)
      --firmware DATE     the camera's firmware date YYYY-MM-DD (default 2000-08-15)
      --fault KIND@TIME   play a fault TIME after the stream runs (repeatable); KIND:
                          transfer-error, packet-error, short-packet, oversize, unplug, button
      --usbdi 0x200|0x300 USB stack version the driver sees (default 0x300)
      --unthrottled       run the bus as fast as transfers take its frames (for speed runs)
      --time-scale F      run model time F times faster than real time (default 1)
      --quiet             no progress line
  -h, --help              this text

Exit status: 0 when frames were captured and written, 1 on a capture failure, 2 on a bad
command line.
)";
}

}  // namespace zrcap
