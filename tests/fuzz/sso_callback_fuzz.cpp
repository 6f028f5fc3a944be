// libFuzzer target for the sign-in callback server's request handling: the input is what a
// browser (or anything else on the machine) sends to the loopback listener, over a real TCP
// connection. Every request must get a reply and leave the server waiting or done, never
// crash it, and a callback's parameters must come back as text.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "json/json.hpp"
#include "sso/callback_server.hpp"

namespace {

using namespace parlix;

// A failure of the harness itself, with the system's reason.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "sso_callback_fuzz: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Sends the request, ends the sending half and reads the reply to its end.
std::string exchange(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's time-out alarm interrupts calls now and then; an interrupted connect goes on
  // by itself and is waited for.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) fail("connect");
    pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
    while (::poll(&writable, 1, -1) < 0) {
      if (errno != EINTR) fail("poll");
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) fail("connect");
    errno = error;
    if (error != 0) fail("connect");
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // libFuzzer's time-out alarm interrupts calls now and then.
    if (n < 0 && errno == EINTR) continue;
    // The server may answer and close before it read everything (an oversized header).
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// The client ends its sending half first, so every connection it makes stays in TIME_WAIT for
// a minute: a thousand a second would hold every ephemeral port of the machine, and other
// programs' listeners and connections would fail. So the target runs in a network namespace of
// its own where it may (as root, the CI's user), with its loopback interface brought up, and
// the server keeps one port, whose connections the kernel may then reuse.
void isolate_network() {
  if (::unshare(CLONE_NEWNET) != 0) return;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) std::abort();
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) std::abort();
  ::close(fd);
}

// Port 0 the first time; the same port afterwards.
std::uint16_t server_port = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  isolate_network();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  auto listener = sso::LoopbackListener::bind(server_port);
  if (!listener || !listener->set_nonblocking()) fail("listen");
  const std::uint16_t port = server_port = listener->port();

  std::atomic<bool> cancel = false;
  sso::CallbackServerOptions options;
  options.idle_poll = std::chrono::milliseconds(1);
  options.read_timeout = std::chrono::seconds(5);
  std::expected<sso::QueryParams, std::string> result = std::unexpected("not run");
  std::thread server(
      [&] { result = sso::wait_for_callback(std::move(*listener), cancel, {}, options); });
  const std::string reply = exchange(port, request);
  // A request that was no callback leaves the server waiting for the next one.
  cancel = true;
  server.join();

  if (!reply.starts_with("HTTP/1.1 ")) std::abort();
  const bool answered_ok = reply.starts_with("HTTP/1.1 200 OK\r\n");
  if (answered_ok != result.has_value()) std::abort();
  if (result) {
    // Decoded parameters are text, whatever bytes the query held.
    for (const auto& [key, value] : *result) {
      if (!json::is_utf8(key) || !json::is_utf8(value)) std::abort();
    }
    (void)sso::callback_page(*result);
  } else if (result.error() != "cancelled") {
    std::abort();
  }
  return 0;
}
