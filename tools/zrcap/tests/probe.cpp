/*
 * Runs shell commands and turns what they print into values the tests can compare. Probing splits
 * the text of ffprobe into named fields, while decoding takes the output of ffmpeg unchanged as
 * raw pixels. Neither looks at the exit status, so a failed run shows up as missing fields or too
 * few bytes.
 */
#include "probe.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sys/wait.h>

namespace zrcap_test {

bool HaveFfmpeg() {
  int status = 0;
  Shell("command -v ffprobe >/dev/null && command -v ffmpeg >/dev/null", &status);
  return status == 0;
}

std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  int rc = pclose(pipe);
  // A command ended by a signal has no exit code and is reported as -1, the same as a pipe that
  // could not be opened.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::map<std::string, std::string> Fields(const std::string& text, const std::string& separator) {
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    size_t split = line.find(separator);
    // Splits at the first separator, so a value may contain it again. Lines without one are
    // skipped, and a repeated name keeps its last value.
    if (split != std::string::npos) fields[line.substr(0, split)] = line.substr(split + separator.size());
    at = end + 1;
  }
  return fields;
}

std::map<std::string, std::string> Probe(const std::string& file) {
  std::string text = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=codec_name,width,height,pix_fmt,nb_read_frames,r_frame_rate -of default=nw=1 '" +
                         file + "'");
  return Fields(text, "=");
}

std::vector<uint8_t> Decode(const std::string& file, const std::string& pixfmt, int frames) {
  std::string raw = Shell("ffmpeg -v error -i '" + file + "' -frames:v " + std::to_string(frames) +
                        " -f rawvideo -pix_fmt " + pixfmt + " -");
  return {raw.begin(), raw.end()};
}

std::string TempPath(const std::string& name) {
  // One folder per test process, removed with everything in it when the process ends.
  static const struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("zrcap_test." + std::to_string(getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      // The error_code form does not throw on a failed removal, which would end the process from
      // inside a destructor.
      std::filesystem::remove_all(path, ignored);
    }
  } folder;
  return (folder.path / name).string();
}

}  // namespace zrcap_test
