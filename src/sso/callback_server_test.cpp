#include "sso/callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace parlix::sso {
namespace callback_server_test {

using namespace std::chrono_literals;

// A TCP client on 127.0.0.1 that sends raw bytes and reads the reply until the server closes.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // No more bytes from this side; the reply can still be read.
  void finish_sending() const { ::shutdown(fd_, SHUT_WR); }
  std::string read_all() const {
    std::string out;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string reply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

constexpr std::string_view kNotFound = "<html><body>Not found</body></html>";
constexpr std::string_view kBadRequest = "<html><body>Bad request</body></html>";

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

std::string exchange(std::uint16_t port, std::string_view request) {
  RawClient client(port);
  EXPECT_TRUE(client.connected());
  client.send(request);
  return client.read_all();
}

// A wait on a listener of its own, on a thread.
class CallbackWait {
 public:
  explicit CallbackWait(CallbackServerOptions options = fast_options(),
                        std::function<bool(const QueryParams&)> accept = {}) {
    auto listener = LoopbackListener::bind(0);
    EXPECT_TRUE(listener.has_value());
    EXPECT_TRUE(listener->set_nonblocking().has_value());
    port_ = listener->port();
    result_ = std::async(std::launch::async, [this, listener = std::move(*listener), options,
                                              accept = std::move(accept)]() mutable {
      return wait_for_callback(std::move(listener), cancel_, accept, options);
    });
  }
  ~CallbackWait() {
    cancel_ = true;
    if (result_.valid()) result_.wait();
  }

  static CallbackServerOptions fast_options() {
    CallbackServerOptions options;
    options.time_limit = 60s;
    options.read_timeout = 300ms;
    options.idle_poll = 10ms;
    return options;
  }

  std::uint16_t port() const { return port_; }
  void cancel() { cancel_ = true; }
  bool finished_within(std::chrono::milliseconds limit) {
    return result_.wait_for(limit) == std::future_status::ready;
  }
  std::expected<QueryParams, std::string> result() { return result_.get(); }

 private:
  std::atomic<bool> cancel_{false};
  std::uint16_t port_ = 0;
  std::future<std::expected<QueryParams, std::string>> result_;
};

TEST(SsoCallbackServer, AnotherPathIsNotFoundAndTheWaitGoesOnToTheCallback) {
  CallbackWait wait;
  EXPECT_EQ(exchange(wait.port(), get("/favicon.ico")), reply("404 Not Found", kNotFound));
  EXPECT_EQ(exchange(wait.port(), get("/auth/callbackx?code=1")),
            reply("404 Not Found", kNotFound));
  EXPECT_FALSE(wait.finished_within(50ms));

  const std::string page = exchange(wait.port(), get("/auth/callback?code=c1&state=s1"));
  EXPECT_EQ(page, reply("200 OK",
                        "<html><body><h3>Вход выполнен</h3><p></p><p>Можно закрыть эту "
                        "вкладку.</p></body></html>"));
  const auto result = wait.result();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (QueryParams{{"code", "c1"}, {"state", "s1"}}));
}

TEST(SsoCallbackServer, BadRequestsGet400AndTheWaitGoesOn) {
  struct Case {
    std::string name;
    std::string bytes;
    // Stop sending after the bytes (the server then sees the end of the stream).
    bool close_after = false;
  };
  const std::vector<Case> cases = {
      {"POST", "POST /auth/callback?code=1 HTTP/1.1\r\n\r\n", false},
      {"lower-case method", "get /auth/callback?code=1 HTTP/1.1\r\n\r\n", false},
      {"header that never ends", "GET /auth/callback?code=1 HTTP/1.1\r\nHost: x\r\n", false},
      {"more than 8192 bytes", "GET /auth/callback?code=" + std::string(9000, 'a'), false},
      {"silent close", "", true},
  };
  CallbackWait wait;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(wait.port());
    ASSERT_TRUE(client.connected());
    client.send(c.bytes);
    if (c.close_after) client.finish_sending();
    EXPECT_EQ(client.read_all(), reply("400 Bad Request", kBadRequest));
    EXPECT_FALSE(wait.finished_within(0ms));
  }
  exchange(wait.port(), get("/auth/callback?code=ok"));
  const auto result = wait.result();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->at("code"), "ok");
}

TEST(SsoCallbackServer, AnErrorCallbackShowsTheEscapedDescription) {
  CallbackWait wait;
  const std::string page = exchange(
      wait.port(), get("/auth/callback?error=x&error_description=%3Cb%3E%22a%22+%26+b%3C%2Fb%3E"));
  EXPECT_EQ(page, reply("200 OK",
                        "<html><body><h3>Не удалось войти</h3><p>&lt;b&gt;&quot;a&quot; &amp; "
                        "b&lt;/b&gt;</p><p>Можно закрыть эту вкладку.</p></body></html>"));
  const auto result = wait.result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->at("error_description"), "<b>\"a\" & b</b>");
}

TEST(SsoCallbackServer, ACallbackTheCallerRefusesGetsThePageAndTheWaitGoesOn) {
  CallbackWait wait(CallbackWait::fast_options(), [](const QueryParams& params) {
    return params.contains("state") && params.at("state") == "right";
  });
  EXPECT_THAT(exchange(wait.port(), get("/auth/callback?error=access_denied")),
              ::testing::HasSubstr("<h3>Не удалось войти</h3>"));
  EXPECT_THAT(exchange(wait.port(), get("/auth/callback?code=1&state=wrong")),
              ::testing::HasSubstr("<h3>Вход выполнен</h3>"));
  EXPECT_FALSE(wait.finished_within(50ms));
  exchange(wait.port(), get("/auth/callback?code=2&state=right"));
  const auto result = wait.result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->at("code"), "2");
}

TEST(SsoCallbackServer, TheTimeLimitEndsTheWaitAndClosesThePort) {
  CallbackServerOptions options = CallbackWait::fast_options();
  options.time_limit = 200ms;
  CallbackWait wait(options);
  const auto result = wait.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "timeout");
  EXPECT_FALSE(RawClient(wait.port()).connected());
}

TEST(SsoCallbackServer, CancellingEndsAnIdleWaitAtOnce) {
  CallbackServerOptions options = CallbackWait::fast_options();
  options.idle_poll = 100ms;
  CallbackWait wait(options);
  std::this_thread::sleep_for(20ms);
  const auto asked = std::chrono::steady_clock::now();
  wait.cancel();
  const auto result = wait.result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "cancelled");
  // One idle poll, with plenty of room for a loaded machine; the time limit is a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_FALSE(RawClient(wait.port()).connected());
}

TEST(SsoCallbackServer, QueriesDecodeAsTheBrowserSendsThem) {
  struct Case {
    std::string query;
    QueryParams params;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a=%41", {{"a", "A"}}},
      {"a=b+c", {{"a", "b c"}}},
      {"a=x%4", {{"a", "x%4"}}},
      {"a=%zz%", {{"a", "%zz%"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"flag&k=", {{"flag", ""}, {"k", ""}}},
      {"e=%E2%82%AC&k%3D=v=w", {{"e", "€"}, {"k=", "v=w"}}},
      {"bad=%FF", {{"bad", "\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_query(c.query), c.params) << c.query;
  }
  EXPECT_EQ(percent_decode("%4a%4A"), "JJ");
}

TEST(SsoCallbackServer, ABoundPortRefusesASecondListener) {
  auto first = LoopbackListener::bind(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(LoopbackListener::bind(first->port()).has_value());
}

}  // namespace callback_server_test
}  // namespace parlix::sso
