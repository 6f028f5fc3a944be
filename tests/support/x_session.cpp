#include "support/x_session.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  server_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-nolisten", "tcp",
                   "-noreset", "+extension", "RECORD", "+extension", "XTEST"},
                  &actions);
  posix_spawn_file_actions_destroy(&actions);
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
    posix_spawn_file_actions_t wm_actions;
    posix_spawn_file_actions_init(&wm_actions);
    posix_spawn_file_actions_addopen(&wm_actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&wm_actions, 2, "/dev/null", O_WRONLY, 0);
    window_manager_ = spawn({"openbox", "--sm-disable"}, &wm_actions);
    posix_spawn_file_actions_destroy(&wm_actions);
    // openbox takes a moment to own the screen; windows mapped before that still work,
    // only without decorations handling, so a short settle is enough.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
    if (exited(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace parlix::testing
