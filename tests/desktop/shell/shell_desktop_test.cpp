// The shell on a private X server: real GTK windows, real WebKit pages served from the embedded
// test pages under the shipped policy, and the page bridge in both directions.
#include "platform/shell/gtk_shell.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/embedded/parlix_shell_test_pages.hpp"
#include "commands/dispatch.hpp"
#include "logging.hpp"
#include "parlix_test_paths.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/log_stream.hpp"
#include "support/fresh_home.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace parlix::shell {
namespace shell_desktop_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kPatience = 60s;

// Output of a program run under the test's DISPLAY.
std::string output_of(const std::string& command) {
  return parlix::testing::command_output(command);
}

// One page on 127.0.0.1: a real origin other than the application's.
class LoopbackPage {
 public:
  explicit LoopbackPage(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~LoopbackPage() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }
  bool ok() const { return port_ != 0; }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char request[4096];
      pollfd c{client, POLLIN, 0};
      if (poll(&c, 1, 2000) > 0) (void)!read(client, request, sizeof request);
      const std::string response = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n{}",
          body_.size(), body_);
      (void)!write(client, response.data(), response.size());
      close(client);
    }
  }

  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

struct Report {
  std::string window;
  std::string what;
  json::Value data;
};

class ShellOnX : public ::testing::Test {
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

    opener_ = dir_ / "fake-open";
    parlix::testing::write_file(opener_, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.out\"\n");
    chmod(opener_.c_str(), 0755);

    auto context = app_context::build_app_context(assets::embedded::parlix_shell_test_pages());
    ASSERT_TRUE(context) << context.error();
    context_ = std::move(*context);
    context_.config.security.csp += extra_csp_;
    ShellOptions options;
    options.opener_program = opener_.string();
    auto shell = GtkShell::create(context_, state_, std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    shell_->set_invoke_handler([this](Invocation& call) { return handle(call); });
  }

  void TearDown() override {
    for (auto& t : streams_) t.join();
    shell_.reset();
    logging::shutdown();
  }

  bool handle(Invocation& call) {
    const json::Value* args = std::get_if<json::Value>(&call.payload);
    if (call.command == "test_report") {
      reports_.push_back(
          Report{call.window, args->at("what").get<std::string>(), args->at("data")});
      call.responder->respond(AnswerJson{"null"});
      return true;
    }
    if (call.command == "test_echo") {
      call.responder->respond(AnswerJson{args->dump()});
      return true;
    }
    if (call.command == "test_fail") {
      call.responder->respond(AnswerError{json::Value("Store error: test failure")});
      return true;
    }
    if (call.command == "test_bytes") {
      call.responder->respond(AnswerBytes{{1, 2, 3, 250}});
      return true;
    }
    if (call.command == "test_stream") {
      const std::string name = args->at("onEvent").get<std::string>();
      auto channel = call.open_channel(static_cast<std::uint32_t>(std::stoul(name.substr(12))));
      last_channel_ = channel;
      const int count = args->at("count").get<int>();
      // From another thread, as the runtime's tasks send them.
      streams_.emplace_back([channel, count, responder = call.responder] {
        for (int i = 0; i < count; ++i) channel->send(json::Value(i));
        responder->respond(AnswerJson{"null"});
      });
      return true;
    }
    return false;
  }

  std::vector<Report> reports(std::string_view what, std::string_view window = {}) const {
    std::vector<Report> out;
    for (const auto& r : reports_) {
      if (r.what == what && (window.empty() || r.window == window)) out.push_back(r);
    }
    return out;
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience) {
    return shell_->run_until(done, timeout);
  }

  bool wait_ready(std::string_view window, std::size_t count = 1) {
    return wait_for([&] {
             return reports("ready", window).size() >= count || !reports("error").empty();
           }) &&
           reports("error").empty();
  }

  std::vector<std::string> records() const {
    std::lock_guard lock(records_mutex_);
    return records_;
  }

  bool logged(std::string_view part) const {
    for (const auto& line : records()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Added to the pages' security policy before the shell starts.
  std::string extra_csp_;

  app_context::WindowConfig bar_config() const {
    app_context::WindowConfig bar;
    bar.label = "main";
    bar.url = "/";
    bar.title = "Parlix record bar test";
    bar.width = 500;
    bar.height = 240;
    bar.x = 40;
    bar.y = 60;
    bar.visible = true;
    bar.resizable = false;
    bar.decorations = false;
    bar.transparent = true;
    bar.skip_taskbar = true;
    bar.always_on_top = true;
    bar.visible_on_all_workspaces = true;
    return bar;
  }

  // Runs `script` in the window's page; its outcome comes back as a report named `what`.
  void run_in_page(std::string_view window, std::string_view what, std::string_view promise) {
    shell_->evaluate(window,
                     fmt::format("Promise.resolve().then(() => {}).then((ok) => ({{ ok }}), "
                                 "(error) => ({{ error }})).then((r) => "
                                 "__PARLIX__.invoke('test_report', {{ what: '{}', data: r }}));",
                                 promise, what),
                     [](Result<std::string>) {});
  }

  // The page's result of `script`, as text.
  Result<std::string> page_eval(std::string_view window, std::string script) {
    std::optional<Result<std::string>> result;
    shell_->evaluate(window, std::move(script),
                     [&](Result<std::string> r) { result = std::move(r); });
    if (!wait_for([&] { return result.has_value(); })) return std::unexpected("no answer");
    return *result;
  }

  json::Value page_outcome(std::string_view window, std::string_view what) {
    EXPECT_TRUE(wait_for([&] { return !reports(what, window).empty(); })) << what;
    const auto found = reports(what, window);
    return found.empty() ? json::Value(nullptr) : found.front().data;
  }

  parlix::testing::XSession x_;
  parlix::testing::TempDir dir_;
  fs::path opener_;
  app_context::AppContext context_;
  AppState state_;
  std::unique_ptr<GtkShell> shell_;
  std::vector<Report> reports_;
  std::vector<std::thread> streams_;
  std::shared_ptr<Channel> last_channel_;
  mutable std::mutex records_mutex_;
  std::vector<std::string> records_;
};

TEST_F(ShellOnX, ConfiguredWindowsAreCreatedHiddenAndCentredAndShownOnRequest) {
  ASSERT_TRUE(shell_->create_configured_windows());
  EXPECT_EQ(shell_->window_labels(), (std::vector<std::string>{"settings", "update"}));
  struct Expected {
    std::string_view label, title, path;
    Point position;
    Size size;
  };
  const Expected expected[] = {{"settings", "Parlix", "/settings", {200, 0}, {880, 800}},
                               {"update", "Parlix Update", "/update", {360, 140}, {560, 520}}};
  for (const auto& e : expected) {
    auto state = shell_->window_state(e.label);
    ASSERT_TRUE(state) << state.error();
    EXPECT_FALSE(state->visible) << e.label;
    EXPECT_EQ(state->title, e.title);
    EXPECT_EQ(state->position, e.position) << e.label;
    EXPECT_EQ(state->size, e.size) << e.label;
    EXPECT_FALSE(state->decorated);
    EXPECT_TRUE(state->skip_taskbar);
  }
  // Their pages load while the windows are hidden, each at its own route.
  ASSERT_TRUE(wait_ready("settings"));
  ASSERT_TRUE(wait_ready("update"));
  EXPECT_EQ(reports("ready", "settings").front().data.at("path"), "/settings");
  EXPECT_EQ(reports("ready", "update").front().data.at("path"), "/update");

  // Asked from another thread, as commands on the runtime ask.
  std::jthread asker([this] { EXPECT_TRUE(shell_->show_window("update")); });
  asker.join();
  ASSERT_TRUE(wait_for([&] {
    auto s = shell_->window_state("update");
    return s && s->visible && s->position == Point{360, 140};
  })) << "update window not shown centred";
  // GTK calls the window visible once it has asked for the map; the window manager maps it a
  // moment later.
  EXPECT_TRUE(wait_for([&] {
    return !output_of("xdotool search --onlyvisible --name '^Parlix Update$'").empty();
  })) << "the X server does not show the window";

  ASSERT_TRUE(shell_->hide_window("update"));
  ASSERT_TRUE(wait_for([&] { return !shell_->window_state("update")->visible; }));
  EXPECT_FALSE(shell_->show_window("main"));
}

TEST_F(ShellOnX, PageUnderThePolicyCallsCommandsAndGetsAnswersBytesAndOrderedChannelMessages) {
  ASSERT_TRUE(shell_->create_window(bar_config()));
  ASSERT_TRUE(wait_ready("main"));
  const json::Value ready = reports("ready", "main").front().data;
  EXPECT_EQ(ready.at("path"), "/");
  EXPECT_EQ(ready.at("echo"), json::Value::parse(R"({"ok":{"value":"héllo ✓","n":7}})"));
  EXPECT_EQ(ready.at("failure"), json::Value::parse(R"({"error":"Store error: test failure"})"));
  EXPECT_EQ(ready.at("missing"),
            json::Value({{"error", commands::command_not_found("no_such_command")}}));
  EXPECT_EQ(ready.at("bytes"), json::Value::parse(R"({"ok":[1,2,3,250]})"));
  json::Value expected_channel = json::Value::array();
  for (int i = 0; i < 50; ++i) expected_channel.push_back(i);
  EXPECT_EQ(ready.at("channel"), expected_channel);
  EXPECT_EQ(ready.at("violations"), json::Value::array());
  EXPECT_FALSE(logged("securitypolicyviolation"));

  // The policy really is in force: a page breaking it is reported through the bridge, and what
  // it blocked did not run.
  ASSERT_TRUE(shell_->navigate("main", "parlix://localhost/violate.html"));
  EXPECT_TRUE(wait_for([&] {
    return logged("securitypolicyviolation: img-src blocked http://127.0.0.1:9/blocked.png") &&
           logged("securitypolicyviolation: script-src-attr");
  }));
  EXPECT_TRUE(logged("[WARN][webview]"));
  std::optional<Result<std::string>> title;
  shell_->evaluate("main", "document.title", [&](Result<std::string> r) { title = r; });
  ASSERT_TRUE(wait_for([&] { return title.has_value(); }));
  EXPECT_EQ(title->value_or(""), "Policy violation");
}

TEST_F(ShellOnX, EventsReachEveryWindowOrOnlyTheOneNamed) {
  ASSERT_TRUE(shell_->create_configured_windows());
  ASSERT_TRUE(shell_->create_window(bar_config()));
  for (std::string_view window : {"main", "settings", "update"})
    ASSERT_TRUE(wait_ready(window)) << window;

  std::jthread emitter([this] {
    EXPECT_TRUE(shell_->emit_json("to-all", json::Value({{"n", 1}})));
    EXPECT_TRUE(shell_->emit_json_to("update", "to-one", json::Value({{"n", 2}})));
    EXPECT_FALSE(shell_->emit_json_to("nobody", "to-one", json::Value(3)));
    EXPECT_FALSE(shell_->emit_json("not valid", json::Value(3)));
  });
  emitter.join();
  ASSERT_TRUE(
      wait_for([&] { return reports("event-all").size() >= 3 && !reports("event-one").empty(); }));
  for (std::string_view window : {"main", "settings", "update"}) {
    ASSERT_EQ(reports("event-all", window).size(), 1u) << window;
    EXPECT_EQ(reports("event-all", window).front().data, json::Value({{"n", 1}}));
  }
  // The application log is mirrored to every page that listens to it.
  PARLIX_LOG_INFO("parlix_lib::shell_test", "log-stream-marker {}", 42);
  ASSERT_TRUE(wait_for([&] { return reports("log").size() >= 3; }));
  const json::Value record = reports("log", "settings").front().data;
  EXPECT_EQ(record.at("level"), "info");
  EXPECT_TRUE(record.at("message").get<std::string>().ends_with(
      "[INFO][parlix_lib::shell_test] log-stream-marker 42"));

  // Give a wrongly delivered event every chance to show up.
  shell_->run_until([] { return false; }, 1s);
  const auto one = reports("event-one");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.front().window, "update");
  EXPECT_EQ(one.front().data, json::Value({{"n", 2}}));
}

TEST_F(ShellOnX, PagesOfOtherOriginsInTheSameWebViewReachNothing) {
  ASSERT_TRUE(shell_->create_window(bar_config()));
  ASSERT_TRUE(wait_ready("main"));
  // What a page of another origin would post: a command and a shell operation.
  const std::string posts =
      "const h = window.webkit.messageHandlers.parlix;"
      "h.postMessage(JSON.stringify({kind:'invoke',callId:1,command:'test_report',"
      "payload:{what:'foreign',data:location.href}}));"
      "h.postMessage(JSON.stringify({kind:'shell',callId:2,operation:'window.close',args:{}}));";
  const std::string hostile = "<!doctype html><p>elsewhere</p><script>" + posts + "</script>";
  const std::string data_url =
      "data:text/html;base64," +
      bridge::base64_encode(
          std::span(reinterpret_cast<const std::uint8_t*>(hostile.data()), hostile.size()));
  LoopbackPage loopback(hostile);
  ASSERT_TRUE(loopback.ok());
  // A channel of the application's page works until that page is gone.
  ASSERT_TRUE(last_channel_);
  EXPECT_TRUE(last_channel_->send(json::Value("still here")));

  for (const std::string& url : {data_url, loopback.url()}) {
    SCOPED_TRACE(url.substr(0, 40));
    const std::uint64_t refused = shell_->refused_messages();
    ASSERT_TRUE(shell_->navigate("main", url));
    ASSERT_TRUE(
        wait_for([&] { return page_eval("main", "location.href") == Result<std::string>(url); }));
    // The page's own script posts on load, but WebKit drops what a data: page posts while it
    // loads; so the same posts are made again from inside the loaded page.
    EXPECT_EQ(page_eval("main", "{" + posts + "} typeof window.__PARLIX__"),
              Result<std::string>("undefined"));
    ASSERT_TRUE(wait_for([&] { return shell_->refused_messages() >= refused + 2; }));
  }
  EXPECT_TRUE(reports("foreign").empty());
  EXPECT_FALSE(last_channel_->send(json::Value("page gone")));
  EXPECT_TRUE(shell_->has_window("main"));
  EXPECT_TRUE(logged("refused a message to window main from data:"));

  // Back on the application's own page the bridge works again.
  ASSERT_TRUE(shell_->navigate("main", "parlix://localhost/"));
  ASSERT_TRUE(wait_ready("main", 2));
}

// Pages whose policy lets frames of 127.0.0.1 and inline scripts in: what keeps such a frame
// from the bridge is the shell's check, not the policy.
class ShellWithForeignFrames : public ShellOnX {
 protected:
  ShellWithForeignFrames() {
    extra_csp_ = "; frame-src http://127.0.0.1:*; script-src 'self' 'unsafe-inline'";
  }
};

TEST_F(ShellWithForeignFrames, FramesOfOtherOriginsInsideAnAppPageReachNothing) {
  ASSERT_TRUE(shell_->create_window(bar_config()));
  ASSERT_TRUE(wait_ready("main"));
  // What a frame of another origin posts to the handler, which every frame of the page reaches:
  // a command and a shell operation, bare and behind a guessed key.
  const std::string posts =
      "const h = window.webkit.messageHandlers.parlix;"
      "const invoke = JSON.stringify({kind:'invoke',callId:1,command:'test_report',"
      "payload:{what:'foreign',data:String(location.href)}});"
      "const close = JSON.stringify({kind:'shell',callId:2,operation:'window.close',args:{}});"
      "h.postMessage(invoke); h.postMessage(close); h.postMessage('0'.repeat(64) + invoke);";
  LoopbackPage loopback("<!doctype html><p>framed</p><script>" + posts + "</script>");
  ASSERT_TRUE(loopback.ok());
  const std::uint64_t refused = shell_->refused_messages();
  // One frame on 127.0.0.1, one sandboxed (an opaque origin) with the script inline.
  const json::Value srcdoc = "<!doctype html><p>sandboxed</p><script>" + posts + "</script>";
  EXPECT_EQ(
      page_eval("main", "const f = document.createElement('iframe'); f.src = '" + loopback.url() +
                            "'; document.body.appendChild(f);"
                            "const g = document.createElement('iframe');"
                            "g.setAttribute('sandbox', 'allow-scripts'); g.srcdoc = " +
                            srcdoc.dump() + "; document.body.appendChild(g); 'added'"),
      Result<std::string>("added"));
  ASSERT_TRUE(wait_for([&] { return shell_->refused_messages() >= refused + 3; }));
  EXPECT_TRUE(logged("refused a message to window main from a frame without the page's key"));
  // Time for the other frame's messages, and for one that got through to show.
  shell_->run_until([] { return false; }, 1s);
  EXPECT_TRUE(reports("foreign").empty());
  EXPECT_TRUE(shell_->has_window("main"));

  // The page's own bridge, beside the frames, still works.
  run_in_page("main", "after-frames", "__PARLIX__.invoke('test_echo', { value: 'top' })");
  ASSERT_TRUE(wait_for([&] { return !reports("after-frames").empty(); }));
  EXPECT_EQ(reports("after-frames").front().data, json::Value({{"ok", {{"value", "top"}}}}));
  // A fresh build tree has no screenshot folder until a case makes one.
  const std::filesystem::path dir = PARLIX_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  auto saved = shell_->save_screenshot("main", dir / "shell-foreign-frames.png");
  EXPECT_TRUE(saved) << saved.error();
}

TEST_F(ShellOnX, ShellOperationsOutsideAWindowsGrantsAreRefused) {
  ASSERT_TRUE(shell_->create_configured_windows());
  ASSERT_TRUE(shell_->create_window(bar_config()));
  for (std::string_view window : {"main", "settings", "update"})
    ASSERT_TRUE(wait_ready(window)) << window;

  run_in_page("update", "update-set-size",
              "__PARLIX__.shell('window.set_size', { width: 300, height: 200 })");
  run_in_page("main", "main-close", "__PARLIX__.shell('window.close')");
  run_in_page("settings", "settings-title", "__PARLIX__.shell('window.set_title', { title: 'x' })");
  run_in_page("settings", "settings-http",
              "__PARLIX__.shell('opener.open_url', { url: 'http://example.test/' })");
  run_in_page("main", "main-https",
              "__PARLIX__.shell('opener.open_url', { url: 'https://example.test/bar' })");
  run_in_page("settings", "settings-https",
              "__PARLIX__.shell('opener.open_url', { url: 'https://example.test/docs' })");
  run_in_page("main", "main-move", "__PARLIX__.shell('window.set_position', { x: 10, y: 20 })");

  for (const auto& [window, what] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"update", "update-set-size"},
           {"main", "main-close"},
           {"settings", "settings-title"},
           {"settings", "settings-http"},
           {"main", "main-https"}}) {
    const json::Value outcome = page_outcome(window, what);
    ASSERT_TRUE(outcome.contains("error")) << what << ": " << outcome.dump();
    EXPECT_NE(outcome.at("error").get<std::string>().find("not allowed"), std::string::npos)
        << what << ": " << outcome.dump();
  }
  EXPECT_EQ(page_outcome("settings", "settings-https"), json::Value({{"ok", nullptr}}));
  EXPECT_EQ(page_outcome("main", "main-move"), json::Value({{"ok", nullptr}}));

  EXPECT_TRUE(shell_->has_window("main"));
  EXPECT_EQ(shell_->window_state("update")->size, (Size{560, 520}));
  EXPECT_EQ(shell_->window_state("settings")->title, "Parlix");
  EXPECT_TRUE(wait_for([&] { return shell_->window_state("main")->position == Point{10, 20}; }));
  const fs::path opened = opener_.string() + ".out";
  ASSERT_TRUE(wait_for([&] { return fs::exists(opened); }));
  EXPECT_EQ(parlix::testing::read_file(opened), "https://example.test/docs\n");

  // Links clicked in a page go to the browser under the same grants, and the page stays.
  const auto click = [](std::string_view url) {
    return "{ const a = document.createElement('a'); a.href = '" + std::string(url) +
           "'; document.body.appendChild(a); a.click(); } location.href";
  };
  EXPECT_EQ(page_eval("main", click("https://example.test/bar-link")),
            Result<std::string>("parlix://localhost/"));
  EXPECT_EQ(page_eval("settings", click("https://example.test/link")),
            Result<std::string>("parlix://localhost/settings"));
  EXPECT_TRUE(wait_for(
      [&] { return parlix::testing::read_file(opened).find("link") != std::string::npos; }));
  EXPECT_EQ(parlix::testing::read_file(opened),
            "https://example.test/docs\nhttps://example.test/link\n");

  // The update window may close itself from its own page.
  run_in_page("update", "update-close", "__PARLIX__.shell('window.close')");
  EXPECT_TRUE(wait_for([&] { return !shell_->has_window("update"); }));
  EXPECT_TRUE(shell_->has_window("settings"));
}

TEST_F(ShellOnX, WindowFlagsMonitorsAndPointerComeFromTheXServer) {
  ASSERT_TRUE(shell_->create_window(bar_config()));
  ASSERT_TRUE(wait_ready("main"));
  ASSERT_TRUE(wait_for([&] {
    auto s = shell_->window_state("main");
    return s && s->visible && s->position == Point{40, 60};
  }));
  std::string id = output_of("xdotool search --onlyvisible --name '^Parlix record bar test$'");
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty());
  std::string state;
  ASSERT_TRUE(wait_for([&] {
    state = output_of("xprop -id " + id + " _NET_WM_STATE");
    return state.find("_NET_WM_STATE_ABOVE") != std::string::npos;
  })) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  // On every workspace: the window manager says so with the "all desktops" number.
  EXPECT_NE(output_of("xprop -id " + id + " _NET_WM_DESKTOP").find("4294967295"),
            std::string::npos);
  // A 32-bit visual: the window can be transparent.
  EXPECT_NE(output_of("xwininfo -id " + id).find("Depth: 32"), std::string::npos);

  auto monitors = shell_->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().geometry, (Rect{0, 0, 1280, 800}));
  EXPECT_EQ(monitors->front().scale_factor, 1);
  auto primary = shell_->primary_monitor();
  ASSERT_TRUE(primary && *primary);
  EXPECT_EQ((*primary)->geometry, monitors->front().geometry);

  ASSERT_EQ(parlix::testing::run_program({"xdotool", "mousemove", "300", "400"}), 0);
  ASSERT_TRUE(wait_for([&] {
    return shell_->cursor_position() == Result<Point>(Point{300, 400});
  }));
  auto under = shell_->monitor_at_cursor();
  ASSERT_TRUE(under && *under);
  EXPECT_FALSE(shell_->monitor_at(Point{5000, 5000}).value().has_value());

  ASSERT_TRUE(shell_->set_window_size("main", Size{320, 120}));
  ASSERT_TRUE(shell_->set_always_on_top("main", false));
  ASSERT_TRUE(wait_for([&] {
    state = output_of("xprop -id " + id + " _NET_WM_STATE");
    return state.find("_NET_WM_STATE_ABOVE") == std::string::npos &&
           shell_->window_state("main")->size == Size{320, 120};
  })) << state;
  EXPECT_NE(output_of("xwininfo -id " + id).find("Width: 320"), std::string::npos);
}

TEST_F(ShellOnX, ScreenshotOfAWindowShowsItsPage) {
  ASSERT_TRUE(shell_->create_window(bar_config()));
  ASSERT_TRUE(wait_ready("main"));
  // The page has rendered once it reported; let it paint its last lines too.
  shell_->run_until([] { return false; }, 1s);
  const fs::path dir = PARLIX_SCREENSHOT_DIR;
  fs::create_directories(dir);
  const fs::path png = dir / "shell-main-window.png";
  fs::remove(png);
  auto saved = shell_->save_screenshot("main", png);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(fs::exists(png));
  EXPECT_GT(fs::file_size(png), 1000u);
  std::printf("screenshot: %s\n", png.c_str());
}

// WebKit's web processes that this process started.
std::vector<pid_t> own_web_process_ids() {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string stat = parlix::testing::read_file(entry.path() / "stat");
    const auto name_end = stat.rfind(')');
    const auto name_start = stat.find('(');
    if (name_end == std::string::npos || name_start == std::string::npos) continue;
    int parent = 0;
    if (std::sscanf(stat.c_str() + name_end + 1, " %*c %d", &parent) != 1) continue;
    const std::string name = stat.substr(name_start + 1, name_end - name_start - 1);
    if (parent == getpid() && name.starts_with("WebKitWebProces")) {
      found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
  }
  return found;
}

// Each web process holds the engine, the style sheets and the fonts: the pages of every window
// share one.
TEST_F(ShellOnX, ThePagesOfEveryWindowRunInOneWebProcess) {
  ASSERT_TRUE(shell_->create_configured_windows());
  ASSERT_TRUE(shell_->create_window(bar_config()));
  for (std::string_view window : {"main", "settings", "update"}) {
    ASSERT_TRUE(wait_ready(window)) << window;
  }
  EXPECT_EQ(own_web_process_ids().size(), 1u);
}

// The web process paints on the CPU: it learns so from the environment it was started with, so
// the choice must be made before the first page starts it.
TEST_F(ShellOnX, TheWebProcessIsStartedToPaintOnTheCpu) {
  ASSERT_TRUE(shell_->create_window(bar_config()));
  ASSERT_TRUE(wait_ready("main"));
  const auto processes = own_web_process_ids();
  ASSERT_EQ(processes.size(), 1u);
  std::string environment =
      parlix::testing::read_file(fs::path("/proc") / std::to_string(processes.front()) / "environ");
  std::replace(environment.begin(), environment.end(), '\0', '\n');
  EXPECT_NE(("\n" + environment).find("\nWEBKIT_SKIA_ENABLE_CPU_RENDERING=1\n"), std::string::npos)
      << environment;
}

// The real program: starts, creates its windows, keeps its event loop running, and exits cleanly
// on SIGTERM and SIGINT.
class ProgramOnX : public ::testing::TestWithParam<int> {};

TEST_P(ProgramOnX, StartsStaysUpAndExitsCleanlyOnSignal) {
  parlix::testing::XSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  parlix::testing::TempDir dir;
  // Its own runtime folder too: the single-instance lock lives there, and a program of another
  // test on the same user's runtime folder would take this start over.
  parlix::testing::use_fresh_home(dir.path());
  const fs::path log = dir / "data" / "com.parlix" / "logs" / "Parlix.log";
  // The program's own error output (a sanitizer's report, a library's warning) goes to a file,
  // so that a failure below shows it with the log instead of somewhere in the run's output.
  const fs::path errors = dir / "stderr.txt";
  const auto story = [&](int status) {
    std::string text = status < 0            ? std::string("still running")
                       : WIFEXITED(status)   ? fmt::format("exited with {}", WEXITSTATUS(status))
                       : WIFSIGNALED(status) ? fmt::format("ended by signal {}", WTERMSIG(status))
                                             : fmt::format("status {}", status);
    // The error output repeats the log's records; only what the log lacks is shown of it.
    std::string others;
    std::istringstream lines(parlix::testing::read_file(errors));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && !line.starts_with("[20")) others += line + "\n";
    }
    return text + "\n--- log\n" + parlix::testing::read_file(log) +
           "--- the rest of the error output\n" + others;
  };

  // `exec` keeps the shell's process id: the signal below reaches the program itself.
  const pid_t pid = parlix::testing::start_program(
      {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", PARLIX_PROGRAM, errors.string()});
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool created = false;
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline && !created && !exited) {
    const std::string text = parlix::testing::read_file(log);
    created = text.find("window settings created") != std::string::npos &&
              text.find("window update created") != std::string::npos;
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!created) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(exited) << "parlix ended by itself: " << story(status);
  ASSERT_TRUE(created) << story(-1);
  // Still running with nothing to do.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << story(status);

  kill(pid, GetParam());
  const auto stop_deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < stop_deadline && !exited) {
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(50ms);
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "parlix did not exit after the signal: " << story(-1);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << story(status);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramOnX, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

}  // namespace shell_desktop_test
}  // namespace parlix::shell
