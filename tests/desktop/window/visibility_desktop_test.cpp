// The record bar's size and visibility and the settings window on a private X server with
// openbox: a growing bar keeps its line, a hide for output saves the bar and unmaps it, the wait
// for the focus to leave, and the settings window opened, closed and announced.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapters/adapters.hpp"
#include "support/text_fixture.hpp"
#include "window_desktop_fixture.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace parlix::window::desktop {
namespace visibility_desktop_test {

using record_bar_placement::PlacementVersion;
using record_bar_placement::RecordBarMode;
using record_bar_placement::RecordBarPlacement;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The X session's front application, counting the queries.
class CountingFront final : public adapters::PlatformLike {
 public:
  std::string get_frontmost_app() const override { return platform_.get_frontmost_app(); }
  adapters::AppTarget get_frontmost_target() const override {
    ++queries;
    return platform_.get_frontmost_target();
  }
  void cg_copy() const override {}
  std::expected<std::optional<adapters::PrimaryRestore>, std::string> cg_paste() const override {
    return std::nullopt;
  }
  bool check_accessibility() const override { return true; }
  bool request_accessibility() const override { return true; }
  bool secure_input_active() const override { return false; }
  std::uint64_t modifier_flags() const override { return 0; }
  std::expected<std::vector<std::uint32_t>, std::string> keys_down() const override {
    return std::vector<std::uint32_t>{};
  }
  std::expected<std::optional<std::string>, std::string> front_selection_text() const override {
    return std::nullopt;
  }
  mutable std::atomic<int> queries{0};

 private:
  adapters::ShellPlatform platform_;
};

// Another client watching what one window asks of the window manager and its unmapping, in the
// order the X server delivers them. A state request is a client message to the root window, and
// every client listening there for structure changes hears it as well.
class StateWatch {
 public:
  explicit StateWatch(std::uint64_t window) : window_(static_cast<Window>(window)) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSelectInput(display_, window_, StructureNotifyMask);
    XSync(display_, False);
  }
  ~StateWatch() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  StateWatch(const StateWatch&) = delete;
  StateWatch& operator=(const StateWatch&) = delete;

  // "skip-taskbar true|false" for each request about the taskbar entry, "unmap" for the
  // unmapping.
  std::vector<std::string> events() {
    if (display_ == nullptr) return seen_;
    const Atom state = XInternAtom(display_, "_NET_WM_STATE", False);
    const Atom skip = XInternAtom(display_, "_NET_WM_STATE_SKIP_TASKBAR", False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == UnmapNotify && event.xunmap.window == window_) {
        seen_.push_back("unmap");
      } else if (event.type == ClientMessage && event.xclient.window == window_ &&
                 event.xclient.message_type == state &&
                 (static_cast<Atom>(event.xclient.data.l[1]) == skip ||
                  static_cast<Atom>(event.xclient.data.l[2]) == skip)) {
        seen_.push_back(std::string("skip-taskbar ") +
                        (event.xclient.data.l[0] == 1 ? "true" : "false"));
      }
    }
    return seen_;
  }

 private:
  Display* display_ = nullptr;
  Window window_;
  std::vector<std::string> seen_;
};

class VisibilityOnX : public WindowOnX {
 protected:
  std::vector<bool> visibility_reports() {
    std::vector<bool> out;
    for (const auto& v : reports_of("settings", "settings-visibility"))
      out.push_back(v.get<bool>());
    return out;
  }
  std::uint64_t settings_window() { return *shell_->native_window_id("settings"); }
};

TEST_F(VisibilityOnX, AFreeBarGrowingKeepsItsCentreLineAndABottomBarStaysSnapped) {
  create_bar();
  set_placement(RecordBarPlacement{PlacementVersion::PhysicalV1, RecordBarMode::Free, 300, 200,
                                   std::nullopt});
  position_main_window(*shell_);
  show_bar_at(shell::Point{300, 200});

  resize_bar_window(*shell_, 375, 300, 90, 45);
  ASSERT_TRUE(until([&] {
    return output_of("xwininfo -id " + hex(bar_)).find("Height: 300") != std::string::npos;
  }));
  pump(300ms);
  EXPECT_EQ(x_position(bar_), (shell::Point{300, 200}));

  set_placement(RecordBarPlacement::bottom_default());
  resize_bar_window(*shell_, 375, 90, std::nullopt, std::nullopt);
  // 1280 x 800: the bottom place of a 90 high bar is 200 above the bottom edge.
  ASSERT_TRUE(until([&] { return x_position(bar_) == shell::Point{452, 510}; }));
  resize_bar_window(*shell_, 375, 300, 90, 255);
  // The bar's centre stays on 555, the taller window grows upward around it.
  ASSERT_TRUE(until([&] { return x_position(bar_) == shell::Point{452, 300}; }));
  EXPECT_TRUE(log_.has("[record-bar] move reason=resize-reapply-semantic target=(452, 300)"));
}

TEST_F(VisibilityOnX, AHideForOutputDuringADragSavesTheBarUnmapsItAndReleasesEscape) {
  create_bar();
  show_bar_at(shell::Point{300, 200});
  ASSERT_TRUE(**state_.escape_shortcut.lock());
  xdotool({"mousemove", "--sync", "320", "230"});
  xdotool({"mousedown", "1"});
  ASSERT_TRUE(begin_record_bar_drag(*shell_));
  xdotool({"mousemove", "--sync", "360", "260"});
  ASSERT_TRUE(until([&] { return x_position(bar_) == shell::Point{340, 230}; }));

  ASSERT_TRUE(hide_main_window_for_output(*shell_, state_));
  ASSERT_TRUE(until([&] { return !mapped(bar_); }));
  xdotool({"mouseup", "1"});
  EXPECT_FALSE(**state_.escape_shortcut.lock());
  EXPECT_TRUE(log_.has("[record-bar] persist.success reason=hide-output"));
  // The bar's centre where the drag left it.
  EXPECT_EQ(stored_placement(), (RecordBarPlacement{PlacementVersion::PhysicalV2,
                                                    RecordBarMode::Free, 527, 275, std::nullopt}));
}

TEST_F(VisibilityOnX, TheFocusWaitEndsAtOnceForAnotherApplicationAndGivesUpForOurs) {
  parlix::testing::TextFixture fixture;
  ASSERT_TRUE(fixture.start({}));
  const CountingFront front;
  ASSERT_TRUE(until([&] { return active_window() != 0; }));
  EXPECT_FALSE(overlay_is_frontmost(front));
  front.queries = 0;
  await_overlay_focus_release(front);
  EXPECT_EQ(front.queries.load(), 1);
  EXPECT_THAT(log_.warnings(), IsEmpty());

  open_settings_window(*shell_);
  ASSERT_TRUE(until([&] { return mapped(settings_window()); }));
  // In front by the user's hand: the window manager may not hand the focus over by itself
  // while the fixture holds it.
  xdotool({"windowactivate", "--sync", hex(settings_window())});
  ASSERT_TRUE(until([&] { return active_window() == settings_window(); }));
  EXPECT_TRUE(overlay_is_frontmost(front));
  const auto started = std::chrono::steady_clock::now();
  await_overlay_focus_release(front);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_THAT(log_.warnings(), Contains("overlay still frontmost after 200 ms;" +
                                        std::string(18, ' ') + "dispatching paste anyway"));
}

TEST_F(VisibilityOnX, OpeningTheSettingsMapsAndFocusesItAndSaysSoOnce) {
  ASSERT_TRUE(until([&] { return reported("settings", "ready"); }));
  open_settings_window(*shell_);
  ASSERT_TRUE(
      until([&] { return mapped(settings_window()) && active_window() == settings_window(); }));
  ASSERT_TRUE(until([&] { return !visibility_reports().empty(); }));
  pump(300ms);
  EXPECT_THAT(visibility_reports(), ElementsAre(true));
  EXPECT_THAT(xprop(settings_window()), Not(::testing::HasSubstr("_NET_WM_STATE_SKIP_TASKBAR")));
}

TEST_F(VisibilityOnX, ARefusedShowOfTheSettingsIsNotAnnounced) {
  ASSERT_TRUE(until([&] { return reported("settings", "ready"); }));
  shell_->refuse_requests("settings", shell::WindowRequest::Show, "no show");
  open_settings_window(*shell_);
  pump(500ms);
  // The focus request still goes out, and on X it maps the window: only the event stays away.
  EXPECT_THAT(visibility_reports(), IsEmpty());
  EXPECT_THAT(log_.errors(), Contains("open_settings_window: show failed: no show"));

  ASSERT_TRUE(shell_->close_window("settings"));
  ASSERT_TRUE(until([&] { return !shell_->has_window("settings"); }));
  open_settings_window(*shell_);
  EXPECT_THAT(log_.errors(), Contains("open_settings_window: settings window not found"));
}

TEST_F(VisibilityOnX, ClosingTheSettingsHidesItsTaskbarEntryBeforeTheUnmap) {
  write_settings(json::Value{{"hideFromDock", true}});
  ASSERT_TRUE(until([&] { return reported("settings", "ready"); }));
  open_settings_window(*shell_);
  // Apart, so that a failure says whether the map or the page's report stayed away.
  ASSERT_TRUE(until([&] { return mapped(settings_window()); }));
  ASSERT_TRUE(until([&] { return !visibility_reports().empty(); }));
  StateWatch watch(settings_window());

  ASSERT_TRUE(close_settings(*shell_, state_));

  ASSERT_TRUE(until([&] {
    const auto seen = watch.events();
    return std::find(seen.begin(), seen.end(), "unmap") != seen.end();
  }));
  const auto seen = watch.events();
  const auto skipped = std::find(seen.begin(), seen.end(), "skip-taskbar true");
  const auto unmapped = std::find(seen.begin(), seen.end(), "unmap");
  ASSERT_NE(skipped, seen.end()) << ::testing::PrintToString(seen);
  EXPECT_LT(skipped, unmapped) << ::testing::PrintToString(seen);
  // The window manager forgets a withdrawn window's state; the window keeps the hint for its
  // next map.
  EXPECT_TRUE(shell_->window_state("settings")->skip_taskbar);
  ASSERT_TRUE(until([&] { return visibility_reports().size() == 2; }));
  EXPECT_THAT(visibility_reports(), ElementsAre(true, false));
}

TEST_F(VisibilityOnX, ARefusedHideOfTheSettingsAnswersTheShellsTextAndSaysNothing) {
  ASSERT_TRUE(until([&] { return reported("settings", "ready"); }));
  open_settings_window(*shell_);
  ASSERT_TRUE(until([&] { return !visibility_reports().empty(); }));
  shell_->refuse_requests("settings", shell::WindowRequest::Hide, "no hide");
  const auto refused = close_settings(*shell_, state_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Не удалось скрыть окно настроек: no hide");
  pump(500ms);
  EXPECT_THAT(visibility_reports(), ElementsAre(true));
  EXPECT_TRUE(mapped(settings_window()));
}

}  // namespace visibility_desktop_test
}  // namespace parlix::window::desktop
