// Checks the built Windows deliverables against their .def files: the right machine, every
// export at its ordinal, and no MinGW runtime DLL among the imports (each module must load
// with nothing but the system). Trees that were not built are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>

#include "pe_image.h"

namespace fs = std::filesystem;

namespace {

struct DefFile {
  fs::path path;
  std::string module;  // file name of the built module
  std::map<std::string, std::uint32_t> exports;
};

std::vector<DefFile> SourceDefFiles() {
  std::vector<DefFile> defs;
  const fs::path root = PICTORA_SOURCE_DIR;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "build" || name.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().extension() != ".def") continue;
    DefFile def{it->path(), {}, {}};
    std::ifstream in(it->path());
    const std::regex library(R"re(^LIBRARY\s+"?([^"\s]+)"?)re");
    const std::regex entry(R"(^\s+([A-Za-z_]\w*)(?:\s*=\s*[A-Za-z_]\w*)?\s+@(\d+))");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, library)) {
        def.module = m[1].str();
        if (def.module.find('.') == std::string::npos) def.module += ".dll";
      } else if (std::regex_search(line, m, entry)) {
        def.exports[m[1].str()] = static_cast<std::uint32_t>(std::stoul(m[2].str()));
      }
    }
    defs.push_back(std::move(def));
  }
  return defs;
}

// The capture-library stand-in hosts the 64-bit driver build in the process that runs here; it
// is no deliverable and has no 32-bit build.
bool OnlyIn64BitBuild(const DefFile& def) {
  return def.path.parent_path().filename() == "capture" &&
         def.path.parent_path().parent_path().filename() == "platform";
}

void CheckTree(const fs::path& tree, std::uint16_t machine) {
  if (!fs::exists(tree / "CMakeCache.txt")) GTEST_SKIP() << tree << " was not configured";
  const auto defs = SourceDefFiles();
  ASSERT_FALSE(defs.empty());
  for (const DefFile& def : defs) {
    if (machine == pe::kMachineI386 && OnlyIn64BitBuild(def)) continue;
    SCOPED_TRACE(def.path.string());
    ASSERT_FALSE(def.module.empty()) << "no LIBRARY line";
    std::string error;
    const auto module = pe::Load((tree / "bin" / def.module).string(), &error);
    ASSERT_TRUE(module.has_value()) << error;
    EXPECT_TRUE(module->isDll);
    EXPECT_EQ(module->machine, machine);
    for (const auto& [name, ordinal] : def.exports) {
      const auto found = module->exports.find(name);
      ASSERT_NE(found, module->exports.end()) << name << " is not exported by name";
      EXPECT_EQ(found->second, ordinal) << name;
    }
    for (std::string import : module->imports) {
      std::transform(import.begin(), import.end(), import.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      EXPECT_FALSE(import.starts_with("lib")) << "needs the runtime DLL " << import;
    }
  }
}

TEST(Deliverables, Win32ModulesArePe32WithTheirOrdinals) { CheckTree(WIN32_TREE, pe::kMachineI386); }

TEST(Deliverables, Win64ModulesArePe32PlusWithTheirOrdinals) { CheckTree(WIN64_TREE, pe::kMachineAmd64); }

TEST(PeImage, RefusesDamagedImages) {
  std::vector<std::uint8_t> image(64, 0);
  EXPECT_FALSE(pe::Parse({}).has_value());
  EXPECT_FALSE(pe::Parse(image).has_value()) << "no MZ";
  image[0] = 'M';
  image[1] = 'Z';
  image[0x3C] = 0xF0;
  image[0x3F] = 0x7F;  // PE header far past the end
  EXPECT_FALSE(pe::Parse(image).has_value());
  image[0x3F] = 0;
  image[0x3C] = 60;  // points at itself: signature does not match
  std::string error;
  EXPECT_FALSE(pe::Parse(image, &error).has_value());
  EXPECT_EQ(error, "no PE signature");
}

}  // namespace
