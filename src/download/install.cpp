/*
 * Fetches a speech model into a staging directory and swaps it into place with renames.
 * `download_stt_model` registers the download, finds the catalog entry, fills the staging
 * directory with the model and its receipt, then hands it to `install_staged_path`, which flushes
 * it to the disk before touching the installed copy. Cancellation is honoured up to that swap and
 * not after it. Staging and backup names carry the model id and a number, and `artifact_model_id`
 * gets the id back from such a name.
 */
#include "download/install.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_state.hpp"
#include "download/artifact.hpp"
#include "download/receipts.hpp"
#include "download/registry.hpp"
#include "download/seams.hpp"
#include "error.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "models_manifest/manifest.hpp"
#include "models_manifest/resolve.hpp"
#include "paths.hpp"
#include "platform/shell/app.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"

namespace parlix::download {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallLog = "parlix_lib::download";
constexpr std::string_view kInstallCancelled = "operation.cancelled: Operation cancelled";

}  // namespace

// The time-outs are read once, at the start, so a settings change during the transfer has no
// effect on it. One callback serves both phases: passed directly for the transfer, and wrapped by
// `verify_progress_reporter` for the hashing.
std::expected<VerifiedArtifact, std::string> download_registered_artifact(
    shell::App& app, const OperationContext& operation, const std::string& model_id,
    const std::string& url, const std::optional<std::string>& sha256, const fs::path& destination,
    std::uint64_t max_bytes) {
  const auto timeouts = settings_store::load_settings_impl(app).network_timeouts;
  // Holds `app` by reference, so the application must outlive every call of this callback; the
  // operation is copied in.
  const ProgressCallback on_progress = [&app, operation](const DownloadProgress& progress) {
    emit_download_progress(app, operation, progress);
  };
  return download_verified_artifact(
      ArtifactRequest{model_id, url, sha256, destination, timeouts, max_bytes}, on_progress,
      operation, verify_progress_reporter(model_id, on_progress));
}

SttInstallPaths stt_install_paths(const fs::path& base, std::string_view id) {
  const fs::path root = base / "stt";
  // Drawn once, so the staging and backup names of one install share it. With id "m" and number 7
  // the paths are ".m.7.staging", ".m.7.backup" and "m", siblings in one folder, so the swap never
  // leaves that folder.
  const std::uint64_t n = next_artifact_number();
  return {root / fmt::format(".{}.{}.staging", id, n), root / fmt::format(".{}.{}.backup", id, n),
          root / std::string(id)};
}

std::optional<std::string> artifact_model_id(std::string_view name, std::string_view suffix) {
  // The length test must come first: it keeps `front()` off an empty name and leaves at least one
  // character between the leading dot and the suffix. A bare ".staging" has 8 characters, not more
  // than 8 + 1, and is refused.
  if (name.size() <= suffix.size() + 1 || name.front() != '.' || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  // For ".m.7.staging" and ".staging" this takes 12 - 1 - 8 = 3 characters from position 1: "m.7",
  // which splits into "m" and "7".
  const std::string_view stem = name.substr(1, name.size() - 1 - suffix.size());
  // The last dot, so that an id with dots of its own stays whole: "a.b.7" gives "a.b".
  const auto dot = stem.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // An empty run of digits is still an artifact: the start-up recovery restores such a backup.
  const std::string_view number = stem.substr(dot + 1);
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string_view id = stem.substr(0, dot);
  if (!models_manifest::is_safe_model_id(id)) return std::nullopt;
  return std::string(id);
}

// A path that does not exist counts as success, so this may be called on something already moved
// or deleted.
std::error_code remove_directory_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

// Unlike the tree version, this refuses a folder that is not empty and returns the error.
std::error_code remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return ec;
}

namespace {

// The staged model (a file, or a folder with its files) on the disk, before a rename can give it
// the model's name: the rename may reach the disk before the data does, and a power loss would
// then leave a truncated model beside a valid receipt.
std::error_code sync_staged(const fs::path& staged) {
  std::error_code ec;
  // `symlink_status` does not follow links, so a staged link is not listed as a folder. If the
  // status cannot be read, the code falls through to the final sync.
  if (fs::is_directory(fs::symlink_status(staged, ec))) {
    std::vector<fs::path> files;
    // Advancing through `ec` keeps a listing error from throwing; it ends the loop early, and the
    // check below tells that from a normal end.
    for (fs::directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // `is_regular_file` follows links, hence the second test. The separate error code keeps
      // trouble with one entry from ending the listing.
      if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) files.push_back(it->path());
    }
    if (ec) return ec;
    // Directory order is unspecified; sorting makes the flush order, and so the first error
    // reported, repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      if (const auto synced = seams::sync(file)) return synced;
    }
  }
  return seams::sync(staged);
}

// The renames themselves: the folder that holds the new name. The model is in place already, so
// a failure only weakens what survives a power loss.
void sync_installed(const fs::path& target) {
  if (const auto synced = seams::sync(target.parent_path())) {
    PARLIX_LOG_WARN(kInstallLog, "failed to sync the model folder {}: {}",
                    json::debug_quoted(target.parent_path().string()),
                    error::io_error_text(synced));
  }
}

}  // namespace

std::expected<bool, std::string> install_staged_path(const fs::path& staged, const fs::path& target,
                                                     const fs::path& backup,
                                                     const RemoveBackup& remove) {
  // Comes before any rename, so a failure here leaves the installed model untouched.
  if (const auto synced = sync_staged(staged)) {
    return std::unexpected("Не удалось установить проверенную модель: " +
                           error::io_error_text(synced));
  }
  std::error_code ec;
  const auto status = fs::status(target, ec);
  // A status error is handled like a missing target: the rename is tried directly and reports its
  // own error if it cannot work.
  if (ec || !fs::exists(status)) {
    if (const auto moved = seams::rename(staged, target)) {
      return std::unexpected("Не удалось установить проверенную модель: " +
                             error::io_error_text(moved));
    }
    sync_installed(target);
    return false;
  }
  // If this fails, nothing has moved yet. Once it succeeds, the target name is vacant until one of
  // the next two renames fills it.
  if (const auto aside = seams::rename(target, backup)) {
    return std::unexpected("Не удалось подготовить обновление модели: " +
                           error::io_error_text(aside));
  }
  if (const auto moved = seams::rename(staged, target)) {
    // The text is taken before the rollback, so the message leads with the cause and not with a
    // later error.
    const std::string install_error = error::io_error_text(moved);
    if (const auto back = seams::rename(backup, target)) {
      return std::unexpected("Не удалось установить обновление модели: " + install_error +
                             "; rollback failed: " + error::io_error_text(back));
    }
    return std::unexpected("Не удалось установить обновление модели: " + install_error);
  }
  // Flush the new name before deleting the old copy; the other way round, a power loss could leave
  // neither on the disk.
  sync_installed(target);
  if (const auto removed = remove(backup)) {
    PARLIX_LOG_WARN(kInstallLog, "failed to remove replaced model backup: {}",
                    error::io_error_text(removed));
  }
  return true;
}

// The error code overload reports failures without throwing, since an exception leaving a
// destructor would end the process.
DownloadArtifactsGuard::~DownloadArtifactsGuard() {
  std::error_code ec;
  fs::remove_all(staging_, ec);
}

std::expected<std::string, std::string> download_stt_model(shell::App& app,
                                                           std::string_view model_id,
                                                           std::stop_token stop) {
  // Declared first and so destroyed last: the id stays registered until the staging directory has
  // been cleaned up.
  auto guard = ActiveDownloadGuard::start(app.state(), std::string(model_id));
  if (!guard) return std::unexpected(std::move(guard.error()));
  const OperationContext operation = guard->context();
  // If stop was already requested, the callback runs right here in the constructor; the default
  // token never triggers it.
  const std::stop_callback cancel_on_stop(stop, [operation] { operation.cancel(); });
  const logging::Span span("download.model", operation.id().label());

  const auto catalog = models_manifest::resolve_models(app, operation.token());
  if (!catalog) return std::unexpected(std::string("download.cancelled: Download cancelled"));
  // Points into `catalog`, which must therefore stay alive for the rest of the function.
  const SttModel* entry = find_catalog_entry(*catalog, model_id);
  if (entry == nullptr) return std::unexpected("Unknown model: " + std::string(model_id));

  const auto base = store::ensure_models_dir(app);
  if (!base) return std::unexpected(base.error());
  const SttInstallPaths paths = stt_install_paths(*base, entry->id);
  // Created before the directory is, so every return from here on cleans up, even when creating
  // the directory fails halfway.
  const DownloadArtifactsGuard artifacts(paths.staging);
  if (operation.is_cancelled()) return std::unexpected(std::string(kInstallCancelled));
  if (const auto ec = paths::make_private_dirs(paths.staging))
    return std::unexpected("Не удалось создать каталог модели: " + error::io_error_text(ec));

  const fs::path file = paths.staging / "model.gguf";
  PARLIX_LOG_INFO(kInstallLog, "Downloading STT model {} to {}", entry->id,
                  json::debug_quoted(file.string()));
  const auto verified =
      download_registered_artifact(app, operation, entry->id, entry->url, entry->sha256, file,
                                   catalog_size_limit(entry->size_bytes, entry->size_mb));
  if (!verified) return std::unexpected(verified.error());
  // Stores the hash from the finished download, since the catalog's own is optional. Written
  // inside the staging directory, so one rename publishes model and receipt together.
  if (const auto written = seams::write_file(paths.staging / kSttReceiptName, verified->sha256)) {
    return std::unexpected("Не удалось записать receipt модели: " + error::io_error_text(written));
  }
  if (operation.is_cancelled()) {
    // The guard would delete this anyway, but silently; doing it here lets a failure be logged.
    if (const auto removed = remove_directory_tree(paths.staging)) {
      PARLIX_LOG_WARN(kInstallLog, "failed to remove cancelled model staging directory: {}",
                      error::io_error_text(removed));
    }
    return std::unexpected(std::string(kInstallCancelled));
  }
  // From here on the install runs to its end: a half-swapped model is worse than a late cancel.
  std::expected<bool, std::string> replaced;
  // Turns an exception during the install into an error text, like the other failures.
  try {
    replaced = install_staged_path(paths.staging, paths.final, paths.backup, remove_directory_tree);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Blocking model install task failed: ") + e.what());
  }
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  if (*replaced) {
    // Must follow the swap: a worker restarted before it could load the old files again. There may
    // be no supervisor, hence the test.
    if (const auto& supervisor = app.state().supervisor) supervisor->kill_process();
    PARLIX_LOG_INFO(kInstallLog, "model replaced; voice-worker reset");
  }
  PARLIX_LOG_INFO(kInstallLog, "Model ready: {}", json::debug_quoted(paths.final.string()));
  // Bytes that are not valid UTF-8 are replaced, so for such a path the returned text differs from
  // the name on the disk.
  return json::utf8_lossy(paths.final.string());
}

}  // namespace parlix::download
