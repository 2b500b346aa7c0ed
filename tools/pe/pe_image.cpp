/*
 * Turns the bytes of a PE file into a Module without loading it through Windows. Load reads the
 * whole file into memory and hands it to Parse, which walks from the MZ header to the PE header,
 * then the section table, then the export and import directories. The sections must be collected
 * before either directory, because directory addresses are relative to the loaded image and are
 * translated to file offsets through them. The first failed check ends the parse with a reason and
 * no partial result.
 */
#include "pe_image.h"

#include <fstream>
#include <iterator>

namespace pe {
namespace {

// Little-endian access to the image. Numbers that would cross the end read as 0, so callers use
// Has where 0 could be mistaken for data. It keeps a reference, so the vector must outlive it.
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& b) : b_(b) {}
  // Subtracting after the first test avoids computing at + n, which could wrap around.
  bool Has(std::uint64_t at, std::uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  std::uint32_t U16(std::uint64_t at) const { return Has(at, 2) ? b_[at] | b_[at + 1] << 8 : 0; }
  std::uint32_t U32(std::uint64_t at) const {
    // The top byte is widened first, since a value of 0x80 or more shifted by 24 would not fit a
    // signed int.
    return Has(at, 4) ? b_[at] | b_[at + 1] << 8 | b_[at + 2] << 16 | std::uint32_t{b_[at + 3]} << 24 : 0;
  }
  std::optional<std::string> String(std::uint64_t at) const {
    std::string s;
    for (; at < b_.size(); ++at) {
      if (b_[at] == 0) return s;
      s.push_back(static_cast<char>(b_[at]));
    }
    // The data ended before a terminating zero.
    return std::nullopt;
  }

 private:
  const std::vector<std::uint8_t>& b_;
};

struct Section {
  std::uint32_t va, size, raw, rawSize;
};

}  // namespace

std::optional<Module> Parse(const std::vector<std::uint8_t>& image, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<Module> {
    if (error) *error = why;
    return std::nullopt;
  };
  const Reader r(image);
  if (!r.Has(0, 64) || image[0] != 'M' || image[1] != 'Z') return fail("no MZ header");
  const std::uint32_t pe = r.U32(0x3C);
  if (!r.Has(pe, 24) || r.U32(pe) != 0x00004550) return fail("no PE signature");

  Module m;
  m.machine = static_cast<std::uint16_t>(r.U16(pe + 4));
  const std::uint32_t sectionCount = r.U16(pe + 6);
  const std::uint32_t optionalSize = r.U16(pe + 20);
  m.isDll = (r.U16(pe + 22) & 0x2000) != 0;
  const std::uint64_t opt = pe + 24;
  const std::uint32_t magic = r.U16(opt);
  if (magic != 0x10B && magic != 0x20B) return fail("unknown optional header");
  // The directories start 96 bytes into a PE32 optional header and 112 into a PE32+ one, with
  // their count in the 4 bytes before.
  const std::uint64_t dirs = opt + (magic == 0x10B ? 96 : 112);
  const std::uint32_t dirCount = r.U32(dirs - 4);

  std::vector<Section> sections;
  const std::uint64_t table = opt + optionalSize;
  if (!r.Has(table, 40ull * sectionCount)) return fail("section table outside the file");
  for (std::uint32_t i = 0; i < sectionCount; ++i) {
    const std::uint64_t s = table + 40ull * i;
    sections.push_back({r.U32(s + 12), r.U32(s + 8), r.U32(s + 20), r.U32(s + 16)});
  }
  // Maps an image address to a file offset: with va 0x1000 and raw 0x400, 0x1010 becomes 0x410.
  // Addresses past a section's raw data have no bytes in the file and give nullopt. The result may
  // still lie beyond the file's end, so callers check it.
  auto offset = [&](std::uint32_t rva) -> std::optional<std::uint64_t> {
    for (const Section& s : sections) {
      const std::uint32_t span = s.size > s.rawSize ? s.size : s.rawSize;
      if (rva >= s.va && rva - s.va < span && rva - s.va < s.rawSize) return std::uint64_t{s.raw} + (rva - s.va);
    }
    return std::nullopt;
  };

  // Export directory: named exports only.
  if (dirCount > 0 && r.U32(dirs) != 0) {
    const auto e = offset(r.U32(dirs));
    if (!e || !r.Has(*e, 40)) return fail("export directory outside the file");
    const std::uint32_t base = r.U32(*e + 16), names = r.U32(*e + 24);
    const auto nameTable = offset(r.U32(*e + 32)), ordinalTable = offset(r.U32(*e + 36));
    // Without names the tables may be absent, and the module is accepted with an empty export map.
    if (names > 0 && (!nameTable || !ordinalTable || !r.Has(*nameTable, 4ull * names) ||
                      !r.Has(*ordinalTable, 2ull * names))) {
      return fail("export name tables outside the file");
    }
    for (std::uint32_t i = 0; i < names; ++i) {
      const auto at = offset(r.U32(*nameTable + 4ull * i));
      const auto name = at ? r.String(*at) : std::nullopt;
      if (!name) return fail("export name outside the file");
      // The table holds indexes counted from the base: base 1 and entry 3 mean ordinal 4.
      m.exports[*name] = base + r.U16(*ordinalTable + 2ull * i);
    }
  }

  // Import directory: 20-byte descriptors up to an empty one.
  if (dirCount > 1 && r.U32(dirs + 8) != 0) {
    const auto d = offset(r.U32(dirs + 8));
    if (!d) return fail("import directory outside the file");
    for (std::uint64_t at = *d;; at += 20) {
      if (!r.Has(at, 20)) return fail("import directory runs off the file");
      const std::uint32_t nameRva = r.U32(at + 12);
      // Only the name field decides where the list ends.
      if (nameRva == 0) break;
      const auto n = offset(nameRva);
      const auto name = n ? r.String(*n) : std::nullopt;
      if (!name) return fail("import name outside the file");
      m.imports.push_back(*name);
    }
  }
  return m;
}

std::optional<Module> Load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return std::nullopt;
  }
  // Stream buffer iterators copy the bytes unformatted, so whitespace is kept. An empty file gives
  // an empty vector, which Parse refuses.
  const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return Parse(image, error);
}

}  // namespace pe
