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
#include "program_on_desktop.hpp"
#include "settings_store/section.hpp"
#include "support/eventually.hpp"
#include "support/pulse_session.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace parlix::startup {
namespace startup_desktop_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using desktop_testing::ProgramOnDesktop;
using desktop_testing::read_text;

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

// A data tree an older version left readable to others: history folders 0755, files 0644, the
// log 0644. The start closes all of it to the user and removes nothing.
TEST_F(ProgramOnDesktop, AStartMakesAnExistingDataTreeTheUsersAlone) {
  const fs::path entry = data_dir() / "history" / "entries" / "0123456789abcdef";
  fs::create_directories(entry);
  fs::create_directories(data_dir() / "logs");
  std::ofstream(entry / "meta.json") << "{}";
  std::ofstream(data_dir() / "logs" / "Parlix.1.log") << "older\n";
  for (const fs::path& dir : {data_dir(), data_dir() / "history",
                              data_dir() / "history" / "entries", entry, data_dir() / "logs"}) {
    ::chmod(dir.c_str(), 0755);
  }
  ::chmod((entry / "meta.json").c_str(), 0644);
  ::chmod((data_dir() / "logs" / "Parlix.1.log").c_str(), 0644);
  start();
  ASSERT_TRUE(wait_log("start-up done")) << log();
  EXPECT_NE(log().find("entries made private to the user"), std::string::npos) << log();
  const auto mode = [](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  for (const fs::path& dir : {data_dir(), data_dir() / "history", entry, data_dir() / "logs"}) {
    EXPECT_EQ(mode(dir), 0700) << dir;
  }
  for (const fs::path& file : {entry / "meta.json", data_dir() / "logs" / "Parlix.1.log",
                               data_dir() / "logs" / "Parlix.log"}) {
    EXPECT_EQ(mode(file), 0600) << file;
  }
  EXPECT_EQ(read_text(entry / "meta.json"), "{}");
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
  settings["duckSystemAudioMode"] = "duck";
  settings["audioBackend"] = "raw";
  settings["selectedAudioDevice"] = "Parlix Test Microphone";
  ASSERT_EQ(pulse_.pactl({"set-sink-volume", "@DEFAULT_SINK@", "80%"}), 0);
  ASSERT_NO_FATAL_FAILURE(start_recording(settings));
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

// In a Wayland session without an X display the program used to end with "cannot open the X
// display " and nothing after it.
TEST_F(ProgramOnDesktop, WithoutAnXDisplayItSaysThatItNeedsAnX11Session) {
  const std::string display = std::getenv("DISPLAY");
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  struct Case {
    std::optional<std::string> display;
    std::string cause;
  };
  for (const auto& c : {Case{std::nullopt, "this Wayland session has no X display"},
                        Case{"", "this Wayland session has no X display"},
                        Case{":99999", "the X display \":99999\" cannot be opened"}}) {
    SCOPED_TRACE(c.display.value_or("(unset)"));
    if (c.display) {
      ::setenv("DISPLAY", c.display->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    const auto errors = tmp_ / "stderr.txt";
    const std::string told = "Parlix needs an X11 session: " + c.cause;
    const auto before = log_count(told);
    const int status = parlix::testing::run_program(
        {"sh", "-c", "exec \"$0\" 2>\"$1\"", PARLIX_PROGRAM, errors.string()});
    EXPECT_EQ(status, 1);
    const auto said = read_text(errors);
    EXPECT_NE(said.find(told), std::string::npos) << said;
    EXPECT_NE(said.find("choose an \"X11\" or \"Xorg\" session on the login screen"),
              std::string::npos)
        << said;
    // The log tells it too: started from the menu, the program has no terminal.
    EXPECT_EQ(log_count(told), before + 1) << log();
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

TEST_F(ProgramOnDesktop, OnXWaylandItSaysOnceThatItReachesOnlyX11Applications) {
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  start();
  ASSERT_TRUE(wait_log("start-up done")) << log();
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(log_count("hotkeys, typing and the selection reach only X11 applications"), 1u)
      << log();
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0) << log();
}

}  // namespace startup_desktop_test
}  // namespace parlix::startup
