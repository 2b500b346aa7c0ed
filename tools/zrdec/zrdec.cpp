// zrdec: decodes a file of the camera's compressed data with either build of the decoder:
// the capture driver's (a video frame, to RGB24 or IYUV at a client's size) or the data
// source's (a still picture in the transport form read from the camera).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "decmp.h"
#include "picture_holder.h"
#include "rgb_image.h"

namespace {

// The information byte as the camera reports a stored picture.
bool ApplyInfoByte(int info, int& kind, int& layout, int& quality) {
  // Bits 5-7 of the byte index the first table and bits 0-1 the second; bits 2-4 are the quality.
  // For example 0x68 has size code 3, quality 2 and layout code 0, which gives kind 4, layout 2
  // and quality 2, the same as the defaults in main.
  static constexpr int kKindOfSizeCode[5] = {1, 0, 3, 4, 2};
  static constexpr int kLayoutOfCode[4] = {2, -1, 1, 0};  // code 1 has no layout
  const int sizeCode = (info >> 5) & 7;
  // Size codes 5-7 would index past the table, so they are refused before the lookup. Both checks
  // come before the first assignment, so a refused byte leaves kind, layout and quality as they
  // were.
  if (sizeCode > 4 || kLayoutOfCode[info & 3] < 0) return false;
  kind = kKindOfSizeCode[sizeCode];
  layout = kLayoutOfCode[info & 3];
  quality = (info >> 2) & 7;
  return true;
}

// Bottom-up BGR rows (stride apart) to a top-down RGB picture.
camsim::RgbImage FromBottomUpBgr(const std::uint8_t* rows, int width, int height, std::size_t stride) {
  camsim::RgbImage image{width, height, {}};
  image.rgb.reserve(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    // The last row in memory is the top of the picture: with a height of 240, y = 0 reads row 239.
    // Stepping by stride and reading just width * 3 bytes skips any padding at the end of a row.
    const std::uint8_t* row = rows + static_cast<std::size_t>(height - 1 - y) * stride;
    for (int x = 0; x < width; ++x) image.rgb.insert(image.rgb.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
  }
  return image;
}

// Takes the data by value because it pads its own copy. The size passed to the decoder is the
// padded one: 100 bytes become 128.
int DecodeStill(std::vector<std::uint8_t> data, int kind, int layout, int quality, bool mirror, const char* out) {
  // The camera link reads a size rounded up to 64 bytes into a zero-filled block.
  data.resize((data.size() + 63) / 64 * 64, 0);
  PictureHolder holder;
  if (DecodeStillPicture(kind, layout, quality, static_cast<std::uint32_t>(data.size()), data.data(), mirror ? 1 : 0,
                         holder) != 1) {
    std::fprintf(stderr, "zrdec: the still picture was rejected\n");
    return 1;
  }
  // The rows belong to the holder, so the conversion copies them while it is still alive. The row
  // distance comes from the holder too, not from the width.
  const camsim::RgbImage image = FromBottomUpBgr(holder.Row(0), holder.Width(), holder.Height(), holder.RowBytes());
  if (!camsim::WriteFileBytes(out, camsim::FormatPpm(image))) {
    std::fprintf(stderr, "zrdec: cannot write %s\n", out);
    return 1;
  }
  std::fprintf(stderr, "zrdec: still picture kind %d, %dx%d\n", kind, holder.Width(), holder.Height());
  return 0;
}

// Order matters here: size, sensor type, quality and mirror go into the context first, then
// Dcmp_Initialize judges them, and only after that are the scaling mode and the output size read.
// Returns 0 only when the frame was decoded and written.
int DecodeVideo(const std::vector<std::uint8_t>& data, int sensor, int width, int height, bool iyuv, int quality,
                bool mirror, bool outlier, const char* out) {
  DecmpExt* ctx = Dcmp_AllocateContext();
  if (!ctx) return 1;
  ctx->OutWidth = static_cast<std::uint32_t>(width);
  ctx->OutHeight = static_cast<std::uint32_t>(height);
  ctx->SensorType = static_cast<std::uint8_t>(sensor);
  ctx->Quality = static_cast<std::uint32_t>(quality);
  ctx->Mirror = mirror ? 1 : 0;
  // Stays 1 through every failing branch. None of them returns early, so each one reaches the
  // single Dcmp_Release at the end.
  int rc = 1;
  if (Dcmp_Initialize(ctx) != 1) {
    std::fprintf(stderr, "zrdec: sensor type %d cannot serve %dx%d\n", sensor, width, height);
  } else if (iyuv && (ctx->ScalingMode == 1 || ctx->ScalingMode == 2 || ctx->ScalingMode == 4 ||
                      ctx->ScalingMode == 5 || ctx->ScalingMode == 6)) {
    std::fprintf(stderr, "zrdec: the driver has no IYUV output for %dx%d (mode %u)\n", width, height,
                 ctx->ScalingMode);
  } else {
    ctx->OutlierSwitch = outlier ? 1 : 0;
    // The decoder is handed raw pointers into this buffer and into data, so neither may be resized
    // or freed before the decode call returns. The iyuv flag must be the same for the size, the
    // output setup and the choice of decode function.
    std::vector<std::uint8_t> output(Dcmp_OutputBytes(ctx, iyuv));
    Dcmp_SetOutput(ctx, output.data(), static_cast<std::uint32_t>(output.size()), iyuv);
    ctx->pData = data.data();
    ctx->DataSize = static_cast<std::uint32_t>(data.size());
    if ((iyuv ? Dcmp_Decmpfrm420_IYUV(ctx) : Dcmp_Decmpfrm420(ctx)) != 1) {
      std::fprintf(stderr, "zrdec: the frame was rejected\n");
    } else {
      // IYUV goes out as bare planes with no header, so whoever reads the file must know the size.
      // RGB rows are taken as exactly width * 3 bytes apart, 960 for a width of 320.
      const bool written = iyuv ? camsim::WriteFileBytes(out, output)
                                : camsim::WriteFileBytes(out, camsim::FormatPpm(FromBottomUpBgr(
                                                                  output.data(), width, height,
                                                                  static_cast<std::size_t>(width) * 3)));
      if (written) {
        std::fprintf(stderr, "zrdec: decoded %ux%u, mode %u, to %dx%d %s\n", ctx->DecodeWidth, ctx->DecodeHeight,
                     ctx->ScalingMode, width, height, iyuv ? "IYUV" : "RGB24");
        rc = 0;
      } else {
        std::fprintf(stderr, "zrdec: cannot write %s\n", out);
      }
    }
  }
  Dcmp_Release(ctx);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  bool still = false, mirror = false, outlier = false, iyuv = false;
  // An info of -1 means the option was not given, as the option itself accepts only 0-255.
  int sensor = 0, width = 320, height = 240, quality = 2, kind = 4, layout = 2, info = -1;
  camsim::CommandLineForm form;
  form.tool = "zrdec";
  form.usage =
      "usage: zrdec [options] input output\n"
      "Video frame (capture driver build, the default):\n"
      "  --sensor N       sensor type 0-15 (default 0)\n"
      "  --size WxH       output size the client asks for (default 320x240)\n"
      "  --format F       rgb (PPM output, default) or iyuv (raw Y, U, V planes)\n"
      "  --quality N      quality index 0-8 (default 2)\n"
      "  --mirror         mirror flag\n"
      "  --outlier        outlier switch (sensor types 8 and 12)\n"
      "Still picture (data source build), PPM output:\n"
      "  --still          decode as a still picture\n"
      "  --kind N         picture kind 0-4 (default 4: 320x240)\n"
      "  --layout N       block layout 0 (12 blocks), 1 (8), 2 (4:2:0, default)\n"
      "  --quality N      quality index 0-7\n"
      "  --mirror         mirror flag\n"
      "  --info 0xNN      the camera's information byte instead of kind, layout and quality\n";
  form.arguments = 2;
  form.values["--sensor"] = [&](const char* v) { return camsim::ParseInt(v, 0, 15, sensor); };
  form.values["--size"] = [&](const char* v) { return camsim::ParseSize(v, width, height); };
  // Accepts the video range of 0-8, because --still may come later on the command line; the
  // tighter limit is checked after parsing.
  form.values["--quality"] = [&](const char* v) { return camsim::ParseInt(v, 0, 8, quality); };
  form.values["--kind"] = [&](const char* v) { return camsim::ParseInt(v, 0, 4, kind); };
  form.values["--layout"] = [&](const char* v) { return camsim::ParseInt(v, 0, 2, layout); };
  form.values["--info"] = [&](const char* v) { return camsim::ParseInt(v, 0, 255, info); };
  // Any word but "iyuv" clears the flag, so with the option given twice the last one counts. The
  // return value is what tells "rgb" from an unknown word.
  form.values["--format"] = [&](const char* v) {
    iyuv = std::strcmp(v, "iyuv") == 0;
    return iyuv || std::strcmp(v, "rgb") == 0;
  };
  form.flags = {{"--still", &still}, {"--mirror", &mirror}, {"--outlier", &outlier}};
  std::vector<const char*> paths;
  // Exit codes: 2 for a bad command line, 1 when reading, decoding or writing fails, 0 for success
  // or help.
  switch (camsim::ParseCommandLine(argc, argv, form, paths)) {
    case camsim::CommandLineResult::Ok: break;
    case camsim::CommandLineResult::Help: return 0;
    case camsim::CommandLineResult::Error: return 2;
  }
  // Applied after all options are parsed, so the byte overrides --kind, --layout and --quality
  // wherever they stand on the command line.
  if (info >= 0 && !ApplyInfoByte(info, kind, layout, quality)) {
    std::fprintf(stderr, "zrdec: information byte 0x%02X names no picture size or block layout\n", info);
    return 2;
  }
  if (still && quality > 7) {
    std::fprintf(stderr, "zrdec: still pictures have quality indexes 0-7\n");
    return 2;
  }
  std::vector<std::uint8_t> data;
  // The limit is 64 MiB (67,108,864 bytes), which keeps the size within 32 bits for the casts
  // further on, even after the still path rounds it up to a multiple of 64.
  if (!camsim::ReadFileBytes(paths[0], data) || data.empty() || data.size() > (64u << 20)) {
    std::fprintf(stderr, "zrdec: cannot read %s (or it is empty or too large)\n", paths[0]);
    return 1;
  }
  return still ? DecodeStill(std::move(data), kind, layout, quality, mirror, paths[1])
               : DecodeVideo(data, sensor, width, height, iyuv, quality, mirror, outlier, paths[1]);
}
