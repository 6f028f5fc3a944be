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

namespace parlix::sso {

namespace {

constexpr std::string_view kCallbackServerLog = "parlix_lib::sso";
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kMaxHeaderBytes = 8192;

std::string system_error(int error) { return std::strerror(error); }

using Clock = std::chrono::steady_clock;

// Closes the descriptor when the value goes away. Move-only.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

// One accepted connection: reading its request header until its deadline, or, after a bad
// request, draining what it still sends until a shorter one.
struct Connection {
  Fd fd;
  Clock::time_point deadline;
  std::string buffer;
  bool draining = false;
  std::size_t drained = 0;
};

enum class Outcome { Waiting, Bad, Complete };

// Reads what has arrived. Complete at the end of the header or the peer's close; bad on a read
// error or a header that outgrows the limit; otherwise the header is still on its way.
Outcome read_available(Connection& connection) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(connection.fd.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::Waiting;
      return Outcome::Bad;
    }
    if (n == 0) return Outcome::Complete;
    connection.buffer.append(chunk, static_cast<std::size_t>(n));
    if (connection.buffer.find("\r\n\r\n") != std::string::npos) return Outcome::Complete;
    if (connection.buffer.size() > kMaxHeaderBytes) return Outcome::Bad;
  }
}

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

// A peer that has not finished sending must still be able to read the reply: closing with
// unread bytes would reset the connection and could throw the reply away.
void reject(Connection& connection, Clock::time_point now) {
  respond(connection.fd.get(), "400 Bad Request", kBadRequest);
  ::shutdown(connection.fd.get(), SHUT_WR);
  connection.draining = true;
  connection.buffer.clear();
  connection.deadline = now + kCallbackDrainTime;
}

int poll_timeout_ms(Clock::time_point now, Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::max<std::int64_t>(left, 0));
}

}  // namespace

std::expected<QueryParams, std::string> wait_for_callback(
    LoopbackListener listener, const std::atomic<bool>& cancel,
    const std::function<bool(const QueryParams&)>& accept, const CallbackServerOptions& options,
    std::stop_token stop) {
  const auto deadline = Clock::now() + options.time_limit;
  std::vector<int> listeners{listener.fd()};
  if (listener.ipv6_fd() >= 0) listeners.push_back(listener.ipv6_fd());
  // Oldest first.
  std::vector<Connection> connections;
  std::vector<pollfd> polled;
  while (!cancelled(cancel, stop)) {
    auto now = Clock::now();
    if (now >= deadline) return std::unexpected("timeout");

    // A header not complete by its deadline is a bad request; a drain ends at its own.
    for (auto it = connections.begin(); it != connections.end();) {
      if (now < it->deadline) {
        ++it;
      } else if (it->draining) {
        it = connections.erase(it);
      } else {
        reject(*it, now);
        ++it;
      }
    }

    auto wake = std::min(deadline, now + options.idle_poll);
    for (const auto& connection : connections) wake = std::min(wake, connection.deadline);
    polled.clear();
    for (const int fd : listeners) polled.push_back(pollfd{fd, POLLIN, 0});
    for (const auto& connection : connections) {
      polled.push_back(pollfd{connection.fd.get(), POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), poll_timeout_ms(now, wake)) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    now = Clock::now();

    // Connections first: those accepted below were not polled.
    std::size_t index = listeners.size();
    for (auto it = connections.begin(); it != connections.end(); ++index) {
      if (polled[index].revents == 0) {
        ++it;
        continue;
      }
      Connection& connection = *it;
      if (connection.draining) {
        it = drain_available(connection) ? connections.erase(it) : it + 1;
        continue;
      }
      const Outcome outcome = read_available(connection);
      if (outcome == Outcome::Waiting) {
        ++it;
        continue;
      }
      std::optional<RequestLine> request;
      if (outcome == Outcome::Complete) request = parse_request_line(connection.buffer);
      if (!request) {
        reject(connection, now);
        ++it;
        continue;
      }
      if (request->path != kCallbackPath) {
        respond(connection.fd.get(), "404 Not Found", kNotFound);
        it = connections.erase(it);
        continue;
      }
      QueryParams params = parse_query(request->query);
      respond(connection.fd.get(), "200 OK", callback_page(params));
      it = connections.erase(it);
      if (accept && !accept(params)) {
        PARLIX_LOG_WARN(kCallbackServerLog, "[sso] callback without the sign-in's state ignored");
        continue;
      }
      return params;
    }

    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if (polled[i].revents == 0) continue;
      for (;;) {
        const int accepted =
            ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted < 0) {
          const int error = errno;
          if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) break;
          // Aborted handshakes are the peer's business, not the listener's.
          if (error == ECONNABORTED) continue;
          return std::unexpected(system_error(error));
        }
        if (connections.size() >= kMaxCallbackConnections) {
          Connection& oldest = connections.front();
          if (!oldest.draining) respond(oldest.fd.get(), "400 Bad Request", kBadRequest);
          connections.erase(connections.begin());
        }
        connections.push_back(Connection{Fd(accepted), now + options.read_timeout, {}, false, 0});
      }
    }
  }
  return std::unexpected("cancelled");
}

}  // namespace parlix::sso
