// The Debian package of this build, unpacked with dpkg-deb into a temporary root as a system
// would hold it below "/". Its desktop entry and AppStream data pass their validators, its icon
// resolves through the icon theme at every size it ships, and the unpacked program, started by
// its launcher with a fresh home, a private PulseAudio daemon and a keyring on a private bus,
// takes a whole dictation of flite speech into the GTK text fixture with the worker and the
// speech model of the unpacked tree.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "parlix_test_paths.hpp"
#include "support/eventually.hpp"
#include "support/fresh_home.hpp"
#include "support/pulse_session.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_dir.hpp"
#include "support/text_fixture.hpp"
#include "support/x_session.hpp"

extern char** environ;

namespace parlix::package {
namespace package_desktop_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using parlix::testing::eventually;

constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};
constexpr std::string_view kPhrase = "the weather is nice today";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Output {
  int status = -1;
  // Standard output and standard error together.
  std::string text;
};

// Runs `argv` to its end and gives its exit status and what it wrote.
Output output_of(const std::vector<std::string>& argv) {
  Output out;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      out.text.append(buffer, n);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  } else {
    out.text = "cannot start " + argv.front();
  }
  ::close(pipe_fds[0]);
  return out;
}

// A key of the desktop entry's main group, or none.
std::optional<std::string> entry_key(GKeyFile* file, const char* key) {
  GError* error = nullptr;
  gchar* value = g_key_file_get_value(file, G_KEY_FILE_DESKTOP_GROUP, key, &error);
  if (value == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string text(value);
  g_free(value);
  return text;
}

class UnpackedPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(PARLIX_PACKAGE_FILE))
        << PARLIX_PACKAGE_FILE << " is packed by the CTest fixture parlix_package_pack";
    const auto unpacked = output_of({"dpkg-deb", "-x", PARLIX_PACKAGE_FILE, root().string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.text;
  }

  fs::path root() const { return tmp_ / "root"; }
  fs::path share() const { return root() / "usr" / "share"; }
  fs::path desktop_entry() const { return share() / "applications" / "com.parlix.desktop"; }

  parlix::testing::TempDir tmp_;
};

TEST_F(UnpackedPackage, TheDesktopFilesValidateAndTheIconResolvesThroughTheIconTheme) {
  const auto entry_check = output_of({"desktop-file-validate", desktop_entry().string()});
  EXPECT_EQ(entry_check.status, 0) << entry_check.text;
  EXPECT_EQ(entry_check.text, "");
  // The component's id is the application's identifier everywhere ("com.parlix", also the data
  // folder's name); AppStream would like three parts, which only this hint is about.
  const auto metainfo_check = output_of(
      {"appstreamcli", "validate", "--no-net", "--override=cid-desktopapp-is-not-rdns=info",
       (share() / "metainfo" / "com.parlix.metainfo.xml").string()});
  EXPECT_EQ(metainfo_check.status, 0) << metainfo_check.text;

  GKeyFile* entry = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(entry, desktop_entry().c_str(),
                                        G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
  EXPECT_EQ(entry_key(entry, "Exec"), "parlix");
  EXPECT_EQ(entry_key(entry, "Icon"), "com.parlix");
  EXPECT_EQ(entry_key(entry, "StartupWMClass"), "Parlix");
  for (const char* key : {"Name[ru]", "GenericName[ru]", "Comment[ru]", "Comment"}) {
    EXPECT_TRUE(entry_key(entry, key)) << key;
  }
  g_key_file_free(entry);

  // The launcher leads into the program's own folder, which holds the worker and the resources.
  EXPECT_EQ(fs::read_symlink(root() / "usr" / "bin" / "parlix"), "../lib/parlix/parlix");
  const fs::path program_dir = root() / "usr" / "lib" / "parlix";
  for (const char* file : {"parlix", "parlix-voice-worker", "resources/models.json",
                           "resources/llm-models.json", "resources/vad/ggml-silero-v6.2.0.bin",
                           "resources/models/stt/pocketsphinx-en-us/model.gguf"}) {
    EXPECT_TRUE(fs::is_regular_file(program_dir / file)) << file;
  }

  parlix::testing::XSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_prepend_search_path(theme, (share() / "icons").c_str());
  const fs::path hicolor = share() / "icons" / "hicolor";
  const auto resolve = [&](int size, GtkIconLookupFlags flags) -> std::optional<fs::path> {
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, "com.parlix", size, flags);
    if (info == nullptr) return std::nullopt;
    fs::path file = gtk_icon_info_get_filename(info);
    GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, nullptr);
    EXPECT_NE(pixbuf, nullptr) << file;
    if (pixbuf != nullptr) {
      EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size) << file;
      g_object_unref(pixbuf);
    }
    g_object_unref(info);
    return file;
  };
  for (const int size : kIconSizes) {
    SCOPED_TRACE(size);
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(resolve(size, GTK_ICON_LOOKUP_NO_SVG), hicolor / folder / "apps" / "com.parlix.png");
  }
  EXPECT_EQ(resolve(96, GTK_ICON_LOOKUP_FORCE_SVG),
            hicolor / "scalable" / "apps" / "com.parlix.svg");
  g_object_unref(theme);
}

// The package, its changelog, manual page and AppStream release all carry the version the
// program reports in its history entries and update checks, as the package manager reads it.
TEST_F(UnpackedPackage, ThePackageAndItsDocumentsCarryTheProgramsVersion) {
  const std::string version(app_context::kVersion);
  const fs::path control = tmp_ / "control";
  const auto extracted = output_of({"dpkg-deb", "-e", PARLIX_PACKAGE_FILE, control.string()});
  ASSERT_EQ(extracted.status, 0) << extracted.text;
  EXPECT_NE(read_text(control / "control").find("\nVersion: " + version + "-1\n"),
            std::string::npos)
      << read_text(control / "control");

  const fs::path doc = share() / "doc" / "parlix";
  const auto changelog = output_of({"zcat", (doc / "changelog.Debian.gz").string()});
  ASSERT_EQ(changelog.status, 0) << changelog.text;
  EXPECT_EQ(changelog.text.substr(0, changelog.text.find('\n')),
            "parlix (" + version + "-1) unstable; urgency=medium");
  const auto manual = output_of({"zcat", (share() / "man" / "man1" / "parlix.1.gz").string()});
  EXPECT_NE(manual.text.find("\"Parlix " + version + "\""), std::string::npos) << manual.text;
  EXPECT_NE(read_text(share() / "metainfo" / "com.parlix.metainfo.xml")
                .find("<release version=\"" + version + "\""),
            std::string::npos);
}

// The unpacked program's world: a fresh home with its XDG folders, an X server with openbox, a
// private PulseAudio daemon with the pipe source and a keyring on a private session bus.
class UnpackedProgram : public UnpackedPackage {
 protected:
  UnpackedProgram() { parlix::testing::use_fresh_home(tmp_.path()); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(UnpackedPackage::SetUp());
    ASSERT_TRUE(x_.ok()) << x_.error();
    ASSERT_TRUE(pulse_.ok()) << pulse_.error();
    ASSERT_TRUE(keyring_.ok()) << keyring_.error();
  }

  void TearDown() override {
    fixture_.stop();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  fs::path data_dir() const { return tmp_ / "data" / "com.parlix"; }
  std::string log() const { return read_text(data_dir() / "logs" / "Parlix.log"); }

  bool log_has(std::string_view needle, std::chrono::seconds limit) {
    return eventually([&] { return exited() || log().find(needle) != std::string::npos; }, limit) &&
           log().find(needle) != std::string::npos;
  }

  std::size_t log_count(std::string_view needle) const {
    return parlix::testing::occurrences(log(), needle);
  }

  bool exited() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      pid_ = -1;
    }
    return pid_ <= 0;
  }

  // The programs the running parlix started, by their executables.
  std::vector<fs::path> children() const {
    std::vector<fs::path> out;
    for (const auto& proc : fs::directory_iterator("/proc")) {
      const std::string name = proc.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_text(proc.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // ") <state> <ppid> …"
      const std::string rest = stat.substr(close + 2);
      const auto space = rest.find(' ');
      if (space == std::string::npos || std::atoi(rest.c_str() + space + 1) != pid_) continue;
      std::error_code ec;
      auto exe = fs::read_symlink(proc.path() / "exe", ec);
      if (!ec) out.push_back(std::move(exe));
    }
    return out;
  }

  static void press(std::string_view keys) {
    ASSERT_EQ(parlix::testing::run_program({"xdotool", "key", std::string(keys)}), 0);
  }

  parlix::testing::XSession x_;
  parlix::testing::PulseSession pulse_;
  parlix::testing::SecretServiceSession keyring_;
  parlix::testing::TextFixture fixture_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST_F(UnpackedProgram, ADictationThroughTheUnpackedProgramArrivesInTheFrontApplication) {
  // The speech model is named as a resource path: found in the unpacked program's resources.
  nlohmann::json settings = {
      {"recordingHotkey", "Ctrl+Alt+R"},
      {"audioBackend", "raw"},
      {"selectedAudioDevice", "Parlix Test Microphone"},
      {"sttModelPath", "resources/models/stt/pocketsphinx-en-us"},
      {"sttThreads", 2},
      {"sttDecodeMode", "full_buffer"},
  };
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings.json") << settings.dump(2);
  // Launch at login left by an install elsewhere: the start points it at this one's launcher.
  const fs::path autostart = tmp_ / "config" / "autostart" / "parlix.desktop";
  fs::create_directories(autostart.parent_path());
  std::ofstream(autostart)
      << "[Desktop Entry]\nType=Application\nName=Parlix\nExec=\"/old/parlix\"\n";

  const fs::path unpacked = fs::canonical(root());
  const fs::path launcher = unpacked / "usr" / "bin" / "parlix";
  pid_ = parlix::testing::start_program({launcher.string()});
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(log_has("start-up done", 90s)) << log();
  // A press before the bar's page has loaded is lost: the three pages (settings, update, bar)
  // attach their consoles first.
  ASSERT_TRUE(eventually([&] { return log_count("[init] attachConsole") >= 3; }, 90s)) << log();

  EXPECT_NE(read_text(autostart).find("Exec=\"" + launcher.string() + "\"\n"), std::string::npos)
      << read_text(autostart);
  // The windows carry the class the desktop entry's StartupWMClass names.
  EXPECT_EQ(parlix::testing::run_program({"xdotool", "search", "--class", "^Parlix$"}), 0);

  ASSERT_TRUE(fixture_.start({"", 0, 0, "", ""}));
  // The first press opens the choice of scenario on the bar, the second starts the recording,
  // the third stops it.
  ASSERT_NO_FATAL_FAILURE(press("ctrl+alt+r"));
  ASSERT_TRUE(log_has("main overlay: shown", 60s)) << log();
  ASSERT_NO_FATAL_FAILURE(press("ctrl+alt+r"));
  ASSERT_TRUE(log_has("ensure_capture_started: capture started after", 60s)) << log();

  auto frames = parlix::testing::spoken_frames(kPhrase);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  pulse_.feed("parlix_mic", std::move(*frames));
  ASSERT_TRUE(pulse_.wait_fed(60s));
  // What the daemon still buffers reaches the capture.
  std::this_thread::sleep_for(300ms);
  ASSERT_NO_FATAL_FAILURE(press("ctrl+alt+r"));

  // The first transcription includes the worker's model load under the sanitizers.
  EXPECT_TRUE(eventually([&] { return fixture_.text().find(kPhrase) != std::string::npos; }, 180s))
      << fixture_.text() << "\n"
      << log();
  const auto workers = children();
  EXPECT_NE(std::find(workers.begin(), workers.end(),
                      unpacked / "usr" / "lib" / "parlix" / "parlix-voice-worker"),
            workers.end())
      << log();

  ::kill(pid_, SIGTERM);
  EXPECT_TRUE(eventually([&] { return exited(); }, 30s));
  ASSERT_TRUE(status_);
  EXPECT_TRUE(WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) << log();
}

}  // namespace package_desktop_test
}  // namespace parlix::package
