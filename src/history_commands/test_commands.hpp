#pragma once

// Fixtures of the history command tests: a real history owner over a temporary store seeded
// with entries before it opens, the changes it reports as "history-changed" payloads, and the
// application's command table behind the real dispatcher.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatch.hpp"
#include "commands/testing/recording_call.hpp"
#include "history/entry_id.hpp"
#include "history/handle.hpp"
#include "history/model.hpp"
#include "history/store.hpp"
#include "history/test_entries.hpp"
#include "history/test_owner.hpp"
#include "json/json.hpp"
#include "platform/shell/invoke.hpp"

namespace parlix::history_commands::testing {

// The owner's clock: every fixture entry started shortly before it.
inline constexpr std::int64_t kNow = 1'700'000'000'000;
inline constexpr std::int64_t kDay = 86'400'000;

// A sealed entry of the dictation `n`, `n` seconds before kNow, with its own transcript as the
// live recognition "r1" ("запись n") when it keeps text.
inline history::HistoryEntry fixture_entry(std::uint32_t n, bool text = true) {
  history::HistoryEntry entry = history::testing::bare_entry();
  entry.startedAtMs = kNow - std::int64_t{n} * 1000;
  entry.id = history::EntryId::compose(entry.startedAtMs, n);
  entry.stoppedAtMs = entry.startedAtMs + 500;
  entry.durationMs = 500;
  entry.stored = history::StoredKinds{.audio = false, .text = text};
  entry.live = history::LiveState{.status = history::EntryStatus::Done, .sealed = true};
  if (text) {
    history::Recognition r = history::testing::test_recognition();
    r.id = "r1";
    r.text = "запись " + std::to_string(n);
    r.rawText = r.text;
    entry.recognitions.push_back(std::move(r));
  }
  return entry;
}

// A history owner for `state`, over a store that the test fills before start().
class SeededHistory {
 public:
  SeededHistory(app_state::AppState& state, std::filesystem::path root)
      : state_(state), root_(std::move(root)) {}
  ~SeededHistory() { stop(); }
  SeededHistory(const SeededHistory&) = delete;
  SeededHistory& operator=(const SeededHistory&) = delete;

  // Written as the store writes it; with samples the entry gets its audio.wav.
  void seed(history::HistoryEntry entry, std::optional<std::vector<float>> samples = std::nullopt) {
    if (samples) entry.stored.audio = true;
    std::optional<std::span<const float>> audio;
    if (samples) audio = std::span<const float>(*samples);
    ASSERT_TRUE(history::store::create(root_, entry, audio)) << entry.id.text();
  }
  std::filesystem::path dir(const history::EntryId& id) const {
    return history::store::entry_dir(root_, id);
  }

  void start(bool enabled = true) {
    owner_.handle.start(root_, policy(enabled), changes_.callback(),
                        owner_.options([] { return kNow; }));
    state_.history = owner_.handle;
    ASSERT_TRUE(owner_.handle.flush(std::chrono::seconds(30)));
  }
  void set_enabled(bool enabled) {
    ASSERT_TRUE(
        owner_.handle.send(history::HistoryCommand::PolicyChanged{.word = policy(enabled)}));
    ASSERT_TRUE(owner_.handle.flush(std::chrono::seconds(30)));
  }
  void stop() {
    state_.history = history::HistoryHandle();
    owner_.stop();
  }
  // An owner whose thread has ended: every request answers Unavailable.
  void start_stopped() {
    owner_.start_stopped(root_);
    state_.history = owner_.handle;
  }

  // The "history-changed" payloads of the changes reported since the last call.
  std::vector<json::Value> changes() {
    EXPECT_TRUE(owner_.handle.flush(std::chrono::seconds(30)));
    std::vector<json::Value> out;
    for (const auto& id : changes_.take()) {
      out.push_back(json::Value{{"entryId", id ? json::Value(id->text()) : json::Value(nullptr)}});
    }
    return out;
  }

  const history::HistoryHandle& handle() const { return owner_.handle; }

 private:
  static std::uint64_t policy(bool enabled) {
    return history::HistoryPolicy{
        .enabled = enabled, .mode = settings::HistoryMode::TextAndVoice, .retention_days = 30}
        .word();
  }

  app_state::AppState& state_;
  std::filesystem::path root_;
  history::testing::ChangeRecorder changes_;
  // Last: its thread ends before the recorder it reports to.
  history::testing::RunningOwner owner_;
};

// Calls go through the application's command table, as the front end's do.
class CommandCaller {
 public:
  CommandCaller(runtime::Runtime& runtime, app_state::AppState& state, shell::App* app)
      : dispatcher_(commands::build_command_table(), runtime, &state), app_(app) {}

  // "ok <json>", "bytes <bytes>" or "error <text>", as commands::testing::show gives it.
  std::string run(const std::string& command, json::Value args = json::Value::object()) {
    auto call = commands::testing::make_call(command, std::move(args), "settings", app_);
    if (!dispatcher_.dispatch_command(call->invocation)) return "not found";
    return commands::testing::show(call->responder->wait());
  }
  // The JSON of a successful answer; a failure is reported and gives null.
  json::Value ok(const std::string& command, json::Value args = json::Value::object()) {
    const std::string answer = run(command, std::move(args));
    if (!answer.starts_with("ok ")) {
      ADD_FAILURE() << command << ": " << answer;
      return nullptr;
    }
    return json::Value::parse(answer.substr(3));
  }
  // The raw bytes of a successful byte answer.
  shell::Bytes bytes(const std::string& command, json::Value args) {
    auto call = commands::testing::make_call(command, std::move(args), "settings", app_);
    EXPECT_TRUE(dispatcher_.dispatch_command(call->invocation));
    const auto answer = call->responder->wait();
    if (answer) {
      if (const auto* b = std::get_if<shell::AnswerBytes>(&*answer)) return b->bytes;
    }
    ADD_FAILURE() << command << ": " << commands::testing::show(answer);
    return {};
  }

 private:
  commands::Dispatcher dispatcher_;
  shell::App* app_;
};

// The "params" of a re-transcription in English with every option off and no "decodeMode".
inline json::Value retranscribe_params(std::string model_id) {
  return {{"modelId", std::move(model_id)},
          {"language", "en"},
          {"decodeSpeed", 1},
          {"hints", false},
          {"enhancement", false},
          {"vad", false},
          {"postprocess", false},
          {"chunking", false}};
}

// The structured error texts the commands answer with.
inline std::string structured(std::string_view code, std::string_view fallback) {
  return "error " + json::Value{{"code", code}, {"fallback", fallback}}.dump();
}
inline const std::string kNotFound = structured("history.not_found", "History entry not found");
inline const std::string kUnavailable = structured("history.io", "History is unavailable");

}  // namespace parlix::history_commands::testing
