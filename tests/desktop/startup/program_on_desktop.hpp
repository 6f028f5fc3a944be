#pragma once

// The real parlix on a private desktop: Xvfb with openbox, a private PulseAudio daemon with a
// null sink, a keyring on a private session bus, and temporary home and XDG directories. A case
// starts the program, watches its log and ends it the way a user or the system would.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "parlix_test_paths.hpp"
#include "support/eventually.hpp"
#include "support/fresh_home.hpp"
#include "support/pulse_session.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace parlix::startup::desktop_testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProgramOnDesktop : public ::testing::Test {
 protected:
  ProgramOnDesktop() { parlix::testing::use_fresh_home(tmp_.path()); }

  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    ASSERT_TRUE(pulse_.ok()) << pulse_.error();
    ASSERT_TRUE(keyring_.ok()) << keyring_.error();
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  fs::path data_dir() const { return tmp_ / "data" / "com.parlix"; }
  std::string log() const { return read_text(data_dir() / "logs" / "Parlix.log"); }

  // Writes the settings section as the program stores it.
  void store_settings(const json::Value& settings) {
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "settings.json") << settings.dump(2);
  }

  void start() {
    counts_at_start_.clear();
    for (const auto* needle : {"Parlix started", "start-up done",
                               "[reopen] Dock click or re-launch detected, opening settings"}) {
      counts_at_start_[needle] = log_count(needle);
    }
    status_.reset();
    pid_ = parlix::testing::start_program({PARLIX_PROGRAM});
    ASSERT_GT(pid_, 0);
  }

  std::size_t log_count(std::string_view needle) const {
    return parlix::testing::occurrences(log(), needle);
  }

  // Waits until the log holds `needle` once more than when the program was started (true), or
  // the program ended or time ran out (false). The log of earlier runs stays in the file.
  bool wait_log(std::string_view needle, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log_count(needle) > seen_at_start(needle)) return true;
      if (exited()) return log_count(needle) > seen_at_start(needle);
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::size_t seen_at_start(std::string_view needle) {
    auto found = counts_at_start_.find(std::string(needle));
    if (found != counts_at_start_.end()) return found->second;
    return counts_at_start_[std::string(needle)] = 0;
  }

  bool exited() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      pid_ = -1;
      return true;
    }
    return false;
  }

  // The exit status once it ended, or none after `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

  // Starts the program with `settings` and a recording on the hotkey "Ctrl+Alt+R", as the user
  // does: the first press opens the choice of scenario on the bar, the second starts the
  // recording. A press before the bar's page has loaded is lost: first the three pages
  // (settings, update, bar) attach their consoles. The bar's own line tells that the press
  // arrived (the settings window of a first start carries the bar's title too).
  void start_recording(json::Value settings) {
    settings["recordingHotkey"] = "Ctrl+Alt+R";
    store_settings(settings);
    start();
    ASSERT_TRUE(wait_log("start-up done")) << log();
    ASSERT_TRUE(
        parlix::testing::eventually([&] { return log_count("[init] attachConsole") >= 3; }, 60s))
        << log();
    ASSERT_EQ(parlix::testing::run_program({"xdotool", "key", "ctrl+alt+r"}), 0);
    ASSERT_TRUE(wait_log("main overlay: shown", 30s)) << log();
    ASSERT_EQ(parlix::testing::run_program({"xdotool", "key", "ctrl+alt+r"}), 0);
  }

  int sink_volume_percent() {
    std::string out;
    pulse_.pactl({"get-sink-volume", "@DEFAULT_SINK@"}, &out);
    const auto percent = out.find('%');
    if (percent == std::string::npos) return -1;
    auto start = out.rfind(' ', percent);
    return std::atoi(out.substr(start + 1, percent - start - 1).c_str());
  }

  parlix::testing::TempDir tmp_;
  parlix::testing::XSession x_;
  parlix::testing::PulseSession pulse_;
  parlix::testing::SecretServiceSession keyring_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::map<std::string, std::size_t> counts_at_start_;
};

}  // namespace parlix::startup::desktop_testing
