/*
 * Gives downloads their waiting, clock and file operations, which can be replaced while the
 * program runs. A setter stores a function in its slot, and the matching operation calls it if
 * there is one, else does the real work. One mutex guards the six slots, but it is not held during
 * the calls.
 */
#include "download/seams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "stats_file.hpp"

namespace parlix::download::seams {

namespace {

// A local static is built on first use, so a setter works even during the start-up of other static
// objects.
std::mutex& seams_mutex() {
  static std::mutex mutex;
  return mutex;
}

Sleeper& sleeper_seam() {
  static Sleeper sleeper;
  return sleeper;
}
Clock& clock_seam() {
  static Clock clock;
  return clock;
}
Rename& rename_seam() {
  static Rename rename;
  return rename;
}
Sync& sync_seam() {
  static Sync sync;
  return sync;
}
WriteFile& write_file_seam() {
  static WriteFile write;
  return write;
}
TaskHook& digest_hook_seam() {
  static TaskHook hook;
  return hook;
}

template <class F>
void store_seam(F& slot, F value) {
  std::lock_guard lock(seams_mutex());
  slot = std::move(value);
}

// Returns a copy, so the lock is released before the function runs. A replacement may thus block
// or call a setter without a deadlock.
template <class F>
F load_seam(const F& slot) {
  std::lock_guard lock(seams_mutex());
  return slot;
}

// Call it directly after the failure, before another call can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

void set_sleeper(Sleeper sleeper) { store_seam(sleeper_seam(), std::move(sleeper)); }

// False means the operation was cancelled. The default wait passes the delay in milliseconds, 2
// seconds as 2000.
bool sleep(std::chrono::seconds delay, const OperationContext& operation) {
  if (const auto sleeper = load_seam(sleeper_seam())) return sleeper(delay, operation);
  return !operation.cancelled({}, std::chrono::duration_cast<std::chrono::milliseconds>(delay));
}

void set_clock(Clock clock) { store_seam(clock_seam(), std::move(clock)); }

std::chrono::steady_clock::time_point now() {
  if (const auto clock = load_seam(clock_seam())) return clock();
  return std::chrono::steady_clock::now();
}

void set_rename(Rename rename) { store_seam(rename_seam(), std::move(rename)); }

std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const auto rename = load_seam(rename_seam())) return rename(from, to);
  // On POSIX this replaces an existing target file in one step, but fails across file systems.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

void set_sync(Sync sync) { store_seam(sync_seam(), std::move(sync)); }

std::error_code sync(const std::filesystem::path& path) {
  if (const auto sync = load_seam(sync_seam())) return sync(path);
  return stats_file::sync_path(path);
}

void set_write_file(WriteFile write) { store_seam(write_file_seam(), std::move(write)); }

std::error_code write_file(const std::filesystem::path& file, std::string_view text) {
  if (const auto write = load_seam(write_file_seam())) return write(file, text);
  // The mode applies only to a file created here; an existing one is emptied and keeps its
  // permissions.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  // One write may take only part of the text, so the rest is tried again. Empty text skips the
  // loop and leaves an empty file.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which may overwrite errno.
      const auto ec = last_error();
      ::close(fd);
      return ec;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return last_error();
  return {};
}

void set_digest_task_hook(TaskHook hook) { store_seam(digest_hook_seam(), std::move(hook)); }

void run_digest_task_hook() {
  if (const auto hook = load_seam(digest_hook_seam())) hook();
}

}  // namespace parlix::download::seams
