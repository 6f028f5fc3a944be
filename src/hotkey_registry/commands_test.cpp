/*
 * Sends the hotkey commands through a real dispatcher, as the settings window would, and checks
 * the text of the answers. Each call builds a fresh command table, dispatches one invocation and
 * blocks on a future until its responder is answered. This covers argument reading and the answer
 * format along with the effects on the capture and the hotkeys.
 */
#include "hotkey_registry/commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "hotkey_capture/session.hpp"
#include "hotkey_registry/test_support.hpp"
#include "platform/shell/invoke.hpp"

namespace parlix::hotkey_registry {
namespace commands_test {

using namespace std::chrono_literals;

// Turns the responder's callback into a future, so that a test can wait for a command that answers
// from another thread.
class OneAnswer : public shell::Responder {
 public:
  void respond(shell::Answer answer) override {
    // A promise takes a value only once and throws on a second; the exchange drops later answers
    // instead.
    if (!answered_.exchange(true)) promise_.set_value(std::move(answer));
  }
  std::future<shell::Answer> future() { return promise_.get_future(); }

 private:
  std::atomic<bool> answered_{false};
  std::promise<shell::Answer> promise_;
};

class HotkeyCommands : public testing::HotkeyFixture {
 protected:
  void TearDown() override {
    // Ends a capture that a test left running, before the app and state it uses go away.
    hotkey_capture::shutdown();
    HotkeyFixture::TearDown();
  }

  // The answer's JSON text, or "error: <value>".
  std::string call(std::string command, nlohmann::json args) {
    commands::CommandTable table;
    register_commands(table);
    hotkey_capture::register_commands(table);
    commands::Dispatcher dispatcher(std::move(table), runtime_, &state_);
    auto responder = std::make_shared<OneAnswer>();
    // Taken before the dispatch, and only once, since a promise hands out a single future.
    auto answer = responder->future();
    shell::Invocation invocation{
        std::move(command), json::Value(std::move(args)), "settings", &app_, responder, {}};
    EXPECT_TRUE(dispatcher.dispatch_command(invocation));
    // Longer than the 5 s that starting a capture may wait for its tap, so a slow start still gets
    // to answer.
    if (answer.wait_for(20s) != std::future_status::ready) return "no answer";
    const auto got = answer.get();
    if (const auto* text = std::get_if<shell::AnswerJson>(&got)) return text->text;
    if (const auto* error = std::get_if<shell::AnswerError>(&got)) {
      return "error: " + error->value.dump();
    }
    return "bytes";
  }

  static nlohmann::json scenario_with_json(std::string id, std::string title, std::string hotkey) {
    return nlohmann::json{
        {"id", id}, {"title", title}, {"icon", "mic"}, {"hotkey", hotkey}, {"kind", "voice"}};
  }
};

TEST_F(HotkeyCommands, ConflictsAreAnsweredAsTriplesWithTheSettingsOrWithout) {
  const nlohmann::json scenarios = {scenario_with_json("a", "Alpha", "F5"),
                                    scenario_with_json("b", "Beta", "F5")};
  EXPECT_EQ(call("detect_hotkey_conflicts_cmd", {{"scenarios", scenarios}}),
            R"([["F5","Alpha","Beta"]])");

  const nlohmann::json one = {scenario_with_json("a", "Alpha", "F5")};
  // A null settings value counts as absent, and a single scenario has nothing to clash with.
  EXPECT_EQ(call("detect_hotkey_conflicts_cmd", {{"scenarios", one}, {"settings", nullptr}}), "[]");
  // With settings the recording hotkey takes part too: F5 now clashes with Alpha, and the
  // settings' action is named first.
  EXPECT_EQ(call("detect_hotkey_conflicts_cmd",
                 {{"scenarios", one}, {"settings", {{"recordingHotkey", "F5"}}}}),
            R"([["F5","Open voice scenarios","Alpha"]])");
}

TEST_F(HotkeyCommands, MalformedArgumentsNameTheScenariosFirst) {
  const auto answer =
      call("detect_hotkey_conflicts_cmd", {{"scenarios", 5}, {"settings", "not settings"}});
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  EXPECT_NE(answer.find("`scenarios`"), std::string::npos) << answer;
}

TEST_F(HotkeyCommands, CaptureStartsAndStopsThroughItsCommands) {
  EXPECT_EQ(call("start_hotkey_capture", {{"allowModifierOnly", true}}), "null");
  EXPECT_TRUE(hotkey_capture::running());
  EXPECT_EQ(call("stop_hotkey_capture", nlohmann::json::object()), "null");
  EXPECT_FALSE(hotkey_capture::running());
  // With no capture left to stop, the command still answers null.
  EXPECT_EQ(call("stop_hotkey_capture", nlohmann::json::object()), "null");
}

TEST_F(HotkeyCommands, ReregisteringWhilePausedAnswersNullAndChangesNothing) {
  auto settings = testing::no_hotkeys();
  settings.recording_hotkey = "Ctrl+K";
  store(settings, {});
  **state_.hotkeys_paused.lock() = true;
  // Ctrl+K is in the stored settings, so an empty call list shows that the pause, not a lack of
  // hotkeys, held the registration back.
  EXPECT_EQ(call("reregister_hotkeys", nlohmann::json::object()), "null");
  EXPECT_TRUE(plugin_->calls().empty());
}

}  // namespace commands_test
}  // namespace parlix::hotkey_registry
