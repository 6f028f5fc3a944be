/*
 * Tests the texts that pass between a page and the shell: calls read by `parse_message`, the
 * scripts that carry answers, channel messages and events back, the rules for page and link
 * addresses, and the two base64 forms. Scripts are compared through `delivered`, which cuts off
 * the fixed call around the argument and reads the rest as JSON, so a test sees the object the
 * page would get and not its spelling. The refusal tests are tables in which most rows break a
 * single rule.
 */
#include "platform/shell/bridge.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace parlix::shell::bridge {
namespace bridge_test {

// The object a delivery script hands to the page, read back as JSON.
json::Value delivered(const std::string& script) {
  const std::string_view prefix = "window.__PARLIX__&&window.__PARLIX__.__receive(";
  EXPECT_TRUE(script.starts_with(prefix)) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  // EXPECT records a failure and carries on, so the shape is tested again here: with a script
  // shorter than the prefix, `substr` would throw.
  if (!script.starts_with(prefix) || !script.ends_with(");")) return nullptr;
  // The 2 taken off the length is the closing ");".
  auto value = json::parse(
      std::string_view(script).substr(prefix.size(), script.size() - prefix.size() - 2));
  EXPECT_TRUE(value) << script;
  return value ? *value : json::Value(nullptr);
}

TEST(BridgeMessage, ReadsCommandCallsWithTheirArguments) {
  auto call = parse_message(
      R"({"kind":"invoke","callId":7,"command":"get_flow_view","payload":{"sessionId":3}})");
  ASSERT_TRUE(call) << call.error().message;
  const auto& invoke = std::get<InvokeRequest>(*call);
  EXPECT_EQ(invoke.call_id, 7u);
  EXPECT_EQ(invoke.command, "get_flow_view");
  EXPECT_EQ(std::get<json::Value>(invoke.payload), json::Value({{"sessionId", 3}}));

  // A call without a payload is valid and carries an empty object, not null.
  auto bare = parse_message(R"({"kind":"invoke","callId":1,"command":"x"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<json::Value>(std::get<InvokeRequest>(*bare).payload), json::Value::object());

  // `bytes` takes the payload's place and selects the variant's other alternative. "AAEC" is 0, 1,
  // 2 and "/w==" is 255, so both ends of the byte range are covered.
  auto bytes = parse_message(R"({"kind":"invoke","callId":2,"command":"x","bytes":"AAEC/w=="})");
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(std::get<Bytes>(std::get<InvokeRequest>(*bytes).payload), (Bytes{0, 1, 2, 255}));
}

TEST(BridgeMessage, ReadsShellOperations) {
  // The id is 2^53 - 1, JavaScript's largest safe integer; read through a 32-bit type it would not
  // come back equal.
  auto call = parse_message(
      R"({"kind":"shell","callId":9007199254740991,"operation":"window.show","args":{"label":"x"}})");
  ASSERT_TRUE(call) << call.error().message;
  const auto& shell = std::get<ShellRequest>(*call);
  EXPECT_EQ(shell.call_id, 9007199254740991u);
  EXPECT_EQ(shell.operation, "window.show");
  EXPECT_EQ(shell.args, json::Value({{"label", "x"}}));
}

TEST(BridgeMessage, RefusesMalformedMessagesAndAnswersWhenTheCallIsKnown) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> call_id;
    std::string_view message_part;
  };
  // Rows without a usable `callId` expect no id, as there is no call to answer. In the rows with
  // `callId` 4 the id must survive the error, because the shell needs it to reject the page's
  // waiting call; without one it can only log the message.
  for (const auto& c : {
           Case{"not json", std::nullopt, "at line 1 column"},
           Case{"[1]", std::nullopt, "not an object"},
           Case{R"({"kind":"invoke","command":"x"})", std::nullopt, "missing field `callId`"},
           Case{R"({"kind":"invoke","callId":-1,"command":"x"})", std::nullopt, "callId"},
           Case{R"({"kind":"invoke","callId":"1","command":"x"})", std::nullopt, "callId"},
           Case{R"({"kind":"invoke","callId":1.5,"command":"x"})", std::nullopt, "callId"},
           Case{R"({"callId":4,"command":"x"})", 4, "missing field `kind`"},
           Case{R"({"kind":"eval","callId":4})", 4, "unknown kind"},
           Case{R"({"kind":"invoke","callId":4})", 4, "missing field `command`"},
           Case{R"({"kind":"invoke","callId":4,"command":5})", 4, "command"},
           Case{R"({"kind":"invoke","callId":4,"command":""})", 4, "invalid command name"},
           Case{R"({"kind":"invoke","callId":4,"command":"a b"})", 4, "invalid command name"},
           Case{R"({"kind":"invoke","callId":4,"command":"x","bytes":"@@@@"})", 4, "bytes"},
           Case{R"({"kind":"invoke","callId":4,"command":"x","bytes":7})", 4, "bytes"},
           Case{R"({"kind":"shell","callId":4})", 4, "missing field `operation`"},
           Case{R"({"kind":"shell","callId":4,"operation":"x\ny"})", 4, "invalid operation name"},
       }) {
    auto parsed = parse_message(c.text);
    // Stops the test at the first text that is accepted, since `error()` must not be read from a
    // result that holds a value.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().call_id, c.call_id) << c.text;
    EXPECT_NE(parsed.error().message.find(c.message_part), std::string::npos)
        << c.text << " -> " << parsed.error().message;
    EXPECT_TRUE(parsed.error().message.starts_with("invalid bridge message: "));
  }
  EXPECT_FALSE(parse_message(std::string(kMaxMessageBytes + 1, ' ')));
  // The name is made of letters alone and the JSON is well formed, so being one byte over the
  // limit is the only reason left to refuse it.
  EXPECT_FALSE(parse_message(std::string(R"({"kind":"invoke","callId":1,"command":")") +
                             std::string(kMaxNameBytes + 1, 'a') + "\"}"));
}

TEST(BridgeDelivery, AnswersCarryEveryTextAsAStringSoNothingBecomesScript) {
  // Pasted raw into the call, this text would close the string and the parenthesis and run a
  // statement of its own. The answer is JSON text held as a string inside the delivered object, so
  // it is encoded twice and `json` must equal the inner text exactly.
  const std::string hostile = R"("); alert(1); (")";
  const json::Value ok = delivered(answer_script(5, AnswerJson{json::Value(hostile).dump()}));
  EXPECT_EQ(ok, json::Value({{"type", "answer"},
                             {"callId", 5},
                             {"ok", true},
                             {"json", json::Value(hostile).dump()}}));
  // Even a text that is not JSON at all stays inside a string; the page rejects it.
  const json::Value broken = delivered(answer_script(6, AnswerJson{"}); alert(1); ({"}));
  EXPECT_EQ(broken.at("json"), "}); alert(1); ({");

  const json::Value failure =
      delivered(answer_script(7, AnswerError{json::Value("Store error: x")}));
  // The error value is JSON text as well, hence the quotation marks inside the string.
  EXPECT_EQ(failure.at("ok"), false);
  EXPECT_EQ(failure.at("json"), "\"Store error: x\"");

  // Five bytes make one full group of three and one of two, so the text is eight symbols long and
  // ends in a single "=". Binary answers have their own field, and `json` is left out.
  const json::Value bytes = delivered(answer_script(8, AnswerBytes{{'R', 'I', 'F', 'F', 0}}));
  EXPECT_EQ(bytes.at("ok"), true);
  EXPECT_EQ(bytes.at("bytes"), "UklGRgA=");
  EXPECT_FALSE(bytes.contains("json"));
}

TEST(BridgeDelivery, ChannelMessagesAndEventsNameTheirTargetAndIndex) {
  EXPECT_EQ(
      delivered(channel_script(3, 41, R"({"level":0.5})")),
      json::Value({{"type", "channel"}, {"id", 3}, {"index", 41}, {"json", R"({"level":0.5})"}}));
  EXPECT_EQ(delivered(event_script("flow-changed", "null")),
            json::Value({{"type", "event"}, {"event", "flow-changed"}, {"json", "null"}}));
  // Invalid UTF-8 still arrives, replaced, rather than failing the delivery.
  EXPECT_EQ(delivered(event_script("x", "\"\xff\"")).at("json"), "\"\xef\xbf\xbd\"");
}

TEST(BridgeOrigin, AcceptsOnlyTheApplicationsOwnPages) {
  struct Case {
    std::string_view uri;
    bool own;
  };
  // After the host only "/", "?", "#" or the end may follow. A bare prefix check would let
  // "localhost.evil" through, and in "localhost@evil" the host is evil, with localhost as a mere
  // user name. The scheme is compared with its case.
  for (const auto& [uri, own] : {
           Case{"parlix://localhost", true},
           Case{"parlix://localhost/", true},
           Case{"parlix://localhost/settings", true},
           Case{"parlix://localhost?x=1", true},
           Case{"parlix://localhost#top", true},
           Case{"parlix://localhost.evil/", false},
           Case{"parlix://localhost:8080/", false},
           Case{"parlix://localhost@evil/", false},
           Case{"parlix://evil/", false},
           Case{"PARLIX://localhost/", false},
           Case{"http://localhost/", false},
           Case{"http://127.0.0.1:1420/", false},
           Case{"data:text/html,<p>", false},
           Case{"about:blank", false},
           Case{"", false},
       }) {
    EXPECT_EQ(is_app_page(uri), own) << uri;
  }
}

TEST(UrlOpenerRule, OpensOnlyHttpsAddressesWithAHost) {
  struct Case {
    std::string url;
    bool opens;
  };
  // The address goes to an opener program, so a line break or a leading "-" is refused along with
  // other schemes. The last row has a proper scheme and plain letters, which leaves its length as
  // the reason.
  for (const auto& [url, opens] : {
           Case{"https://example.test/", true},
           Case{"https://example.test/a?b=c#d", true},
           Case{"https://example.test", true},
           Case{"http://example.test/", false},
           Case{"HTTPS://example.test/", false},
           Case{"file:///etc/passwd", false},
           Case{"mailto:a@b.test", false},
           Case{"https://", false},
           Case{"https:///path", false},
           Case{"https://exa mple.test/", false},
           Case{"https://example.test/\n--help", false},
           Case{"-https://example.test/", false},
           Case{"https://" + std::string(9000, 'a'), false},
       }) {
    EXPECT_EQ(check_open_url(url).has_value(), opens) << url;
  }
}

TEST(Base64Text, RoundTripsBytesAndRefusesOtherText) {
  // Lengths 0 to 4 cover every remainder by three, and so texts with no, one and two "=".
  for (const Bytes& bytes :
       {Bytes{}, Bytes{0}, Bytes{0, 1}, Bytes{0, 1, 2}, Bytes{255, 254, 253, 252}}) {
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  EXPECT_EQ(base64_encode(Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  // In turn: a lone symbol, padding in the middle, too much padding, a foreign symbol, and a
  // symbol after the padding.
  for (std::string_view bad : {"A", "AB=C", "A===", "Zm9v!g==", "Zg=a"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Base64Text, TheUrlSafeFormHasNoPaddingAndRefusesTheStandardSymbols) {
  for (const Bytes& bytes :
       {Bytes{}, Bytes{0}, Bytes{0, 1}, Bytes{0, 1, 2}, Bytes{251, 255, 191}}) {
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos) << text;
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
  // The bits of 251, 255, 191 split into 62, 63, 62, 63, the two values whose symbols differ
  // between the forms: "-_-_" here, "+/+/" in the standard one.
  EXPECT_EQ(base64url_encode(Bytes{251, 255, 191}), "-_-_");
  EXPECT_EQ(base64url_encode(Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg");
  // 32 and 64 random bytes: the state and the verifier of a sign-in.
  EXPECT_EQ(base64url_encode(Bytes(32, 7)).size(), 43u);
  // 64 bytes are 21 groups of three and one byte over: 84 + 2 symbols. 32 bytes are 10 groups and
  // two over: 40 + 3.
  EXPECT_EQ(base64url_encode(Bytes(64, 7)).size(), 86u);
  for (std::string_view bad : {"Zm9vYg==", "Zm9vYg=", "+/+/", "A", "Zm9v!g"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
  // Offsets count from 0, so the "+" in "ab+c" is at 2.
  EXPECT_EQ(base64url_decode("ab+c").error(), "invalid symbol at offset 2");
}

}  // namespace bridge_test
}  // namespace parlix::shell::bridge
