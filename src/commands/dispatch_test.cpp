/*
 * Drives a command dispatcher from the outside and compares the recorded answers as text. A test
 * fills a CommandTable, moves it into a Dispatcher together with the fixture's runtime and state,
 * builds a call by name, payload and window, then reads what the call's responder received. The
 * table has to be complete, and queried if needed, before that move. Sync commands have answered
 * when dispatch_command returns, while async ones answer from a runtime task, so the tests wait on
 * the responder before they look at anything the handler wrote.
 */
#include "commands/dispatch.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/testing/recording_call.hpp"
#include "error.hpp"
#include "platform/shell/invoke.hpp"
#include "runtime/runtime.hpp"

namespace parlix::commands {
namespace dispatch_test {

using json::Value;
using ::testing::HasSubstr;

using testing::Call;
using testing::kLongWait;
using testing::make_call;
using testing::show;

// GoogleTest builds a new fixture object for each test, so a test that shuts the runtime down or
// holds one of its workers does not disturb the next one.
class DispatchTest : public ::testing::Test {
 protected:
  // Sync answers are there when dispatch returns; async ones are waited for.
  std::string run(Dispatcher& dispatcher, Call& call) {
    // EXPECT_TRUE and not ASSERT_TRUE, because the ASSERT macros return without a value and so do
    // not compile in a function that returns a string.
    EXPECT_TRUE(dispatcher.dispatch_command(call.invocation));
    const auto answer = call.responder->wait();
    return show(answer);
  }

  runtime::Runtime runtime{runtime::RuntimeOptions{.workers = 2}};
  app_state::AppState state;
};

TEST_F(DispatchTest, OnlyTheExactNameIsFound) {
  CommandTable table;
  table.add_sync("get_flow_view", [] { return true; });
  Dispatcher dispatcher(std::move(table), runtime, &state);

  // These names differ by case, outer spaces, a shortened or lengthened tail, or nothing but a
  // trailing NUL. The last one is 13 letters plus the NUL, 14 characters in all; a lookup that
  // compared C strings would stop at the NUL and match by mistake.
  for (const std::string& name : std::vector<std::string>{
           "Get_Flow_View", "GET_FLOW_VIEW", "get_flow_view ", " get_flow_view", "get_flow",
           "get_flow_view_cmd", "", std::string("get_flow_view\0", 14)}) {
    // The payload is not empty, so the check below can tell an untouched call from one whose
    // arguments were moved out before the lookup failed.
    auto call = make_call(name, Value{{"a", 1}});
    EXPECT_FALSE(dispatcher.dispatch_command(call->invocation)) << name;
    // Untouched, so the shell can still answer it with its own error.
    EXPECT_EQ(call->responder->count(), 0u);
    // A false return leaves the caller as owner of the call, so the responder and the payload must
    // both still be in place.
    EXPECT_EQ(call->invocation.responder, call->responder);
    EXPECT_EQ(std::get<Value>(call->invocation.payload), (Value{{"a", 1}}));
  }
  // The exact name works in the same table, which proves that the refusals above come from the
  // names and not from a failed registration.
  auto call = make_call("get_flow_view");
  EXPECT_EQ(run(dispatcher, *call), "ok true");
  EXPECT_EQ(command_not_found("Get_Flow_View"), "command `Get_Flow_View` not found");
}

TEST_F(DispatchTest, SyncCommandsAnswerOnceOnTheCallingThreadBeforeReturning) {
  // A default-constructed id equals no running thread, so the comparison at the end also fails if
  // the handler never ran.
  std::thread::id ran_on;
  CommandTable table;
  table.add_sync("close_settings", [&] { ran_on = std::this_thread::get_id(); });
  Dispatcher dispatcher(std::move(table), runtime, &state);

  auto call = make_call("close_settings");
  ASSERT_TRUE(dispatcher.dispatch_command(call->invocation));
  // The count is read before any wait. Reading it after wait() would no longer show that the
  // answer was there when dispatch returned.
  EXPECT_EQ(call->responder->count(), 1u);
  EXPECT_EQ(show(call->responder->wait()), "ok null");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// One command with a required and an optional argument shows every reading rule.
TEST_F(DispatchTest, ArgumentsFollowTheRequiredAndOptionalRules) {
  CommandTable table;
  table.add_sync(
      "resume_flow_recovery",
      [](std::uint64_t session, std::optional<std::string> source) {
        // "none" makes an absent source visible in the answer: session 5 without a source gives
        // "5/none", with "bar" it gives "5/bar".
        return std::to_string(session) + "/" + source.value_or("none");
      },
      arg::required<std::uint64_t>("sessionId"), arg::optional<std::string>("source"));
  Dispatcher dispatcher(std::move(table), runtime, &state);

  // Shared by three rows below: an empty object, a key in the wrong case, and a null payload,
  // which is treated like an object without keys.
  const std::string missing =
      "error invalid argument `sessionId` of command `resume_flow_recovery`: command "
      "`resume_flow_recovery` is missing the required key `sessionId`";
  // The expected text borrows the JSON reader's own message, so the table checks how the
  // dispatcher wraps it without repeating the wording for each bad value.
  const auto reader_says = [](const Value& v) {
    return "error invalid argument `sessionId` of command `resume_flow_recovery`: " +
           json::read<std::uint64_t>(v).error().message;
  };
  // One payload and the full text that the command must answer to it.
  struct Case {
    Value args;
    std::string answer;
  };
  // Null is the case to watch: for the required key it is a value that the reader rejects, for the
  // optional key it counts as absent. Neither "5" nor 1.5 is converted to a number that fits, and
  // the unknown key "extra" is ignored.
  for (const auto& [args, answer] : std::vector<Case>{
           {Value::object(), missing},
           {Value{{"sessionid", 5}}, missing},
           {Value{{"sessionId", nullptr}}, reader_says(nullptr)},
           {Value{{"sessionId", -1}}, reader_says(-1)},
           {Value{{"sessionId", "5"}}, reader_says("5")},
           {Value{{"sessionId", 1.5}}, reader_says(1.5)},
           {Value{{"sessionId", 5}}, "ok \"5/none\""},
           {Value{{"sessionId", 5}, {"source", nullptr}}, "ok \"5/none\""},
           {Value{{"sessionId", 5}, {"source", "bar"}}, "ok \"5/bar\""},
           {Value{{"sessionId", 5}, {"source", "bar"}, {"extra", {1, 2}}}, "ok \"5/bar\""},
           {Value{{"sessionId", 5}, {"source", 7}},
            "error invalid argument `source` of command `resume_flow_recovery`: " +
                json::read<std::string>(Value(7)).error().message},
           {Value(nullptr), missing},
       }) {
    auto call = make_call("resume_flow_recovery", args);
    EXPECT_EQ(run(dispatcher, *call), answer) << args.dump();
    EXPECT_EQ(call->responder->count(), 1u);
  }
  // Since the rows take their wording from the reader, a changed text would go unnoticed there.
  // This line pins the null case, and with it the difference from the missing-key message.
  EXPECT_THAT(reader_says(nullptr), HasSubstr("invalid type: null"));
}

TEST_F(DispatchTest, OnlyTheFirstBadArgumentIsReportedAndTheHandlerDoesNotRun) {
  // Atomic because the async command would count from a worker thread while the test thread reads.
  std::atomic<int> calls = 0;
  CommandTable table;
  // Both forms share this handler and the same readers, so the loop holds sync and async commands
  // to one rule.
  const auto handler = [&](std::vector<std::string>, std::optional<bool>) { ++calls; };
  table.add_sync("detect_hotkey_conflicts_cmd", handler,
                 arg::required<std::vector<std::string>>("scenarios"),
                 arg::optional<bool>("settings"));
  table.add_async("detect_async", handler, arg::required<std::vector<std::string>>("scenarios"),
                  arg::optional<bool>("settings"));
  Dispatcher dispatcher(std::move(table), runtime, &state);

  for (std::string name : {"detect_hotkey_conflicts_cmd", "detect_async"}) {
    // Both values are wrong here. Readers are applied in the order they were registered, so
    // `scenarios` is named and `settings` is not mentioned.
    auto both = make_call(name, Value{{"scenarios", 3}, {"settings", "x"}});
    EXPECT_THAT(run(dispatcher, *both), HasSubstr("invalid argument `scenarios` of command `" +
                                                  name + "`: invalid type: integer `3`"));
    // With a valid first argument the reading goes on to the second, whose error is now the one
    // reported.
    auto second = make_call(name, Value{{"scenarios", {"a"}}, {"settings", "x"}});
    EXPECT_THAT(run(dispatcher, *second), HasSubstr("invalid argument `settings`"));
    EXPECT_EQ(both->responder->count(), 1u);
    EXPECT_EQ(second->responder->count(), 1u);
  }
  // Four calls were refused, two for each form, and all of them have answered by now, so a handler
  // that ran despite the error would show in this number.
  EXPECT_EQ(calls, 0);
}

TEST_F(DispatchTest, RawBytesAreRefusedWhereAKeyIsRead) {
  CommandTable table;
  table.add_sync(
      "history_delete", [](std::string id) { return id; }, arg::required<std::string>("entryId"));
  table.add_sync("get_os_locale", [] { return std::string("ru"); });
  table.add_sync(
      "get_flow_view", [](app_state::AppState&) {}, arg::state());
  Dispatcher dispatcher(std::move(table), runtime, &state);

  // The refusal depends on the command reading a key, not on what the bytes contain: a byte
  // payload has no keys to look up.
  auto bytes = make_call("history_delete", shell::Bytes{1, 2, 3});
  EXPECT_EQ(run(dispatcher, *bytes),
            "error invalid argument `entryId` of command `history_delete`: command "
            "`history_delete` expected a JSON value for key `entryId`, but the call sent raw "
            "bytes");
  // Value::array is spelled out to get a JSON array. It is valid JSON but has no keys either, and
  // it gets a different message from raw bytes.
  auto array = make_call("history_delete", Value::array({"x"}));
  EXPECT_THAT(run(dispatcher, *array),
              HasSubstr("invalid argument `entryId` of command `history_delete`: command "
                        "`history_delete` expected its arguments as a JSON object"));
  // Commands that read no key take whatever they are given.
  EXPECT_EQ(run(dispatcher, *make_call("get_os_locale", shell::Bytes{1})), "ok \"ru\"");
  EXPECT_EQ(run(dispatcher, *make_call("get_os_locale", Value::array())), "ok \"ru\"");
  // The state parameter is injected, so this command reads no key and accepts a bare string. Its
  // void handler answers null.
  EXPECT_EQ(run(dispatcher, *make_call("get_flow_view", Value("text"))), "ok null");
}

TEST_F(DispatchTest, InjectedParametersComeFromTheCallAndTheDispatcher) {
  CommandTable table;
  // Readers match the handler's parameters by position, and injected ones can stand beside payload
  // ones. Changing the order of one list means changing the other.
  table.add_sync(
      "round_window_corners",
      [&](app_state::AppState& given, CallingWindow window, runtime::Runtime& rt, double radius) {
        // Comparing addresses shows that the handler works on the very objects given to the
        // dispatcher and not on copies.
        EXPECT_EQ(&given, &state);
        EXPECT_EQ(&rt, &runtime);
        // The payload holds the integer 12, which the f64 reader accepts. The cast back to int
        // keeps the text at "12", since to_string of a double would give "12.000000".
        return window.label + " " + std::to_string(static_cast<int>(radius));
      },
      arg::state(), arg::window(), arg::runtime(), arg::required<double>("radius"));
  table.add_sync(
      "needs_app", [](shell::App&) {}, arg::app());
  Dispatcher dispatcher(std::move(table), runtime, &state);

  auto call = make_call("round_window_corners", Value{{"radius", 12}}, "settings");
  EXPECT_EQ(run(dispatcher, *call), "ok \"settings 12\"");
  // An injected object that is not there becomes an error answer, so the handler is not entered
  // with a reference to nothing.
  EXPECT_EQ(run(dispatcher, *make_call("needs_app")),
            "error command `needs_app` takes `app`, which the application does not provide");

  CommandTable stateless;
  stateless.add_sync(
      "needs_state", [](app_state::AppState&) {}, arg::state());
  // A null state is accepted at construction and matters only once a command asks for it, so
  // commands without a state parameter can still be served.
  Dispatcher without_state(std::move(stateless), runtime, nullptr);
  EXPECT_EQ(run(without_state, *make_call("needs_state")),
            "error command `needs_state` takes `state`, which the application does not provide");
}

TEST_F(DispatchTest, ErrorTextsOfCommandsPassThroughUnchanged) {
  // This text has a structure of its own that has to arrive as written, including the characters
  // outside ASCII.
  const std::string structured = error::err_structured("history.not_found", "Запись не найдена");
  CommandTable table;
  table.add_sync("history_entry",
                 [&]() -> std::expected<int, std::string> { return std::unexpected(structured); });
  table.add_sync("open_settings", []() -> std::expected<void, std::string> {
    // The typed error becomes a string here, inside the command. The dispatcher sees only
    // std::expected with a string error, as in the command above.
    return error::into_ipc(error::Result<void>(std::unexpected(error::AppError::Window("gone"))));
  });
  Dispatcher dispatcher(std::move(table), runtime, &state);

  auto call = make_call("history_entry");
  ASSERT_TRUE(dispatcher.dispatch_command(call->invocation));
  const auto answer = call->responder->wait();
  // An ASSERT, because std::get on the next line would throw if the answer were missing or of
  // another kind.
  ASSERT_TRUE(answer && std::holds_alternative<shell::AnswerError>(*answer));
  // Compared as a JSON value and not through show(): the error must be one JSON string holding the
  // text, neither parsed into an object nor quoted a second time.
  EXPECT_EQ(std::get<shell::AnswerError>(*answer).value, Value(structured));
  EXPECT_EQ(run(dispatcher, *make_call("open_settings")),
            "error " + error::AppError::Window("gone").display());
}

TEST_F(DispatchTest, ResultsAreEncodedAsTheFrontEndReadsThem) {
  CommandTable table;
  table.add_sync("nothing", [] {});
  table.add_sync("flag", [] { return false; });
  table.add_sync("text", [] { return std::string("a\"b"); });
  table.add_sync("absent", [] { return std::optional<std::string>(); });
  table.add_sync("present", [] { return std::optional<std::uint64_t>(7); });
  table.add_sync("triples", [] {
    return std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"d", "e", "f"}};
  });
  // std::map iterates in key order, so "a" comes first in the answer although "b" is written first
  // here.
  table.add_sync("map", [] {
    return std::map<std::string, std::vector<int>>{{"b", {1}}, {"a", {}}};
  });
  // OrderedValue keeps the order of insertion, so "z" stays before "a". The plain Value in
  // "record" sorts its keys instead: "n" is given first but "list" is written first.
  table.add_sync("ordered", [] {
    json::OrderedValue v;
    v["z"] = 1;
    v["a"] = 2;
    return v;
  });
  table.add_sync("record", [] {
    return std::expected<Value, std::string>(Value{{"n", 1}, {"list", Value::array()}});
  });
  // Widened to double, 0.7f would print as 0.699999988079071. The expected "0.7" holds only if the
  // value is written with float precision.
  table.add_sync("float", [] { return 0.7f; });
  table.add_sync("negative", [] { return std::int32_t{-3}; });
  // Bytes are answered as raw bytes and not as a JSON array of numbers, hence the "bytes" prefix
  // in the expected text instead of "ok".
  table.add_sync("history_audio", [] { return shell::Bytes{'R', 'I', 'F', 'F'}; });
  // The byte 0xFF cannot occur in UTF-8, so this string has no valid JSON form.
  table.add_sync("bad_text", [] { return std::string("\xff"); });
  // JSON has no NaN. Unlike the bad text above, it does not fail but is written as null.
  table.add_sync("nan", [] { return std::numeric_limits<double>::quiet_NaN(); });
  Dispatcher dispatcher(std::move(table), runtime, &state);

  struct Case {
    std::string command;
    std::string answer;
  };
  // "bad_text" is left out of these rows because its expected text comes from the JSON writer, and
  // it is checked after the loop.
  for (const auto& [command, answer] : std::vector<Case>{
           {"nothing", "ok null"},
           {"flag", "ok false"},
           {"text", "ok \"a\\\"b\""},
           {"absent", "ok null"},
           {"present", "ok 7"},
           {"triples", "ok [[\"a\",\"b\",\"c\"],[\"d\",\"e\",\"f\"]]"},
           {"map", "ok {\"a\":[],\"b\":[1]}"},
           {"ordered", "ok {\"z\":1,\"a\":2}"},
           {"record", "ok {\"list\":[],\"n\":1}"},
           {"float", "ok 0.7"},
           {"negative", "ok -3"},
           {"history_audio", "bytes RIFF"},
           {"nan", "ok null"},
       }) {
    EXPECT_EQ(run(dispatcher, *make_call(command)), answer) << command;
  }
  // A value that cannot be written becomes a failure with the writer's message.
  const std::string bad = run(dispatcher, *make_call("bad_text"));
  EXPECT_THAT(bad, ::testing::StartsWith("error "));
  EXPECT_EQ(bad, "error " + json::dump_compact(Value("\xff")).error().message);
}

TEST_F(DispatchTest, AsyncCommandsAnswerFromARuntimeTaskAfterDispatchReturned) {
  std::promise<void> released;
  auto gate = released.get_future().share();
  // Written by a worker and read by the test thread, so the id itself has to be atomic.
  std::atomic<std::thread::id> ran_on;
  CommandTable table;
  table.add_async(
      "history_status",
      [&](app_state::AppState& given, runtime::Runtime& rt) -> std::expected<Value, std::string> {
        ran_on = std::this_thread::get_id();
        // The wait is bounded: if the gate is never opened, the command ends with an error answer
        // and the test fails instead of hanging.
        if (gate.wait_for(kLongWait) != std::future_status::ready) {
          return std::unexpected(std::string("never released"));
        }
        // Blocking work goes to the blocking pool and is awaited.
        auto size = rt.spawn_blocking([] { return 42; }).join();
        // The test thread may read none of this directly; the handler checks it itself, and a
        // failed join would show up as size -1 in the answer.
        EXPECT_EQ(&given, &state);
        return Value{{"size", size.value_or(-1)}};
      },
      arg::state(), arg::runtime());
  Dispatcher dispatcher(std::move(table), runtime, &state);

  auto call = make_call("history_status");
  ASSERT_TRUE(dispatcher.dispatch_command(call->invocation));
  // The dispatch returned while the command is still held: it did not run here.
  EXPECT_EQ(call->responder->count(), 0u);
  // Opening the gate must come after the zero count above. The other way round, the command could
  // answer first and the check would fail at random.
  released.set_value();
  EXPECT_EQ(show(call->responder->wait()), "ok {\"size\":42}");
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
  // The responder notes the thread that answered it. It must be the one that ran the handler, so
  // the answer is not handed back to the calling thread.
  EXPECT_EQ(call->responder->thread(), ran_on.load());
  EXPECT_EQ(call->responder->count(), 1u);
}

TEST_F(DispatchTest, ManyAsyncCallsOfOneCommandRunAtOnceAndEachAnswersOnce) {
  CommandTable table;
  table.add_async(
      "get_reasoning_levels", [](std::string model) { return model; },
      arg::required<std::string>("model"));
  Dispatcher dispatcher(std::move(table), runtime, &state);

  // Holds every call until the end, because up to 50 of them are pending at once and their counts
  // are read after the last answer.
  std::vector<std::unique_ptr<Call>> calls;
  // All 50 are dispatched before the first wait, so calls of one command overlap in the queue of a
  // runtime with two workers.
  for (int i = 0; i < 50; ++i) {
    calls.push_back(make_call("get_reasoning_levels", Value{{"model", std::to_string(i)}}));
    ASSERT_TRUE(dispatcher.dispatch_command(calls.back()->invocation));
  }
  for (int i = 0; i < 50; ++i) {
    // Each call sends its own index and must get it back; an answer delivered to the wrong call
    // would show a different number.
    EXPECT_EQ(show(calls[i]->responder->wait()), "ok \"" + std::to_string(i) + "\"");
  }
  runtime.shutdown();
  // Counted after the shutdown, so a second answer that arrives between the wait and the shutdown
  // is included.
  for (const auto& call : calls) EXPECT_EQ(call->responder->count(), 1u);
}

TEST_F(DispatchTest, ChannelsOpenFromTheirReferenceAndKeepTheirOrder) {
  CommandTable table;
  // The handler stores the channel here, which lets the test use it after the command has
  // finished.
  std::shared_ptr<shell::Channel> kept;
  table.add_sync(
      "subscribe_audio_level",
      [&](std::shared_ptr<shell::Channel> channel) { kept = std::move(channel); },
      arg::channel("onAudioLevel", "AudioLevelFrame"));
  table.add_async(
      "install_app_update",
      [](std::string version, std::shared_ptr<shell::Channel> progress) {
        // One task sends all 100 steps before it returns, so they are recorded by the time the
        // answer arrives, and their order can be compared with the loop index.
        for (int i = 0; i < 100; ++i) progress->send(Value{{"step", i}});
        return version;
      },
      arg::required<std::string>("expectedVersion"),
      arg::channel("onProgress", "UpdateInstallProgress"));
  Dispatcher dispatcher(std::move(table), runtime, &state);

  // A channel travels as a string: a fixed prefix followed by its decimal id, here 77. The reader
  // opens the channel through the call and hands the handler the finished object.
  auto subscribe = make_call("subscribe_audio_level", Value{{"onAudioLevel", "__CHANNEL__:77"}});
  EXPECT_EQ(run(dispatcher, *subscribe), "ok null");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->id(), 77u);
  // The channel outlives the answer.
  kept->send(Value{{"level", 0.5}});
  EXPECT_EQ(subscribe->channels.at(77)->messages.size(), 1u);

  // 4294967295 is the largest 32-bit unsigned id. The next number is among the refused references
  // in the following test.
  auto install = make_call("install_app_update", Value{{"expectedVersion", "1.56.0"},
                                                       {"onProgress", "__CHANNEL__:4294967295"}});
  EXPECT_EQ(run(dispatcher, *install), "ok \"1.56.0\"");
  const auto& messages = install->channels.at(4294967295u)->messages;
  ASSERT_EQ(messages.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(messages[i].at("step"), i);
}

TEST_F(DispatchTest, MalformedChannelReferencesAreArgumentErrors) {
  CommandTable table;
  table.add_sync(
      "subscribe_audio_level", [](std::shared_ptr<shell::Channel>) {},
      arg::channel("onAudioLevel", "AudioLevelFrame"));
  Dispatcher dispatcher(std::move(table), runtime, &state);

  // The id must be plain digits directly after the prefix: empty, non-digit, signed and
  // space-padded ids are refused, as are a prefix in lower case, a number one past the 32-bit
  // range, and values that are not strings.
  for (const Value& reference :
       {Value("__CHANNEL__:"), Value("__CHANNEL__:x"), Value("__channel__:1"),
        Value("__CHANNEL__:-1"), Value("__CHANNEL__:+1"), Value("__CHANNEL__:1 "),
        Value("__CHANNEL__:4294967296"), Value(5), Value(nullptr), Value::object()}) {
    auto call = make_call("subscribe_audio_level", Value{{"onAudioLevel", reference}});
    EXPECT_THAT(run(dispatcher, *call),
                HasSubstr("error invalid argument `onAudioLevel` of command "
                          "`subscribe_audio_level`: "))
        << reference.dump();
    // The reference is parsed before anything is opened, so a malformed one leaves no channel
    // behind.
    EXPECT_TRUE(call->opened.empty()) << reference.dump();
  }
  EXPECT_THAT(run(dispatcher, *make_call("subscribe_audio_level")),
              HasSubstr("is missing the required key `onAudioLevel`"));

  auto refused = make_call("subscribe_audio_level", Value{{"onAudioLevel", "__CHANNEL__:3"}});
  // This reference is well formed, but the opener returns null. That must end as an answer naming
  // the channel, not as a null pointer passed to the handler.
  refused->invocation.open_channel = [](std::uint32_t) {
    return std::shared_ptr<shell::Channel>();
  };
  EXPECT_THAT(run(dispatcher, *refused), HasSubstr("channel 3 cannot be opened"));
}

TEST_F(DispatchTest, AHandlerThatThrowsStillAnswersOnce) {
  CommandTable table;
  // The return type is written out because a lambda that only throws would otherwise be deduced as
  // void.
  table.add_sync("sync_throws", []() -> int { throw std::runtime_error("boom"); });
  table.add_async("async_throws", []() -> int { throw std::runtime_error("bang"); });
  Dispatcher dispatcher(std::move(table), runtime, &state);

  auto sync = make_call("sync_throws");
  // The exception's what() text is placed behind the command name, and the caller gets an ordinary
  // error answer.
  EXPECT_EQ(run(dispatcher, *sync), "error command `sync_throws` failed: boom");
  auto async = make_call("async_throws");
  EXPECT_EQ(run(dispatcher, *async), "error command `async_throws` failed: bang");
  runtime.shutdown();
  EXPECT_EQ(sync->responder->count(), 1u);
  EXPECT_EQ(async->responder->count(), 1u);
}

TEST_F(DispatchTest, AnAsyncCallAfterShutdownIsAnsweredWithAnError) {
  std::atomic<bool> ran = false;
  CommandTable table;
  table.add_async("history_clear", [&] { ran = true; });
  Dispatcher dispatcher(std::move(table), runtime, &state);
  // The shutdown comes before the dispatch, so no task can be started for the call.
  runtime.shutdown();

  auto call = make_call("history_clear");
  // run() also expects dispatch_command to return true: the name is known, so the call is taken
  // over and answered with an error instead of being left to the shell.
  EXPECT_EQ(run(dispatcher, *call),
            "error command `history_clear` was not run: the application is shutting down");
  EXPECT_EQ(call->responder->count(), 1u);
  EXPECT_FALSE(ran);
}

TEST_F(DispatchTest, TheTableRefusesASecondCommandOfOneName) {
  CommandTable table;
  EXPECT_TRUE(table.add_sync("get_os_locale", [] { return std::string("first"); }));
  // Names are unique across both forms. The refused add changes nothing, as the form and the
  // answer "first" below confirm.
  EXPECT_FALSE(table.add_async("get_os_locale", [] { return std::string("second"); }));
  EXPECT_TRUE(table.add_async("get_audio_devices_cmd", [] {}));
  // Names come back in the order they were added; sorted, the audio command would stand first.
  EXPECT_EQ(table.names(), (std::vector<std::string>{"get_os_locale", "get_audio_devices_cmd"}));
  EXPECT_EQ(table.form_of("get_os_locale"), Form::Sync);
  EXPECT_EQ(table.form_of("get_audio_devices_cmd"), Form::Async);
  EXPECT_EQ(table.form_of("GET_OS_LOCALE"), std::nullopt);

  Dispatcher dispatcher(std::move(table), runtime, &state);
  EXPECT_EQ(run(dispatcher, *make_call("get_os_locale")), "ok \"first\"");
}

TEST_F(DispatchTest, EveryParameterReaderDescribesItselfInTheSignature) {
  CommandTable table;
  // The handler has five parameters but its signature lists four, since the runtime is left out.
  // That is why `variant` is found at index 3 further down.
  table.add_async(
      "history_audio",
      [](shell::App&, app_state::AppState&, runtime::Runtime&, std::string,
         std::optional<std::string>) { return shell::Bytes{}; },
      arg::app(), arg::state(), arg::runtime(), arg::required<std::string>("entryId"),
      arg::optional<std::string>("variant"));
  // Both wrappers vanish from the described result: expected<optional<Bytes>, string> is shown
  // simply as "bytes".
  table.add_sync(
      "browse_flow_scenario",
      [](CallingWindow, std::int32_t, std::optional<std::uint64_t>, std::vector<bool>,
         std::uint32_t, std::optional<double>,
         bool) -> std::expected<std::optional<shell::Bytes>, std::string> { return std::nullopt; },
      arg::window(), arg::required<std::int32_t>("direction"),
      arg::optional<std::uint64_t>("sessionId"), arg::required<std::vector<bool>>("flags"),
      arg::required<std::uint32_t>("days"), arg::optional<double>("radius"),
      arg::required<bool>("on"));
  // The pending readers pass the handler plain JSON values, yet the signature shows the type names
  // given to them as text. A handler returning void is described as "json".
  table.add_sync(
      "open_models_dir_cmd",
      [](json::Value, std::optional<json::Value>, std::shared_ptr<shell::Channel>) {},
      arg::required("kind", arg::pending_enumeration("ModelsDirKind")),
      arg::optional("expected", arg::pending_list("SettingDiff")),
      arg::channel("onFrame", "MicDiagnosticFrame"));
  // There are no readers and no real body, so the template argument alone supplies the result type
  // "bytes" for the signature.
  table.add_sync("history_status", unavailable<shell::Bytes>("history_status"));

  struct Case {
    std::string name;
    std::string signature;
  };
  for (const auto& [name, signature] : std::vector<Case>{
           // Our runtime injection is left out.
           {"history_audio", "async (app; state; entryId: text; variant: text, opt.) -> bytes"},
           {"browse_flow_scenario",
            "sync (window; direction: i32; sessionId: u64, opt.; flags: list of bool; days: "
            "u32; radius: f64, opt.; on: bool) -> bytes"},
           {"open_models_dir_cmd",
            "sync (kind: ModelsDirKind; expected: list of SettingDiff, opt.; onFrame: channel of "
            "MicDiagnosticFrame) -> json"},
           {"history_status", "sync () -> bytes"},
       }) {
    const auto found = table.signature(name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(describe(*found), signature);
  }
  // Dereferenced without a check, because the ASSERT in the loop has already ended the test if
  // this signature were missing.
  const auto audio = *table.signature("history_audio");
  ASSERT_EQ(audio.params.size(), 4u);
  EXPECT_EQ(audio.params[0], (ParamInfo{ParamKind::App, "app", "", false}));
  EXPECT_EQ(audio.params[3], (ParamInfo{ParamKind::Payload, "variant", "text", true}));
  EXPECT_EQ(table.signature("open_models_dir_cmd")->params[2].kind, ParamKind::Channel);
  EXPECT_EQ(table.signature("History_Audio"), std::nullopt);
}

TEST_F(DispatchTest, StandInReadersCheckOnlyTheJsonKindAndRowsWithoutBodiesSaySo) {
  CommandTable table;
  // The readers still run in front of a body that is not available, so a bad argument is reported
  // first and "not available yet" appears only when all of them pass.
  table.add_async("history_copy", unavailable("history_copy"),
                  arg::required("target", arg::pending_record("CopyTarget")),
                  arg::optional("kind", arg::pending_enumeration("ModelsDirKind")),
                  arg::optional("expected", arg::pending_list("SettingDiff")));
  Dispatcher dispatcher(std::move(table), runtime, &state);

  const std::string prefix = "error invalid argument `";
  struct Case {
    Value args;
    std::string answer;
  };
  // A record may be an object or an array and its fields are not looked at, so {} and [1,2] both
  // pass as CopyTarget. An enumeration may be a string or an object, and a list must be an array.
  for (const auto& [args, answer] : std::vector<Case>{
           {Value{{"target", Value::object()}},
            "error command `history_copy` is not available yet"},
           {Value{{"target", {1, 2}}, {"kind", "llm"}, {"expected", Value::array()}},
            "error command `history_copy` is not available yet"},
           {Value{{"target", Value::object()}, {"kind", {{"stt", nullptr}}}},
            "error command `history_copy` is not available yet"},
           {Value{{"target", "x"}},
            prefix + "target` of command `history_copy`: invalid type: string \"x\", expected "
                     "struct CopyTarget"},
           {Value{{"target", Value::object()}, {"kind", 3}},
            prefix + "kind` of command `history_copy`: invalid type: integer `3`, expected "
                     "string or map"},
           {Value{{"target", Value::object()}, {"expected", Value::object()}},
            prefix + "expected` of command `history_copy`: invalid type: map, expected a "
                     "sequence"},
       }) {
    auto call = make_call("history_copy", args);
    EXPECT_EQ(run(dispatcher, *call), answer) << args.dump();
  }
  EXPECT_EQ(not_available("get_flow_view"), "command `get_flow_view` is not available yet");
}

TEST_F(DispatchTest, TheInvokeHandlerKeepsTheTableAlive) {
  shell::InvokeHandler handler;
  {
    CommandTable table;
    table.add_async("get_llm_stats", [] { return Value{{"calls", Value::array()}}; });
    // The temporary Dispatcher is gone after this statement and the table was moved into it, so
    // the handler must own the commands itself. It still relies on the fixture's runtime and
    // state, which outlive it.
    handler = Dispatcher(std::move(table), runtime, &state).invoke_handler();
  }
  auto call = make_call("get_llm_stats");
  ASSERT_TRUE(handler(call->invocation));
  EXPECT_EQ(show(call->responder->wait()), "ok {\"calls\":[]}");
  auto unknown = make_call("get_llm_statistics");
  // The false result for unknown names passes through the handler as well, so the shell can tell
  // that the call was not taken.
  EXPECT_FALSE(handler(unknown->invocation));
}

}  // namespace dispatch_test
}  // namespace parlix::commands
