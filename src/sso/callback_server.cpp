#include "sso/callback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "logging.hpp"
#include "unique_fd.hpp"

namespace parlix::sso {

namespace {

constexpr std::string_view kCallbackServerLog = "parlix_lib::sso";
constexpr std::size_t kReadChunk = 1024;

std::string system_error(int error) { return std::strerror(error); }

using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A socket listening on `port` of one loopback address, or the errno of the failed step.
std::expected<Fd, int> listen_on(int family, std::uint16_t port) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno);
  // Connections of an earlier sign-in still in TIME_WAIT must not keep the port; a listener
  // that is alive still does.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound = 0;
  if (family == AF_INET6) {
    // The IPv4 side is a socket of its own; a dual-stack one would want 127.0.0.1 as well.
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(fd.get(), static_cast<int>(kMaxCallbackConnections)) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// No IPv6 loopback on this machine: nobody can listen on [::1] either.
bool no_ipv6_loopback(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL; }

bool set_nonblocking_fd(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct RequestLine {
  std::string path;
  std::string query;
};

std::optional<RequestLine> parse_request_line(std::string_view bytes) {
  const std::string text = json::utf8_lossy(bytes);
  std::string_view line = text;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto words = json::split_white_space(line);
  if (words.empty() || words[0] != "GET") return std::nullopt;
  const std::string_view target = words.size() > 1 ? words[1] : std::string_view();
  const auto question = target.find('?');
  RequestLine request;
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  return request;
}

bool cancelled(const std::atomic<bool>& cancel, const std::stop_token& stop) {
  return cancel.load() || stop.stop_requested();
}

}  // namespace

std::expected<LoopbackListener, std::string> LoopbackListener::bind(std::uint16_t port) {
  // A port the system picks is free on 127.0.0.1 only; another pick is tried when [::1] has
  // it taken.
  const int attempts = port == 0 ? 8 : 1;
  int error = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto ipv4 = listen_on(AF_INET, port);
    if (!ipv4) return std::unexpected(system_error(ipv4.error()));
    const std::uint16_t bound_port = port == 0 ? port_of(ipv4->get()) : port;
    auto ipv6 = listen_on(AF_INET6, bound_port);
    if (ipv6) return LoopbackListener(ipv4->release(), ipv6->release(), bound_port);
    error = ipv6.error();
    if (no_ipv6_loopback(error)) return LoopbackListener(ipv4->release(), -1, bound_port);
    if (error != EADDRINUSE) break;
  }
  return std::unexpected("[::1]: " + system_error(error));
}

LoopbackListener::~LoopbackListener() { close(); }

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ipv6_fd_(std::exchange(other.ipv6_fd_, -1)),
      port_(other.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    ipv6_fd_ = std::exchange(other.ipv6_fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

std::expected<void, std::string> LoopbackListener::set_nonblocking() {
  if (!set_nonblocking_fd(fd_) || (ipv6_fd_ >= 0 && !set_nonblocking_fd(ipv6_fd_))) {
    return std::unexpected(system_error(errno));
  }
  return {};
}

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  if (ipv6_fd_ >= 0) ::close(ipv6_fd_);
  fd_ = -1;
  ipv6_fd_ = -1;
}

void respond(int connection, std::string_view status, std::string_view body) {
  std::string reply = "HTTP/1.1 ";
  reply.append(status);
  reply.append("\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ");
  reply.append(std::to_string(body.size()));
  reply.append("\r\nConnection: close\r\n\r\n");
  reply.append(body);
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  return json::utf8_lossy(bytes);
}

QueryParams parse_query(std::string_view query) {
  QueryParams params;
  if (query.empty()) return params;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp - start);
    const std::size_t eq = piece.find('=');
    std::string key = percent_decode(piece.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1));
    params.insert_or_assign(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string callback_page(const QueryParams& params) {
  std::string title = "Вход выполнен";
  std::string detail;
  if (params.contains("error")) {
    title = "Не удалось войти";
    if (const auto it = params.find("error_description"); it != params.end()) {
      detail = escape_html(it->second);
    }
  }
  return "<html><body><h3>" + title + "</h3><p>" + detail +
         "</p><p>Можно закрыть эту вкладку.</p></body></html>";
}

namespace {

constexpr std::string_view kNotFound = "<html><body>Not found</body></html>";
constexpr std::string_view kBadRequest = "<html><body>Bad request</body></html>";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// Longer than a loaded machine keeps a browser between its connect and its first send.
constexpr std::chrono::milliseconds kQuietGrace{250};

// One accepted connection. Its request line is kept as it arrives; the rest of its header is
// only counted and watched for its end, since nothing in it matters here and a browser sends
// every cookie of localhost with it, whatever the port.
struct Connection {
  enum class Phase {
    // The request line is still on its way: which request this is is not known yet.
    RequestLine,
    // A callback the wait takes, reading the rest of its header before it is answered.
    Header,
    // Answered; what the peer still sends is read and dropped until a shorter deadline.
    Draining,
  };

  Connection(Fd socket, Clock::time_point now, std::chrono::milliseconds read_timeout)
      : fd(std::move(socket)), accepted(now), deadline(now + read_timeout) {}

  bool closed() const { return fd.get() < 0; }

  Fd fd;
  Clock::time_point accepted;
  Clock::time_point deadline;
  Phase phase = Phase::RequestLine;
  std::string line;
  // Bytes of the header so far, and how many of its end the last of them were.
  std::size_t received = 0;
  std::size_t end_matched = 0;
  QueryParams params;
  std::size_t drained = 0;
};

// Drops what has arrived; true once the connection is done with (closed by the peer, broken,
// or past the byte limit).
bool drain_available(Connection& connection) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(connection.fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    if (n == 0) return true;
    connection.drained += static_cast<std::size_t>(n);
    if (connection.drained > kCallbackDrainBytes) return true;
  }
}

int poll_timeout_ms(Clock::time_point now, Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::max<std::int64_t>(left, 0));
}

// The connections of one wait, served side by side, oldest first. A request is decided as
// soon as its request line is complete: anything but a callback the wait takes is answered
// then, so that only such a callback holds its place until its header ends.
class Connections {
 public:
  Connections(const std::function<bool(const QueryParams&)>& accept,
              std::chrono::milliseconds read_timeout)
      : accept_(accept), read_timeout_(read_timeout) {}

  // A header not complete by its deadline is a bad request; a drain ends at its own.
  void expire(Clock::time_point now) {
    for (auto& connection : list_) {
      if (now < connection.deadline) continue;
      if (connection.phase == Connection::Phase::Draining) {
        connection.fd = Fd(-1);
      } else {
        reject(connection, now);
      }
    }
    sweep();
  }

  Clock::time_point next_deadline(Clock::time_point until) const {
    for (const auto& connection : list_) until = std::min(until, connection.deadline);
    return until;
  }

  void add_to(std::vector<pollfd>& polled) const {
    for (const auto& connection : list_) polled.push_back(pollfd{connection.fd.get(), POLLIN, 0});
  }

  // Serves the connections whose entries in `polled`, from `first` on, say they are ready.
  void serve_ready(const std::vector<pollfd>& polled, std::size_t first, Clock::time_point now) {
    for (std::size_t i = 0; i < list_.size() && !result_; ++i) {
      if (polled[first + i].revents != 0) serve(list_[i], now);
    }
    sweep();
  }

  // A connection just accepted is read at once: a flood of newer ones must not push out a
  // request that is already there.
  void admit(Fd fd, Clock::time_point now) {
    list_.emplace_back(std::move(fd), now, read_timeout_);
    serve(list_.back(), now);
    sweep();
    if (!result_ && list_.size() > kMaxCallbackConnections) make_room(now);
  }

  // The parameters of the callback the wait takes, once it has been answered.
  std::optional<QueryParams> take_result() { return std::exchange(result_, std::nullopt); }

 private:
  // Reads what has arrived and takes the request as far as it goes.
  void serve(Connection& connection, Clock::time_point now) {
    if (connection.closed() || result_) return;
    if (connection.phase == Connection::Phase::Draining) {
      if (drain_available(connection)) connection.fd = Fd(-1);
      return;
    }
    char chunk[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(connection.fd.get(), chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) reject(connection, now);
        return;
      }
      // Nothing more comes: the request is what came.
      if (n == 0) {
        if (connection.phase == Connection::Phase::RequestLine) decide(connection, true, now);
        if (connection.phase == Connection::Phase::Header && !connection.closed()) {
          complete(connection);
        }
        return;
      }
      if (!take(connection, std::string_view(chunk, static_cast<std::size_t>(n)), now)) return;
    }
  }

  // False once the connection needs no more reading now.
  bool take(Connection& connection, std::string_view bytes, Clock::time_point now) {
    bool header_ended = false;
    for (const char c : bytes) {
      if (c == kHeaderEnd[connection.end_matched]) {
        ++connection.end_matched;
      } else {
        connection.end_matched = c == kHeaderEnd[0] ? 1 : 0;
      }
      if (connection.end_matched == kHeaderEnd.size()) {
        header_ended = true;
        break;
      }
    }
    connection.received += bytes.size();
    if (connection.phase == Connection::Phase::RequestLine) {
      const auto line_end = bytes.find('\n');
      const auto kept = bytes.substr(0, line_end);
      if (connection.line.size() + kept.size() > kCallbackRequestLineBytes) {
        reject(connection, now);
        return false;
      }
      connection.line.append(kept);
      if (line_end == std::string_view::npos) return true;
      decide(connection, header_ended, now);
      if (connection.phase != Connection::Phase::Header || connection.closed()) return false;
    }
    if (header_ended) {
      complete(connection);
      return false;
    }
    if (connection.received > kCallbackHeaderBytes) {
      reject(connection, now);
      return false;
    }
    return true;
  }

  // The request line is complete; `header_done` when nothing of the header is left to read.
  void decide(Connection& connection, bool header_done, Clock::time_point now) {
    const auto request = parse_request_line(connection.line);
    connection.line = std::string();
    if (!request) {
      reject(connection, now);
      return;
    }
    if (request->path != kCallbackPath) {
      answer(connection, "404 Not Found", kNotFound, header_done, now);
      return;
    }
    QueryParams params = parse_query(request->query);
    if (accept_ && !accept_(params)) {
      PARLIX_LOG_WARN(kCallbackServerLog, "[sso] callback without the sign-in's state ignored");
      answer(connection, "200 OK", callback_page(params), header_done, now);
      return;
    }
    connection.phase = Connection::Phase::Header;
    connection.params = std::move(params);
  }

  void complete(Connection& connection) {
    respond(connection.fd.get(), "200 OK", callback_page(connection.params));
    connection.fd = Fd(-1);
    result_ = std::move(connection.params);
  }

  void answer(Connection& connection, std::string_view status, std::string_view body,
              bool header_done, Clock::time_point now) {
    respond(connection.fd.get(), status, body);
    if (header_done) {
      connection.fd = Fd(-1);
    } else {
      drain(connection, now);
    }
  }

  void reject(Connection& connection, Clock::time_point now) {
    respond(connection.fd.get(), "400 Bad Request", kBadRequest);
    drain(connection, now);
  }

  // A peer that has not finished sending must still be able to read the reply: closing with
  // unread bytes would reset the connection and could throw the reply away.
  static void drain(Connection& connection, Clock::time_point now) {
    ::shutdown(connection.fd.get(), SHUT_WR);
    connection.phase = Connection::Phase::Draining;
    connection.line = std::string();
    connection.deadline = now + kCallbackDrainTime;
  }

  // The table is one over. One that has been answered goes first, then the one that has sent
  // the least of its request line, never one that sent it whole (nor the newcomer, unless every
  // other is a callback reading its header). One opened moments ago that has sent nothing yet
  // goes last of those: a browser sends its request right after connecting, and a flood
  // accepted meanwhile must not push it out in that moment.
  void make_room(Clock::time_point now) {
    // What arrived meanwhile counts: one accepted before its request came may have it now.
    for (std::size_t i = 0; i + 1 < list_.size() && !result_; ++i) serve(list_[i], now);
    sweep();
    if (result_ || list_.size() <= kMaxCallbackConnections) return;
    const auto rank = [now](const Connection& c) -> std::optional<std::pair<int, std::size_t>> {
      switch (c.phase) {
        case Connection::Phase::Draining:
          return std::pair{0, std::size_t{0}};
        case Connection::Phase::RequestLine:
          if (c.received == 0 && now - c.accepted < kQuietGrace) return std::pair{2, c.received};
          return std::pair{1, c.received};
        case Connection::Phase::Header:
          break;
      }
      return std::nullopt;
    };
    const auto newcomer = list_.end() - 1;
    auto victim = newcomer;
    std::optional<std::pair<int, std::size_t>> lowest;
    // Oldest first among equals.
    for (auto it = list_.begin(); it != newcomer; ++it) {
      const auto r = rank(*it);
      if (r && (!lowest || *r < *lowest)) {
        lowest = r;
        victim = it;
      }
    }
    if (victim->phase != Connection::Phase::Draining) {
      respond(victim->fd.get(), "400 Bad Request", kBadRequest);
    }
    list_.erase(victim);
  }

  void sweep() {
    std::erase_if(list_, [](const Connection& c) { return c.closed(); });
  }

  const std::function<bool(const QueryParams&)>& accept_;
  const std::chrono::milliseconds read_timeout_;
  std::vector<Connection> list_;
  std::optional<QueryParams> result_;
};

}  // namespace

std::expected<QueryParams, std::string> wait_for_callback(
    LoopbackListener listener, const std::atomic<bool>& cancel,
    const std::function<bool(const QueryParams&)>& accept, const CallbackServerOptions& options,
    std::stop_token stop) {
  const auto deadline = Clock::now() + options.time_limit;
  std::vector<int> listeners{listener.fd()};
  if (listener.ipv6_fd() >= 0) listeners.push_back(listener.ipv6_fd());
  Connections connections(accept, options.read_timeout);
  std::vector<pollfd> polled;
  while (!cancelled(cancel, stop)) {
    auto now = Clock::now();
    if (now >= deadline) return std::unexpected("timeout");
    connections.expire(now);

    const auto wake = connections.next_deadline(std::min(deadline, now + options.idle_poll));
    polled.clear();
    for (const int fd : listeners) polled.push_back(pollfd{fd, POLLIN, 0});
    connections.add_to(polled);
    if (::poll(polled.data(), polled.size(), poll_timeout_ms(now, wake)) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    now = Clock::now();

    connections.serve_ready(polled, listeners.size(), now);
    if (auto result = connections.take_result()) return std::move(*result);

    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if (polled[i].revents == 0) continue;
      // A table's worth a turn: a flood that connects as fast as it is accepted must not keep
      // the loop from the cancel flag and the deadlines.
      for (std::size_t taken = 0; taken < kMaxCallbackConnections; ++taken) {
        const int accepted =
            ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted < 0) {
          const int error = errno;
          if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) break;
          // Aborted handshakes are the peer's business, not the listener's.
          if (error == ECONNABORTED) continue;
          return std::unexpected(system_error(error));
        }
        connections.admit(Fd(accepted), now);
        if (auto result = connections.take_result()) return std::move(*result);
      }
    }
  }
  return std::unexpected("cancelled");
}

}  // namespace parlix::sso
