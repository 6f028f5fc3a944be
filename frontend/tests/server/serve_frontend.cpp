// parlix-frontend-test-server: serves the embedded front end on 127.0.0.1 through the very
// function the web view's scheme handler uses (assets::serve_asset), with the shipped policy,
// so a browser can load the pages as the application's windows do. Prints "port <n>" on its
// first line and serves until its standard input closes.
//
// Each connection is served on a thread of its own: Chromium opens spare connections that may
// never carry a request, and one of them must not hold up the page's real ones for the read's
// five seconds. A peer that closes early gets no SIGPIPE that would end the server for every
// later page (MSG_NOSIGNAL).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_context/app_context.hpp"
#include "assets/serve.hpp"

namespace {

using parlix::assets::AssetError;

std::string status_line(int status) {
  switch (status) {
    case 200:
      return "200 OK";
    case 400:
      return "400 Bad Request";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    default:
      return "500 Internal Server Error";
  }
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void answer_error(int fd, int status, std::string_view text) {
  send_all(fd, "HTTP/1.1 " + status_line(status) +
                   "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(text.size()) + "\r\n\r\n" + std::string(text));
}

// One request per connection: the request line is all that is read.
void serve_one(int fd, const parlix::assets::CspPolicy& policy) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const auto line_end = request.find("\r\n");
  const std::string line = request.substr(0, line_end);
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos)
    return answer_error(fd, 400, "bad request");
  if (line.substr(0, first) != "GET") return answer_error(fd, 405, "only GET");
  std::string target = line.substr(first + 1, second - first - 1);
  // The query and fragment are not part of the path, as for the web view.
  if (const auto cut = target.find_first_of("?#"); cut != std::string::npos) target.resize(cut);

  const auto served =
      parlix::assets::serve_asset(parlix::assets::frontend_assets(), target, policy);
  if (!served) {
    return answer_error(fd, served.error().kind == AssetError::Kind::NotFound ? 404 : 500,
                        served.error().message);
  }
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + served->content_type +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(served->body.size()) + "\r\n";
  for (const auto& [name, value] : served->headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  send_all(fd, head);
  send_all(fd, std::string_view(reinterpret_cast<const char*>(served->body.data()),
                                served->body.size()));
}

}  // namespace

int main() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("parlix-frontend-test-server");
    return 1;
  }
  std::printf("port %u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  const auto policy = parlix::assets::parse_csp(parlix::app_context::kContentSecurityPolicy);
  std::vector<std::thread> connections;
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) break;
    }
    if (fds[0].revents & POLLIN) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections.emplace_back([client, &policy] {
        serve_one(client, policy);
        close(client);
      });
    }
  }
  close(listener);
  for (auto& connection : connections) connection.join();
  return 0;
}
