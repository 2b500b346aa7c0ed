// Reads what the build checks of a Windows module: its machine, its named exports with their
// ordinals, and the DLLs it imports. Every offset is checked against the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pe {

struct Module {
  std::uint16_t machine = 0;  // 0x14C i386, 0x8664 x86_64
  bool isDll = false;
  std::map<std::string, std::uint32_t> exports;  // name -> ordinal
  std::vector<std::string> imports;              // DLL names as written
};

inline constexpr std::uint16_t kMachineI386 = 0x14C;
inline constexpr std::uint16_t kMachineAmd64 = 0x8664;

// Parses a module image; nullopt (with `error` set) when it is not a well-formed PE file.
std::optional<Module> Parse(const std::vector<std::uint8_t>& image, std::string* error = nullptr);
std::optional<Module> Load(const std::string& path, std::string* error = nullptr);

}  // namespace pe
