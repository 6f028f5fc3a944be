#include "support/x_session.hpp"
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace parlix::testing {
namespace {

pid_t spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Starts a server of the session. It is told to end with the thread that made the session, so
// a test that crashes leaves no X server or window manager behind. Only async-signal-safe calls
// run between fork and exec.
pid_t spawn_server(const std::vector<std::string>& argv, int display_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  if (display_fd == 3) {
    fcntl(3, F_SETFD, 0);
  } else if (display_fd >= 0) {
    dup2(display_fd, 3);
  }
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  execvp(args[0], args.data());
  _exit(127);
}

// True once the root window names a supporting window manager window (EWMH), as xprop reads it.
bool window_manager_ready(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    FILE* out = popen("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", "r");
    if (out != nullptr) {
      char line[256] = {};
      const bool named = std::fgets(line, sizeof line, out) != nullptr &&
                         std::strstr(line, "window id #") != nullptr;
      pclose(out);
      if (named) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

XSession::XSession() : XSession(Options{}) {}

XSession::XSession(Options options) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  // Xvfb picks a free display itself and writes its number to the descriptor we give it.
  server_ = spawn_server({"Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-nolisten",
                          "tcp", "-noreset", "+extension", "RECORD", "+extension", "XTEST"},
                         fds[1]);
  close(fds[1]);
  if (server_ < 0) {
    close(fds[0]);
    error_ = "Xvfb could not be started (is the xvfb package installed?)";
    return;
  }
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    error_ = "Xvfb did not report a display";
    stop_program(server_);
    server_ = -1;
    return;
  }
  display_ = ":" + number;
  if (const char* old = std::getenv("DISPLAY")) {
    had_display_ = true;
    previous_display_ = old;
  }
  setenv("DISPLAY", display_.c_str(), 1);
  if (options.window_manager) {
    window_manager_ = spawn_server({"openbox", "--sm-disable"}, -1);
    // A window mapped while openbox is still taking over the screen can have its first
    // geometry request go unanswered, so wait until the manager announces itself.
    if (!window_manager_ready(std::chrono::seconds(20))) {
      error_ = "openbox did not take over the screen";
      return;
    }
  }
  ok_ = true;
}

XSession::~XSession() {
  if (window_manager_ > 0) stop_program(window_manager_);
  if (server_ > 0) stop_program(server_);
  if (!display_.empty()) {
    if (had_display_) {
      setenv("DISPLAY", previous_display_.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
}

int run_program(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, nullptr);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t start_program(const std::vector<std::string>& argv) { return spawn(argv, nullptr); }

void stop_program(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (child_exited(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

}  // namespace parlix::testing
