// libFuzzer target for the sign-in callback server's request handling: the input is what a
// browser (or anything else on the machine) sends to the loopback listener, over real TCP
// connections. Every request must get a reply and leave the server waiting or done, never
// crash it, and a callback's parameters must come back as text. The input's first byte says
// how the rest is sent (its two low bits; `a` is bits 2 to 4, `b` bits 5 to 7):
//   0  whole on one connection, then the sending half is closed;
//   1  the same, slowly: in 1 + `a` pieces with pauses between them;
//   2  as the bytes of several connections (split at every 0xFF byte), opened one after the
//      other and left open; a genuine callback among them (after `a` of them, or after all
//      when there are fewer, with a Cookie header of `b` × 8 KiB) sends its request line
//      first and the end of its header only once all are open, and must be answered and end
//      the wait long before its header deadline, however many pushed others out of the table;
//   3  as 2 without the genuine callback, and a cancel must end the wait at once.
// In the request bytes, 0xFE and a byte n stand for (n + 1) KiB of a header line's text, so
// that a short input can carry the long headers a browser sends with every cookie of
// localhost. A request whose header the server must take gets the reply its request line
// alone gets: headers are never examined.

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <vector>

#include "json/json.hpp"
#include "sso/callback_server.hpp"

namespace {

using namespace parlix;

// A failure of the harness itself, with the system's reason.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "sso_callback_fuzz: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// A connection to the server's port on 127.0.0.1 whose reads and writes block; -1 when it is
// not made within `limit_ms`. Without a limit it is waited for as long as it takes, and a
// failure is the harness's.
int connect_to(std::uint16_t port, int limit_ms = -1) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // libFuzzer's time-out alarm interrupts calls now and then; an interrupted connect goes
    // on by itself and is waited for.
    if (errno != EINPROGRESS && errno != EINTR) fail("connect");
    pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int wait_ms = limit_ms < 0 ? -1 : static_cast<int>(std::max<long>(left.count(), 0));
      const int ready = ::poll(&writable, 1, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) fail("poll");
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (writable.revents == 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      if (limit_ms < 0) {
        errno = error;
        fail("connect");
      }
      ::close(fd);
      return -1;
    }
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail("fcntl");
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
// while the partial requests are open.
constexpr auto kHeaderDeadline = std::chrono::seconds(5);
// How long the harness waits for what must happen at once.
constexpr int kPromptlyMs = 2000;
// A connection that the full backlog holds back is skipped rather than waited for through the
// system's second-long retries.
constexpr int kConnectMs = 50;
// More than two tables' worth, so that the genuine callback sees the table fill behind it.
constexpr std::size_t kMostConnections = 2 * sso::kMaxCallbackConnections + 8;
// Past the header limit, but within what the server drains after refusing it, so that the
// refusal always reaches the harness.
constexpr std::size_t kLongestExpansion = sso::kCallbackHeaderBytes + sso::kCallbackDrainBytes / 2;
constexpr char kExpand = '\xfe';
constexpr char kSplit = '\xff';

// The request bytes with every expansion written out, to a total of `budget` at most.
std::string expand(std::string_view bytes, std::size_t& budget) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == kExpand && i + 1 < bytes.size()) {
      const std::size_t length =
          std::min<std::size_t>((static_cast<std::uint8_t>(bytes[i + 1]) + 1) * 1024, budget);
      for (std::size_t n = 0; n < length; ++n) out.push_back("cookie=v; "[n % 10]);
      budget -= length;
      ++i;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

// A server waiting on the same port each time, on a thread of its own.
class Server {
 public:
  explicit Server(std::function<bool(const sso::QueryParams&)> accept = {})
      : accept_(std::move(accept)) {
    auto listener = sso::LoopbackListener::bind(server_port);
    if (!listener || !listener->set_nonblocking()) fail("listen");
    port_ = server_port = listener->port();
    options_.idle_poll = std::chrono::milliseconds(1);
    options_.read_timeout = kHeaderDeadline;
    result_ = outcome_.get_future();
    thread_ = std::thread([this, listener = std::move(*listener)]() mutable {
      outcome_.set_value(sso::wait_for_callback(std::move(listener), cancel_, accept_, options_));
    });
  }
  ~Server() { result(); }

  std::uint16_t port() const { return port_; }
  bool ended_promptly() const {
    return result_.wait_for(std::chrono::milliseconds(kPromptlyMs)) == std::future_status::ready;
  }
  void cancel() { cancel_ = true; }
  // Cancels the wait if it goes on, and gives its outcome.
  const std::expected<sso::QueryParams, std::string>& result() {
    cancel_ = true;
    if (thread_.joinable()) {
      thread_.join();
      outcome_value_ = result_.get();
    }
    return outcome_value_;
  }

 private:
  std::function<bool(const sso::QueryParams&)> accept_;
  sso::CallbackServerOptions options_;
  std::atomic<bool> cancel_ = false;
  std::uint16_t port_ = 0;
  std::promise<std::expected<sso::QueryParams, std::string>> outcome_;
  std::future<std::expected<sso::QueryParams, std::string>> result_;
  std::expected<sso::QueryParams, std::string> outcome_value_;
  std::thread thread_;
};

// One request on a connection of its own: the reply and the wait's outcome.
struct Exchanged {
  std::string reply;
  std::expected<sso::QueryParams, std::string> result;
};

Exchanged exchange_with_server(std::string_view request, std::size_t pieces) {
  Server server;
  Exchanged out{exchange(server.port(), request, pieces), {}};
  out.result = server.result();
  return out;
}

// Whatever bytes came, the server answered them and told the wait what it answered.
void check_single(const Exchanged& exchanged) {
  if (!exchanged.reply.starts_with("HTTP/1.1 ")) std::abort();
  const bool answered_ok = exchanged.reply.starts_with("HTTP/1.1 200 OK\r\n");
  if (answered_ok != exchanged.result.has_value()) std::abort();
  if (exchanged.result) {
    // Decoded parameters are text, whatever bytes the query held.
    for (const auto& [key, value] : *exchanged.result) {
      if (!json::is_utf8(key) || !json::is_utf8(value)) std::abort();
    }
    (void)sso::callback_page(*exchanged.result);
  } else if (exchanged.result.error() != "cancelled") {
    std::abort();
  }
}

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
  const std::size_t a = (data[0] >> 2) & 7;
  const std::size_t b = data[0] >> 5;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t budget = kLongestExpansion;

  if (mode < 2) {
    const std::string request = expand(input, budget);
    const std::size_t pieces = mode == 1 ? 1 + a : 1;
    const Exchanged whole = exchange_with_server(request, pieces);
    check_single(whole);
    // Within the header limit, the headers change nothing: the request line alone (ended as
    // the whole request ends) gets the same reply and outcome.
    const auto line_end = request.find('\n');
    if (line_end != std::string::npos && line_end + 1 < request.size() &&
        request.size() <= sso::kCallbackHeaderBytes) {
      const Exchanged line = exchange_with_server(request.substr(0, line_end + 1), pieces);
      if (line.reply != whole.reply || line.result != whole.result) std::abort();
    }
    return 0;
  }

  // The partial modes end only with the genuine callback or the cancel.
  Server server([](const sso::QueryParams& params) {
    const auto state = params.find("state");
    return state != params.end() && state->second == genuine_state;
  });
  std::vector<std::string> pieces;
  for (std::size_t start = 0; pieces.size() < kMostConnections;) {
    const std::size_t split = input.find(kSplit, start);
    pieces.push_back(expand(input.substr(start, split - start), budget));
    if (split == std::string_view::npos) break;
    start = split + 1;
  }
  std::vector<int> open;
  int genuine = -1;
  const auto open_genuine = [&] {
    genuine = connect_to(server.port());
    send_all(genuine, "GET /auth/callback?code=c&state=" + genuine_state +
                          " HTTP/1.1\r\nHost: localhost\r\nCookie: " +
                          std::string(b * 8 * 1024, 'v') + "\r\n");
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (mode == 2 && i == a) open_genuine();
    const int fd = connect_to(server.port(), kConnectMs);
    if (fd < 0) continue;
    send_all(fd, pieces[i]);
    open.push_back(fd);
  }
  if (mode == 2) {
    if (genuine < 0) open_genuine();
    send_all(genuine, "\r\n");
    const std::string reply = read_reply(genuine, kPromptlyMs);
    ::close(genuine);
    if (!reply.starts_with("HTTP/1.1 200 OK\r\n") || !server.ended_promptly()) std::abort();
  } else {
    server.cancel();
    if (!server.ended_promptly()) std::abort();
  }
  const auto& result = server.result();
  for (const int fd : open) ::close(fd);
  if (mode == 2 ? !result || result->at("state") != genuine_state
                : result || result.error() != "cancelled") {
    std::abort();
  }
  return 0;
}
