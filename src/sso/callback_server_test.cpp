#include "sso/callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "sso/testing/sso_fixture.hpp"
#include "support/allocation_probe.hpp"
#include "support/eventually.hpp"

namespace parlix::sso {
namespace callback_server_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;

// A TCP client on 127.0.0.1 (or [::1]) that sends raw bytes and reads the reply until the
// server closes. With a limit, connecting gives up after it (and so does every send).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, bool ipv6 = false,
                     std::optional<std::chrono::milliseconds> limit = std::nullopt)
      : fd_(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)) {
    if (limit) {
      const timeval timeout = to_timeval(*limit);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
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
  // A read that waits longer than `limit` for a byte ends the reply there.
  void give_up_reading_after(std::chrono::milliseconds limit) const {
    const timeval timeout = to_timeval(limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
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
  static timeval to_timeval(std::chrono::milliseconds limit) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    return timeout;
  }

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

std::string exchange(std::uint16_t port, std::string_view request, bool ipv6 = false) {
  RawClient client(port, ipv6);
  EXPECT_TRUE(client.connected());
  // A server that has not answered by then never will.
  client.give_up_reading_after(10s);
  client.send(request);
  return client.read_all();
}

// A peer that sends `prefix` and then one byte every `interval`, at most `trickle` of them,
// on a thread of its own. It notes the server's reply and goes on sending after it (a server
// that only ends its half of the connection is still reading), until the server has closed
// the connection for good, the bytes run out, or the client goes away.
class TricklingClient {
 public:
  TricklingClient(std::uint16_t port, std::string prefix,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(50),
                  int trickle = 100)
      : thread_([this, port, prefix = std::move(prefix), interval, trickle](std::stop_token stop) {
          run(port, prefix, interval, trickle, stop);
        }) {}

  // Connected, with the first bytes of the trickle sent.
  bool connected_and_sending() const { return trickled_.load() >= 2; }
  // The reply, once the server has closed its side.
  std::optional<std::string> reply() const {
    std::lock_guard lock(mutex_);
    return reply_;
  }
  // The server closed the connection while bytes were still to be sent.
  bool cut_off() const { return cut_off_.load(); }
  bool done() const { return done_.load(); }

 private:
  void run(std::uint16_t port, const std::string& prefix, std::chrono::milliseconds interval,
           int trickle, const std::stop_token& stop) {
    RawClient client(port);
    client.send(prefix);
    std::string received;
    bool replied = false;
    for (int sent = 0; sent < trickle && !stop.stop_requested();) {
      pollfd readable{client.fd(), POLLIN, 0};
      if (!replied && ::poll(&readable, 1, static_cast<int>(interval.count())) > 0) {
        char chunk[4096];
        const ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, 0);
        if (n > 0) {
          received.append(chunk, static_cast<std::size_t>(n));
          continue;
        }
        replied = true;
        std::lock_guard lock(mutex_);
        reply_ = received;
        continue;
      }
      if (replied) std::this_thread::sleep_for(interval);
      if (::send(client.fd(), "a", 1, MSG_NOSIGNAL) != 1) {
        cut_off_ = true;
        break;
      }
      ++sent;
      trickled_ = sent;
    }
    done_ = true;
  }

  mutable std::mutex mutex_;
  std::optional<std::string> reply_;
  std::atomic<int> trickled_{0};
  std::atomic<bool> cut_off_{false};
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

// Local programs hammering the port: threads that open connection after connection until the
// flood goes away, each sending a few bytes of junk that never make a request line (or none),
// and keep the newest of them open, so that the server's table fills again and again.
class ConnectionFlood {
 public:
  ConnectionFlood(std::uint16_t port, int threads, std::size_t kept_per_thread) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, port, kept_per_thread, i](std::stop_token stop) {
        run(port, kept_per_thread, static_cast<unsigned>(i), stop);
      });
    }
  }

  std::size_t opened() const { return opened_.load(); }

 private:
  void run(std::uint16_t port, std::size_t kept, unsigned seed, const std::stop_token& stop) {
    static constexpr std::string_view kJunk = "GET /auth/callback?code=flood&state=flood HTTP/1.1";
    std::minstd_rand random(seed + 1);
    std::deque<std::unique_ptr<RawClient>> open;
    while (!stop.stop_requested()) {
      // A connection the full backlog holds back is given up for a fresh one at once, as a
      // flood does, rather than waited for through the system's second-long retries.
      auto client = std::make_unique<RawClient>(port, false, std::chrono::milliseconds(20));
      if (!client->connected()) {
        // The wait may be over and the port closed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      client->send(kJunk.substr(0, random() % kJunk.size()));
      open.push_back(std::move(client));
      if (open.size() > kept) open.pop_front();
      ++opened_;
    }
  }

  std::atomic<std::size_t> opened_{0};
  std::vector<std::jthread> threads_;
};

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
      return wait_for_callback(std::move(listener), cancel_, accept, options, stop_.get_token());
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
  // What the application's shutdown does.
  void stop() { stop_.request_stop(); }
  bool finished_within(std::chrono::milliseconds limit) {
    return result_.wait_for(limit) == std::future_status::ready;
  }
  std::expected<QueryParams, std::string> result() { return result_.get(); }

 private:
  std::atomic<bool> cancel_{false};
  std::stop_source stop_;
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
      {"a header past its limit",
       "GET /auth/callback?code=1 HTTP/1.1\r\nCookie: " + std::string(kCallbackHeaderBytes, 'a'),
       false},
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

TEST(SsoCallbackServer, ASlowRequestGets400AtItsHeaderDeadlineAndItsDrainIsBounded) {
  struct Case {
    std::string name;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"a header trickled byte by byte", "GET /auth/callback?code="},
      {"an oversized header that goes on", "GET /auth/callback?code=" + std::string(9000, 'a')},
      {"a callback whose header trickles", "GET /auth/callback?code=1 HTTP/1.1\r\nCookie: "},
  };
  CallbackServerOptions options = CallbackWait::fast_options();
  options.read_timeout = 500ms;
  CallbackWait wait(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five seconds of bytes, ten times the header's deadline.
    const TricklingClient client(wait.port(), c.prefix, 50ms, 100);
    ASSERT_TRUE(eventually([&] { return client.done(); }, 30s));
    EXPECT_EQ(client.reply(), reply("400 Bad Request", kBadRequest));
    // The server let go of the connection while the peer was still sending.
    EXPECT_TRUE(client.cut_off());
  }
  EXPECT_FALSE(wait.finished_within(0ms));
}

TEST(SsoCallbackServer, AGenuineCallbackIsAnsweredBesideSlowAndSilentConnections) {
  // A header deadline longer than the test: only serving side by side answers the callback.
  CallbackServerOptions options = CallbackWait::fast_options();
  options.read_timeout = 30s;
  CallbackWait wait(options);
  std::vector<std::unique_ptr<TricklingClient>> neighbours;
  neighbours.push_back(
      std::make_unique<TricklingClient>(wait.port(), "GET /auth/callback?c=", 100ms));
  neighbours.push_back(std::make_unique<TricklingClient>(wait.port(), "", 100ms));
  neighbours.push_back(
      std::make_unique<TricklingClient>(wait.port(), "GET /x?" + std::string(9000, 'a'), 100ms));
  RawClient silent(wait.port());
  ASSERT_TRUE(silent.connected());
  for (const auto& neighbour : neighbours) {
    ASSERT_TRUE(eventually([&] { return neighbour->connected_and_sending(); }));
  }

  RawClient genuine(wait.port());
  ASSERT_TRUE(genuine.connected());
  genuine.give_up_reading_after(10s);
  genuine.send(get("/auth/callback?code=real"));
  EXPECT_THAT(genuine.read_all(), ::testing::HasSubstr("<h3>Вход выполнен</h3>"));
  ASSERT_TRUE(wait.finished_within(10s));
  const auto result = wait.result();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->at("code"), "real");
}

TEST(SsoCallbackServer, ACallbackWithA40KiBCookieIsAnsweredWithoutKeepingItsHeader) {
  CallbackServerOptions options = CallbackWait::fast_options();
  options.read_timeout = 10s;
  CallbackWait wait(options);
  // A browser sends every cookie of localhost, whatever the port: local development tools
  // leave plenty.
  std::string cookie;
  for (int i = 0; cookie.size() < 40 * 1024; ++i) {
    if (i > 0) cookie += "; ";
    cookie += "devtool_" + std::to_string(i) + "=" + std::string(120, 'v');
  }
  const std::string request = "GET /auth/callback?code=long&state=s HTTP/1.1\r\nHost: localhost:" +
                              std::to_string(wait.port()) +
                              "\r\nAccept: text/html\r\nCookie: " + cookie +
                              "\r\nUser-Agent: Mozilla/5.0\r\n\r\n";
  std::string page;
  const auto largest =
      parlix::testing::largest_allocation([&] { page = exchange(wait.port(), request); });
  ASSERT_EQ(page, reply("200 OK",
                        "<html><body><h3>Вход выполнен</h3><p></p><p>Можно закрыть эту "
                        "вкладку.</p></body></html>"));
  const auto result = wait.result();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (QueryParams{{"code", "long"}, {"state", "s"}}));
  // The header went through without being kept.
  if (largest) {
    EXPECT_LT(*largest, 16u * 1024);
  }
}

TEST(SsoCallbackServer, AGenuineCallbackIsAnsweredThroughAFloodOfConnections) {
  // A header deadline longer than the test: only the choice of whom to push out decides.
  CallbackServerOptions options = CallbackWait::fast_options();
  options.read_timeout = 60s;
  CallbackWait wait(options, [](const QueryParams& params) {
    return params.contains("state") && params.at("state") == "genuine";
  });
  const ConnectionFlood flood(wait.port(), 24, 4);
  ASSERT_TRUE(eventually([&] { return flood.opened() > 50 * kMaxCallbackConnections; }));

  // Redirects the caller refuses still get the page, each of them, while the flood goes on.
  for (int i = 0; i < 24; ++i) {
    EXPECT_THAT(exchange(wait.port(), get("/auth/callback?code=stand-in&state=other")),
                ::testing::HasSubstr("<h3>Вход выполнен</h3>"))
        << i;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(exchange(wait.port(), get("/auth/callback?code=real&state=genuine")),
              ::testing::HasSubstr("<h3>Вход выполнен</h3>"));
  ASSERT_TRUE(wait.finished_within(10s));
  const auto result = wait.result();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->at("code"), "real");
}

TEST(SsoCallbackServer, CancelAndStopEndTheWaitWhileASlowRequestIsRead) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop token" : "cancel flag");
    CallbackServerOptions options = CallbackWait::fast_options();
    options.read_timeout = 60s;
    CallbackWait wait(options);
    const TricklingClient client(wait.port(), "GET /auth/callback?code=", 100ms);
    ASSERT_TRUE(eventually([&] { return client.connected_and_sending(); }));
    by_stop ? wait.stop() : wait.cancel();
    // Ten seconds of bytes are still to come; the wait ends long before them.
    ASSERT_TRUE(wait.finished_within(5s));
    const auto result = wait.result();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "cancelled");
  }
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

TEST(SsoCallbackServer, APortWhoseIpv6LoopbackIsTakenIsRefused) {
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << testing::kNoIpv6Loopback;
  const testing::Ipv6OnlyListener other;
  ASSERT_TRUE(other.is_open());
  const auto refused = LoopbackListener::bind(other.port());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("[::1]"));
}

TEST(SsoCallbackServer, ACallbackToIpv6LoopbackIsAnswered) {
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << testing::kNoIpv6Loopback;
  CallbackWait wait;
  EXPECT_EQ(exchange(wait.port(), get("/favicon.ico"), true), reply("404 Not Found", kNotFound));
  EXPECT_THAT(exchange(wait.port(), get("/auth/callback?code=v6"), true),
              ::testing::HasSubstr("<h3>Вход выполнен</h3>"));
  ASSERT_TRUE(wait.finished_within(20s));
  const auto result = wait.result();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->at("code"), "v6");
}

}  // namespace callback_server_test
}  // namespace parlix::sso
