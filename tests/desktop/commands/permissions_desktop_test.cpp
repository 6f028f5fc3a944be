// The keyboard permissions on a real X server: granted when the display offers the input and
// test extensions, refused without a display.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "commands/permissions.hpp"
#include "platform/shell/headless.hpp"
#include "support/log_capture.hpp"
#include "support/x_session.hpp"

namespace parlix::commands::permissions {
namespace permissions_desktop_test {

TEST(KeyboardPermissions, AreGrantedOnXvfbAndRefusedWithoutADisplay) {
  assets::EmbeddedAssets assets;
  const auto context = *app_context::build_app_context(assets);
  AppState state;
  shell::HeadlessApp app(context, state);
  {
    parlix::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    // Granted already: the main thread, which would refuse, is never asked.
    app.refuse_requests("", shell::WindowRequest::MainTask, "the event loop has ended");
    parlix::testing::LogCapture log("parlix_lib");
    EXPECT_TRUE(check_input_monitoring_permission());
    EXPECT_TRUE(check_accessibility_permission());
    EXPECT_TRUE(request_input_monitoring_permission(app));
    EXPECT_EQ(log.count("failed to schedule request on main thread"), 0u);
  }
  ::unsetenv("DISPLAY");
  app.refuse_requests("", shell::WindowRequest::MainTask, std::nullopt);
  EXPECT_FALSE(check_input_monitoring_permission());
  EXPECT_FALSE(check_accessibility_permission());
  EXPECT_FALSE(request_input_monitoring_permission(app));
}

// A laptop keyboard without a right Super key: the key is taken off the server's map, as such a
// layout has it, and the recording hotkey's key is reported missing; Alt and Ctrl stay.
TEST(KeyboardMap, AKeyTakenOffTheMapIsReportedForTheHotkeysThatUseIt) {
  parlix::testing::XSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  const std::vector<std::string> specs{"RightCmd", "Cmd+Shift+K", "Ctrl+Alt+Space"};
  using Answer = std::vector<std::vector<std::string>>;
  EXPECT_EQ(unmapped_hotkey_keys(specs), (Answer{{}, {}, {}}));

  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const KeyCode super_r = XKeysymToKeycode(display, XK_Super_R);
  ASSERT_NE(super_r, 0) << "Xvfb's map has a right Super key";
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(display, super_r, 1, &none, 1);
  XSync(display, False);
  XCloseDisplay(display);

  // The left Super key still serves the generic Cmd.
  EXPECT_EQ(unmapped_hotkey_keys(specs), (Answer{{"RightCmd"}, {}, {}}));
}

}  // namespace permissions_desktop_test
}  // namespace parlix::commands::permissions
