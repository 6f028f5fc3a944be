// The real parlix on a private desktop: Xvfb with openbox, a private PulseAudio daemon with a
// null sink, a keyring on a private session bus, and temporary home and XDG directories. Each
// case starts the program, watches its log and ends it the way a user or the system would.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "parlix_test_paths.hpp"
#include "settings_store/section.hpp"
#include "support/eventually.hpp"
#include "support/fresh_home.hpp"
#include "support/pulse_session.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace parlix::startup {
namespace startup_desktop_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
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

TEST_F(ProgramOnDesktop, AFirstStartComesUpQuietlyAndEndsWithStatusZeroOnEachSignal) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    start();
    ASSERT_TRUE(wait_log("start-up done")) << log();
    kill(pid_, signal);
    EXPECT_EQ(wait_exit(), 0) << log();
  }
  const std::string text = log();
  const auto started = text.find("Parlix started");
  const auto done = text.find("start-up done");
  EXPECT_LT(started, done);
  // The program's own records; the pages' console is not ours to judge here.
  EXPECT_EQ(text.find("[ERROR][parlix_lib"), std::string::npos) << text;
  // The tray's menu asks for the speech catalog at start, whose refresh cannot reach the catalog
  // host from here; that warning is the network's, not the start's.
  std::string own;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.find("[WARN][parlix_lib::models_manifest] background manifest refresh failed") ==
        std::string_view::npos) {
      own.append(line).push_back('\n');
    }
    at = end + 1;
  }
  EXPECT_EQ(own.find("[WARN][parlix_lib"), std::string::npos) << text;
}

// A second start is the reopen: the first opens its settings window, the second ends with 0.
TEST_F(ProgramOnDesktop, ASecondStartReopensTheFirst) {
  start();
  ASSERT_TRUE(wait_log("start-up done")) << log();
  EXPECT_EQ(parlix::testing::run_program({PARLIX_PROGRAM}), 0) << log();
  ASSERT_TRUE(wait_log("[reopen] Dock click or re-launch detected, opening settings", 30s))
      << log();
  EXPECT_EQ(log_count("start-up done"), 1u);
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0) << log();
}

// The program the relaunch starts is marked: it waits for the exiting instance to let go of the
// lock instead of handing over to it and ending.
TEST_F(ProgramOnDesktop, AStartByTheRelaunchWaitsForTheRunningOneToEnd) {
  start();
  ASSERT_TRUE(wait_log("start-up done")) << log();
  const pid_t first = pid_;
  ::setenv("PARLIX_RELAUNCHED", "1", 1);
  const pid_t second = parlix::testing::start_program({PARLIX_PROGRAM});
  ::unsetenv("PARLIX_RELAUNCHED");
  ASSERT_GT(second, 0);
  // Waiting, not handed over: no reopen in the first, the second still there.
  EXPECT_FALSE(wait_log("[reopen] Dock click or re-launch detected, opening settings", 2s));
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, WNOHANG), 0) << log();

  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(), 0) << log();
  pid_ = second;
  status_.reset();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (log_count("start-up done") < seen_at_start("start-up done") + 2 &&
         std::chrono::steady_clock::now() < deadline && !exited()) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(log_count("start-up done"), seen_at_start("start-up done") + 2) << log();
  EXPECT_EQ(log_count("Parlix is already running"), 0u) << log();
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0) << log();
}

// A process saving the settings in a loop through the section store is killed at many points;
// each next start reads one of the versions it saved: its log level is debug, where the
// defaults would say info, and no damage is reported.
TEST_F(ProgramOnDesktop, ASaverKilledAnywhereLeavesSettingsTheNextStartReads) {
  fs::create_directories(data_dir());
  const auto version = [](std::uint64_t n) {
    json::Value v = json::Value::object();
    v["logLevel"] = "debug";
    v["sttIdleUnloadSecs"] = n;
    return v;
  };
  ASSERT_TRUE(
      settings_store::save_section(data_dir(), settings_store::kSettingsSection, version(1)));
  std::mt19937 random(1218);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
      for (std::uint64_t n = 2;; ++n) {
        if (!settings_store::save_section(data_dir(), settings_store::kSettingsSection,
                                          version(n))) {
          ::_exit(1);
        }
      }
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 50000)(random)));
    ASSERT_EQ(::kill(saver, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    const auto before = log().size();
    start();
    ASSERT_TRUE(wait_log("start-up done")) << log();
    const std::string run = log().substr(before);
    EXPECT_NE(run.find("placement load reason=startup-load mode="), std::string::npos) << run;
    EXPECT_EQ(run.find("settings: corrupted"), std::string::npos) << run;
    EXPECT_EQ(run.find("saved corrupted original"), std::string::npos) << run;
    EXPECT_EQ(run.find("Failed to parse settings"), std::string::npos) << run;
    kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(), 0) << log();
  }
}

// A first start after the rename of the product: the older data directory becomes ours before
// anything of this run creates it, and its settings are the ones read (debug, where the
// defaults would say info). The log of this run then lives in the moved directory.
TEST_F(ProgramOnDesktop, AFirstStartTakesOverTheOlderProductsDataDirectory) {
  const fs::path legacy = tmp_ / "data" / "com.corvella";
  fs::create_directories(legacy);
  json::Value settings = json::Value::object();
  settings["logLevel"] = "debug";
  ASSERT_TRUE(settings_store::save_section(legacy, settings_store::kSettingsSection, settings));
  std::ofstream(legacy / "older.txt") << "kept";
  start();
  ASSERT_TRUE(wait_log("start-up done")) << log();
  const std::string text = log();
  EXPECT_NE(text.find("app data migrated: " + legacy.string() + " -> " + data_dir().string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("placement load reason=startup-load mode="), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(read_text(data_dir() / "older.txt"), "kept");
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0) << log();
}

// Launch at login follows the program: an entry left by an install elsewhere is rewritten with
// the running program's path at start; without an entry none is made; a failed rewrite keeps
// the entry.
TEST_F(ProgramOnDesktop, AnEnabledLaunchAtLoginIsPointedAtTheRunningProgram) {
  const fs::path entry = tmp_ / "config" / "autostart" / "parlix.desktop";
  start();
  ASSERT_TRUE(wait_log("start-up done")) << log();
  EXPECT_FALSE(fs::exists(entry));
  kill(pid_, SIGTERM);
  ASSERT_EQ(wait_exit(), 0) << log();

  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Parlix\nExec=\"/old/parlix\"\n";
  start();
  ASSERT_TRUE(wait_log("start-up done")) << log();
  const std::string text = read_text(entry);
  EXPECT_EQ(text.find("/old/parlix"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=\"" + fs::canonical(PARLIX_PROGRAM).string() + "\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(log().find("autostart:"), std::string::npos) << log();
  kill(pid_, SIGTERM);
  ASSERT_EQ(wait_exit(), 0) << log();

  // A new entry that cannot be written (its staging name is taken by a directory) leaves the
  // one there: the user's launch at login is never lost to a failed refresh.
  fs::create_directories(entry.string() + ".tmp/held");
  start();
  ASSERT_TRUE(wait_log("start-up done")) << log();
  EXPECT_EQ(read_text(entry), text);
  EXPECT_NE(log().find("autostart: не удалось обновить путь запуска"), std::string::npos) << log();
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0) << log();
}

// 200 MB of white space around "{}": valid JSON that would take the start-up most of a minute to
// read and parse.
void write_outsized_settings(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string spaces(1 << 20, ' ');
  for (int i = 0; i < 100; ++i) out << spaces;
  out << "{}";
  for (int i = 0; i < 100; ++i) out << spaces;
}

// The outsized file is set aside unread by a rename, the defaults are used, and the start is
// not held up by it: the windows come up within the time a start without it has. A SIGTERM at
// any point of such a start ends it with 0 and leaves no stored file half-written.
TEST_F(ProgramOnDesktop, AnOutsizedSettingsFileIsSetAsideUnread) {
  fs::create_directories(data_dir());
  const fs::path settings = data_dir() / "settings.json";
  const fs::path backup = data_dir() / "settings.json.corrupted";
  write_outsized_settings(settings);
  const auto size = fs::file_size(settings);
  start();
  ASSERT_TRUE(wait_log("start-up done", 30s)) << log();
  EXPECT_EQ(fs::file_size(backup), size);
  EXPECT_EQ(log_count("file is larger than 16777216 bytes"), 1u) << log();
  kill(pid_, SIGTERM);
  ASSERT_EQ(wait_exit(), 0) << log();

  for (const auto delay : {0ms, 100ms, 300ms, 600ms, 1000ms, 1500ms, 2000ms, 3000ms}) {
    SCOPED_TRACE(delay.count());
    fs::remove(settings);
    fs::rename(backup, settings);
    start();
    ASSERT_TRUE(wait_log("Parlix started", 30s)) << log();
    std::this_thread::sleep_for(delay);
    kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(), 0) << log();
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      const auto name = entry.path().filename().string();
      if (!entry.is_regular_file() || !name.ends_with(".json")) continue;
      if (fs::file_size(entry.path()) == size) continue;
      EXPECT_TRUE(json::parse(read_text(entry.path()))) << name;
    }
    if (!fs::exists(backup)) {
      // Stopped before the store read it: the file is still where it was, whole.
      ASSERT_EQ(fs::file_size(settings), size);
      fs::rename(settings, backup);
    }
  }
}

// Recording lowers the output; a SIGTERM in the middle gives it back and leaves the stored
// files whole.
TEST_F(ProgramOnDesktop, ASignalDuringARecordingGivesTheVolumeBack) {
  json::Value settings = json::Value::object();
  settings["recordingHotkey"] = "Ctrl+Alt+R";
  settings["duckSystemAudioMode"] = "duck";
  settings["audioBackend"] = "raw";
  settings["selectedAudioDevice"] = "Parlix Test Microphone";
  store_settings(settings);
  ASSERT_EQ(pulse_.pactl({"set-sink-volume", "@DEFAULT_SINK@", "80%"}), 0);
  start();
  ASSERT_TRUE(wait_log("start-up done")) << log();
  // The first press opens the choice of scenario on the bar, the second starts the recording.
  // A press before the bar's page has loaded is lost: wait for the three pages (settings,
  // update, bar) to attach their consoles.
  ASSERT_TRUE(
      parlix::testing::eventually([&] { return log_count("[init] attachConsole") >= 3; }, 60s))
      << log();
  // The bar's own line tells that the press arrived (the settings window of a first start
  // carries the bar's title too).
  ASSERT_EQ(parlix::testing::run_program({"xdotool", "key", "ctrl+alt+r"}), 0);
  ASSERT_TRUE(wait_log("main overlay: shown", 30s)) << log();
  ASSERT_EQ(parlix::testing::run_program({"xdotool", "key", "ctrl+alt+r"}), 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sink_volume_percent() == 80 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_LT(sink_volume_percent(), 80) << log();
  ASSERT_TRUE(fs::exists(data_dir() / "system-audio-duck.json"));
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0) << log();
  EXPECT_EQ(sink_volume_percent(), 80);
  EXPECT_FALSE(fs::exists(data_dir() / "system-audio-duck.json"));
  EXPECT_TRUE(json::parse(read_text(data_dir() / "settings.json"))) << log();
}

}  // namespace startup_desktop_test
}  // namespace parlix::startup
