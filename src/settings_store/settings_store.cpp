/*
 * Stores the app settings as separate sections in one directory: settings, term dictionary,
 * scenarios, bar placement and an onboarding flag, while provider records live in a provider
 * store. At startup init splits an older single-file store into these sections, reads them back,
 * fills the settings cache and hands every recovery it collected to the health state. Both init
 * and load_settings_impl build a Settings through read_settings_sections, which upgrades old JSON
 * keys before the typed read and then attaches dictionary and providers. Saves go providers first,
 * then settings, then terms, with scenarios last, and put back earlier bytes when a later section
 * fails. Read-change-write updates hold config_save_lock throughout.
 */
#include "settings_store/settings_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "error.hpp"
#include "health/health.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "providers/store.hpp"
#include "record_bar_placement/record_bar_placement.hpp"
#include "settings/normalize.hpp"
#include "settings_store/store.hpp"
#include "stats_file.hpp"
#include "tray/tray.hpp"

namespace parlix::settings_store {
namespace {

constexpr std::string_view kSettingsStoreLog = "parlix_lib::settings_store";

using scenarios::Scenario;
using settings::Settings;
using settings::SttTermEntry;

std::string path_quoted(const std::filesystem::path& p) { return json::debug_quoted(p.string()); }

// True for whatever stat can reach, a directory included. Every stat failure counts as absent, not
// just a missing file.
bool has_metadata(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

SectionRecovery settings_recovery(SectionRecoveryReason reason) {
  return SectionRecovery{.reason = std::move(reason),
                         .source = std::string(kSettingsSection.label),
                         .detected_at = now_ms()};
}

// A JSON text read from disk; undecodable bytes fail like any other parse error.
json::Result<json::Value> parse_text(std::string_view bytes) {
  if (!json::is_utf8(bytes)) {
    return std::unexpected(json::Error{"stream did not contain valid UTF-8"});
  }
  return json::parse(bytes);
}

// ---- Raw upgrades of the settings object -------------------------------------------------

bool has_either(const json::Value& v, const char* key, const char* older) {
  return v.contains(key) || v.contains(older);
}

// The value under `key`, else under `older`; null when neither is there.
json::Value* either(json::Value& v, const char* key, const char* older) {
  // The newer spelling wins when both are present. The pointer leads into v, so it must not be
  // used after that entry is erased.
  if (auto it = v.find(key); it != v.end()) return &*it;
  if (auto it = v.find(older); it != v.end()) return &*it;
  return nullptr;
}

// Each returns whether the object must be written back.
bool upgrade_dock_visibility(json::Value& v) {
  // An object that already has the new key is left alone, so a stored choice is not overwritten by
  // a leftover old key.
  if (has_either(v, "hideFromDock", "hide_from_dock")) return false;
  const json::Value* show = either(v, "showInDock", "show_in_dock");
  if (show == nullptr) return false;
  // The meaning is inverted: showInDock true becomes hideFromDock false. A value that is not a
  // boolean also gives false. This has to be worked out before the erase calls, because show
  // points into v.
  const bool hide = show->is_boolean() ? !show->get<bool>() : false;
  v.erase("showInDock");
  v.erase("show_in_dock");
  v["hideFromDock"] = hide;
  return true;
}

// Moves one stored speed to the newer scale: 2 becomes 3, 3 becomes 7, and other numbers stay as
// they are. Negative, fractional and non-numeric values are left untouched for the typed read to
// deal with.
void map_speed(json::Value& speed) {
  const bool non_negative =
      speed.is_number_unsigned() || (speed.is_number_integer() && speed.get<std::int64_t>() >= 0);
  if (!non_negative) return;
  // Both tests use this copy, not the updated value. Otherwise a stored 2 could turn into 3 and
  // then, if the tests were reordered, into 7.
  const auto n = speed.get<std::uint64_t>();
  if (n == 3) speed = 7;
  if (n == 2) speed = 3;
}

// The mapping is not repeatable, since a converted 3 would become 7 on a second pass. The
// sttSpeedScaleV2 key guards against that.
bool upgrade_speed_scale(json::Value& v) {
  if (has_either(v, "sttSpeedScaleV2", "stt_speed_scale_v2")) return false;
  if (json::Value* speed = either(v, "sttDecodeSpeed", "stt_decode_speed")) map_speed(*speed);
  if (json::Value* profiles = either(v, "sttModelProfiles", "stt_model_profiles");
      profiles != nullptr && profiles->is_object()) {
    // Each profile carries its own speed on the same scale, so it is converted together with the
    // top-level one. Entries that are not objects are skipped.
    for (auto& profile : *profiles) {
      if (!profile.is_object()) continue;
      if (auto it = profile.find("speed"); it != profile.end()) map_speed(*it);
    }
  }
  // Set even when no speed was found. Without it, a 3 chosen later on the new scale would be taken
  // for an old one and raised to 7.
  v["sttSpeedScaleV2"] = true;
  return true;
}

// Removes the key and hands its value over. The value is moved out before the erase, which
// invalidates the iterator.
std::optional<json::Value> take(json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  json::Value taken = std::move(*it);
  v.erase(it);
  return taken;
}

bool upgrade_speech_enhancement(json::Value& v) {
  if (has_either(v, "speechEnhancement", "speech_enhancement")) {
    // The new key already decides, so the old booleans are just dropped. Erase returns how many
    // entries went, and the write-back is asked for only if at least one did.
    const auto removed =
        v.erase("speechEnhancementEnabled") + v.erase("speech_enhancement_enabled");
    return removed > 0;
  }
  // The key is new, so the object always changes here.
  auto taken = take(v, "speechEnhancementEnabled");
  if (!taken) taken = take(v, "speech_enhancement_enabled");
  // Only a stored boolean true gives "on"; an absent key or another type gives "off".
  const bool on = taken && taken->is_boolean() && taken->get<bool>();
  v["speechEnhancement"] = on ? "on" : "off";
  return true;
}

// Switches a stored "voice" to "raw" a single time. The marker key is then set whatever the
// backend was, so a user who picks "voice" again afterwards keeps it.
bool upgrade_audio_backend(json::Value& v) {
  if (has_either(v, "rawAudioDefaultV2", "raw_audio_default_v2")) return false;
  if (json::Value* backend = either(v, "audioBackend", "audio_backend");
      backend != nullptr && backend->is_string() &&
      backend->get_ref<const std::string&>() == "voice") {
    *backend = "raw";
  }
  v["rawAudioDefaultV2"] = true;
  return true;
}

bool upgrade_duck_mode(json::Value& v) {
  if (has_either(v, "duckSystemAudioMode", "duck_system_audio_mode")) return false;
  v["duckSystemAudioMode"] = "duck";
  return true;
}

// One step over the raw JSON object. A step recognises its own earlier run by a key in the object,
// which makes it harmless to run the whole table on each read.
struct RawUpgrade {
  bool (*apply)(json::Value&);
  // As the failed write-back names it.
  std::string_view name;
};

constexpr RawUpgrade kRawUpgrades[] = {
    {upgrade_dock_visibility, "showInDock"},
    {upgrade_speed_scale, "speed scale"},
    {upgrade_speech_enhancement, "speech enhancement"},
    {upgrade_audio_backend, "audio backend"},
    {upgrade_duck_mode, "duck mode"},
};

// The decode strategy of older versions becomes a decode speed, once.
void migrate_legacy_decode(Settings& s) {
  if (s.stt_model_profiles.empty() && s.stt_decode_strategy) {
    if (*s.stt_decode_strategy == "beam_search") {
      const std::int64_t beam = s.stt_beam_size.value_or(5);
      s.stt_decode_speed = beam < 3
                               ? std::uint8_t{1}
                               : static_cast<std::uint8_t>(std::min<std::int64_t>(beam - 1, 3));
    } else {
      s.stt_decode_speed = 0;
    }
  }
  // Cleared in every case, so the converted speed is not computed again from the old fields on a
  // later load.
  s.stt_decode_strategy.reset();
  s.stt_beam_size.reset();
}

// Records from the provider store replace the list parsed from the settings JSON. With no store or
// no records, the parsed list stays in use.
void attach_providers(Settings& s, ProviderStoreLike* store) {
  const auto configs =
      store != nullptr ? store->load_configs() : std::vector<providers::ProviderConfig>{};
  if (!configs.empty()) {
    s.providers.clear();
    for (const auto& config : configs) s.providers.push_back(config.to_provider());
  }
  // Keeps the default id pointing at a provider in the list: an unknown id falls back to the first
  // entry, and an empty list clears it.
  if (s.providers.empty()) {
    s.default_provider_id.clear();
  } else if (std::none_of(s.providers.begin(), s.providers.end(),
                          [&](const auto& p) { return p.id == s.default_provider_id; })) {
    s.default_provider_id = s.providers.front().id;
  }
  // Called after the default is settled, so an entry added here is not picked as the default by
  // the fallback above.
  providers::ensure_local_engine_provider(s.providers);
}

// ---- The older single-file store ---------------------------------------------------------

// Finishes a migration that stopped after the archive was made: the settings section comes
// from the archive.
std::expected<void, std::string> resume_migration(const std::filesystem::path& dir,
                                                  const std::filesystem::path& archive) {
  auto bytes = detail::read_bytes(archive);
  if (!bytes)
    return std::unexpected(fmt::format("read {}: {}", path_quoted(archive), bytes.error().text));
  auto legacy = parse_text(*bytes);
  if (!legacy) {
    return std::unexpected(
        fmt::format("parse {}: {}", path_quoted(archive), legacy.error().message));
  }
  // Only the settings section is rebuilt. The other sections were written before the archive was
  // made, so they need nothing from it.
  if (auto saved = save_section(dir, kSettingsSection, settings_section_value(*legacy)); !saved) {
    return std::unexpected(fmt::format("settings: {}", saved.error().debug()));
  }
  return {};
}

std::string names_list(const std::vector<std::string_view>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::debug_quoted(names[i]);
  }
  return out + "]";
}

// Reads one key of the older store. An absent key and a value the reader rejects both give the
// fallback, so one damaged part does not stop the rest from being migrated.
template <class T>
T read_or(const json::Value& legacy, const char* key, json::Result<T> (*read)(const json::Value&),
          T fallback) {
  const auto it = legacy.find(key);
  if (it == legacy.end()) return fallback;
  auto value = read(*it);
  return value ? std::move(*value) : std::move(fallback);
}

}  // namespace

// Falls back to an empty object, not null, when the older store has no "settings" key.
// read_settings_sections applies the raw upgrades to objects only.
json::Value settings_section_value(const json::Value& legacy) {
  if (legacy.is_object()) {
    if (auto it = legacy.find("settings"); it != legacy.end()) return *it;
  }
  return json::Value::object();
}

// Splits the older single file into sections. Returns nothing after a plain success, an unreadable
// recovery when a step failed, and a corrupted recovery naming the archive when existing sections
// were kept.
std::optional<SectionRecovery> migrate_from_legacy(const std::filesystem::path& dir,
                                                   const json::Value& legacy) {
  // The older store and the new settings section share this path, which dictates the order below:
  // the other sections first, then the rename, then the settings section.
  const auto live = live_path(dir, kSettingsSection);
  std::vector<std::string_view> kept;
  // A section a newer run already wrote is never overwritten from the older store.
  auto migrate = [&](const SectionSpec& spec,
                     const auto& value) -> std::expected<void, std::string> {
    if (has_metadata(live_path(dir, spec))) {
      kept.push_back(spec.name);
      return {};
    }
    if (auto saved = save_section(dir, spec, value); !saved) {
      return std::unexpected(fmt::format("{}: {}", spec.name, saved.error().debug()));
    }
    return {};
  };
  // Gathers the steps so that a failure in any of them leaves through one place and is logged and
  // reported once. Until the rename the older file is intact, so the next start can try again and
  // skips the sections already written.
  auto run = [&]() -> std::expected<std::filesystem::path, std::string> {
    const auto scenarios =
        read_or<std::vector<Scenario>>(legacy, "scenarios", scenarios::read_scenarios, {});
    if (auto done = migrate(kScenariosSection, scenarios); !done)
      return std::unexpected(done.error());
    const auto terms = read_or<std::vector<SttTermEntry>>(legacy, "stt_term_entries_v2",
                                                          settings::read_stt_term_entries, {});
    if (auto done = migrate(kSttTermsSection, terms); !done) return std::unexpected(done.error());
    const auto placement = read_or<record_bar_placement::RecordBarPlacement>(
        legacy, "recordBarPlacement", record_bar_placement::read_record_bar_placement,
        record_bar_placement::RecordBarPlacement::bottom_default());
    if (auto done = migrate(kRecordBarPlacementSection, placement); !done) {
      return std::unexpected(done.error());
    }
    const auto onboarding = legacy.find("onboarding_done");
    const bool onboarding_done =
        onboarding != legacy.end() && onboarding->is_boolean() && onboarding->get<bool>();
    if (auto done = migrate(kOnboardingSection, onboarding_done); !done) {
      return std::unexpected(done.error());
    }

    const auto archive = stats_file::unique_backup_path(live, "migrated");
    // The older file must be out of the way before the settings section is written, because that
    // write goes to the same path and would replace the only full copy.
    if (::rename(live.c_str(), archive.c_str()) != 0) {
      return std::unexpected(fmt::format("rename {} -> {}: {}", path_quoted(live),
                                         path_quoted(archive),
                                         error::io_error_text({errno, std::generic_category()})));
    }
    // Cut off here, the next start resumes from the archive.
    if (auto saved = save_section(dir, kSettingsSection, settings_section_value(legacy)); !saved) {
      return std::unexpected(fmt::format("settings: {}", saved.error().debug()));
    }
    return archive;
  };

  auto archive = run();
  if (!archive) {
    PARLIX_LOG_ERROR(kSettingsStoreLog, "settings_store: migration aborted: {}", archive.error());
    return settings_recovery(RecoveryUnreadable{archive.error()});
  }
  // Sections that were already there mean two sources disagreed. The migration succeeded, but it
  // is still reported, so that the archive with the unused older values can be found.
  if (kept.empty()) return std::nullopt;
  PARLIX_LOG_WARN(kSettingsStoreLog,
                  "settings_store: unified store found next to live sections (downgrade trace); "
                  "kept {}, archived {} as {}",
                  names_list(kept), path_quoted(live), path_quoted(*archive));
  return settings_recovery(RecoveryCorrupted{json::utf8_lossy(archive->string())});
}

// Builds a complete Settings from its sections. With persist false the upgrades take effect in the
// returned value only and this function does not save them.
SettingsSections read_settings_sections(const std::filesystem::path& dir,
                                        ProviderStoreLike* providers, bool persist) {
  SettingsSections out;
  // Loaded as plain JSON rather than Settings, so that the upgrades can still see keys the typed
  // form may no longer have.
  auto loaded = load_section<json::Value>(dir, kSettingsSection);
  if (loaded.recovery) out.recovery.push_back(std::move(*loaded.recovery));
  json::Value& raw = loaded.value;
  if (raw.is_object()) {
    for (const auto& upgrade : kRawUpgrades) {
      // The order of the test matters: apply runs first even when nothing is to be persisted, so
      // the in-memory result is upgraded either way.
      if (!upgrade.apply(raw) || !persist) continue;
      // A failed write-back only means the upgrade runs again at the next start.
      if (auto saved = save_section(dir, kSettingsSection, raw); !saved) {
        PARLIX_LOG_WARN(kSettingsStoreLog, "settings_store: failed to persist {} migration: {}",
                        upgrade.name, saved.error().debug());
      }
    }
  }

  // No settings stored yet (a first start) is no fault: the defaults, silently.
  auto parsed = raw.is_null() ? json::Result<Settings>(Settings{}) : settings::read_settings(raw);
  if (!parsed) {
    PARLIX_LOG_WARN(kSettingsStoreLog, "Failed to parse settings, using defaults: {}",
                    parsed.error().message);
  }
  Settings s = parsed ? std::move(*parsed) : Settings{};
  s.normalize_hotkeys();
  s.clamp_runtime_ranges();
  // Comes before the profile sync, so the check for empty profiles sees the list as it was read
  // and the sync sees the converted speed.
  migrate_legacy_decode(s);
  s.sync_active_model_profile();

  auto terms = load_section<std::vector<SttTermEntry>>(dir, kSttTermsSection);
  // A list restored from the copy of a missing file is the user's dictionary too: dropping it
  // would let the next save write an empty list over both files.
  const bool restored_from_copy =
      terms.recovery &&
      std::holds_alternative<RecoveryRestoredFromSnapshot>(terms.recovery->reason);
  if (terms.recovery) out.recovery.push_back(std::move(*terms.recovery));
  // An existing dictionary file wins even when its list is empty. Otherwise a user who deleted all
  // terms would get the old stt_terms back.
  if (has_metadata(live_path(dir, kSttTermsSection)) || restored_from_copy) {
    s.stt_term_entries = settings::normalize_term_entries(terms.value).entries;
  } else if (!s.stt_terms.empty()) {
    s.stt_term_entries = settings::migrate_legacy_terms(s.stt_terms);
    if (persist) {
      if (auto saved = save_section(dir, kSttTermsSection, s.stt_term_entries); !saved) {
        PARLIX_LOG_WARN(kSettingsStoreLog,
                        "settings_store: failed to persist migrated term dictionary: {}",
                        saved.error().debug());
      }
    }
  }
  // Emptied whichever branch ran, so stt_term_entries is the one list the rest of the program
  // gets.
  s.stt_terms.clear();

  attach_providers(s, providers);
  out.settings = std::move(s);
  return out;
}

// Startup entry. Only a missing models directory makes it fail; read and migration problems are
// logged or collected as recoveries, and the start goes on with what could be loaded.
std::expected<void, std::string> init(shell::App& app) {
  auto dir = store::ensure_models_dir(app);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto& state = app.state();
  std::vector<SectionRecovery> recovery;

  const auto live = live_path(*dir, kSettingsSection);
  const auto archive = *dir / "settings.json.migrated";
  // Sorts out the state of the live file. A missing file with an archive beside it means a
  // migration stopped between the rename and the settings write; a missing file without one is a
  // first start and passes silently.
  if (auto bytes = detail::read_bytes(live); !bytes) {
    if (bytes.error().oversized) {
      // Damage the section read below moves aside; nothing to migrate from.
    } else if (!bytes.error().missing) {
      PARLIX_LOG_ERROR(kSettingsStoreLog, "settings_store: cannot read {} during migration: {}",
                       path_quoted(live), bytes.error().text);
    } else if (has_metadata(archive)) {
      if (auto resumed = resume_migration(*dir, archive); !resumed) {
        PARLIX_LOG_ERROR(kSettingsStoreLog, "settings_store: migration resume failed: {}",
                         resumed.error());
        recovery.push_back(settings_recovery(RecoveryUnreadable{resumed.error()}));
      }
    }
  } else if (auto stored = parse_text(*bytes); !stored) {
    // The section read below backs the file up and restores the copy.
    PARLIX_LOG_ERROR(kSettingsStoreLog,
                     "settings_store: {} is not valid JSON; skipping migration: {}",
                     path_quoted(live), stored.error().message);
  } else if (is_legacy_form(*stored)) {
    if (auto migrated = migrate_from_legacy(*dir, *stored))
      recovery.push_back(std::move(*migrated));
  }

  // Runs after the migration so that it reads the sections just written. This is the call that
  // persists upgrades.
  auto sections = read_settings_sections(*dir, state.provider_store.get(), true);
  for (auto& r : sections.recovery) recovery.push_back(std::move(r));
  // Scenarios and the placement are read where they are used; here only their recovery counts.
  if (auto r = load_section<std::vector<Scenario>>(*dir, kScenariosSection).recovery) {
    recovery.push_back(std::move(*r));
  }
  if (auto r = load_section<json::Value>(*dir, kRecordBarPlacementSection).recovery) {
    recovery.push_back(std::move(*r));
  }
  auto onboarding = load_section<bool>(*dir, kOnboardingSection);
  // A damaged flag never sends the user through onboarding again.
  bool done = onboarding.value;
  // A flag restored from its copy is believed as it stands. Any other recovery means the stored
  // answer is lost, so the flag is taken as set.
  if (onboarding.recovery &&
      !std::holds_alternative<RecoveryRestoredFromSnapshot>(onboarding.recovery->reason)) {
    done = true;
  }
  if (onboarding.recovery) recovery.push_back(std::move(*onboarding.recovery));

  (void)state.settings_cache.write([&](auto& cached) { cached = sections.settings; });
  ONBOARDING_DONE.store(done);
  health::set_settings_recovery(app, state, std::move(recovery));
  return {};
}

// Serves a copy from the cache when there is one, and otherwise reads the sections and fills the
// cache. It passes persist as false, so a plain read does not write sections back.
Settings load_settings_impl(shell::App& app) {
  auto& state = app.state();
  auto cached = state.settings_cache.read([](const auto& c) { return c; });
  if (cached && *cached) return std::move(**cached);
  auto dir = store::ensure_models_dir(app);
  // These defaults are not cached, so the next call tries the directory again instead of being
  // stuck with them.
  if (!dir) return Settings{};
  auto sections = read_settings_sections(*dir, state.provider_store.get(), false);
  (void)state.settings_cache.write([&](auto& c) { c = sections.settings; });
  return std::move(sections.settings);
}

// Reads the scenarios afresh on each call and applies the upgrades to the returned list without
// saving it. Without a directory the built-in defaults are returned.
std::vector<Scenario> load_scenarios(shell::App& app) {
  auto dir = store::ensure_models_dir(app);
  if (!dir) return Scenario::defaults();
  auto list = scenarios::normalize_scenarios(
      load_section<std::vector<Scenario>>(*dir, kScenariosSection).value);
  scenarios::upgrade_builtin_prompts(list);
  scenarios::lift_legacy_preset_token_caps(list);
  for (auto& scenario : list)
    scenario.hotkey = settings::normalize_side_specific_combo(scenario.hotkey);
  return list;
}

// Writes the settings and term sections as a pair. If the terms fail, the settings file gets its
// previous bytes back, and the error text says whether that worked.
std::expected<void, std::string> write_settings_to_store(const std::filesystem::path& dir,
                                                         const Settings& settings) {
  auto value = settings::settings_to_value(settings);
  if (!value) return std::unexpected(std::move(value.error().message));
  // Providers and terms have their own storage. A copy left in the settings JSON would be a second
  // source that could go stale.
  value->erase("providers");
  value->erase("sttTermEntries");
  const auto live = live_path(dir, kSettingsSection);
  // Must be read before the save below, which replaces these bytes.
  const auto before = read_section_bytes(live);
  if (auto saved = save_section(dir, kSettingsSection, *value); !saved) {
    return std::unexpected(
        fmt::format("settings: {}; stt_terms not written", saved.error().debug()));
  }
  auto terms = save_section(dir, kSttTermsSection, settings.stt_term_entries);
  if (terms) return {};
  auto restored = restore_section_bytes(live, before);
  const std::string note = restored ? std::string("settings rolled back to previous bytes")
                                    : fmt::format("settings NOT rolled back: {}", restored.error());
  return std::unexpected(
      fmt::format("stt_terms: {}; settings written, {}", terms.error().debug(), note));
}

// A null store is an error even for an empty provider list, so a save cannot report success with
// the providers unwritten.
std::expected<void, std::string> save_providers(ProviderStoreLike* store,
                                                std::span<const providers::Provider> providers) {
  auto saved = store != nullptr ? store->save_all(providers)
                                : std::expected<void, std::string>(
                                      std::unexpect, "the provider store is not available");
  if (saved) return {};
  return std::unexpected(
      error::err_structured("provider.persistence_failed",
                            fmt::format("Не удалось сохранить провайдеров: {}", saved.error())));
}

// Writes providers, then settings and terms, and stops at the first failure. It leaves the
// settings cache alone; the caller refreshes it after success.
std::expected<void, std::string> save_settings_to_store_uncached(shell::App& app,
                                                                 const Settings& settings) {
  auto dir = store::ensure_models_dir(app);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto saved = save_providers(app.state().provider_store.get(), settings.providers); !saved) {
    return saved;
  }
  return write_settings_to_store(*dir, settings);
}

// Saves providers, settings, terms and scenarios as one unit. Whichever section fails after the
// providers are written, the earlier ones are put back, and the returned error names each rollback
// that failed too.
std::expected<void, std::string> save_configuration_to_store_uncached(
    shell::App& app, const Settings& settings, std::span<const Scenario> scenarios) {
  auto dir = store::ensure_models_dir(app);
  if (!dir) return std::unexpected(std::move(dir.error()));
  ProviderStoreLike* provider_store = app.state().provider_store.get();
  // The records as stored, keys included, so that a later section's failure can put back a
  // provider this save deletes; without them the save must not start.
  auto providers_before = provider_store != nullptr
                              ? provider_store->try_load_configs()
                              : std::expected<std::vector<providers::ProviderConfig>, std::string>(
                                    std::unexpect, "the provider store is not available");
  if (!providers_before) {
    return std::unexpected(error::err_structured(
        "provider.persistence_failed",
        fmt::format("Не удалось сохранить провайдеров: {}", providers_before.error())));
  }
  if (auto saved = save_providers(provider_store, settings.providers); !saved) return saved;
  // Moves the saved records out, so it may run only once; both callers return straight afterwards.
  // The store cannot be null here, since a null store already left through the providers_before
  // check.
  const auto restore_providers = [&](std::string failure) {
    if (auto restored = provider_store->restore_configs(std::move(*providers_before)); !restored) {
      return fmt::format("{}; providers NOT rolled back: {}", failure, restored.error());
    }
    return failure;
  };

  const auto settings_file = live_path(*dir, kSettingsSection);
  const auto terms_file = live_path(*dir, kSttTermsSection);
  // write_settings_to_store keeps its own copy, but that covers only a failure of the terms. These
  // two snapshots cover a scenarios failure, when both files have already been replaced.
  const auto settings_before = read_section_bytes(settings_file);
  const auto terms_before = read_section_bytes(terms_file);
  if (auto written = write_settings_to_store(*dir, settings); !written) {
    return std::unexpected(restore_providers(std::move(written.error())));
  }

  const auto list =
      scenarios::normalize_scenarios(std::vector<Scenario>(scenarios.begin(), scenarios.end()));
  auto saved = save_section(*dir, kScenariosSection, list);
  if (saved) return {};
  auto restored = restore_section_bytes(settings_file, settings_before);
  if (restored) restored = restore_section_bytes(terms_file, terms_before);
  const std::string note =
      restored ? std::string("settings and stt_terms rolled back to previous bytes")
               : fmt::format("settings and stt_terms NOT rolled back: {}", restored.error());
  return std::unexpected(restore_providers(
      fmt::format("scenarios: {}; settings written, {}", saved.error().debug(), note)));
}

// For use after a successful save. The snapshot is loaded once the cache calls are done, and the
// tray menu and the events both use it, so they show the same state.
void publish_saved_settings(shell::App& app, const Settings& settings) {
  store::cache_saved_settings(app, settings);
  store::invalidate_settings_cache(app);
  const auto snapshot = store::load_runtime_config_snapshot(app);
  tray::rebuild_tray_menu(app, snapshot);
  store::emit_runtime_config_events(app, snapshot.settings, snapshot.scenarios);
}

// Returns true when the change was saved, false when the callback declined it, and an error when
// the save failed. The callback runs with the save lock held, and its edits are discarded if it
// returns false.
std::expected<bool, std::string> update_settings_under_save_lock(
    shell::App& app, const std::function<bool(Settings&)>& change) {
  // Taken before the read: a save running meanwhile either finished before it (and is read
  // here) or waits until this record is written and cached (and merges into it).
  auto save_lock = app.state().config_save_lock.lock();
  Settings settings = load_settings_impl(app);
  if (!change(settings)) return false;
  if (auto saved = save_settings_to_store_uncached(app, settings); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // Reached only after a successful write, so a failed save leaves the cache with the earlier
  // settings.
  store::cache_saved_settings(app, settings);
  return true;
}

}  // namespace parlix::settings_store
