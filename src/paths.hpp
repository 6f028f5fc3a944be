#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace parlix::paths {

inline constexpr std::string_view kBundleIdentifier = "com.parlix";

// `$XDG_DATA_HOME/com.parlix`, or `~/.local/share/com.parlix` when XDG_DATA_HOME is unset
// or not absolute. Pure: creates nothing.
std::expected<std::filesystem::path, std::string> app_data_dir();

// `$XDG_CACHE_HOME/com.parlix`, or `~/.cache/com.parlix`, by the same rules. Pure.
std::expected<std::filesystem::path, std::string> app_cache_dir();

// The application-data directory, created (with its parents) when missing; a directory we
// create is private to the user (mode 0700).
std::expected<std::filesystem::path, std::string> ensure_app_data_dir();

// The `logs` folder of the application-data directory. Pure: creates nothing.
std::expected<std::filesystem::path, std::string> log_dir();

// The `logs` folder of the application-data directory, created like it.
std::expected<std::filesystem::path, std::string> ensure_log_dir();

// Creates `dir` and missing parents; the directories created get mode 0700.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// `create_private_dir` for callers that report an error code of their own: ENOTDIR when
// something other than a directory is in the way.
std::error_code make_private_dirs(const std::filesystem::path& dir);

// What `tighten_private_tree` did.
struct PrivateTreeReport {
  // Entries whose mode was changed.
  std::size_t tightened = 0;
  // One text per entry that could not be read or changed; the walk goes on past each.
  std::vector<std::string> failures;
};

// Makes the tree under `root` (and `root` itself) private to the user: every folder 0700 and
// every regular file 0600 (an owner-executable file keeps that bit). Links are neither followed
// nor changed and nothing is removed, so a tree an older version made readable to others is
// closed without losing anything.
PrivateTreeReport tighten_private_tree(const std::filesystem::path& root);

// The first executable regular file named `program` in the folders of `search_path` (a PATH
// value, ":"-separated). Empty and relative folders are skipped, so the working directory never
// supplies a program.
std::optional<std::filesystem::path> find_on_path(std::string_view program,
                                                  std::string_view search_path);

// `find_on_path` over this process's PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

}  // namespace parlix::paths
