/*
 * Runs one accepting thread that gives each connection to the handler on a thread of its own.
 * Listen has to succeed before Start, because the accept loop polls the socket it made. The same
 * loop clears away connections whose handler has returned. Stopping joins the accepting thread
 * first, so no connection can be added while the remaining ones are shut down and joined.
 */
#include "tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace camsim::camera {
namespace {

// More would be a runaway client, not a camera user.
constexpr std::size_t kMaxConnections = 64;

}  // namespace

bool ReadFully(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFully(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

TcpServer::~TcpServer() { Stop(); }

bool TcpServer::Listen(std::uint16_t port, std::string& error) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  // getsockname reads back the port the system chose when 0 was asked for.
  if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 16) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error = "port " + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  port_ = ntohs(addr.sin_port);
  return true;
}

void TcpServer::Start(Handler handler) {
  handler_ = std::move(handler);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void TcpServer::AcceptLoop() {
  while (!stop_) {
    // The 100 ms limit bounds how long Stop waits for this loop and how long a finished connection
    // stays unjoined on an idle server.
    pollfd p{listen_, POLLIN, 0};
    Reap(false);
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard guard(lock_);
    if (connections_.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    Connection* raw = c.get();
    raw->fd = fd;
    // The pointer stays valid for the thread's whole life: the list owns the connection through a
    // unique_ptr and drops it only after the join.
    raw->thread = std::thread([this, raw] {
      handler_(raw->fd);
      raw->done = true;
    });
    connections_.push_back(std::move(c));
  }
}

// Joins finished connections (all of them when stopping) and closes their sockets.
void TcpServer::Reap(bool all) {
  std::lock_guard guard(lock_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& c = **it;
    if (!all && !c.done) {
      ++it;
      continue;
    }
    if (all) shutdown(c.fd, SHUT_RDWR);  // wakes a handler blocked in recv
    c.thread.join();
    // Closed only after the join, so the descriptor number cannot be reused while the handler
    // still works with it.
    close(c.fd);
    it = connections_.erase(it);
  }
}

void TcpServer::Stop() {
  // Makes a second call return at once, such as the destructor's after an explicit Stop.
  if (stop_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  Reap(true);
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
}

}  // namespace camsim::camera
