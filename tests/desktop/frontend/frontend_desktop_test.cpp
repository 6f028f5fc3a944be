// The built front end in real WebKit windows under Xvfb and openbox: the program starts on it,
// and the GTK shell with the embedded table and the application's command table shows the three
// screens. Commands the table does not hold yet are refused; the pages log that and go on.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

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
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/log_stream.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"
#include "window/overlay.hpp"

namespace parlix::shell {
namespace frontend_desktop_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kPatience = 60s;
constexpr std::string_view kAttached = "[init] attachConsole: backend logs → devtools console";

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(FrontendProgramOnX, StartsOnTheBuiltFrontEndAndEndsCleanlyOnSigterm) {
  parlix::testing::XSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  parlix::testing::TempDir dir;
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  const fs::path log = dir / "com.parlix" / "logs" / "Parlix.log";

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

TEST_F(FrontendOnX, ShowsTheThreeScreensWithTheirTitles) {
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
    // A window shown a moment ago may not have painted its page yet: a blank capture compresses
    // to a few kilobytes. The record bar is transparent, so any capture of it will do.
    const std::uintmax_t drawn = window == "main" ? 1 : 5000;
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
             {{"uiLanguage", "en"},
              {"themeStyle", style},
              {"appearance", "dark"},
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
  std::string last_picture_;
  std::shared_ptr<Channel> level_channel_;
};

TEST_F(RecordBarOnX, DrawsEveryStateInTheClassicAndGlossStyles) {
  for (std::string style : {"classic", "gloss"}) {
    SCOPED_TRACE(style);
    serve(style);
    level_channel_.reset();
    last_picture_.clear();
    // The program's own bar, drawn the way the program draws it.
    app_context::WindowConfig bar = window::main_window_config();
    bar.width = 540;
    bar.height = 200;
    bar.x = 20;
    bar.y = 20;
    bar.visible = true;
    ASSERT_TRUE(shell_->create_window(bar));
    ASSERT_EQ(rendered("main"), "record-bar|Parlix");
    ASSERT_TRUE(
        shell_->run_until([&] { return shell_->window_state("main")->visible; }, kPatience));
    pump(500ms);
    shoot(style, "idle");

    ASSERT_TRUE(show("picker"));
    if (style == "classic") {
      EXPECT_TRUE(revealed("Причесать"));
    }
    pump(300ms);
    EXPECT_EQ(cut_titles(), "");
    shoot(style, "picker");

    // The first scenario highlighted: its title has the reel's left half to itself.
    json::Value first = sample("picker");
    first["scenarioId"] = "voice-assistant";
    ASSERT_TRUE(show_view(first));
    if (style == "classic") {
      EXPECT_TRUE(revealed("Voice assistant"));
    }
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
    shoot(style, "recording");

    ASSERT_TRUE(show("transcribing"));
    pump(700ms);
    shoot(style, "transcribing");

    ASSERT_TRUE(show("llm-step"));
    pump(400ms);
    shoot(style, "llm-step");

    ASSERT_TRUE(show("error"));
    pump(400ms);
    shoot(style, "error");

    EXPECT_EQ(logged("securitypolicyviolation"), 0u);
    ASSERT_TRUE(shell_->close_window("main"));
    ASSERT_TRUE(shell_->run_until([&] { return !shell_->has_window("main"); }, kPatience));
  }
}

}  // namespace frontend_desktop_test
}  // namespace parlix::shell
