// ffprobe and ffmpeg as a player would read our files: stream facts and decoded pixels.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zrcap_test {

bool HaveFfmpeg();
// Output of a shell command (standard output only) and its exit status.
std::string Shell(const std::string& command, int* status = nullptr);
// Lines "name<separator>value" of a text as a map.
std::map<std::string, std::string> Fields(const std::string& text, const std::string& separator);
// key=value lines of ffprobe for the first video stream, with the frames counted by decoding.
std::map<std::string, std::string> Probe(const std::string& file);
// The first `frames` frames decoded to raw `pixfmt` (e.g. rgb24, yuv420p).
std::vector<uint8_t> Decode(const std::string& file, const std::string& pixfmt, int frames);
std::string TempPath(const std::string& name);

}  // namespace zrcap_test
