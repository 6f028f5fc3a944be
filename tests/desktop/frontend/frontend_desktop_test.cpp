// The built front end in real WebKit windows under Xvfb and openbox: the program starts on it,
// and the GTK shell with the embedded table and the application's command table shows the three
// screens. Commands the table does not hold yet are refused; the pages log that and go on.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatch.hpp"
#include "logging.hpp"
#include "parlix_test_paths.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "platform/keyring/secret_service.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/log_stream.hpp"
#include "runtime/runtime.hpp"
#include "scenario_usage_stats/scenario_usage_stats.hpp"
#include "settings/settings.hpp"
#include "settings_on_x.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "support/fresh_home.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"
#include "window/overlay.hpp"
#include "window/visibility.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace parlix::shell {
namespace frontend_desktop_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace settings_on_x;

constexpr std::string_view kAttached = "[init] attachConsole: backend logs → devtools console";

TEST(FrontendProgramOnX, StartsOnTheBuiltFrontEndAndEndsCleanlyOnSigterm) {
  parlix::testing::XSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  parlix::testing::TempDir dir;
  // Its own runtime folder too: the single-instance lock lives there.
  parlix::testing::use_fresh_home(dir.path());
  const fs::path log = dir / "data" / "com.parlix" / "logs" / "Parlix.log";

  const pid_t pid = parlix::testing::start_program({PARLIX_PROGRAM});
  ASSERT_GT(pid, 0);
  int status = 0;
  bool exited = false;
  std::string text;
  // The two configured windows and the record bar load their pages; each page attaches the
  // console.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline && !exited) {
    text = parlix::testing::read_file(log);
    if (count_of(text, kAttached) >= 3) break;
    exited = waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(exited) << "parlix ended by itself, status " << status << "\n" << text;
  EXPECT_EQ(count_of(text, kAttached), 3u) << text;
  EXPECT_NE(text.find("window settings created"), std::string::npos);
  EXPECT_NE(text.find("window update created"), std::string::npos);
  EXPECT_NE(text.find("window main created"), std::string::npos);
  EXPECT_EQ(text.find("securitypolicyviolation"), std::string::npos) << text;

  kill(pid, SIGTERM);
  const auto stop_deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < stop_deadline && !exited) {
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(50ms);
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "parlix did not exit after SIGTERM";
  }
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(parlix::testing::read_file(log).find("securitypolicyviolation"), std::string::npos);
}

// The whole screen, every pixel's RGB.
std::vector<std::uint32_t> screen(Display* display) {
  const Window root = DefaultRootWindow(display);
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));
  std::vector<std::uint32_t> pixels;
  XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return pixels;
  pixels.reserve(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    }
  }
  XDestroyImage(image);
  return pixels;
}

std::size_t changed(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::size_t n = a.size() == b.size() ? 0 : std::max(a.size(), b.size());
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i] ? 1 : 0;
  return n;
}

// The record bar's X window: the one whose role is "main"; 0 when none is found.
Window record_bar_window() {
  const std::string ids = parlix::testing::command_output("xdotool search --name '^Parlix$'");
  for (std::size_t at = 0; at < ids.size();) {
    const std::size_t end = std::min(ids.find('\n', at), ids.size());
    const std::string id = ids.substr(at, end - at);
    at = end + 1;
    if (id.empty()) continue;
    const std::string role = parlix::testing::command_output("xprop -id " + id + " WM_WINDOW_ROLE");
    if (role.find("\"main\"") != std::string::npos) return std::stoul(id);
  }
  return 0;
}

// A new user's first start (no shader cache): the record bar's page is drawn once where
// nobody sees it, so the screen stays as it was all through the start-up, and the hotkey then
// shows the bar as ever.
TEST(FrontendProgramOnX, DrawsTheRecordBarUnseenAtStartUpAndShowsItOnTheHotkey) {
  parlix::testing::XSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  parlix::testing::TempDir dir;
  for (const auto* sub : {"home", "data/com.parlix", "config", "cache", "runtime"}) {
    fs::create_directories(dir / sub);
  }
  ::chmod((dir / "runtime").c_str(), 0700);
  // The program's folders are the test's own; the tests after it get the process's back.
  struct Restore {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    ~Restore() {
      for (const auto& [name, value] : saved) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
    }
  } restore;
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    restore.saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  parlix::testing::write_file(dir / "data" / "com.parlix" / "onboarding.json", "true");
  const fs::path log = dir / "data" / "com.parlix" / "logs" / "Parlix.log";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::this_thread::sleep_for(500ms);
  const auto before = screen(display);
  ASSERT_FALSE(before.empty());

  const pid_t pid = parlix::testing::start_program({PARLIX_PROGRAM});
  ASSERT_GT(pid, 0);
  constexpr std::string_view kDrawn = "window main drawn unseen";
  std::string text;
  std::size_t captures = 0, worst = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    text = fs::exists(log) ? parlix::testing::read_file(log) : std::string();
    worst = std::max(worst, changed(before, screen(display)));
    ++captures;
    if (text.find(kDrawn) != std::string::npos) break;
  }
  // And a moment after, when an unmap that did not happen would show.
  std::this_thread::sleep_for(300ms);
  worst = std::max(worst, changed(before, screen(display)));
  EXPECT_NE(text.find(std::string(kDrawn) + " (drawn,"), std::string::npos) << text;
  EXPECT_EQ(worst, 0u) << "pixels changed during the start-up, in " << captures << " captures";
  EXPECT_EQ(text.find("main overlay: shown"), std::string::npos) << text;

  // Where the window manager takes the bar: its place on the root when the manager reparents
  // it, from the server's own events. After the unseen draw's place outside the screen, GTK
  // would move it only after the map, and openbox put it in the screen's corner meanwhile.
  const Window bar = record_bar_window();
  ASSERT_NE(bar, 0u);
  XSelectInput(display, bar, StructureNotifyMask);
  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(display, bar, &attributes), 0);
  std::array<int, 2> place{attributes.x, attributes.y};
  std::optional<std::array<int, 2>> taken_at;
  const auto follow = [&] {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (taken_at) continue;
      if (event.type == ConfigureNotify && event.xconfigure.window == bar) {
        place = {event.xconfigure.x, event.xconfigure.y};
      } else if (event.type == ReparentNotify && event.xreparent.window == bar) {
        taken_at = place;
      }
    }
  };

  ASSERT_EQ(parlix::testing::run_program({"xdotool", "key", "Super_R"}), 0);
  std::vector<std::uint32_t> after;
  const auto shown_by = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < shown_by) {
    follow();
    text = parlix::testing::read_file(log);
    after = screen(display);
    if (text.find("main overlay: shown") != std::string::npos && changed(before, after) > 2000) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(count_of(text, "main overlay: shown"), 1u) << text;
  EXPECT_GT(changed(before, after), 2000u) << "the record bar was not drawn";
  follow();
  ASSERT_TRUE(taken_at.has_value());
  const int screen_width = DisplayWidth(display, DefaultScreen(display));
  const int screen_height = DisplayHeight(display, DefaultScreen(display));
  EXPECT_TRUE((*taken_at)[0] > 0 && (*taken_at)[1] > 0 &&
              (*taken_at)[0] + attributes.width < screen_width &&
              (*taken_at)[1] + attributes.height < screen_height)
      << "taken at " << (*taken_at)[0] << "," << (*taken_at)[1];
  // The picture kept is the bar once it settled.
  std::this_thread::sleep_for(700ms);
  after = screen(display);
  // The bar's picture, to look at.
  {
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    GdkPixbuf* shot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    ASSERT_NE(shot, nullptr);
    guchar* row = gdk_pixbuf_get_pixels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint32_t p = after[static_cast<std::size_t>(y) * width + x];
        guchar* at = row + y * stride + x * 3;
        at[0] = (p >> 16) & 0xFF, at[1] = (p >> 8) & 0xFF, at[2] = p & 0xFF;
      }
    }
    const fs::path shots = fs::path(PARLIX_SCREENSHOT_DIR) / "record-bar";
    fs::create_directories(shots);
    const fs::path png = shots / "webkit-first-show-after-start.png";
    EXPECT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
    std::printf("screenshot: %s\n", png.c_str());
  }
  XCloseDisplay(display);
  parlix::testing::stop_program(pid);
}

TEST_F(FrontendOnX, ShowsTheThreeScreensWithTheirTitles) {
  // The settings window is the onboarding until that is done: a home that has done it, so the
  // window pictured is the settings window with its tabs.
  settings_store::ONBOARDING_DONE = true;
  struct OnboardingUndone {
    ~OnboardingUndone() { settings_store::ONBOARDING_DONE = false; }
  } undone;
  ASSERT_TRUE(shell_->create_configured_windows());
  app_context::WindowConfig bar;
  bar.label = "main";
  bar.url = "/";
  bar.title = "Parlix";
  bar.width = 540;
  bar.height = 120;
  bar.x = 20;
  bar.y = 20;
  bar.visible = true;
  bar.decorations = false;
  bar.transparent = true;
  bar.always_on_top = true;
  ASSERT_TRUE(shell_->create_window(bar));

  // No stored settings and no locale command yet: English.
  EXPECT_EQ(rendered("main"), "record-bar|Parlix");
  EXPECT_EQ(rendered("settings"), "settings|Parlix Settings");
  EXPECT_EQ(rendered("update"), "update|Parlix Update");
  EXPECT_EQ(
      page_eval("settings", "document.getElementById('root').childElementCount > 0 ? 'drawn' : ''"),
      Result<std::string>("drawn"));
  EXPECT_EQ(page_eval("settings", "window.__PARLIX__.label"), Result<std::string>("settings"));

  // Every page attached its console; the configuration snapshot is served, so no page failed
  // to initialise its settings.
  EXPECT_TRUE(shell_->run_until([&] { return logged(std::string(kAttached)) >= 3; }, kPatience));
  EXPECT_EQ(logged("settings initialization failed: "), 0u);
  EXPECT_EQ(logged("securitypolicyviolation"), 0u);
  // The native title stays the configured one: the page may not set it.
  EXPECT_EQ(shell_->window_state("settings")->title, "Parlix");

  // A hidden window's page knows it is hidden: the update window retries the feed only while
  // it is on screen.
  EXPECT_EQ(page_eval("update", "document.visibilityState"), Result<std::string>("hidden"));

  // One window on screen at a time, so that no other window covers the one captured.
  const fs::path screenshots = PARLIX_SCREENSHOT_DIR;
  fs::create_directories(screenshots);
  for (std::string_view window : {"main", "settings", "update"}) {
    ASSERT_TRUE(shell_->show_window(window));
    ASSERT_TRUE(
        shell_->run_until([&] { return shell_->window_state(window)->visible; }, kPatience));
    const fs::path png = screenshots / fmt::format("frontend-{}.png", window);
    // The settings window builds its content only while it is shown, as the application tells
    // it: wait for its sidebar, or the capture shows an empty frame whose border alone passes
    // the size check below.
    if (window == "settings") {
      window::emit_settings_visibility(*shell_, true);
      const auto built = std::chrono::steady_clock::now() + kPatience;
      const auto sidebar = [&] {
        return page_eval(window,
                         "document.querySelector('[data-testid=\"settings-sidebar\"]')"
                         " ? 'built' : ''") == Result<std::string>("built");
      };
      while (!sidebar() && std::chrono::steady_clock::now() < built) {
        shell_->run_until([] { return false; }, 100ms);
      }
      EXPECT_TRUE(sidebar()) << "the settings window showed no tabs";
    }
    // A window shown a moment ago may not have painted its page yet: a blank capture compresses
    // to a few kilobytes. The record bar is transparent, so any capture of it will do.
    const std::uintmax_t drawn = window == "main" ? 1 : window == "settings" ? 20000 : 5000;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::uintmax_t size = 0;
    while (size < drawn && std::chrono::steady_clock::now() < deadline) {
      shell_->run_until([] { return false; }, 300ms);
      fs::remove(png);
      auto saved = shell_->save_screenshot(window, png);
      ASSERT_TRUE(saved) << window << ": " << saved.error();
      size = fs::file_size(png);
    }
    EXPECT_GE(size, drawn) << window;
    std::printf("screenshot: %s\n", png.c_str());
    EXPECT_EQ(page_eval(window, "document.visibilityState"), Result<std::string>("visible"));
    ASSERT_TRUE(shell_->hide_window(window));
    if (window == "settings") window::emit_settings_visibility(*shell_, false);
    ASSERT_TRUE(
        shell_->run_until([&] { return !shell_->window_state(window)->visible; }, kPatience));
  }
}

// The record bar in each state, drawn by WebKit from the embedded front end: the test plays the
// application's part, emitting "flow-changed" with the sample views and sending level frames on
// the channel the page subscribed with.
class RecordBarOnX : public FrontendOnX {
 protected:
  static fs::path fixtures() {
    // The sample views sit in the source tree beside the built-in scenario list's folder.
    return fs::path(PARLIX_BUILTIN_SCENARIOS_JSON).parent_path().parent_path() / "tests" /
           "fixtures" / "flow-view";
  }

  static json::Value sample(std::string_view name) {
    auto value = json::parse(parlix::testing::read_file(fixtures() / fmt::format("{}.json", name)));
    EXPECT_TRUE(value) << name;
    return value ? *value : json::Value();
  }

  json::Value snapshot(std::string_view style) const {
    json::Value provider = {
        {"id", "provider-1"}, {"apiKind", "openaiCompatible"}, {"auth", "keySet"}};
    return {{"settings",
             {{"uiLanguage", language_},
              {"themeStyle", style},
              {"appearance", appearance_},
              {"autoUpdateCheckEnabled", false},
              {"providers", json::Value::array({provider})}}},
            {"scenarios", nullptr},
            {"appVersion", "1.55.0"}};
  }

  void serve(std::string style) {
    style_ = std::move(style);
    shell_->set_invoke_handler([this, inner = dispatcher_->invoke_handler()](Invocation& call) {
      const auto answer = [&](const json::Value& value) {
        call.responder->respond(AnswerJson{value.dump()});
        return true;
      };
      if (call.command == "get_configuration_snapshot") return answer(snapshot(style_));
      if (call.command == "get_flow_view") return answer(sample("idle"));
      if (call.command == "build_error_report") {
        return answer("Parlix 1.55.0\ncode: engine.start_failed\nretryable: true");
      }
      // No update check may leave the machine.
      if (call.command == "check_for_app_update") return answer(nullptr);
      if (call.command == "resize_bar_window" || call.command == "dismiss_flow_notice" ||
          call.command == "begin_record_bar_drag") {
        return answer(nullptr);
      }
      if (call.command == "subscribe_audio_level") {
        const auto* args = std::get_if<json::Value>(&call.payload);
        const std::string text =
            args != nullptr && args->contains("onAudioLevel") && (*args)["onAudioLevel"].is_string()
                ? (*args)["onAudioLevel"].get<std::string>()
                : std::string();
        constexpr std::string_view kPrefix = "__CHANNEL__:";
        std::uint32_t id = 0;
        if (text.starts_with(kPrefix)) {
          std::from_chars(text.data() + kPrefix.size(), text.data() + text.size(), id);
        }
        level_channel_ = call.open_channel(id);
        return answer(nullptr);
      }
      return inner(call);
    });
  }

  // The program's own bar, drawn the way the program draws it, 540 x 200 at (at, at).
  void open_bar(int at) {
    app_context::WindowConfig bar = window::main_window_config();
    bar.width = 540;
    bar.height = 200;
    bar.x = at;
    bar.y = at;
    bar.visible = true;
    ASSERT_TRUE(shell_->create_window(bar));
    ASSERT_EQ(rendered("main"), "record-bar|Parlix");
    ASSERT_TRUE(
        shell_->run_until([&] { return shell_->window_state("main")->visible; }, kPatience));
  }

  std::string phase() {
    auto seen = page_eval("main",
                          "(() => { const s = document.querySelector('[data-screen]');"
                          " return s && s.dataset.phase ? s.dataset.phase : ''; })()");
    return seen ? *seen : std::string();
  }

  // Emits the view until the page shows its phase: the page subscribes a moment after it draws.
  bool show(std::string_view name) { return show_view(sample(name)); }
  bool show_view(const json::Value& view) {
    const std::string wanted = view.value("phase", "");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      EXPECT_TRUE(shell_->emit_json("flow-changed", view));
      shell_->run_until([] { return false; }, 100ms);
      if (phase() == wanted) return true;
    }
    return false;
  }

  void pump(std::chrono::milliseconds time) {
    shell_->run_until([] { return false; }, time);
  }

  // True once the page has drawn two frames since the call: what it shows now has been
  // painted and handed to the window.
  bool page_painted() {
    if (!page_eval("main",
                   "(() => { window.__painted = false; requestAnimationFrame(() => "
                   "requestAnimationFrame(() => { window.__painted = true; })); return ''; })()")) {
      return false;
    }
    return shell_->run_until(
        [&] {
          return page_eval("main", "String(window.__painted)") == Result<std::string>("true");
        },
        kPatience);
  }

  fs::path capture(const fs::path& png) {
    fs::remove(png);
    auto saved = shell_->save_screenshot("main", png);
    EXPECT_TRUE(saved) << png << ": " << saved.error();
    return png;
  }

  // Captures the bar once the window shows the state the page has painted. A picture equal to
  // the capture of the state before is that state still on screen (composited frames reach the
  // window a while after the page drew them): the test waits for the new one, which must then
  // hold still for a moment, so no frame halfway into the state (a title revealed to its first
  // letter) stands for it.
  void shoot(std::string_view style, std::string_view state) {
    const fs::path dir = fs::path(PARLIX_SCREENSHOT_DIR) / "record-bar";
    fs::create_directories(dir);
    const fs::path png = dir / fmt::format("webkit-{}-{}.png", style, state);
    ASSERT_TRUE(page_painted()) << state;
    // A page that has not painted yet captures as an almost empty image.
    constexpr std::uintmax_t kDrawn = 2000;
    std::string picture;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      picture = parlix::testing::read_file(capture(png));
      if (picture.size() >= kDrawn && picture != last_picture_) break;
      pump(100ms);
    }
    // Settled: the same picture twice in a row. A state that moves for good (a progress fill)
    // is taken as it is after a few seconds.
    const auto settle = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < settle) {
      pump(150ms);
      std::string again = parlix::testing::read_file(capture(png));
      if (again == picture) break;
      picture = std::move(again);
    }
    EXPECT_GE(picture.size(), kDrawn) << state;
    EXPECT_NE(picture, last_picture_) << state << ": the window still shows the state before";
    last_picture_ = std::move(picture);
    std::printf("screenshot: %s\n", png.c_str());
  }

  // The titles of the picker cut short although their line has room for what is missing:
  // "<title> missing=<px> room=<px>" each, "|" between them; empty when none is.
  std::string cut_titles() {
    auto seen = page_eval("main", R"js((() => {
      const width = (e) => e.getBoundingClientRect().width;
      const cut = [];
      for (const title of document.querySelectorAll('.kt-rack-main-text, .kt-reel-item > span')) {
        const missing = title.scrollWidth - title.clientWidth;
        if (missing < 1) continue;
        const line = title.closest('.kt-reel, .kt-rack-line');
        const gap = parseFloat(getComputedStyle(line).columnGap) || 0;
        let room = line.clientWidth;
        const item = title.closest('.kt-reel-item.current');
        if (item) {
          // The highlighted title may take its neighbours' place.
          room -= width(item);
        } else {
          for (const child of line.children) room -= width(child);
          room -= gap * Math.max(0, line.children.length - 1);
        }
        if (room >= missing) cut.push(`${title.textContent} missing=${missing} room=${Math.floor(room)}`);
      }
      return cut.join('|');
    })())js");
    return seen ? *seen : std::string("no answer");
  }

  // Waits until the classic panel's main text is revealed to its end.
  bool revealed(std::string_view text) {
    const std::string script =
        "(() => { const e = document.querySelector('.kt-rack-main-text');"
        " return e ? e.textContent : ''; })()";
    return shell_->run_until(
        [&] { return page_eval("main", script) == Result<std::string>(std::string(text)); },
        kPatience);
  }

  std::string style_;
  std::string language_ = "en";
  std::string appearance_ = "dark";
  std::string last_picture_;
  std::shared_ptr<Channel> level_channel_;
};

TEST_F(RecordBarOnX, DrawsEveryStateInTheClassicAndGlossStyles) {
  for (std::string style : {"classic", "gloss"}) {
    SCOPED_TRACE(style);
    serve(style);
    level_channel_.reset();
    last_picture_.clear();
    ASSERT_NO_FATAL_FAILURE(open_bar(20));
    pump(500ms);
    shoot(style, "idle");

    // The classic panel reveals its main text a character at a time: a state is pictured once
    // its text is whole, since under load two captures in a row can both catch it half-way.
    const auto whole = [&](std::string_view text) {
      if (style == "classic") {
        EXPECT_TRUE(revealed(text)) << text;
      }
    };
    ASSERT_TRUE(show("picker"));
    whole("Причесать");
    pump(300ms);
    EXPECT_EQ(cut_titles(), "");
    shoot(style, "picker");

    // The first scenario highlighted: its title has the reel's left half to itself.
    json::Value first = sample("picker");
    first["scenarioId"] = "voice-assistant";
    ASSERT_TRUE(show_view(first));
    whole("Voice assistant");
    pump(300ms);
    EXPECT_EQ(cut_titles(), "");
    shoot(style, "picker-first");

    ASSERT_TRUE(show("recording"));
    ASSERT_TRUE(shell_->run_until([&] { return level_channel_ != nullptr; }, kPatience));
    for (int i = 0; i < 12; ++i) {
      json::Value spectrum = json::Value::array();
      for (int b = 0; b < 32; ++b) spectrum.push_back(-18 - ((b * 7 + i * 3) % 30));
      EXPECT_TRUE(level_channel_->send({{"level", 0.2 + (i % 4) * 0.15}, {"spectrum", spectrum}}));
      pump(50ms);
    }
    whole("сегодня хорошая погода");
    shoot(style, "recording");

    ASSERT_TRUE(show("transcribing"));
    whole("сегодня хорошая погода");
    pump(700ms);
    shoot(style, "transcribing");

    ASSERT_TRUE(show("llm-step"));
    whole("Причесать");
    pump(400ms);
    shoot(style, "llm-step");

    ASSERT_TRUE(show("error"));
    whole("Could not start the local engine.");
    pump(400ms);
    shoot(style, "error");

    EXPECT_EQ(logged("securitypolicyviolation"), 0u);
    ASSERT_TRUE(shell_->close_window("main"));
    ASSERT_TRUE(shell_->run_until([&] { return !shell_->has_window("main"); }, kPatience));
  }
}

// The classic bar's idle notice in WebKit: its service line, "! Attention" in the warning
// tint, reads at 4.5:1 over the translucent bar laid on black (X without a compositor) and on
// white (a light desktop behind the glass), and the notice under it carries no "!" of its own.
TEST_F(RecordBarOnX, TheAttentionLineReadsOverBlackAndWhiteAndIsMarkedOnce) {
  // The service line's colour over the bar and its layers, laid over black and over white: the
  // smaller of the two contrasts, a blank, and the number of "!" the panel shows.
  const std::string measure = R"js((() => {
      const line = document.querySelector('.kt-rack.tone-warn .kt-rack-left');
      if (!line) return '';
      const parse = (css) => { const [r, g, b, a = '1'] = /rgba?\(([^)]+)\)/.exec(css)[1]
        .split(/[\s,/]+/).filter(Boolean); return { r: +r, g: +g, b: +b, a: +a }; };
      const over = (top, under) => ({ r: top.r * top.a + under.r * (1 - top.a),
        g: top.g * top.a + under.g * (1 - top.a), b: top.b * top.a + under.b * (1 - top.a), a: 1 });
      const lin = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
      const lum = (c) => 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
      const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
      const layers = [];
      for (let e = line; e; e = e.parentElement) layers.push(parse(getComputedStyle(e).backgroundColor));
      const ratios = [{ r: 0, g: 0, b: 0, a: 1 }, { r: 255, g: 255, b: 255, a: 1 }].map((backdrop) => {
        let ground = backdrop;
        for (const layer of [...layers].reverse()) ground = over(layer, ground);
        return ratio(over(parse(getComputedStyle(line).color), ground), ground);
      });
      const panel = document.querySelector('.kt-rack').innerText;
      return Math.min(...ratios).toFixed(2) + ' ' + (panel.split('!').length - 1);
    })())js";
  for (const std::string appearance : {"dark", "light"}) {
    for (const std::string language : {"en", "ru"}) {
      SCOPED_TRACE(appearance + " " + language);
      language_ = language;
      appearance_ = appearance;
      serve("classic");
      last_picture_.clear();
      ASSERT_NO_FATAL_FAILURE(open_bar(20));
      pump(500ms);
      // The page subscribes a moment after it draws: the notice is sent until it shows.
      const json::Value notice = {{"sessionId", 7},
                                  {"outcome", "inserted"},
                                  {"error", nullptr},
                                  {"warning", "llm_unprocessed"}};
      std::string seen;
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(shell_->emit_json("flow-output-notification", notice));
        pump(200ms);
        auto now = page_eval("main", measure);
        if (now) seen = *now;
      }
      ASSERT_FALSE(seen.empty()) << "the notice never showed";
      double ratio = 0;
      int marks = 0;
      std::sscanf(seen.c_str(), "%lf %d", &ratio, &marks);
      EXPECT_GE(ratio, 4.5) << seen;
      EXPECT_EQ(marks, 1) << seen;
      // Pictured once the notice is revealed to its end.
      const std::string notice_text = language == "ru"
                                          ? "Ошибка провайдера. Текст вставлен без обработки."
                                          : "Provider error. Text inserted without processing.";
      EXPECT_TRUE(shell_->run_until(
          [&] {
            const auto shown = page_eval("main",
                                         "document.querySelector('.kt-rack-main-text')"
                                         "?.textContent ?? ''");
            return shown && shown->ends_with(notice_text);
          },
          kPatience));
      shoot("classic", fmt::format("attention-{}-{}", appearance, language));
      ASSERT_TRUE(shell_->close_window("main"));
      ASSERT_TRUE(shell_->run_until([&] { return !shell_->has_window("main"); }, kPatience));
    }
  }
}

// What the screen shows of a window's area: the root window's pixels, as a compositing manager
// leaves them (a window's own pixels would hold the transparent parts no one blended).
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::vector<std::array<int, 3>> pixels;

  std::array<int, 3> at(int px, int py) const { return pixels[py * width + px]; }
};

ScreenArea screen_area(int x, int y, int width, int height) {
  ScreenArea area{x, y, width, height, {}};
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  if (pixbuf == nullptr) return area;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* data = gdk_pixbuf_get_pixels(pixbuf);
  for (int py = 0; py < height; ++py) {
    for (int px = 0; px < width; ++px) {
      const guchar* p = data + py * stride + px * channels;
      area.pixels.push_back({p[0], p[1], p[2]});
    }
  }
  g_object_unref(pixbuf);
  return area;
}

bool black(const std::array<int, 3>& p) { return p[0] < 24 && p[1] < 24 && p[2] < 24; }

// The bar's translucent window over a red desktop, on openbox without a compositing manager,
// then with xcompmgr, then without it again: with no one to blend it, the window is shaped to
// its panel and the panel drawn opaque, so no black rectangle stands around it; with the
// compositing manager the panel is glass again, the red showing through.
TEST_F(RecordBarOnX, IsShapedToItsOpaquePanelWithoutACompositorAndGlassWithOne) {
  serve("classic");
  // A red desktop: the root window's background where no compositing manager runs, and the
  // root pixmap one paints under the windows.
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const ::Window root = DefaultRootWindow(display);
  const Pixmap red =
      XCreatePixmap(display, root, 8, 8, DefaultDepth(display, DefaultScreen(display)));
  GC gc = XCreateGC(display, red, 0, nullptr);
  XSetForeground(display, gc, 0xc03030);
  XFillRectangle(display, red, gc, 0, 0, 8, 8);
  XFreeGC(display, gc);
  XSetWindowBackgroundPixmap(display, root, red);
  XClearWindow(display, root);
  XChangeProperty(display, root, XInternAtom(display, "_XROOTPMAP_ID", False), XA_PIXMAP, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&red), 1);
  XFlush(display);

  ASSERT_NO_FATAL_FAILURE(open_bar(40));

  const auto composited_reads = [&](std::string_view wanted) {
    return shell_->run_until(
        [&] {
          return page_eval("main", "String(document.documentElement.dataset.composited)") ==
                 Result<std::string>(std::string(wanted));
        },
        kPatience);
  };
  // The panel's box on the screen: "x y width height".
  const auto panel_box = [&]() -> std::array<int, 4> {
    auto seen = page_eval("main", R"js((() => {
      const b = document.querySelector('.kt-rack').getBoundingClientRect();
      return [b.left, b.top, b.right, b.bottom].map(Math.round).join(' ');
    })())js");
    std::array<int, 4> box{};
    if (seen) std::sscanf(seen->c_str(), "%d %d %d %d", &box[0], &box[1], &box[2], &box[3]);
    return box;
  };
  const fs::path dir = fs::path(PARLIX_SCREENSHOT_DIR) / "record-bar";
  fs::create_directories(dir);
  // The bar's area once the screen holds still, saved as `name`: two captures alike in a row.
  const auto settled_area = [&](std::string_view name) {
    const auto state = shell_->window_state("main");
    EXPECT_TRUE(state);
    const int x = static_cast<int>(state->position.x), y = static_cast<int>(state->position.y);
    ScreenArea area = screen_area(x, y, 540, 200);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      pump(200ms);
      ScreenArea again = screen_area(x, y, 540, 200);
      const bool same = again.pixels == area.pixels;
      area = std::move(again);
      if (same) break;
    }
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 540, 200);
    if (shot != nullptr) {
      const fs::path png = dir / fmt::format("webkit-x11-{}.png", name);
      gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
      std::printf("screenshot: %s\n", png.c_str());
    }
    return area;
  };
  // Black pixels outside the panel's box (its antialiased edge of a pixel allowed), and the
  // colour in the panel's padding left of its text.
  struct Seen {
    int black_outside = 0;
    std::array<int, 3> glass{};
  };
  const auto look = [&](const ScreenArea& area) {
    const auto [left, top, right, bottom] = panel_box();
    Seen seen;
    for (int py = 0; py < area.height; ++py) {
      for (int px = 0; px < area.width; ++px) {
        const bool inside = px >= left - 1 && px <= right && py >= top - 1 && py <= bottom;
        if (!inside && black(area.at(px, py))) ++seen.black_outside;
      }
    }
    seen.glass = area.at(left + 6, (top + bottom) / 2);
    return seen;
  };
  const auto red_tint = [](const std::array<int, 3>& p) { return p[0] - (p[1] + p[2]) / 2; };

  ASSERT_TRUE(composited_reads("false"));
  pump(500ms);
  Seen plain = look(settled_area("uncomposited"));
  EXPECT_EQ(plain.black_outside, 0);
  // Opaque: the panel's own colour (the dark mode's #1b1e24), nothing of the red behind it, and
  // drawn: a window cut to its panels once showed nothing but black there.
  const auto opaque = [](const std::array<int, 3>& p) {
    return std::abs(p[0] - 0x1b) <= 8 && std::abs(p[1] - 0x1e) <= 8 && std::abs(p[2] - 0x24) <= 8;
  };
  EXPECT_TRUE(opaque(plain.glass))
      << plain.glass[0] << "," << plain.glass[1] << "," << plain.glass[2];

  const pid_t compositor = parlix::testing::start_program({"xcompmgr"});
  ASSERT_GT(compositor, 0);
  ASSERT_TRUE(composited_reads("true"));
  pump(500ms);
  Seen glass = look(settled_area("composited"));
  EXPECT_EQ(glass.black_outside, 0);
  EXPECT_GT(red_tint(glass.glass), 25)
      << glass.glass[0] << "," << glass.glass[1] << "," << glass.glass[2];

  parlix::testing::stop_program(compositor);
  ASSERT_TRUE(composited_reads("false"));
  pump(500ms);
  Seen again = look(settled_area("uncomposited-again"));
  EXPECT_EQ(again.black_outside, 0);
  EXPECT_TRUE(opaque(again.glass))
      << again.glass[0] << "," << again.glass[1] << "," << again.glass[2];

  ASSERT_TRUE(shell_->close_window("main"));
  ASSERT_TRUE(shell_->run_until([&] { return !shell_->has_window("main"); }, kPatience));
  XFreePixmap(display, red);
}

// WCAG's relative luminance of an sRGB colour.
double luminance(const guint8* p) {
  const auto linear = [](guint8 c) {
    const double v = c / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(p[0]) + 0.7152 * linear(p[1]) + 0.0722 * linear(p[2]);
}

// How well the text inside a box of the picture stands out from the box: the box's colour is
// its most frequent one, the text's the one farthest from it in luminance, and the result is
// WCAG's contrast ratio of the two (1 to 21).
double text_contrast(GdkPixbuf* shot, int left, int top, int right, int bottom) {
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guint8* data = gdk_pixbuf_read_pixels(shot);
  right = std::min(right, gdk_pixbuf_get_width(shot));
  bottom = std::min(bottom, gdk_pixbuf_get_height(shot));
  std::map<std::uint32_t, int> counts;
  const auto at = [&](int x, int y) { return data + y * stride + x * channels; };
  for (int y = std::max(0, top); y < bottom; ++y) {
    for (int x = std::max(0, left); x < right; ++x) {
      const guint8* p = at(x, y);
      ++counts[(p[0] << 16) | (p[1] << 8) | p[2]];
    }
  }
  if (counts.empty()) return 0;
  const auto box = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                     return a.second < b.second;
                   })->first;
  const guint8 box_rgb[3] = {guint8(box >> 16), guint8(box >> 8), guint8(box)};
  const double box_l = luminance(box_rgb);
  double ink_l = box_l;
  for (const auto& [colour, n] : counts) {
    const guint8 rgb[3] = {guint8(colour >> 16), guint8(colour >> 8), guint8(colour)};
    const double l = luminance(rgb);
    if (std::abs(l - box_l) > std::abs(ink_l - box_l)) ink_l = l;
  }
  return (std::max(box_l, ink_l) + 0.05) / (std::min(box_l, ink_l) + 0.05);
}

// The mean relative luminance of a picture, from every eighth pixel of every eighth row: a dark
// mode's page is far below one half, a light mode's far above.
double mean_luminance(GdkPixbuf* shot) {
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guint8* data = gdk_pixbuf_read_pixels(shot);
  double sum = 0;
  int n = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 8) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 8, ++n) {
      sum += luminance(data + y * stride + x * channels);
    }
  }
  return n == 0 ? 0 : sum / n;
}

// The selects of the general, AI and audio input tabs, closed in both modes of every theme
// style and open in both modes: WebKitGTK's own control drew a light box under the light text
// of the dark mode, and cut a long value without an ellipsis. The text's contrast with its box
// is read off the window's picture.
TEST_F(SettingsWindowOnX, EverySelectIsReadableInEachThemeAndACutValueEndsInAnEllipsis) {
  settings::Settings settings;
  providers::Provider work;
  work.id = "provider-work";
  work.name = "Work";
  work.api_kind = providers::ApiKind(providers::ApiKind::OpenaiCompatible);
  work.base_url = "http://127.0.0.1:9/v1";
  settings.providers.push_back(work);
  // A chosen device that is gone stays in the list under its long name.
  settings.selected_audio_device = "System Default (Parlix Test Microphone, USB Audio Device)";
  // The provider list lives in a keyring; what it holds is not this case's matter.
  state_.provider_store = std::make_shared<settings_store::ProviderStore>(
      std::make_shared<keyring::MemoryKeyring>(), state_);
  const auto saved = settings_store::save_settings_to_store_uncached(*shell_, settings);
  ASSERT_TRUE(saved) << saved.error();
  store::invalidate_settings_cache(*shell_);
  ASSERT_NO_FATAL_FAILURE(open());

  const fs::path dir = fs::path(PARLIX_SCREENSHOT_DIR) / "settings";
  fs::create_directories(dir);
  const fs::path scratch = dir_ / "select.png";
  // The window's picture once it shows the mode just set and two takes in a row are alike: on
  // a loaded machine the engine paints a theme change late, and two takes of the old picture
  // are alike too.
  const auto picture = [&](std::string_view mode) -> GdkPixbuf* {
    std::string previous;
    GdkPixbuf* shot = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
      if (!shell_->save_screenshot("settings", scratch)) return nullptr;
      if (shot != nullptr) g_object_unref(shot);
      shot = gdk_pixbuf_new_from_file(scratch.c_str(), nullptr);
      if (shot == nullptr) return nullptr;
      std::string now = pixels_of(shot);
      const bool in_mode = (mean_luminance(shot) < 0.5) == (mode == "dark");
      if ((in_mode && now == previous) || std::chrono::steady_clock::now() > deadline) {
        return shot;
      }
      previous = std::move(now);
      shell_->run_until([] { return false; }, 150ms);
    }
  };
  // "left top right bottom" of the visible selects, "|" between them.
  const std::string boxes_script = R"js((() => [...document.querySelectorAll('select.kt-select')]
      .filter((s) => s.offsetParent !== null)
      .map((s) => { const r = s.getBoundingClientRect();
        return [r.left, r.top, r.right, r.bottom].map(Math.round).join(' '); }).join('|'))())js";
  // The labels of the selects whose value is wider than their room and is cut without an
  // ellipsis, after "cut=<number of cut values>;".
  const std::string cut_script = R"js((() => {
      const context = document.createElement('canvas').getContext('2d');
      let cut = 0;
      const bad = [];
      for (const s of document.querySelectorAll('select.kt-select')) {
        if (s.offsetParent === null || s.selectedIndex < 0) continue;
        const style = getComputedStyle(s);
        context.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const label = s.options[s.selectedIndex].text;
        const room = s.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        if (context.measureText(label).width <= room + 0.5) continue;
        ++cut;
        const native = (style.appearance || style.webkitAppearance) !== 'none';
        if (native || style.textOverflow !== 'ellipsis') bad.push(label);
      }
      return `cut=${cut};` + bad.join('|');
    })())js";
  const auto theme = [&](std::string_view style, std::string_view mode) {
    ASSERT_TRUE(page_eval("settings", fmt::format("(() => {{ const r = document.documentElement;"
                                                  " r.dataset.theme = '{}'; r.dataset.themeMode"
                                                  " = '{}'; return ''; }})()",
                                                  style, mode)));
  };

  struct Tab {
    std::string name;
    std::function<void()> show;
  };
  const std::vector<Tab> tabs = {
      {"general",
       [&] {
         press("settings-tab-general");
         wait_for("general-tab");
       }},
      {"ai",
       [&] {
         press("settings-tab-ai");
         wait_for("ai-tab");
         press("ai-card-head-provider-work");
         wait_for("ai-field-apiKind");
       }},
      {"audio",
       [&] {
         press("settings-tab-audio");
         wait_for("audio-tab");
         press("audio-subtab-input");
         wait_for("audio-input");
       }},
  };
  int cut_values = 0;
  for (const auto& tab : tabs) {
    SCOPED_TRACE(tab.name);
    ASSERT_NO_FATAL_FAILURE(tab.show());
    for (const std::string style : {"classic", "brut", "gloss"}) {
      for (const std::string mode : {"dark", "light"}) {
        SCOPED_TRACE(style + " " + mode);
        ASSERT_NO_FATAL_FAILURE(theme(style, mode));
        // The selects where they are in the picture: a tab still filling in moves them (a
        // loaded machine shows its rows late), so the boxes read before the picture must
        // still hold after it.
        std::optional<std::string> boxes;
        GdkPixbuf* shot = nullptr;
        for (const auto deadline = std::chrono::steady_clock::now() + 30s;;) {
          const auto before = page_eval("settings", boxes_script);
          ASSERT_TRUE(before && !before->empty()) << "no select shows";
          boxes = *before;
          shot = picture(mode);
          ASSERT_NE(shot, nullptr);
          const auto after = page_eval("settings", boxes_script);
          if ((after && *after == *boxes) || std::chrono::steady_clock::now() > deadline) break;
          g_object_unref(shot);
        }
        ASSERT_EQ(mean_luminance(shot) < 0.5, mode == "dark") << "the picture is not in its mode";
        std::size_t from = 0;
        while (from <= boxes->size()) {
          const auto to = std::min(boxes->find('|', from), boxes->size());
          int l = 0, t = 0, r = 0, b = 0;
          std::sscanf(boxes->substr(from, to - from).c_str(), "%d %d %d %d", &l, &t, &r, &b);
          from = to + 1;
          // Inside the border, left of the arrow.
          const double contrast = text_contrast(shot, l + 3, t + 3, r - 24, b - 3);
          EXPECT_GE(contrast, 3.0) << "select at " << l << "," << t;
        }
        if (style == "classic" || tab.name == "audio") {
          const fs::path png =
              dir / fmt::format("webkit-selects-{}-{}-{}.png", tab.name, style, mode);
          gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
          std::printf("screenshot: %s\n", png.c_str());
        }
        g_object_unref(shot);
        const auto cut = page_eval("settings", cut_script);
        ASSERT_TRUE(cut);
        const auto semicolon = cut->find(';');
        cut_values = std::max(cut_values, std::stoi(cut->substr(4, semicolon - 4)));
        EXPECT_EQ(cut->substr(semicolon + 1), "") << "cut without an ellipsis";
      }
    }
  }
  // The long device name is cut in its column: the check above had something to check.
  EXPECT_GE(cut_values, 1);

  // Open: the list the engine pops up for the device, in both modes, read off the screen.
  const auto id = shell_->native_window_id("settings");
  ASSERT_TRUE(id);
  for (const std::string mode : {"dark", "light"}) {
    SCOPED_TRACE(mode);
    ASSERT_NO_FATAL_FAILURE(theme("classic", mode));
    const auto at = page_eval("settings", R"js((() => {
        const r = document.querySelector('[data-testid=audio-input-device] select').getBoundingClientRect();
        return Math.round(r.x + r.width / 2) + ' ' + Math.round(r.y + r.height / 2); })())js");
    ASSERT_TRUE(at);
    int x = 0, y = 0;
    std::sscanf(at->c_str(), "%d %d", &x, &y);
    const auto state = shell_->window_state("settings");
    ASSERT_TRUE(state);
    const int wx = static_cast<int>(state->position.x), wy = static_cast<int>(state->position.y);
    const auto screen = [&] {
      return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), wx, wy, 880, 800);
    };
    GdkPixbuf* closed = picture(mode);
    ASSERT_NE(closed, nullptr);
    g_object_unref(closed);
    GdkPixbuf* before = screen();
    ASSERT_NE(before, nullptr);
    const std::string closed_screen = pixels_of(before);
    g_object_unref(before);
    click_at(*id, x, y);
    // The list is a window of its own over the settings window: the screen changes, then
    // holds still.
    GdkPixbuf* open_list = nullptr;
    std::string previous = closed_screen;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      shell_->run_until([] { return false; }, 300ms);
      if (open_list != nullptr) g_object_unref(open_list);
      open_list = screen();
      if (open_list == nullptr) break;
      std::string now = pixels_of(open_list);
      const bool settled = now == previous && now != closed_screen;
      previous = std::move(now);
      if (settled) break;
    }
    ASSERT_NE(open_list, nullptr);
    EXPECT_NE(pixels_of(open_list), closed_screen) << "the list did not open";
    const fs::path png = dir / fmt::format("webkit-select-open-{}.png", mode);
    gdk_pixbuf_save(open_list, png.c_str(), "png", nullptr, nullptr);
    std::printf("screenshot: %s\n", png.c_str());
    g_object_unref(open_list);
    xdotool({"key", "Escape"});
    shell_->run_until([] { return false; }, 500ms);
  }
}

// The lightest pixel inside a box of the picture, as relative luminance.
double lightest(GdkPixbuf* shot, int left, int top, int right, int bottom) {
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guint8* data = gdk_pixbuf_read_pixels(shot);
  right = std::min(right, gdk_pixbuf_get_width(shot));
  bottom = std::min(bottom, gdk_pixbuf_get_height(shot));
  double most = 0;
  for (int y = std::max(0, top); y < bottom; ++y) {
    for (int x = std::max(0, left); x < right; ++x) {
      most = std::max(most, luminance(data + y * stride + x * channels));
    }
  }
  return most;
}

// Number fields and radios in WebKit's dark mode, in both languages: WebKitGTK drew its own
// light spin buttons inside a number field beside the page's ▲▼, and filled an unselected radio
// white, so that it read as a bullet. Both are read off the window's picture: nothing light
// at the right end of a number field, left of which its value stands, and nothing light inside
// an unselected radio's ring.
TEST_F(SettingsWindowOnX, NumberFieldsAndRadiosShowNoNativeControlInTheDarkMode) {
  // Choosing the language saves the settings, which reads the providers from a keyring.
  state_.provider_store = std::make_shared<settings_store::ProviderStore>(
      std::make_shared<keyring::MemoryKeyring>(), state_);
  ASSERT_NO_FATAL_FAILURE(open());
  const auto dark = [&] {
    ASSERT_TRUE(page_eval("settings",
                          "(() => { const r = document.documentElement; r.dataset.theme ="
                          " 'classic'; r.dataset.themeMode = 'dark'; return ''; })()"));
  };
  // "appearance left top right bottom[ checked]" of the controls the selector finds, "|" between.
  const auto controls = [&](std::string_view selector) {
    auto seen = page_eval(
        "settings",
        fmt::format("[...document.querySelectorAll('{}')].filter((e) => e.offsetParent !== null)"
                    ".map((e) => {{ const s = getComputedStyle(e); const r ="
                    " e.getBoundingClientRect(); return [s.appearance || s.webkitAppearance,"
                    " ...[r.left, r.top, r.right, r.bottom].map(Math.round), e.checked ? 'on' :"
                    " 'off'].join(' '); }}).join('|')",
                    selector));
    EXPECT_TRUE(seen) << selector;
    std::vector<std::pair<std::string, std::array<int, 5>>> out;
    if (!seen) return out;
    std::istringstream items(*seen);
    for (std::string item; std::getline(items, item, '|');) {
      char look[32] = {};
      char on[4] = {};
      std::array<int, 5> box{};
      std::sscanf(item.c_str(), "%31s %d %d %d %d %3s", look, &box[0], &box[1], &box[2], &box[3],
                  on);
      box[4] = std::string_view(on) == "on" ? 1 : 0;
      out.emplace_back(look, box);
    }
    return out;
  };
  // The window's picture once it shows the dark page and holds still.
  const auto picture = [&](const std::string& key) -> GdkPixbuf* {
    const fs::path png = dir_ / "controls.png";
    GdkPixbuf* shot = settled_picture(
        key,
        [&]() -> GdkPixbuf* {
          if (!shell_->save_screenshot("settings", png)) return nullptr;
          return gdk_pixbuf_new_from_file(png.c_str(), nullptr);
        },
        [&] { shell_->run_until([] { return false; }, 200ms); });
    if (shot != nullptr) {
      EXPECT_LT(mean_luminance(shot), 0.5) << key << ": not the dark page";
    }
    return shot;
  };
  const fs::path dir = fs::path(PARLIX_SCREENSHOT_DIR) / "settings";
  fs::create_directories(dir);
  const auto keep = [&](GdkPixbuf* shot, const std::string& name) {
    const fs::path png = dir / fmt::format("webkit-{}.png", name);
    gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
    std::printf("screenshot: %s\n", png.c_str());
  };

  for (const std::string language : {"en", "ru"}) {
    SCOPED_TRACE(language);
    if (language != "en") {
      ASSERT_NO_FATAL_FAILURE(choose_language(language));
    }

    press("settings-tab-audio");
    wait_for("audio-tab");
    press("audio-subtab-processing");
    wait_for("audio-processing");
    ASSERT_NO_FATAL_FAILURE(dark());
    const auto numbers = controls("input[type=number]");
    ASSERT_GE(numbers.size(), 2u);
    GdkPixbuf* shot = picture("numbers-" + language);
    ASSERT_NE(shot, nullptr);
    for (const auto& [look, box] : numbers) {
      EXPECT_EQ(look, "textfield") << "number field at " << box[0] << "," << box[1];
      // The value stands at the left; the right end holds only the box.
      EXPECT_LT(lightest(shot, box[2] - 22, box[1] + 4, box[2] - 3, box[3] - 4), 0.3)
          << "something light at the right end of the number field at " << box[0] << "," << box[1];
    }
    keep(shot, fmt::format("numbers-{}-dark", language));
    g_object_unref(shot);

    press("settings-tab-history");
    wait_for("history-views");
    ASSERT_TRUE(page_eval("settings",
                          "(() => { document.querySelector('[data-testid=history-views]"
                          " [data-value=storage]').click(); return ''; })()"));
    wait_for("history-mode");
    ASSERT_NO_FATAL_FAILURE(dark());
    const auto radios = controls("[data-testid=history-mode] input[type=radio]");
    ASSERT_EQ(radios.size(), 3u);
    shot = picture("radios-" + language);
    ASSERT_NE(shot, nullptr);
    int unselected = 0;
    for (const auto& [look, box] : radios) {
      EXPECT_EQ(look, "none") << "radio at " << box[0] << "," << box[1];
      if (box[4] == 1) continue;
      ++unselected;
      const int cx = (box[0] + box[2]) / 2;
      const int cy = (box[1] + box[3]) / 2;
      EXPECT_LT(lightest(shot, cx - 3, cy - 3, cx + 3, cy + 3), 0.3)
          << "the unselected radio at " << box[0] << "," << box[1] << " is filled";
    }
    EXPECT_EQ(unselected, 2);
    keep(shot, fmt::format("radios-{}-dark", language));
    g_object_unref(shot);
  }
}

TEST_F(SettingsWindowOnX, AClickedSwitchReachesTheSettingsFileAndTheLoginItem) {
  // The program's provider store over a keyring of its own: every save reads it.
  parlix::testing::SecretServiceSession secrets;
  ASSERT_TRUE(secrets.ok()) << secrets.error();
  state_.provider_store = std::make_shared<settings_store::ProviderStore>(
      std::make_shared<keyring::SecretServiceKeyring>(), state_);
  ASSERT_NO_FATAL_FAILURE(open());
  shoot("general");
  const bool snap = checked("general-snapEnabled") == "true";
  ASSERT_NO_FATAL_FAILURE(click("general-snapEnabled"));
  ASSERT_TRUE(until(
      [&] {
        const auto now = stored();
        return now && now->contains("snapEnabled") && (*now)["snapEnabled"] == !snap;
      },
      10s));
  // The autosave's 1.5 s and the save chain take under 2.5 s on an idle machine; the limit here
  // leaves room for the sanitizers on two loaded cores (up to 5 s seen). The 1.5 s itself is the
  // front end's tests' matter, with fake timers.
  EXPECT_EQ(checked("general-snapEnabled"), snap ? "false" : "true");

  ASSERT_FALSE(fs::exists(autostart_entry()));
  ASSERT_NO_FATAL_FAILURE(click("general-launchAtLogin"));
  ASSERT_TRUE(until([&] { return fs::exists(autostart_entry()); }, 10s));
  EXPECT_NE(parlix::testing::read_file(autostart_entry()).find("Exec="), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(click("general-launchAtLogin"));
  ASSERT_TRUE(until([&] { return !fs::exists(autostart_entry()); }, 10s));

  ASSERT_NO_FATAL_FAILURE(click("settings-tab-updates"));
  ASSERT_TRUE(page_until("document.querySelector(\"[data-testid=updates-tab]\") ? 'y' : ''", "y"));
  shoot("updates");

  // A page loaded afresh reads the setting back from the file.
  store::invalidate_settings_cache(*shell_);
  ASSERT_TRUE(shell_->navigate("settings", app_context::app_url("settings")));
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_TRUE(page_until(
      "document.querySelector(\"[data-testid=general-snapEnabled]\").getAttribute('aria-checked')",
      snap ? "false" : "true"));
}

// Each close on the first showing and on a window reopened after the other close, whose content
// is built anew while the shell still holds the old content's listeners.
TEST_F(SettingsWindowOnX, CtrlWAndTheWindowManagersCloseRunTheCloseSequence) {
  int closes = 0;
  for (const char* keys : {"ctrl+w", "alt+F4", "ctrl+w", "alt+F4"}) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(activate());
    xdotool({"key", keys});
    ASSERT_TRUE(until([&] { return !visible(); }, 20s)) << keys;
    // The sequence ends with `close_settings`; the shell's own hide would not call it.
    EXPECT_EQ(close_settings_calls_.load(), ++closes) << keys;
    EXPECT_TRUE(shell_->has_window("settings")) << keys;
  }
}

TEST_F(SettingsWindowOnX, EscapeCancelsTheFolderChooserWithANullAnswer) {
  ASSERT_NO_FATAL_FAILURE(open());
  (void)page_eval("settings",
                  "window.__chosen = 'waiting'; window.__PARLIX__.shell('dialog.open', "
                  "{ directory: true, title: 'Parlix test folder' }).then("
                  "(v) => { window.__chosen = JSON.stringify(v); },"
                  " (e) => { window.__chosen = 'error ' + e; }); 'asked'");
  std::string found;
  ASSERT_TRUE(until(
      [&] {
        found = [] {
          std::string out;
          if (FILE* pipe = popen("xdotool search --onlyvisible --name 'Parlix test folder'", "r")) {
            char buf[256];
            while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
            pclose(pipe);
          }
          return out;
        }();
        return !found.empty();
      },
      20s))
      << "no chooser was shown";
  EXPECT_EQ(page_eval("settings", "window.__chosen"), Result<std::string>("waiting"));
  const std::string chooser = found.substr(0, found.find('\n'));
  xdotool({"windowactivate", "--sync", chooser});
  xdotool({"key", "Escape"});
  EXPECT_TRUE(page_until("window.__chosen", "null", 20s));
}

// The statistics tab in each language and mode over a usage file of this hour: three dictations
// of 5.9 s that saved 36 s and a text fix. The units are the language's own, and the chart's
// middle line stands for half the maximum of three.
class StatisticsTabOnX
    : public SettingsWindowOnX,
      public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {
 protected:
  static std::int64_t this_hour_ms() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_min = 0;
    local.tm_sec = 0;
    return static_cast<std::int64_t>(std::mktime(&local)) * 1000;
  }
  static scenario_usage_stats::ScenarioUsageHourlyAggregate bucket(std::int64_t at, std::string id,
                                                                   std::string title) {
    scenario_usage_stats::ScenarioUsageHourlyAggregate b;
    b.bucketStartMs = at;
    b.scenarioId = std::move(id);
    b.scenarioTitle = std::move(title);
    return b;
  }
};

TEST_P(StatisticsTabOnX, ShowsItsUnitsAndTheChartsValuesInTheLanguageAndMode) {
  const auto& [language, mode] = GetParam();
  const fs::path data = dir_ / "data" / "com.parlix";
  const std::int64_t hour = this_hour_ms();
  scenario_usage_stats::ScenarioUsageStatsData usage;
  usage.detailedSinceMs = hour - 3 * 24 * 3600 * 1000LL;
  auto voice = bucket(hour, "dictation", "Dictation");
  voice.requestCount = voice.successCount = 3;
  voice.successfulDurationMs = 3 * 5900;
  voice.voiceWordCount = 60;
  voice.voiceRecordingSeconds = 54;
  auto text = bucket(hour, "fix", "Fix grammar");
  text.source = scenario_usage_stats::ScenarioUsageSource::SelectedText;
  text.requestCount = text.successCount = 1;
  text.successfulDurationMs = 900;
  text.selectedTextCharCount = 840;
  usage.hourly = {voice, text};
  fs::create_directories(data);
  parlix::testing::write_file(data / scenario_usage_stats::FILE_NAME,
                              scenario_usage_stats::to_json(usage).dump(2));
  ASSERT_EQ(scenario_usage_stats::init(data), std::nullopt);

  settings::Settings settings;
  settings.ui_language = language;
  settings.appearance = mode;
  state_.provider_store = std::make_shared<settings_store::ProviderStore>(
      std::make_shared<keyring::MemoryKeyring>(), state_);
  ASSERT_TRUE(settings_store::save_settings_to_store_uncached(*shell_, settings));
  store::invalidate_settings_cache(*shell_);
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_TRUE(page_until("document.documentElement.dataset.themeMode", mode));
  press("settings-tab-statistics");
  wait_for("statistics-chart");

  const bool ru = language == "ru";
  // No-break spaces read as plain ones.
  const auto shown = [&](const std::string& script) {
    return page_eval("settings", "(" + script + ").replace(/[\\u00a0\\u202f]/g, ' ')");
  };
  EXPECT_EQ(shown("document.querySelector('[data-testid=statistics-saved]').textContent"),
            Result<std::string>(ru ? "36 с" : "36s"));
  EXPECT_EQ(shown("[...document.querySelectorAll('.kt-stats-axis span')].map((s) =>"
                  " s.textContent).join(' | ')"),
            Result<std::string>(ru ? "3 | 1,5 | 0" : "3 | 1.5 | 0"));
  EXPECT_EQ(shown("[...document.querySelectorAll('[data-testid=statistics-row]')].map((r) =>"
                  " [...r.cells].slice(2).map((c) => c.textContent.trim()).join(' / '))"
                  ".join(' | ')"),
            Result<std::string>(ru ? "3 100 % / 5,9 с / Сэкономлено 36 с | 1 100 % / 900 мс / 840 "
                                     "символов"
                                   : "3 100% / 5.9s / 36s saved | 1 100% / 900ms / 840 chars"));
  // Each axis value stands beside its grid line.
  EXPECT_EQ(page_eval("settings", R"js((() => {
      const lines = [...document.querySelectorAll('.kt-stats-grid')].map((l) => l.getBoundingClientRect());
      const labels = [...document.querySelectorAll('.kt-stats-axis span')].map((s) => s.getBoundingClientRect());
      return labels.every((b, i) => Math.abs((b.top + b.bottom) / 2 - (lines[i].top + lines[i].bottom) / 2) <= 2) ? 'y' : JSON.stringify([lines, labels]);
    })())js"),
            Result<std::string>("y"));
  shoot(fmt::format("statistics-{}-{}", language, mode));
}

INSTANTIATE_TEST_SUITE_P(LanguagesAndModes, StatisticsTabOnX,
                         ::testing::Combine(::testing::Values("en", "ru"),
                                            ::testing::Values("light", "dark")),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param);
                         });

TEST_F(ProgramSettingsOnX, ItsSwitchesSaveAndSurviveARestartAndCtrlWAndAltF4HideIt) {
  ASSERT_NO_FATAL_FAILURE(open());
  const auto snap_at = centre("general-snapEnabled");
  // The track's row: from its left to its right edge, through its middle.
  const auto row = page_eval("settings",
                             "(() => { const r = document.querySelector(\"[data-testid="
                             "general-snapEnabled] .kt-switch-track\").getBoundingClientRect();"
                             " return [Math.round(r.left), Math.round(r.right),"
                             " Math.round(r.top + r.height / 2)].join(' '); })()");
  ASSERT_TRUE(row) << row.error();
  std::array<int, 3> track{};
  std::sscanf(row->c_str(), "%d %d %d", &track[0], &track[1], &track[2]);
  const auto login_at = centre("general-launchAtLogin");
  ASSERT_NO_FATAL_FAILURE(use_program_home());
  parlix::testing::SecretServiceSession secrets;
  ASSERT_TRUE(secrets.ok()) << secrets.error();

  ASSERT_NO_FATAL_FAILURE(start());
  std::uint64_t window = reopen();
  ASSERT_NE(window, 0u) << log();
  ASSERT_TRUE(wait([&] { return switch_on(window, track).has_value(); }, kPatience)) << log();
  const bool snap = *switch_on(window, track);
  capture(window, "program-general");
  click_at(window, snap_at.first, snap_at.second);
  const auto stored_snap = [&]() -> std::optional<bool> {
    const auto file = data() / "settings.json";
    if (!fs::exists(file)) return std::nullopt;
    auto parsed = json::parse(parlix::testing::read_file(file));
    if (!parsed || !parsed->contains("snapEnabled")) return std::nullopt;
    return (*parsed)["snapEnabled"].get<bool>();
  };
  ASSERT_TRUE(wait([&] { return stored_snap() == !snap; }, 10s)) << log();
  EXPECT_TRUE(wait([&] { return switch_on(window, track) == !snap; }, 10s));

  const fs::path entry = home() / "config" / "autostart" / "parlix.desktop";
  click_at(window, login_at.first, login_at.second);
  ASSERT_TRUE(wait([&] { return fs::exists(entry); }, 10s)) << log();
  click_at(window, login_at.first, login_at.second);
  ASSERT_TRUE(wait([&] { return !fs::exists(entry); }, 10s)) << log();

  // Ctrl+W in the page, then the window manager's close: each hides the window, which the next
  // reopen shows again.
  for (const char* keys : {"ctrl+w", "alt+F4"}) {
    xdotool({"windowactivate", "--sync", fmt::format("{}", window)});
    xdotool({"key", keys});
    ASSERT_TRUE(wait([&] { return !mapped(window); }, 20s)) << keys << "\n" << log();
    EXPECT_EQ(reopen(), window) << keys;
    ASSERT_TRUE(wait([&] { return mapped(window); }, 20s)) << keys;
  }

  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(stored_snap(), !snap);
  ASSERT_NO_FATAL_FAILURE(start());
  window = reopen();
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(wait([&] { return switch_on(window, track) == !snap; }, kPatience));
  EXPECT_EQ(stored_snap(), !snap);
  ASSERT_NO_FATAL_FAILURE(stop());
}

}  // namespace frontend_desktop_test
}  // namespace parlix::shell
