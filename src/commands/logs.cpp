/*
 * Opens the log folder for the user and empties the log files in it. Both commands ask for the
 * same folder and turn failures into application errors. Opening creates the folder first, while
 * clearing leaves a missing one alone and stops at the first file it cannot empty.
 */
#include "commands/logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "json/json.hpp"
#include "paths.hpp"
#include "platform/shell/opener.hpp"

namespace parlix::commands::logs {

namespace {

AppError logs_io_error(int err) { return AppError::from_io({err, std::generic_category()}); }

}  // namespace

error::Result<void> open_logs_folder(shell::App&) {
  auto dir = paths::log_dir();
  if (!dir)
    return std::unexpected(AppError::Internal("Не удалось определить папку логов: " + dir.error()));
  // There must be a folder to show even if nothing has been logged yet.
  if (auto made = paths::create_private_dir(*dir); !made) {
    return std::unexpected(AppError::Io(std::move(made.error())));
  }
  const std::filesystem::path path(json::utf8_lossy(dir->string()));
  if (auto opened = shell::open_folder(path, "open_logs_folder"); !opened) {
    return std::unexpected(AppError::Internal("Не удалось открыть папку логов: " + opened.error()));
  }
  return {};
}

error::Result<void> clear_log_files(shell::App&) {
  auto dir = paths::log_dir();
  if (!dir) {
    return std::unexpected(
        AppError::Internal("failed to resolve application log directory: " + dir.error()));
  }
  std::error_code ec;
  (void)std::filesystem::status(*dir, ec);
  // No folder means nothing to clear, which counts as success.
  if (ec) return {};
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return std::unexpected(AppError::from_io(ec));
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(AppError::from_io(ec));
    const auto& path = it->path();
    // Judged by the name alone: a directory named "x.log" fails to open, as it should.
    if (path.extension() != ".log") continue;
    // Truncated in place and not deleted, so a process that has the log open keeps writing to the
    // same file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(logs_io_error(errno));
    ::close(fd);
  }
  // A failed increment turns the iterator into the end, so the loop stops and the error is
  // reported here.
  if (ec) return std::unexpected(AppError::from_io(ec));
  return {};
}

}  // namespace parlix::commands::logs
