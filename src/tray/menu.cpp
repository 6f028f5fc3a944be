/*
 * Turns a configuration snapshot and the lists of models and devices into the tray's menu tree.
 * build_tray_menu gathers the lists through the app, then passes them to tray_menu_from, which
 * works from its arguments without the app and so can be run on made-up data. Check lists are
 * first worked out as plain CheckItem values, and checked_submenu then turns them into shell
 * items. An item's id is a fixed prefix followed by the value it stands for, so a chosen id can be
 * taken apart again, as audio_input_selection does for devices.
 */
#include "tray/menu.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"
#include "models_manifest/resolve.hpp"
#include "scenarios/scenarios.hpp"
#include "tray/strings.hpp"

namespace parlix::tray {

namespace {

constexpr std::string_view kTrayMenuLog = "parlix_lib::tray";

// Builds one scenario check list: filters by kind, settles which scenario is in effect, then marks
// that one. An empty list gives no items and no check; otherwise exactly one item is checked, even
// when the stored id is empty or unknown.
std::vector<CheckItem> tray_scenario_items(const std::vector<scenarios::Scenario>& all,
                                           scenarios::ScenarioKind kind, const std::string& chosen,
                                           std::string_view prefix, std::string_view locale) {
  const auto listed = scenarios::scenarios_for_kind(all, kind);
  // The stored choice, else the first scenario of the kind.
  const auto effective = std::ranges::find_if(
      listed, [&](const scenarios::Scenario& scenario) { return scenario.id == chosen; });
  const scenarios::Scenario* checked = effective != listed.end()
                                           ? &effective->get()
                                           : (listed.empty() ? nullptr : &listed.front().get());
  std::vector<CheckItem> items;
  // The check compares addresses, not ids. It works because the filtered list refers to the
  // scenarios inside the caller's vector; looping over copies here would leave nothing checked.
  for (const scenarios::Scenario& scenario : listed) {
    items.push_back(CheckItem{.id = fmt::format("{}{}", prefix, scenario.id),
                              .label = scenarios::shown_title(scenario, locale),
                              .checked = &scenario == checked});
  }
  return items;
}

}  // namespace

MenuSources gather_menu_sources(shell::App& app, std::vector<audio::AudioDeviceInfo> devices) {
  // A failed model listing does not fail the gathering: its error is reduced to display text and
  // travels in the result, so the rest of the menu can still be built.
  return MenuSources{
      .catalog = models_manifest::resolve_models_immediate_sync(app),
      .installed =
          [&]() -> std::expected<std::vector<commands::models::DownloadedSttModel>, std::string> {
        auto listed = commands::models::downloaded_stt_models(app);
        if (!listed) return std::unexpected(listed.error().display());
        return std::move(*listed);
      }(),
      .devices = std::move(devices)};
}

std::vector<TraySttModelEntry> downloaded_catalog_entries(
    const std::vector<download::SttModel>& catalog,
    const std::vector<commands::models::DownloadedSttModel>& installed) {
  std::vector<TraySttModelEntry> entries;
  for (const auto& model : catalog) {
    // The catalog drives the loop, so an installed model whose id the catalog lacks is never
    // shown.
    const auto copy =
        std::ranges::find(installed, model.id, &commands::models::DownloadedSttModel::id);
    if (copy == installed.end()) continue;
    // The quantization goes in brackets after the name: "Delta" with "fp16" becomes "Delta
    // (fp16)", while "Beta" without one stays "Beta". A missing recommended flag counts as not
    // recommended.
    entries.push_back(TraySttModelEntry{
        .id = model.id,
        .label = model.quantization ? fmt::format("{} ({})", model.name, *model.quantization)
                                    : model.name,
        .path = copy->path,
        .recommended = model.recommended.value_or(false)});
  }
  // The partition must be stable to keep catalog order within both groups: a, b, c, d with b and d
  // recommended becomes b, d, a, c.
  std::ranges::stable_partition(entries, &TraySttModelEntry::recommended);
  return entries;
}

std::vector<CheckItem> audio_input_entries(const std::vector<audio::AudioDeviceInfo>& devices,
                                           std::string_view selected,
                                           std::string_view default_label) {
  // When several devices are flagged as default, the first one gives the system entry its name.
  const auto system = std::ranges::find_if(devices, &audio::AudioDeviceInfo::is_default);
  // The system entry exists even with no devices, so this list is never empty. An empty selection
  // stands for it.
  std::vector<CheckItem> items{CheckItem{
      .id = std::string(kAudioInputSystem),
      .label = system != devices.end() ? fmt::format("{} ({})", default_label, system->name)
                                       : std::string(default_label),
      .checked = selected.empty()}};
  for (const auto& device : devices) {
    // A selected device that is not connected matches no name here, and as the selection is not
    // empty the system entry stays unchecked too: the list then shows no check at all.
    items.push_back(CheckItem{.id = fmt::format("{}{}", kAudioInputPrefix, device.name),
                              .label = device.name,
                              .checked = device.name == selected});
  }
  return items;
}

std::optional<std::string> audio_input_selection(std::string_view id) {
  // This test must come before the prefix test, because the system id starts with the same prefix
  // and would otherwise be read as a device called "@system".
  if (id == kAudioInputSystem) return std::string();
  if (!id.starts_with(kAudioInputPrefix)) return std::nullopt;
  const std::string_view name = id.substr(kAudioInputPrefix.size());
  // A bare prefix is refused rather than returned as an empty name, since an empty name means the
  // system input.
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

shell::MenuItem checked_submenu(std::string title, const std::vector<CheckItem>& items) {
  std::vector<shell::MenuItem> children;
  for (const auto& item : items) {
    children.push_back(shell::MenuItem::check(item.id, item.label, item.checked));
  }
  // Worked out before the call, because the children are moved from inside its argument list.
  const bool any = !children.empty();
  return shell::MenuItem::submenu(std::move(title), std::move(children), any);
}

shell::Menu tray_menu_from(const runtime_config::RuntimeConfigSnapshot& snapshot,
                           const MenuSources& sources) {
  const auto& settings = snapshot.settings;
  // The same resolved locale serves the string table and the scenario titles, so the menu does not
  // mix languages.
  const std::string locale = resolve_locale(settings.ui_language);
  const json::Value table = load_tray_strings(locale);
  const auto text = [&](std::string_view key) { return tray_string_in(table, key, snapshot); };

  // An empty list that outlives the call, so that the reference below can bind to it or to the
  // real list without a copy.
  static const std::vector<commands::models::DownloadedSttModel> kNoneInstalled;
  // A failed listing is logged and then treated as no installed models, which leaves the speech
  // model submenu empty and disabled.
  if (!sources.installed) {
    PARLIX_LOG_WARN(kTrayMenuLog, "tray: failed to list downloaded STT models: {}",
                    sources.installed.error());
  }
  const auto& installed = sources.installed ? *sources.installed : kNoneInstalled;
  const auto& model_path = settings.stt_model_path.configured_path();
  std::vector<CheckItem> models;
  for (const auto& entry : downloaded_catalog_entries(sources.catalog, installed)) {
    // The check goes by path, not by id: a configured model outside the installed copies leaves
    // the list without a check, and "/data//stt/d/" still matches "/data/stt/d".
    models.push_back(CheckItem{
        .id = fmt::format("{}{}", kSttModelPrefix, entry.id),
        .label = entry.label,
        .checked = model_path && commands::models::same_model_path(*model_path, entry.path)});
  }

  std::vector<CheckItem> providers;
  for (const auto& provider : settings.providers) {
    // Unlike scenarios, providers have no fallback: a default id that matches none of them leaves
    // the list unchecked.
    providers.push_back(CheckItem{.id = fmt::format("{}{}", kProviderPrefix, provider.id),
                                  .label = provider_label(table, provider.id, provider.name),
                                  .checked = provider.id == settings.default_provider_id});
  }

  // Any value other than "voice", the empty one included, counts as raw, so exactly one of the two
  // engines is checked.
  const bool voice_engine = settings.audio_backend == "voice";
  const std::vector<CheckItem> engines{CheckItem{.id = fmt::format("{}voice", kVoiceEnginePrefix),
                                                 .label = text("engine_voice"),
                                                 .checked = voice_engine},
                                       CheckItem{.id = fmt::format("{}raw", kVoiceEnginePrefix),
                                                 .label = text("engine_raw"),
                                                 .checked = !voice_engine}};

  // The tests address entries by position, for example 10 for the last message, so adding or
  // moving an entry shifts those indexes.
  shell::Menu menu;
  menu.push_back(checked_submenu(text("stt_models"), models));
  menu.push_back(shell::MenuItem::separator());
  menu.push_back(checked_submenu(
      text("audio_input"), audio_input_entries(sources.devices, settings.selected_audio_device,
                                               text("audio_input_default"))));
  menu.push_back(checked_submenu(text("voice_engine"), engines));
  menu.push_back(shell::MenuItem::separator());
  menu.push_back(checked_submenu(text("llm_provider"), providers));
  menu.push_back(shell::MenuItem::separator());
  menu.push_back(checked_submenu(
      text("voice_scenario"),
      tray_scenario_items(snapshot.scenarios, scenarios::ScenarioKind::Voice,
                          settings.tray_voice_scenario_id, kVoiceScenarioPrefix, locale)));
  menu.push_back(checked_submenu(
      text("selection_scenario"),
      tray_scenario_items(snapshot.scenarios, scenarios::ScenarioKind::Selection,
                          settings.tray_selection_scenario_id, kSelectionScenarioPrefix, locale)));
  menu.push_back(shell::MenuItem::separator());
  // The submenu itself stays enabled; only the copy item inside follows the history setting.
  menu.push_back(shell::MenuItem::submenu(
      text("last_message"),
      {shell::MenuItem::action(std::string(kCopyItem), text("copy_last_message"),
                               settings.history_enabled)},
      true));
  menu.push_back(shell::MenuItem::separator());
  menu.push_back(shell::MenuItem::action(std::string(kSettingsItem), text("open_settings")));
  menu.push_back(shell::MenuItem::action(std::string(kQuitItem), text("quit_app")));
  return menu;
}

shell::Menu build_tray_menu(shell::App& app, const runtime_config::RuntimeConfigSnapshot& snapshot,
                            std::vector<audio::AudioDeviceInfo> devices) {
  return tray_menu_from(snapshot, gather_menu_sources(app, std::move(devices)));
}

}  // namespace parlix::tray
