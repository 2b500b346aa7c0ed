// Draws the command palette's button faces at build time: for each of the eight commands a
// symbol on a 40 x 40 button, four times: raised (U), pressed and shifted (D), raised with the
// focus rectangle (F) and greyed (X). 4-bit bitmaps on the 16 standard colours; the output
// depends on nothing but this program.
//   draw_palette OUTDIR
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 40;

enum Ink : std::uint8_t {
  kBlack, kMaroon, kGreen, kOlive, kNavy, kPurple, kTeal, kSilver,
  kGrey, kRed, kLime, kYellow, kBlue, kFuchsia, kAqua, kWhite,
  kNone,  // nothing drawn on a symbol layer
};

// The 16 colours in the order of the bitmap's colour table (blue, green, red).
constexpr std::uint8_t kColours[16][3] = {
    {0, 0, 0},     {0, 0, 128},   {0, 128, 0},   {0, 128, 128},   {128, 0, 0},   {128, 0, 128},
    {128, 128, 0}, {192, 192, 192}, {128, 128, 128}, {0, 0, 255}, {0, 255, 0},   {0, 255, 255},
    {255, 0, 0},   {255, 0, 255}, {255, 255, 0}, {255, 255, 255}};

// One 40 x 40 layer; shapes are tested at pixel centres.
struct Layer {
  std::vector<std::uint8_t> ink = std::vector<std::uint8_t>(kSize * kSize, kNone);

  std::uint8_t& operator()(int x, int y) { return ink[std::size_t(y) * kSize + x]; }
  std::uint8_t get(int x, int y) const {
    if (x < 0 || y < 0 || x >= kSize || y >= kSize) return kNone;
    return ink[std::size_t(y) * kSize + x];
  }
  void fill(std::uint8_t c, const std::function<bool(double, double)>& inside) {
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x)
        if (inside(x + 0.5, y + 0.5)) (*this)(x, y) = c;
  }
  void rect(double x0, double y0, double x1, double y1, std::uint8_t c) {
    fill(c, [=](double u, double v) { return u > x0 && u < x1 && v > y0 && v < y1; });
  }
  // A rectangle with a one-pixel black border.
  void framed(double x0, double y0, double x1, double y1, std::uint8_t c) {
    rect(x0, y0, x1, y1, kBlack);
    rect(x0 + 1, y0 + 1, x1 - 1, y1 - 1, c);
  }
  void circle(double cx, double cy, double r, std::uint8_t c) {
    fill(c, [=](double u, double v) { return std::hypot(u - cx, v - cy) < r; });
  }
  // A stroke of the given width between two points, with round ends.
  void stroke(double x0, double y0, double x1, double y1, double width, std::uint8_t c) {
    fill(c, [=](double u, double v) {
      const double dx = x1 - x0, dy = y1 - y0;
      double t = ((u - x0) * dx + (v - y0) * dy) / (dx * dx + dy * dy);
      t = t < 0 ? 0 : t > 1 ? 1 : t;
      return std::hypot(u - (x0 + t * dx), v - (y0 + t * dy)) < width / 2;
    });
  }
  void polygon(std::vector<std::pair<double, double>> p, std::uint8_t c) {
    fill(c, [p = std::move(p)](double u, double v) {
      bool in = false;
      for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
        const auto [ax, ay] = p[i];
        const auto [bx, by] = p[j];
        if ((ay > v) != (by > v) && u < (bx - ax) * (v - ay) / (by - ay) + ax) in = !in;
      }
      return in;
    });
  }
};

// The symbols, drawn inside 8 .. 32 of the face.
void Grid(Layer& s, bool ticks) {
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 2; ++col) {
      const double x = 8 + col * 13, y = 8 + row * 13;
      s.framed(x, y, x + 11, y + 11, kWhite);
      if (ticks) {
        s.stroke(x + 2.5, y + 5.5, x + 4.5, y + 8, 2, kGreen);
        s.stroke(x + 4.5, y + 8, x + 8.5, y + 2.5, 2, kGreen);
      }
    }
}

void SelectAll(Layer& s) { Grid(s, true); }
void DeselectAll(Layer& s) { Grid(s, false); }

// An arrow coming down into an open tray.
void Acquire(Layer& s) {
  s.rect(6, 22, 34, 32, kBlack);
  s.rect(8, 22, 32, 30, kNone);
  s.rect(8, 28, 32, 30, kOlive);
  s.rect(17, 6, 23, 18, kBlue);
  s.polygon({{12, 17}, {28, 17}, {20, 26}}, kBlue);
}

// The camera with a wrench across it.
void Control(Layer& s) {
  s.framed(6, 11, 28, 27, kSilver);
  s.framed(10, 8, 17, 12, kGrey);
  s.circle(17, 19, 5.5, kBlack);
  s.circle(17, 19, 4, kNavy);
  s.circle(16, 18, 1.2, kWhite);
  s.stroke(21, 30, 31, 20, 3.5, kBlack);
  s.stroke(21, 30, 31, 20, 1.5, kGrey);
  s.circle(32, 18, 4, kBlack);
  s.circle(32, 18, 2.8, kGrey);
  s.polygon({{32, 18}, {36, 13}, {37, 16}}, kNone);
}

// A shutter: six blades around a small opening in a ring.
void Snapshot(Layer& s) {
  const double cx = 20, cy = 20, pi = std::acos(-1.0);
  s.circle(cx, cy, 12, kBlack);
  s.circle(cx, cy, 10.8, kTeal);
  std::vector<std::pair<double, double>> opening;
  for (int k = 0; k < 6; ++k) {
    const double a = k * pi / 3;
    opening.push_back({cx + 4 * std::cos(a), cy + 4 * std::sin(a)});
  }
  s.polygon(opening, kAqua);
  for (int k = 0; k < 6; ++k) {
    const double a = k * pi / 3, b = a + pi / 2;
    const double x = cx + 4 * std::cos(a), y = cy + 4 * std::sin(a);
    s.stroke(x, y, x + 8 * std::cos(b), y + 8 * std::sin(b), 1, kBlack);
  }
}

// A film camera: two reels on a body with its lens in front.
void Video(Layer& s) {
  s.circle(13, 12, 5, kBlack);
  s.circle(13, 12, 3.8, kGrey);
  s.circle(13, 12, 1, kBlack);
  s.circle(23, 12, 5, kBlack);
  s.circle(23, 12, 3.8, kGrey);
  s.circle(23, 12, 1, kBlack);
  s.framed(6, 17, 28, 30, kMaroon);
  s.polygon({{27, 21}, {34, 17}, {34, 30}, {27, 26}}, kBlack);
  s.polygon({{28, 22}, {33, 19}, {33, 28}, {28, 25}}, kGrey);
}

// An open door with an arrow leaving through it.
void Exit(Layer& s) {
  s.framed(6, 6, 22, 34, kBlack);
  s.rect(7, 7, 21, 34, kWhite);
  s.polygon({{7, 7}, {16, 10}, {16, 36}, {7, 33}}, kMaroon);
  s.circle(14, 22, 1.2, kYellow);
  s.rect(20, 18, 28, 22, kRed);
  s.polygon({{27, 13}, {35, 20}, {27, 27}}, kRed);
}

// Three sliders at different settings.
void Setup(Layer& s) {
  const double knob[3] = {14, 24, 18};
  for (int k = 0; k < 3; ++k) {
    const double x = 11 + k * 9;
    s.rect(x - 1, 7, x + 1, 33, kBlack);
    s.framed(x - 4, knob[k] - 3, x + 4, knob[k] + 3, kBlue);
  }
}

struct Command {
  const char* name;
  void (*draw)(Layer&);
};
constexpr Command kCommands[] = {
    {"SELALL", SelectAll}, {"DSELALL", DeselectAll}, {"ACQUIRE", Acquire}, {"CTRL", Control},
    {"SNAP", Snapshot},    {"VIDEO", Video},         {"EXIT", Exit},       {"SETUP", Setup},
};

enum class Face { kUp, kDown, kFocus, kGreyed };

// Greyed, only the dark strokes of a symbol keep a shape: light fills become the face.
bool Dark(std::uint8_t ink) {
  if (ink == kNone) return false;
  const auto& c = kColours[ink];
  return 0.11 * c[0] + 0.59 * c[1] + 0.3 * c[2] < 140;
}

// The button's face with the symbol laid on it.
Layer Button(const Layer& symbol, Face face) {
  Layer b;
  b.rect(0, 0, kSize, kSize, kSilver);
  const bool down = face == Face::kDown;
  // Raised: light on the top and left, shadow on the bottom and right; pressed the other way.
  const std::uint8_t outerLit = down ? kBlack : kWhite, outerShade = down ? kWhite : kBlack;
  const std::uint8_t innerLit = down ? kGrey : kSilver, innerShade = down ? kSilver : kGrey;
  for (int i = 0; i < kSize; ++i) {
    b(i, 0) = b(0, i) = outerLit;
    b(i, kSize - 1) = b(kSize - 1, i) = outerShade;
    if (i > 0 && i < kSize - 1) {
      b(i, 1) = b(1, i) = innerLit;
      b(i, kSize - 2) = b(kSize - 2, i) = innerShade;
    }
  }
  b(kSize - 1, 0) = b(0, kSize - 1) = outerShade;
  const int shift = down ? 1 : 0;
  for (int y = 3; y < kSize - 3; ++y)
    for (int x = 3; x < kSize - 3; ++x) {
      const std::uint8_t ink = symbol.get(x - shift, y - shift);
      if (face == Face::kGreyed) {
        // Etched: the shape in shadow with a highlight one pixel below and right.
        if (Dark(ink)) b(x, y) = kGrey;
        else if (Dark(symbol.get(x - 1, y - 1))) b(x, y) = kWhite;
      } else if (ink != kNone) {
        b(x, y) = ink;
      }
    }
  if (face == Face::kFocus) {
    for (int i = 4; i < kSize - 4; i += 2) {
      b(i, 4) = b(4, i) = kBlack;
      b(i, kSize - 5) = b(kSize - 5, i) = kBlack;
    }
  }
  return b;
}

struct Out {
  std::vector<std::uint8_t> bytes;
  void put(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(std::uint8_t(v >> (8 * i)));
  }
};

// A 4-bit BMP file: file header, information header, 16 colours, rows bottom-up.
std::vector<std::uint8_t> Bmp(const Layer& b) {
  constexpr std::uint32_t kStride = (kSize * 4 + 31) / 32 * 4;
  constexpr std::uint32_t kPixelsAt = 14 + 40 + 16 * 4;
  Out o;
  o.put('B', 1), o.put('M', 1), o.put(kPixelsAt + kStride * kSize, 4), o.put(0, 4), o.put(kPixelsAt, 4);
  o.put(40, 4), o.put(kSize, 4), o.put(kSize, 4), o.put(1, 2), o.put(4, 2), o.put(0, 4);
  o.put(kStride * kSize, 4), o.put(0, 4), o.put(0, 4), o.put(16, 4), o.put(0, 4);
  for (const auto& c : kColours) o.put(c[0], 1), o.put(c[1], 1), o.put(c[2], 1), o.put(0, 1);
  for (int y = kSize - 1; y >= 0; --y) {
    for (int x = 0; x < kSize; x += 2) o.put(unsigned(b.get(x, y) << 4 | b.get(x + 1, y)), 1);
    for (std::uint32_t pad = kSize / 2; pad < kStride; ++pad) o.put(0, 1);
  }
  return o.bytes;
}

bool Save(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_palette OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  constexpr struct {
    char suffix;
    Face face;
  } kFaces[] = {{'U', Face::kUp}, {'D', Face::kDown}, {'F', Face::kFocus}, {'X', Face::kGreyed}};
  for (const Command& command : kCommands) {
    Layer symbol;
    command.draw(symbol);
    for (const auto& f : kFaces) {
      const std::string path = dir + "/" + command.name + f.suffix + ".bmp";
      if (!Save(path, Bmp(Button(symbol, f.face)))) {
        std::perror(path.c_str());
        return 1;
      }
    }
  }
  return 0;
}
