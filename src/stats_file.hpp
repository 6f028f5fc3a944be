#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

namespace parlix::stats_file {

// What the health snapshot reports about a JSON file that no longer parsed.
struct StatsCorruption {
  std::string source;
  // Empty when no backup could be written.
  std::string backup_path;
  std::int64_t detected_at = 0;

  friend bool operator==(const StatsCorruption&, const StatsCorruption&) = default;
};
json::OrderedValue to_json(const StatsCorruption& c);

// meta.json → meta.json.tmp; the temporary name never depends on the process or on time.
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Replaces the target's content by exactly `text`, through a sibling temporary file and a
// rename, so readers see either the whole old content or the whole new one. The temporary
// file is flushed to disk before the rename and the directory after it, so a power loss
// cannot leave an empty file behind. Callers serialise writes of one target.
std::expected<void, std::string> write_text_atomically(const std::filesystem::path& target,
                                                       std::string_view text);

// Pretty JSON (two-space indent, no trailing newline) written with write_text_atomically.
std::expected<void, std::string> write_json_atomically(const std::filesystem::path& target,
                                                       const json::OrderedValue& value);
std::expected<void, std::string> write_json_atomically(const std::filesystem::path& target,
                                                       const json::Value& value);

// target.json.<label>, then .<ms>, then .<ms>.<n>: the first name that did not exist.
std::filesystem::path unique_backup_path(const std::filesystem::path& target,
                                         std::string_view label);

// Copies damaged content aside under a "corrupted" backup name; the damaged file stays in
// place until the next write replaces it. `label` only names the caller in the log.
std::optional<std::filesystem::path> backup_corrupted_file(const std::filesystem::path& target,
                                                           std::string_view content,
                                                           std::string_view label);

// The whole content of a file, byte for byte; a missing file is
// std::errc::no_such_file_or_directory.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& target);

// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::int64_t now_ms();

namespace detail {
// `unique_backup_path` with the clock given, so the same-millisecond case can be shown.
std::filesystem::path unique_backup_path_at(const std::filesystem::path& target,
                                            std::string_view label, std::int64_t (*clock_ms)());
enum class ReadOutcome { Ok, Missing, Failed };
// Reads a whole file as UTF-8 text; logs a failure other than a missing file.
ReadOutcome read_utf8(const std::filesystem::path& target, std::string_view label,
                      std::string& text);
std::optional<StatsCorruption> report_corruption(const std::filesystem::path& target,
                                                 std::string_view text, std::string_view label,
                                                 std::string_view parse_error);
}  // namespace detail

// Loads a record, never failing: a missing or unreadable file gives the default; a file
// that does not parse gives the default, a backup of its content and a corruption report.
// `parse` turns the text into the record (json::Result<T>(std::string_view)).
template <class T, class Parse>
std::pair<T, std::optional<StatsCorruption>> load_or_backup(const std::filesystem::path& target,
                                                            std::string_view label, Parse parse) {
  std::string text;
  if (detail::read_utf8(target, label, text) != detail::ReadOutcome::Ok) {
    return {T{}, std::nullopt};
  }
  auto parsed = parse(std::string_view(text));
  if (parsed) {
    return {std::move(*parsed), std::nullopt};
  }
  return {T{}, detail::report_corruption(target, text, label, parsed.error().message)};
}

}  // namespace parlix::stats_file
