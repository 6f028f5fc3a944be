/*
 * Writes files by atomic replacement, reads them with a size limit and sets damaged ones aside
 * under a free backup name. A write takes the target's lock, fills and syncs the temporary file,
 * renames it over the target and syncs the directory. On the load side, read_for_load sorts a read
 * into outcomes, and the set_aside functions turn damage into a report and a flag that says
 * whether the file may be written again. The process shares one table of target locks and one
 * replaceable file reader, each behind its own mutex.
 */
#include "stats_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "logging.hpp"

namespace parlix::stats_file {
namespace {

constexpr std::string_view kStatsFileLog = "parlix_lib::stats_file";

std::string errno_text(int err) { return error::io_error_text({err, std::generic_category()}); }

// Replaces the extension, as "meta.json" → "meta.json.tmp" and "x" → "x.json.tmp".
std::filesystem::path with_extension(const std::filesystem::path& target, std::string_view ext) {
  std::filesystem::path p = target;
  p.replace_extension(std::string(ext));
  return p;
}

std::string quoted(const std::filesystem::path& p) { return json::debug_quoted(p.string()); }

// Writes all of `data` to `fd`, retrying interrupted and short writes.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress is reported as an error; going round again could loop
    // forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Returns 0 or the first errno met. A failed write skips the sync, but the descriptor is closed in
// either case.
int write_and_sync(const std::filesystem::path& path, std::string_view text) {
  // O_TRUNC drops what an interrupted earlier write left under this name. A file created here is
  // readable by its owner only, and the rename carries that mode over to the target.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = write_all(fd, text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // An earlier error is kept over one from close, and an interrupted close is not counted as a
  // failure, since the data has already been synced.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

// The backup of a corrupted file, logged: made (`err` 0) or not, with the system's reason.
std::optional<std::filesystem::path> reported_backup(std::string_view label,
                                                     const std::filesystem::path& backup, int err) {
  if (err != 0) {
    PARLIX_LOG_ERROR(kStatsFileLog, "{}: failed to save corrupted backup at {}: {}", label,
                     quoted(backup), errno_text(err));
    return std::nullopt;
  }
  PARLIX_LOG_ERROR(kStatsFileLog, "{}: saved corrupted original as backup at {}", label,
                   quoted(backup));
  return backup;
}

// Takes the dump's result as it is, so a value that cannot be serialized is reported before the
// target or its temporary file is touched.
std::expected<void, std::string> write_dumped(const std::filesystem::path& target,
                                              json::Result<std::string> text) {
  if (!text) {
    return std::unexpected(
        fmt::format("failed to serialize {}: {}", target.string(), text.error().message));
  }
  return write_text_atomically(target, *text);
}

}  // namespace

std::error_code sync_path(const std::filesystem::path& path) {
  // The parent path of a bare name such as "meta.json" is empty, and open would fail on an empty
  // path.
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  // The errno is saved here because close may overwrite it.
  const int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return {err, std::generic_category()};
  return {};
}

json::OrderedValue to_json(const StatsCorruption& c) {
  json::OrderedValue v = json::OrderedValue::object();
  v["source"] = c.source;
  v["backupPath"] = c.backup_path;
  v["detectedAt"] = c.detected_at;
  return v;
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  return with_extension(target, "json.tmp");
}

// One file's lock and the number of locks waiting for or holding it; the slot goes with the
// last of them, so the table holds only files being written.
struct TargetLock::Slot {
  // Recursive, because a caller that holds a TargetLock may call write_text_atomically, which
  // locks the same file again on the same thread; a plain mutex would deadlock there.
  std::recursive_mutex mutex;
  std::size_t users = 0;
};

namespace {
// `mutex` guards the map and the `users` count of each slot, not the files themselves.
struct TargetLockTable {
  std::mutex mutex;
  // Nodes stay where they are while others come and go, so a slot is used outside the table's
  // lock.
  std::unordered_map<std::string, TargetLock::Slot> slots;
};
// Never destroyed: a write at the end of the process (the exit path's flushes) still finds it.
TargetLockTable& target_lock_table() {
  static auto* table = new TargetLockTable;
  return *table;
}
// With /data as the current directory, "a/../meta.json" and "/data/meta.json" both give
// "/data/meta.json". The normalization is on the text alone, so links are not resolved and two
// links to one file get separate locks.
std::string target_lock_key(const std::filesystem::path& target) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(target, ec);
  return (ec ? target : absolute).lexically_normal().string();
}
}  // namespace

// Two steps whose order matters. The user is counted under the table's lock, so the slot cannot be
// erased while this thread waits for it. The table's lock is then released before the wait, or one
// slow write would hold up the writers of all other files.
TargetLock::TargetLock(const std::filesystem::path& target) : key_(target_lock_key(target)) {
  auto& table = target_lock_table();
  {
    std::lock_guard lock(table.mutex);
    slot_ = &table.slots.try_emplace(key_).first->second;
    ++slot_->users;
  }
  slot_->mutex.lock();
}

// The slot's mutex is released first, because erasing the slot destroys it. With one holder and
// one waiter `users` is 2: the holder leaves 1 and the slot stays for the waiter, whose own exit
// brings it to 0 and erases it.
TargetLock::~TargetLock() {
  slot_->mutex.unlock();
  auto& table = target_lock_table();
  std::lock_guard lock(table.mutex);
  if (--slot_->users == 0) table.slots.erase(key_);
}

std::expected<void, std::string> write_text_atomically(const std::filesystem::path& target,
                                                       std::string_view text) {
  // Taken before the temporary file is opened, since a second writer of this target would truncate
  // the same file.
  const TargetLock held(target);
  const auto tmp = temporary_path(target);
  if (const int err = write_and_sync(tmp, text); err != 0) {
    // unlink, not remove: a directory squatting on the temporary name is not ours to delete.
    ::unlink(tmp.c_str());
    return std::unexpected(
        fmt::format("failed to write temporary file {}: {}", tmp.string(), errno_text(err)));
  }
  // Up to this call the target still has its old content, so each failure before it, or of the
  // rename itself, leaves the target unchanged.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved before the unlink, which may set errno itself; the caller is told why the rename
    // failed.
    const int err = errno;
    if (::unlink(tmp.c_str()) != 0) {
      PARLIX_LOG_WARN(kStatsFileLog, "failed to clean up temporary file {}: {}", tmp.string(),
                      errno_text(errno));
    }
    return std::unexpected(
        fmt::format("failed to replace {}: {}", target.string(), errno_text(err)));
  }
  // The new content is in place; a directory that cannot be synced only weakens durability.
  if (const auto err = sync_path(target.parent_path())) {
    PARLIX_LOG_WARN(kStatsFileLog, "failed to sync directory of {}: {}", target.string(),
                    error::io_error_text(err));
  }
  return {};
}

std::expected<void, std::string> write_json_atomically(const std::filesystem::path& target,
                                                       const json::OrderedValue& value) {
  return write_dumped(target, json::dump_pretty(value));
}

std::expected<void, std::string> write_json_atomically(const std::filesystem::path& target,
                                                       const json::Value& value) {
  return write_dumped(target, json::dump_pretty(value));
}

// The limit is checked twice: against the reported size before reading, and against the bytes held
// as each piece arrives. A file of exactly `max_bytes` bytes is accepted.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& target,
                                                            std::size_t max_bytes) {
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const auto too_large = [fd] {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  };
  std::string bytes;
  if (struct stat st{}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[16384];
  // `bytes` never exceeds the limit, so `max_bytes - bytes.size()` cannot wrap, and no sum can
  // overflow when the limit is SIZE_MAX. With a limit of 10 and 8 bytes held, a read of 3 exceeds
  // the 2 left and is refused.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
    if (n == 0) break;
    // The size checked above may have grown, and a non-regular file has none.
    if (static_cast<std::size_t>(n) > max_bytes - bytes.size()) return too_large();
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which is raised to 0.
  return ms < 0 ? 0 : ms;
}

// The first line gets no indent, because append_pretty_array writes it in front of the item. At
// depth 1, "{", "  \"a\": 1" and "}" become "{", "    \"a\": 1" and "  }".
std::string nest_pretty(std::string_view pretty, std::size_t depth) {
  const std::string indent(2 * depth, ' ');
  std::string out;
  // The extra eighth is an estimate for the added indents; the string still grows if it falls
  // short.
  out.reserve(pretty.size() + pretty.size() / 8);
  for (const char c : pretty) {
    out.push_back(c);
    if (c == '\n') out += indent;
  }
  return out;
}

std::string pretty_array(std::span<const std::string_view> nested_items, std::size_t depth) {
  std::string out;
  append_pretty_array(out, nested_items, depth);
  return out;
}

// At depth 1 the items "1" and "2" stand after four spaces each and the closing bracket after two.
// The opening bracket gets no indent, as it follows whatever `out` already ends with. The items'
// own inner lines are copied unchanged, so they must already be nested one level deeper.
void append_pretty_array(std::string& out, std::span<const std::string_view> nested_items,
                         std::size_t depth) {
  if (nested_items.empty()) {
    out += "[]";
    return;
  }
  const std::string outer(2 * depth, ' ');
  const std::string inner(2 * (depth + 1), ' ');
  // Room for the closing lines of an enclosing document, so they do not copy it all again.
  std::size_t size = out.size() + 4 + outer.size() + 16;
  // Two bytes per item cover the comma and line feed; the 4 above covers the brackets and their
  // two line feeds.
  for (const auto& item : nested_items) size += item.size() + inner.size() + 2;
  out.reserve(size);
  out += "[\n";
  for (std::size_t i = 0; i < nested_items.size(); ++i) {
    if (i > 0) out += ",\n";
    out += inner;
    out += nested_items[i];
  }
  out += '\n';
  out += outer;
  out += ']';
}

std::filesystem::path unique_backup_path(const std::filesystem::path& target,
                                         std::string_view label) {
  return detail::unique_backup_path_at(target, label, now_ms);
}

namespace detail {
// For meta.json, the label "corrupted" and a clock at 5, the names tried are meta.json.corrupted,
// meta.json.corrupted.5, meta.json.corrupted.5.1 and so on. The clock is read once, and only if
// the first name is taken, so the numbered names share one stamp. Nothing is created here; the
// caller makes the file.
std::filesystem::path unique_backup_path_at(const std::filesystem::path& target,
                                            std::string_view label, std::int64_t (*clock_ms)()) {
  // Free means its metadata cannot be read; a dangling link therefore counts as free.
  auto is_free = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) != 0;
  };
  auto first = with_extension(target, fmt::format("json.{}", label));
  if (is_free(first)) return first;
  const std::int64_t ms = clock_ms();
  auto stamped = with_extension(target, fmt::format("json.{}.{}", label, ms));
  if (is_free(stamped)) return stamped;
  for (std::uint64_t n = 1;; ++n) {
    auto numbered = with_extension(target, fmt::format("json.{}.{}.{}", label, ms, n));
    if (is_free(numbered)) return numbered;
  }
}
}  // namespace detail

// Writes the bytes the caller has already read instead of reading the file again, so the backup
// holds exactly what failed to load. An empty result means that no complete copy was made.
std::optional<std::filesystem::path> backup_corrupted_file(const std::filesystem::path& target,
                                                           std::string_view content,
                                                           std::string_view label) {
  const auto backup = unique_backup_path(target, "corrupted");
  int err = 0;
  const int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
  } else {
    err = write_all(fd, content);
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  }
  return reported_backup(label, backup, err);
}

std::string oversized_text(std::size_t max_bytes) {
  return fmt::format("file is larger than {} bytes", max_bytes);
}

// The backup name lies in the target's own directory, so the rename does not have to cross file
// systems.
std::optional<std::filesystem::path> move_corrupted_file_aside(const std::filesystem::path& target,
                                                               std::string_view label) {
  const auto backup = unique_backup_path(target, "corrupted");
  const int err = ::rename(target.c_str(), backup.c_str()) != 0 ? errno : 0;
  return reported_backup(label, backup, err);
}

namespace detail {

namespace {
std::mutex& file_reader_mutex() {
  static std::mutex mutex;
  return mutex;
}
FileReader& file_reader() {
  static FileReader reader;
  return reader;
}
}  // namespace

void set_file_reader(FileReader reader) {
  std::lock_guard lock(file_reader_mutex());
  file_reader() = std::move(reader);
}

// `bytes` is assigned on Ok alone; every other outcome leaves it as the caller passed it.
ReadOutcome read_for_load(const std::filesystem::path& target, std::string_view label,
                          std::string& bytes) {
  // The reader is copied under the lock and called after its release, so a slow read does not hold
  // up set_file_reader, and replacing the reader meanwhile does not affect this call.
  FileReader reader;
  {
    std::lock_guard lock(file_reader_mutex());
    reader = file_reader();
  }
  auto read = reader ? reader(target) : read_file_bytes(target, kMaxRecordBytes);
  if (!read) {
    // These two outcomes return without a log line: a missing file is an ordinary first start, and
    // set_aside_oversized logs the outsized one.
    if (read.error() == std::errc::no_such_file_or_directory) return ReadOutcome::Missing;
    if (read.error() == std::errc::file_too_large) return ReadOutcome::Oversized;
    PARLIX_LOG_ERROR(kStatsFileLog, "{}: failed to read {}: {}", label, quoted(target),
                     error::io_error_text(read.error()));
    PARLIX_LOG_ERROR(kStatsFileLog, "{}: {} is left as it is and not written during this run",
                     label, quoted(target));
    return ReadOutcome::Unreadable;
  }
  bytes = std::move(*read);
  return ReadOutcome::Ok;
}

namespace {
// The report of a damaged file from where its backup went; without one the file is kept as it
// is for the rest of the run.
Loaded<std::monostate> set_aside_outcome(const std::filesystem::path& target,
                                         std::string_view label,
                                         const std::optional<std::filesystem::path>& backup) {
  // `writable` starts as true, so a file with a backup may be overwritten. The path goes through
  // utf8_lossy because a file name may hold bytes that are not UTF-8, which JSON text cannot
  // carry.
  Loaded<std::monostate> out;
  out.report = StatsCorruption{
      .source = std::string(label),
      .backup_path = backup ? json::utf8_lossy(backup->string()) : std::string(),
      .detected_at = now_ms(),
  };
  if (!backup) {
    PARLIX_LOG_ERROR(kStatsFileLog, "{}: {} is left as it is and not written during this run",
                     label, quoted(target));
    out.writable = false;
  }
  return out;
}
}  // namespace

StatsCorruption unreadable_report(std::string_view label) {
  return StatsCorruption{.source = std::string(label), .backup_path = {}, .detected_at = now_ms()};
}

// The order protects the content: the target is overwritten only after the copy has succeeded. If
// the copy fails, the early return leaves the damaged file alone, with `writable` false.
Loaded<std::monostate> set_aside(const std::filesystem::path& target, std::string_view bytes,
                                 std::string_view label, std::string_view error,
                                 const json::OrderedValue& default_json) {
  PARLIX_LOG_ERROR(kStatsFileLog, "{}: corrupted file {}: {}", label, quoted(target), error);
  const auto backup = backup_corrupted_file(target, bytes, label);
  auto out = set_aside_outcome(target, label, backup);
  if (!backup) return out;
  // The damage is kept in the copy; left in place it would be copied and reported again at
  // every start of a file that is seldom or never written.
  if (auto replaced = write_json_atomically(target, default_json); !replaced) {
    // Still writable after this failure, because the backup already holds the content; the damaged
    // file stays until a later write replaces it.
    PARLIX_LOG_ERROR(kStatsFileLog, "{}: failed to replace corrupted file {}: {}", label,
                     quoted(target), replaced.error());
  }
  return out;
}

// Once the rename succeeds nothing is left under the target's name, so the next load takes the
// Missing path unless the file has been written again. No default is put in its place, unlike in
// set_aside.
Loaded<std::monostate> set_aside_oversized(const std::filesystem::path& target,
                                           std::string_view label) {
  PARLIX_LOG_ERROR(kStatsFileLog, "{}: corrupted file {}: {}", label, quoted(target),
                   oversized_text());
  return set_aside_outcome(target, label, move_corrupted_file_aside(target, label));
}

}  // namespace detail
}  // namespace parlix::stats_file
