/*
 * Runs real capture sessions against a scripted keyboard and a recording hotkey plugin. Each test
 * begins with Ctrl+K registered, starts a capture, and then types keys, waits or stops it. It
 * checks the emitted payloads and that the hotkey is gone during the capture and back afterwards.
 * The end of a capture happens on its own thread, so that state is polled and not read once.
 */
#include "hotkey_capture/session.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hotkey_capture/capture.hpp"
#include "hotkey_registry/registry.hpp"
#include "hotkey_registry/test_support.hpp"

namespace parlix::hotkey_capture {
namespace session_test {

namespace kb = platform::keyboard;
using namespace std::chrono_literals;
using hotkey_registry::testing::eventually;
using hotkey_registry::testing::no_hotkeys;

constexpr std::uint64_t kLeftCmd = kb::kFlagCommand | 0x8;

// Supplies the registered hotkey and the helpers that read the capture's effects: the pause flag,
// the emitted payloads and the return to normal.
class CaptureSession : public hotkey_registry::testing::HotkeyFixture {
 protected:
  void SetUp() override {
    HotkeyFixture::SetUp();
    // Accelerators only, so that no hotkey tap shares the scripted keyboard with the capture.
    auto settings = no_hotkeys();
    settings.recording_hotkey = "Ctrl+K";
    store(settings, {});
    hotkey_registry::register_all_hotkeys_from_store(app_, state_);
    // The registered Ctrl+K is the baseline: resumed later compares against exactly this list.
    ASSERT_EQ(plugin_->registered(), std::vector<std::string>{"Ctrl+K"});
  }

  void TearDown() override {
    // The capture thread refers to app_, so it has to be joined before the base fixture takes its
    // parts down.
    shutdown();
    HotkeyFixture::TearDown();
  }

  bool paused() { return **state_.hotkeys_paused.lock(); }

  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : app_.events().emitted(kCaptureEvent)) out.push_back(e.payload);
    return out;
  }

  // The capture has ended and the hotkeys are live again.
  bool resumed() {
    // All three conditions are needed: after stop, running turns false at once, while the pause is
    // lifted later by the capture thread.
    return eventually([&] {
      return !running() && !paused() && plugin_->registered() == std::vector<std::string>{"Ctrl+K"};
    });
  }
};

TEST_F(CaptureSession, RecordsACombinationWhileTheHotkeysArePaused) {
  ASSERT_TRUE(start(app_, false));
  EXPECT_TRUE(running());
  EXPECT_TRUE(paused());
  EXPECT_TRUE(plugin_->registered().empty());
  // Every key is taken from the focused application, the modifiers never.
  const auto grabs = keyboard_->grabs();
  const auto grabbed = [&](std::uint16_t code) {
    return std::find(grabs.begin(), grabs.end(), kb::Grab{code, std::nullopt}) != grabs.end();
  };
  EXPECT_TRUE(grabbed(40));
  EXPECT_TRUE(grabbed(kb::kKeyEscape));
  // 200 stands for any X keycode without a name, all of which are grabbed above kUnmappedKeyBase.
  EXPECT_TRUE(grabbed(kb::kUnmappedKeyBase + 200));
  // Codes 54 to 63 are the modifier keys; none may be grabbed.
  for (std::uint16_t modifier = 54; modifier <= 63; ++modifier) {
    EXPECT_FALSE(grabbed(modifier)) << modifier;
  }

  // Command down, K down, K up: the release of K completes the capture, so Command is never
  // released in this script.
  type({{kb::EventType::FlagsChanged, kb::kKeyLeftCommand, kLeftCmd, false},
        {kb::EventType::KeyDown, 40, kLeftCmd, false},
        {kb::EventType::KeyUp, 40, kLeftCmd, false}});

  EXPECT_EQ(events(),
            (std::vector<std::string>{R"({"label":"⌘","state":"pending"})",
                                      R"({"label":"⌘K","state":"pending"})",
                                      R"({"label":"⌘K","spec":"Cmd+K","state":"captured"})"}));
  const auto answers = keyboard_->answers();
  ASSERT_EQ(answers.size(), 3u);
  // There is one answer per typed event, in order: the modifier passes, both K events are
  // consumed. The last one matters because the capture has already ended when its verdict is
  // given.
  EXPECT_FALSE(answers[0].verdict.consume);
  EXPECT_TRUE(answers[1].verdict.consume);
  EXPECT_TRUE(answers[2].verdict.consume);
  EXPECT_TRUE(resumed());
}

TEST_F(CaptureSession, ARejectionLetsTheCaptureGoOnAndEscapeCancelsIt) {
  ASSERT_TRUE(start(app_, true));
  type({{kb::EventType::FlagsChanged, kb::kKeyCapsLock, 0, false}});
  // The rejection was emitted but did not raise the stop flag, so the session is still current.
  EXPECT_TRUE(running());
  type({{kb::EventType::KeyDown, kb::kKeyEscape, 0, false}});

  const auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(all[0])["code"], "hotkey.toggle_key");
  EXPECT_EQ(all[1], R"({"state":"cancelled"})");
  EXPECT_TRUE(resumed());
}

TEST_F(CaptureSession, IdlenessCancelsAndResumes) {
  // Idle limit 200 ms, start limit 5 s. No key is typed, so the cancellation comes after one or a
  // few listening slices.
  ASSERT_TRUE(start(app_, true, CaptureOptions{200ms, 5s}));
  ASSERT_TRUE(eventually([&] { return !events().empty(); }));
  EXPECT_EQ(events(), std::vector<std::string>{R"({"state":"cancelled"})"});
  EXPECT_TRUE(resumed());
}

TEST_F(CaptureSession, StopEndsItWithoutAnEvent) {
  ASSERT_TRUE(start(app_, true));
  stop();
  EXPECT_FALSE(running());
  EXPECT_TRUE(resumed());
  // Read only after the thread has resumed the hotkeys, when a wrongly sent event would already be
  // there.
  EXPECT_TRUE(events().empty());
  // Stopping again without a session must be harmless.
  stop();
}

TEST_F(CaptureSession, ASecondStartWhileCapturingChangesNothing) {
  ASSERT_TRUE(start(app_, true));
  // The different argument is ignored while the first capture runs: one tap and a pause generation
  // of 1 show that nothing was started or paused twice.
  ASSERT_TRUE(start(app_, false));
  EXPECT_EQ(keyboard_->taps_created(), 1u);
  EXPECT_EQ(**state_.hotkey_pause_generation.lock(), 1u);
}

TEST_F(CaptureSession, WithoutInputMonitoringNothingIsPaused) {
  keyboard_->set_monitoring(false);
  auto started = start(app_, true);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            R"({"code":"hotkey.input_monitoring_required","fallback":"Recording a hotkey requires )"
            R"(Input Monitoring permission"})");
  // The permission is checked before the pause, so the hotkey has stayed registered throughout.
  EXPECT_FALSE(paused());
  EXPECT_EQ(plugin_->registered(), std::vector<std::string>{"Ctrl+K"});
}

TEST_F(CaptureSession, ATapThatDoesNotStartResumesAndSaysWhy) {
  // The active tap now fails in both rounds; only the accessibility answer differs, and it alone
  // picks the error code.
  keyboard_->fail_creation(kb::TapKind::Active, true);
  struct Case {
    bool trusted;
    std::string_view code;
  };
  for (const auto& [trusted, code] :
       {Case{false, "hotkey.accessibility_required"}, Case{true, "hotkey.capture_failed"}}) {
    keyboard_->set_trusted(trusted);
    auto started = start(app_, true);
    ASSERT_FALSE(started);
    EXPECT_EQ(nlohmann::json::parse(started.error())["code"], code);
    // Waiting here also brings each round back to the same starting state before the next begins.
    EXPECT_TRUE(resumed());
  }
}

}  // namespace session_test
}  // namespace parlix::hotkey_capture
