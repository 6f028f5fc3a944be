/*
 * Keeps the map of running downloads and publishes their progress and completion. A download takes
 * a guard from start, reports with that guard's context, and loses its entry when the guard is
 * destroyed. Entries are matched by context and not by key alone, because a later start may own
 * the key while the earlier download is still ending.
 */
#include "download/registry.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "platform/shell/app.hpp"

namespace parlix::download {

namespace {

constexpr std::string_view kRegistryLog = "parlix_lib::download";

}  // namespace

// The guard keeps a pointer into `state`, which must therefore outlive it.
std::expected<ActiveDownloadGuard, std::string> ActiveDownloadGuard::start(AppState& state,
                                                                           std::string key) {
  OperationContext context(OperationId::model_download(key));
  auto registry = state.download_operations.lock();
  if (!registry) return std::unexpected(registry.error().display());
  // The entry and the guard hold copies of one context, so a cancel through the map reaches the
  // running download. try_emplace leaves an existing entry untouched, which keeps the earlier
  // context at hand for cancelling.
  auto [it, inserted] = (*registry)->try_emplace(key, DownloadOperation{std::nullopt, context});
  if (!inserted) {
    // The earlier download sees its cancellation at its next check and ends by itself.
    it->second.context.cancel();
    it->second = DownloadOperation{std::nullopt, context};
  }
  return ActiveDownloadGuard(std::move(key), &state.download_operations, std::move(context));
}

// The source is left with a null registry, so its destructor does nothing and the entry is removed
// by the new guard alone.
ActiveDownloadGuard::ActiveDownloadGuard(ActiveDownloadGuard&& other) noexcept
    : key_(std::move(other.key_)),
      registry_(std::exchange(other.registry_, nullptr)),
      context_(other.context_) {}

ActiveDownloadGuard::~ActiveDownloadGuard() {
  if (registry_ == nullptr) return;
  auto registry = registry_->lock();
  if (!registry) return;
  const auto it = (*registry)->find(key_);
  if (it != (*registry)->end() && it->second.context == context_) (*registry)->erase(it);
}

void emit_download_progress(shell::App& app, const OperationContext& context,
                            const DownloadProgress& progress) {
  auto registry = app.state().download_operations.lock();
  if (!registry) {
    PARLIX_LOG_WARN(kRegistryLog, "failed to lock download progress registry");
    return;
  }
  // The caller passes no key, so the entry is searched by context; the key found with it supplies
  // the event's kind. Without a match nothing is stored or sent.
  for (auto& [key, entry] : **registry) {
    if (!(entry.context == context)) continue;
    // This check and the emission share one hold of the lock that cancelling by key also needs, so
    // no progress follows once such a cancel has returned.
    if (context.is_cancelled()) return;
    // Stored before sending, so active_downloads shows it even when the emission fails.
    entry.progress = progress;
    if (auto sent =
            app.emit_json(kDownloadProgressEvent, progress_event(kind_of_key(key), progress));
        !sent) {
      PARLIX_LOG_WARN(kRegistryLog, "failed to emit download progress: {}", sent.error());
    }
    return;
  }
}

// Asks nothing of the registry, so it also works after the guard's entry is gone.
void emit_download_completed(shell::App& app, const DownloadCompleted& completed) {
  const json::Value payload(to_json(completed));
  if (auto sent = app.emit_json(kDownloadCompletedEvent, payload); !sent) {
    PARLIX_LOG_WARN(kRegistryLog, "failed to emit download completion: {}", sent.error());
  }
}

std::expected<void, std::string> cancel_download_operation(AppState& state, std::string_view key) {
  auto registry = state.download_operations.lock();
  if (!registry) return std::unexpected(registry.error().display());
  if (const auto it = (*registry)->find(std::string(key)); it != (*registry)->end()) {
    it->second.context.cancel();
  }
  return {};
}

std::expected<void, std::string> cancel_all_download_operations(AppState& state) {
  auto registry = state.download_operations.lock();
  if (!registry) return std::unexpected(registry.error().display());
  for (auto& [key, entry] : **registry) entry.context.cancel();
  return {};
}

std::expected<std::vector<ActiveDownload>, std::string> active_downloads(AppState& state) {
  auto registry = state.download_operations.lock();
  if (!registry) return std::unexpected(registry.error().display());
  std::vector<ActiveDownload> rows;
  rows.reserve((*registry)->size());
  for (const auto& [key, entry] : **registry) {
    rows.push_back({entry.progress, kind_of_key(key), std::string(model_id_of_key(key))});
  }
  return rows;
}

}  // namespace parlix::download
