// Runs a fuzz target without libFuzzer: every file of the given files and folders, and a few
// cuts and byte changes of each, so the native suite replays the corpus under its sanitizers.
// Every input is checked against the reference path here.
//   fuzz_<target>_replay [--plain] file-or-folder...   (--plain: the files only, no variants)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

void Run(const Bytes& input) {
  // An exact-size copy: the sanitizers then see any read past the input.
  const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size()]);
  std::copy(input.begin(), input.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

// Cuts at seven points and eight single-byte changes away from the parameter bytes, the same
// every run.
int RunVariants(const Bytes& seed) {
  int runs = 0;
  for (int k = 1; k < 8; ++k) {
    Run(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(seed.size() * k / 8)));
    ++runs;
  }
  std::uint32_t state = static_cast<std::uint32_t>(seed.size()) * 2654435761u + 1;
  for (int k = 0; k < 8 && seed.size() > 16; ++k) {
    state = state * 1664525u + 1013904223u;
    Bytes changed = seed;
    changed[16 + (state >> 8) % (seed.size() - 16)] ^= static_cast<std::uint8_t>(1u << (state % 8));
    Run(changed);
    ++runs;
  }
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  fuzz::CompareEveryInput();
  std::vector<std::filesystem::path> files;
  bool variants = true;
  for (int a = 1; a < argc; ++a) {
    if (std::string(argv[a]) == "--plain") {
      variants = false;
      continue;
    }
    const std::filesystem::path p = argv[a];
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) {
          files.push_back(e.path());
        }
      }
    } else {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  int runs = 0;
  for (const auto& f : files) {
    std::ifstream s(f, std::ios::binary);
    if (!s.is_open()) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 1;
    }
    const Bytes seed{std::istreambuf_iterator<char>(s), std::istreambuf_iterator<char>()};
    Run(seed);
    runs += 1 + (variants ? RunVariants(seed) : 0);
  }
  std::printf("%zu inputs, %d runs\n", files.size(), runs);
  return files.empty() ? 1 : 0;
}
