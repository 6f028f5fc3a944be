// The record bar's monitor fixtures as GDK reports them on a private X server with openbox.
#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "support/x_session.hpp"
#include "window/monitor_fixtures.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace parlix::window {
namespace monitor_fixtures_desktop_test {

using namespace std::chrono_literals;
using record_bar_placement::MonitorFixtures;
using record_bar_placement::PhysicalRect;

constexpr auto kPatience = 30s;

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// A dock window of another client that reserves `height` pixels at the top of the screen, as
// a panel does; the window manager takes them off the work area.
class TopPanel {
 public:
  TopPanel(int width, int height) : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    window_ = XCreateSimpleWindow(d, root, 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, 0, 0);
    const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
    // left, right, top, bottom, then the start and end of each along its edge.
    const std::array<long, 12> strut = {0, 0, height, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
    XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut.data()),
                    static_cast<int>(strut.size()));
    XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut.data()), 4);
    XMapWindow(d, window_);
    XFlush(d);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  std::unique_ptr<Display, DisplayCloser> display_;
  Window window_ = 0;
};

class MonitorFixturesOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    auto context = app_context::build_app_context(assets_);
    ASSERT_TRUE(context) << context.error();
    context_ = std::move(*context);
    shell::ShellOptions options;
    options.log_stream = false;
    auto shell = shell::GtkShell::create(context_, state_, std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
  }
  void TearDown() override { shell_.reset(); }

  void open_bar(double x, double y, bool visible = true) {
    app_context::WindowConfig bar;
    bar.label = "main";
    bar.url = "/";
    bar.title = "Parlix placement test";
    bar.width = 375;
    bar.height = 90;
    bar.x = x;
    bar.y = y;
    bar.resizable = false;
    bar.decorations = false;
    bar.focus = false;
    bar.visible = visible;
    ASSERT_TRUE(shell_->create_window(bar));
    if (!visible) return;
    ASSERT_TRUE(shell_->run_until(
        [&] {
          auto s = shell_->window_state("main");
          return s && s->visible && s->position == shell::Point{x, y};
        },
        kPatience));
  }

  std::optional<MonitorFixtures> fixtures() { return available_monitor_fixtures(*shell_, "main"); }

  parlix::testing::XSession x_{parlix::testing::XSession::Options{true, "1024x768x24"}};
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  std::unique_ptr<shell::GtkShell> shell_;
};

TEST_F(MonitorFixturesOnX, TheScreenIsOnePrimaryMonitorAtScaleOne) {
  open_bar(40, 60);
  const auto found = fixtures();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->monitors.size(), 1u);
  const auto& monitor = found->monitors.front();
  // GDK names a monitor by its output's model; Xvfb's one output is called "screen".
  EXPECT_EQ(monitor.name, "screen");
  EXPECT_EQ(monitor.bounds, (PhysicalRect{0, 0, 1024, 768}));
  EXPECT_EQ(monitor.work_area, (PhysicalRect{0, 0, 1024, 768}));
  EXPECT_EQ(monitor.scale_milli, 1000u);
  EXPECT_TRUE(monitor.primary);
  EXPECT_EQ(found->current, 0u);
}

TEST_F(MonitorFixturesOnX, ABarNeverShownIsOnTheMonitorUnderItsCentre) {
  open_bar(40, 60, false);
  auto found = fixtures();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->current, 0u);
  ASSERT_TRUE(shell_->set_window_position("main", shell::Point{3000, 60}));
  ASSERT_TRUE(shell_->run_until(
      [&] {
        found = fixtures();
        return found && !found->current;
      },
      kPatience));
  EXPECT_EQ(found->monitors.size(), 1u);
}

TEST_F(MonitorFixturesOnX, APanelsStrutShrinksTheWorkAreaButNotTheBounds) {
  open_bar(40, 300);
  TopPanel panel(1024, 40);
  ASSERT_TRUE(panel.ok());
  std::optional<MonitorFixtures> found;
  ASSERT_TRUE(shell_->run_until(
      [&] {
        found = fixtures();
        return found && found->monitors.size() == 1 &&
               found->monitors[0].work_area == PhysicalRect{0, 40, 1024, 728};
      },
      kPatience))
      << (found && !found->monitors.empty() ? found->monitors[0].work_area.y : -1);
  // Asked again once the work area has settled: the three queries behind the fixtures may have
  // straddled the change the first time.
  found = fixtures();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->monitors.size(), 1u);
  EXPECT_EQ(found->monitors[0].work_area, (PhysicalRect{0, 40, 1024, 728}));
  EXPECT_EQ(found->monitors[0].bounds, (PhysicalRect{0, 0, 1024, 768}));
  // The primary is still recognised by its new work area, and so is the bar's monitor.
  EXPECT_TRUE(found->monitors[0].primary);
  EXPECT_EQ(found->current, 0u);
}

}  // namespace monitor_fixtures_desktop_test
}  // namespace parlix::window
