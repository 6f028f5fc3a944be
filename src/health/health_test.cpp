/*
 * Pins the health reports to their exact JSON text and the setters to the number of events they
 * emit. The first three tests need no state: they pass values through the classifier, the writers
 * or the reader and compare the result. The last two use the Health fixture, where every setter
 * call goes to one application state and one recording emitter. Event counts therefore add up
 * through a test, and inserting or moving a setter call shifts the expected numbers after it.
 */
#include "health/health.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "health/test_fixture.hpp"
#include "platform/shell/emitter.hpp"
#include "settings_store/test_support.hpp"
#include "support/json_values.hpp"

namespace parlix::health {
namespace health_test {

using parlix::testing::compact;
using parlix::testing::value_of;

using health_test_support::Health;

TEST(HotkeyStatus, ARegistrationErrorIsClassifiedByItsText) {
  struct Case {
    std::string_view message;
    std::string_view json;
  };
  // The braced list becomes an initializer_list only if its elements share one type, so each entry
  // spells out Case.
  for (
      const auto& [message, json] : {
          // The cases mark the edges of the matching: lower-case "input monitoring" misses the
          // case-sensitive search and falls through to invalid, while "ALREADY Registered" is
          // still a conflict and keeps its letter case in the detail.
          Case{
              "Cmd+K requires Input Monitoring permission",
              R"({"status":"permissionDenied","permission":"inputMonitoring","recovery":{"kind":"grantPermission","permission":"inputMonitoring"}})"},
          Case{
              "Hotkey 'RightCmd' requires keyboard monitoring (an X11 session with XInput 2.2)",
              R"({"status":"permissionDenied","permission":"inputMonitoring","recovery":{"kind":"grantPermission","permission":"inputMonitoring"}})"},
          Case{
              "requires input monitoring permission",
              R"({"status":"invalid","detail":"requires input monitoring permission","recovery":{"kind":"resetToDefault"}})"},
          Case{
              "Hotkey Cmd+K is ALREADY Registered",
              R"({"status":"conflict","detail":"Hotkey Cmd+K is ALREADY Registered","recovery":{"kind":"openHotkeySettings"}})"},
          Case{"", R"({"status":"invalid","detail":"","recovery":{"kind":"resetToDefault"}})"},
      }) {
    EXPECT_EQ(compact(to_json(HotkeyStatus::from_registration_error(message))), json) << message;
  }
  // The classifier handles failures only and never yields this variant, so it is built by hand. It
  // has neither detail nor recovery.
  EXPECT_EQ(compact(to_json(HotkeyStatus{HotkeyRegistered{}})), R"({"status":"registered"})");
}

TEST(HealthJson, SnapshotAndStatusReplyInTheirKeyOrder) {
  // An empty snapshot still writes all three keys.
  EXPECT_EQ(compact(to_json(HealthSnapshot{})),
            R"({"hotkeys":{},"statsCorruption":null,"settingsRecovery":[]})");
  HealthSnapshot snapshot;
  snapshot.hotkeys["recording"] = HotkeyStatus{HotkeyRegistered{}};
  snapshot.stats_corruption = StatsCorruption{"llm_stats", "/d/llm_stats.json.corrupted", 7};
  snapshot.settings_recovery = {
      settings_store::SectionRecovery{settings_store::RecoveryUnreadable{"denied"}, "settings", 9}};
  // The adjacent raw strings join into one, so the comparison covers the key order and the absence
  // of spaces as well as the values.
  EXPECT_EQ(
      compact(to_json(snapshot)),
      R"({"hotkeys":{"recording":{"status":"registered"}},)"
      R"("statsCorruption":{"source":"llm_stats","backupPath":"/d/llm_stats.json.corrupted","detectedAt":7},)"
      R"("settingsRecovery":[{"source":"settings","reason":{"reason":"unreadable","detail":"denied"},"detectedAt":9}]})");

  EXPECT_EQ(compact(to_json(stt_status(false, std::nullopt))),
            R"({"loaded":false,"sttEngineVersion":"CrispASR","device":null})");
  // The runtime's engine text replaces the default name as a whole. It comes from
  // msg::SttRuntime::crispasr, so a change to that text has to be repeated here.
  EXPECT_EQ(compact(to_json(stt_status(true, msg::SttRuntime::crispasr(msg::SttDevice::Cpu, "")))),
            R"({"loaded":true,"sttEngineVersion":"CrispASR ca-0.8.49.1","device":"cpu"})");
}

TEST(PermissionKind, ReadsTheNameAloneOrAsANullTaggedObject) {
  struct Case {
    std::string_view json;
    // Holds one of three things: the name expected on success, a full error message starting with
    // "unknown", or "(error)" when only the failure matters and not its wording.
    std::string outcome;
  };
  for (const auto& [json, outcome] : {
           // The object form takes nothing but null as its value, so {"microphone": 1} fails
           // although the name is known.
           Case{R"("inputMonitoring")", "inputMonitoring"},
           Case{R"({"accessibility": null})", "accessibility"},
           Case{R"("camera")",
                "unknown variant `camera`, expected one of `microphone`, `inputMonitoring`, "
                "`accessibility`"},
           Case{"3", "(error)"},
           Case{R"({"microphone": 1})", "(error)"},
       }) {
    auto kind = read_permission_kind(value_of(json));
    if (outcome == "(error)") {
      EXPECT_FALSE(kind) << json;
    } else if (outcome.starts_with("unknown")) {
      // ASSERT rather than EXPECT: it leaves the test before error() is read from a result that
      // holds a value. The success branch guards `*kind` in the same way.
      ASSERT_FALSE(kind) << json;
      EXPECT_EQ(kind.error().message, outcome);
    } else {
      ASSERT_TRUE(kind) << json << ": " << kind.error().message;
      EXPECT_EQ(json_text(*kind), outcome);
    }
  }
  std::vector<std::string_view> names;
  for (auto kind : required_permissions()) names.push_back(json_text(kind));
  // The order differs from the enum's, where inputMonitoring comes second, so a list built by
  // walking the enumerators would fail here.
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"microphone", "accessibility", "inputMonitoring"}));
}

TEST_F(Health, SettersEmitOnlyWhenSomethingChanged) {
  const auto conflict = HotkeyStatus::from_registration_error("already registered");
  set_hotkey_status(emitter_, state_, "recording", conflict);
  // Equal to the stored status, so the count stays at 1.
  set_hotkey_status(emitter_, state_, "recording", conflict);
  EXPECT_EQ(changes(), 1u);
  // Another recovery is another status.
  set_hotkey_status(emitter_, state_, "recording",
                    HotkeyStatus{HotkeyConflict{"already registered", ResetToDefault{}}});
  // Equality is checked per role, so a status already held by another role is still news for
  // "settings". The changed recovery above made the count 2, this makes it 3.
  set_hotkey_status(emitter_, state_, "settings", conflict);
  EXPECT_EQ(changes(), 3u);

  // The slot starts without a corruption, so clearing it changes nothing.
  set_stats_corruption(emitter_, state_, std::nullopt);
  EXPECT_EQ(changes(), 3u);
  const StatsCorruption corruption{"recording_stats", "/b", 1};
  set_stats_corruption(emitter_, state_, corruption);
  set_stats_corruption(emitter_, state_, corruption);
  // Only the time differs, yet that is enough. The first corruption raised the count to 4, its
  // repeat added nothing, and this one makes it 5.
  set_stats_corruption(emitter_, state_, StatsCorruption{"recording_stats", "/b", 2});
  EXPECT_EQ(changes(), 5u);

  const std::vector<settings_store::SectionRecovery> recovery = {
      {settings_store::RecoveryCorrupted{""}, "onboarding", 3}};
  // The list starts empty, so this call is silent; of the next two only the first emits, which
  // gives 6.
  set_settings_recovery(emitter_, state_, {});
  set_settings_recovery(emitter_, state_, recovery);
  set_settings_recovery(emitter_, state_, recovery);
  EXPECT_EQ(changes(), 6u);
  for (const auto& e : emitter_.emitted()) EXPECT_EQ(e.payload, "null");

  const auto snapshot = get_health_snapshot(state_).value();
  // Three hotkey events but two entries: the second "recording" status replaced the first.
  EXPECT_EQ(snapshot.hotkeys.size(), 2u);
  EXPECT_EQ(snapshot.stats_corruption, (StatsCorruption{"recording_stats", "/b", 2}));
  EXPECT_EQ(snapshot.settings_recovery, recovery);
}

TEST_F(Health, APoisonedSlotDropsUpdatesAndTheQueryReportsIt) {
  // Has to exist before the setters run, since it collects the warnings they log.
  settings_store::testing::LogCapture log;
  // The fixture throws while holding the slot's guard; after that, each lock attempt below returns
  // an error.
  poison();
  set_hotkey_status(emitter_, state_, "recording", HotkeyStatus{HotkeyRegistered{}});
  set_stats_corruption(emitter_, state_, StatsCorruption{"llm_stats", "", 1});
  set_settings_recovery(emitter_, state_, {{settings_store::RecoveryCorrupted{""}, "x", 1}});
  EXPECT_EQ(changes(), 0u);
  const std::string error = "State lock failed: недоступно health snapshot";
  // One warning per dropped update, in call order; only the hotkey warning names what it was for,
  // its role.
  EXPECT_EQ(log.warnings(),
            (std::vector<std::string>{
                "health: state lock unavailable, dropping update for 'recording': " + error,
                "health: state lock unavailable, dropping stats-corruption update: " + error,
                "health: state lock unavailable, dropping settings-recovery update: " + error}));

  // The query hands back the lock error itself, the same text the warnings end with, instead of an
  // empty snapshot.
  auto snapshot = get_health_snapshot(state_);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().display(), error);
}

}  // namespace health_test
}  // namespace parlix::health
