// The page's half of the bridge, run in a real JavaScript engine (JavaScriptCore) with the
// web view's message handler replaced by an array of posted texts.
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "platform/shell/bridge.hpp"

namespace parlix::shell::bridge {
namespace bridge_page_test {

// Gives the bare engine the browser objects a page would have. Posted texts collect in `posted`, a
// global that later evaluations can read and empty. In btoa a position past the end yields NaN,
// which `|| 0` turns into zero bits before "=" is written. In atob `bits` is never cleared: the
// shift by `count` and the mask 255 pick out just the newest whole byte.
constexpr std::string_view kSurroundings = R"JS(
  var window = globalThis;
  var posted = [];
  window.webkit = { messageHandlers: { parlix: { postMessage: (text) => posted.push(text) } } };
  var document = { addEventListener: () => {} };
  var location = { href: 'parlix://localhost/' };
  var console = { log() {}, debug() {}, info() {}, warn() {}, error() {} };
  const digits = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  var btoa = (s) => {
    let out = '';
    for (let i = 0; i < s.length; i += 3) {
      const n = (s.charCodeAt(i) << 16) | ((s.charCodeAt(i + 1) || 0) << 8) | (s.charCodeAt(i + 2) || 0);
      out += digits[(n >> 18) & 63] + digits[(n >> 12) & 63] +
             (i + 1 < s.length ? digits[(n >> 6) & 63] : '=') + (i + 2 < s.length ? digits[n & 63] : '=');
    }
    return out;
  };
  var atob = (t) => {
    let out = '';
    const clean = t.replace(/=+$/, '');
    let bits = 0, count = 0;
    for (const c of clean) {
      bits = (bits << 6) | digits.indexOf(c);
      count += 6;
      if (count >= 8) { count -= 8; out += String.fromCharCode((bits >> count) & 255); }
    }
    return out;
  };
)JS";

// Each test gets a fresh context with the bridge loaded, then plays both sides: it runs page code,
// takes the posted requests, and evaluates the shell's answer scripts in the same context. The
// page script is made without a key, so the posted texts are plain JSON that parse_message reads
// directly.
class PageBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = jsc_context_new();
    // Must run before the page script, which defines its API on the `window` created here.
    run(kSurroundings);
    run(page_script());
  }
  void TearDown() override { g_object_unref(context_); }

  // Evaluates `code`; the result as JSON text ("undefined" for no value).
  std::string run(std::string_view code) {
    // The length is passed because a string_view need not end in a null character.
    JSCValue* value = jsc_context_evaluate(context_, code.data(), static_cast<gssize>(code.size()));
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << jsc_exception_get_message(exception) << "\nin: " << code.substr(0, 200);
      // The exception stays pending on the context until cleared, and would be reported again by
      // the next run.
      jsc_context_clear_exception(context_);
    }
    std::string out = "undefined";
    if (value != nullptr && !jsc_value_is_undefined(value)) {
      // The returned text belongs to the caller and is released with g_free, which accepts null; a
      // value with no JSON form leaves "undefined" as the result.
      char* text = jsc_value_to_json(value, 0);
      if (text != nullptr) out = text;
      g_free(text);
    }
    if (value != nullptr) g_object_unref(value);
    return out;
  }

  json::Value eval_json(std::string_view code) {
    // "undefined" is not JSON, so an expression without a value fails the test here. EXPECT is
    // used since ASSERT needs a function returning void; the null value lets the test go on.
    auto value = json::parse(run(code));
    EXPECT_TRUE(value) << code;
    return value ? *value : json::Value(nullptr);
  }

  // The requests the page posted since the last call, read by the shell's own parser.
  std::vector<Request> take_posted() {
    // splice(0) returns the array's contents and empties it in one step, so no request is seen
    // twice and counts start afresh after each call.
    const json::Value texts = eval_json("posted.splice(0)");
    std::vector<Request> out;
    for (const auto& text : texts) {
      auto request = parse_message(text.get<std::string>());
      EXPECT_TRUE(request) << text;
      if (request) out.push_back(std::move(*request));
    }
    return out;
  }

  // Also empties the posted list, so a later take_posted sees just what came afterwards. On any
  // count but one the test is marked failed and 0 is returned.
  std::uint64_t only_call_id() {
    auto posted = take_posted();
    EXPECT_EQ(posted.size(), 1u);
    if (posted.size() != 1) return 0;
    return std::visit([](const auto& r) { return r.call_id; }, posted.front());
  }

  JSCContext* context_ = nullptr;
};

// Each window's script carries its label; a label is data, never script.
TEST(PageBridgeLabel, TheWindowLabelIsReadOnlyDataOfTheBridge) {
  // The second label tries to close a string literal and run an assignment; the third mixes a
  // closing script tag with a quote and a backslash.
  for (const std::string label : {"settings", "a'); globalThis.injected = ('", "</script>\"\\"}) {
    SCOPED_TRACE(label);
    JSCContext* context = jsc_context_new();
    // The final array expression is the value of the whole evaluation; the leading ";" separates
    // it from the page script's end.
    const std::string script = std::string(kSurroundings) + page_script(label) +
                               "; [__PARLIX__.label, typeof globalThis.injected, "
                               "Object.isFrozen(__PARLIX__)]";
    JSCValue* value =
        jsc_context_evaluate(context, script.data(), static_cast<gssize>(script.size()));
    // The streamed message is evaluated only when the assertion fails, so the exception it reads
    // is not null.
    ASSERT_EQ(jsc_context_get_exception(context), nullptr)
        << jsc_exception_get_message(jsc_context_get_exception(context));
    char* text = jsc_value_to_json(value, 0);
    EXPECT_EQ(json::Value::parse(text), json::Value::array({label, "undefined", true}));
    g_free(text);
    g_object_unref(value);
    g_object_unref(context);
  }
}

// Every message of a keyed page starts with its key, and the key is nowhere a page script (or a
// frame that reaches the page's globals) could read it.
TEST(PageBridgeKey, EveryMessageStartsWithTheKeyWhichNoScriptCanRead) {
  const std::string key = new_page_key();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_NE(new_page_key(), key);
  JSCContext* context = jsc_context_new();
  // String() of a function gives its source text, so a key written into a method's body would show
  // up in the second element. getOwnPropertyNames also lists members that are not enumerable.
  const std::string script =
      std::string(kSurroundings) + page_script("main", key) +
      "; __PARLIX__.invoke('get_flow_view', {}); __PARLIX__.shell('window.show');"
      "[posted, JSON.stringify(Object.getOwnPropertyNames(__PARLIX__).map((n) => "
      "String(__PARLIX__[n])))]";
  JSCValue* value =
      jsc_context_evaluate(context, script.data(), static_cast<gssize>(script.size()));
  ASSERT_EQ(jsc_context_get_exception(context), nullptr)
      << jsc_exception_get_message(jsc_context_get_exception(context));
  char* text = jsc_value_to_json(value, 0);
  const json::Value result = json::Value::parse(text);
  g_free(text);
  g_object_unref(value);
  g_object_unref(context);

  ASSERT_EQ(result.at(0).size(), 2u);
  for (const auto& posted : result.at(0)) {
    const std::string text = posted.get<std::string>();
    const auto message = message_behind_key(text, key);
    ASSERT_TRUE(message.has_value()) << posted;
    EXPECT_TRUE(parse_message(*message).has_value()) << *message;
  }
  // The list of member texts is searched for the whole key; npos means that no member reveals it.
  EXPECT_EQ(result.at(1).get<std::string>().find(key), std::string::npos);
}

TEST(PageBridgeKey, OnlyATextThatStartsWithTheWholeKeyPasses) {
  const std::string key(64, 'a');
  struct Case {
    std::string text;
    std::optional<std::string_view> message;
  };
  // The bare key passes with an empty message, which differs from none. A text with 63 matching
  // characters and one wrong one fails, as does a text shorter than the key.
  for (const auto& [text, message] : {
           Case{key + "{}", std::string_view("{}")},
           Case{key, std::string_view("")},
           Case{"{}", std::nullopt},
           Case{key.substr(0, 63) + "b{}", std::nullopt},
           Case{key.substr(0, 10), std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(message_behind_key(text, key), message) << text;
  }
  // Every text starts with an empty string, so without a rule of its own an empty key would let
  // all messages through.
  EXPECT_EQ(message_behind_key("{}", ""), std::nullopt);
}

TEST_F(PageBridge, InvokeResolvesWithTheAnswerAndRejectsWithTheErrorValue) {
  run(R"(
    var results = [];
    __PARLIX__.invoke('get_flow_view', { sessionId: 3 }).then((v) => results.push(['ok', v]));
    __PARLIX__.invoke('open_settings').then(null, (e) => results.push(['err', e]));
  )");
  auto posted = take_posted();
  ASSERT_EQ(posted.size(), 2u);
  const auto& first = std::get<InvokeRequest>(posted[0]);
  const auto& second = std::get<InvokeRequest>(posted[1]);
  EXPECT_EQ(first.command, "get_flow_view");
  EXPECT_EQ(std::get<json::Value>(first.payload), json::Value({{"sessionId", 3}}));
  // The second invoke gave no payload, and the shell reads it as an empty object.
  EXPECT_EQ(std::get<json::Value>(second.payload), json::Value::object());
  EXPECT_NE(first.call_id, second.call_id);

  // Answers may come in any order; each settles its own call.
  run(answer_script(second.call_id, AnswerError{json::Value("Flow: no session")}));
  run(answer_script(first.call_id, AnswerJson{R"({"phase":"idle"})"}));
  // Read in an evaluation of its own, because promise callbacks run only after the script that
  // settled the promise has finished. The error comes first, as its answer did.
  EXPECT_EQ(eval_json("results"),
            json::Value::parse(R"([["err","Flow: no session"],["ok",{"phase":"idle"}]])"));

  // A second answer for a settled call, or one for no call at all, changes nothing.
  run(answer_script(first.call_id, AnswerJson{"1"}));
  run(answer_script(999, AnswerJson{"1"}));
  EXPECT_EQ(eval_json("results.length"), 2);
}

TEST_F(PageBridge, RawBytesTravelBothWays) {
  run(R"(
    var bytes = null;
    __PARLIX__.invoke('history_audio', new Uint8Array([82, 73, 70, 70])).then((b) => {
      bytes = Array.from(new Uint8Array(b));
    });
  )");
  auto posted = take_posted();
  ASSERT_EQ(posted.size(), 1u);
  const auto& call = std::get<InvokeRequest>(posted[0]);
  // The array reached the shell through the "bytes" field; had it been sent as a JSON payload,
  // std::get would throw here.
  EXPECT_EQ(std::get<Bytes>(call.payload), (Bytes{82, 73, 70, 70}));
  // These bytes encode to "AAH+/w==", so the answer exercises "+", "/" and padding as well as the
  // lowest and highest byte values.
  run(answer_script(call.call_id, AnswerBytes{{0, 1, 254, 255}}));
  EXPECT_EQ(eval_json("bytes"), json::Value::parse("[0,1,254,255]"));
}

TEST_F(PageBridge, ChannelHandlerSeesMessagesInIndexOrderWhateverOrderTheyArrive) {
  run(R"(
    var received = [];
    var channel = new __PARLIX__.Channel((m) => received.push(m));
    __PARLIX__.invoke('subscribe_audio_level', { onAudioLevel: channel });
  )");
  auto posted = take_posted();
  ASSERT_EQ(posted.size(), 1u);
  const json::Value& args = std::get<json::Value>(std::get<InvokeRequest>(posted[0]).payload);
  const std::string name = args.at("onAudioLevel").get<std::string>();
  ASSERT_TRUE(name.starts_with("__CHANNEL__:")) << name;
  // "__CHANNEL__:" is 12 characters long; the number after it is the id that channel_script needs.
  const auto id = static_cast<std::uint32_t>(std::stoul(name.substr(12)));

  run(channel_script(id, 2, "\"c\""));
  run(channel_script(id, 1, "\"b\""));
  EXPECT_EQ(eval_json("received"), json::Value::array());
  // Index 0 fills the gap, so the two messages held back until now are delivered with it.
  run(channel_script(id, 0, "\"a\""));
  EXPECT_EQ(eval_json("received"), json::Value::parse(R"(["a","b","c"])"));
  // A repeated index and another channel's message are not delivered here.
  run(channel_script(id, 1, "\"again\""));
  // Index 3 is the one this channel expects next, so a message delivered without regard to its
  // channel id would show up as "other".
  run(channel_script(id + 1, 3, "\"other\""));
  // Its delivery also shows that neither the repeat nor the other channel's message used up index
  // 3.
  run(channel_script(id, 3, "\"d\""));
  EXPECT_EQ(eval_json("received"), json::Value::parse(R"(["a","b","c","d"])"));
}

TEST_F(PageBridge, ListenSubscribesThroughTheShellAndUnlistenEndsTheSubscription) {
  run(R"(
    var events = [];
    var unlisten = null;
    __PARLIX__.listen('flow-changed', (e) => events.push([e.event, e.payload]))
        .then((u) => { unlisten = u; });
  )");
  auto posted = take_posted();
  ASSERT_EQ(posted.size(), 1u);
  const auto& listen = std::get<ShellRequest>(posted[0]);
  EXPECT_EQ(listen.operation, "event.listen");
  EXPECT_EQ(listen.args, json::Value({{"event", "flow-changed"}}));

  // Until the shell confirms the subscription, the handler is not in place.
  run(event_script("flow-changed", "1"));
  // Any successful answer will do as confirmation; "null" is the JSON text of an answer without a
  // value. The event sent before it is lost, not queued, as the single entry in `events` shows.
  run(answer_script(listen.call_id, AnswerJson{"null"}));
  run(event_script("flow-changed", R"({"phase":"recording"})"));
  run(event_script("config-changed", "2"));
  EXPECT_EQ(eval_json("events"), json::Value::parse(R"([["flow-changed",{"phase":"recording"}]])"));

  // The second call must be harmless: one event.unlisten is posted, not two.
  run("unlisten(); unlisten();");
  auto after = take_posted();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(std::get<ShellRequest>(after[0]).operation, "event.unlisten");
  run(event_script("flow-changed", "3"));
  EXPECT_EQ(eval_json("events.length"), 1);
}

TEST_F(PageBridge, AFailedSubscriptionRejectsAndLeavesNoHandler) {
  run(R"(
    var outcome = null;
    __PARLIX__.listen('x', () => {}).then(() => { outcome = 'ok'; }, (e) => { outcome = e; });
  )");
  // Taking the id also removes the first listen request, so the check at the end counts the second
  // one alone.
  run(answer_script(only_call_id(), AnswerError{json::Value("not allowed")}));
  EXPECT_EQ(eval_json("outcome"), "not allowed");
  // The next listen asks the shell again.
  run("__PARLIX__.listen('x', () => {});");
  auto posted = take_posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(std::get<ShellRequest>(posted[0]).operation, "event.listen");
}

TEST_F(PageBridge, CallsThatCannotBeSentRejectAtOnce) {
  // JSON.stringify throws on a BigInt such as 10n. The error has to arrive as a rejection with a
  // text, not as an exception out of invoke, and nothing may be posted.
  run(R"(
    var failure = null;
    __PARLIX__.invoke('x', { big: 10n }).then(null, (e) => { failure = e; });
  )");
  EXPECT_TRUE(eval_json("failure").is_string());
  EXPECT_TRUE(take_posted().empty());
}

TEST_F(PageBridge, AnAnswerThatIsNotJsonRejectsTheCall) {
  run("var failure = null; __PARLIX__.invoke('x').then(null, (e) => { failure = e; });");
  // The broken text travels intact as a string inside a valid message, so the failure arises when
  // the page parses the answer and must still settle the call.
  run(answer_script(only_call_id(), AnswerJson{"{not json"}));
  EXPECT_TRUE(eval_json("failure").get<std::string>().starts_with("invalid answer: "));
}

TEST_F(PageBridge, ShellOperationsEmitsAndLogsGoThroughTheShell) {
  run(R"(
    __PARLIX__.emitTo('update', 'update-refresh-requested');
    __PARLIX__.emit('a', { n: 1 });
    __PARLIX__.log('info', '[init] ready', 'main.js:3');
    __PARLIX__.shell('window.show', { label: 'settings' });
  )");
  auto posted = take_posted();
  ASSERT_EQ(posted.size(), 4u);
  // Returns a copy, and std::get throws if the page posted an invoke where a shell request is due.
  const auto op = [&](std::size_t i) { return std::get<ShellRequest>(posted[i]); };
  EXPECT_EQ(op(0).operation, "event.emit_to");
  // The payload left out by the caller arrives as an explicit null, so the field is present either
  // way.
  EXPECT_EQ(op(0).args,
            json::Value::parse(
                R"({"target":"update","event":"update-refresh-requested","payload":null})"));
  EXPECT_EQ(op(1).args, json::Value::parse(R"({"event":"a","payload":{"n":1}})"));
  EXPECT_EQ(op(2).operation, "log.log");
  EXPECT_EQ(op(2).args, json::Value::parse(
                            R"({"level":"info","message":"[init] ready","location":"main.js:3"})"));
  EXPECT_EQ(op(3).args, json::Value({{"label", "settings"}}));
}

TEST_F(PageBridge, TheApiCannotBeReplacedByThePage) {
  // The assignment has to be ignored silently: an exception would be recorded as a failure by run,
  // and a successful one would make the type "number".
  EXPECT_EQ(eval_json("window.__PARLIX__ = 1; typeof window.__PARLIX__"), "object");
  // Freezing covers the members too, so a page cannot swap a single method such as invoke.
  EXPECT_EQ(eval_json("Object.isFrozen(window.__PARLIX__)"), true);
}

}  // namespace bridge_page_test
}  // namespace parlix::shell::bridge
