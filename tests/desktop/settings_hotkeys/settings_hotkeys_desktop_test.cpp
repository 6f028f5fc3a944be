// The hotkeys and scenarios tabs of the real parlix on a private desktop (Xvfb with openbox, a
// private PulseAudio daemon, a keyring on a private bus). The pointer clicks the program's own
// window where this process's page at the same size has the controls, and xdotool presses the
// keys: the recorder takes a chord system-wide, the settings on disk hold it, and the chord then
// starts a dictation while the old one does nothing; a scenario made in the editor runs from the
// picker on a loopback OpenAI-compatible server and its answer replaces the selection in the
// front window.

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hotkey_capture/session.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "platform/keyring/secret_service.hpp"
#include "providers/keychain.hpp"
#include "providers/records.hpp"
#include "scenario_runner/test_support.hpp"
#include "scenarios/scenarios.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/section.hpp"
#include "support/eventually.hpp"
#include "support/llm_peer.hpp"
#include "support/pulse_session.hpp"
#include "support/secret_service_session.hpp"
#include "support/text_fixture.hpp"

// Last: it brings Xlib, whose macros would break the headers above.
#include "desktop/frontend/settings_on_x.hpp"

namespace parlix::shell::settings_on_x {
namespace settings_hotkeys_desktop_test {

using Point = std::pair<int, int>;

class ProgramTabsOnX : public ProgramSettingsOnX {
 protected:
  void SetUp() override {
    ProgramSettingsOnX::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pulse_.ok()) << pulse_.error();
    ASSERT_NO_FATAL_FAILURE(open());
  }

  // The centre of the kind switch's item of the given position.
  Point kind_tab(int index) {
    auto at = page_eval("settings",
                        fmt::format("(() => {{ const r = document.querySelectorAll("
                                    "\"[data-testid=scenarios-tab] [role=tab]\")[{}]"
                                    ".getBoundingClientRect(); return Math.round(r.x + r.width / 2)"
                                    " + ' ' + Math.round(r.y + r.height / 2); }})()",
                                    index));
    EXPECT_TRUE(at) << at.error();
    int x = 0;
    int y = 0;
    if (at) std::sscanf(at->c_str(), "%d %d", &x, &y);
    return {x, y};
  }

  // The program's own home, settings, scenario list and keyring, as a user who finished
  // onboarding has them.
  void prepare_program(json::Value settings, const std::vector<scenarios::Scenario>& scenarios) {
    ASSERT_NO_FATAL_FAILURE(use_program_home());
    settings["audioBackend"] = "raw";
    settings["selectedAudioDevice"] = "Parlix Test Microphone";
    settings["scenarioPickerHotkey"] = "Ctrl+Alt+P";
    for (const char* key : {"settingsHotkey", "prevScenarioHotkey", "nextScenarioHotkey",
                            "voicePrevScenarioHotkey", "voiceNextScenarioHotkey"}) {
      settings[key] = "";
    }
    parlix::testing::write_file(data() / "settings.json", settings.dump(2));
    ASSERT_TRUE(settings_store::save_section(data(), settings_store::kScenariosSection, scenarios));
  }

  std::uint64_t start_program() {
    start();
    if (HasFatalFailure()) return 0;
    const std::uint64_t window = reopen();
    EXPECT_NE(window, 0u) << log();
    // The three pages (settings, update, bar) have loaded once their consoles are attached.
    EXPECT_TRUE(wait([&] { return count_of(log(), "[init] attachConsole") >= 3; }, kPatience))
        << log();
    EXPECT_TRUE(wait([&] { return mapped(window); }, 20s));
    wait([] { return false; }, 1500ms);
    if (window != 0) settle(window);
    return window;
  }

  void click_on(std::uint64_t window, Point at) {
    click_at(window, at.first, at.second);
    wait([] { return false; }, 500ms);
  }

  static void key(std::string_view keys) { xdotool({"key", std::string(keys)}); }

  std::optional<std::string> stored_text(std::string_view key) {
    const auto file = data() / "settings.json";
    if (!fs::exists(file)) return std::nullopt;
    auto parsed = json::parse(parlix::testing::read_file(file));
    if (!parsed || !parsed->contains(key) || !(*parsed)[key].is_string()) return std::nullopt;
    return (*parsed)[key].get<std::string>();
  }

  // The user's own scenario in the stored list, once it is there with its step.
  std::optional<json::Value> stored_custom_scenario() {
    const auto file = data() / "scenarios.json";
    if (!fs::exists(file)) return std::nullopt;
    auto parsed = json::parse(parlix::testing::read_file(file));
    if (!parsed) return std::nullopt;
    const json::Value& list =
        parsed->is_object() && parsed->contains("scenarios") ? (*parsed)["scenarios"] : *parsed;
    if (!list.is_array()) return std::nullopt;
    for (const auto& scenario : list) {
      if (scenario.value("id", std::string()).starts_with("custom-")) return scenario;
    }
    return std::nullopt;
  }

  std::size_t overlays_shown() { return count_of(log(), "main overlay: shown"); }

  // The program with these settings and a keyring, on its hotkeys tab; `recorder` is where the
  // recording hotkey's recorder is. 0 when the program did not come up.
  std::uint64_t program_on_hotkeys_tab(json::Value settings, Point& recorder) {
    press("settings-tab-hotkeys");
    wait_for("hotkeys-recordingHotkey-button");
    const Point tab = centre("settings-tab-hotkeys");
    recorder = centre("hotkeys-recordingHotkey-button");
    prepare_program(std::move(settings), {scenarios::Scenario::voice_assistant()});
    if (HasFatalFailure()) return 0;
    secrets_.emplace();
    EXPECT_TRUE(secrets_->ok()) << secrets_->error();
    if (!secrets_->ok()) return 0;
    // A mapped window with its pages loaded may not be drawn yet on a loaded machine, and a
    // click before the sidebar is drawn is lost: the program is started up to a window whose
    // picture holds still, and the recorder is there once the picture has changed to the tab.
    const std::uint64_t window = start_program();
    if (window == 0) return 0;
    click_on(window, tab);
    settle(window);
    return window;
  }

  // Waits until the window shows a drawn picture that differs from the last one waited for here
  // and holds still (the screenshots keep their own last picture).
  void settle(std::uint64_t window) {
    // Two fresh-clone runs side by side took longer than a picture's own 10 s to draw the body.
    wait(
        [&] {
          GdkPixbuf* shot = grab(window);
          const bool drawn = shot != nullptr && body_drawn(shot);
          if (shot != nullptr) g_object_unref(shot);
          return drawn;
        },
        60s);
    GdkPixbuf* shot = settled_picture(
        fmt::format("{}-settled", window), [&] { return grab(window); },
        [&] { wait([] { return false; }, 200ms); });
    if (shot != nullptr) g_object_unref(shot);
  }

  parlix::testing::PulseSession pulse_;
  std::optional<parlix::testing::SecretServiceSession> secrets_;
};

TEST_F(ProgramTabsOnX, TheRecorderTakesAChordThatThenStartsADictationWhileTheOldOneDoesNothing) {
  json::Value settings = json::Value::object();
  settings["recordingHotkey"] = "Ctrl+Alt+R";
  Point recorder;
  const std::uint64_t window = program_on_hotkeys_tab(settings, recorder);
  ASSERT_NE(window, 0u);
  capture(window, "hotkeys-program");
  click_on(window, recorder);
  wait([] { return false; }, 500ms);
  capture(window, "hotkeys-program-capturing");
  key("ctrl+alt+d");
  ASSERT_TRUE(wait([&] { return stored_text("recordingHotkey") == "Ctrl+Option+D"; }, 20s))
      << stored_text("recordingHotkey").value_or("(none)") << "\n"
      << log();
  capture(window, "hotkeys-program-recorded");
  xdotool({"windowactivate", "--sync", fmt::format("{}", window)});
  key("ctrl+w");
  ASSERT_TRUE(wait([&] { return !mapped(window); }, 20s)) << log();

  // The old chord is no hotkey any more: the bar stays away.
  const std::size_t before = overlays_shown();
  key("ctrl+alt+r");
  wait([] { return false; }, 3s);
  EXPECT_EQ(overlays_shown(), before) << log();

  // The new one opens the choice of scenario, and a second press starts the recording.
  key("ctrl+alt+d");
  ASSERT_TRUE(wait([&] { return overlays_shown() > before; }, 30s)) << log();
  key("ctrl+alt+d");
  EXPECT_TRUE(
      wait([&] { return count_of(log(), "ensure_capture_started: capture started") > 0; }, 30s))
      << log();
  // The bar, the one window of the program left on screen, as it shows the recording.
  const std::uint64_t bar = shown_program_window(10s);
  ASSERT_NE(bar, 0u);
  wait([] { return false; }, 1000ms);
  capture(bar, "hotkeys-program-recording");
  key("Escape");
  ASSERT_NO_FATAL_FAILURE(stop());
}

TEST_F(ProgramTabsOnX, AScenarioMadeInTheEditorRunsFromThePickerOnTheSelection) {
  // Where the controls are: the list's "new" button, the kind switch, the chooser's create
  // button, and in the blank scenario's editor the insertion point with its step item.
  press("settings-tab-scenarios");
  wait_for("scenarios-new");
  const Point tab = centre("settings-tab-scenarios");
  const Point add = centre("scenarios-new");
  press("scenarios-new");
  wait_for("scenarios-chooser");
  const Point selection = kind_tab(1);
  ASSERT_TRUE(page_eval("settings",
                        "(() => { document.querySelectorAll('[data-testid=scenarios-tab] "
                        "[role=tab]')[1].click(); return 'y'; })()"));
  wait_for("scenarios-template-fix-grammar");
  const Point create = centre("scenarios-create");
  press("scenarios-create");
  wait_for("insert-1-button");
  const Point insert = centre("insert-1-button");
  press("insert-1-button");
  wait_for("insert-1-step");
  const Point step = centre("insert-1-step");

  parlix::testing::LlmPeer peer{{scenario_runner::testing::chat_reply("TRANSFORMED")}};
  json::Value settings = json::Value::object();
  settings["recordingHotkey"] = "Ctrl+Alt+R";
  settings["defaultProviderId"] = "cloud";
  ASSERT_NO_FATAL_FAILURE(prepare_program(settings, {scenarios::Scenario::voice_assistant()}));
  parlix::testing::SecretServiceSession secrets;
  ASSERT_TRUE(secrets.ok()) << secrets.error();
  const std::vector<providers::ProviderConfig> configs{
      scenario_runner::testing::peer_provider("cloud", peer)};
  const auto text = json::dump_compact(providers::write_provider_configs(configs));
  ASSERT_TRUE(text);
  ASSERT_TRUE(keyring::SecretServiceKeyring().set_password(providers::kKeychainService,
                                                           providers::kKeychainAccount, *text));

  const std::uint64_t window = start_program();
  ASSERT_NE(window, 0u);
  for (const Point& at : {tab, add, selection}) click_on(window, at);
  capture(window, "scenarios-program-chooser");
  click_on(window, create);
  click_on(window, insert);
  click_on(window, step);
  ASSERT_TRUE(wait(
      [&] {
        const auto scenario = stored_custom_scenario();
        return scenario && (*scenario)["pipeline"]["processors"].size() == 1;
      },
      20s))
      << log();
  capture(window, "scenarios-program-editor");
  const json::Value made = *stored_custom_scenario();
  EXPECT_EQ(made["kind"], "selection");
  EXPECT_EQ(made["pipeline"]["processors"][0]["promptTemplate"], "{{input}}");
  xdotool({"windowactivate", "--sync", fmt::format("{}", window)});
  key("ctrl+w");
  ASSERT_TRUE(wait([&] { return !mapped(window); }, 20s)) << log();

  parlix::testing::TextFixture front;
  ASSERT_TRUE(front.start({"xx abc yy", 3, 6, "", ""}));
  const std::size_t before = overlays_shown();
  key("ctrl+alt+p");
  ASSERT_TRUE(wait([&] { return overlays_shown() > before; }, 30s)) << log();
  // The only selected-text scenario is the one highlighted; the second press runs it.
  key("ctrl+alt+p");
  EXPECT_TRUE(wait([&] { return front.text() == "xx TRANSFORMED yy"; }, 60s))
      << front.text() << "\n"
      << log();
  ASSERT_EQ(peer.request_count(), 1u);
  EXPECT_TRUE(scenario_runner::testing::user_text(peer.requests()[0]).starts_with("abc"));
  front.stop();
  ASSERT_NO_FATAL_FAILURE(stop());
}

// A modifier key pressed and released alone, as the onboarding recommends for the recording
// hotkey, replacing another one: the row's X key and the spec it is stored as, then the same for
// the hotkey it replaces.
struct LoneModifierRow {
  const char* x_key;
  const char* spec;
  const char* old_x_key;
  const char* old_spec;
};

void PrintTo(const LoneModifierRow& row, std::ostream* out) { *out << row.spec; }

class LoneModifierOnX : public ProgramTabsOnX,
                        public ::testing::WithParamInterface<LoneModifierRow> {
 protected:
  // Clicks the recorder and waits until the program listens for the keys.
  void listen(std::uint64_t window, Point recorder) {
    const std::size_t before = count_of(log(), "hotkey capture: listening");
    // Away first: a synchronous move to where the pointer already is waits for a motion that
    // never comes.
    xdotool({"mousemove", "--window", fmt::format("{}", window), "1", "1"});
    click_on(window, recorder);
    ASSERT_TRUE(wait([&] { return count_of(log(), "hotkey capture: listening") > before; }, 20s))
        << log();
  }
};

TEST_P(LoneModifierOnX, IsRecordedAndThenOpensTheChoiceWhileTheOldOneIsOnlyRecordedWhileListening) {
  const LoneModifierRow& row = GetParam();
  json::Value settings = json::Value::object();
  settings["recordingHotkey"] = row.old_spec;
  // The capture says when it listens, and what it took, at the debug level.
  settings["logLevel"] = "debug";
  Point recorder;
  const std::uint64_t window = program_on_hotkeys_tab(settings, recorder);
  ASSERT_NE(window, 0u);
  const std::size_t before = overlays_shown();

  // While the recorder listens, the old hotkey is only recorded: the choice stays away.
  ASSERT_NO_FATAL_FAILURE(listen(window, recorder));
  key(row.old_x_key);
  const std::string taken_again = fmt::format("Captured {{ spec: \"{}\"", row.old_spec);
  ASSERT_TRUE(wait([&] { return count_of(log(), taken_again) > 0; }, 20s)) << log();
  // The capture has resumed the hotkeys, after the release that a live hotkey fires on.
  ASSERT_TRUE(wait([&] { return count_of(log(), "register_scenario_hotkeys") >= 2; }, 20s))
      << log();
  EXPECT_EQ(count_of(log(), "recording hotkey:"), 0u) << log();
  EXPECT_EQ(overlays_shown(), before) << log();

  ASSERT_NO_FATAL_FAILURE(listen(window, recorder));
  key(row.x_key);
  ASSERT_TRUE(wait([&] { return stored_text("recordingHotkey") == row.spec; }, 20s))
      << stored_text("recordingHotkey").value_or("(none)") << "\n"
      << log();
  capture(window, fmt::format("hotkeys-program-recorded-{}", row.spec));
  xdotool({"windowactivate", "--sync", fmt::format("{}", window)});
  key("ctrl+w");
  ASSERT_TRUE(wait([&] { return !mapped(window); }, 20s)) << log();

  // The new hotkey opens the choice of scenario.
  key(row.x_key);
  EXPECT_TRUE(wait([&] { return overlays_shown() > before; }, 30s)) << log();
  key("Escape");
  ASSERT_NO_FATAL_FAILURE(stop());
}

INSTANTIATE_TEST_SUITE_P(
    RightHand, LoneModifierOnX,
    ::testing::Values(LoneModifierRow{"Super_R", "RightCmd", "Shift_R", "RightShift"},
                      LoneModifierRow{"Alt_R", "RightOption", "Super_R", "RightCmd"},
                      LoneModifierRow{"Control_R", "RightControl", "Alt_R", "RightOption"},
                      LoneModifierRow{"Shift_R", "RightShift", "Control_R", "RightControl"}),
    [](const auto& info) { return std::string(info.param.spec); });

// The two tabs and the editor in this process's WebKit over the application's command table,
// in both languages.
class TabsOnX : public SettingsWindowOnX {
 protected:
  void SetUp() override {
    SettingsWindowOnX::SetUp();
    // A save writes the providers too, here into a keyring in memory.
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(
        std::make_shared<keyring::MemoryKeyring>(), state_);
  }
};

TEST_F(TabsOnX, ShowTheHotkeysTabTheScenarioListAndTheEditorInBothLanguages) {
  ASSERT_NO_FATAL_FAILURE(open());
  for (const std::string language : {"ru", "en"}) {
    const std::string title = language == "ru" ? "Хоткеи" : "Hotkeys";
    ASSERT_TRUE(
        page_eval("settings", fmt::format("(() => {{ const s = document.querySelector("
                                          "'[data-testid=general-tab] select');"
                                          " s.value = '{}'; s.dispatchEvent(new Event('change',"
                                          " {{ bubbles: true }})); return 'y'; }})()",
                                          language)));
    press("settings-tab-hotkeys");
    ASSERT_TRUE(page_until(
        "document.querySelector('[data-testid=hotkeys-tab] h2')?.textContent ?? ''", title))
        << language;
    // The language's save went through: no failure shows in the title bar.
    ASSERT_TRUE(
        page_until("(() => { const s = document.querySelector("
                   "'[data-testid=settings-status]').dataset.status;"
                   " return s === 'saved' || s === 'ready' ? 'ok' : s ?? ''; })()",
                   "ok"))
        << language;
    shoot(fmt::format("hotkeys-{}", language));
    press("hotkeys-scenarioPickerHotkey-button");
    shoot(fmt::format("hotkeys-{}-capturing", language));
    press("hotkeys-scenarioPickerHotkey-button");
    ASSERT_TRUE(until([] { return !hotkey_capture::running(); }));
    // Right Ctrl recorded alone by this process's own capture: held, then released.
    press("hotkeys-recordingHotkey-button");
    ASSERT_TRUE(until([] { return hotkey_capture::running(); }));
    xdotool({"keydown", "Control_R"});
    ASSERT_TRUE(
        page_until("document.querySelector('[data-testid=hotkeys-recordingHotkey-button]')"
                   ".textContent",
                   "Ctrl"))
        << language;
    shoot(fmt::format("hotkeys-{}-capturing-modifier", language));
    xdotool({"keyup", "Control_R"});
    ASSERT_TRUE(
        page_until("document.querySelector('[data-testid=hotkeys-recordingHotkey-button]')"
                   ".textContent",
                   "R Ctrl"))
        << language;
    shoot(fmt::format("hotkeys-{}-captured-modifier", language));
    press("settings-tab-scenarios");
    wait_for("scenarios-list");
    shoot(fmt::format("scenarios-{}", language));
    // A copy of a template with a voice instruction and a step, in its editor.
    press("scenarios-new");
    wait_for("scenarios-chooser");
    ASSERT_TRUE(page_eval("settings",
                          "(() => { document.querySelectorAll('[data-testid=scenarios-tab] "
                          "[role=tab]')[1].click(); return 'y'; })()"));
    wait_for("scenarios-template-apply-voice-instruction");
    press("scenarios-template-apply-voice-instruction");
    shoot(fmt::format("scenarios-{}-chooser", language));
    press("scenarios-create");
    wait_for("scenario-editor");
    shoot(fmt::format("scenarios-{}-editor", language));
    press("settings-tab-general");
    wait_for("general-tab");
  }
}

// Right Alt recorded for the voice reel, which the selected-text reel already has: the
// application refuses the save with its clash, and the title bar names the key as the tab's own
// notice does ("R Alt"), never by its stored name; in both languages and both appearances.
TEST_F(TabsOnX, AClashOfHotkeysIsNamedInTheTitleBarAsTheTabNamesIt) {
  ASSERT_NO_FATAL_FAILURE(open());
  press("settings-tab-hotkeys");
  wait_for("hotkeys-tab");
  press("hotkeys-recordingHotkey-button");
  ASSERT_TRUE(until([] { return hotkey_capture::running(); }));
  xdotool({"keydown", "Alt_R"});
  xdotool({"keyup", "Alt_R"});
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=hotkeys-recordingHotkey-button]')"
                 ".textContent",
                 "R Alt"));
  const std::string status =
      "document.querySelector('[data-testid=settings-status]').dataset.status";
  const std::string bar = "document.querySelector('[data-testid=settings-status]').textContent";
  const std::map<std::string_view, std::string_view> messages{
      {"en",
       "Settings were not saved: R Alt is assigned to both Open voice scenarios and Open "
       "selected-text scenarios. Previous assignments were kept."},
      {"ru",
       "Настройки не сохранены: комбинация R Alt назначена действиям «Открыть голосовые "
       "сценарии» и «Открыть сценарии для выделенного текста». Прежние назначения сохранены."},
  };
  for (const Look& look : kLooks) {
    SCOPED_TRACE(fmt::format("{} {}", look.language, look.appearance));
    // Every change while the clash stands is refused again, in the language then chosen.
    press("settings-tab-general");
    wait_for("general-tab");
    ASSERT_TRUE(page_eval(
        "settings",
        fmt::format(
            "(() => {{ const s = document.querySelector('[data-testid=general-tab] select');"
            " if (s.value !== '{0}') {{ s.value = '{0}'; s.dispatchEvent(new Event("
            "'change', {{ bubbles: true }})); }} return 'y'; }})()",
            look.language)));
    ASSERT_NO_FATAL_FAILURE(choose_appearance(look.appearance, look.appearance));
    press("settings-tab-hotkeys");
    wait_for("hotkeys-conflict");
    ASSERT_TRUE(
        page_until(fmt::format("{0} === 'failed' && {1}.includes({2}) ? 'y' : {1}", status, bar,
                               json::Value(std::string(messages.at(look.language))).dump()),
                   "y", 20s))
        << page_eval("settings", bar).value_or("");
    const auto shown = page_eval("settings", bar).value_or("");
    EXPECT_EQ(shown.find("RightOption"), std::string::npos) << shown;
    const auto notice =
        page_eval("settings",
                  "document.querySelector('[data-testid=hotkeys-conflict]').textContent")
            .value_or("");
    EXPECT_NE(notice.find("R Alt"), std::string::npos) << notice;
    ASSERT_TRUE(page_eval("settings",
                          "(() => { document.querySelector('[data-testid=hotkeys-conflict]')"
                          ".scrollIntoView({block: 'center'}); return 'y'; })()"));
    shoot(fmt::format("hotkeys-{}-{}-clash", look.language, look.appearance));
  }
}

}  // namespace settings_hotkeys_desktop_test
}  // namespace parlix::shell::settings_on_x
