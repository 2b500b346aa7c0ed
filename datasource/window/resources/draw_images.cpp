// Draws the data source's images at build time: the camera icon (400), the top and bottom
// arrows of the camera window's T and B buttons (1018, 1019), the picture cells' hand cursor
// (301) and the camera window's logo (1026). Plain shapes on the 16 standard colours, so the
// icon and bitmap files are small 4-bit ones every display shows; the output depends on
// nothing but this program.
//   draw_images OUTDIR
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

enum Colour : std::uint8_t {
  kBlack = 0, kMaroon = 1, kGreen = 2, kOlive = 3, kNavy = 4, kPurple = 5, kTeal = 6, kSilver = 7,
  kGrey = 8, kRed = 9, kLime = 10, kYellow = 11, kBlue = 12, kFuchsia = 13, kAqua = 14, kWhite = 15,
  kClear = 16,  // transparent: set in the icon's AND mask
};

constexpr std::uint8_t kPalette[16][3] = {  // r, g, b
    {0, 0, 0},     {128, 0, 0},   {0, 128, 0},   {128, 128, 0},   {0, 0, 128},   {128, 0, 128},
    {0, 128, 128}, {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};

// Pixels are tested at their centres; shapes are given in units of `scale` pixels from (ox, oy).
struct Canvas {
  int width, height;
  std::vector<std::uint8_t> pixels;
  double ox = 0, oy = 0, scale = 1;

  Canvas(int w, int h, std::uint8_t fill) : width(w), height(h), pixels(std::size_t(w) * h, fill) {}

  std::uint8_t at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }

  template <class Inside>
  void paint(std::uint8_t colour, Inside inside) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        double u = (x + 0.5 - ox) / scale, v = (y + 0.5 - oy) / scale;
        if (inside(u, v)) pixels[std::size_t(y) * width + x] = colour;
      }
  }
  void rect(double x0, double y0, double x1, double y1, std::uint8_t c) {
    paint(c, [=](double u, double v) { return u >= x0 && u < x1 && v >= y0 && v < y1; });
  }
  void disc(double cx, double cy, double r, std::uint8_t c) {
    paint(c, [=](double u, double v) { return (u - cx) * (u - cx) + (v - cy) * (v - cy) < r * r; });
  }
  // Even-odd fill of a closed polygon.
  void polygon(const std::vector<std::pair<double, double>>& p, std::uint8_t c) {
    paint(c, [&](double u, double v) {
      bool in = false;
      for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
        auto [xi, yi] = p[i];
        auto [xj, yj] = p[j];
        if ((yi > v) != (yj > v) && u < (xj - xi) * (v - yi) / (yj - yi) + xi) in = !in;
      }
      return in;
    });
  }
  // One pixel, in units.
  double px() const { return 1.0 / scale; }
  // A filled rectangle with a one-pixel black outline.
  void box(double x0, double y0, double x1, double y1, std::uint8_t fill) {
    rect(x0, y0, x1, y1, kBlack);
    rect(x0 + px(), y0 + px(), x1 - px(), y1 - px(), fill);
  }
};

// The camera, in a 32-unit square.
void DrawCamera(Canvas& c) {
  c.box(9, 5, 19, 10, kGrey);      // viewfinder hump
  c.box(22, 6, 28, 10, kRed);      // shutter release
  c.box(2, 9, 30, 27, kSilver);    // body
  c.rect(2 + c.px(), 9 + c.px(), 30 - c.px(), 13, kGrey);  // top plate
  c.box(4, 14, 9, 18, kWhite);     // flash window
  c.disc(17, 18, 7, kBlack);       // lens
  c.disc(17, 18, 7 - c.px(), kGrey);
  c.disc(17, 18, 4.8, kNavy);
  c.disc(17, 18, 2.4, kBlue);
  c.disc(15, 16, 1.2, kWhite);     // reflection
}

// An arrow to the top in a 16-unit square: a stop bar, a head and a shaft.
void DrawArrowToTop(Canvas& c) {
  c.rect(2, 1, 14, 3, kBlack);
  c.polygon({{8, 4}, {14, 10}, {2, 10}}, kBlack);
  c.rect(6, 10, 10, 15, kBlack);
}

void Flip(Canvas& c) {
  for (int y = 0; y < c.height / 2; ++y)
    for (int x = 0; x < c.width; ++x)
      std::swap(c.pixels[std::size_t(y) * c.width + x], c.pixels[std::size_t(c.height - 1 - y) * c.width + x]);
}

// The hand of the picture cells: index finger up, the top of its tip at the hot spot.
constexpr int kHotX = 10, kHotY = 0;
Canvas DrawHand() {
  struct R { double x0, y0, x1, y1; };
  const R parts[] = {
      {8, 1, 13, 16},   // index finger
      {13, 10, 17, 17}, {17, 11, 21, 17}, {21, 12, 25, 18},  // folded fingers
      {6, 15, 25, 24},  // palm
      {3, 13, 7, 20},   // thumb
      {8, 24, 23, 30},  // wrist
  };
  Canvas c(32, 32, kClear);
  // Outline first: every part grown by a pixel in black, then all parts in white, so the outline
  // follows the outside of their union only.
  for (auto r : parts) c.rect(r.x0 - 1, r.y0 - 1, r.x1 + 1, r.y1 + 1, kBlack);
  for (auto r : parts) c.rect(r.x0, r.y0, r.x1, r.y1, kWhite);
  c.rect(7, 0, 8, 1, kClear);  // round the fingertip
  c.rect(13, 0, 14, 1, kClear);
  c.rect(13, 11, 14, 16, kBlack);  // creases between the fingers
  c.rect(17, 12, 18, 16, kBlack);
  c.rect(21, 13, 22, 17, kBlack);
  c.rect(7, 24, 24, 25, kBlack);   // cuff
  return c;
}

// A 5 x 7 block face for the logo's name.
struct Glyph { char ch; const char* rows[7]; };
constexpr Glyph kFont[] = {
    {'P', {"11110", "10001", "10001", "11110", "10000", "10000", "10000"}},
    {'I', {"11111", "00100", "00100", "00100", "00100", "00100", "11111"}},
    {'C', {"01111", "10000", "10000", "10000", "10000", "10000", "01111"}},
    {'T', {"11111", "00100", "00100", "00100", "00100", "00100", "00100"}},
    {'O', {"01110", "10001", "10001", "10001", "10001", "10001", "01110"}},
    {'R', {"11110", "10001", "10001", "11110", "10100", "10010", "10001"}},
    {'A', {"01110", "10001", "10001", "11111", "10001", "10001", "10001"}},
    {'Z', {"11111", "00001", "00010", "00100", "01000", "10000", "11111"}},
};

void DrawText(Canvas& c, const char* text, int x, int y, int cell, std::uint8_t colour) {
  for (; *text; ++text, x += 6 * cell)
    for (const auto& g : kFont)
      if (g.ch == *text)
        for (int r = 0; r < 7; ++r)
          for (int k = 0; k < 5; ++k)
            if (g.rows[r][k] == '1')
              for (int dy = 0; dy < cell; ++dy)
                for (int dx = 0; dx < cell; ++dx) c.pixels[std::size_t(y + r * cell + dy) * c.width + x + k * cell + dx] = colour;
}

// 300 x 47 pixels: the logo control's 200 x 29 dialog units in the dialog's 8-point font.
constexpr int kLogoWidth = 300, kLogoHeight = 47;
Canvas DrawLogo() {
  Canvas c(kLogoWidth, kLogoHeight, kNavy);
  c.rect(0, 0, kLogoWidth, 2, kBlue);
  c.rect(0, kLogoHeight - 2, kLogoWidth, kLogoHeight, kBlue);
  c.ox = 6, c.oy = 0, c.scale = 1.45;  // a 46-pixel camera
  DrawCamera(c);
  c.ox = 0, c.oy = 0, c.scale = 1;
  DrawText(c, "PICTORA", 64, 9, 4, kWhite);
  DrawText(c, "Z", 64 + 7 * 24, 9, 4, kYellow);
  c.rect(64, 39, 64 + 8 * 24 - 4, 41, kYellow);
  return c;
}

// Little-endian file body.
struct Bytes {
  std::vector<std::uint8_t> b;
  void u8(unsigned v) { b.push_back(std::uint8_t(v)); }
  void u16(unsigned v) { u8(v & 0xFF), u8(v >> 8); }
  void u32(std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); }
  void add(const Bytes& o) { b.insert(b.end(), o.b.begin(), o.b.end()); }
};

int RowBytes(int width, int bits) { return (width * bits + 31) / 32 * 4; }

void InfoHeader(Bytes& o, int width, int height, int bits, std::uint32_t imageSize) {
  o.u32(40), o.u32(width), o.u32(height), o.u16(1), o.u16(bits), o.u32(0), o.u32(imageSize);
  o.u32(0), o.u32(0), o.u32(0), o.u32(0);
}

// Pixel rows bottom-up at 4 or 1 bits; transparent pixels store index 0.
void Rows(Bytes& o, const Canvas& c, int bits, auto index) {
  for (int y = c.height - 1; y >= 0; --y) {
    std::vector<std::uint8_t> row(RowBytes(c.width, bits), 0);
    for (int x = 0; x < c.width; ++x) {
      unsigned v = index(c.at(x, y));
      int bit = x * bits;
      row[bit / 8] |= std::uint8_t(v << (8 - bits - bit % 8));
    }
    o.b.insert(o.b.end(), row.begin(), row.end());
  }
}

void Palette16(Bytes& o) {
  for (auto& p : kPalette) o.u8(p[2]), o.u8(p[1]), o.u8(p[0]), o.u8(0);
}

// An icon or cursor image: header of twice the height, colours, XOR pixels, AND mask.
Bytes IconImage(const Canvas& c, bool mono) {
  const int bits = mono ? 1 : 4;
  Bytes o;
  InfoHeader(o, c.width, 2 * c.height, bits, (RowBytes(c.width, bits) + RowBytes(c.width, 1)) * c.height);
  if (mono) {
    o.u32(0x000000), o.u32(0xFFFFFF);
    Rows(o, c, 1, [](std::uint8_t p) { return p == kWhite ? 1u : 0u; });
  } else {
    Palette16(o);
    Rows(o, c, 4, [](std::uint8_t p) { return p == kClear ? 0u : unsigned(p); });
  }
  Rows(o, c, 1, [](std::uint8_t p) { return p == kClear ? 1u : 0u; });
  return o;
}

// An .ico (type 1) or .cur (type 2, planes and bit count carry the hot spot) file.
Bytes IconFile(const std::vector<Canvas>& images, bool cursor) {
  Bytes o;
  o.u16(0), o.u16(cursor ? 2 : 1), o.u16(unsigned(images.size()));
  std::vector<Bytes> bodies;
  std::uint32_t offset = 6 + 16 * std::uint32_t(images.size());
  for (const auto& c : images) {
    bodies.push_back(IconImage(c, cursor));
    o.u8(c.width), o.u8(c.height), o.u8(cursor ? 2 : 16), o.u8(0);
    o.u16(cursor ? kHotX : 1), o.u16(cursor ? kHotY : 4);
    o.u32(std::uint32_t(bodies.back().b.size())), o.u32(offset);
    offset += std::uint32_t(bodies.back().b.size());
  }
  for (const auto& b : bodies) o.add(b);
  return o;
}

Bytes BitmapFile(const Canvas& c) {
  Bytes body;
  const std::uint32_t imageSize = RowBytes(c.width, 4) * c.height;
  InfoHeader(body, c.width, c.height, 4, imageSize);
  Palette16(body);
  Rows(body, c, 4, [](std::uint8_t p) { return unsigned(p); });
  Bytes o;
  o.u8('B'), o.u8('M'), o.u32(14 + std::uint32_t(body.b.size())), o.u32(0), o.u32(14 + 40 + 64);
  o.add(body);
  return o;
}

bool Write(const std::string& path, const Bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.b.data(), 1, data.b.size(), f) == data.b.size();
  return std::fclose(f) == 0 && ok;
}

Canvas Camera(int size) {
  Canvas c(size, size, kClear);
  c.scale = size / 32.0;
  DrawCamera(c);
  return c;
}

// The arrow keeps its 16 pixels in both images: the T and B buttons show only about 20.
Canvas Arrow(int size, bool down) {
  Canvas c(size, size, kClear);
  c.ox = c.oy = (size - 16) / 2;
  DrawArrowToTop(c);
  if (down) Flip(c);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_images OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool ok = Write(dir + "/camera.ico", IconFile({Camera(32), Camera(16)}, false)) &&
                  Write(dir + "/top.ico", IconFile({Arrow(32, false), Arrow(16, false)}, false)) &&
                  Write(dir + "/bottom.ico", IconFile({Arrow(32, true), Arrow(16, true)}, false)) &&
                  Write(dir + "/hand.cur", IconFile({DrawHand()}, true)) &&
                  Write(dir + "/logo.bmp", BitmapFile(DrawLogo()));
  if (!ok) {
    std::perror(dir.c_str());
    return 1;
  }
  return 0;
}
