#include "pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace camsim::camera {
namespace {

struct SpeedPair {
  speed_t constant;
  int bps;
};
constexpr SpeedPair kSpeeds[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},
                                 {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};

// Pieces mode: replies longer than this many pieces are cut into bigger ones, so a live frame
// still arrives within the host's idle timeout per piece and in reasonable time overall.
constexpr std::size_t kMaxPieces = 64;
constexpr auto kPieceGap = std::chrono::milliseconds(10);
constexpr auto kStall = std::chrono::seconds(1);

}  // namespace

int TermiosSpeedToBps(unsigned long speed) {
  for (const SpeedPair& s : kSpeeds)
    if (s.constant == speed) return s.bps;
  return 0;
}

unsigned long BpsToTermiosSpeed(int bps) {
  for (const SpeedPair& s : kSpeeds)
    if (s.bps == bps) return s.constant;
  return 0;
}

PtyPort::~PtyPort() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool PtyPort::Open(int bps, std::string& error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error = std::string("pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  char name[256];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    error = std::string("ptsname: ") + std::strerror(errno);
    return false;
  }
  slavePath_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY);
  if (slave_ < 0) {
    error = std::string("open ") + name + ": " + std::strerror(errno);
    return false;
  }
  // Raw, so the camera's replies are not echoed back to it and requests are not line-buffered.
  termios t{};
  if (tcgetattr(slave_, &t) == 0) {
    cfmakeraw(&t);
    if (const speed_t s = static_cast<speed_t>(BpsToTermiosSpeed(bps))) {
      cfsetispeed(&t, s);
      cfsetospeed(&t, s);
    }
    tcsetattr(slave_, TCSANOW, &t);
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  return true;
}

int PtyPort::HostSpeed() const {
  termios t{};
  if (tcgetattr(slave_, &t) != 0) return 0;
  const speed_t out = cfgetospeed(&t);
  return TermiosSpeedToBps(out != B0 ? out : cfgetispeed(&t));
}

void PtyPort::Send(const SerialReply& reply, const std::atomic<bool>& stop) {
  const std::size_t piece =
      reply.pieces ? std::max<std::size_t>(1, (reply.bytes.size() + kMaxPieces - 1) / kMaxPieces) : reply.bytes.size();
  std::size_t at = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (at < reply.bytes.size() && !stop) {
    const std::size_t n = std::min(piece, reply.bytes.size() - at);
    const ssize_t w = write(master_, reply.bytes.data() + at, n);
    if (w < 0) {
      // A host that stopped reading leaves the terminal's queue full: the rest is lost, as
      // bytes sent down a cable nobody listens to.
      if ((errno != EAGAIN && errno != EINTR && errno != EIO) ||
          std::chrono::steady_clock::now() - lastProgress > kStall)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    at += static_cast<std::size_t>(w);
    lastProgress = std::chrono::steady_clock::now();
    if (reply.pieces && at < reply.bytes.size()) std::this_thread::sleep_for(kPieceGap);
  }
}

void PtyPort::Serve(SerialEngine& engine, const std::atomic<bool>& stop) {
  std::uint8_t buffer[4096];
  while (!stop) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      // EIO while no one holds the slave (cannot last: ours stays open) is not the end.
      if (n < 0 && errno != EAGAIN && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const SerialReply reply = engine.Receive(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)),
                                             HostSpeed(), SerialEngine::Clock::now());
    Send(reply, stop);
    engine.Finish();
  }
}

}  // namespace camsim::camera
