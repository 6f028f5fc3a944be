// The outcomes of delivering a scenario's result on a private desktop: into the GTK fixture
// through the desktop's keys and clipboard, or onto the clipboard that another program reads
// back, each with what the front end is told, the history run and the usage statistics file.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapters/adapters.hpp"
#include "commands/command_table.hpp"
#include "commands/testing/recording_call.hpp"
#include "flow_desktop_fixture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::flow {
namespace delivery_desktop_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;
using testing::FlowOnX;

constexpr std::string_view kUsersClipboard = "the user's own text, «до диктовки»";

// The desktop's front application without the right to post keys.
class UntrustedPlatform final : public adapters::PlatformLike {
 public:
  std::string get_frontmost_app() const override { return desktop_.get_frontmost_app(); }
  adapters::AppTarget get_frontmost_target() const override {
    return desktop_.get_frontmost_target();
  }
  void cg_copy() const override { desktop_.cg_copy(); }
  std::expected<std::optional<adapters::PrimaryRestore>, std::string> cg_paste() const override {
    return desktop_.cg_paste();
  }
  bool check_accessibility() const override { return false; }
  bool request_accessibility() const override { return false; }
  bool secure_input_active() const override { return desktop_.secure_input_active(); }
  std::uint64_t modifier_flags() const override { return desktop_.modifier_flags(); }
  std::expected<std::vector<std::uint32_t>, std::string> keys_down() const override {
    return desktop_.keys_down();
  }
  std::expected<std::optional<std::string>, std::string> front_selection_text() const override {
    return desktop_.front_selection_text();
  }

 private:
  adapters::ShellPlatform desktop_;
};

class DeliveryOnX : public FlowOnX {
 protected:
  // The scenario's row of the usage statistics file, null without one.
  nlohmann::json usage_row(const std::string& scenario_id) const {
    const std::string text = parlix::testing::read_file(dir_ / "scenario_usage_stats.json");
    if (text.empty()) return nullptr;
    const nlohmann::json data = nlohmann::json::parse(text);
    for (const auto& row : data.at("hourly")) {
      if (row.at("scenarioId") == scenario_id) return row;
    }
    return nullptr;
  }
};

TEST_F(DeliveryOnX, EachOutcomeReachesTheUserTheHistoryAndTheStatistics) {
  constexpr std::string_view kText = "привет, мир";
  struct Case {
    std::string name;
    bool typing;
    bool trusted;
    scenarios::PipelineOutput output;
    // What the front end is told: the notification's outcome and error code, or the session's
    // error code when it failed.
    std::optional<std::string> notified;
    std::optional<std::string> code;
    std::optional<std::string> failed;
    // The fixture's text and the clipboard afterwards.
    std::string fixture_text;
    std::string clipboard;
    history::RunStatus status;
    // The usage statistics column counted; none while the failed session keeps its record.
    std::optional<std::string> counted;
  };
  const std::string text(kText);
  const std::string users(kUsersClipboard);
  const std::vector<Case> cases = {
      {"typed", true, true, scenarios::PipelineOutput::Insert, std::nullopt, std::nullopt,
       std::nullopt, text, users, history::RunStatus::Typed, "dispatchedCount"},
      {"pasted", false, true, scenarios::PipelineOutput::Insert, std::nullopt, std::nullopt,
       std::nullopt, text, users, history::RunStatus::Dispatched, "dispatchedCount"},
      {"clipboard", false, true, scenarios::PipelineOutput::Clipboard, "clipboard", std::nullopt,
       std::nullopt, "", text, history::RunStatus::Clipboard, "successCount"},
      {"clipboard_fallback", false, false, scenarios::PipelineOutput::Insert, "clipboard_fallback",
       "permission.accessibility_missing", std::nullopt, "", text,
       history::RunStatus::ClipboardFallback, "clipboardFallbackCount"},
      {"typing_failed", true, false, scenarios::PipelineOutput::Insert, std::nullopt, std::nullopt,
       "permission.accessibility_missing_typing", "", users, history::RunStatus::Failed,
       std::nullopt},
  };
  const auto untrusted = std::make_shared<UntrustedPlatform>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(configure(c.typing));
    state_.output_platform = c.trusted ? nullptr : untrusted;
    ASSERT_NO_FATAL_FAILURE(start_fixture());
    ASSERT_NO_FATAL_FAILURE(xclip_in("clipboard", users));
    seams_.log->clear();

    scenarios::Scenario scenario = scenario_runner::testing::scenario_of({});
    scenario.id = c.name;
    scenario.pipeline.output = c.output;
    const std::uint64_t id = running(scenario, text);
    ASSERT_TRUE(drive_flow(app_, state_, id, 1));

    const auto sent = app_.events().emitted("flow-output-notification");
    if (c.notified) {
      ASSERT_EQ(sent.size(), 1U);
      const auto payload = nlohmann::json::parse(sent[0].payload);
      EXPECT_EQ(payload.at("outcome"), *c.notified);
      if (c.code) {
        EXPECT_EQ(nlohmann::json::parse(payload.at("error").get<std::string>()).at("code"),
                  *c.code);
      } else {
        EXPECT_TRUE(payload.at("error").is_null());
      }
    } else {
      EXPECT_TRUE(sent.empty());
    }
    if (c.failed) {
      const FlowView view = *current_flow_view(state_);
      EXPECT_EQ(view.phase, FlowPhase::Error);
      EXPECT_EQ(view.errorCode, *c.failed);
    } else {
      EXPECT_FALSE(session_active());
    }
    if (c.typing && c.trusted) {
      EXPECT_EQ(seams_.log->calls().back(), "hide");
    }
    if (!c.fixture_text.empty()) {
      EXPECT_TRUE(fixture_.wait_for_text(c.fixture_text)) << fixture_.text();
    } else {
      EXPECT_EQ(fixture_.text(), "");
    }
    EXPECT_TRUE(eventually([&] { return xclip_out("clipboard") == c.clipboard; }))
        << xclip_out("clipboard");

    const auto entry = history_entry();
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->runs.size(), 1U);
    EXPECT_EQ(entry->runs[0].status, c.status);
    if (c.failed) {
      EXPECT_EQ(entry->runs[0].errorCode, *c.failed);
    } else {
      EXPECT_EQ(entry->runs[0].result, text);
    }

    const nlohmann::json row = usage_row(c.name);
    if (c.counted) {
      ASSERT_TRUE(row.is_object());
      EXPECT_EQ(row.at("requestCount"), 1);
      EXPECT_EQ(row.at(*c.counted), 1);
    } else {
      EXPECT_TRUE(row.is_null()) << row.dump();
    }

    (void)clear_flow_session(state_, std::nullopt);
    fixture_.stop();
    ASSERT_TRUE(history_.handle.clear());
    app_.events().clear();
  }
}

TEST_F(DeliveryOnX, EscapeDuringTheTypingStopsItWithWhatWasTyped) {
  constexpr std::string_view kLong = "abcdefghijklmnopqrstuvwyz0123456789abcdefghijklmnopqrstuvwyz";
  ASSERT_NO_FATAL_FAILURE(configure(true));
  ASSERT_NO_FATAL_FAILURE(start_fixture());
  ASSERT_NO_FATAL_FAILURE(xclip_in("clipboard", std::string(kUsersClipboard)));
  scenarios::Scenario scenario = scenario_runner::testing::scenario_of({});
  const std::uint64_t id = running(scenario, std::string(kLong));
  spawn_drive_flow(app_, id);
  // The user presses Escape once ten characters are in.
  ASSERT_TRUE(eventually([&] {
    const auto view = current_flow_view(state_);
    return view && view->typingProgress && view->typingProgress->typed >= 10;
  }));
  xdotool({"key", "Escape"});
  // The session ends before the user is told.
  ASSERT_TRUE(
      eventually([&] { return !app_.events().emitted("flow-output-notification").empty(); }));
  EXPECT_FALSE(session_active());
  const auto sent = app_.events().emitted("flow-output-notification");
  ASSERT_EQ(sent.size(), 1U);
  const auto payload = nlohmann::json::parse(sent[0].payload);
  EXPECT_EQ(payload.at("outcome"), "typing_stopped");
  const auto error = nlohmann::json::parse(payload.at("error").get<std::string>());
  EXPECT_EQ(error.at("code"), "output.typing_stopped");
  const std::string typed = error.at("params").at("typed");
  EXPECT_EQ(error.at("params").at("total"), std::to_string(kLong.size()));
  const std::size_t count = std::stoul(typed);
  EXPECT_GE(count, 10U);
  EXPECT_LT(count, kLong.size());
  // What reached the application is a prefix of what was counted: while Escape is down its key
  // grab takes the keyboard, so the one or two keys sent before the typing saw the stop go to
  // the grab, not to the application.
  ASSERT_TRUE(eventually([&] { return fixture_.text().size() >= 10; })) << fixture_.text();
  const std::string arrived = fixture_.text();
  EXPECT_TRUE(kLong.starts_with(arrived)) << arrived;
  EXPECT_LE(arrived.size(), count);
  EXPECT_FALSE(fixture_.pressed("Escape"));
  EXPECT_EQ(xclip_out("clipboard"), kUsersClipboard);

  const auto entry = history_entry();
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->runs.size(), 1U);
  EXPECT_EQ(entry->runs[0].status, history::RunStatus::TypingStopped);
  EXPECT_EQ(entry->runs[0].errorCode, std::nullopt);
}

// The record bar's unprocessed insert while a step runs, as the front end calls it: the raw
// transcript reaches the front application and the answer is the flow view after it.
TEST_F(DeliveryOnX, TheUnprocessedInsertDeliversTheRawTranscriptIntoTheFrontWindow) {
  constexpr std::string_view kRaw = "сырой текст без обработки";
  ASSERT_NO_FATAL_FAILURE(configure(false));
  ASSERT_NO_FATAL_FAILURE(start_fixture());
  ASSERT_NO_FATAL_FAILURE(xclip_in("clipboard", std::string(kUsersClipboard)));
  const std::uint64_t id = running(
      scenario_runner::testing::scenario_of({scenario_runner::testing::llm_step("{{input}}")}),
      std::string(kRaw));
  {
    auto flow = state_.flow_controller.lock();
    FlowData& data = *(*flow)->active->data_mut();
    data.processor_index = 0;
    data.processor_count = 1;
  }

  commands::Dispatcher dispatcher(commands::build_command_table(), runtime_, &state_);
  auto call = commands::testing::make_call("insert_transcription_without_processing",
                                           json::Value{{"sessionId", id}}, "main", &app_);
  ASSERT_TRUE(dispatcher.dispatch_command(call->invocation));
  const std::string answer = commands::testing::show(call->responder->wait());
  ASSERT_TRUE(answer.starts_with("ok {")) << answer;
  EXPECT_TRUE(fixture_.wait_for_text(std::string(kRaw))) << fixture_.text();
  EXPECT_FALSE(session_active());
  EXPECT_EQ(app_.events().emitted("flow-output-notification").size(), 1U);
  // The paste went through the clipboard and gave the user's text back.
  EXPECT_TRUE(eventually([&] { return xclip_out("clipboard") == kUsersClipboard; }))
      << xclip_out("clipboard");
}

}  // namespace delivery_desktop_test
}  // namespace parlix::flow
