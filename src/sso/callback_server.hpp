#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

// The small HTTP/1.1 server on the loopback interface that catches the browser's redirect at
// the end of the subscription sign-in. It answers every connection with a short page or an
// error status and hands back the query parameters of the callback; what they mean is the
// sign-in's business. Nothing here logs a parameter value: the callback carries the
// authorization code.
namespace parlix::sso {

using QueryParams = std::map<std::string, std::string>;

inline constexpr std::string_view kCallbackPath = "/auth/callback";

// TCP sockets listening on one port of both loopback addresses, 127.0.0.1 and [::1]; closed
// when the value goes away. Move-only. The browser is sent to "localhost", which it may try as
// ::1 first: a port whose [::1] belongs to another program would hand that program the
// callback, so such a port is refused like a taken one. Only where the machine has no IPv6
// loopback at all (nobody can listen there) does 127.0.0.1 serve alone.
class LoopbackListener {
 public:
  // Bound and listening on `port` of both addresses (0: a port the system picks that is free
  // on both). The error is the system's text.
  static std::expected<LoopbackListener, std::string> bind(std::uint16_t port);

  LoopbackListener() = default;
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Accepting then never blocks: "nothing waiting" comes back at once.
  std::expected<void, std::string> set_nonblocking();
  bool is_open() const { return fd_ >= 0; }
  // The 127.0.0.1 socket.
  int fd() const { return fd_; }
  // The [::1] socket; -1 when the machine has no IPv6 loopback.
  int ipv6_fd() const { return ipv6_fd_; }
  std::uint16_t port() const { return port_; }
  void close();

 private:
  LoopbackListener(int fd, int ipv6_fd, std::uint16_t port)
      : fd_(fd), ipv6_fd_(ipv6_fd), port_(port) {}

  int fd_ = -1;
  int ipv6_fd_ = -1;
  std::uint16_t port_ = 0;
};

struct CallbackServerOptions {
  // From the start of the wait.
  std::chrono::milliseconds time_limit = std::chrono::seconds(300);
  // Of one connection, from its accept to the end of its whole request header.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
  // The longest the server goes without looking at the cancel flag and the stop token.
  std::chrono::milliseconds idle_poll = std::chrono::milliseconds(100);
};

// Connections served at the same time. A further one pushes out one that has been answered
// already, else the one that has sent the least of its request line; never one whose request
// line came whole (such a request has been answered then, unless it is a callback the wait
// takes), so a flood of idle or junk connections cannot push out a genuine callback.
inline constexpr std::size_t kMaxCallbackConnections = 16;
// The request line is kept, up to this many bytes. The rest of the header is only read
// through, up to this many bytes: a browser sends every cookie of localhost with the
// callback, whatever the port, and local development tools leave plenty.
inline constexpr std::size_t kCallbackRequestLineBytes = 8192;
inline constexpr std::size_t kCallbackHeaderBytes = 256 * 1024;
// After a "400 Bad Request" the rest of what the peer sends is read and dropped, so that
// closing does not reset the connection before the peer read its reply; for this long and up
// to this many bytes at most.
inline constexpr std::chrono::milliseconds kCallbackDrainTime{500};
inline constexpr std::size_t kCallbackDrainBytes = 128 * 1024;

// Serves `listener` (non-blocking; closed when the wait ends, whatever the result) until a GET
// of the callback path whose parameters `accept` takes (any, when it is empty): its parameters
// are the result. Connections are served side by side, each read as soon as it is accepted and
// with its own deadline for its whole header, so a slow or silent one can hold neither the
// wait nor a genuine callback arriving beside it. A request is answered as soon as its request
// line is complete, except such a callback, which is answered at the end of its header. Other
// paths get "404 Not Found", malformed, oversized, slow or non-GET requests "400 Bad Request",
// and the wait goes on; so does a callback that `accept` refuses, after it got the same page as
// any callback, so that a stray request cannot end a sign-in. Ends with "timeout" at the time
// limit, with "cancelled" once `cancel` is set or `stop` fires (seen within one idle poll, also
// while connections are being read), or with the system's text when accepting fails. Blocks
// the calling thread.
std::expected<QueryParams, std::string> wait_for_callback(
    LoopbackListener listener, const std::atomic<bool>& cancel,
    const std::function<bool(const QueryParams&)>& accept = {},
    const CallbackServerOptions& options = {}, std::stop_token stop = {});

// Writes the whole reply in one piece: status line, "Content-Type: text/html; charset=utf-8",
// "Content-Length", "Connection: close", an empty line and the body. Write errors are ignored.
void respond(int connection, std::string_view status, std::string_view body);

// "&"-separated pieces, each key before its first "=" and the value after it, both percent
// decoded; a later key replaces an earlier one. An empty query gives no parameter.
QueryParams parse_query(std::string_view query);

// "%" and two hexadecimal digits give that byte, "+" a space; any other "%" stays. The bytes
// are then read as UTF-8 with invalid sequences replaced.
std::string percent_decode(std::string_view text);

// "&", "<", ">" and the double quote as HTML entities.
std::string escape_html(std::string_view text);

// The page a callback gets: "Вход выполнен", or "Не удалось войти" with the escaped
// "error_description" when the parameters hold an "error".
std::string callback_page(const QueryParams& params);

}  // namespace parlix::sso
