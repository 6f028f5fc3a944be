#include "platform/shell/headless.hpp"

#include <fmt/format.h>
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

TEST_F(HeadlessShell, ARefusedRequestFailsUntilItIsAllowedAgain) {
  ASSERT_TRUE(app_.create_configured_windows());
  app_.refuse_requests("settings", WindowRequest::Show, "no show");
  EXPECT_EQ(app_.show_window("settings").error(), "no show");
  EXPECT_EQ(app_.show_without_activation("settings").error(), "no show");
  EXPECT_TRUE(app_.show_window("update"));
  EXPECT_TRUE(app_.hide_window("settings"));
  // The main-thread queue is no window's: any label refuses it.
  app_.refuse_requests("", WindowRequest::MainTask, "no loop");
  EXPECT_EQ(app_.run_on_main([] {}).error(), "no loop");
  app_.refuse_requests("settings", WindowRequest::Show, std::nullopt);
  app_.refuse_requests("", WindowRequest::MainTask, std::nullopt);
  EXPECT_TRUE(app_.show_window("settings"));
  EXPECT_TRUE(app_.run_on_main([] {}));
}

TEST_F(HeadlessShell, ListenersHearMovesTheReleaseAndTheEnd) {
  ASSERT_TRUE(app_.create_configured_windows());
  std::vector<std::string> heard;
  const auto id = app_.add_window_listener("update", [&](const WindowEvent& e) {
    switch (e.kind) {
      case WindowEvent::Kind::Moved:
        heard.push_back(fmt::format("moved {},{}", e.position.x, e.position.y));
        break;
      case WindowEvent::Kind::PrimaryButtonReleased:
        heard.push_back("released");
        break;
      case WindowEvent::Kind::Destroyed:
        heard.push_back("destroyed");
        break;
    }
  });
  ASSERT_TRUE(id);
  ASSERT_TRUE(app_.set_window_position("update", Point{10, 20}));
  // Where it is already: no event.
  ASSERT_TRUE(app_.set_window_position("update", Point{10, 20}));
  ASSERT_TRUE(app_.move_by_user("update", Point{30, 40}));
  app_.press_primary_button();
  app_.release_primary_button("update");
  ASSERT_TRUE(app_.close_window("update"));
  EXPECT_EQ(heard,
            (std::vector<std::string>{"moved 10,20", "moved 30,40", "released", "destroyed"}));
  EXPECT_FALSE(app_.add_window_listener("update", [](const WindowEvent&) {}));

  const auto other = app_.add_window_listener(
      "settings", [&](const WindowEvent&) { heard.push_back("settings"); });
  ASSERT_TRUE(other);
  app_.remove_window_listener(*other);
  EXPECT_EQ(app_.listener_count("settings"), 0u);
}

TEST_F(HeadlessShell, TheOverlaySetUpAndTheShapeAreRecorded) {
  ASSERT_TRUE(app_.create_configured_windows());
  const auto id = app_.native_window_id("settings");
  ASSERT_TRUE(id);
  EXPECT_NE(*id, *app_.native_window_id("update"));
  EXPECT_EQ(app_.native_window_id("settings"), id);
  ASSERT_TRUE(app_.set_overlay("settings"));
  ASSERT_TRUE(app_.show_without_activation("settings"));
  const auto state = app_.overlay_state("settings");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->mapped && state->above && state->sticky && state->skip_taskbar &&
              state->skip_pager);
  EXPECT_EQ(state->on_current_desktop, true);
  EXPECT_FALSE(app_.window_state("settings")->focused);
  ASSERT_TRUE(app_.set_corner_radius("settings", 12));
  EXPECT_EQ(app_.corner_radius("settings"), 12);
  EXPECT_EQ(app_.calls(),
            (std::vector<std::string>{"create settings", "create update", "overlay settings",
                                      "show-inactive settings", "round settings 12"}));
}

TEST_F(HeadlessShell, ThePointerIsReadInPhysicalPixels) {
  app_.set_scale_factor(2);
  app_.set_cursor(Point{10.5, 20});
  app_.press_primary_button();
  const auto pointer = app_.open_pointer_reader();
  EXPECT_EQ(pointer->read(), (PointerReader::Sample{true, 21, 40}));
  app_.refuse_requests("", WindowRequest::Cursor, "no pointer");
  EXPECT_FALSE(pointer->read());
  EXPECT_EQ(to_physical(10.5, 2), 21);
  EXPECT_EQ(to_logical(21, 2), 10.5);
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
