#include "platform/shell/headless.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"

namespace parlix::shell {
namespace headless_test {

class HeadlessShell : public ::testing::Test {
 protected:
  HeadlessShell() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {}

  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  HeadlessApp app_;
};

TEST_F(HeadlessShell, ConfiguredWindowsStartHiddenAndCentredOnThePrimaryMonitor) {
  ASSERT_TRUE(app_.create_configured_windows());
  EXPECT_EQ(app_.window_labels(), (std::vector<std::string>{"settings", "update"}));
  auto settings = app_.window_state("settings");
  auto update = app_.window_state("update");
  ASSERT_TRUE(settings && update);
  EXPECT_FALSE(settings->visible);
  EXPECT_FALSE(update->visible);
  EXPECT_EQ(settings->position, (Point{200, 0}));
  EXPECT_EQ(update->position, (Point{360, 140}));
  EXPECT_EQ(settings->size, (Size{880, 800}));
  EXPECT_EQ(settings->url, "parlix://localhost/settings");
  EXPECT_EQ(update->title, "Parlix Update");
  EXPECT_FALSE(settings->decorated);
  EXPECT_TRUE(settings->skip_taskbar);
}

TEST_F(HeadlessShell, RecordsWindowActionsInOrderAndRefusesUnknownWindows) {
  ASSERT_TRUE(app_.create_configured_windows());
  ASSERT_TRUE(app_.show_window("settings"));
  ASSERT_TRUE(app_.focus_window("settings"));
  ASSERT_TRUE(app_.set_window_position("update", Point{10, 20}));
  ASSERT_TRUE(app_.hide_window("settings"));
  ASSERT_TRUE(app_.close_window("update"));
  EXPECT_EQ(app_.calls(), (std::vector<std::string>{
                              "create settings", "create update", "show settings", "focus settings",
                              "move update 10,20", "hide settings", "close update"}));
  EXPECT_FALSE(app_.has_window("update"));
  auto missing = app_.show_window("update");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "window `update` not found");
  EXPECT_FALSE(app_.create_window(*app_context::find_window(context_.config, "settings")));
}

TEST_F(HeadlessShell, InjectedFailuresReachEveryWindowOperation) {
  ASSERT_TRUE(app_.create_configured_windows());
  app_.fail_windows_with("window system gone");
  EXPECT_EQ(app_.show_window("settings").error(), "window system gone");
  EXPECT_EQ(app_.window_state("settings").error(), "window system gone");
  app_.fail_windows_with(std::nullopt);
  EXPECT_TRUE(app_.show_window("settings"));
}

TEST_F(HeadlessShell, CentresOnTheMonitorTheWindowIsOn) {
  app_.set_monitors({Monitor{"left", {0, 0, 1280, 800}, {0, 0, 1280, 800}, 1, true},
                     Monitor{"right", {1280, 0, 1920, 1080}, {1280, 0, 1920, 1040}, 2, false}});
  ASSERT_TRUE(app_.create_configured_windows());
  ASSERT_TRUE(app_.set_window_position("update", Point{1500, 100}));
  ASSERT_TRUE(app_.center_window("update"));
  EXPECT_EQ(app_.window_state("update")->position, (Point{1280 + 680, 280}));
  app_.set_cursor(Point{1300, 10});
  EXPECT_EQ(app_.monitor_at_cursor()->value().name, "right");
  app_.set_cursor(Point{-5, 10});
  EXPECT_FALSE(app_.monitor_at_cursor()->has_value());
}

TEST_F(HeadlessShell, EventsAreRecordedAndTargetsMustExist) {
  ASSERT_TRUE(app_.create_configured_windows());
  ASSERT_TRUE(app_.emit_json("flow-changed", json::Value({{"phase", "idle"}})));
  ASSERT_TRUE(app_.emit_json_to("settings", "settings-visibility", json::Value(true)));
  EXPECT_FALSE(app_.emit_json_to("main", "settings-visibility", json::Value(true)));
  EXPECT_FALSE(app_.emit_json("bad name", json::Value(nullptr)));
  EXPECT_EQ(app_.events().emitted(), (std::vector<RecordingEmitter::Emitted>{
                                         {std::nullopt, "flow-changed", R"({"phase":"idle"})"},
                                         {"settings", "settings-visibility", "true"}}));
}

TEST_F(HeadlessShell, OpensOnlyHttpsAddresses) {
  EXPECT_TRUE(app_.open_url("https://example.test/a"));
  EXPECT_FALSE(app_.open_url("http://example.test/a"));
  EXPECT_EQ(app_.opened_urls(), (std::vector<std::string>{"https://example.test/a"}));
}

TEST(RecordingEmitterDouble, FailsWhenToldAndKeepsNothingOfFailedEmits) {
  RecordingEmitter emitter;
  emitter.fail_with("shell gone");
  auto failed = emitter.emit_json("x", json::Value(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "shell gone");
  emitter.fail_with(std::nullopt);
  ASSERT_TRUE(emitter.emit_json("x", json::Value(2)));
  ASSERT_TRUE(emitter.emit_json("y", json::Value(3)));
  EXPECT_EQ(emitter.emitted("x").size(), 1u);
  EXPECT_EQ(emitter.emitted("x").front().payload, "2");
  emitter.clear();
  EXPECT_TRUE(emitter.emitted().empty());
}

TEST(EventNames, AllowTheNamesTheApplicationUses) {
  for (std::string_view name :
       {"flow-changed", "log://log", "update-refresh-requested", "a_b:C9"}) {
    EXPECT_TRUE(valid_event_name(name)) << name;
  }
  for (std::string_view name : {"", "a b", "x'", "é", "a\nb"}) {
    EXPECT_FALSE(valid_event_name(name)) << name;
  }
  EXPECT_FALSE(valid_event_name(std::string(257, 'a')));
}

}  // namespace headless_test
}  // namespace parlix::shell
