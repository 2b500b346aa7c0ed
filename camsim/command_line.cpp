/*
 * Walks the arguments once from left to right, trying each as a value option, then as a flag, then
 * as a plain argument. The form's callbacks check and store the values, so options read before a
 * failure keep their effect.
 */
#include "command_line.h"

#include <cstdio>
#include <cstdlib>

namespace camsim {

CommandLineResult ParseCommandLine(int argc, char** argv, const CommandLineForm& form, std::vector<const char*>& args) {
  args.clear();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(form.usage, stderr);
      return CommandLineResult::Help;
    }
    bool ok = true;
    if (const auto value = form.values.find(arg); value != form.values.end()) {
      // The bounds test comes first, so an option standing last is refused before its callback is
      // handed a missing text.
      ok = i + 1 < argc && value->second(argv[i + 1]);
      ++i;
    } else if (const auto flag = form.flags.find(arg); flag != form.flags.end()) {
      *flag->second = true;
    } else if (!arg.starts_with("--") && args.size() < form.arguments) {
      args.push_back(argv[i]);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: bad option or value: %s\n%s", form.tool, arg.c_str(), form.usage);
      return CommandLineResult::Error;
    }
  }
  if (args.size() != form.arguments) {
    std::fputs(form.usage, stderr);
    return CommandLineResult::Error;
  }
  return CommandLineResult::Ok;
}

bool ParseInt(const char* text, int low, int high, int& value) {
  char* end = nullptr;
  // Only an 0x prefix selects base 16, so "08" is decimal 8, not bad octal.
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = hex ? text + 2 : text;
  const long v = std::strtol(digits, &end, hex ? 16 : 10);
  if (end == digits || *end != '\0' || v < low || v > high) return false;
  value = static_cast<int>(v);
  return true;
}

bool ParseSize(const char* text, int& width, int& height) {
  int w = 0, h = 0;
  char tail = 0;
  // The %c converts only when something follows the height: "352x288x" yields three items, not
  // two.
  if (std::sscanf(text, "%dx%d%c", &w, &h, &tail) != 2 || w < 1 || h < 1 || w > 4096 || h > 4096) return false;
  width = w;
  height = h;
  return true;
}

}  // namespace camsim
