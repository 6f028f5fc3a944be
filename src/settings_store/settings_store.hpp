#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "providers/records.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/section.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

// The settings store above the section files: the start-up migration of the older single-file
// store and of older settings keys, the one settings read of the program (served from the
// cache in the application state), the scenario read, and the writes that keep the sections
// and the cache in step, with rollback of earlier sections when a later one fails.
//
// Nothing here locks the section files: the configuration-type saves hold the application
// state's configuration-save lock, and start-up runs before any command.
namespace parlix::settings_store {

// Whether the user finished onboarding; set by init and by the onboarding commands.
inline std::atomic<bool> ONBOARDING_DONE{false};

// Once, at start-up, before the first settings read: migrates (or finishes migrating) the
// older store, reads every section, fills the settings cache, sets ONBOARDING_DONE and hands
// the sections that were restored or reset to the health snapshot. Fails only when there is
// no data directory; everything else ends in defaults, log lines and recovery records.
std::expected<void, std::string> init(shell::App& app);

struct SettingsSections {
  settings::Settings settings;
  // Of the settings section, then of the term section.
  std::vector<SectionRecovery> recovery;
};

// The settings section upgraded key by key (each upgrade written back at once when `persist`),
// read as Settings, normalised, with the term dictionary and the providers attached. Without
// `persist` no file is written. `providers` may be null: then no provider is loaded.
SettingsSections read_settings_sections(const std::filesystem::path& dir,
                                        ProviderStoreLike* providers, bool persist);

// The "settings" member of the older store's object, else an empty object.
json::Value settings_section_value(const json::Value& legacy);

// The recovery record a migration leaves, when it leaves one.
std::optional<SectionRecovery> migrate_from_legacy(const std::filesystem::path& dir,
                                                   const json::Value& legacy);

// ---- Reading -----------------------------------------------------------------------------

// The settings read of the whole program: a copy of the cached record, else read from the
// sections (upgrades in memory only) and cached; the defaults when there is no data
// directory. Never fails.
settings::Settings load_settings_impl(shell::App& app);

// The stored scenarios, repaired and upgraded in memory (nothing is written back); the
// built-in list when there is no data directory. Read from disk on every call.
std::vector<scenarios::Scenario> load_scenarios(shell::App& app);

// ---- Writing -----------------------------------------------------------------------------

// The settings section (without providers and terms), then the term section; when the terms
// fail the settings file is put back.
std::expected<void, std::string> write_settings_to_store(const std::filesystem::path& dir,
                                                         const settings::Settings& settings);

// Providers to the Keychain item; on failure the structured "provider.persistence_failed".
std::expected<void, std::string> save_providers(ProviderStoreLike* store,
                                                std::span<const providers::Provider> providers);

// Providers, settings and terms; the cache is left alone.
std::expected<void, std::string> save_settings_to_store_uncached(
    shell::App& app, const settings::Settings& settings);

// Providers, settings, terms and the normalised scenarios; when the scenarios fail, settings
// and terms are put back, and when any section fails the Keychain item gets back the records
// (keys included) it held before. An item that cannot be read refuses the save before anything
// is written ("provider.persistence_failed").
std::expected<void, std::string> save_configuration_to_store_uncached(
    shell::App& app, const settings::Settings& settings,
    std::span<const scenarios::Scenario> scenarios);

// What every save of the settings under the configuration-save lock does once its write
// succeeded: the record into the cache, then the settings and provider caches emptied so the
// stored state is read back, the tray menu rebuilt from that snapshot, and
// "settings-changed", "scenarios-changed" and "config-changed" sent. Never fails.
void publish_saved_settings(shell::App& app, const settings::Settings& settings);

// A read-modify-write of the settings outside the configuration save (the reasoning-refusal
// marks): under the application state's configuration-save lock, taken before the cached
// settings are read, `change` edits a copy and says whether it changed anything; a change is
// written (providers, settings, terms) and then cached. False when nothing changed (nothing is
// written); the writer's text when the write failed (the cache keeps the old record). Blocks:
// call it from a blocking thread, never while holding the lock.
std::expected<bool, std::string> update_settings_under_save_lock(
    shell::App& app, const std::function<bool(settings::Settings&)>& change);

}  // namespace parlix::settings_store
