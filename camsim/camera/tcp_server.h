// A loopback TCP server with a thread per connection, for the still-picture bridge and the
// control channel. Stop() ends every connection and joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace camsim::camera {

class TcpServer {
 public:
  // Serves one connected socket until it returns; the server closes the socket afterwards.
  using Handler = std::function<void(int fd)>;

  TcpServer() = default;
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  ~TcpServer();

  // Binds 127.0.0.1:port (0: any free port) and listens.
  bool Listen(std::uint16_t port, std::string& error);
  std::uint16_t Port() const { return port_; }
  void Start(Handler handler);
  void Stop();

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Reap(bool all);

  int listen_ = -1;
  std::uint16_t port_ = 0;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::list<std::unique_ptr<Connection>> connections_;
};

// Reads exactly `size` bytes; false on end of stream or error.
bool ReadFully(int fd, void* data, std::size_t size);
// Writes all bytes; false on error.
bool WriteFully(int fd, const void* data, std::size_t size);

}  // namespace camsim::camera
