/*
 * Starts a PulseAudio daemon in a temporary folder and feeds it sound through named pipes, so that
 * audio code can be tested without the user's own sound server. The constructor spawns the daemon,
 * waits until its socket answers, points PULSE_SERVER at it and then loads the requested sources
 * through pactl. Samples given to `feed` go into a queue per source, and one writer thread per
 * source pushes them into the FIFO at the speed of a real device. Writers and test threads share
 * the queue under its mutex and the two atomic counters. The free functions at the end produce
 * samples to feed, from synthesised speech or by joining mono channels.
 */
#include "support/pulse_session.hpp"
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/x_session.hpp"

extern char** environ;

namespace parlix::testing {

// One loaded pipe source. The writer thread keeps a raw pointer to it, so it lives on the heap and
// must not move. `writer` stays the last member: members are destroyed in reverse order, so the
// thread is joined before the queue and mutex it uses are gone.
struct PulseSession::Source {
  PipeSource pipe;
  std::filesystem::path fifo;
  unsigned module = 0;
  // Counted in frames, not samples: 960 stereo samples add 480.
  std::atomic<std::size_t> fed{0};
  // Feeds not yet written completely, the one being written included.
  std::atomic<std::size_t> pending{0};
  std::mutex mutex;
  // The `_any` variant is needed because its wait accepts a stop token, which lets the writer wake
  // up when it is asked to end.
  std::condition_variable_any queued;
  std::deque<std::vector<std::int16_t>> queue;
  // Writes the queued feeds in order; started with the first feed.
  std::jthread writer;
};

namespace {

// The daemon ends with the thread that started it, so a crashed test leaves none behind.
// Only async-signal-safe calls run between fork and exec.
pid_t spawn_daemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& log) {
  // Both pointer arrays are built before the fork because allocating memory in the child could
  // deadlock on a lock that another thread held at that moment.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  // The parent leaves here, also with -1 when the fork failed. Everything below runs in the child.
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, no signal would come any more; a changed parent
  // id reveals that case.
  if (getppid() != parent) _exit(127);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out >= 0) {
    // The copies made by dup2 lose close-on-exec, so the daemon keeps 1 and 2 while `out` itself
    // closes at exec.
    dup2(out, 1);
    dup2(out, 2);
  }
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

// The environment of this process with `overrides` ("NAME=value") in place of its own values
// and without the variables in `drop`.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides,
                                          const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  // Compares the whole name: "HOME=/root" matches "HOME", but "HOMEDIR=/x" does not, as its fifth
  // character is not '='.
  auto named = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& o : overrides) {
      if (named(entry, o.substr(0, o.find('=')))) replaced = true;
    }
    for (const auto& d : drop) {
      if (named(entry, d)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// Tells whether something accepts connections at `path`. A socket file alone is not enough, so it
// really connects and hangs up at once.
bool socket_answers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed struct supplies the terminator.
  // A longer path would be cut, so the temporary folder's path has to stay short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Runs a program with its standard output and error captured; returns the exit status.
int run_captured(const std::vector<std::string>& argv, std::string* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its own write end, or the read loop below would never see the end of the
  // output. After a failed spawn no writer is left and the loop ends at once.
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  // Reads to the end before waiting for the child: a child with more output than the pipe holds
  // would block in write and not exit.
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out != nullptr) *out = std::move(text);
  // A program killed by a signal gives 128 plus its number, as in a shell: SIGKILL (9) becomes
  // 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Writes whole frames at the source's pace until done, stopped, or the reader is gone.
void write_paced(const std::filesystem::path& fifo, std::vector<std::int16_t> samples,
                 std::uint32_t rate, std::uint16_t channels, std::atomic<std::size_t>& fed,
                 std::stop_token stop) {
  // A source unloaded mid-feed closes the FIFO: the write then fails with EPIPE instead of
  // killing the test with SIGPIPE (a blocked signal raised by write stays with this thread).
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // The daemon holds the FIFO open for reading, so a non-blocking open succeeds at once.
  // It stays non-blocking, so that a daemon that stops reading cannot hold the test forever.
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // Without a reader, as after the source was unloaded, the open fails and the feed is dropped.
  if (fd < 0) return;
  // About 10 ms of sound per step, at least one frame. At 48000 Hz stereo that is 480 frames, or
  // 960 samples.
  const std::size_t chunk = std::max<std::size_t>(1, rate / 100) * channels;
  auto next = std::chrono::steady_clock::now();
  for (std::size_t offset = 0; offset < samples.size() && !stop.stop_requested();) {
    const std::size_t count = std::min(chunk, samples.size() - offset);
    const char* bytes = reinterpret_cast<const char*>(samples.data() + offset);
    std::size_t left = count * sizeof(std::int16_t);
    while (left > 0) {
      if (stop.stop_requested()) break;
      const ssize_t n = write(fd, bytes, left);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        // The pipe is full. Waiting at most 50 ms at a time keeps a stop request from going
        // unnoticed.
        pollfd pfd{fd, POLLOUT, 0};
        poll(&pfd, 1, 50);
        continue;
      }
      if (n <= 0) {
        close(fd);
        return;
      }
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    // Reached with bytes left when a stop came in the middle of a chunk; that chunk is not added
    // to `fed`.
    if (left > 0) break;
    offset += count;
    fed.fetch_add(count / channels);
    // Advances a fixed schedule instead of sleeping a set time after each write, so delays do not
    // add up. 480 frames at 48000 Hz move it by 10000 µs; a writer that fell behind catches up
    // without sleeping.
    next += std::chrono::microseconds(count / channels * 1000000 / rate);
    std::this_thread::sleep_until(next);
  }
  close(fd);
}

}  // namespace

PulseSession::PulseSession() : PulseSession(Options{}) {}

PulseSession::PulseSession(Options options) {
  const auto runtime = dir_ / "runtime";
  const auto home = dir_ / "home";
  std::filesystem::create_directories(runtime / "pulse");
  std::filesystem::create_directories(home);
  chmod(runtime.c_str(), 0700);
  chmod((runtime / "pulse").c_str(), 0700);
  const std::string socket = (runtime / "pulse" / "native").string();
  // Anonymous clients are safe here: the socket sits in a directory only we can enter.
  const auto script = dir_ / "session.pa";
  {
    // The inner block closes the stream, so the script is fully on disk before the daemon reads
    // it.
    std::ofstream out(script);
    out << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n"
        << "load-module module-null-sink sink_name=parlix_speakers "
           "sink_properties='device.description=\"Parlix Test Speakers\"'\n";
  }
  // A full path is required because execve does not search PATH.
  const std::string pulseaudio = "/usr/bin/pulseaudio";
  // As root the daemon warns but runs in per-user mode with --system=false and an explicit
  // runtime directory; without real-time and D-Bus nothing outside the temp dir is touched.
  daemon_ =
      spawn_daemon({pulseaudio, "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
                    "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--disable-shm=no",
                    "--log-target=stderr", "-F", script.string()},
                   environment_with({"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                     "PULSE_RUNTIME_PATH=" + (runtime / "pulse").string(),
                                     "XDG_CONFIG_HOME=" + (home / ".config").string()},
                                    {"PULSE_SERVER", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}),
                   (dir_ / "pulseaudio.log").string());
  if (daemon_ < 0) {
    error_ = "pulseaudio could not be started";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!socket_answers(socket)) {
    if (child_exited(daemon_)) {
      // Keeps the destructor from calling stop_program on a process that has already ended. On the
      // time-out below the id stays, so the destructor does stop the daemon.
      daemon_ = -1;
      error_ = "pulseaudio ended at start-up: " + read_file(dir_ / "pulseaudio.log");
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "pulseaudio did not open its socket: " + read_file(dir_ / "pulseaudio.log");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Must be set before the first `pactl` call, which passes it on. Non-empty, it also tells the
  // destructor that PULSE_SERVER was changed and has to be put back.
  server_ = "unix:" + socket;
  // The old value is kept before setenv overwrites it. Sessions that overlap must end in reverse
  // order, or the wrong value is restored.
  if (const char* old = std::getenv("PULSE_SERVER")) previous_server_ = old;
  setenv("PULSE_SERVER", server_.c_str(), 1);
  for (const auto& source : options.sources) {
    if (auto added = add_source(source); !added) {
      error_ = added.error();
      return;
    }
  }
  if (options.default_to_first && !options.sources.empty()) {
    if (auto set = set_default_source(options.sources.front().name); !set) {
      error_ = set.error();
      return;
    }
  }
  // Each failure above returns early with `error_` set, so this is reached when the daemon, the
  // sources and the default are all in place.
  ok_ = true;
}

PulseSession::~PulseSession() {
  for (auto& source : sources_) {
    // Writers end before the daemon and before any Source is destroyed, since they use both. An
    // idle writer is woken by the stop; a writing one notices it between writes.
    source->writer = std::jthread{};  // requests stop and joins
  }
  if (daemon_ > 0) stop_program(daemon_);
  if (!server_.empty()) {
    if (previous_server_) {
      setenv("PULSE_SERVER", previous_server_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
  }
}

int PulseSession::pactl(const std::vector<std::string>& args, std::string* out) const {
  // Untranslated: callers read its words ("Corked: no"), which a user's locale would change.
  std::vector<std::string> argv{"env", "LC_ALL=C", "pactl", "--server=" + server_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_captured(argv, out);
}

// Remembers the id from each "Sink Input #" heading and keeps it when a "Corked: no" line follows:
// "Sink Input #42" is 12 characters and then "42". A failed pactl gives an empty set, just as
// silence does.
std::set<std::string> PulseSession::playing_sink_inputs() const {
  std::string out;
  std::set<std::string> ids;
  if (pactl({"list", "sink-inputs"}, &out) != 0) return ids;
  std::istringstream lines(out);
  std::string id;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Sink Input #")) id = line.substr(12);
    if (line.find("Corked: no") != std::string::npos && !id.empty()) ids.insert(id);
  }
  return ids;
}

// With {"3"} before and {"3", "7"} now, stream 7 makes this true. Take `before` from
// `playing_sink_inputs` ahead of the action under test.
bool PulseSession::plays_a_stream_besides(const std::set<std::string>& before) const {
  return std::ranges::any_of(playing_sink_inputs(),
                             [&](const std::string& id) { return !before.contains(id); });
}

std::expected<void, std::string> PulseSession::add_source(const PipeSource& pipe) {
  auto source = std::make_unique<Source>();
  source->pipe = pipe;
  source->fifo = dir_ / (pipe.name + ".fifo");
  std::string out;
  const int status =
      pactl({"load-module", "module-pipe-source", "source_name=" + pipe.name,
             "file=" + source->fifo.string(), "format=s16le", "rate=" + std::to_string(pipe.rate),
             "channels=" + std::to_string(pipe.channels),
             "source_properties=\"device.description='" + pipe.description + "'\""},
            &out);
  if (status != 0) return std::unexpected("load-module " + pipe.name + " failed: " + out);
  try {
    // On success pactl prints the new module's index, such as "23" and a newline, and stoul stops
    // at the newline. Its error output lands in the same text, so a message printed first ends in
    // the catch.
    source->module = static_cast<unsigned>(std::stoul(out));
  } catch (...) {
    return std::unexpected("load-module " + pipe.name + " printed no module index: " + out);
  }
  // Added only once the module is loaded. The vector may grow while writers run, because it moves
  // the unique_ptrs and not the sources.
  sources_.push_back(std::move(source));
  return {};
}

PulseSession::Source* PulseSession::find(std::string_view name) const {
  for (const auto& source : sources_) {
    if (source->pipe.name == name) return source.get();
  }
  return nullptr;
}

// Unloads the module but keeps the entry in `sources_`: its writer may still hold the pointer, and
// `frames_fed` can still be asked.
std::expected<void, std::string> PulseSession::remove_source(std::string_view name) {
  Source* source = find(name);
  if (source == nullptr) return std::unexpected("no source " + std::string(name));
  std::string out;
  if (pactl({"unload-module", std::to_string(source->module)}, &out) != 0) {
    return std::unexpected("unload-module failed: " + out);
  }
  return {};
}

std::expected<void, std::string> PulseSession::set_default_source(std::string_view name) {
  std::string out;
  if (pactl({"set-default-source", std::string(name)}, &out) != 0) {
    return std::unexpected("set-default-source failed: " + out);
  }
  return {};
}

// Queues the samples and returns without waiting for them to be written. An unknown name is
// ignored. The first feed starts the writer, which blocks on the mutex until this call lets go of
// it.
void PulseSession::feed(std::string_view name, std::vector<std::int16_t> interleaved) {
  Source* source = find(name);
  if (source == nullptr) return;
  std::lock_guard lock(source->mutex);
  // Raised before the samples are queued, so a `wait_fed` after this call cannot miss them.
  source->pending.fetch_add(1);
  source->queue.push_back(std::move(interleaved));
  if (!source->writer.joinable()) {
    source->writer = std::jthread([source](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::vector<std::int16_t> samples;
        {
          std::unique_lock queue_lock(source->mutex);
          // False means a stop was requested with nothing queued.
          if (!source->queued.wait(queue_lock, stop, [&] { return !source->queue.empty(); })) {
            return;
          }
          samples = std::move(source->queue.front());
          source->queue.pop_front();
        }
        // Runs without the lock, so further feeds can be queued during a long write.
        write_paced(source->fifo, std::move(samples), source->pipe.rate, source->pipe.channels,
                    source->fed, stop);
        // Also counts down when write_paced gave up early, so a removed source does not hold
        // `wait_fed` until its limit.
        source->pending.fetch_sub(1);
      }
    });
  }
  source->queued.notify_one();
}

// One deadline covers all sources together. True means no feed is outstanding; the last samples
// may still sit in the FIFO, unread by the daemon.
bool PulseSession::wait_fed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& source : sources_) {
    while (source->pending.load() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

std::size_t PulseSession::frames_fed(std::string_view name) const {
  const Source* source = find(name);
  return source != nullptr ? source->fed.load() : 0;
}

// Has flite speak the text into a WAV file and sox turn it into headerless 16-bit little-endian
// samples, which are copied as they are and so match a little-endian host. Both files vanish with
// `dir`.
std::expected<std::vector<std::int16_t>, std::string> speech_s16(std::string_view text,
                                                                 std::uint32_t rate,
                                                                 std::uint16_t channels,
                                                                 std::string_view voice) {
  TempDir dir;
  const std::string wav = (dir / "speech.wav").string();
  const std::string raw = (dir / "speech.s16").string();
  if (run_program({"flite", "-voice", std::string(voice), "-t", std::string(text), "-o", wav}) !=
      0) {
    return std::unexpected("flite failed for \"" + std::string(text) + "\"");
  }
  // -R: the same audio on every run (no random dither).
  if (run_program({"sox", "-q", "-R", wav, "-r", std::to_string(rate), "-c",
                   std::to_string(channels), "-b", "16", "-e", "signed-integer", "-L", "-t", "raw",
                   raw}) != 0) {
    return std::unexpected("sox could not convert the speech");
  }
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Rounds down to whole samples: 96000 bytes give 48000.
  std::vector<std::int16_t> samples(bytes.size() / sizeof(std::int16_t));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(std::int16_t));
  return samples;
}

// Returns interleaved stereo at 48000 Hz with silence around the phrase; the source it is fed to
// must have the same rate and channel count.
std::expected<std::vector<std::int16_t>, std::string> spoken_frames(std::string_view phrase) {
  auto speech = speech_s16(phrase, 48000, 2);
  if (!speech) return std::unexpected(std::move(speech.error()));
  // 48000 samples are 24000 stereo frames, half a second of silence in front. The 96000 zeros
  // appended below make one second after the speech.
  std::vector<std::int16_t> frames(48000 * 2 / 2, 0);
  frames.insert(frames.end(), speech->begin(), speech->end());
  frames.insert(frames.end(), 48000 * 2, 0);
  return frames;
}

// Joins mono channels into frames, cut to the shortest one: {1, 2, 3} and {4, 5} give {1, 4, 2,
// 5}. No channels give an empty result, checked first because `front` needs an element.
std::vector<std::int16_t> interleave(std::span<const std::vector<std::int16_t>> channels) {
  if (channels.empty()) return {};
  std::size_t frames = channels.front().size();
  for (const auto& c : channels) frames = std::min(frames, c.size());
  std::vector<std::int16_t> out;
  out.reserve(frames * channels.size());
  for (std::size_t i = 0; i < frames; ++i) {
    for (const auto& c : channels) out.push_back(c[i]);
  }
  return out;
}

}  // namespace parlix::testing
