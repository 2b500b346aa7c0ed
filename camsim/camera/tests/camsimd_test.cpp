// The daemon as a user runs it: its announcement lines, the serial protocol on its
// pseudo-terminal at a line speed set with termios, a stored picture read over the bridge and
// decoded by the data source's still decoder, and control commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "bridge_handler.h"
#include "decmp.h"
#include "picture_holder.h"
#include "rgb_image.h"
#include "tcp_server.h"

extern char** environ;

namespace camsim::camera {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads one line from fd within the time limit; empty on end or time-out.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char c;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

class Daemon {
 public:
  explicit Daemon(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), CAMSIMD_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, CAMSIMD_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_ = out[0];
    // Start-up encodes the pictures; a sanitizer build takes its time.
    for (std::string line; pid_ > 0 && (line = ReadLine(stdout_, 20000)) != "ready";) {
      if (line.empty()) break;
      lines_.push_back(line);
      const auto space = line.find(' ');
      if (space != std::string::npos) where_[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  std::string Where(const std::string& what) const {
    const auto it = where_.find(what);
    return it == where_.end() ? std::string() : it->second;
  }
  // Exit status once the daemon has ended by itself, or -1 after the time limit.
  int Wait(int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(20000);
    }
    return -1;
  }
  pid_t Pid() const { return pid_; }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::vector<std::string> lines_;
  std::map<std::string, std::string> where_;
};

int Connect(const std::string& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct BridgeResult {
  std::uint32_t error = 0xFFFFFFFFu;
  Bytes data;
};

BridgeResult Request(int fd, stillbridge::Op op, std::uint32_t code = 0, const Bytes& in = {}, std::uint32_t out = 0) {
  stillbridge::RequestHeader h{};
  std::memcpy(h.magic, stillbridge::kMagic, 4);
  h.op = static_cast<std::uint8_t>(op);
  h.code = code;
  h.inLength = static_cast<std::uint32_t>(in.size());
  h.outLength = out;
  BridgeResult result;
  stillbridge::ReplyHeader reply{};
  if (!WriteFully(fd, &h, sizeof h) || !WriteFully(fd, in.data(), in.size()) || !ReadFully(fd, &reply, sizeof reply) ||
      reply.length > out)
    return result;
  result.data.resize(reply.length);
  if (ReadFully(fd, result.data.data(), reply.length)) result.error = reply.error;
  return result;
}

std::string Command(int fd, const std::string& line) {
  const std::string sent = line + "\n";
  if (!WriteFully(fd, sent.data(), sent.size())) return {};
  return ReadLine(fd, 20000);
}

// The serial exchange as the host's port does it: set the line speed, write, collect.
Bytes SerialExchange(const std::string& path, speed_t speed, const Bytes& request, std::size_t expect,
                     int* reads = nullptr, int firstByteMs = 2000) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return {};
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
  tcflush(fd, TCIOFLUSH);
  Bytes reply;
  if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    // Stop at the expected length, or after silence: firstByteMs for the first byte (sanitizer
    // builds are slow), 300 ms between bytes.
    std::uint8_t buffer[256];
    while (reply.size() < expect) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, reply.empty() ? firstByteMs : 300) <= 0) break;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      reply.insert(reply.end(), buffer, buffer + n);
      if (reads) ++*reads;
    }
  }
  close(fd);
  return reply;
}

// Luminance PSNR of the decoded picture (bottom-up BGR) against the picture the camera stored.
double LumaPsnr(const RgbImage& source, const PictureHolder& holder) {
  if (holder.Empty() || holder.Width() != source.width || holder.Height() != source.height) return 0;
  auto luma = [](double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; };
  double se = 0;
  for (int y = 0; y < source.height; ++y) {
    const std::uint8_t* row = holder.Row(source.height - 1 - y);
    for (int x = 0; x < source.width; ++x) {
      const std::uint8_t* s = &source.rgb[(static_cast<std::size_t>(y) * source.width + x) * 3];
      const double d = luma(s[0], s[1], s[2]) - luma(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
      se += d * d;
    }
  }
  return 10 * std::log10(255.0 * 255.0 * source.width * source.height / std::max(se, 1e-9));
}

// Reads picture `index` as the data source does and decodes it; the PSNR against `source`.
double ReadAndDecode(const std::string& port, int index, const RgbImage& source) {
  const int device = Connect(port), pipe = Connect(port);
  EXPECT_EQ(Request(device, stillbridge::Op::OpenDevice).error, 0U);
  const std::uint8_t mirror = Request(device, stillbridge::Op::Control, stillbridge::kIoctlVendorRequest, {5, 1, 0, 0, 0, 2, 0}, 7).data.at(0) & 1;
  const auto n = static_cast<std::uint8_t>(index);
  const Bytes info = Request(device, stillbridge::Op::Control, stillbridge::kIoctlVendorRequest, {1, n, 0, 0, 0, 6, 0, 0}, 8).data;
  EXPECT_EQ(info.size(), 8U);
  EXPECT_EQ(info.at(0), 0);
  const std::uint32_t size = info[1] | info[2] << 8 | info[3] << 16 | static_cast<std::uint32_t>(info[4]) << 24;
  const std::uint32_t rounded = (size + 63) / 64 * 64;
  EXPECT_EQ(Request(device, stillbridge::Op::Control, stillbridge::kIoctlVendorRequest, {2, n, 0, 0, 0, 6, 0, 0}, 8).data.at(0), 0);
  EXPECT_EQ(Request(pipe, stillbridge::Op::OpenPipe).error, 0U);
  const BridgeResult data = Request(pipe, stillbridge::Op::PipeRead, 0, {}, rounded);
  close(device);
  close(pipe);
  EXPECT_EQ(data.data.size(), rounded);
  // Size codes 0 (VGA) and 3 (QVGA) are decoder kinds 1 and 4; layout code 0 is 4:2:0.
  const int sizeCode = info[5] >> 5;
  EXPECT_TRUE(sizeCode == 0 || sizeCode == 3) << sizeCode;
  PictureHolder holder;
  if (DecodeStillPicture(sizeCode == 0 ? 1 : 4, 2, (info[5] >> 2) & 7, rounded, data.data.data(), mirror, holder) != 1)
    return 0;
  return LumaPsnr(source, holder);
}

RgbImage Dumped(const std::string& dir, int index) {
  Bytes bytes;
  RgbImage image;
  std::string error;
  if (!ReadFileBytes(dir + "/" + std::to_string(index) + ".ppm", bytes) || !ParsePpm(bytes, image, error)) return {};
  return image;
}

class CamsimdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dump_ = std::filesystem::temp_directory_path() / ("camsimd_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dump_);
  }
  void TearDown() override { std::filesystem::remove_all(dump_); }
  std::filesystem::path dump_;
};

TEST_F(CamsimdTest, SerialBridgeAndControlOfTheRunningDaemon) {
  Daemon daemon({"--pictures", "2", "--dump-dir", dump_.string()});
  ASSERT_EQ(daemon.Lines().size(), 3U) << "no ready line";
  EXPECT_EQ(daemon.Lines()[0].rfind("serial /dev/pts/", 0), 0U);
  const std::string serial = daemon.Where("serial"), bridge = daemon.Where("bridge");
  const int control = Connect(daemon.Where("control"));
  ASSERT_GE(control, 0);

  // Serial: answered at the camera's speed only; the pseudo-terminal survives the host
  // closing and reopening it.
  EXPECT_EQ(SerialExchange(serial, B38400, {0xFA}, 5), (Bytes{0xFA, 0, 0, 0, 2}));
  EXPECT_TRUE(SerialExchange(serial, B9600, {0xFA}, 5, nullptr, 300).empty());
  EXPECT_EQ(SerialExchange(serial, B38400, {0xFE, 0x00}, 2), (Bytes{0xFE, 0x00}));
  EXPECT_EQ(Command(control, "serial-log"), "OK 38400:fa 9600:fa 38400:fe00");
  // Pieces: the live frame arrives whole, in many reads with gaps the host's idle time allows.
  EXPECT_EQ(Command(control, "serial pieces"), "OK");
  int reads = 0;
  const Bytes live = SerialExchange(serial, B38400, {0xFE, 0x02}, 1 << 20, &reads);
  ASSERT_GE(live.size(), 6U);
  EXPECT_EQ(live.size(), 6U + (live[2] << 24 | live[3] << 16 | live[4] << 8 | live[5]));
  EXPECT_GT(reads, 2);
  EXPECT_EQ(Command(control, "serial normal"), "OK");

  // Bridge: both stored pictures decode close to what the camera stored.
  for (int index : {0, 1}) {
    const RgbImage source = Dumped(dump_.string(), index);
    ASSERT_TRUE(source.Valid()) << index;
    const double psnr = ReadAndDecode(bridge, index, source);
    std::printf("picture %d (%dx%d): luminance PSNR %.2f dB\n", index, source.width, source.height, psnr);
    EXPECT_GE(psnr, 30.0);
  }

  // Control: a new picture is dumped and served; with the mirror flag set it still decodes
  // upright when the decoder is given the flag.
  EXPECT_EQ(Command(control, "add"), "OK 3");
  EXPECT_EQ(Command(control, "mirror 1"), "OK");
  const RgbImage third = Dumped(dump_.string(), 2);
  ASSERT_TRUE(third.Valid());
  const double mirrored = ReadAndDecode(bridge, 2, third);
  std::printf("picture 2 with the mirror flag: luminance PSNR %.2f dB\n", mirrored);
  EXPECT_GE(mirrored, 30.0);
  // A shot is stored by the time its reply is out.
  EXPECT_EQ(SerialExchange(serial, B38400, {0xFD}, 2), (Bytes{0xFD, 0xFF}));
  EXPECT_EQ(Command(control, "count"), "OK 4");
  EXPECT_EQ(SerialExchange(serial, B38400, {0xFA}, 5), (Bytes{0xFA, 0, 0, 0, 4}));
  EXPECT_EQ(Command(control, "requests"), "OK 9");
  EXPECT_EQ(Command(control, "last-control"), "OK 0202000000060000");  // the last start of a transfer

  EXPECT_EQ(Command(control, "unplug"), "OK");
  const int device = Connect(bridge);
  EXPECT_EQ(Request(device, stillbridge::Op::OpenDevice).error, stillbridge::kErrorFileNotFound);
  close(device);
  EXPECT_EQ(Command(control, "nonsense").rfind("ERR", 0), 0U);
  EXPECT_EQ(Command(control, "quit"), "OK");
  close(control);
  EXPECT_EQ(daemon.Wait(10000), 0);
}

TEST_F(CamsimdTest, SignalsEndItCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    Daemon daemon({"--pictures", "0", "--unplugged"});
    ASSERT_EQ(daemon.Lines().size(), 3U);
    // An open bridge connection and a host holding the terminal do not keep it alive.
    const int bridge = Connect(daemon.Where("bridge"));
    const int host = open(daemon.Where("serial").c_str(), O_RDWR | O_NOCTTY);
    EXPECT_EQ(Request(bridge, stillbridge::Op::OpenDevice).error, stillbridge::kErrorFileNotFound);
    kill(daemon.Pid(), signal);
    EXPECT_EQ(daemon.Wait(10000), 0) << signal;
    close(bridge);
    close(host);
  }
}

TEST_F(CamsimdTest, AHostThatStopsReadingDoesNotStallTheCamera) {
  Daemon daemon({"--pictures", "0"});
  ASSERT_EQ(daemon.Lines().size(), 3U);
  const std::string serial = daemon.Where("serial");
  // Far more live frames than the terminal's queues hold, none of them read.
  Bytes requests;
  for (int i = 0; i < 64; ++i) requests.insert(requests.end(), {0xFE, 0x02});
  EXPECT_TRUE(SerialExchange(serial, B38400, requests, 0).empty());
  usleep(2500 * 1000);
  EXPECT_EQ(SerialExchange(serial, B38400, {0xFA}, 5), (Bytes{0xFA, 0, 0, 0, 0}));
}

TEST(Camsimd, HelpAndBadOptions) {
  for (const auto& [args, status] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"--help"}, 0}, {{"--limit", "x"}, 2}, {{"--speed"}, 2}, {{"--bogus"}, 2}}) {
    Daemon daemon(args);
    EXPECT_TRUE(daemon.Lines().empty());
    EXPECT_EQ(daemon.Wait(10000), status) << args[0];
  }
}

}  // namespace
}  // namespace camsim::camera
