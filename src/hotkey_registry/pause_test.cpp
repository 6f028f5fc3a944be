/*
 * Checks pausing, resuming and re-registering against a fake plugin, keyboard and flow supplied by
 * the fixture. SetUp stores one configuration that mixes accelerators, chords and a modifier-only
 * hotkey, registers it and clears the plugin's call log, so each pause test starts from live
 * hotkeys and an empty log. The tests then read the plugin, the state slots and the log to see
 * what a pause, a resume or a deadline did. The last test starts with nothing registered and walks
 * through the conditions of reregister_hotkeys.
 */
#include "hotkey_registry/pause.hpp"

#include <gtest/gtest.h>

#include "hotkey_registry/registry.hpp"
#include "hotkey_registry/test_support.hpp"

namespace parlix::hotkey_registry {
namespace pause_test {

namespace kb = platform::keyboard;
using namespace std::chrono_literals;
using testing::eventually;
using testing::no_hotkeys;
using testing::scenario_with;
using testing::shortcut;

class HotkeyPause : public testing::HotkeyFixture {
 protected:
  void SetUp() override {
    HotkeyFixture::SetUp();
    auto settings = no_hotkeys();
    settings.recording_hotkey = "Ctrl+K";
    settings.scenario_picker_hotkey = "A+K";
    settings.settings_hotkey = "Ctrl+Comma";
    settings.voice_prev_scenario_hotkey = "Ctrl+ArrowLeft";
    settings.next_scenario_hotkey = "B+ArrowRight";
    store(settings, {scenario_with("s1", "One", "F5"), scenario_with("s2", "Two", "RightCmd")});
    register_all_hotkeys_from_store(app_, state_);
    // Four of the seven specs are accelerators: Ctrl+K, Ctrl+Comma, Ctrl+ArrowLeft and F5. A+K,
    // B+ArrowRight and RightCmd go to the event tap, so the plugin does not see them.
    ASSERT_EQ(plugin_->registered().size(), 4u);
    plugin_->clear_calls();
  }

  bool paused() { return **state_.hotkeys_paused.lock(); }
  // Dereferences the lock result unchecked, so it must not be called once a test has poisoned this
  // slot.
  std::uint64_t generation() { return **state_.hotkey_pause_generation.lock(); }

  // A RightCmd press and release through the tap, then whether the scenario fired.
  bool modifier_fires() {
    // Drops what earlier key events fired, so the wait below counts this press alone.
    flow_->clear();
    type({{kb::EventType::FlagsChanged, 54, kb::kFlagCommand | 0x10, false},
          {kb::EventType::FlagsChanged, 54, 0, false}});
    return flow_->wait_for("scenario s2", 1, 2s);
  }
};

TEST_F(HotkeyPause, UnregistersAcceleratorsAndChordsButKeepsTheirSlots) {
  ASSERT_TRUE(pause_hotkeys_internal(app_, state_));

  EXPECT_TRUE(paused());
  EXPECT_EQ(generation(), 1u);
  EXPECT_TRUE(plugin_->registered().empty());
  EXPECT_EQ(**state_.recording_shortcut.lock(), shortcut("Ctrl+K"));
  EXPECT_EQ(**state_.scenario_picker_chord.lock(),
            std::optional<std::string>("scenario-picker:A+K"));
  // F5 is the one entry; s2's RightCmd is kept in the modifier slot instead.
  EXPECT_EQ((**state_.scenario_shortcuts.lock()).size(), 1u);
  // Modifier-only hotkeys stay registered and are silenced by the tap.
  EXPECT_EQ(**state_.scenario_modifiers.lock(), std::vector<std::uint16_t>{54});
  EXPECT_FALSE(modifier_fires());
}

TEST_F(HotkeyPause, PausingTwiceIsOnePauseAndOneResumeEndsIt) {
  ASSERT_TRUE(pause_hotkeys_internal(app_, state_));
  plugin_->clear_calls();
  ASSERT_TRUE(pause_hotkeys_internal(app_, state_));
  // The second pause succeeds without counting as a new one, so a single resume is enough to end
  // both.
  EXPECT_EQ(generation(), 1u);
  EXPECT_TRUE(plugin_->calls().empty());

  resume_hotkeys_internal(app_, state_);

  EXPECT_FALSE(paused());
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(plugin_->registered().size(), 4u);
  EXPECT_TRUE(modifier_fires());
}

TEST_F(HotkeyPause, ResumeRegistersWhatWasSavedMeanwhile) {
  ASSERT_TRUE(pause_hotkeys_internal(app_, state_));
  auto settings = no_hotkeys();
  settings.recording_hotkey = "Ctrl+J";
  // Saved during the pause, with no scenarios and no picker hotkey, so a resume that restored the
  // old slots would show up below.
  store(settings, {});

  resume_hotkeys_internal(app_, state_);

  EXPECT_EQ(plugin_->registered(), std::vector<std::string>{"Ctrl+J"});
  // The chord id survived the pause in its slot; the resume has to empty it because the new
  // settings have no picker hotkey.
  EXPECT_EQ(**state_.scenario_picker_chord.lock(), std::nullopt);
}

TEST_F(HotkeyPause, ResumingWhenNotPausedRegistersNothing) {
  resume_hotkeys_internal(app_, state_);
  EXPECT_TRUE(plugin_->calls().empty());
}

TEST_F(HotkeyPause, ALeftPauseResumesItselfAtItsDeadline) {
  testing::LogLines log("parlix_lib::hotkey_registry");
  install(250ms);
  ASSERT_TRUE(pause_hotkeys_internal(app_, state_));

  // The resume clears the flag first, then registers.
  ASSERT_TRUE(eventually([&] { return !paused() && plugin_->registered().size() == 4u; }));
  EXPECT_TRUE(
      log.contains("hotkeys paused for 250ms without resume — auto-resuming (Этап 3.3 deadline)"));
}

TEST_F(HotkeyPause, ADeadlineOfAnEarlierPauseLeavesALaterOneAlone) {
  testing::LogLines log("parlix_lib::hotkey_registry");
  install(200ms);
  ASSERT_TRUE(pause_hotkeys_internal(app_, state_));
  resume_hotkeys_internal(app_, state_);
  // An hour keeps the second pause's own deadline out of the test, so an early resume could only
  // come from the first one.
  install(1h);
  ASSERT_TRUE(pause_hotkeys_internal(app_, state_));
  EXPECT_EQ(generation(), 2u);

  // Well past the first deadline.
  std::this_thread::sleep_for(800ms);
  // The flag is true again at the first deadline, so the flag alone could not tell the two pauses
  // apart; the generation went from 1 to 2.
  EXPECT_TRUE(paused());
  EXPECT_FALSE(
      log.contains("hotkeys paused for 200ms without resume — auto-resuming (Этап 3.3 deadline)"));
}

TEST_F(HotkeyPause, ResumingBeforeTheDeadlineMakesItDoNothing) {
  install(200ms);
  ASSERT_TRUE(pause_hotkeys_internal(app_, state_));
  resume_hotkeys_internal(app_, state_);
  // The resume itself registers hotkeys; only calls made after it matter here.
  plugin_->clear_calls();

  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(plugin_->calls().empty());
}

TEST_F(HotkeyPause, APoisonedPauseSlotFailsThePauseAndChangesNothing) {
  try {
    // Declared inside the try block so that unwinding destroys the guard while the exception is in
    // flight, which is what poisons the slot.
    auto guard = state_.hotkey_pause_generation.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto paused_now = pause_hotkeys_internal(app_, state_);
  ASSERT_FALSE(paused_now);
  EXPECT_EQ(paused_now.error().display(), "State lock failed: недоступно hotkey pause generation");
  EXPECT_FALSE(paused());
  // The accelerators are still live, so the failed lock stopped the pause before it unregistered
  // them.
  EXPECT_EQ(plugin_->registered().size(), 4u);
}

using ReregisterHotkeys = testing::HotkeyFixture;

TEST_F(ReregisterHotkeys, RegistersOnlyWhenLiveWithoutATapAndWithTheKeyboardWatchable) {
  testing::LogLines log("parlix_lib::hotkey_registry");
  auto settings = no_hotkeys();
  settings.recording_hotkey = "RightCmd";
  store(settings, {});

  // Each of the first two calls has one blocking condition: here the keyboard cannot be watched,
  // next the pause flag is set.
  keyboard_->set_monitoring(false);
  reregister_hotkeys(app_, state_);
  EXPECT_EQ(**state_.recording_modifier.lock(), std::nullopt);

  keyboard_->set_monitoring(true);
  **state_.hotkeys_paused.lock() = true;
  reregister_hotkeys(app_, state_);
  EXPECT_EQ(**state_.recording_modifier.lock(), std::nullopt);

  **state_.hotkeys_paused.lock() = false;
  reregister_hotkeys(app_, state_);
  EXPECT_EQ(**state_.recording_modifier.lock(), std::optional<std::uint16_t>(54));
  EXPECT_TRUE(
      log.contains("reregister_hotkeys: hotkeys re-registered after the permission was granted"));

  // With the tap running nothing is done again.
  ASSERT_TRUE(hotkey::macos_tap::tap_alive());
  // With an empty store a second registration would clear the modifier slot, so finding 54 there
  // afterwards proves the call did nothing.
  store(no_hotkeys(), {});
  reregister_hotkeys(app_, state_);
  EXPECT_EQ(**state_.recording_modifier.lock(), std::optional<std::uint16_t>(54));
}

}  // namespace pause_test
}  // namespace parlix::hotkey_registry
