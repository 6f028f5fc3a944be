/*
 * Exercises run_shell_operation on a headless app with three windows: the bar, labelled main,
 * which the fixture creates, and settings and update, which come from the configuration. Requests
 * pass through the fixture's call(), which plays the page of the named window and turns an
 * immediate or a later answer into one JSON value or error text. The tests compare that result
 * with what the headless app recorded, such as opened addresses, emitted events and panels. The
 * log, the login item and the file chooser are set up outside the fixture, so a test that installs
 * one also takes it down.
 */
#include "platform/shell/shell_ops.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "logging.hpp"
#include "platform/dialog/scripted_dialog.hpp"
#include "platform/login_item/login_item.hpp"
#include "platform/shell/headless.hpp"
#include "support/temp_dir.hpp"

namespace parlix::shell {
namespace shell_ops_test {

// Members are built in the order they are declared: the context from the assets, then the app from
// the context and the state. Moving app_ or assets_ would hand a constructor an object that does
// not exist yet.
class ShellOperations : public ::testing::Test {
 protected:
  ShellOperations() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    app_context::WindowConfig bar;
    bar.label = "main";
    bar.url = "/";
    bar.width = 500;
    bar.height = 70;
    bar.visible = false;
    EXPECT_TRUE(app_.create_window(bar));
    EXPECT_TRUE(app_.create_configured_windows());
  }

  // The call as a page of `window` makes it: the answer's JSON, or the error text.
  std::expected<json::Value, std::string> call(std::string_view window, std::string_view operation,
                                               json::Value args = json::Value::object()) {
    // The callback below writes to this local by reference, so a later answer has to arrive before
    // call() returns. The scripted chooser keeps to that by answering inside run_shell_operation.
    std::optional<Answer> later;
    PageCaller caller{std::string(window),
                      [this](std::string_view e) { listened_.emplace_back(e); },
                      [this](std::string_view e) { unlistened_.emplace_back(e); },
                      [&later](Answer a) { later = std::move(a); }};
    std::optional<Answer> now = run_shell_operation(app_, caller, operation, args);
    // The doubles answer at once: an answer promised for later has come by now.
    EXPECT_NE(now.has_value(), later.has_value()) << operation;
    // When neither answer came, the expectation above has already failed; the default Answer just
    // lets the call return instead of dereferencing nothing.
    const Answer answer = now ? std::move(*now) : later ? std::move(*later) : Answer{};
    // The answer's text is parsed back, so tests compare JSON values and not their spelling or key
    // order.
    if (auto* ok = std::get_if<AnswerJson>(&answer)) return *json::parse(ok->text);
    if (auto* error = std::get_if<AnswerError>(&answer)) {
      // The error value has to be a JSON string here; any other JSON type would make get throw and
      // fail the test.
      return std::unexpected(error->value.get<std::string>());
    }
    // An answer that is neither JSON nor an error comes back as this error text, so a test that
    // expected JSON fails with a readable reason.
    return std::unexpected("bytes");
  }

  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  HeadlessApp app_;
  std::vector<std::string> listened_;
  std::vector<std::string> unlistened_;
};

// The rows show that a grant belongs to a window and not to the operation: window.set_size runs
// from settings but not from update, and window.minimize runs from update but not from main. The
// label stranger belongs to no window.
TEST_F(ShellOperations, AreRefusedUnlessTheCallingWindowHoldsAGrant) {
  struct Case {
    std::string_view window, operation;
    bool runs;
  };
  for (const auto& c : {
           Case{"update", "window.set_size", false},
           Case{"update", "window.set_focus", false},
           Case{"update", "updater.check", false},
           Case{"update", "global_shortcut.register", false},
           Case{"main", "window.close", false},
           Case{"main", "window.minimize", false},
           Case{"main", "opener.open_url", false},
           Case{"settings", "window.set_title", false},
           Case{"main", "window.set_title", false},
           Case{"settings", "window.set_position", false},
           Case{"stranger", "window.show", false},
           Case{"update", "window.minimize", true},
           Case{"settings", "window.set_size", true},
           Case{"main", "window.center", true},
           Case{"main", "window.start_dragging", true},
           Case{"main", "window.set_focus", true},
       }) {
    // One argument object serves all rows: it holds the size and the address some operations need,
    // and the granted operations that need neither still run with the extra keys present.
    json::Value args = {{"width", 400}, {"height", 300}, {"url", "https://example.test/"}};
    const auto calls_before = app_.calls().size();
    auto result = call(c.window, c.operation, args);
    EXPECT_EQ(result.has_value(), c.runs)
        << c.window << " " << c.operation << ": " << (result ? result->dump() : result.error());
    // The text tells a missing grant from a bad argument or an unavailable operation. The
    // unchanged call count shows that the check came before the app was touched.
    if (!c.runs) {
      EXPECT_NE(result.error().find("is not allowed"), std::string::npos) << result.error();
      EXPECT_EQ(app_.calls().size(), calls_before) << "a refused operation ran";
    }
  }
}

// The order matters: update closes itself first, with no label given, and the last call relies on
// it being gone. That call passes main's grant and fails on the lookup of the window, hence the
// different error text.
TEST_F(ShellOperations, UpdateWindowClosesItselfAndWindowOperationsCanNameAnotherWindow) {
  ASSERT_TRUE(call("update", "window.close"));
  EXPECT_FALSE(app_.has_window("update"));
  ASSERT_TRUE(call("main", "window.show", {{"label", "settings"}}));
  EXPECT_TRUE(app_.window_state("settings")->visible);
  auto missing = call("main", "window.show", {{"label", "update"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "window `update` not found");
}

TEST_F(ShellOperations, UrlOpenerOpensHttpsFromSettingsAndUpdateOnly) {
  EXPECT_TRUE(call("settings", "opener.open_url", {{"url", "https://example.test/docs"}}));
  EXPECT_TRUE(call("update", "opener.open_url", {{"url", "https://example.test/notes"}}));
  for (std::string_view url :
       {"http://example.test/docs", "mailto:a@example.test", "file:///etc"}) {
    // The settings window holds the grant for this operation, as the calls above show, so it is
    // the address that is refused here.
    auto refused = call("settings", "opener.open_url", {{"url", url}});
    ASSERT_FALSE(refused) << url;
    EXPECT_NE(refused.error().find("is not allowed to open"), std::string::npos);
  }
  // Comparing the whole list also proves that none of the three refused addresses was opened.
  EXPECT_EQ(app_.opened_urls(),
            (std::vector<std::string>{"https://example.test/docs", "https://example.test/notes"}));
}

// An event emitted without a payload is recorded with the JSON text null, and one without a target
// has no window in its record. Listening and unlistening are seen through the caller's callbacks,
// not through the emitter. A name with a space and a missing name are both refused.
TEST_F(ShellOperations, EventsReachTheEmitterAndSubscriptionsTheCallersPage) {
  ASSERT_TRUE(call("update", "event.emit_to",
                   {{"target", "update"}, {"event", "update-refresh-requested"}}));
  ASSERT_TRUE(call("main", "event.emit", {{"event", "x"}, {"payload", {{"n", 1}}}}));
  ASSERT_TRUE(call("settings", "event.listen", {{"event", "config-changed"}}));
  ASSERT_TRUE(call("settings", "event.unlisten", {{"event", "config-changed"}}));
  EXPECT_EQ(app_.events().emitted(),
            (std::vector<RecordingEmitter::Emitted>{{"update", "update-refresh-requested", "null"},
                                                    {std::nullopt, "x", R"({"n":1})"}}));
  EXPECT_EQ(listened_, (std::vector<std::string>{"config-changed"}));
  EXPECT_EQ(unlistened_, (std::vector<std::string>{"config-changed"}));
  EXPECT_FALSE(call("main", "event.emit", {{"event", "no spaces"}}));
  EXPECT_FALSE(call("main", "event.listen", json::Value::object()));
}

TEST_F(ShellOperations, LogRecordsOfPagesReachTheApplicationLog) {
  parlix::testing::TempDir dir;
  // The observer fills this vector by reference, so logging is shut down before the records are
  // read and before the vector goes out of scope.
  std::vector<std::pair<std::string, std::string>> records;
  logging::Config config;
  config.log_dir = dir.path();
  config.console = false;
  config.observer = [&](logging::Level, std::string_view target, std::string_view line) {
    records.emplace_back(target, line);
  };
  ASSERT_TRUE(logging::init(config));
  ASSERT_TRUE(
      call("main", "log.log",
           {{"level", "warn"}, {"message", "[record-bar] lost"}, {"location", "bar.js:9"}}));
  ASSERT_TRUE(call("main", "log.log", {{"level", "error"}, {"message", "plain"}}));
  // An unknown level and a missing message are refused without a record, which is why exactly two
  // records are expected below.
  EXPECT_FALSE(call("main", "log.log", {{"level", "loud"}, {"message", "x"}}));
  EXPECT_FALSE(call("main", "log.log", {{"level", "info"}}));
  logging::shutdown();
  ASSERT_EQ(records.size(), 2u);
  // The location given by the page is appended to the target after a colon; without one the target
  // is plain webview, as the second record shows.
  EXPECT_EQ(records[0].first, "webview:bar.js:9");
  EXPECT_TRUE(records[0].second.ends_with("[WARN][webview:bar.js:9] [record-bar] lost"))
      << records[0].second;
  EXPECT_EQ(records[1].first, "webview");
}

TEST_F(ShellOperations, QueriesAnswerWithTheWindowsState) {
  EXPECT_EQ(*call("settings", "app.version"), "1.55.0");
  EXPECT_EQ(*call("update", "app.name"), "Parlix");
  EXPECT_EQ(*call("settings", "window.inner_size"), json::Value({{"width", 880}, {"height", 800}}));
  EXPECT_EQ(*call("settings", "window.outer_position"), json::Value({{"x", 200}, {"y", 0}}));
  EXPECT_EQ(*call("settings", "window.is_visible"), false);
  // Queries accept a label too: main asks for the title of update.
  EXPECT_EQ(*call("main", "window.title", {{"label", "update"}}), "Parlix Update");
  EXPECT_EQ(*call("update", "window.get_all_windows"),
            json::Value::parse(R"(["main","settings","update"])"));
  const auto primary = call("main", "window.primary_monitor");
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->at("size"), json::Value({{"width", 1280}, {"height", 800}}));
  // A point left of the monitor is answered with null and is no error.
  EXPECT_EQ(*call("main", "window.monitor_from_point", {{"x", -10}, {"y", 0}}), nullptr);
  // The monitor under the window's centre; none once the window is off every monitor.
  EXPECT_EQ(*call("settings", "window.current_monitor"), *primary);
  // At x 200 with a width of 880 the centre was at 640, inside the 1280 wide monitor. At x 5000 it
  // is at 5440, beyond its right edge.
  ASSERT_TRUE(app_.set_window_position("settings", Point{5000, 0}));
  EXPECT_EQ(*call("settings", "window.current_monitor"), nullptr);
}

TEST_F(ShellOperations, BadArgumentsNameTheArgumentAndTheOperation) {
  auto size = call("main", "window.set_size", {{"width", "wide"}, {"height", 10}});
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error(),
            "invalid argument `width` of shell operation window.set_size: invalid type: string "
            "\"wide\", expected f64");
  // A zero width, a missing y and a label that is no string are refused as well, although each
  // operation is granted to main.
  EXPECT_FALSE(call("main", "window.set_size", {{"width", 0}, {"height", 10}}));
  EXPECT_FALSE(call("main", "window.set_position", {{"x", 1}}));
  EXPECT_FALSE(call("main", "window.show", {{"label", 5}}));
}

TEST_F(ShellOperations, TheBarsPanelsReachItsWindowAndBadOnesAreRefusedWhole) {
  const json::Value panels = json::Value::parse(
      R"([{"x": 18, "y": 6.5, "width": 504, "height": 58, "radius": 12},
          {"x": 18, "y": 70, "width": 0, "height": 20, "radius": 12},
          {"x": 0, "y": 0, "width": 10, "height": 10, "radius": -3}])");
  // Of the three panels two are kept: the second has width 0 and is dropped, and the radius of -3
  // in the third becomes 0.
  EXPECT_EQ(*call("main", "window.set_panels", {{"panels", panels}}), nullptr);
  // The panel of no area is left out; a negative radius is square.
  EXPECT_EQ(app_.window_panels("main"),
            (std::vector<RoundedRect>{{Rect{18, 6.5, 504, 58}, 12}, {Rect{0, 0, 10, 10}, 0}}));

  const auto bad = call("main", "window.set_panels",
                        {{"panels", json::Value::parse(R"([{"x": 1, "y": 2, "width": 3}])")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid argument `height` of shell operation window.set_panels: missing field "
            "`height`");
  EXPECT_FALSE(call("main", "window.set_panels", {{"panels", "all"}}));
  EXPECT_FALSE(
      call("main", "window.set_panels", {{"panels", json::Value::array({json::Value::array()})}}));
  // A list of 33 panels is over the limit. The count of 2 checked afterwards shows that this and
  // the earlier refused calls left the first set in place.
  json::Value many = json::Value::array();
  for (int i = 0; i < 33; ++i)
    many.push_back({{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"radius", 0}});
  EXPECT_FALSE(call("main", "window.set_panels", {{"panels", many}}));
  EXPECT_EQ(app_.window_panels("main").size(), 2u);
  // Only the bar draws panels.
  EXPECT_FALSE(call("settings", "window.set_panels", {{"panels", json::Value::array()}}));
}

TEST_F(ShellOperations, TheLoginItemIsSwitchedFromTheSettingsWindowOnly) {
  // The test keeps its own reference so that it can make the installed item fail and read the
  // calls it received.
  auto item = std::make_shared<platform::login_item::MemoryLoginItem>();
  platform::login_item::install(item);
  EXPECT_EQ(*call("settings", "autostart.is_enabled"), false);
  EXPECT_EQ(*call("settings", "autostart.enable"), nullptr);
  EXPECT_EQ(*call("settings", "autostart.is_enabled"), true);
  EXPECT_EQ(*call("settings", "autostart.disable"), nullptr);
  EXPECT_EQ(*call("settings", "autostart.is_enabled"), false);
  for (const char* window : {"main", "update"}) {
    EXPECT_FALSE(call(window, "autostart.enable")) << window;
  }
  // The item's own error text reaches the page unchanged. The failed attempt still counts as a
  // call, hence the third entry below, while the refused windows and the is_enabled queries add
  // none.
  item->failure = "read-only home";
  EXPECT_EQ(call("settings", "autostart.enable").error(), "read-only home");
  EXPECT_EQ(item->calls(), (std::vector<std::string>{"enable", "disable", "enable"}));
  platform::login_item::install(nullptr);
}

TEST_F(ShellOperations, TheChooserAnswersNullWhenCancelledAndThePathsWhenChosen) {
  using platform::dialog::ChosenPaths;
  using platform::dialog::ScriptedFileChooser;
  // Installs a fresh chooser for each use, so its request list starts empty and can be checked on
  // its own.
  const auto chooser = [](std::expected<ChosenPaths, std::string> answer) {
    auto scripted = std::make_shared<ScriptedFileChooser>(std::move(answer));
    platform::dialog::install_file_chooser(scripted);
    return scripted;
  };
  // The JSON library reads a braced list as an object when every element is a pair led by a
  // string, and otherwise as an array. So filters is an array with one object, and extensions
  // stays an array of two strings.
  const json::Value models = {{"directory", false},
                              {"multiple", false},
                              {"title", "Model"},
                              {"defaultPath", "/srv/models"},
                              {"filters", {{{"name", "GGUF"}, {"extensions", {"gguf", "bin"}}}}}};
  struct Case {
    std::expected<ChosenPaths, std::string> chosen;
    json::Value args;
    std::expected<json::Value, std::string> answer;
  };
  // No chosen path gives null, one path without multiple gives a plain string, multiple gives a
  // list, and the chooser's failure comes through as the error text.
  const std::vector<Case> cases{
      {ChosenPaths{}, json::Value::object(), json::Value(nullptr)},
      {ChosenPaths{{"/srv/models/a.gguf"}}, models, json::Value("/srv/models/a.gguf")},
      {ChosenPaths{{"/a", "/b"}}, {{"multiple", true}}, json::Value::parse(R"(["/a","/b"])")},
      {std::unexpected(std::string("no display")),
       {{"directory", true}},
       std::unexpected(std::string("no display"))},
  };
  for (const auto& c : cases) {
    auto scripted = chooser(c.chosen);
    EXPECT_EQ(call("settings", "dialog.open", c.args), c.answer) << c.args.dump();
    ASSERT_EQ(scripted->requests().size(), 1u);
    EXPECT_EQ(scripted->requests()[0].window, "settings");
  }
  auto scripted = chooser(ChosenPaths{});
  ASSERT_TRUE(call("settings", "dialog.open", models));
  const platform::dialog::FileChoice expected{
      .directory = false,
      .multiple = false,
      .title = "Model",
      .default_path = "/srv/models",
      .filters = {{.name = "GGUF", .extensions = {"gguf", "bin"}}}};
  EXPECT_EQ(scripted->requests().at(0).choice, expected);

  // Only the settings window holds the grant; bad options never reach the chooser.
  scripted = chooser(ChosenPaths{});
  for (const char* window : {"main", "update"}) {
    EXPECT_NE(call(window, "dialog.open").error().find("is not allowed"), std::string::npos);
  }
  // Settings holds the grant, so these calls fail on their options: a wrong type for directory,
  // filters or title, a filter without extensions, and one without a name whose extension is a
  // number.
  for (const auto& bad :
       {json::Value{{"directory", "yes"}}, json::Value{{"filters", "gguf"}},
        json::Value{{"filters", {{{"name", "x"}}}}},
        json::Value{{"filters", {{{"extensions", {1}}}}}}, json::Value{{"title", 3}}}) {
    EXPECT_FALSE(call("settings", "dialog.open", bad)) << bad.dump();
  }
  EXPECT_TRUE(scripted->requests().empty());
  platform::dialog::install_file_chooser(nullptr);
}

// Main holds a grant for tray.new, so the call gets past the grant check and fails with the text
// for an unavailable operation.
TEST_F(ShellOperations, GrantedOperationsThisShellDoesNotOfferSaySo) {
  auto tray = call("main", "tray.new");
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "shell operation tray.new is not available");
}

}  // namespace shell_ops_test
}  // namespace parlix::shell
