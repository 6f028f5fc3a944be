// Recovery of the models directories and the move of the older product's data directory.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "download/install.hpp"
#include "logging.hpp"
#include "startup/startup.hpp"

namespace parlix::startup {

namespace {

constexpr std::string_view kRecoveryDownloadLog = "parlix_lib::download";
constexpr std::string_view kRecoveryStartupLog = "parlix_lib::startup";

// Looks only at the end of the name, so "a.gguf.part" matches and a finished "a.gguf" does not.
// The caller asks this for regular files only.
bool recovery_is_partial_file(std::string_view name) {
  return name.ends_with(".tar.bz2.part") || name.ends_with(".tar.bz2.tmp") ||
         name.ends_with(".gguf.part");
}

// The bare name ".staging" has exactly 8 characters and matches too, its single dot serving both
// the prefix and the suffix test.
bool recovery_is_staging_dir(std::string_view name) {
  return name.size() >= 8 && name.starts_with('.') && name.ends_with(".staging");
}

// Puts `backup` back as `target`, or drops it when `target` exists. Never follows a link.
std::error_code recovery_restore(const std::filesystem::path& backup,
                                 const std::filesystem::path& target) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(target, ec);
  // A missing target is what a restore expects, so that error passes. After another error it is
  // unknown whether the target exists, and the backup is left untouched: removing it could lose
  // the last copy, renaming it could replace a newer model.
  if (ec && ec != std::errc::no_such_file_or_directory) return ec;
  ec.clear();
  if (std::filesystem::exists(status)) {
    std::filesystem::remove_all(backup, ec);
  } else {
    std::filesystem::rename(backup, target, ec);
  }
  return ec;
}

}  // namespace

// Looks at the direct entries of `dir` only, so a caller passes each models directory separately.
// A directory that cannot be opened, such as a missing one, is skipped silently; a failure on one
// entry is logged and the scan goes on.
void recover_model_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    const std::string name = path.filename().string();
    std::error_code status_error;
    // The entry itself: a link is never taken for what it points to.
    const auto status = std::filesystem::symlink_status(path, status_error);
    if (status_error) continue;
    const bool file = std::filesystem::is_regular_file(status);
    const bool directory = std::filesystem::is_directory(status);
    if (file) {
      // ".m1.3.gguf.backup" gives the id "m1" and goes back as "m1.gguf".
      if (auto id = download::artifact_model_id(name, ".gguf.backup")) {
        if (auto failed = recovery_restore(path, dir / (*id + ".gguf"))) {
          PARLIX_LOG_WARN(kRecoveryDownloadLog, "gguf backup recovery skipped {}: {}",
                          path.string(), failed.message());
        }
        continue;
      }
    }
    if (directory) {
      if (auto id = download::artifact_model_id(name, ".backup")) {
        if (auto failed = recovery_restore(path, dir / *id)) {
          PARLIX_LOG_WARN(kRecoveryDownloadLog, "model backup recovery skipped {}: {}",
                          path.string(), failed.message());
        }
        continue;
      }
    }
    // Name and type must agree: a regular file named ".def.staging" stays.
    if ((file && recovery_is_partial_file(name)) || (directory && recovery_is_staging_dir(name))) {
      std::error_code removed;
      std::filesystem::remove_all(path, removed);
      if (removed) {
        PARLIX_LOG_WARN(kRecoveryDownloadLog, "model artifact cleanup skipped {}: {}",
                        path.string(), removed.message());
      }
    }
  }
}

std::optional<LegacyDataMove> migrate_legacy_data_dir(const std::filesystem::path& app_data_dir) {
  const auto parent = app_data_dir.parent_path();
  // A bare relative name has an empty parent and a root is its own parent; neither has a sibling
  // to look for.
  if (parent.empty() || parent == app_data_dir) return std::nullopt;
  std::error_code ec;
  // The status is that of the entry itself, so even a dangling link at our path counts as present
  // and stops the move.
  if (std::filesystem::exists(std::filesystem::symlink_status(app_data_dir, ec))) {
    return std::nullopt;
  }
  const auto legacy = parent / "com.corvella";
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(legacy, ec))) {
    return std::nullopt;
  }
  // Both paths share one parent, so a single rename carries the whole tree without copying files.
  std::filesystem::rename(legacy, app_data_dir, ec);
  if (ec) {
    return LegacyDataMove{
        .moved = false,
        .line = fmt::format("app data migration failed ({} -> {}): {}", legacy.string(),
                            app_data_dir.string(), ec.message())};
  }
  return LegacyDataMove{
      .moved = true,
      .line = fmt::format("app data migrated: {} -> {}", legacy.string(), app_data_dir.string())};
}

// An empty `move` means there was nothing to do and logs nothing. The line is passed as an
// argument, not as the format, so braces in a path are printed as they are.
void log_legacy_data_move(const std::optional<LegacyDataMove>& move) {
  if (!move) return;
  if (move->moved) {
    PARLIX_LOG_INFO(kRecoveryStartupLog, "{}", move->line);
  } else {
    PARLIX_LOG_ERROR(kRecoveryStartupLog, "{}", move->line);
  }
}

}  // namespace parlix::startup
