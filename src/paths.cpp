#include "paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "error.hpp"

namespace parlix::paths {
namespace {

// An absolute XDG variable, else `fallback` under the home directory.
std::expected<std::filesystem::path, std::string> base_dir(const char* variable,
                                                           const std::filesystem::path& fallback) {
  if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return std::unexpected("cannot find the home directory: HOME is not set");
  }
  return std::filesystem::path(home) / fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() {
  auto base = base_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
  if (!base) return std::unexpected(base.error());
  return *base / std::string(kBundleIdentifier);
}

std::expected<std::filesystem::path, std::string> app_cache_dir() {
  auto base = base_dir("XDG_CACHE_HOME", ".cache");
  if (!base) return std::unexpected(base.error());
  return *base / std::string(kBundleIdentifier);
}

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_dir(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("failed to create directory {}: {}", dir,
                                       error::io_error_text({errno, std::generic_category()})));
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(fmt::format("{} exists but is not a directory", dir));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> ensure_app_data_dir() {
  auto dir = app_data_dir();
  if (!dir) return dir;
  if (auto made = create_private_dir(*dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<std::filesystem::path, std::string> log_dir() {
  auto dir = app_data_dir();
  if (!dir) return dir;
  return *dir / "logs";
}

std::expected<std::filesystem::path, std::string> ensure_log_dir() {
  auto dir = ensure_app_data_dir();
  if (!dir) return dir;
  auto logs = *dir / "logs";
  if (auto made = create_private_dir(logs); !made) return std::unexpected(made.error());
  return logs;
}

std::optional<std::filesystem::path> find_on_path(std::string_view program,
                                                  std::string_view search_path) {
  std::size_t begin = 0;
  while (begin <= search_path.size()) {
    auto end = search_path.find(':', begin);
    if (end == std::string_view::npos) end = search_path.size();
    const std::filesystem::path dir(search_path.substr(begin, end - begin));
    begin = end + 1;
    if (dir.empty() || dir.is_relative()) continue;
    auto candidate = dir / program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  return find_on_path(program, path != nullptr ? std::string_view(path) : std::string_view());
}

}  // namespace parlix::paths
