#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace parlix::testing {

// A private X server (Xvfb) for one test, optionally with the openbox window manager.
// Sets DISPLAY for the process while it lives; stops both programs when it goes away.
class XSession {
 public:
  struct Options {
    bool window_manager = true;
    std::string screen = "1280x800x24";
  };

  XSession();
  explicit XSession(Options options);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // False when Xvfb could not be started; error() says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // ":<n>"
  const std::string& display() const { return display_; }

 private:
  bool ok_ = false;
  std::string error_;
  std::string display_;
  std::string previous_display_;
  bool had_display_ = false;
  pid_t server_ = -1;
  pid_t window_manager_ = -1;
};

// Runs a program with arguments under the current DISPLAY and waits for it; returns its
// exit status, or -1 when it could not be started.
int run_program(const std::vector<std::string>& argv);

// What a shell command run under the current DISPLAY printed on its standard output.
std::string command_output(const std::string& command);

// Starts a program without waiting; returns its pid or -1.
pid_t start_program(const std::vector<std::string>& argv);

// Sends SIGTERM, then SIGKILL after a grace period, and reaps the process.
void stop_program(pid_t pid);

}  // namespace parlix::testing
