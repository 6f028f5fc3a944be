/*
 * Supplies the speech and language model lists from two in-memory caches, from files shipped with
 * the program and from the published catalogs on the object-storage host. Both kinds run through
 * the same templates, and a small trait type holds what differs between them. A list request
 * copies what it needs under the cache lock, releases it, and only then reads files or starts a
 * refresh. A refresh fetches and parses, stores the result and then announces it; a failed one
 * records a pause in the same cache, which later requests consult. The clock, the file finder and
 * the tray hook are process-wide and can be replaced.
 */
#include "models_manifest/resolve.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "error.hpp"
#include "llm/client.hpp"
#include "llm/http.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "settings_store/store.hpp"
#include "stats_file.hpp"

namespace parlix::models_manifest {

namespace fs = std::filesystem;
using download::LlmModel;
using download::SttModel;

namespace {

// Appended directly to the endpoint, whose trailing slashes are cut, so it must start with a slash
// and end without one.
constexpr std::string_view kCatalogPath = "/parlix-models/catalog";
// Used wherever a catalog parsed well but no entry survived: as the error of both background
// refreshes and in the warning of the awaited list.
constexpr std::string_view kEmptyRemoteList = "remote manifest returned empty model list";
constexpr std::chrono::seconds kCatalogConnectTimeout{20};
constexpr std::chrono::seconds kCatalogReadTimeout{30};

// The replaceable functions, all guarded by the one mutex because refresh tasks read them from
// other threads.
struct Seams {
  std::mutex mutex;
  SteadyClock clock;
  ResourceFinder finder;
  TrayRefresh tray;
};

Seams& seams() {
  // A local static is built on first use, once even when threads race, so a setter may be called
  // before other globals are ready.
  static Seams instance;
  return instance;
}

// Returns a copy taken under the lock, and the caller runs the copy after the lock is gone.
// Calling a hook while holding this mutex would deadlock as soon as the hook itself used now() or
// one of the setters.
template <class T>
T seam(T Seams::*member) {
  auto& s = seams();
  std::lock_guard lock(s.mutex);
  return s.*member;
}

// What differs between the two catalog kinds.
template <class Entry>
struct Kind;

template <>
struct Kind<SttModel> {
  static constexpr std::string_view resource = kSttManifestResource;
  // The file name on the host, while `resource` is the path of the shipped copy.
  static constexpr std::string_view file = "models.json";
  static constexpr std::string_view event = kSttModelsUpdated;
  static constexpr std::string_view poisoned = "manifest cache lock poisoned; using bundled";
  static constexpr std::string_view refresh_failed =
      "background manifest refresh failed, keeping current cache";
  static app_state::Slot<SttManifestCache>& cache(shell::App& app) {
    return app.state().stt_manifest_cache;
  }
  // Leads the shared start_refresh() to this kind's own refresh, which merges shipped fields and
  // rebuilds the tray; the language refresh does neither.
  static void refresh(shell::App& app, std::stop_token stop) {
    refresh_manifest_cache(app, std::move(stop));
  }
};

template <>
struct Kind<LlmModel> {
  static constexpr std::string_view resource = kLlmManifestResource;
  static constexpr std::string_view file = "llm-models.json";
  static constexpr std::string_view event = kLlmModelsUpdated;
  static constexpr std::string_view poisoned = "llm manifest cache lock poisoned; using bundled";
  static constexpr std::string_view refresh_failed =
      "background llm manifest refresh failed, keeping current cache";
  static app_state::Slot<LlmManifestCache>& cache(shell::App& app) {
    return app.state().llm_manifest_cache;
  }
  static void refresh(shell::App& app, std::stop_token stop) {
    refresh_llm_manifest_cache(app, std::move(stop));
  }
};

// The overloads let emit_list() pick the right writer from the entry type.
json::OrderedValue write_list(const std::vector<SttModel>& list) {
  return download::write_stt_models(list);
}
json::OrderedValue write_list(const std::vector<LlmModel>& list) {
  return download::write_llm_models(list);
}

template <class Entry>
void emit_list(shell::App& app, const std::vector<Entry>& list) {
  // The shell takes a plain value, so the event's objects carry their keys in byte order.
  (void)app.emit_json(Kind<Entry>::event, json::Value(write_list(list)));
}

std::optional<fs::path> find_resource(shell::App& app, const fs::path& relative) {
  // A finder that was set replaces the default entirely: when it finds nothing,
  // store::resolve_resource is not tried.
  if (auto finder = seam(&Seams::finder)) return finder(app, relative);
  return store::resolve_resource(app, relative);
}

// Finds, reads, checks and parses the shipped file. Each failing step logs one error and returns
// an empty list, so callers never see an error value, and nothing is stored in a cache.
template <class Entry>
std::vector<Entry> load_bundled(shell::App& app) {
  const fs::path relative(Kind<Entry>::resource);
  const auto found = find_resource(app, relative);
  if (!found) {
    PARLIX_LOG_ERROR(LOG_TARGET, "bundled models manifest not found: {}", Kind<Entry>::resource);
    return {};
  }
  auto bytes = stats_file::read_file_bytes(*found);
  std::string error_text;
  // Invalid UTF-8 is caught before parsing and is reported as a read error in the same log line as
  // an I/O failure.
  if (!bytes) {
    error_text = error::io_error_text(bytes.error());
  } else if (!json::is_utf8(*bytes)) {
    error_text = "stream did not contain valid UTF-8";
  }
  if (!error_text.empty()) {
    PARLIX_LOG_ERROR(LOG_TARGET, "bundled models manifest read error {}: {}",
                     json::debug_quoted(json::utf8_lossy(found->string())), error_text);
    return {};
  }
  auto parsed = parse_catalog<Entry>(*bytes);
  if (!parsed) {
    PARLIX_LOG_ERROR(LOG_TARGET, "bundled models manifest parse error: {}", parsed.error());
    return {};
  }
  return std::move(*parsed);
}

// A detached refresh on the application's runtime; quit does not wait for it, and the
// runtime's shutdown ends its fetch.
template <class Entry>
void start_refresh(shell::App& app) {
  runtime::Runtime* rt = app.state().runtime;
  // Without a runtime the caller still gets its list; only the refresh is skipped.
  if (rt == nullptr) {
    PARLIX_LOG_DEBUG(LOG_TARGET, "no runtime yet; catalog refresh not started");
    return;
  }
  // The task keeps a bare pointer to the application, which must therefore outlive the runtime's
  // tasks.
  shell::App* target = &app;
  (void)rt->spawn_blocking([target](std::stop_token stop) { Kind<Entry>::refresh(*target, stop); });
}

// Answers from one of three sources: a fresh cache as it is, a stale but filled cache with its old
// entries, or the shipped file when the cache is empty or its lock is poisoned. Only the stale and
// the empty case may start a refresh.
template <class Entry>
std::vector<Entry> resolve_immediate(shell::App& app) {
  std::optional<std::vector<Entry>> cached;
  bool refresh = false;
  {
    // The lock covers this block alone, so the shipped file is read and the task is started
    // without it.
    auto cache = Kind<Entry>::cache(app).lock();
    if (!cache) {
      PARLIX_LOG_WARN(LOG_TARGET, "{}", Kind<Entry>::poisoned);
      return load_bundled<Entry>(app);
    }
    // One reading of the clock serves both the age check and the pause check. now() takes the
    // seams mutex while the cache lock is held, so no code may lock a cache while holding that
    // mutex.
    const auto at = now();
    if (is_fresh(**cache, at)) return (*cache)->entries;
    // An empty cache, as before the first stored catalog, leaves `cached` unset so that the
    // shipped list is used in its place.
    if (!(*cache)->entries.empty()) cached = (*cache)->entries;
    refresh = (*cache)->backoff.may_start(at);
  }
  std::vector<Entry> list = cached ? std::move(*cached) : load_bundled<Entry>(app);
  // Started after the list is settled, so the caller gets the older list even if the refresh ends
  // quickly; the new one reaches the front end by event.
  if (refresh) start_refresh<Entry>(app);
  return list;
}

// Stores a catalog as fresh, which ends a failure streak; a poisoned slot skips the store.
template <class Entry>
void store(shell::App& app, const std::vector<Entry>& list) {
  // Entries, time stamp and failure state change under one lock, so no reader sees new entries
  // with an old age.
  auto cache = Kind<Entry>::cache(app).lock();
  if (!cache) return;
  (*cache)->entries = list;
  (*cache)->fetched_at = now();
  (*cache)->backoff.succeeded();
}

// A background refresh failed: the next one waits, and the failure is a warning only when it
// is the first since the last stored catalog (the later ones are kept at debug level).
template <class Entry>
void refresh_failed(shell::App& app, const std::string& error) {
  // Stays true when the slot is poisoned: with no failure state to consult, the error is then a
  // warning.
  bool first = true;
  // The lock ends with this statement, before the log line is written.
  if (auto cache = Kind<Entry>::cache(app).lock()) first = (*cache)->backoff.failed(now());
  if (first) {
    PARLIX_LOG_WARN(LOG_TARGET, "{}: {}", Kind<Entry>::refresh_failed, error);
  } else {
    PARLIX_LOG_DEBUG(LOG_TARGET, "{}: {}", Kind<Entry>::refresh_failed, error);
  }
}

void schedule_tray_refresh(shell::App& app) {
  if (auto tray = seam(&Seams::tray)) tray(app);
}

}  // namespace

// Refresh tasks may still be running a copy of the previous clock when this returns, so whatever
// that clock captured must outlive them. The same holds for the other two setters.
void set_clock(SteadyClock clock) {
  auto& s = seams();
  std::lock_guard lock(s.mutex);
  s.clock = std::move(clock);
}

std::chrono::steady_clock::time_point now() {
  if (auto clock = seam(&Seams::clock)) return clock();
  return std::chrono::steady_clock::now();
}

void set_resource_finder(ResourceFinder finder) {
  auto& s = seams();
  std::lock_guard lock(s.mutex);
  s.finder = std::move(finder);
}

void set_tray_refresh(TrayRefresh refresh) {
  auto& s = seams();
  std::lock_guard lock(s.mutex);
  s.tray = std::move(refresh);
}

std::vector<SttModel> load_bundled_manifest(shell::App& app) { return load_bundled<SttModel>(app); }

std::vector<LlmModel> load_bundled_catalog(shell::App& app) { return load_bundled<LlmModel>(app); }

std::vector<SttModel> resolve_models_immediate_sync(shell::App& app) {
  return resolve_immediate<SttModel>(app);
}

std::vector<LlmModel> resolve_llm_models(shell::App& app) {
  return resolve_immediate<LlmModel>(app);
}

std::string catalog_base_url() {
  std::string endpoint = object_storage().endpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return fmt::format("{}{}", endpoint, kCatalogPath);
}

// The checks run from the outside in: transport, status, body, then content. A 503 whose body also
// broke off is therefore reported by its status.
template <class Entry>
std::expected<std::vector<Entry>, std::string> fetch_remote_manifest_from(std::string_view base,
                                                                          std::stop_token stop) {
  // The version is a folder of the address, for example "<base>/2/models.json" for speech, and
  // parse_catalog checks the version inside the file as well.
  const std::string url =
      fmt::format("{}/{}/{}", base, CatalogEntry<Entry>::kSchemaVersion, Kind<Entry>::file);
  // A new client per fetch: no connection outlives it.
  const llm::HttpsClient client(
      llm::HttpsClient::Options{std::chrono::nanoseconds::zero(), kCatalogConnectTimeout,
                                kCatalogReadTimeout, true, object_storage().ca_file, false});
  llm::HttpRequest request;
  request.method = "GET";
  request.url = url;
  auto reply = client.send(request, std::move(stop));
  if (!reply) return std::unexpected(fmt::format("manifest request: {}", reply.error().message));
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(
        fmt::format("manifest server status: {}", llm::status_text(reply->status)));
  }
  if (reply->body_error) {
    return std::unexpected(fmt::format("manifest body: {}", reply->body_error->message));
  }
  return parse_catalog<Entry>(llm::reply_text(*reply));
}

// The template's body is in this source file, so other files can link only the kinds instantiated
// here. A further kind needs its own line here and its own Kind specialization.
template std::expected<std::vector<SttModel>, std::string> fetch_remote_manifest_from<SttModel>(
    std::string_view, std::stop_token);
template std::expected<std::vector<LlmModel>, std::string> fetch_remote_manifest_from<LlmModel>(
    std::string_view, std::stop_token);

// Order and membership follow the remote list: a shipped entry that was not published does not
// come back, and a published entry unknown to the shipped file passes through unchanged.
std::vector<SttModel> merge_presentation_fields(std::vector<SttModel> remote,
                                                const std::vector<SttModel>& shipped) {
  for (auto& entry : remote) {
    const SttModel* local = nullptr;
    for (const auto& candidate : shipped) {
      if (candidate.id == entry.id) {
        local = &candidate;
        break;
      }
    }
    if (local == nullptr) continue;
    // Tests presence, not value, so a published `recommended` of false is kept and not overwritten
    // by a shipped true.
    const auto fill = [](auto& mine, const auto& theirs) {
      if (!mine && theirs) mine = theirs;
    };
    fill(entry.accuracy, local->accuracy);
    fill(entry.speed, local->speed);
    fill(entry.metrics_url, local->metrics_url);
    fill(entry.reference_model, local->reference_model);
    fill(entry.output_behavior, local->output_behavior);
    fill(entry.language_count_label, local->language_count_label);
    fill(entry.languages, local->languages);
    fill(entry.recommended, local->recommended);
    fill(entry.quantization, local->quantization);
    fill(entry.artifact_revision, local->artifact_revision);
  }
  return remote;
}

// Merges, stores, then announces. The store comes before the event and the tray hook, so whoever
// reacts by asking for the list finds the new one.
void refresh_manifest_cache(shell::App& app, std::stop_token stop) {
  const auto shipped = load_bundled_manifest(app);
  auto fetched = fetch_remote_manifest_from<SttModel>(catalog_base_url(), std::move(stop));
  // An empty list is turned into an error before anything is stored, so it can neither replace
  // good entries nor count as fresh.
  if (fetched && fetched->empty()) fetched = std::unexpected(std::string(kEmptyRemoteList));
  if (!fetched) {
    refresh_failed<SttModel>(app, fetched.error());
    return;
  }
  const auto merged = merge_presentation_fields(std::move(*fetched), shipped);
  store(app, merged);
  emit_list(app, merged);
  schedule_tray_refresh(app);
}

// Follows the speech refresh without the merge and without the tray, so shipped fields never fill
// gaps in a published language model.
void refresh_llm_manifest_cache(shell::App& app, std::stop_token stop) {
  auto fetched = fetch_remote_manifest_from<LlmModel>(catalog_base_url(), std::move(stop));
  // A publish whose entries are all invalid must not hide every downloadable model for an
  // hour: it counts as a failed fetch, as it does for the speech catalog.
  if (fetched && fetched->empty()) fetched = std::unexpected(std::string(kEmptyRemoteList));
  if (!fetched) {
    refresh_failed<LlmModel>(app, fetched.error());
    return;
  }
  store(app, *fetched);
  emit_list(app, *fetched);
}

std::optional<std::vector<SttModel>> resolve_models(shell::App& app, std::stop_token stop) {
  auto& slot = app.state().stt_manifest_cache;
  {
    auto cache = slot.lock();
    if (!cache) {
      PARLIX_LOG_WARN(LOG_TARGET, "{}", Kind<SttModel>::poisoned);
      // With a poisoned slot nothing could be stored, so the host is not asked.
      return load_bundled_manifest(app);
    }
    if (is_fresh(**cache, now())) return (*cache)->entries;
  }
  const auto shipped = load_bundled_manifest(app);
  std::vector<SttModel> fallback;
  {
    // The lock is taken again because the shipped file was read without it. Old cached entries are
    // preferred to the shipped ones, whatever their age.
    auto cache = slot.lock();
    fallback = cache && !(*cache)->entries.empty() ? (*cache)->entries : shipped;
  }
  auto fetched = fetch_remote_manifest_from<SttModel>(catalog_base_url(), stop);
  // Must come before the error check: a cancelled fetch also ends in an error and would otherwise
  // be logged and answered with the fallback.
  if (stop.stop_requested()) return std::nullopt;
  if (!fetched) {
    PARLIX_LOG_WARN(LOG_TARGET, "remote manifest fetch failed, using bundled: {}", fetched.error());
    // Nothing is stored, so the cache stays stale and the next call asks the host again. The
    // failure is not entered in the background refreshes' pause either.
    return fallback;
  }
  std::vector<SttModel> result;
  // Unlike in a background refresh, an empty publish is no failure here: the fallback is stored as
  // fresh, which keeps further requests away from the host until it ages.
  if (fetched->empty()) {
    PARLIX_LOG_WARN(LOG_TARGET, "{}; keeping current", kEmptyRemoteList);
    result = std::move(fallback);
  } else {
    result = merge_presentation_fields(std::move(*fetched), shipped);
  }
  store(app, result);
  emit_list(app, result);
  schedule_tray_refresh(app);
  return result;
}

std::optional<LlmModel> llm_catalog_entry(shell::App& app, std::string_view id) {
  std::vector<LlmModel> entries;
  {
    auto cache = app.state().llm_manifest_cache.lock();
    if (cache) entries = (*cache)->entries;
  }
  // Covers a poisoned lock and a cache never filled alike. When the cache has entries but not this
  // id, the shipped catalog is not searched.
  if (entries.empty()) entries = load_bundled_catalog(app);
  for (auto& entry : entries) {
    // Moves out of the local copy, so the cache keeps its entry.
    if (entry.id == id) return std::move(entry);
  }
  return std::nullopt;
}

// The whole catalog is searched for a named successor before any recommendation counts, so a
// successor late in the list wins over a recommended entry at the front.
std::optional<std::string> outdated_stt_model_replacement(const std::vector<SttModel>& catalog,
                                                          const fs::path& configured) {
  const auto name = path_file_name(configured);
  if (!name || !is_legacy_stt_model_id(*name)) return std::nullopt;
  for (const auto& entry : catalog) {
    if (!entry.replaces) continue;
    for (const auto& id : *entry.replaces) {
      if (id == *name) return entry.id;
    }
  }
  for (const auto& entry : catalog) {
    if (entry.recommended.value_or(false)) return entry.id;
  }
  // Guards front(), which must not be called on an empty list.
  if (catalog.empty()) return std::nullopt;
  return catalog.front().id;
}

std::optional<providers::LlmGuardProfile> LlmCatalog::llm_guardrails(
    std::string_view model_id) const {
  // An unknown model and a known one without a profile give the same empty answer.
  auto entry = llm_catalog_entry(app_, model_id);
  if (!entry) return std::nullopt;
  return entry->guardrails;
}

}  // namespace parlix::models_manifest
