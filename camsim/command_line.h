// Command-line reading shared by the simulator's tools: named options with a value, flags,
// and plain arguments.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace camsim {

struct CommandLineForm {
  const char* tool = "";
  const char* usage = "";
  // Each value option gets the text after it; false rejects the value.
  std::map<std::string, std::function<bool(const char*)>> values;
  std::map<std::string, bool*> flags;
  std::size_t arguments = 0;  // how many plain arguments are required
};

enum class CommandLineResult { Ok, Help, Error };

// Prints the usage on error and for --help.
CommandLineResult ParseCommandLine(int argc, char** argv, const CommandLineForm& form, std::vector<const char*>& args);

// A whole decimal (or 0x hexadecimal) number within [low, high].
bool ParseInt(const char* text, int low, int high, int& value);
// WIDTHxHEIGHT, each 1 to 4096.
bool ParseSize(const char* text, int& width, int& height);

}  // namespace camsim
