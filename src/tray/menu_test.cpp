/*
 * Checks the menu model without a running shell: the tests fill a snapshot and a MenuSources by
 * hand, call tray_menu_from and inspect the returned tree. Small builders make the models and
 * scenarios, while checks and ids flatten a submenu into strings so that whole lists can be
 * compared at once. Submenus are reached by their fixed position in the menu: 0 speech models, 2
 * input devices, 3 voice engine, 5 providers, 7 and 8 scenarios, 10 last message. Tables of cases
 * carry a name that is printed when an expectation fails.
 */
#include "tray/menu.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scenarios/scenarios.hpp"

namespace parlix::tray {
namespace menu_test {

using runtime_config::RuntimeConfigSnapshot;
using shell::MenuItem;

// Sets just the four fields that the tray list reads; the others keep their defaults.
download::SttModel catalog_model(std::string id, std::string name,
                                 std::optional<std::string> quantization,
                                 std::optional<bool> recommended) {
  download::SttModel model;
  model.id = std::move(id);
  model.name = std::move(name);
  model.quantization = std::move(quantization);
  model.recommended = recommended;
  return model;
}

// The path is derived from the id, so installed("a") lies at "/data/stt/a" and expected paths can
// be written out by hand. The id is copied, not moved, because the path needs it as well.
commands::models::DownloadedSttModel installed(std::string id) {
  return {.id = id, .path = "/data/stt/" + id, .installedSha256 = std::nullopt};
}

// The title follows from the id, "v1" giving "Title v1", so the expected labels show which
// scenario was listed.
scenarios::Scenario scenario(std::string id, scenarios::ScenarioKind kind, bool enabled = true) {
  auto s = kind == scenarios::ScenarioKind::Voice
               ? scenarios::Scenario::voice_default(id, "Title " + id, "mic", "x")
               : scenarios::Scenario::selection_default(id, "Title " + id, "mic", "x");
  s.enabled = enabled;
  return s;
}

// Fixes the interface language, so that the expected labels can be plain English literals. Tests
// of another language overwrite it.
RuntimeConfigSnapshot english_snapshot() {
  RuntimeConfigSnapshot snapshot;
  snapshot.settings.ui_language = "en";
  return snapshot;
}

// The check items of a submenu as "label*" (checked) or "label".
std::vector<std::string> checks(const MenuItem& submenu) {
  std::vector<std::string> out;
  for (const auto& item : submenu.items) out.push_back(item.label + (item.checked ? "*" : ""));
  return out;
}

// The ids of a submenu's items in display order; these are what a selection is later decoded from.
std::vector<std::string> ids(const MenuItem& submenu) {
  std::vector<std::string> out;
  for (const auto& item : submenu.items) out.push_back(item.id);
  return out;
}

// Writes each entry as one string: "-" for a separator, "[label]" for an enabled submenu, "[label]
// off" for a disabled one, and "id label" for an action. One comparison then covers count, order,
// titles and enabled state.
TEST(TrayMenu, HasFourteenEntriesInOrder) {
  auto snapshot = english_snapshot();
  snapshot.settings.history_enabled = true;
  // Default sources hold an empty list of installed models, not an error. The speech model submenu
  // is off here because it has no items, while input device and voice engine stay on thanks to
  // their built-in entries.
  const auto menu = tray_menu_from(snapshot, MenuSources{});
  std::vector<std::string> shape;
  for (const auto& item : menu) {
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        shape.push_back("-");
        break;
      case MenuItem::Kind::Submenu:
        shape.push_back("[" + item.label + (item.enabled ? "]" : "] off"));
        break;
      default:
        shape.push_back(item.id + " " + item.label);
    }
  }
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "[Speech model] off", "-", "[Input device]", "[Voice engine]", "-",
                       "[LLM provider] off", "-", "[Voice scenario] off", "[Text scenario] off",
                       "-", "[Last message]", "-", "settings Open Settings", "quit Quit Parlix"}));
  // An assertion rather than an expectation, since the next line reads the first item and must not
  // run on an empty list.
  ASSERT_EQ(menu[10].items.size(), 1u);
  EXPECT_EQ(menu[10].items[0], MenuItem::action("tray-last-message-copy", "Copy to clipboard"));
}

// Relies on history being off in default settings: the snapshot is used without setting it.
TEST(TrayMenu, CopyIsDisabledWithoutHistoryInsideAnEnabledSubmenu) {
  const auto menu = tray_menu_from(english_snapshot(), MenuSources{});
  EXPECT_TRUE(menu[10].enabled);
  EXPECT_FALSE(menu[10].items[0].enabled);
}

TEST(TrayMenu, RussianInterfaceTranslatesEveryTitle) {
  auto snapshot = english_snapshot();
  snapshot.settings.ui_language = "ru";
  // The two providers are created with default values first and then filled in, one per naming
  // rule: the built-in engine is translated, the other keeps its stored name.
  snapshot.settings.providers.resize(2);
  snapshot.settings.providers[0].id = "local-engine";
  snapshot.settings.providers[0].name = "Local engine";
  snapshot.settings.providers[1].id = "openai";
  snapshot.settings.providers[1].name = "OpenAI";
  const auto menu = tray_menu_from(snapshot, MenuSources{});
  EXPECT_EQ(menu[0].label, "Модель речи");
  EXPECT_EQ(menu[2].label, "Устройство ввода");
  // With no devices the system entry has no device name in brackets, and with nothing selected it
  // carries the check.
  EXPECT_EQ(checks(menu[2]), (std::vector<std::string>{"Системный вход*"}));
  // The raw engine is checked because the snapshot's default backend is not "voice".
  EXPECT_EQ(checks(menu[3]), (std::vector<std::string>{"Обработка голоса звукового сервера",
                                                       "Без обработки, напрямую с устройства*"}));
  EXPECT_EQ(menu[5].label, "LLM-провайдер");
  // The built-in engine's stored name is the English one; a provider's own name stays.
  EXPECT_EQ(checks(menu[5]), (std::vector<std::string>{"Встроенный движок", "OpenAI"}));
  EXPECT_EQ(menu[7].label, "Голосовой сценарий");
  EXPECT_EQ(menu[8].label, "Текстовый сценарий");
  EXPECT_EQ(menu[10].label, "Последнее сообщение");
  EXPECT_EQ(menu[10].items[0].label, "Скопировать в буфер");
  EXPECT_EQ(menu[12].label, "Открыть настройки");
  EXPECT_EQ(menu[13].label, "Выйти");
}

// Covers the list on its own first, then its check marks through the whole menu. Two entries must
// drop out: "e" is in the catalog but not installed, and "orphan" is installed but not in the
// catalog.
TEST(TrayMenu, SpeechModelsAreInstalledCatalogModelsRecommendedFirst) {
  const std::vector<download::SttModel> catalog{
      catalog_model("a", "Alpha", "int8", false), catalog_model("b", "Beta", std::nullopt, true),
      catalog_model("c", "Gamma", "fp16", std::nullopt), catalog_model("d", "Delta", "fp16", true),
      catalog_model("e", "Not installed", std::nullopt, true)};
  const std::vector<commands::models::DownloadedSttModel> present{
      installed("a"), installed("b"), installed("c"), installed("d"), installed("orphan")};
  // Beta and Delta move ahead of Alpha although Alpha comes first in the catalog. Gamma, whose
  // recommended flag is missing, stays behind with Alpha.
  EXPECT_EQ(downloaded_catalog_entries(catalog, present),
            (std::vector<TraySttModelEntry>{{"b", "Beta", "/data/stt/b", true},
                                            {"d", "Delta (fp16)", "/data/stt/d", true},
                                            {"a", "Alpha (int8)", "/data/stt/a", false},
                                            {"c", "Gamma (fp16)", "/data/stt/c", false}}));

  struct Case {
    std::string name;
    std::optional<std::filesystem::path> model_path;
    std::vector<std::string> shown;
    std::string tooltip_tail;
  };
  // The second case spells the path of "d" with a doubled and a trailing slash and still expects
  // the check on Delta. The third ends in "a" but lies in another directory, so Alpha must stay
  // unchecked.
  const std::vector<Case> cases{
      {"no model", std::nullopt, {"Beta", "Delta (fp16)", "Alpha (int8)", "Gamma (fp16)"}, ""},
      {"same path with redundant separators",
       "/data//stt/d/",
       {"Beta", "Delta (fp16)*", "Alpha (int8)", "Gamma (fp16)"},
       "d"},
      {"a model elsewhere",
       "/other/a",
       {"Beta", "Delta (fp16)", "Alpha (int8)", "Gamma (fp16)"},
       "a"},
  };
  for (const auto& c : cases) {
    auto snapshot = english_snapshot();
    // Without a path the default selection is left alone, which is the "no model" case.
    if (c.model_path) {
      snapshot.settings.stt_model_path = settings::SttModelSelection::Configured(*c.model_path);
    }
    MenuSources sources{.catalog = catalog, .installed = present, .devices = {}};
    const auto menu = tray_menu_from(snapshot, sources);
    EXPECT_EQ(checks(menu[0]), c.shown) << c.name;
    EXPECT_TRUE(menu[0].enabled) << c.name;
    // The first id belongs to "b", so the recommended-first order reaches the menu and not just
    // the helper.
    EXPECT_EQ(ids(menu[0]).front(), "tray-stt-model:b") << c.name;
  }

  // A failed listing shows no model: the submenu is disabled.
  MenuSources failed{.catalog = catalog, .installed = std::unexpected("disk gone"), .devices = {}};
  const auto menu = tray_menu_from(english_snapshot(), failed);
  EXPECT_TRUE(menu[0].items.empty());
  EXPECT_FALSE(menu[0].enabled);
}

// Sets the two rules side by side: an unknown default provider leaves its list unchecked, while an
// unknown scenario id moves the check to the first one listed.
TEST(TrayMenu, ProvidersCheckTheDefaultOnlyAndScenariosFallBackToTheFirst) {
  using scenarios::ScenarioKind;
  // The first three strings after the name are the stored choices; the three lists are the labels
  // expected from them, with a star on the checked one.
  struct Case {
    std::string name;
    std::string default_provider;
    std::string voice;
    std::string selection;
    std::vector<std::string> providers;
    std::vector<std::string> voices;
    std::vector<std::string> selections;
  };
  const std::vector<Case> cases{
      {"stored choices",
       "p2",
       "v2",
       "s1",
       {"One", "Two*"},
       {"Title v1", "Title v2*"},
       {"Title s1*"}},
      // Scenarios fall back to their first; providers do not.
      {"unknown ids", "gone", "gone", "", {"One", "Two"}, {"Title v1*", "Title v2"}, {"Title s1*"}},
      {"a disabled scenario is no choice",
       "",
       "v3",
       "s1",
       {"One", "Two"},
       {"Title v1*", "Title v2"},
       {"Title s1*"}},
  };
  for (const auto& c : cases) {
    auto snapshot = english_snapshot();
    snapshot.settings.providers.resize(2);
    snapshot.settings.providers[0].id = "p1";
    snapshot.settings.providers[0].name = "One";
    snapshot.settings.providers[1].id = "p2";
    snapshot.settings.providers[1].name = "Two";
    snapshot.settings.default_provider_id = c.default_provider;
    snapshot.settings.tray_voice_scenario_id = c.voice;
    snapshot.settings.tray_selection_scenario_id = c.selection;
    // The kinds are interleaved on purpose, so the expected lists prove both the filter by kind
    // and the kept order. The disabled "v3" must appear in no list, even when it is the stored
    // choice.
    snapshot.scenarios = {
        scenario("v1", ScenarioKind::Voice), scenario("s1", ScenarioKind::Selection),
        scenario("v2", ScenarioKind::Voice), scenario("v3", ScenarioKind::Voice, false)};
    const auto menu = tray_menu_from(snapshot, MenuSources{});
    EXPECT_EQ(checks(menu[5]), c.providers) << c.name;
    EXPECT_EQ(ids(menu[5]), (std::vector<std::string>{"tray-provider:p1", "tray-provider:p2"}));
    EXPECT_EQ(checks(menu[7]), c.voices) << c.name;
    // The ids are the same in every case, because the stored choice affects the check and not what
    // is listed.
    EXPECT_EQ(ids(menu[7]),
              (std::vector<std::string>{"tray-voice-scenario:v1", "tray-voice-scenario:v2"}));
    EXPECT_EQ(checks(menu[8]), c.selections) << c.name;
    EXPECT_EQ(ids(menu[8]), (std::vector<std::string>{"tray-selection-scenario:s1"}));
  }

  // No scenario of a kind: a disabled submenu with nothing checked.
  const auto menu = tray_menu_from(english_snapshot(), MenuSources{});
  EXPECT_FALSE(menu[7].enabled);
  EXPECT_TRUE(menu[7].items.empty());
}

// A built-in goes by its name in the interface language, as the windows show it, whatever title
// it was stored with; the user's own scenarios and renamed copies keep theirs.
TEST(TrayMenu, BuiltInScenariosAreNamedInTheInterfaceLanguage) {
  // The built-in is stored with its Russian title, so the English case passes only if the label
  // comes from the interface language and not from the stored title.
  auto assistant =
      scenarios::Scenario::voice_default("voice-assistant", "Голосовой ассистент", "mic", "");
  auto mine = scenarios::Scenario::voice_default("mine", "Мой сценарий", "mic", "x");
  // Clearing the preset flag makes this a user's scenario, whose title is shown as stored.
  mine.preset = false;
  auto copy = scenarios::Scenario::voice_default("fix-grammar", "Моя правка", "mic", "x");
  copy.preset = false;
  // The same three scenarios are shown in both languages and only the first label may differ. It
  // carries the check because no choice is stored and the list falls back to its first entry.
  for (const auto& [language, expected] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"en", {"Voice assistant*", "Мой сценарий", "Моя правка"}},
           {"ru", {"Голосовой ассистент*", "Мой сценарий", "Моя правка"}}}) {
    auto snapshot = english_snapshot();
    snapshot.settings.ui_language = language;
    snapshot.scenarios = {assistant, mine, copy};
    EXPECT_EQ(checks(tray_menu_from(snapshot, MenuSources{})[7]), expected) << language;
  }
}

TEST(TrayMenu, EngineAndDeviceChecks) {
  // Two devices are flagged as default; the expected system label names "USB mic", the earlier of
  // them.
  const std::vector<audio::AudioDeviceInfo> devices{
      {"Built-in", false, 1}, {"USB mic", true, 2}, {"Other default", true, 1}};
  struct Case {
    std::string name;
    std::string backend;
    std::string device;
    std::vector<audio::AudioDeviceInfo> devices;
    std::vector<std::string> engines;
    std::vector<std::string> inputs;
  };
  // The cases cover both known backends, then an empty and an unfamiliar one, which both count as
  // raw. For devices they cover the system input, a connected device, a name that is gone and so
  // checks nothing, and a list without a default, where the system label has no brackets.
  const std::vector<Case> cases{
      {"voice and the system input",
       "voice",
       "",
       devices,
       {"Sound server voice processing*", "Raw input, straight from the device"},
       {"System input (USB mic)*", "Built-in", "USB mic", "Other default"}},
      {"raw and a device",
       "raw",
       "Built-in",
       devices,
       {"Sound server voice processing", "Raw input, straight from the device*"},
       {"System input (USB mic)", "Built-in*", "USB mic", "Other default"}},
      {"empty backend, unplugged device",
       "",
       "Gone",
       devices,
       {"Sound server voice processing", "Raw input, straight from the device*"},
       {"System input (USB mic)", "Built-in", "USB mic", "Other default"}},
      {"another backend, no default device",
       "fancy",
       "",
       {{"Built-in", false, 1}},
       {"Sound server voice processing", "Raw input, straight from the device*"},
       {"System input*", "Built-in"}},
  };
  for (const auto& c : cases) {
    auto snapshot = english_snapshot();
    snapshot.settings.audio_backend = c.backend;
    snapshot.settings.selected_audio_device = c.device;
    const auto menu =
        tray_menu_from(snapshot, MenuSources{.catalog = {}, .installed = {}, .devices = c.devices});
    EXPECT_EQ(checks(menu[3]), c.engines) << c.name;
    EXPECT_EQ(checks(menu[2]), c.inputs) << c.name;
  }
  // Built directly from the helpers, as the title plays no part in the ids. Each device id is the
  // prefix plus the device's name, spaces included.
  EXPECT_EQ(
      ids(checked_submenu("t", audio_input_entries(devices, "", "System input"))),
      (std::vector<std::string>{"tray-audio-input:@system", "tray-audio-input:Built-in",
                                "tray-audio-input:USB mic", "tray-audio-input:Other default"}));
  const auto menu = tray_menu_from(english_snapshot(), MenuSources{});
  EXPECT_EQ(ids(menu[3]),
            (std::vector<std::string>{"tray-voice-engine:voice", "tray-voice-engine:raw"}));
}

// Tells apart two results that are easy to confuse: an empty name, which selects the system input,
// and no value, which means the id selects no device.
TEST(TrayMenu, AudioInputSelection) {
  struct Case {
    std::string id;
    std::optional<std::string> device;
  };
  // The bare prefix and an id from another list must both give no value.
  for (const auto& c :
       {Case{"tray-audio-input:@system", ""}, Case{"tray-audio-input:USB", "USB"},
        Case{"tray-audio-input:", std::nullopt}, Case{"tray-provider:x", std::nullopt}}) {
    EXPECT_EQ(audio_input_selection(c.id), c.device) << c.id;
  }
}

}  // namespace menu_test
}  // namespace parlix::tray
