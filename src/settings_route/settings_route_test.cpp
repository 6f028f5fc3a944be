/*
 * Checks the JSON form of settings route targets and of whole routes, the numbering of requests
 * and the slot that holds one pending route. Reader cases parse a text and compare either the
 * target or the exact error message, while writer cases compare compact text, so the order of the
 * keys counts as well. The slot tests store routes and take them back, one of them after a lock
 * holder has thrown.
 */
#include "settings_route/settings_route.hpp"
#include "settings_route/pending.hpp"

#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace parlix::settings_route {
namespace settings_route_test {

using Target = SettingsRouteTarget;

// Takes an ordered value, so the keys come out as the writer put them and the expected strings can
// pin that order.
std::string compact(const json::OrderedValue& v) { return json::dump_compact(v).value(); }

TEST(SettingsRouteTarget, ReaderAcceptsTheFourKindsAndRefusesEverythingElseWithTheReaderTexts) {
  struct Case {
    std::string_view text;
    // A Target means that the text must be read as that target; a string is the whole error
    // message it must fail with.
    std::variant<Target, std::string> expected;
  };
  // An array stands for the kind followed by its content: ["sttModel"] is read, [] lacks its kind,
  // and ["provider","openai"] fails because the provider variant is not read from a sequence.
  // Kinds are case sensitive, so "Permissions" is an unknown variant.
  const Case cases[] = {
      {R"({"kind":"permissions"})", Target::Permissions()},
      {R"({"kind":"sttModel"})", Target::SttModel()},
      {R"({"kind":"audioInput","extra":[1,2]})", Target::AudioInput()},
      // A page target ignores a provider id.
      {R"({"providerId":"p1","kind":"permissions"})", Target::Permissions()},
      {R"({"kind":"provider"})", Target::Provider(std::nullopt)},
      {R"({"kind":"provider","providerId":null})", Target::Provider(std::nullopt)},
      {R"({"kind":"provider","providerId":"openai","x":1})", Target::Provider("openai")},
      {R"(["sttModel"])", Target::SttModel()},
      {R"({"kind":"provider","providerId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"models"})",
       "unknown variant `models`, expected one of `permissions`, `sttModel`, `audioInput`, "
       "`provider`"},
      {R"({"kind":"Permissions"})",
       "unknown variant `Permissions`, expected one of `permissions`, `sttModel`, "
       "`audioInput`, `provider`"},
      {R"({"providerId":"p1"})", "missing field `kind`"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"("permissions")",
       "invalid type: string \"permissions\", expected internally tagged enum "
       "SettingsRouteTarget"},
      {"null", "invalid type: null, expected internally tagged enum SettingsRouteTarget"},
      {"7", "invalid type: integer `7`, expected internally tagged enum SettingsRouteTarget"},
      {"[]", "missing field `kind`"},
      {R"(["provider","openai"])",
       "invalid type: sequence, expected struct variant SettingsRouteTarget::Provider"},
  };
  for (const auto& c : cases) {
    // The texts are all well-formed JSON, so an error seen below comes from the target reader and
    // not from the parser.
    const auto got = read_settings_route_target(json::parse(c.text).value());
    if (const auto* target = std::get_if<Target>(&c.expected)) {
      // The streamed part is evaluated only when the check fails, so got.error() is not asked of a
      // result that holds a target.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *target) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, std::get<std::string>(c.expected)) << c.text;
    }
  }
}

TEST(SettingsRouteTarget, WriterPutsKindFirstAndAProviderIdOnlyOnProviderTargets) {
  EXPECT_EQ(compact(write_settings_route_target(Target::AudioInput())), R"({"kind":"audioInput"})");
  // A provider target without an id writes the null out instead of leaving the key away; the
  // reader takes both forms for the same target.
  EXPECT_EQ(compact(write_settings_route_target(Target::Provider(std::nullopt))),
            R"({"kind":"provider","providerId":null})");
  EXPECT_EQ(compact(write_settings_route_target(Target::Provider("zeta"))),
            R"({"kind":"provider","providerId":"zeta"})");
}

TEST(SettingsRoute, WriterKeepsKeyOrderAndWritesAbsentValuesAsNull) {
  EXPECT_EQ(compact(write_settings_route({3, Target::SttModel(), std::nullopt})),
            R"({"requestId":3,"target":{"kind":"sttModel"},"recoverySessionId":null})");
  // 2^64 - 1, the largest unsigned 64-bit number, must come out digit for digit; a detour through
  // a signed integer or a double would change it.
  EXPECT_EQ(compact(write_settings_route({1, Target::Permissions(), 18446744073709551615u})),
            R"({"requestId":1,"target":{"kind":"permissions"},)"
            R"("recoverySessionId":18446744073709551615})");
  EXPECT_EQ(compact(write_pending_route(std::nullopt)), "null");
}

TEST(SettingsRoute, RequestIdsStartAtOneAndIncreaseByOnePerRequest) {
  AppState state;
  EXPECT_EQ(new_route(state, Target::Permissions(), std::nullopt).request_id, 1u);
  const auto second = new_route(state, Target::Provider("a"), 42);
  EXPECT_EQ(second.request_id, 2u);
  EXPECT_EQ(second.recovery_session_id, 42u);
  // The counter holds the last id handed out, not the next one: two requests leave it at 2.
  EXPECT_EQ(state.settings_route_counter.load(), 2u);
}

TEST(PendingRoute, ANewRequestReplacesTheOldOneAndATakeHandsItOutOnce) {
  AppState state;
  PendingRouteSlot slot("pending settings route");
  const auto first = new_route(state, Target::AudioInput(), std::nullopt);
  const auto second = new_route(state, Target::Provider("p"), 7);
  ASSERT_TRUE(store_pending_route(slot, first).has_value());
  ASSERT_TRUE(store_pending_route(slot, second).has_value());

  // The result has two layers: the outer one fails when the slot cannot be locked, the inner one
  // is empty when no route is waiting.
  auto taken = take_pending_route(slot);
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ(**taken, second);
  // The ids are 1 and 2, so this shows that the later request won and the earlier one was dropped,
  // not queued.
  EXPECT_EQ((*taken)->request_id, first.request_id + 1);

  auto again = take_pending_route(slot);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(PendingRoute, APoisonedSlotFailsStoreAndTakeWithTheirOwnTexts) {
  PendingRouteSlot slot("pending settings route");
  try {
    // The guard is destroyed while the exception unwinds the stack, and that is what poisons the
    // slot; a guard released normally would leave it usable.
    auto guard = slot.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const auto stored = store_pending_route(slot, {1, Target::Permissions(), std::nullopt});
  ASSERT_FALSE(stored.has_value());
  // The text has three parts: the prefix of the store operation, the lock failure, and the name
  // the slot was built with. The take below differs in the prefix alone.
  EXPECT_EQ(stored.error(),
            "Не удалось сохранить маршрут настроек: State lock failed: недоступно pending "
            "settings route");
  const auto taken = take_pending_route(slot);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(),
            "Не удалось прочитать маршрут настроек: State lock failed: недоступно pending "
            "settings route");
}

}  // namespace settings_route_test
}  // namespace parlix::settings_route
