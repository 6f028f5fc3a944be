/*
 * Runs two child programs, a message bus and a keyring daemon, and talks to them through a third,
 * dbus-send. The constructor makes the folders, starts the bus, learns its address through a pipe,
 * exports it and only then starts the keyring, which needs that address. Requests go through
 * call_service(), which runs dbus-send and captures its printed text; wait_for_service() and
 * lock_all() pick object paths out of that text. The two pids are the shared state: a value above
 * zero means a child that still has to be stopped.
 */
#include "support/secret_service_session.hpp"
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/x_session.hpp"

namespace parlix::testing {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

// The descriptors stay the caller's: spawn() only duplicates them in the child, so the caller
// closes its own copies afterwards.
struct Spawn {
  std::vector<std::string> argv;
  // Replaces the environment when set.
  std::optional<std::vector<std::string>> env;
  // Becomes the child's stdin (closed in the parent by the caller); -1 for /dev/null.
  int stdin_fd = -1;
  // Becomes the child's descriptor 3; -1 for none.
  int fd3 = -1;
  // Receives stdout and stderr, appended; empty for /dev/null.
  std::string log;
  // The child ends with the thread that started it.
  bool tie_to_parent = true;
};

// The null-ended array that exec expects. The pointers lead into `texts`, which must outlive the
// result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Only async-signal-safe calls run between fork and exec.
pid_t spawn(Spawn s, int stdout_fd = -1) {
  // Everything that allocates or opens a file happens before fork(). Another thread may hold the
  // allocator's lock at that moment, and in the child nobody would ever release it.
  auto args = pointers(s.argv);
  std::vector<std::string> env_texts = s.env.value_or(std::vector<std::string>{});
  auto envp = pointers(env_texts);
  const int log_fd = s.log.empty()
                         ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                         : open(s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) {
    if (log_fd >= 0) close(log_fd);
    if (null_in >= 0) close(null_in);
    return pid;
  }
  if (s.tie_to_parent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl() took effect sends no signal any more. The changed parent
    // pid reveals that case, and the child ends by itself.
    if (getppid() != parent) _exit(127);
  }
  // Copies made by dup2 stay open across exec, while the originals opened with O_CLOEXEC close
  // there.
  dup2(s.stdin_fd >= 0 ? s.stdin_fd : null_in, 0);
  dup2(stdout_fd >= 0 ? stdout_fd : log_fd, 1);
  dup2(log_fd, 2);
  if (s.fd3 >= 0) dup2(s.fd3, 3);
  if (s.env) {
    execvpe(args[0], args.data(), envp.data());
  } else {
    execvp(args[0], args.data());
  }
  // Reached only when exec failed. The caller still got a valid pid, so a missing program shows up
  // as an early exit with status 127, not as a negative pid. _exit skips the exit handlers and
  // stdio buffers inherited from the parent.
  _exit(127);
}

// Runs a program to its end; its standard output when it exits with status 0.
std::optional<std::string> capture(std::vector<std::string> argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Spawn s;
  s.argv = std::move(argv);
  const pid_t pid = spawn(std::move(s), fds[1]);
  // The parent's write end must go before the loop, or read() would never report the end of the
  // output. If fork failed, this makes the first read() return 0.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    // The pipe is drained before waitpid(): a child with more output than the pipe holds would
    // block in its write while the parent waited for its exit.
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  if (pid < 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The object paths in dbus-send's printed reply, in order.
std::vector<std::string> object_paths(const std::string& reply) {
  std::vector<std::string> paths;
  constexpr std::string_view kMark = "object path \"";
  // For a reply holding object path "/a/b" the mark is 13 characters long, so `start` falls on the
  // first slash and `end` on the closing quote, giving /a/b. A path without a closing quote ends
  // the search.
  for (std::size_t at = reply.find(kMark); at != std::string::npos;
       at = reply.find(kMark, at + 1)) {
    const std::size_t start = at + kMark.size();
    const std::size_t end = reply.find('"', start);
    if (end == std::string::npos) break;
    paths.push_back(reply.substr(start, end - start));
  }
  return paths;
}

}  // namespace

SecretServiceSession::SecretServiceSession() : SecretServiceSession(Options{}) {}

SecretServiceSession::SecretServiceSession(Options options) : options_(options) {
  for (const char* sub : {"home", "data", "config", "cache", "run", "bus"}) {
    std::filesystem::create_directories(dir_ / sub);
    chmod((dir_ / sub).c_str(), 0700);
  }
  // Saved before anything can fail, because the destructor restores or unsets the variable even
  // when the bus never started.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_address_ = old;
  if (!start_bus()) return;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  // ok_ records the outcome of construction only; a later start_service() reports through its own
  // return value.
  ok_ = start_service();
}

SecretServiceSession::~SecretServiceSession() {
  // The keyring is a client of the bus, so it stops first. Both are stopped in the destructor's
  // body, before the member dir_ removes the folders they use.
  stop_service();
  if (bus_ > 0) stop_program(bus_);
  if (previous_address_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_->c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

bool SecretServiceSession::start_bus() {
  // A session bus of our own: no service directories, so no name is activated behind the
  // test's back, and a policy that lets the test's processes do anything.
  const auto config = dir_ / "bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
             "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:dir=" +
                 (dir_ / "bus").string() +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  Spawn s;
  s.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"};
  s.fd3 = fds[1];
  s.log = (dir_ / "bus.log").string();
  bus_ = spawn(std::move(s));
  // With the parent's copy closed, a daemon that ends early closes the last write end, so the loop
  // below sees the end of input instead of waiting out its 20 seconds.
  close(fds[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll is no failure; the loop condition checks the deadline again
    // at least every 200 ms.
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // The address is the text before the first newline, which must not end up in the environment
  // variable or in --bus=.
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  if (bus_ < 0 || line.empty()) {
    error_ = "dbus-daemon did not report an address (is the dbus-daemon package installed?): " +
             read_file(dir_ / "bus.log");
    return false;
  }
  address_ = line;
  return true;
}

bool SecretServiceSession::start_service() {
  if (keyring_ > 0) return true;
  // The list replaces the whole environment, so the daemon sees none of the user's folders or
  // variables, and PATH has to be copied over explicitly.
  std::vector<std::string> env = {
      "HOME=" + (dir_ / "home").string(),
      "XDG_DATA_HOME=" + (dir_ / "data").string(),
      "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
      "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
      "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
      "DBUS_SESSION_BUS_ADDRESS=" + address_,
      "LANG=C.UTF-8",
  };
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  int fds[2] = {-1, -1};
  Spawn s;
  s.argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (options_.unlock) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error_ = std::strerror(errno);
      return false;
    }
    s.argv.emplace_back("--unlock");
    s.stdin_fd = fds[0];
  }
  s.env = std::move(env);
  s.log = (dir_ / "keyring.log").string();
  keyring_ = spawn(std::move(s));
  if (fds[0] >= 0) {
    // Closing the write end after the newline is what ends the daemon's input. The child has no
    // copy of that end after exec, since the pipe was made with O_CLOEXEC.
    close(fds[0]);
    // The login password: an empty line. The daemon reads it to the end of its input.
    const ssize_t written = write(fds[1], "\n", 1);
    (void)written;
    close(fds[1]);
  }
  if (keyring_ < 0) {
    error_ = "gnome-keyring-daemon could not be started";
    return false;
  }
  return wait_for_service();
}

bool SecretServiceSession::wait_for_service() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (child_exited(keyring_)) {
      // Forgetting the pid keeps stop_service() from signalling a process that is gone and lets
      // start_service() try again.
      keyring_ = -1;
      error_ = "gnome-keyring-daemon ended (is the gnome-keyring package installed?): " +
               read_file(dir_ / "keyring.log");
      return false;
    }
    const auto alias =
        call_service(kServicePath, "org.freedesktop.Secret.Service.ReadAlias", {"string:default"});
    if (alias) {
      const auto paths = object_paths(*alias);
      // ReadAlias answers "/" when no collection has the alias. With `unlock` the wait goes on
      // until a real path appears; without it any answer proves that the service is up.
      const bool has_default = !paths.empty() && paths.front() != "/";
      if (has_default || !options_.unlock) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ =
      "the Secret Service did not come up on the private bus: " + read_file(dir_ / "keyring.log");
  return false;
}

void SecretServiceSession::stop_service() {
  if (keyring_ > 0) stop_program(keyring_);
  keyring_ = -1;
}

bool SecretServiceSession::lock_all() {
  const auto reply = call_service(kServicePath, "org.freedesktop.DBus.Properties.Get",
                                  {"string:org.freedesktop.Secret.Service", "string:Collections"});
  if (!reply) return false;
  // dbus-send takes an array as one comma-separated argument: collections /a and /b become
  // array:objpath:/a,/b. Having no collection counts as failure, as nothing could be locked.
  std::string list;
  for (const auto& path : object_paths(*reply)) {
    if (!list.empty()) list += ',';
    list += path;
  }
  if (list.empty()) return false;
  return call_service(kServicePath, "org.freedesktop.Secret.Service.Lock",
                      {"array:objpath:" + list})
      .has_value();
}

std::optional<std::string> SecretServiceSession::call_service(
    const std::string& object_path, const std::string& method,
    const std::vector<std::string>& arguments) const {
  // The bus is named explicitly, so the call does not depend on the current environment. Arguments
  // use dbus-send's type:value form, such as string:default. An error reply or 5 seconds without
  // an answer makes dbus-send exit with a failure, which capture() turns into an empty optional.
  std::vector<std::string> argv = {"dbus-send",
                                   "--bus=" + address_,
                                   "--print-reply",
                                   "--reply-timeout=5000",
                                   std::string("--dest=") + kBusName,
                                   object_path,
                                   method};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return capture(std::move(argv));
}

}  // namespace parlix::testing
