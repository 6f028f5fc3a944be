#include "sso/callback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "json/json.hpp"
#include "logging.hpp"

namespace parlix::sso {

namespace {

constexpr std::string_view kCallbackServerLog = "parlix_lib::sso";
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kMaxHeaderBytes = 8192;

std::string system_error(int error) { return std::strerror(error); }

// Closes the descriptor when the scope ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Outcome { Bad, Complete };

// Reads until the end of the request header or the peer's close; bad on a read error (the
// read time-out included) or a header that outgrows the limit.
Outcome read_request(int connection, std::string& buffer) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome::Bad;
    }
    if (n == 0) return Outcome::Complete;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (buffer.find("\r\n\r\n") != std::string::npos) return Outcome::Complete;
    if (buffer.size() > kMaxHeaderBytes) return Outcome::Bad;
  }
}

// Lets the peer read a reply to a request it has not finished sending: closing with unread
// bytes would reset the connection and could throw the reply away.
void drain_before_close(int connection) {
  ::shutdown(connection, SHUT_WR);
  timeval brief{};
  brief.tv_usec = 100 * 1000;
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  char chunk[kReadChunk];
  for (std::size_t drained = 0; drained < 16 * kMaxHeaderBytes;) {
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    drained += static_cast<std::size_t>(n);
  }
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
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error(errno));
  LoopbackListener listener(fd, port);
  // Connections of an earlier sign-in still in TIME_WAIT must not keep the port; a listener
  // that is alive still does.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    return std::unexpected(system_error(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    listener.port_ = ntohs(address.sin_port);
  }
  return listener;
}

LoopbackListener::~LoopbackListener() { close(); }

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

std::expected<void, std::string> LoopbackListener::set_nonblocking() {
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(system_error(errno));
  }
  return {};
}

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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

std::expected<QueryParams, std::string> wait_for_callback(
    LoopbackListener listener, const std::atomic<bool>& cancel,
    const std::function<bool(const QueryParams&)>& accept, const CallbackServerOptions& options,
    std::stop_token stop) {
  constexpr std::string_view kNotFound = "<html><body>Not found</body></html>";
  constexpr std::string_view kBadRequest = "<html><body>Bad request</body></html>";
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  while (!cancelled(cancel, stop)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("timeout");
    const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        std::this_thread::sleep_for(options.idle_poll);
        if (cancelled(cancel, stop)) return std::unexpected("cancelled");
        continue;
      }
      // Aborted handshakes are the peer's business, not the listener's.
      if (error == ECONNABORTED) continue;
      return std::unexpected(system_error(error));
    }
    const Fd connection(accepted);
    const int flags = ::fcntl(connection.get(), F_GETFL, 0);
    if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return std::unexpected(system_error(errno));
    }
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(options.read_timeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((options.read_timeout.count() % 1000) * 1000);
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    std::string buffer;
    std::optional<RequestLine> request;
    if (read_request(connection.get(), buffer) == Outcome::Complete) {
      request = parse_request_line(buffer);
    }
    if (!request) {
      respond(connection.get(), "400 Bad Request", kBadRequest);
      drain_before_close(connection.get());
      continue;
    }
    if (request->path != kCallbackPath) {
      respond(connection.get(), "404 Not Found", kNotFound);
      continue;
    }
    QueryParams params = parse_query(request->query);
    respond(connection.get(), "200 OK", callback_page(params));
    if (accept && !accept(params)) {
      PARLIX_LOG_WARN(kCallbackServerLog, "[sso] callback without the sign-in's state ignored");
      continue;
    }
    return params;
  }
  return std::unexpected("cancelled");
}

}  // namespace parlix::sso
