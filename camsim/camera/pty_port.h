// The camera's serial port: the master side of a pseudo-terminal whose slave the host opens as
// its COM port. The line speed the host set is read from the slave's terminal settings.
#pragma once

#include <atomic>
#include <string>

#include "serial_engine.h"

namespace camsim::camera {

// Bits per second of a termios speed constant; 0 for one the camera cannot run at.
int TermiosSpeedToBps(unsigned long speed);
// The termios constant for bits per second; 0 when there is none.
unsigned long BpsToTermiosSpeed(int bps);

class PtyPort {
 public:
  PtyPort() = default;
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;
  ~PtyPort();

  // Makes the pseudo-terminal, raw, at `bps`.
  bool Open(int bps, std::string& error);
  const std::string& SlavePath() const { return slavePath_; }
  // Serves the host until `stop` is set (checked every 50 ms).
  void Serve(SerialEngine& engine, const std::atomic<bool>& stop);

 private:
  int HostSpeed() const;
  void Send(const SerialReply& reply, const std::atomic<bool>& stop);

  int master_ = -1;
  // Held open so the terminal and its settings outlive the host closing and reopening it.
  int slave_ = -1;
  std::string slavePath_;
};

}  // namespace camsim::camera
