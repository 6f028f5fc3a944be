#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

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

// The write lock of one file, held for the object's life. Every writer of a file shares its
// temporary name, so the writes of one file are made one at a time in this process:
// write_text_atomically holds the lock while it writes the temporary file and renames it. A
// caller whose reads and writes of a file must not interleave with another writer's (a write
// read back and compared, a value made only once) holds the lock across them, and its own
// writes of the file meanwhile take it again. Files are told apart by their absolute, lexically
// normal path. Writes of different files never wait for each other.
class TargetLock {
 public:
  explicit TargetLock(const std::filesystem::path& target);
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

  // One file's entry in the process's table of locks.
  struct Slot;

 private:
  std::string key_;
  Slot* slot_;
};

// Replaces the target's content by exactly `text`, through a sibling temporary file and a
// rename, so readers see either the whole old content or the whole new one. The temporary
// file is flushed to disk before the rename and the directory after it, so a power loss
// cannot leave an empty file behind. Holds the target's TargetLock meanwhile.
std::expected<void, std::string> write_text_atomically(const std::filesystem::path& target,
                                                       std::string_view text);

// Flushes a file or a directory (its entries) to the disk by its path, an empty path naming
// the current directory; the system's error when it cannot be opened or synced.
std::error_code sync_path(const std::filesystem::path& path);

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

// The most a settings section, its last-known-good copy or a statistics file is read: far above
// any real one. A larger file is damage; reading it whole would hold the start-up for as long
// as the disk takes.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{16} * 1024 * 1024;

// The whole content of a file, byte for byte; a missing file is
// std::errc::no_such_file_or_directory, one of more than `max_bytes` bytes
// std::errc::file_too_large (nothing of it is read when its size already says so).
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& target,
                                                            std::size_t max_bytes = SIZE_MAX);

// The text that names an outsized file's damage, where a parser message would stand.
std::string oversized_text(std::size_t max_bytes = kMaxRecordBytes);

// Moves an outsized file to a "corrupted" backup name, as backup_corrupted_file names it: a
// rename, because a copy would cost what reading it would. Logs as backup_corrupted_file does.
std::optional<std::filesystem::path> move_corrupted_file_aside(const std::filesystem::path& target,
                                                               std::string_view label);

// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::int64_t now_ms();

// Pieces of a pretty document (two-space indent) put together without building it again:
// a writer that keeps the pretty text of every element it has written gives the same bytes as
// write_json_atomically of the whole value.
//
// The pretty text of a value placed `depth` levels deep: every line after its first indented
// by two spaces per level (JSON strings never hold a raw line feed).
std::string nest_pretty(std::string_view pretty, std::size_t depth);
// An array at `depth` whose elements' texts were nested at depth + 1: "[]" when empty.
std::string pretty_array(std::span<const std::string_view> nested_items, std::size_t depth);
// The same appended to `out`, which grows once.
void append_pretty_array(std::string& out, std::span<const std::string_view> nested_items,
                         std::size_t depth);

// What load_or_backup gives its caller.
template <class T>
struct Loaded {
  T value{};
  std::optional<StatsCorruption> report;
  // False when the file on disk must be left as it is for the rest of the run: it exists but
  // could not be read, or it is damaged and no copy of it could be kept. Overwriting it then
  // would destroy the only copy of what it holds.
  bool writable = true;
};

namespace detail {
// `unique_backup_path` with the clock given, so the same-millisecond case can be shown.
std::filesystem::path unique_backup_path_at(const std::filesystem::path& target,
                                            std::string_view label, std::int64_t (*clock_ms)());

using FileReader =
    std::function<std::expected<std::string, std::error_code>(const std::filesystem::path&)>;
// Replaces how load_or_backup reads files (read_file_bytes when empty), so tests can make a
// read fail where running as root defeats permissions. Process-wide.
void set_file_reader(FileReader reader);

enum class ReadOutcome { Ok, Missing, Unreadable, Oversized };
// Reads a whole file (up to kMaxRecordBytes) through the reader seam; logs a failure other
// than a missing or an outsized file.
ReadOutcome read_for_load(const std::filesystem::path& target, std::string_view label,
                          std::string& bytes);
// The report for a file that exists but could not be read: no backup was made.
StatsCorruption unreadable_report(std::string_view label);
// A damaged file: logged, copied aside byte for byte and, once the copy is safe, replaced by
// `default_json` so the next start does not find the same damage again. Without a copy the
// file stays and is marked not writable.
Loaded<std::monostate> set_aside(const std::filesystem::path& target, std::string_view bytes,
                                 std::string_view label, std::string_view error,
                                 const json::OrderedValue& default_json);
// An outsized file: logged and moved aside, so the next start finds none. Without the move the
// file stays and is marked not writable.
Loaded<std::monostate> set_aside_oversized(const std::filesystem::path& target,
                                           std::string_view label);
}  // namespace detail

// Loads a record, never failing. A missing file gives the default without a report. A file
// that exists but cannot be read gives the default, a report without a backup path, and is not
// to be written this run. A file above kMaxRecordBytes is moved aside unread and reported. A file
// that is not UTF-8 or does not parse is copied aside, reported and replaced by the default record
// (`to_json(T{})`). `parse` turns the text into the record (json::Result<T>(std::string_view)).
template <class T, class Parse, class ToJson>
Loaded<T> load_or_backup(const std::filesystem::path& target, std::string_view label, Parse parse,
                         ToJson to_json) {
  std::string bytes;
  switch (detail::read_for_load(target, label, bytes)) {
    case detail::ReadOutcome::Missing:
      return {};
    case detail::ReadOutcome::Unreadable:
      return {T{}, detail::unreadable_report(label), false};
    case detail::ReadOutcome::Oversized: {
      auto aside = detail::set_aside_oversized(target, label);
      return {T{}, std::move(aside.report), aside.writable};
    }
    case detail::ReadOutcome::Ok:
      break;
  }
  std::string error;
  if (!json::is_utf8(bytes)) {
    error = "stream did not contain valid UTF-8";
  } else if (auto parsed = parse(std::string_view(bytes))) {
    return {std::move(*parsed), std::nullopt, true};
  } else {
    error = std::move(parsed.error().message);
  }
  auto aside = detail::set_aside(target, bytes, label, error, json::OrderedValue(to_json(T{})));
  return {T{}, std::move(aside.report), aside.writable};
}

}  // namespace parlix::stats_file
