#pragma once

// The built front end in the real GTK shell on a private X server, for the settings window's
// desktop tests: `FrontendOnX` runs the shell over the embedded table and the application's
// command table; `SettingsWindowOnX` opens the settings window and drives it with the pointer
// and the keyboard as a user does; `ProgramSettingsOnX` runs the program itself with a home of its
// own, finding where things are from this process's page at the same size and reading what
// the screen shows.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatch.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "parlix_test_paths.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/log_stream.hpp"
#include "runtime/runtime.hpp"
#include "settings_store/settings_store.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"
#include "window/visibility.hpp"

// Last: Xlib's macros would break the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace parlix::shell::settings_on_x {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr auto kPatience = 60s;

// The interface languages and appearances a changed view is pictured in.
struct Look {
  std::string_view language;
  std::string_view appearance;
};
inline constexpr std::array<Look, 4> kLooks{
    {{"en", "light"}, {"en", "dark"}, {"ru", "dark"}, {"ru", "light"}}};

inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class FrontendOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    logging::Config config;
    config.log_dir = dir_ / "logs";
    config.console = false;
    config.observer = [this](logging::Level level, std::string_view, std::string_view line) {
      {
        std::lock_guard lock(records_mutex_);
        records_.emplace_back(line);
      }
      LogStream::instance().push(level, line);
    };
    ASSERT_TRUE(logging::init(config));
    auto context = app_context::build_app_context(assets::frontend_assets());
    ASSERT_TRUE(context) << context.error();
    context_ = std::move(*context);
    auto shell = GtkShell::create(context_, state_, ShellOptions{});
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    state_.runtime = &runtime_;
    dispatcher_.emplace(commands::build_command_table(), runtime_, &state_);
    shell_->set_invoke_handler(dispatcher_->invoke_handler());
  }

  void TearDown() override {
    runtime_.shutdown();
    shell_.reset();
    logging::shutdown();
  }

  std::size_t logged(std::string_view part) const {
    std::lock_guard lock(records_mutex_);
    std::size_t n = 0;
    for (const auto& line : records_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  Result<std::string> page_eval(std::string_view window, std::string script) {
    std::optional<Result<std::string>> result;
    shell_->evaluate(window, std::move(script),
                     [&](Result<std::string> r) { result = std::move(r); });
    if (!shell_->run_until([&] { return result.has_value(); }, kPatience)) {
      return std::unexpected("no answer");
    }
    return *result;
  }

  // "<screen>|<title>" once the window's screen has rendered.
  std::string rendered(std::string_view window) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      auto seen = page_eval(window,
                            "(() => { const s = document.querySelector('[data-screen]');"
                            " return s ? s.dataset.screen + '|' + document.title : ''; })()");
      if (seen && !seen->empty()) return *seen;
      shell_->run_until([] { return false; }, 100ms);
    }
    return {};
  }

  parlix::testing::XSession x_;
  parlix::testing::TempDir dir_;
  app_context::AppContext context_;
  AppState state_;
  runtime::Runtime runtime_;
  std::unique_ptr<GtkShell> shell_;
  std::optional<commands::Dispatcher> dispatcher_;
  mutable std::mutex records_mutex_;
  std::vector<std::string> records_;
};

// The settings window of the built front end with the application's command table, as the user
// meets it: switches clicked with the pointer reach the settings file and the login item, Ctrl+W
// and the window manager's close (openbox's Alt+F4) run the page's close sequence, which hides
// the window and keeps it, and the folder chooser that Escape cancels answers null.
class SettingsWindowOnX : public FrontendOnX {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    settings_store::ONBOARDING_DONE = true;
    FrontendOnX::SetUp();
    if (HasFatalFailure()) return;
    // No update check may leave the machine.
    shell_->set_invoke_handler([this, inner = dispatcher_->invoke_handler()](Invocation& call) {
      if (call.command == "close_settings") close_settings_calls_.fetch_add(1);
      if (call.command != "check_for_app_update") return inner(call);
      call.responder->respond(AnswerJson{"null"});
      return true;
    });
    ASSERT_TRUE(shell_->create_configured_windows());
  }
  void TearDown() override {
    FrontendOnX::TearDown();
    settings_store::ONBOARDING_DONE = false;
  }

  fs::path settings_file() const { return dir_ / "data" / "com.parlix" / "settings.json"; }
  fs::path autostart_entry() const { return dir_ / "config" / "autostart" / "parlix.desktop"; }

  // The element's centre in window coordinates.
  std::pair<int, int> centre(std::string_view testid) {
    auto at = page_eval("settings", fmt::format("(() => {{ const r = document.querySelector("
                                                "\"[data-testid={}]\").getBoundingClientRect();"
                                                " return Math.round(r.x + r.width / 2) + ' ' +"
                                                " Math.round(r.y + r.height / 2); }})()",
                                                testid));
    EXPECT_TRUE(at) << testid;
    if (!at) return {0, 0};
    const auto space = at->find(' ');
    return {std::stoi(at->substr(0, space)), std::stoi(at->substr(space + 1))};
  }

  // The pointer clicks the element's centre.
  void click(std::string_view testid) {
    const auto [x, y] = centre(testid);
    const auto id = shell_->native_window_id("settings");
    ASSERT_TRUE(id);
    click_at(*id, x, y);
  }
  // The pointer is nudged a pixel aside first: a synced move to where it already rests waits
  // for a motion that never comes, xdotool's 15 s, and a second click on a button that keeps
  // its place (Play, then Pause) came that late.
  static void click_at(std::uint64_t window, int x, int y) {
    const std::string id = fmt::format("{}", window);
    xdotool({"mousemove", "--window", id, std::to_string(x + 1), std::to_string(y)});
    xdotool({"mousemove", "--sync", "--window", id, std::to_string(x), std::to_string(y)});
    xdotool({"click", "1"});
  }

  std::string checked(std::string_view testid) {
    auto value = page_eval("settings", fmt::format("document.querySelector(\"[data-testid={}]\")"
                                                   ".getAttribute('aria-checked')",
                                                   testid));
    return value ? *value : std::string();
  }

  std::optional<json::Value> stored() const {
    if (!fs::exists(settings_file())) return std::nullopt;
    auto parsed = json::parse(parlix::testing::read_file(settings_file()));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  void shoot(std::string_view name) {
    const fs::path dir = fs::path(PARLIX_SCREENSHOT_DIR) / "settings";
    fs::create_directories(dir);
    const fs::path png = dir / fmt::format("webkit-{}.png", name);
    std::string failure;
    GdkPixbuf* shot = settled_picture(
        "settings",
        [&]() -> GdkPixbuf* {
          if (auto saved = shell_->save_screenshot("settings", png); !saved) {
            failure = saved.error();
            return nullptr;
          }
          return gdk_pixbuf_new_from_file(png.c_str(), nullptr);
        },
        [&] { shell_->run_until([] { return false; }, 200ms); });
    ASSERT_NE(shot, nullptr) << failure;
    g_object_unref(shot);
    std::printf("screenshot: %s\n", png.c_str());
  }

  static std::string pixels_of(GdkPixbuf* shot) {
    const auto* data = gdk_pixbuf_read_pixels(shot);
    const auto size = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(shot)) *
                      static_cast<std::size_t>(gdk_pixbuf_get_height(shot));
    return std::string(reinterpret_cast<const char*>(data), size);
  }
  // A picture of one colour is a window the program has not drawn yet.
  static bool drawn(std::string_view pixels, int channels) {
    for (std::size_t i = static_cast<std::size_t>(channels); i + 2 < pixels.size();
         i += static_cast<std::size_t>(channels)) {
      if (pixels.compare(i, 3, pixels, 0, 3) != 0) return true;
    }
    return false;
  }
  // Whether the window's body is drawn: below the title strip (a page draws its header first,
  // and a header over an empty body is a page still coming up) and inside the window's border
  // and rounded corners, which are there before the page draws anything.
  static bool body_drawn(GdkPixbuf* shot) {
    const int width = gdk_pixbuf_get_width(shot);
    const int height = gdk_pixbuf_get_height(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const guint8* data = gdk_pixbuf_read_pixels(shot);
    constexpr int kEdge = 16;
    if (width <= 2 * kEdge || height < 8) return false;
    const guint8* first = nullptr;
    for (int y = height / 8; y < height - height / 8; ++y) {
      for (int x = kEdge; x < width - kEdge; ++x) {
        const guint8* pixel = data + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
        if (first == nullptr) {
          first = pixel;
        } else if (std::memcmp(pixel, first, 3) != 0) {
          return true;
        }
      }
    }
    return false;
  }

  // Takes pictures until one shows the state the case just reached: the screen lags behind a
  // click on a loaded machine, so the picture must differ from the last one kept under `key`,
  // have its body drawn and hold still for two takes; after 10 s the last one is kept as it is,
  // unless its body is still undrawn, which fails the case. None when a take fails.
  GdkPixbuf* settled_picture(const std::string& key, const std::function<GdkPixbuf*()>& take,
                             const std::function<void()>& pause) {
    GdkPixbuf* shot = nullptr;
    std::string previous;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      GdkPixbuf* next = take();
      if (shot != nullptr) g_object_unref(shot);
      shot = next;
      if (shot == nullptr) return nullptr;
      std::string now = pixels_of(shot);
      const bool settled = now == previous && body_drawn(shot) && now != last_picture_[key];
      previous = std::move(now);
      if (settled || std::chrono::steady_clock::now() > deadline) break;
      pause();
    }
    EXPECT_TRUE(body_drawn(shot)) << "the window's body was never drawn (" << key << ")";
    last_picture_[key] = std::move(previous);
    return shot;
  }
  std::map<std::string, std::string> last_picture_;

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    return shell_->run_until(done, limit);
  }
  // Polls `probe` (a page script) with the loop running until it answers `wanted`.
  bool page_until(const std::string& probe, const std::string& wanted,
                  std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (page_eval("settings", probe) == Result<std::string>(wanted)) return true;
      shell_->run_until([] { return false; }, 50ms);
    }
    return false;
  }

  // Clicks the element from the page's own script, for a place that only needs reaching.
  void press(std::string_view testid) {
    auto done =
        page_eval("settings", fmt::format("(() => {{ document.querySelector("
                                          "\"[data-testid={}]\").click(); return 'y'; }})()",
                                          testid));
    ASSERT_TRUE(done) << testid << ": " << done.error();
  }
  // The interface language, chosen on the general tab as the user does; the choice is saved
  // like any other setting.
  void choose_language(std::string_view language) {
    click("settings-tab-general");
    wait_for("general-tab");
    auto chosen = page_eval(
        "settings",
        fmt::format("(() => {{ const s = [...document.querySelectorAll('select')].find((e) =>"
                    " [...e.options].some((o) => o.value === '{0}')); s.value = '{0}';"
                    " s.dispatchEvent(new Event('change', {{ bubbles: true }})); return 'y'; }})()",
                    language));
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_TRUE(page_until("document.querySelector('[data-testid=settings-status]').dataset.status",
                           "saved", 20s));
  }
  // The appearance, chosen on the general tab as the user does, once the page shows `mode` (the
  // system's appearance is the light one here).
  void choose_appearance(std::string_view appearance, std::string_view mode) {
    press("settings-tab-general");
    wait_for("general-tab");
    auto chosen = page_eval(
        "settings", fmt::format("(() => {{ document.querySelector('[data-testid=general-appearance]"
                                " [data-value={}]').click(); return 'y'; }})()",
                                appearance));
    ASSERT_TRUE(chosen) << chosen.error();
    ASSERT_TRUE(page_until("document.documentElement.dataset.themeMode", std::string(mode)));
  }
  void wait_for(std::string_view testid) {
    ASSERT_TRUE(page_until(
        fmt::format("document.querySelector(\"[data-testid={}]\") ? 'y' : ''", testid), "y"))
        << testid;
  }

  bool visible() {
    const auto state = shell_->window_state("settings");
    return state && state->visible;
  }

  void open() {
    // The tabs, not the onboarding: a settings store initialised after the set-up read the
    // onboarding as not done from its fresh data folder.
    settings_store::ONBOARDING_DONE = true;
    window::open_settings_window(*shell_);
    ASSERT_TRUE(until([&] { return visible(); }));
    ASSERT_TRUE(page_until("document.querySelector(\"[data-testid=general-tab]\") ? 'y' : ''", "y"))
        << "the general tab never showed";
  }

  void activate() {
    const auto id = shell_->native_window_id("settings");
    ASSERT_TRUE(id);
    xdotool({"windowactivate", "--sync", fmt::format("{}", *id)});
    // The window manager gives keys to the active window, which a loaded server may name late.
    ASSERT_TRUE(until(
        [&] {
          return parlix::testing::run_program(
                     {"sh", "-c", fmt::format("test \"$(xdotool getactivewindow)\" = {}", *id)}) ==
                 0;
        },
        10s));
  }

  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(parlix::testing::run_program(args), 0) << args[1];
  }

  std::atomic<int> close_settings_calls_{0};
};

// The program itself, with a home of its own and onboarding done, over the same page: where its
// switches are is read from this process's WebKit at the same size, and what it shows is read
// from the screen.
class ProgramSettingsOnX : public SettingsWindowOnX {
 protected:
  fs::path home() const { return dir_ / "program"; }
  fs::path data() const { return home() / "data" / "com.parlix"; }
  std::string log() const {
    const auto file = data() / "logs" / "Parlix.log";
    return fs::exists(file) ? parlix::testing::read_file(file) : std::string();
  }

  // The program's own home and XDG directories, with onboarding done; this process's window
  // is hidden first.
  void use_program_home() {
    ASSERT_TRUE(shell_->hide_window("settings"));
    ASSERT_TRUE(until([&] { return !visible(); }));
    for (const auto* dir : {"home", "data/com.parlix", "config", "cache", "runtime"}) {
      fs::create_directories(home() / dir);
    }
    ::chmod((home() / "runtime").c_str(), 0700);
    ::setenv("HOME", (home() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home() / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home() / "runtime").c_str(), 1);
    parlix::testing::write_file(data() / "onboarding.json", "true");
  }

  void start() {
    pid_ = parlix::testing::start_program({PARLIX_PROGRAM});
    ASSERT_GT(pid_, 0);
    const auto before = count_of(log(), "start-up done");
    ASSERT_TRUE(wait([&] { return count_of(log(), "start-up done") > before; }, kPatience))
        << log();
  }
  void stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ASSERT_TRUE(wait([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 30s));
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // A second start: the running program opens its settings window, whose X window this finds.
  std::uint64_t reopen() {
    EXPECT_EQ(parlix::testing::run_program({PARLIX_PROGRAM}), 0);
    return shown_program_window(kPatience);
  }
  // The first window on screen titled "Parlix" (the settings window as the program creates it,
  // or the record bar), once there is one; 0 when none came within `limit`. The bar's unseen
  // first draw at start-up maps it too, out of the window manager's hands: that window is
  // passed over, or a case took the bar for the settings window it had just asked for.
  std::uint64_t shown_program_window(std::chrono::milliseconds limit) {
    std::uint64_t found = 0;
    wait(
        [&] {
          std::istringstream ids(output_of("xdotool search --onlyvisible --name '^Parlix$'"));
          for (std::string id; std::getline(ids, id);) {
            if (id.empty()) continue;
            const std::uint64_t window = std::stoull(id);
            if (output_of(fmt::format("xwininfo -id {}", window))
                    .find("Override Redirect State: yes") == std::string::npos) {
              found = window;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  static std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
      pclose(pipe);
    }
    return out;
  }
  static bool mapped(std::uint64_t window) {
    return output_of(fmt::format("xwininfo -id {}", window)).find("Map State: IsViewable") !=
           std::string::npos;
  }
  // The colour the screen shows at a point of the window.
  static std::optional<std::array<int, 3>> pixel(std::uint64_t window, int x, int y) {
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), window);
    if (foreign == nullptr) return std::nullopt;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(foreign, x, y, 1, 1);
    g_object_unref(foreign);
    if (shot == nullptr) return std::nullopt;
    const guchar* p = gdk_pixbuf_read_pixels(shot);
    std::array<int, 3> rgb{p[0], p[1], p[2]};
    g_object_unref(shot);
    return rgb;
  }
  // A switch's track is tinted with the accent when on and grey when off, under a white knob at
  // one end; a page not drawn yet shows the transparent window's black or the page's white.
  // `track` is the track's row in window coordinates: x from, x to, y.
  static std::optional<bool> switch_on(std::uint64_t window, std::array<int, 3> track) {
    for (int x = track[0] + 2; x < track[1] - 1; x += 3) {
      const auto rgb = pixel(window, x, track[2]);
      if (!rgb) return std::nullopt;
      const auto [r, g, b] = *rgb;
      if ((r > 235 && g > 235 && b > 235) || (r < 20 && g < 20 && b < 20)) continue;
      return b - g > 40;
    }
    return std::nullopt;
  }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return shell_->run_until(done, limit);
  }
  // The window's picture as the screen shows it, or null.
  static GdkPixbuf* grab(std::uint64_t window) {
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), window);
    if (foreign == nullptr) return nullptr;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(foreign, 0, 0, gdk_window_get_width(foreign),
                                                 gdk_window_get_height(foreign));
    g_object_unref(foreign);
    return shot;
  }
  // Saves the window's picture once the program has drawn the state the case just reached.
  void capture(std::uint64_t window, std::string_view name) {
    GdkPixbuf* shot = settled_picture(
        std::to_string(window), [&] { return grab(window); },
        [&] { wait([] { return false; }, 200ms); });
    ASSERT_NE(shot, nullptr);
    const fs::path dir = fs::path(PARLIX_SCREENSHOT_DIR) / "settings";
    fs::create_directories(dir);
    const fs::path png = dir / fmt::format("webkit-{}.png", name);
    EXPECT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
    std::printf("screenshot: %s\n", png.c_str());
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    SettingsWindowOnX::TearDown();
  }

  pid_t pid_ = -1;
};

}  // namespace parlix::shell::settings_on_x
