/*
 * Reads and sets the default sink's volume by running the `pactl` program and parsing what it
 * prints. The two public volume functions build an argument list, pass it to run_captured and let
 * failure_of turn a bad run into a text. run_captured starts the child with its output on two
 * pipes, gathers both until they close or the limit passes, then reaps the child. parse_volume
 * works on text alone and needs no child.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "json/json.hpp"
#include "platform/system_volume/os_volume.hpp"
#include "unique_fd.hpp"

extern char** environ;

namespace parlix::platform::system_volume::pactl {
namespace {

constexpr std::chrono::milliseconds kPactlLimit{5000};
// pactl prints a few lines; anything past this is not read.
constexpr std::size_t kMaxOutputBytes = 64 * 1024;

// Takes errno values as well as the return codes of the posix_spawn calls, which report the same
// numbers without setting errno.
std::string os_text(int err) { return error::io_error_text({err, std::generic_category()}); }

using Fd = UniqueFd;

// Ties destroy to scope so that the early returns of run_captured release the actions. Copying is
// deleted because two owners would destroy the same object twice.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { ::posix_spawnattr_init(&attr); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// The program's error output as a message: invalid UTF-8 replaced, white space trimmed.
std::string trimmed(std::string_view text) {
  return std::string(json::trim_white_space(json::utf8_lossy(text)));
}

// Why the run failed, for the "failed to … system output volume: {}" texts.
std::optional<std::string> failure_of(const std::expected<ProgramOutput, std::string>& run) {
  if (!run) return run.error();
  if (run->status == 0) return std::nullopt;
  // The program's own words come first, error output before standard output. With both blank,
  // status 1 gives "pactl exited with status 1".
  std::string why = trimmed(run->err);
  if (why.empty()) why = trimmed(run->out);
  if (why.empty()) {
    // run_captured stores -1 when the child did not exit normally. Exit codes are 0 to 255, so a
    // negative status cannot be mistaken for one.
    why = run->status < 0 ? "pactl was ended by a signal"
                          : fmt::format("pactl exited with status {}", run->status);
  }
  return why;
}

}  // namespace

std::expected<ProgramOutput, std::string> run_captured(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds limit) {
  // An empty list would leave only the null terminator in args, and args[0] is the program to
  // start.
  if (argv.empty() || argv.front().empty()) return std::unexpected("no program to run");
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
  // copy of a write end would hold back end of file here.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from argv, which outlives the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnActions actions;
  int rc = ::posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  // Each step runs only while rc is 0, so the first failure is the one reported. The duplicates on
  // 1 and 2 do not inherit close-on-exec and so survive into the program.
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions.actions, out_write.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions.actions, err_write.get(), 2);
  // Nothing of ours but the three standard streams reaches the program.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
  SpawnAttr attr;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // A program inherits ignored signals and the blocked mask. Both are reset so that pactl behaves
  // the same whatever the calling thread has set.
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr.attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr.attr, &none);
  if (rc == 0) {
    // Without these flags the two signal sets stored above would have no effect.
    rc = ::posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) return std::unexpected(os_text(rc));
  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, args[0], &actions.actions, &attr.attr, args.data(), environ);
  if (rc != 0) return std::unexpected(os_text(rc));
  // The parent's write ends must be closed before reading, or the pipes would never report end of
  // file and the loop would run to its deadline.
  out_write.reset();
  err_write.reset();

  ProgramOutput output;
  // One deadline covers the whole loop: with a limit of 5000 ms and 1200 ms gone, the next poll
  // waits at most 3800 ms. The steady clock does not jump when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  int poll_error = 0;
  std::array<pollfd, 2> fds{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&output.out, &output.err};
  // A finished stream has its descriptor set to -1, which poll ignores, so the other one can go on
  // alone.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      // Without poll the program's end can no longer be awaited within the limit.
      poll_error = errno;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, hang-up included, because read then delivers the remaining
      // bytes or end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      // Bytes past the cap are still taken from the pipe and dropped, so a talkative child does
      // not block on a full pipe. With 65000 bytes held, room is 536 and the rest of the buffer is
      // discarded.
      const std::size_t room = kMaxOutputBytes - std::min(kMaxOutputBytes, sinks[i]->size());
      sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  // The child is not reaped yet, so its id cannot have been reused.
  if (timed_out || poll_error != 0) ::kill(pid, SIGKILL);
  int status = 0;
  // A killed child is waited for too, so that it does not remain as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (poll_error != 0) return std::unexpected(os_text(poll_error));
  if (timed_out) {
    return std::unexpected(
        fmt::format("{} did not end within {} ms and was killed", argv.front(), limit.count()));
  }
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::expected<std::uint8_t, std::string> parse_volume(std::string_view output) {
  // Every channel is printed as "<raw> / <per cent>% / <dB> dB"; the loudest one counts.
  std::optional<unsigned> loudest;
  for (std::size_t at = output.find('%'); at != std::string_view::npos;
       at = output.find('%', at + 1)) {
    // Walks back from the sign over the digits before it: in "52429 /  80% / -5.81 dB" it stops at
    // the space and leaves "80".
    std::size_t begin = at;
    while (begin > 0 && output[begin - 1] >= '0' && output[begin - 1] <= '9') --begin;
    if (begin == at) continue;
    unsigned value = 0;
    for (std::size_t i = begin; i < at; ++i) {
      value = value * 10 + static_cast<unsigned>(output[i] - '0');
      // Checked after each digit, so value is at most 255 before the next multiplication and
      // cannot overflow. "300%" goes 3, 30, 300 and is refused.
      if (value > 255) return std::unexpected("number too large to fit in target type");
    }
    loudest = std::max(loudest.value_or(0), value);
  }
  if (!loudest) {
    return std::unexpected(
        fmt::format("no volume in {}", json::debug_quoted(json::trim_white_space(output))));
  }
  return static_cast<std::uint8_t>(*loudest);
}

std::expected<std::uint8_t, std::string> default_output_volume() {
  auto run = run_captured({"pactl", "get-sink-volume", "@DEFAULT_SINK@"}, kPactlLimit);
  if (auto why = failure_of(run)) {
    return std::unexpected("failed to read system output volume: " + *why);
  }
  // run holds a value here, since failure_of returns nothing only for a run that ended with status
  // 0.
  auto volume = parse_volume(run->out);
  if (!volume) return std::unexpected("failed to parse system output volume: " + volume.error());
  return *volume;
}

std::expected<void, std::string> set_default_output_volume(std::uint8_t volume) {
  auto run = run_captured(
      {"pactl", "set-sink-volume", "@DEFAULT_SINK@", fmt::format("{}%", volume)}, kPactlLimit);
  if (auto why = failure_of(run)) {
    return std::unexpected("failed to set system output volume: " + *why);
  }
  return {};
}

}  // namespace parlix::platform::system_volume::pactl
