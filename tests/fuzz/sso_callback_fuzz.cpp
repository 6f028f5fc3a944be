// libFuzzer target for the sign-in callback server's request handling: the input is what a
// browser (or anything else on the machine) sends to the loopback listener, over a real TCP
// connection. Every request must get a reply and leave the server waiting or done, never
// crash it, and a callback's parameters must come back as text. The input's first byte says
// how the rest is sent (its two low bits):
//   0  whole, then the sending half is closed;
//   1  slowly: in one to eight pieces (bits 2 to 4) with pauses between them, then closed;
//   2  partially: the connection stays open, and a genuine callback beside it must be
//      answered and end the wait long before the partial request's header deadline;
//   3  partially, and a cancel must end the wait at once.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <random>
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

// A connection to the server's port on 127.0.0.1.
int connect_to(std::uint16_t port) {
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
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // libFuzzer's time-out alarm interrupts calls now and then.
    if (n < 0 && errno == EINTR) continue;
    // The server may answer and close before it read everything (an oversized header).
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads the reply to its end; with a limit, what came within it.
std::string read_reply(int fd, int limit_ms = -1) {
  std::string reply;
  char chunk[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    if (limit_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return reply;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return reply;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
}

// Sends the request (in `pieces` parts with a pause between them), ends the sending half and
// reads the reply to its end.
std::string exchange(std::uint16_t port, std::string_view request, std::size_t pieces = 1) {
  const int fd = connect_to(port);
  const std::size_t step = request.size() / pieces + 1;
  for (std::size_t at = 0; at < request.size(); at += step) {
    if (at > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    send_all(fd, request.substr(at, step));
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply = read_reply(fd);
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

// The state only the genuine callback of the partial modes carries, fresh for every run so
// that no input can hold it.
std::string genuine_state;

// Longer than any run: only serving connections side by side answers the genuine callback
// while the partial request is open.
constexpr auto kHeaderDeadline = std::chrono::seconds(5);
// How long the harness waits for what must happen at once.
constexpr int kPromptlyMs = 2000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  isolate_network();
  std::random_device random;
  genuine_state = "g" + std::to_string(random()) + std::to_string(random());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] & 3;
  const std::string_view request(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto listener = sso::LoopbackListener::bind(server_port);
  if (!listener || !listener->set_nonblocking()) fail("listen");
  const std::uint16_t port = server_port = listener->port();

  std::atomic<bool> cancel = false;
  sso::CallbackServerOptions options;
  options.idle_poll = std::chrono::milliseconds(1);
  options.read_timeout = kHeaderDeadline;
  // The partial modes end only with the genuine callback or the cancel.
  std::function<bool(const sso::QueryParams&)> accept;
  if (mode >= 2) {
    accept = [](const sso::QueryParams& params) {
      const auto state = params.find("state");
      return state != params.end() && state->second == genuine_state;
    };
  }
  std::promise<std::expected<sso::QueryParams, std::string>> outcome;
  auto result_future = outcome.get_future();
  std::thread server([&] {
    outcome.set_value(sso::wait_for_callback(std::move(*listener), cancel, accept, options));
  });
  const auto ended_promptly = [&] {
    return result_future.wait_for(std::chrono::milliseconds(kPromptlyMs)) ==
           std::future_status::ready;
  };

  if (mode < 2) {
    const std::string reply =
        exchange(port, request, mode == 1 ? std::size_t{1} + (data[0] >> 2) % 8 : std::size_t{1});
    // A request that was no callback leaves the server waiting for the next one.
    cancel = true;
    server.join();
    const auto result = result_future.get();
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

  const int partial = connect_to(port);
  send_all(partial, request);
  if (mode == 2) {
    const int genuine = connect_to(port);
    send_all(genuine, "GET /auth/callback?code=c&state=" + genuine_state + " HTTP/1.1\r\n\r\n");
    const std::string reply = read_reply(genuine, kPromptlyMs);
    ::close(genuine);
    if (!reply.starts_with("HTTP/1.1 200 OK\r\n") || !ended_promptly()) std::abort();
  } else {
    cancel = true;
    if (!ended_promptly()) std::abort();
  }
  cancel = true;
  server.join();
  ::close(partial);
  const auto result = result_future.get();
  if (mode == 2 ? !result || result->at("state") != genuine_state
                : result || result.error() != "cancelled") {
    std::abort();
  }
  return 0;
}
