#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "download/catalog_entries.hpp"
#include "models_manifest/cache.hpp"
#include "models_manifest/manifest.hpp"
#include "settings/views.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

// Which catalog every screen and operation gets. A list is answered at once: from the cache in
// the application state while it is fresh, otherwise from the last cached list or the shipped
// catalog while a detached task on `AppState::runtime` fetches the published catalog, stores it
// and tells the front end ("stt-models-updated", "llm-models-updated"). Only `resolve_models`
// waits for the host. No lock is held while files are read, the host is asked or events go
// out; the two caches are never locked together. Log target `parlix_lib::models_manifest`.
namespace parlix::models_manifest {

inline constexpr std::string_view kSttManifestResource = "resources/models.json";
inline constexpr std::string_view kLlmManifestResource = "resources/llm-models.json";
inline constexpr std::string_view kSttModelsUpdated = "stt-models-updated";
inline constexpr std::string_view kLlmModelsUpdated = "llm-models-updated";

// ---- Process-wide seams --------------------------------------------------------------
// Each is set once before use (tests set their own); null restores the default.

// The monotonic clock that stamps and ages the caches; default std::chrono::steady_clock.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
void set_clock(SteadyClock clock);
std::chrono::steady_clock::time_point now();

// Finds a shipped file by its relative path; default store::resolve_resource.
using ResourceFinder =
    std::function<std::optional<std::filesystem::path>(shell::App&, const std::filesystem::path&)>;
void set_resource_finder(ResourceFinder finder);

// Rebuilds the tray menu after the speech catalog changed; returns at once. Default: nothing,
// until the tray is built.
using TrayRefresh = std::function<void(shell::App&)>;
void set_tray_refresh(TrayRefresh refresh);

// ---- Shipped catalogs ------------------------------------------------------------------

// The shipped catalog, read on every call; empty (with an error line) when the file is missing,
// unreadable or refused by parse_catalog.
std::vector<download::SttModel> load_bundled_manifest(shell::App& app);
std::vector<download::LlmModel> load_bundled_catalog(shell::App& app);

// ---- Resolution ----------------------------------------------------------------------

// Never waits for the network; a stale cache starts a background refresh, unless one failed
// lately and its pause (RefreshBackoff) has not passed.
std::vector<download::SttModel> resolve_models_immediate_sync(shell::App& app);
std::vector<download::LlmModel> resolve_llm_models(shell::App& app);

// The speech list after at most one fetch, stored as fresh and emitted. A model download asks
// for it, so it fetches at once, whatever the background refreshes' pause. Blocks the calling
// thread (run it on the blocking pool). None when `stop` fired before the result was stored:
// the cache is then left as it was and nothing is emitted.
std::optional<std::vector<download::SttModel>> resolve_models(shell::App& app,
                                                              std::stop_token stop = {});

// The background refreshes; `stop` (the runtime's shutdown) ends a fetch at once. A failure
// pauses the next one and is logged as a warning once until a catalog is stored again.
void refresh_manifest_cache(shell::App& app, std::stop_token stop = {});
void refresh_llm_manifest_cache(shell::App& app, std::stop_token stop = {});

// "<endpoint>/parlix-models/catalog".
std::string catalog_base_url();

// GET "<base>/<schema_version>/models.json" (speech) or ".../llm-models.json" over a new HTTPS
// client (HTTP/1.1, 20 s to connect, 30 s of silence at most, no overall deadline), then
// parse_catalog. Errors: "manifest request: …", "manifest server status: 503 Service
// Unavailable", "manifest body: …", or parse_catalog's text.
template <class Entry>
std::expected<std::vector<Entry>, std::string> fetch_remote_manifest_from(
    std::string_view base, std::stop_token stop = {});

// The remote list with absent presentation fields (scores, their source and reference, output
// behaviour, language label and list, recommendation, quantization, artifact revision) taken
// from the first shipped entry of the same id. Everything else stays the remote's.
std::vector<download::SttModel> merge_presentation_fields(
    std::vector<download::SttModel> remote, const std::vector<download::SttModel>& shipped);

// ---- Lookups -------------------------------------------------------------------------

// The first language-model entry with this id, from the cache whatever its age, or from the
// shipped catalog when the cache is empty or its lock is poisoned. Starts no refresh.
std::optional<download::LlmModel> llm_catalog_entry(shell::App& app, std::string_view id);

// The id of the catalog model that replaces a configured legacy speech model: the first entry
// whose `replaces` names the path's last component, else the first recommended entry, else the
// first entry. None when that component is no legacy id (a current model is never reported).
std::optional<std::string> outdated_stt_model_replacement(
    const std::vector<download::SttModel>& catalog, const std::filesystem::path& configured);

// The guard-profile views' catalog: the `guardrails` of llm_catalog_entry.
class LlmCatalog final : public settings::LlmCatalogLike {
 public:
  // `app` must outlive the catalog.
  explicit LlmCatalog(shell::App& app) : app_(app) {}
  std::optional<providers::LlmGuardProfile> llm_guardrails(
      std::string_view model_id) const override;

 private:
  shell::App& app_;
};

}  // namespace parlix::models_manifest
