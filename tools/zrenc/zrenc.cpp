// zrenc: encodes a PPM picture into the camera's compressed stream, as the camera would send
// it for a video frame (plain stream) or a stored picture (8-byte units with an end unit).
#include <cstdio>
#include <string>

#include "command_line.h"
#include "rgb_image.h"
#include "zr_encoder.h"
#include "zr_transport.h"

// Runs straight through: options, PPM input, resampling if needed, encoding, optional packing,
// output, report. Each failing step returns at once, with 2 for a bad command line and 1 for
// anything later, so no output file is written unless the encoding succeeded.
int main(int argc, char** argv) {
  camsim::EncodeOptions options;
  // Zero stands for "no size given" and is replaced by the picture's own size once that is known.
  int width = 0, height = 0;
  bool still = false;
  int filler = 0;
  camsim::CommandLineForm form;
  form.tool = "zrenc";
  form.usage =
      "usage: zrenc [options] input.ppm output\n"
      "  --size WxH       frame size, multiples of 16 (default: the picture's size);\n"
      "                   a picture of another size is resampled\n"
      "  --quality N      quality index 0-8 (default 2)\n"
      "  --layout L       420 (default), 8 or 12 blocks per macroblock\n"
      "  --mirror         stream meant for a decoder with the mirror flag set\n"
      "  --frame N        frame number 1-63 (default 1)\n"
      "  --biomorphic     the tables of sensor types 8 and 12\n"
      "  --no-repeat      never code repeat blocks\n"
      "  --still          write the still-picture transport form (8-byte units, end unit)\n"
      "  --filler N       with --still: a filler unit after every N data units\n";
  form.arguments = 2;
  form.values["--size"] = [&](const char* v) { return camsim::ParseSize(v, width, height); };
  form.values["--quality"] = [&](const char* v) { return camsim::ParseInt(v, 0, 8, options.quality); };
  form.values["--frame"] = [&](const char* v) { return camsim::ParseInt(v, 1, 63, options.frameNumber); };
  form.values["--filler"] = [&](const char* v) { return camsim::ParseInt(v, 0, 1 << 20, filler); };
  // An unknown word also ends up as Yuv420 in the options, so the assignment alone proves nothing;
  // the comparison in the return statement is what refuses it.
  form.values["--layout"] = [&](const char* v) {
    const std::string l = v;
    options.layout = l == "12" ? camsim::BlockLayout::Blocks12
                     : l == "8" ? camsim::BlockLayout::Blocks8
                                : camsim::BlockLayout::Yuv420;
    return l == "420" || l == "8" || l == "12";
  };
  // The option is negative and the field positive, so it is collected here and inverted after
  // parsing.
  bool noRepeat = false;
  form.flags = {{"--mirror", &options.mirror}, {"--biomorphic", &options.biomorphicTables},
                {"--no-repeat", &noRepeat}, {"--still", &still}};
  std::vector<const char*> paths;
  switch (camsim::ParseCommandLine(argc, argv, form, paths)) {
    case camsim::CommandLineResult::Ok: break;
    case camsim::CommandLineResult::Help: return 0;
    case camsim::CommandLineResult::Error: return 2;
  }
  options.repeatBlocks = !noRepeat;

  // Checked after parsing, since --still and --quality may come in either order.
  if (still && options.quality > 7) {
    std::fprintf(stderr, "zrenc: stored pictures have quality indexes 0-7\n");
    return 2;
  }

  std::vector<std::uint8_t> bytes;
  if (!camsim::ReadFileBytes(paths[0], bytes)) {
    std::fprintf(stderr, "zrenc: cannot read %s\n", paths[0]);
    return 1;
  }
  camsim::RgbImage picture;
  std::string error;
  if (!camsim::ParsePpm(bytes, picture, error)) {
    std::fprintf(stderr, "zrenc: %s: %s\n", paths[0], error.c_str());
    return 1;
  }
  // With a 640x480 picture and --size 320x240 the picture is resampled to 320x240; without --size
  // both sizes agree and Resize is not called. The encoder gets a picture that matches its options
  // either way. The size is not checked for multiples of 16 here; whatever EncodePicture refuses
  // is reported through its result.
  options.width = width ? width : picture.width;
  options.height = height ? height : picture.height;
  if (picture.width != options.width || picture.height != options.height)
    picture = camsim::Resize(picture, options.width, options.height);

  std::vector<std::uint8_t> stream;
  camsim::EncodeStats stats;
  const camsim::EncodeError result = camsim::EncodePicture(picture, options, stream, &stats);
  if (result != camsim::EncodeError::None) {
    std::fprintf(stderr, "zrenc: %s\n", camsim::DescribeEncodeError(result));
    return 1;
  }
  // Only a warning: the file is still written and the exit code stays 0. The count is that of the
  // plain stream, before any packing for --still.
  if (stream.size() > camsim::kMaxVideoFrameBytes)
    std::fprintf(stderr, "zrenc: warning: %zu bytes is more than a video frame may carry (%zu)\n", stream.size(),
                 camsim::kMaxVideoFrameBytes);
  // Without --still the stream is written unchanged and the filler count has no effect.
  const std::vector<std::uint8_t> out = still ? camsim::PackStillPicture(stream, {filler, true}) : stream;
  if (!camsim::WriteFileBytes(paths[1], out)) {
    std::fprintf(stderr, "zrenc: cannot write %s\n", paths[1]);
    return 1;
  }
  // Gives two sizes because packing can make them differ: the encoder's stream and the bytes that
  // went to the file.
  std::fprintf(stderr, "zrenc: %dx%d quality %d: %zu stream bytes, %zu written, %d coded and %d repeat blocks\n",
               options.width, options.height, options.quality, stream.size(), out.size(), stats.codedBlocks,
               stats.repeatBlocks);
  // The file is already written at this point, so this part only informs. A size that matches no
  // entry prints nothing and still ends with 0.
  if (still) {
    // What the camera would report with the picture, for each picture size stored this way.
    static constexpr struct {
      camsim::StillSize size;
      const char* name;
    } kSizes[] = {{camsim::StillSize::Vga, "640x480"}, {camsim::StillSize::Cif, "352x288"},
                  {camsim::StillSize::Qcif, "176x144"}, {camsim::StillSize::Qvga, "320x240"},
                  {camsim::StillSize::Svga, "800x592"}};
    for (const auto& s : kSizes) {
      // The comparison uses the stream size that belongs to the code, not the text in the table,
      // which serves only for the message.
      const camsim::FrameSize f = camsim::StillStreamSize(s.size);
      if (f.width == options.width && f.height == options.height)
        std::fprintf(stderr, "zrenc: information byte for a %s picture: 0x%02X\n", s.name,
                     camsim::StillInformationByte(s.size, options.quality, options.layout));
    }
  }
  return 0;
}
