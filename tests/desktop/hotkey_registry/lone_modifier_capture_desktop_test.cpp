// A modifier key recorded alone on a private X server, as xdotool presses it: the capture names
// it by its side, and the same key, registered as the recording hotkey and paused for the
// capture, does not start a dictation while it is being recorded.

#include <fmt/format.h>

#include "desktop_fixture.hpp"
#include "hotkey_capture/capture.hpp"
#include "hotkey_capture/session.hpp"
#include "hotkey_registry/registry.hpp"

namespace parlix::hotkey_capture {
namespace lone_modifier_capture_desktop_test {

using hotkey_registry::desktop::eventually;
using hotkey_registry::desktop::no_hotkeys;

struct Row {
  const char* x_key;
  const char* spec;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.spec; }

class LoneModifierCaptureOnX : public hotkey_registry::desktop::HotkeysOnX,
                               public ::testing::WithParamInterface<Row> {
 protected:
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : app_.events().emitted(kCaptureEvent)) out.push_back(e.payload);
    return out;
  }
};

TEST_P(LoneModifierCaptureOnX, IsCapturedByItsSideWhileItsOwnHotkeyStaysQuiet) {
  const Row& row = GetParam();
  auto settings = no_hotkeys();
  settings.recording_hotkey = row.spec;
  store(settings, {});
  hotkey_registry::register_all_hotkeys_from_store(app_, state_);

  ASSERT_TRUE(start(app_, true));
  xdotool({"key", row.x_key});
  const std::string captured = fmt::format(R"({{"label":"{}","spec":"{}","state":"captured"}})",
                                           spec_label(row.spec), row.spec);
  ASSERT_TRUE(eventually([&] {
    const auto all = events();
    return std::find(all.begin(), all.end(), captured) != all.end();
  })) << ::testing::PrintToString(events());
  ASSERT_TRUE(eventually([&] { return !running() && !**state_.hotkeys_paused.lock(); }));
  // Every key event up to here has passed the hotkey tap too.
  client_settle();
  EXPECT_TRUE(flow_->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(BothSides, LoneModifierCaptureOnX,
                         ::testing::Values(Row{"Super_R", "RightCmd"}, Row{"Alt_R", "RightOption"},
                                           Row{"Control_R", "RightControl"},
                                           Row{"Shift_R", "RightShift"}, Row{"Super_L", "LeftCmd"},
                                           Row{"Alt_L", "LeftOption"},
                                           Row{"Control_L", "LeftControl"},
                                           Row{"Shift_L", "LeftShift"}),
                         [](const auto& info) { return std::string(info.param.spec); });

}  // namespace lone_modifier_capture_desktop_test
}  // namespace parlix::hotkey_capture
