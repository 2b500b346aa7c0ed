/*
 * Turns one line of text into calls on the camera model and a one-line reply starting with OK or
 * ERR. The first word picks a branch, and the words after it are checked for number and range
 * before the model is changed. Where a branch tests its arguments in its own condition, a bad one
 * falls through to the "bad command" reply at the end. Nothing is kept here between lines; all
 * lasting state is in the model.
 */
#include "control_commands.h"

#include <charconv>
#include <sstream>
#include <vector>

namespace camsim::camera {
namespace {

// Splits at white space, so repeated blanks and a trailing carriage return vanish: "add  2\r"
// gives "add" and "2". A blank line gives no words.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A whole decimal number within [0, high].
bool Number(const std::string& text, std::uint64_t high, std::uint64_t& value) {
  // from_chars takes no sign or leading blank for an unsigned type, so "-1", "+1", "12x" and ""
  // all fail, as does a number too big for 64 bits. On failure `value` keeps what it had.
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > high) return false;
  value = v;
  return true;
}

ControlOutcome Ok(std::string payload = {}) { return {payload.empty() ? "OK" : "OK " + payload, false}; }
ControlOutcome Err(const std::string& reason) { return {"ERR " + reason, false}; }

// Small enough for an int, so the casts of counts below lose nothing.
constexpr std::uint64_t kMaxCount = 1000000;

// Pictures stored before a failure stay: with 22 stored and a limit of 24, "add 5" stores two and
// then replies "ERR full". "add 0" takes none and reports the count.
ControlOutcome Add(CameraModel& model, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    switch (model.Shoot()) {
      case CameraModel::StoreResult::Stored: break;
      case CameraModel::StoreResult::Full: return Err("full");
      case CameraModel::StoreResult::Failed: return Err("encoding failed");
    }
  }
  return Ok(std::to_string(model.Count()));
}

}  // namespace

ControlOutcome RunControlCommand(CameraModel& model, std::string_view line) {
  const std::vector<std::string> w = Words(line);
  if (w.empty()) return Err("empty command");
  const std::string& cmd = w[0];
  const std::size_t args = w.size() - 1;
  std::uint64_t a = 0, b = 0;
  // `i` counts from the word after the command, hence w[i + 1]. The test of `args` comes first so
  // that a missing word is never indexed.
  auto arg = [&](std::size_t i, std::uint64_t high, std::uint64_t& v) { return args > i && Number(w[i + 1], high, v); };

  // Only marks the outcome; the caller sends the reply before it acts on the flag.
  if (cmd == "quit" && args == 0) return {"OK", true};
  if ((cmd == "plug" || cmd == "unplug") && args == 0) {
    model.SetPlugged(cmd == "plug");
    return Ok();
  }
  if (cmd == "count" && args == 0) return Ok(std::to_string(model.Count()));
  if (cmd == "add" && args <= 1) {
    if (args == 1 && !arg(0, kMaxCount, a)) return Err("bad count");
    return Add(model, args == 1 ? a : 1);
  }
  if (cmd == "erase" && args == 1 && (w[1] == "last" || w[1] == "all")) {
    if (w[1] == "all") {
      model.EraseAll();
    } else {
      // The result is ignored, so erasing from an empty memory is no error; the reply is simply
      // the count, "OK 0".
      model.EraseLast();
    }
    return Ok(std::to_string(model.Count()));
  }
  if (cmd == "limit" && args == 1 && arg(0, kMaxCount, a)) {
    model.SetLimit(static_cast<int>(a));
    return Ok();
  }
  if ((cmd == "mirror" || cmd == "full") && args == 1 && arg(0, 1, a)) {
    if (cmd == "mirror") {
      model.SetMirror(a == 1);
    } else {
      model.SetFullFault(a == 1);
    }
    return Ok();
  }
  if (cmd == "busy" && args == 1 && arg(0, kMaxCount, a)) {
    model.SetBusy(static_cast<int>(a));
    return Ok();
  }
  // The first number is the status byte, the second how many times it applies: "status 3 2" passes
  // 3 and 2.
  if (cmd == "status" && args == 2 && arg(0, 255, a) && arg(1, kMaxCount, b)) {
    model.SetStatusOverride(static_cast<std::uint8_t>(a), static_cast<int>(b));
    return Ok();
  }
  if (cmd == "size-field" && args == 1 && arg(0, 0xFFFFFFFFu, a)) {
    model.SetSizeField(static_cast<std::uint32_t>(a));
    return Ok();
  }
  if (cmd == "info-byte" && args == 1 && arg(0, 255, a)) {
    model.SetInfoByte(static_cast<std::uint8_t>(a));
    return Ok();
  }
  // Has its own usage reply for wrong arguments, while a bare "pipe" goes on to the general error.
  // At least one argument is required here because w[1] is read below.
  if (cmd == "pipe" && args >= 1) {
    if (w[1] == "truncate" && args == 2 && arg(1, 0xFFFFFFFFu, a)) {
      model.SetPipeFault({PipeFault::Kind::Truncate, static_cast<std::uint32_t>(a)});
      return Ok();
    }
    if (args == 1 && (w[1] == "corrupt" || w[1] == "disconnect")) {
      model.SetPipeFault({w[1] == "corrupt" ? PipeFault::Kind::Corrupt : PipeFault::Kind::Disconnect, 0});
      return Ok();
    }
    return Err("usage: pipe truncate <n> | pipe corrupt | pipe disconnect");
  }
  if (cmd == "fail-ioctl" && args == 1 && arg(0, kMaxCount, a)) {
    model.SetFailIoctl(static_cast<int>(a));
    return Ok();
  }
  if (cmd == "requests" && args == 0) return Ok(std::to_string(model.ControlRequests()));
  if (cmd == "last-control" && args == 0) return Ok(HexBytes(model.LastControlInput()));
  if (cmd == "reset-counters" && args == 0) {
    model.ResetCounters();
    return Ok();
  }
  // Number accepts 0, so zero is ruled out separately; the range then matches the --speed option,
  // 1 to 4000000.
  if (cmd == "speed" && args == 1 && arg(0, 4000000, a) && a > 0) {
    model.SetSpeed(static_cast<int>(a));
    return Ok();
  }
  if (cmd == "serial" && args == 1) {
    static const std::pair<const char*, SerialBehaviour> kModes[] = {
        {"normal", SerialBehaviour::Normal}, {"silent", SerialBehaviour::Silent},
        {"garbage", SerialBehaviour::Garbage}, {"short-fa", SerialBehaviour::ShortFa},
        {"pieces", SerialBehaviour::Pieces}};
    for (const auto& [name, mode] : kModes)
      if (w[1] == name) {
        model.SetBehaviour(mode);
        return Ok();
      }
    return Err("unknown serial mode");
  }
  if (cmd == "live-length" && args == 1 && arg(0, 0xFFFFFFFFu, a)) {
    model.SetLiveLength(static_cast<std::uint32_t>(a));
    return Ok();
  }
  if (cmd == "serial-log" && args == 0) {
    std::string all;
    // Records are joined by single blanks to keep the reply on one line; an empty log gives a bare
    // "OK".
    for (const std::string& record : model.SerialLog()) all += (all.empty() ? "" : " ") + record;
    return Ok(all);
  }
  if (cmd == "serial-log" && args == 1 && w[1] == "clear") {
    model.ClearSerialLog();
    return Ok();
  }
  // Echoes at most 64 characters, so a long bad line does not come back whole.
  return Err("bad command: " + std::string(line.substr(0, 64)));
}

}  // namespace camsim::camera
