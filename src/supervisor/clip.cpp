/*
 * Hands an audio clip to the voice worker and takes the processed clip back through two files; the
 * request carries only their paths and the settings. enhance_clip_files drives the exchange: the
 * directory is picked and checked, both files are named, the input is written before the request
 * goes out, and the output is read only after an Enhanced reply. ExchangeFiles then removes both.
 * After a timeout the output path also goes to the shared list g_abandoned, and later exchanges
 * try to remove it again.
 */
#include "supervisor/clip.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/std.h>

#include "error.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "supervisor/command.hpp"
#include "supervisor/supervisor.hpp"
#include "voice-protocol/msg.hpp"

namespace parlix::supervisor {

namespace {

constexpr std::string_view kFilePrefix = "parlix-enhance-";
// Outputs a worker may still write after we stopped waiting; retried at later exchanges.
constexpr std::size_t kMaxAbandoned = 64;

std::atomic<std::uint64_t> g_sequence{0};

// Unset, empty and relative values all count as absent, so the caller moves on to its next
// candidate.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// stat follows links, so the base directory may be a link to a directory; the "parlix" directory
// inside it may not, see check_private_dir.
bool names_a_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory must be the user's own plain directory; a looser mode is tightened.
std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat looks at the entry itself. With stat a link would pass as the directory it points to.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("{}: {}", dir, error::io_error_text(errno_code(errno))));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("{} is a symbolic link", dir));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a directory", dir));
  // The owner is checked before the mode, so chmod is only tried on a directory that belongs to
  // the user.
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} belongs to another user", dir));
  }
  // The mask 07777 includes the setuid, setgid and sticky bits, so a mode such as 02700 is also
  // reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(
        fmt::format("chmod {}: {}", dir, error::io_error_text(errno_code(errno))));
  }
  return {};
}

// Guards g_abandoned, which exchanges on different threads may use at once.
std::mutex g_abandoned_mutex;
std::deque<std::filesystem::path> g_abandoned;

// Beyond 64 entries the oldest path is forgotten. Its file can still go later, when another
// process sweeps the directory after this one has ended.
void abandon(std::filesystem::path path) {
  std::lock_guard lock(g_abandoned_mutex);
  g_abandoned.push_back(std::move(path));
  while (g_abandoned.size() > kMaxAbandoned) g_abandoned.pop_front();
}

// Removes the outputs a worker wrote after its exchange had given up on them.
void remove_abandoned() {
  std::lock_guard lock(g_abandoned_mutex);
  // A path leaves the list only when its file was really deleted. If the worker has not written it
  // yet, unlink fails and the path stays for the next exchange.
  std::erase_if(g_abandoned,
                [](const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; });
}

// The process id in "parlix-enhance-{pid}-…", if the name has that form.
std::optional<pid_t> owner_pid(std::string_view name) {
  // The ".f32" ending also protects the parsing below: digits stop at its dot at the latest, so
  // reading *end stays inside the name.
  if (!name.starts_with(kFilePrefix) || !name.ends_with(".f32")) return std::nullopt;
  name.remove_prefix(kFilePrefix.size());
  pid_t pid = 0;
  const auto [end, rc] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // "parlix-enhance-4711-0-in.f32" gives 4711. Zero and negative numbers are refused because kill
  // would take them for process groups.
  if (rc != std::errc() || end == name.data() || *end != '-' || pid <= 0) return std::nullopt;
  return pid;
}

// Exchange files of processes that are gone (a crash, a worker that wrote late): removed once
// per process. Files of a living process, another parlix of the user, are left alone.
void sweep_dead_owners(const std::filesystem::path& dir) {
  static std::once_flag once;
  // Only the first call in a process sweeps; later calls return at once, even for a different
  // directory.
  std::call_once(once, [&] {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto pid = owner_pid(it->path().filename().string());
      // Files with our own id may belong to an exchange that is still running on another thread.
      if (!pid || *pid == ::getpid()) continue;
      // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH proves it
      // gone; EPERM means that it lives under another user, so its file stays.
      if (::kill(*pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
    }
  });
}

WorkerError clip_failure(std::string reason) { return WorkerError::failed(std::move(reason)); }

// Both exchange files go when the exchange ends, however it ends.
class ExchangeFiles {
 public:
  ExchangeFiles(std::filesystem::path in, std::filesystem::path out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~ExchangeFiles() {
    // The output is removed now if it is there, and after a timeout its path is remembered as
    // well, because the worker may create the file again after this point.
    remove_exchange_file(in_);
    remove_exchange_file(out_);
    if (abandoned_) abandon(out_);
  }
  // A copy would remove the files at its own end while the original exchange still needs them.
  ExchangeFiles(const ExchangeFiles&) = delete;
  ExchangeFiles& operator=(const ExchangeFiles&) = delete;

  const std::filesystem::path& in() const { return in_; }
  const std::filesystem::path& out() const { return out_; }
  // The worker may still write the output after we stop waiting.
  void mark_abandoned() { abandoned_ = true; }

 private:
  std::filesystem::path in_;
  std::filesystem::path out_;
  bool abandoned_ = false;
};

}  // namespace

// Each call checks the directory anew, so a change of its owner, type or mode between two
// exchanges is noticed.
std::expected<std::filesystem::path, std::string> exchange_dir() {
  std::filesystem::path dir;
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR"); runtime && names_a_directory(*runtime)) {
    dir = *runtime / "parlix";
    // EEXIST is not an error here: check_private_dir below decides whether what already exists may
    // be used. It also catches a link or a plain file of that name.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(
          fmt::format("mkdir {}: {}", dir, error::io_error_text(errno_code(errno))));
    }
  } else {
    // The cache is the fallback when the runtime directory is missing or unusable as a base. If
    // the runtime directory exists but its "parlix" entry is refused, the error is returned and
    // the cache is not tried.
    if (auto cache = absolute_env("XDG_CACHE_HOME")) {
      dir = *cache / "parlix";
    } else if (auto home = absolute_env("HOME")) {
      dir = *home / ".cache" / "parlix";
    } else {
      return std::unexpected(
          std::string("no private directory: neither XDG_RUNTIME_DIR, "
                      "XDG_CACHE_HOME nor HOME is an absolute path"));
    }
    if (auto made = paths::create_private_dir(dir); !made) return std::unexpected(made.error());
  }
  if (auto checked = check_private_dir(dir); !checked) return std::unexpected(checked.error());
  // Sweeping comes after the check, so files are only deleted in a directory that has passed it.
  sweep_dead_owners(dir);
  return dir;
}

// owner_pid reads the process id back out of this name, so the format here and the parsing there
// must change together.
std::filesystem::path exchange_path(const std::filesystem::path& dir, std::string_view tag) {
  const std::uint64_t seq = g_sequence.fetch_add(1);
  return dir / fmt::format("{}{}-{}-{}.f32", kFilePrefix, ::getpid(), seq, tag);
}

std::expected<std::filesystem::path, std::string> exchange_path(std::string_view tag) {
  auto dir = exchange_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return exchange_path(*dir, tag);
}

std::expected<void, std::error_code> write_exchange_file(const std::filesystem::path& path,
                                                         std::span<const float> samples) {
  // O_EXCL makes the open fail if anything has the name already, a link included, so samples never
  // go into a file that someone else made.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0600);
  int open_error = fd < 0 ? errno : 0;
  // Only one retry is made: if the name is taken again after the unlink, the second EEXIST is
  // returned.
  if (open_error == EEXIST && ::unlink(path.c_str()) == 0) {
    // Left by an earlier process that had our id; the directory is ours alone.
    fd = ::open(path.c_str(), kFlags, 0600);
    open_error = fd < 0 ? errno : 0;
  }
  if (fd < 0) return std::unexpected(errno_code(open_error));
  // The descriptor goes to the helper, which also closes it. After a failed write a partial file
  // may remain; in an exchange ExchangeFiles removes it.
  if (const int err = detail::write_all_and_close(fd, msg::f32le_view(samples)); err != 0) {
    return std::unexpected(errno_code(err));
  }
  return {};
}

std::expected<std::vector<float>, std::error_code> read_exchange_file(
    const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO in its place from stalling the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_code(errno));
  // The error number is passed as an argument, so it is read from errno before close can change
  // it.
  auto fail = [fd](int err) -> std::expected<std::vector<float>, std::error_code> {
    ::close(fd);
    return std::unexpected(errno_code(err));
  };
  struct stat st {};
  // The checks use the open descriptor rather than the path, so they apply to the very file that
  // is read.
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  if (st.st_uid != ::geteuid()) return fail(EPERM);

  std::vector<std::uint8_t> bytes;
  // The size only saves reallocations. The loop reads to the end of the file, so a file that grew
  // or shrank since is still read correctly.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);

  // The bytes are copied into floats without swapping, which is right only where the machine's own
  // order matches the little-endian file.
  static_assert(std::endian::native == std::endian::little && sizeof(float) == 4);
  // The division drops an incomplete last sample: 10 bytes give 2 samples and the last 2 bytes are
  // ignored. An empty file gives an empty vector, and memcpy is skipped because its pointers could
  // then be null.
  std::vector<float> samples(bytes.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

void remove_exchange_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    const std::error_code ec = errno_code(errno);
    PARLIX_LOG_DEBUG(LOG_TARGET, "enhance clip: cleanup {}: {}", path.string(),
                     error::io_error_text(ec));
  }
}

// Trouble with the directory or the files gives a failed error starting with "enhance clip:".
// Errors from sending or waiting pass through unchanged, a rejection keeps the worker's reason and
// code, and any other reply is a protocol error.
std::expected<std::vector<float>, WorkerError> enhance_clip_files(VoiceWorkerSupervisor& supervisor,
                                                                  std::span<const float> samples,
                                                                  std::optional<float> input_gain,
                                                                  bool enhance) {
  auto dir = exchange_dir();
  if (!dir) {
    return std::unexpected(clip_failure("enhance clip: exchange directory: " + dir.error()));
  }
  remove_abandoned();
  auto in = exchange_path(*dir, kClipInTag);
  auto out = exchange_path(*dir, kClipOutTag);
  // Created before the first write, so each return below removes whatever exists by then,
  // including a half-written input.
  ExchangeFiles files(std::move(in), std::move(out));

  if (auto written = write_exchange_file(files.in(), samples); !written) {
    return std::unexpected(clip_failure(fmt::format(
        "enhance clip: write {}: {}", files.in().string(), error::io_error_text(written.error()))));
  }
  // An output left over from an earlier process with our id must not pass for the result.
  (void)::unlink(files.out().c_str());

  msg::Request::EnhanceClip request;
  request.input = json::utf8_lossy(files.in().string());
  request.output = json::utf8_lossy(files.out().string());
  request.input_gain = input_gain;
  request.enhance = enhance;
  auto pending = supervisor.send_request_with_payload(msg::Request(std::move(request)));
  if (!pending) return std::unexpected(std::move(pending.error()));

  auto reply = supervisor.await_response(supervisor.reply_timeout(), std::move(pending->reply));
  if (!reply) {
    // Only a timeout leaves a worker that may still be busy with this clip, so only then is the
    // output path kept for later removal.
    if (reply.error().kind == WorkerError::Kind::Timeout) files.mark_abandoned();
    return std::unexpected(std::move(reply.error()));
  }
  // A reply of another kind gives a null pointer here, passes both tests below and ends as a
  // protocol error.
  const auto* response = reply->get_if<msg::Response>();
  if (response != nullptr && response->is<msg::Response::Enhanced>()) {
    // The file decides how many samples came back, not the count in the reply.
    auto processed = read_exchange_file(files.out());
    if (!processed) {
      return std::unexpected(
          clip_failure(fmt::format("enhance clip: read {}: {}", files.out().string(),
                                   error::io_error_text(processed.error()))));
    }
    // The samples are already in memory when the files are removed at the return; the move spares
    // a copy of the whole clip.
    return std::move(*processed);
  }
  if (const auto* rejected =
          response != nullptr ? response->get_if<msg::Response::Rejected>() : nullptr) {
    return std::unexpected(WorkerError::failed(rejected->reason, rejected->code));
  }
  return std::unexpected(
      WorkerError::protocol("unexpected enhance response: " + msg::debug_text(*reply)));
}

std::expected<std::vector<float>, WorkerError> VoiceWorkerSupervisor::replay_clip(
    std::span<const float> samples, std::optional<float> input_gain, bool enhance) {
  // Taken before the worker is started or found running, and kept until the result is ready, so
  // the hold covers the whole exchange.
  const detail::UseHold use(*shared_);
  if (auto running = ensure_running(); !running) return std::unexpected(running.error());
  return enhance_clip_files(*this, samples, input_gain, enhance);
}

std::expected<std::vector<float>, WorkerError> VoiceWorkerSupervisor::enhance_clip(
    std::span<const float> samples) {
  // The plain case of replay_clip: no input gain is sent and enhancement is on.
  return replay_clip(samples, std::nullopt, true);
}

}  // namespace parlix::supervisor
