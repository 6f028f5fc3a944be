// Hotkey registration by role on a private X server: the real tap and global-shortcut plugin,
// a recording flow, and keys typed with xdotool.

#include <nlohmann/json.hpp>

#include "desktop_fixture.hpp"
#include "health/health.hpp"
#include "hotkey_registry/escape.hpp"
#include "hotkey_registry/registry.hpp"
#include "platform/keyboard/x11_backend.hpp"
#include "runtime_config/runtime_config.hpp"

namespace parlix::hotkey_registry::desktop {
namespace registry_desktop_test {

namespace kb = platform::keyboard;

// The X keyboard, except that it may not be watched.
class UnwatchableKeyboard final : public kb::Backend {
 public:
  bool accessibility_trusted() override { return real_->accessibility_trusted(); }
  // The only answer that differs from the real backend. Tap creation still delegates, so a refusal
  // under this backend comes from the permission answer and not from a tap that failed to open.
  bool input_monitoring_granted() override { return false; }
  std::expected<std::unique_ptr<kb::EventTap>, std::string> create_tap(kb::TapKind kind) override {
    return real_->create_tap(kind);
  }
  std::optional<std::vector<std::uint16_t>> mapped_keycodes() override {
    return real_->mapped_keycodes();
  }

 private:
  std::shared_ptr<kb::Backend> real_ = kb::make_x11_backend();
};

class HotkeyRegistryOnX : public HotkeysOnX {
 protected:
  // Turns the hotkeys part of the health snapshot into text and parses it again, so tests can
  // compare it with nlohmann literals regardless of key order.
  nlohmann::json health_hotkeys() {
    auto snapshot = health::get_health_snapshot(state_);
    EXPECT_TRUE(snapshot);
    return nlohmann::json::parse(health::to_json(*snapshot)["hotkeys"].dump());
  }
};

TEST_F(HotkeyRegistryOnX, RegistrationGivesTheHealthMapAndTheReport) {
  auto settings = no_hotkeys();
  settings.recording_hotkey = "Ctrl+K";
  settings.scenario_picker_hotkey = "RightOption";
  settings.voice_prev_scenario_hotkey = "Ctrl+Alt+ArrowLeft";
  settings.voice_next_scenario_hotkey = "Ctrl+Alt+ArrowRight";
  // The second scenario spells the recording hotkey differently: Control+K and Ctrl+K are the same
  // accelerator, so it has to lose to the role that already has it.
  const std::vector scenarios{scenario_with("tr", "Перевод", "Ctrl+Alt+T"),
                              scenario_with("dup", "Дубль", "Control+K")};

  // A clash between a scenario and a role does not fail the call. The report still holds a value
  // and carries the clash in its conflict list.
  auto report = register_config_hotkeys(app_, state_, settings, scenarios);
  ASSERT_TRUE(report) << report.error();

  // The expected text names the shortcut as the scenario spelled it, then the holder, then the
  // scenario that was turned down.
  const auto conflict = HotkeyConflict{"Control+K", "Open voice scenarios", "Дубль"}.to_ipc_error();
  EXPECT_EQ(nlohmann::json::parse(*runtime_config::hotkey_apply_report_to_text(*report)),
            (nlohmann::json{{"settingsHotkeyError", nullptr},
                            {"scenarioNavErrors", nlohmann::json::array()},
                            {"scenarioHotkeyErrors", nlohmann::json::array()},
                            {"hotkeyConflictErrors", {conflict}}}));
  const nlohmann::json registered = {{"status", "registered"}};
  // All scenarios share one health entry, so the clash of "dup" marks it as a conflict although
  // "tr" has a shortcut of its own. The settings and selection navigation roles, to which this
  // test assigns nothing, count as registered.
  EXPECT_EQ(health_hotkeys(), (nlohmann::json{{"recording", registered},
                                              {"scenario_picker", registered},
                                              {"settings", registered},
                                              {"scenario_nav_voice", registered},
                                              {"scenario_nav_selection", registered},
                                              {"scenarios",
                                               {{"status", "conflict"},
                                                {"detail", conflict},
                                                {"recovery", {{"kind", "openHotkeySettings"}}}}}}));
}

TEST_F(HotkeyRegistryOnX, PressesRunTheirRolesActions) {
  auto settings = no_hotkeys();
  settings.recording_hotkey = "Ctrl+K";
  settings.scenario_picker_hotkey = "RightCmd";
  settings.prev_scenario_hotkey = "Ctrl+Alt+ArrowLeft";
  const std::vector scenarios{scenario_with("tr", "Перевод", "Ctrl+Alt+T")};
  ASSERT_TRUE(register_config_hotkeys(app_, state_, settings, scenarios));
  // The picker of a real session is open when the recording hotkey is pressed.
  flow::testing::start_session_numbered(state_, 3, flow::FlowPhase::ScenarioSelect);

  xdotool({"key", "ctrl+k"});
  // The session number and phase come from the session started above, which shows that the press
  // is handed the session current at that moment.
  EXPECT_TRUE(flow_->wait_for("recording session=3 generation=1 phase=scenario_select"));
  xdotool({"key", "ctrl+alt+t"});
  EXPECT_TRUE(flow_->wait_for("scenario tr"));
  xdotool({"key", "ctrl+alt+Left"});
  // The previous-scenario hotkey without the voice prefix browses the Selection list, one step
  // back, hence -1.
  EXPECT_TRUE(flow_->wait_for("browse Selection -1"));
  // The modifier-only hotkey goes through the keyboard tap.
  xdotool({"key", "Super_R"});
  EXPECT_TRUE(flow_->wait_for("picker"));

  // A count of zero proves something only once the window has handled all the typed keys.
  client_settle();
  EXPECT_EQ(count("press k"), 0);
  EXPECT_EQ(count("press t"), 0);
}

TEST_F(HotkeyRegistryOnX, AModifierOnlyHotkeyWithoutInputMonitoringIsRefused) {
  // Has to be in place before registration, which asks the installed backend for the permission.
  // TearDown uninstalls it.
  kb::install_backend(std::make_shared<UnwatchableKeyboard>());
  auto settings = no_hotkeys();
  settings.recording_hotkey = "RightCmd";
  settings.scenario_picker_hotkey = "Ctrl+J";

  auto report = register_config_hotkeys(app_, state_, settings, {});

  // Unlike a scenario clash, a refused recording hotkey makes the whole result an error, yet the
  // remaining roles are still registered, as the Ctrl+J press below shows.
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), hotkey::HotkeyRejection::InputMonitoringRequired("RightCmd").display());
  EXPECT_EQ(health_hotkeys()["recording"],
            (nlohmann::json{
                {"status", "permissionDenied"},
                {"permission", "inputMonitoring"},
                {"recovery", {{"kind", "grantPermission"}, {"permission", "inputMonitoring"}}}}));
  // The accelerator of the other role works all the same.
  xdotool({"key", "ctrl+j"});
  EXPECT_TRUE(flow_->wait_for("picker"));
}

TEST_F(HotkeyRegistryOnX, AnAcceleratorAnotherProgramHoldsIsAConflictStatus) {
  // A second plugin instance plays the other program. It lives to the end of the test, so its grab
  // on Ctrl+K outlasts the registration attempt.
  auto other = platform::global_shortcut::make_x11_global_shortcut();
  ASSERT_TRUE(other->register_shortcut(*hotkey::parse_shortcut("Ctrl+K"), {}));
  auto settings = no_hotkeys();
  settings.recording_hotkey = "Ctrl+K";

  auto report = register_config_hotkeys(app_, state_, settings, {});

  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(),
            "не удалось зарегистрировать 'Ctrl+K': HotKey already registered: Ctrl+K");
  // The health detail repeats the returned error word for word, including the prefix that names
  // the shortcut.
  EXPECT_EQ(health_hotkeys()["recording"],
            (nlohmann::json{{"status", "conflict"},
                            {"detail", report.error()},
                            {"recovery", {{"kind", "openHotkeySettings"}}}}));
}

TEST_F(HotkeyRegistryOnX, EscapeClosesTheBarOnlyWhileItIsRegistered) {
  register_escape_to_close(app_, state_);
  xdotool({"key", "Escape"});
  // "hide" is the last call expected, so after this wait the log can be compared as a whole, order
  // included.
  ASSERT_TRUE(flow_->wait_for("hide"));
  EXPECT_EQ(flow_->calls(), (std::vector<std::string>{"cancel recording", "hide"}));
  client_settle();
  EXPECT_EQ(count("press Escape"), 0);

  // Hiding the bar released Escape: it is the window's again.
  xdotool({"key", "Escape"});
  client_settle();
  // The first Escape left this count at zero, so the one press seen here is the second. The call
  // log staying at two entries shows that it triggered no further action.
  EXPECT_EQ(count("press Escape"), 1);
  EXPECT_EQ(flow_->calls().size(), 2u);
}

}  // namespace registry_desktop_test
}  // namespace parlix::hotkey_registry::desktop
