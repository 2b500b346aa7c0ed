/*
 * Stores frames as a YUV4MPEG2 file, an uncompressed AVI or a folder of numbered PNG pictures. The
 * open functions check what they were given, prepare the file or folder and return a sink, or set
 * the error text and return null. The caller then writes whole frames one by one and closes the
 * sink at the end. The sinks share a base that checks frames before they are stored and keeps the
 * first error. Closing matters most for AVI: its sizes and frame counts are zero in the header,
 * and its index is only in memory, until then.
 */
#include "writers.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>

namespace zrcap {

namespace {

constexpr uint64_t kAviLimit = 1ull << 30;  // AVI 1.0 keeps the RIFF below 1 GiB

// Rounds a row of 24-bit pixels up to 4 bytes: for 162 pixels (3888 + 31) / 8 is 489, and clearing
// the two low bits leaves 488.
uint32_t RowBytes(int width) { return ((static_cast<uint32_t>(width) * 24 + 31) / 8) & ~3u; }

// Low byte first, as RIFF files want it whatever the host's byte order. Bits above the sixteenth
// are dropped.
void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
// Copies exactly four characters and no terminating zero.
void PutTag(std::vector<uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

}  // namespace

FrameSink::FrameSink(const VideoFormat& format) : format_(format), bytes_(FrameBytes(format)) {}

// Keeps the first error, since later ones are often only its consequences. The constant false lets
// a caller fail with a single return statement.
bool FrameSink::Fail(std::string text) {
  if (error_.empty()) error_ = std::move(text);
  return false;
}

// The first step of each sink's Write. It changes nothing but the error text, so a refused frame
// leaves the file and the count alone.
bool FrameSink::Accept(size_t size) {
  if (closed_) return Fail("a frame after the file was closed");
  if (size != bytes_) return Fail("a frame of " + std::to_string(size) + " bytes where " + std::to_string(bytes_) + " are expected");
  return true;
}

namespace {

// A file written through stdio with errors kept.
class File {
 public:
  bool Open(const std::string& path, std::string& error) {
    f_ = std::fopen(path.c_str(), "wb");
    if (f_ == nullptr) error = "cannot create " + path + ": " + std::strerror(errno);
    return f_ != nullptr;
  }
  // Covers a sink dropped without Close, such as one whose header could not be written.
  ~File() {
    if (f_ != nullptr) std::fclose(f_);
  }
  bool Write(const void* data, size_t size) { return f_ != nullptr && std::fwrite(data, 1, size, f_) == size; }
  // Overwrites four bytes, low byte first, and leaves the file position behind them. Anything to
  // be appended must therefore be written before the first call.
  bool WriteAt(long offset, uint32_t value) {
    uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 24)};
    return f_ != nullptr && std::fseek(f_, offset, SEEK_SET) == 0 && std::fwrite(b, 1, 4, f_) == 4;
  }
  bool Close() {
    bool ok = f_ != nullptr && std::fflush(f_) == 0 && std::ferror(f_) == 0;
    // fclose comes before ok in the expression so that it runs even after a failed flush; the
    // other order would skip it. Clearing f_ afterwards keeps the destructor from closing again.
    if (f_ != nullptr) ok = std::fclose(f_) == 0 && ok;
    f_ = nullptr;
    return ok;
  }

 private:
  FILE* f_ = nullptr;
};

// A text header, then the line FRAME and the untouched planes for each picture. Nothing in the
// file depends on the number of frames, so Close has nothing to fill in.
class Y4mSink : public FrameSink {
 public:
  explicit Y4mSink(const VideoFormat& format) : FrameSink(format) {}
  bool Start(const std::string& path, std::string& error) {
    if (!file_.Open(path, error)) return false;
    uint32_t num = 0, den = 0;
    FrameRate(format_, num, den);
    char header[128];
    int n = std::snprintf(header, sizeof(header), "YUV4MPEG2 W%d H%d F%u:%u Ip A1:1 C420jpeg\n", format_.width,
                          format_.height, num, den);
    if (!file_.Write(header, static_cast<size_t>(n))) {
      error = "cannot write the YUV4MPEG2 header";
      return false;
    }
    return true;
  }
  bool Write(const uint8_t* data, size_t size) override {
    if (!Accept(size)) return false;
    static const char kFrame[] = "FRAME\n";
    if (!file_.Write(kFrame, sizeof(kFrame) - 1) || !file_.Write(data, size)) return Fail("write failed");
    ++frames_;
    return true;
  }
  bool Close() override {
    // A repeated Close reports the earlier outcome again and does not touch the file.
    if (closed_) return error_.empty();
    closed_ = true;
    if (!file_.Close()) return Fail("closing the file failed");
    return error_.empty();
  }

 private:
  File file_;
};

// The file is a RIFF with a header list, a movi list holding one chunk per frame, and the idx1
// index. Sizes and counts not known at the start are written as zero, their offsets remembered,
// and the values filled in by Close.
class AviSink : public FrameSink {
 public:
  explicit AviSink(const VideoFormat& format) : FrameSink(format) {}

  bool Start(const std::string& path, std::string& error) {
    if (!file_.Open(path, error)) return false;
    std::vector<uint8_t> h;
    uint32_t num = 0, den = 0;
    FrameRate(format_, num, den);
    const uint32_t w = static_cast<uint32_t>(format_.width), ht = static_cast<uint32_t>(format_.height);
    PutTag(h, "RIFF");
    Put32(h, 0);  // patched
    PutTag(h, "AVI ");
    PutTag(h, "LIST");
    // The list's tag, the avih chunk and the nested strl list: 4 + 64 + 124 = 192 bytes. A field
    // added to or removed from the header must be reflected here and in the strl size below.
    Put32(h, 4 + (8 + 56) + (8 + 4 + (8 + 56) + (8 + 40)));
    PutTag(h, "hdrl");
    PutTag(h, "avih");
    Put32(h, 56);
    Put32(h, static_cast<uint32_t>(format_.avgTimePerFrame / 10));  // microseconds per frame
    // Bytes per second, worked out in 64 bits and capped at what the field holds. For 320x240 at
    // 30 frames this is 230400 * 30 = 6912000.
    Put32(h, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{bytes_} * num / std::max(den, 1u), 0xFFFFFFFFu)));
    Put32(h, 0);     // padding granularity
    Put32(h, 0x10);  // AVIF_HASINDEX
    // The header starts at offset 0 of the file, so its length so far is the file offset of the
    // field that follows.
    totalFramesAt_ = static_cast<long>(h.size());
    Put32(h, 0);  // total frames, patched
    Put32(h, 0);  // initial frames
    Put32(h, 1);  // streams
    Put32(h, bytes_);
    Put32(h, w);
    Put32(h, ht);
    for (int i = 0; i < 4; ++i) Put32(h, 0);
    PutTag(h, "LIST");
    Put32(h, 4 + (8 + 56) + (8 + 40));
    PutTag(h, "strl");
    PutTag(h, "strh");
    Put32(h, 56);
    PutTag(h, "vids");
    PutTag(h, "DIB ");
    Put32(h, 0);     // flags
    Put16(h, 0);     // priority
    Put16(h, 0);     // language
    Put32(h, 0);     // initial frames
    Put32(h, den);   // scale
    Put32(h, num);   // rate: rate / scale = frames per second
    Put32(h, 0);     // start
    lengthAt_ = static_cast<long>(h.size());
    Put32(h, 0);     // length in frames, patched
    Put32(h, bytes_);
    Put32(h, 0xFFFFFFFFu);  // quality: default
    Put32(h, 0);     // sample size: varies per chunk
    Put16(h, 0);
    Put16(h, 0);
    Put16(h, static_cast<uint32_t>(w));
    Put16(h, static_cast<uint32_t>(ht));
    PutTag(h, "strf");
    Put32(h, 40);
    Put32(h, 40);
    Put32(h, w);
    Put32(h, ht);  // positive: bottom-up rows, as the driver delivers them
    Put16(h, 1);
    Put16(h, 24);
    Put32(h, 0);  // BI_RGB
    Put32(h, bytes_);
    Put32(h, 0);
    Put32(h, 0);
    Put32(h, 0);
    Put32(h, 0);
    PutTag(h, "LIST");
    moviSizeAt_ = static_cast<long>(h.size());
    Put32(h, 0);  // patched
    // Taken after the size field and before the tag, because a list's size counts its tag but not
    // the size field itself.
    moviStart_ = h.size();
    PutTag(h, "movi");
    if (!file_.Write(h.data(), h.size())) {
      error = "cannot write the AVI header";
      return false;
    }
    offset_ = h.size();
    return true;
  }

  bool Write(const uint8_t* data, size_t size) override {
    if (!Accept(size)) return false;
    // Eight bytes of tag and size, the data, and a pad byte after an odd length, since RIFF chunks
    // start at even offsets. The size field holds the length without the pad.
    uint64_t chunk = 8 + size + (size & 1);
    // What the file would hold with this frame: chunks, index entries and the index header.
    if (offset_ + chunk + index_.size() + 16 + 8 > kAviLimit) return Fail("AVI size limit of 1 GiB reached");
    std::vector<uint8_t> head;
    PutTag(head, "00db");
    Put32(head, static_cast<uint32_t>(size));
    static const uint8_t kPad = 0;
    if (!file_.Write(head.data(), head.size()) || !file_.Write(data, size) || ((size & 1) && !file_.Write(&kPad, 1)))
      return Fail("write failed");
    // The entry is added only once the frame is written, so the index never names a frame whose
    // write failed. The first frame gets offset 4, just behind the movi tag.
    PutTag(index_, "00db");
    Put32(index_, 0x10);  // AVIIF_KEYFRAME
    Put32(index_, static_cast<uint32_t>(offset_ - moviStart_));
    Put32(index_, static_cast<uint32_t>(size));
    offset_ += chunk;
    ++frames_;
    return true;
  }

  bool Close() override {
    if (closed_) return error_.empty();
    closed_ = true;
    std::vector<uint8_t> tail;
    PutTag(tail, "idx1");
    Put32(tail, static_cast<uint32_t>(index_.size()));
    bool ok = file_.Write(tail.data(), tail.size()) && file_.Write(index_.data(), index_.size());
    uint64_t total = offset_ + tail.size() + index_.size();
    // The RIFF size leaves out its own tag and size field, hence the 8. The patches come after the
    // index because each one moves the file position.
    ok = ok && file_.WriteAt(4, static_cast<uint32_t>(total - 8)) &&
         file_.WriteAt(moviSizeAt_, static_cast<uint32_t>(offset_ - moviStart_)) &&
         file_.WriteAt(totalFramesAt_, static_cast<uint32_t>(frames_)) &&
         file_.WriteAt(lengthAt_, static_cast<uint32_t>(frames_));
    // The file is closed even when an earlier step failed. If a Write had already failed, its
    // message stays and Close returns false.
    ok = file_.Close() && ok;
    if (!ok) Fail("completing the AVI failed");
    return error_.empty();
  }

 private:
  File file_;
  std::vector<uint8_t> index_;
  uint64_t offset_ = 0;      // file offset of the next chunk
  uint64_t moviStart_ = 0;   // file offset of the 'movi' tag (index offsets count from it)
  long moviSizeAt_ = 0, totalFramesAt_ = 0, lengthAt_ = 0;
};

// No file stays open between frames: each picture is opened, written and closed within one Write,
// so Close only stops further frames.
class PngSink : public FrameSink {
 public:
  PngSink(std::string folder, const VideoFormat& format) : FrameSink(format), folder_(std::move(folder)) {}
  bool Write(const uint8_t* data, size_t size) override {
    if (!Accept(size)) return false;
    std::vector<uint8_t> rgb = ToTopDownRgb(format_, data);
    // Numbers start at 1. A frame that fails does not advance the count, so the next Write uses
    // the same name again.
    std::string name = PngFrameName(folder_, frames_ + 1);
    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) return Fail("cannot create " + name + ": " + std::strerror(errno));
    bool ok = WritePng(f, rgb);
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return Fail("writing " + name + " failed");
    ++frames_;
    return true;
  }
  bool Close() override {
    closed_ = true;
    return error_.empty();
  }

 private:
  bool WritePng(FILE* f, std::vector<uint8_t>& rgb) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
      png_destroy_write_struct(&png, nullptr);
      return false;
    }
    // Pointers into rgb, which is packed without padding. The vector is built before setjmp, so a
    // jump back from libpng does not skip its construction or destruction.
    std::vector<png_bytep> rows(static_cast<size_t>(format_.height));
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = rgb.data() + y * static_cast<size_t>(format_.width) * 3;
    // libpng reports errors by jumping back here, where setjmp then returns nonzero. The file
    // stays open for the caller to close.
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      return false;
    }
    png_init_io(png, f);
    // The fastest zlib level: larger files for less time per frame, with the pixels unchanged.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(format_.width), static_cast<png_uint_32>(format_.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
  }
  std::string folder_;
};

// Without the limit a sum such as 301 would wrap to 45 and turn a bright spot dark.
uint8_t Clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

// For iyuv, each of the two chroma planes is half as wide and half as high: 176x144 gives 25344 +
// 2 * 6336 = 38016 bytes.
uint32_t FrameBytes(const VideoFormat& format) {
  const uint32_t w = static_cast<uint32_t>(format.width), h = static_cast<uint32_t>(format.height);
  if (format.format == PixelFormat::Iyuv) return w * h + 2 * ((w / 2) * (h / 2));
  return RowBytes(format.width) * h;
}

void FrameRate(const VideoFormat& format, uint32_t& numerator, uint32_t& denominator) {
  // The rate is 10000000 units of 100 ns over the frame's duration. A duration of zero or less is
  // taken as 333333.
  uint64_t num = 10000000, den = format.avgTimePerFrame > 0 ? static_cast<uint64_t>(format.avgTimePerFrame) : 333333;
  // 333333 stands for 30 frames a second: the duration is that rate rounded to 100 ns.
  const uint64_t whole = (num + den / 2) / den;
  // A whole rate is used only if its own rounded duration is the given one: 333333 gives 30, and
  // 10000000 / 30 rounds back to 333333. For 333667 it does not, so the exact fraction stays. The
  // test for zero guards the division when a frame lasts longer than two seconds.
  if (whole > 0 && (num + whole / 2) / whole == den) {
    num = whole;
    den = 1;
  }
  uint64_t g = std::gcd(num, den);
  numerator = static_cast<uint32_t>(num / g);
  denominator = static_cast<uint32_t>(den / g);
}

std::vector<uint8_t> ToTopDownRgb(const VideoFormat& format, const uint8_t* data) {
  const size_t w = static_cast<size_t>(format.width), h = static_cast<size_t>(format.height);
  std::vector<uint8_t> rgb(w * h * 3);
  if (format.format == PixelFormat::Rgb24) {
    const size_t stride = RowBytes(format.width);
    for (size_t y = 0; y < h; ++y) {
      // The last row in memory is the top of the picture. The stride skips the padding, and the
      // loop below swaps blue and red.
      const uint8_t* src = data + (h - 1 - y) * stride;
      uint8_t* dst = rgb.data() + y * w * 3;
      for (size_t x = 0; x < w; ++x) {
        dst[3 * x] = src[3 * x + 2];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x];
      }
    }
    return rgb;
  }
  // Full-range BT.601, as the camera's compressed format carries it.
  const uint8_t* yp = data;
  const uint8_t* up = data + w * h;
  const uint8_t* vp = up + (w / 2) * (h / 2);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const int Y = yp[y * w + x];
      // Halving both coordinates lets a block of 2x2 pixels share one chroma sample. Subtracting
      // 128 makes a colourless sample zero.
      const int U = up[(y / 2) * (w / 2) + x / 2] - 128;
      const int V = vp[(y / 2) * (w / 2) + x / 2] - 128;
      uint8_t* dst = rgb.data() + (y * w + x) * 3;
      // The factors carry 16 fraction bits, so 91881 stands for 1.402, and the shift removes them
      // after the product.
      dst[0] = Clamp(Y + ((91881 * V) >> 16));
      dst[1] = Clamp(Y - ((22554 * U + 46802 * V) >> 16));
      dst[2] = Clamp(Y + ((116130 * U) >> 16));
    }
  }
  return rgb;
}

// Padding to five digits makes names sort in frame order up to 99999; larger numbers just get
// longer and still fit the buffer.
std::string PngFrameName(const std::string& folder, uint64_t index) {
  char name[32];
  std::snprintf(name, sizeof(name), "frame_%05llu.png", static_cast<unsigned long long>(index));
  return (std::filesystem::path(folder) / name).string();
}

std::unique_ptr<FrameSink> OpenY4m(const std::string& path, const VideoFormat& format, std::string& error) {
  // Checked before the file is opened, so a refused format neither creates a file nor empties an
  // existing one.
  if (format.format != PixelFormat::Iyuv) {
    error = "YUV4MPEG2 output needs the iyuv format";
    return nullptr;
  }
  auto sink = std::make_unique<Y4mSink>(format);
  if (!sink->Start(path, error)) return nullptr;
  return sink;
}

std::unique_ptr<FrameSink> OpenAvi(const std::string& path, const VideoFormat& format, std::string& error) {
  if (format.format != PixelFormat::Rgb24) {
    error = "uncompressed AVI output needs the rgb24 format";
    return nullptr;
  }
  auto sink = std::make_unique<AviSink>(format);
  // Dropping the sink here also closes the file if it was opened.
  if (!sink->Start(path, error)) return nullptr;
  return sink;
}

std::unique_ptr<FrameSink> OpenPngSequence(const std::string& folder, const VideoFormat& format, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A folder that already exists is no error. Both pixel formats are accepted, since frames are
  // converted to RGB on writing.
  if (ec || !std::filesystem::is_directory(folder)) {
    error = "cannot create the folder " + folder + (ec ? ": " + ec.message() : "");
    return nullptr;
  }
  return std::make_unique<PngSink>(folder, format);
}

}  // namespace zrcap
