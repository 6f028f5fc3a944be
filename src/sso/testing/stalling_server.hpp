#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A server on 127.0.0.1 that accepts connections and reads whatever they send, but never
// answers: what an account service looks like that stalls once the connection is made. It
// counts the connections it accepted and those their clients closed. Stops when it goes away.
namespace parlix::sso::testing {

class StallingServer {
 public:
  StallingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("stalling server could not listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~StallingServer() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Connections whose client has gone: closed, or given up.
  int closed_by_client() const { return closed_.load(); }

 private:
  void serve(const std::stop_token& stop) {
    std::vector<int> connections;
    while (!stop.stop_requested()) {
      std::vector<pollfd> polled{{listener_, POLLIN, 0}};
      for (const int fd : connections) polled.push_back({fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = polled.size(); i-- > 1;) {
        if (polled[i].revents == 0) continue;
        char chunk[4096];
        if (::recv(polled[i].fd, chunk, sizeof chunk, 0) > 0) continue;
        ::close(polled[i].fd);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 1));
        ++closed_;
      }
      if (polled[0].revents != 0) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          connections.push_back(fd);
          ++accepted_;
        }
      }
    }
    for (const int fd : connections) ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::jthread thread_;
};

}  // namespace parlix::sso::testing
