// The libcurl layer's address parse, its silence time-out and the decoding of reply bodies.
#include "llm/http.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "llm/client.hpp"
#include "sso/testing/stalling_server.hpp"
#include "support/llm_peer.hpp"
#include "support/proxy_env.hpp"

namespace parlix::llm {
namespace http_test {

using std::chrono::seconds;

// Whatever charset a reply names, its text is UTF-8: iconv reads some spellings of UTF-8 as a
// conversion that passes bytes through, code points past U+10FFFF and surrogates included.
TEST(ReplyText, IsUtf8WhateverTheCharsetNames) {
  // `content_type` is the whole header value, `body` the raw bytes received and `text` the exact
  // UTF-8 expected from them.
  struct Case {
    std::string content_type;
    std::string body;
    std::string text;
  };
  // U+FFFD in UTF-8. One stands for each undecodable byte, not for each broken sequence: F4 9A 87
  // 8E would be past U+10FFFF and gives four, ED A0 80 is a surrogate and gives three.
  const std::string kBad = "\xEF\xBF\xBD";
  // The literals are split before "b" because a hex escape takes in every hex digit after it:
  // "\x8Eb" would be one escape. The explicit length 27 keeps the NUL and the "x" behind "utf-8"
  // in the header value; without it the string would stop at 25 characters. An unknown charset
  // falls back to UTF-8, so its FF byte is replaced just as under "utf-8".
  const std::vector<Case> cases = {
      {"text/plain; charset=UTF-8//",
       "a\xF4\x9A\x87\x8E"
       "b",
       "a" + kBad + kBad + kBad + kBad + "b"},
      {"text/plain; charset=ISO-10646/UTF8/",
       "a\xED\xA0\x80"
       "b",
       "a" + kBad + kBad + kBad + "b"},
      {std::string("text/plain; charset=utf-8\0x", 27),
       "a\xF4\x9A\x87\x8E"
       "b",
       "a" + kBad + kBad + kBad + kBad + "b"},
      {"text/plain; charset=utf-8",
       "a\xFF"
       "b",
       "a" + kBad + "b"},
      {"text/plain; charset=windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {"text/plain; charset=\"koi8-r\"", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
      {"text/plain; charset=no-such-set",
       "a\xFF"
       "b",
       "a" + kBad + "b"},
  };
  for (const Case& c : cases) {
    HttpReply reply;
    reply.status = 200;
    reply.headers.push_back({"Content-Type", c.content_type});
    reply.body = c.body;
    const std::string text = reply_text(reply);
    // Checked apart from the exact text, so a failure shows whether the result broke the UTF-8
    // rule or was merely decoded differently.
    EXPECT_TRUE(json::is_utf8(text)) << c.content_type;
    EXPECT_EQ(text, c.text) << c.content_type;
  }
}

// Only scheme and host change case: "/a/B.gguf" keeps its capital, while the port, the user
// information, the query and the fragment are dropped.
TEST(AbsoluteUrl, SchemeAndHostAreLowerCasedAndThePathLosesQueryAndFragment) {
  struct Case {
    std::string text;
    std::optional<ParsedUrl> parsed;
  };
  const Case cases[] = {
      {"https://Host.Example:8443/a/B.gguf?x=1#frag",
       ParsedUrl{"https", "host.example", "/a/B.gguf"}},
      {"HTTPS://user:pw@host.example/p", ParsedUrl{"https", "host.example", "/p"}},
      {"https://host.example", ParsedUrl{"https", "host.example", "/"}},
      {"ftp://host.example/x", ParsedUrl{"ftp", "host.example", "/x"}},
      {"https://[::1]:99/x", ParsedUrl{"https", "[::1]", "/x"}},
      {"host.example/x", std::nullopt},
      {"/relative/path", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {std::string("https://host.example/a\0b", 24), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_absolute_url(c.text), c.parsed) << c.text;
}

TEST(UrlOrigin, WritesTheSchemesDefaultPortAndIgnoresThePath) {
  // The first two rows differ in case, path, query and a written port, yet must give the same
  // origin, because 443 is filled in where no port stands.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://Host.example/v1", "https://host.example:443"},
      {"HTTPS://host.example:443/other/path?q=1", "https://host.example:443"},
      {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1/v1", "http://127.0.0.1:80"},
      {"host.example/v1", std::nullopt},
  };
  for (const auto& [text, origin] : cases) EXPECT_EQ(url_origin(text), origin) << text;
}

// Two stalls are covered: one before any response head and one in the middle of a body. They
// surface in different places, the first as a failed transfer and the second as a reply with
// `body_error`.
TEST(HttpsClientSilence, ASilentServerEndsTheExchangeWithoutAnOverallDeadline) {
  testing::PeerReply stalled;
  stalled.stall = true;
  testing::PeerReply half;
  half.body = std::string(2048, 'x');
  half.body_break = testing::PeerReply::BodyBreak::Stall;
  testing::LlmPeer peer({stalled, half});
  // The overall request time-out is zero, meaning none, so a `Timeout` below cannot come from an
  // overall deadline.
  const HttpsClient client(HttpsClient::Options{
      std::chrono::nanoseconds::zero(), seconds(5), seconds(1), true, {}, false});
  EXPECT_EQ(client.request_timeout(), std::chrono::nanoseconds::zero());
  EXPECT_TRUE(client.http1_only());

  HttpRequest request;
  request.url = peer.origin() + "/catalog";
  const auto silent = client.send(request);
  // No status line arrived, so there is no reply to return and the error takes its place.
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, TransferError::Kind::Timeout) << silent.error().message;

  const auto cut = client.send(request);
  // The head and 2048 bytes did arrive, so this counts as a reply with status 200; only its body
  // is marked as broken. A caller that looks at the status alone would take the partial body for a
  // whole one.
  ASSERT_TRUE(cut.has_value()) << cut.error().message;
  EXPECT_EQ(cut->status, 200);
  ASSERT_TRUE(cut->body_error.has_value());
  EXPECT_EQ(cut->body_error->kind, TransferError::Kind::Timeout);
}

// An address without a scheme is not sent under a guessed one (libcurl would take plain http):
// neither the host it names nor a proxy hears of it, and the key it carries stays here.
TEST(HttpsClientAddress, AnAddressWithoutASchemeReachesNothing) {
  sso::testing::StallingServer listener;
  // The listener also serves as the proxy, so its count of accepted connections would show a
  // direct attempt as well as one made through the proxy.
  const testing::ProxyThrough proxy(listener.origin());
  const HttpsClient client(std::chrono::seconds(2), seconds(2));
  const std::string port = std::to_string(listener.port());
  // The first address names a foreign host, which the listener could notice only as the proxy. The
  // other two name the listener itself and would reach it directly.
  for (const std::string& url :
       {std::string("api.example.com/v1/models"), "127.0.0.1:" + port + "/v1/models",
        "localhost:" + port + "/v1/models"}) {
    HttpRequest request;
    request.url = url;
    request.headers.push_back({"Authorization", "Bearer sk-secret"});
    const auto sent = client.send(request);
    ASSERT_FALSE(sent.has_value()) << url;
    // `Request` rather than `Connect`: the address is refused as malformed, not tried and found
    // unreachable.
    EXPECT_EQ(sent.error().kind, TransferError::Kind::Request)
        << url << ": " << sent.error().message;
  }
  EXPECT_EQ(listener.accepted(), 0);
}

}  // namespace http_test
}  // namespace parlix::llm
