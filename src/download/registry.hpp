#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "download/records.hpp"
#include "operation.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

// The registry of running model downloads (`AppState::download_operations`): each download's
// cancellation, its last progress, and the one gate its progress events pass. The slot is
// held only for map operations and, while progress goes out, across the emission, so that a
// report of a superseded or cancelled download never follows its successor's.
// Log target `parlix_lib::download`.
namespace parlix::download {

using DownloadRegistry = app_state::Slot<DownloadOperations>;

// The registration a running download holds to its end. A newer start under the same key
// supersedes it: its context is cancelled and its entry replaced, and its end leaves the newer
// entry in place.
class ActiveDownloadGuard {
 public:
  // Registers a new context tagged ModelDownload(key). Error: the slot's lock text.
  static std::expected<ActiveDownloadGuard, std::string> start(AppState& state, std::string key);

  ActiveDownloadGuard(ActiveDownloadGuard&& other) noexcept;
  ActiveDownloadGuard& operator=(ActiveDownloadGuard&&) = delete;
  ActiveDownloadGuard(const ActiveDownloadGuard&) = delete;
  // Removes the entry when it is still this download's; nothing when the slot is poisoned.
  ~ActiveDownloadGuard();

  const std::string& key() const { return key_; }
  const OperationContext& context() const { return context_; }

 private:
  ActiveDownloadGuard(std::string key, DownloadRegistry* registry, OperationContext context)
      : key_(std::move(key)), registry_(registry), context_(std::move(context)) {}

  std::string key_;
  DownloadRegistry* registry_;
  OperationContext context_;
};

// Stores `progress` as the entry's last and emits "download-progress" to every window, only
// while `context` is registered and not cancelled. Failures are logged.
void emit_download_progress(shell::App& app, const OperationContext& context,
                            const DownloadProgress& progress);

// "download-completed" to every window; a failure is logged and dropped.
void emit_download_completed(shell::App& app, const DownloadCompleted& completed);

// Cancels the download under `key`; its entry stays until the download ends. An absent key is
// no error.
std::expected<void, std::string> cancel_download_operation(AppState& state, std::string_view key);
// Cancels every running download (the quit).
std::expected<void, std::string> cancel_all_download_operations(AppState& state);

// One row per entry, in the map's order.
std::expected<std::vector<ActiveDownload>, std::string> active_downloads(AppState& state);

}  // namespace parlix::download
