/*
 * Checks the accelerator texts and how the X11 plugin fails when no display can be opened; no X
 * server is needed.
 */
#include "platform/global_shortcut/global_shortcut.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/global_shortcut/x11_global_shortcut.hpp"

namespace parlix::platform::global_shortcut {
namespace global_shortcut_test {

hotkey::Shortcut shortcut(std::string_view text) { return *hotkey::parse_shortcut(text); }

TEST(GlobalShortcut, DisplayNamesTheModifiersInAFixedOrderThenTheKey) {
  // The input lists the modifiers backwards; display() tests their bits in its own order, and Cmd
  // comes out as Super.
  EXPECT_EQ(display(shortcut("Cmd+Shift+Alt+Ctrl+K")), "Ctrl+Alt+Shift+Super+K");
  EXPECT_EQ(display(shortcut("option+arrowleft")), "Alt+ArrowLeft");
  EXPECT_EQ(display(shortcut("Esc")), "Escape");
  EXPECT_EQ(already_registered(shortcut("Control+K")), "HotKey already registered: Ctrl+K");
}

TEST(GlobalShortcut, WithoutAnXDisplayNothingRegistersAndNothingBreaks) {
  ::unsetenv("DISPLAY");
  auto plugin = make_x11_global_shortcut();
  const auto k = shortcut("Ctrl+K");

  auto registered = plugin->register_shortcut(k, [](const ShortcutEvent&) {});

  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "cannot open X display \"\"");
  EXPECT_FALSE(plugin->is_registered(k));
  // The failed connect left no core in the plugin, so unregister answers from that alone, without
  // touching X.
  EXPECT_EQ(plugin->unregister(k).error(), not_registered(k));
}

}  // namespace global_shortcut_test
}  // namespace parlix::platform::global_shortcut
