#pragma once

// The tray menu as a plain model, built from one configuration snapshot: four check lists of
// the tray's choices, the input device and the voice engine, "Last message" with its copy item,
// "Open Settings" and "Quit".

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices.hpp"
#include "commands/models.hpp"
#include "download/catalog_entries.hpp"
#include "platform/shell/tray.hpp"
#include "runtime_config/runtime_config.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::tray {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kSettingsItem = "settings";
inline constexpr std::string_view kQuitItem = "quit";
inline constexpr std::string_view kCopyItem = "tray-last-message-copy";
inline constexpr std::string_view kSttModelPrefix = "tray-stt-model:";
inline constexpr std::string_view kProviderPrefix = "tray-provider:";
inline constexpr std::string_view kVoiceScenarioPrefix = "tray-voice-scenario:";
inline constexpr std::string_view kSelectionScenarioPrefix = "tray-selection-scenario:";
inline constexpr std::string_view kAudioInputPrefix = "tray-audio-input:";
inline constexpr std::string_view kAudioInputSystem = "tray-audio-input:@system";
inline constexpr std::string_view kVoiceEnginePrefix = "tray-voice-engine:";

// One line of a check list.
struct CheckItem {
  std::string id;
  std::string label;
  bool checked = false;
  friend bool operator==(const CheckItem&, const CheckItem&) = default;
};

// One installed speech model as the tray lists it.
struct TraySttModelEntry {
  std::string id;
  std::string label;
  std::string path;
  bool recommended = false;
  friend bool operator==(const TraySttModelEntry&, const TraySttModelEntry&) = default;
};

// What the menu shows besides the snapshot: the speech catalog as answered at once, the
// installed models (or the listing's error text) and the connected input devices.
struct MenuSources {
  std::vector<download::SttModel> catalog;
  std::expected<std::vector<commands::models::DownloadedSttModel>, std::string> installed;
  std::vector<audio::AudioDeviceInfo> devices;
};

// Asks the catalog service and the model directory; the input devices are the ones given (the
// tray lists them off the calling thread: a stalled sound server must not hold the menu).
MenuSources gather_menu_sources(shell::App& app, std::vector<audio::AudioDeviceInfo> devices);

// Catalog models with an installed copy of the same id, in catalog order, recommended first.
std::vector<TraySttModelEntry> downloaded_catalog_entries(
    const std::vector<download::SttModel>& catalog,
    const std::vector<commands::models::DownloadedSttModel>& installed);

// "System input" (with the default device's name) first, then every device.
std::vector<CheckItem> audio_input_entries(const std::vector<audio::AudioDeviceInfo>& devices,
                                           std::string_view selected,
                                           std::string_view default_label);

// The device name an input-device item selects: "" for the system entry, the name after the
// prefix when there is one; none otherwise.
std::optional<std::string> audio_input_selection(std::string_view id);

// A submenu of enabled check items, itself enabled only when it has any.
shell::MenuItem checked_submenu(std::string title, const std::vector<CheckItem>& items);

// The 14 entries of the menu.
shell::Menu tray_menu_from(const runtime_config::RuntimeConfigSnapshot& snapshot,
                           const MenuSources& sources);

// The menu from the snapshot, the given devices and the other sources as they are now. Never
// fails: the shell's errors come when the menu is set.
shell::Menu build_tray_menu(shell::App& app, const runtime_config::RuntimeConfigSnapshot& snapshot,
                            std::vector<audio::AudioDeviceInfo> devices);

}  // namespace parlix::tray
