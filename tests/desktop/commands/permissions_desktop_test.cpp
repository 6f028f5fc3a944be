// The keyboard permissions on a real X server: granted when the display offers the input and
// test extensions, refused without a display.
#include <cstdlib>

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

}  // namespace permissions_desktop_test
}  // namespace parlix::commands::permissions
