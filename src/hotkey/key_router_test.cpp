/*
 * Drives KeyRouter without a real keyboard, checking the complete RouteOutcome of each press and
 * release. The fixture keeps its own set of held keys and modifier entries and passes them to the
 * router as the tap would. Sequences matter here, because what a release yields depends on the
 * presses that came before it.
 */
#include "hotkey/key_router.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/keyboard/keyboard.hpp"

namespace parlix::hotkey {
namespace key_router_test {

namespace kb = platform::keyboard;

constexpr std::uint16_t kA = 0, kB = 11, kK = 40;
constexpr std::uint64_t kCmd = kb::kFlagCommand | 0x10;  // as with the right Command key down

// Each spec string doubles as the chord's id, so expectations can name the chord by its spec.
// Callbacks stay null because the router only returns ids.
ChordEntries chords_of(std::initializer_list<std::string_view> specs) {
  ChordEntries chords;
  for (const auto spec : specs) {
    auto parsed = validate(spec);
    EXPECT_TRUE(parsed && *parsed) << spec;
    const auto* chord = std::get_if<ParsedHotkey::Chord>(&(*parsed)->value);
    EXPECT_NE(chord, nullptr) << spec;
    chords.emplace(std::string(spec), ChordEntry{chord->chord, nullptr, nullptr});
  }
  return chords;
}

// Firing always goes with swallowing and no replay. Jobs are compared in order, which is the key
// order of the chord map.
RouteOutcome fires(std::vector<std::string> jobs) {
  return RouteOutcome{false, 0, std::move(jobs), true};
}
const RouteOutcome kPass{};
const RouteOutcome kSwallow{false, 0, {}, true};

// A router over a fixed set of chords, with the keys the user holds.
class Router : public ::testing::Test {
 protected:
  // The key joins held_ before the router is asked, as key_down forgets pending keys that the held
  // callback reports as up.
  RouteOutcome down(std::uint16_t key, std::uint64_t flags = 0, bool autorepeat = false) {
    held_.insert(key);
    return router_.key_down(key, flags, autorepeat, chords_, modifiers_,
                            [this](std::uint16_t k) { return held_.contains(k); });
  }
  RouteOutcome up(std::uint16_t key) {
    held_.erase(key);
    return router_.key_up(key, chords_, modifiers_);
  }
  void modifier(std::uint16_t key, bool down) { modifiers_[key].down = down; }

  KeyRouter router_;
  ChordEntries chords_;
  ModifierEntries modifiers_;
  std::set<std::uint16_t> held_;
};

TEST_F(Router, SideSpecificChordFiresOnlyWithItsOwnKeyAndExactModifiers) {
  chords_ = chords_of({"RightCmd+K"});
  modifier(54, false);

  // The left Command key gives the same flag word but leaves the right key's entry up.
  EXPECT_EQ(down(kK, kb::kFlagCommand | 0x8), kPass);
  EXPECT_EQ(up(kK), kPass);

  modifier(54, true);
  EXPECT_EQ(down(kK, kCmd), fires({"RightCmd+K"}));
  EXPECT_EQ(down(kK, kCmd, true), kSwallow);
  EXPECT_EQ(up(kK), kSwallow);

  // Shift is one of the standard modifiers, so an extra Shift breaks the exact match and the
  // release passes as well.
  EXPECT_EQ(down(kK, kCmd | kb::kFlagShift), kPass);
  EXPECT_EQ(up(kK), kPass);
  EXPECT_EQ(down(kK, kCmd | kb::kFlagFn), fires({"RightCmd+K"}));  // Fn may be extra
  EXPECT_EQ(up(kK), kSwallow);
}

TEST_F(Router, ChordWithoutAnEntryForItsSideKeyNeverMatches) {
  chords_ = chords_of({"RightCmd+K"});
  EXPECT_EQ(down(kK, kCmd), kPass);
}

TEST_F(Router, FnChordNeedsFn) {
  chords_ = chords_of({"Fn+Keycode7"});
  EXPECT_EQ(down(7, 0), kPass);
  up(7);
  EXPECT_EQ(down(7, kb::kFlagFn), fires({"Fn+Keycode7"}));
}

TEST_F(Router, HeldKeyChordFiresOnTheMainKeyAndSwallowsBoth) {
  chords_ = chords_of({"A+B"});
  EXPECT_EQ(down(kA), kSwallow);
  EXPECT_EQ(down(kA, 0, true), kSwallow);
  EXPECT_EQ(down(kB), fires({"A+B"}));
  EXPECT_EQ(up(kB), kSwallow);
  // A was interrupted by B: nothing is posted for it.
  EXPECT_EQ(up(kA), kSwallow);
}

TEST_F(Router, HeldKeyPressedAloneIsReplayedWithTheFlagsOfItsPress) {
  chords_ = chords_of({"A+B"});
  EXPECT_EQ(down(kA, kb::kFlagShift), kSwallow);
  // The release itself is swallowed, and the replay stands in for the whole press and release.
  EXPECT_EQ(up(kA), (RouteOutcome{true, kb::kFlagShift, {}, true}));
}

TEST_F(Router, HeldKeyInterruptedByAnotherKeyIsNotReplayed) {
  chords_ = chords_of({"A+B"});
  down(kA);
  EXPECT_EQ(down(kK), kPass);
  up(kK);
  EXPECT_EQ(up(kA), kSwallow);
}

TEST_F(Router, AChordOnAHeldKeyIsDecidedAtItsRelease) {
  chords_ = chords_of({"A+B", "RightCmd+A"});
  modifier(54, true);
  EXPECT_EQ(down(kA, kCmd), kSwallow);
  // The chord fires from the release, so there is no replay even though A is also a held key.
  EXPECT_EQ(up(kA), fires({"RightCmd+A"}));
}

TEST_F(Router, KeysPressedWhileAHeldKeyIsPendingFireNoPlainChord) {
  chords_ = chords_of({"A+B", "Keycode40"});
  EXPECT_EQ(down(kK), fires({"Keycode40"}));
  up(kK);
  down(kA);
  // The same key fired its chord a moment ago; the pending A is what blocks it now.
  EXPECT_EQ(down(kK), kPass);
}

TEST_F(Router, AHeldKeyWhoseReleaseWasLostIsForgottenAtTheNextPress) {
  chords_ = chords_of({"A+B", "Keycode40"});
  down(kA);
  held_.erase(kA);  // released while no event reached the tap
  EXPECT_EQ(down(kK), fires({"Keycode40"}));
  // K is not a held key of any chord, so the purge leaves nothing pending.
  EXPECT_TRUE(router_.pending_keys.empty());
}

TEST_F(Router, SeveralMatchingChordsAllFire) {
  chords_ = chords_of({"Keycode40", "IntlBackslash"});
  chords_.emplace("again", chords_.at("Keycode40"));
  // Ids sort by character code, so the capital K comes before the small a.
  EXPECT_EQ(down(kK), fires({"Keycode40", "again"}));
}

TEST_F(Router, ResetForgetsPendingAndSwallowedKeys) {
  chords_ = chords_of({"A+B"});
  down(kA);
  router_.reset();
  EXPECT_EQ(up(kA), kPass);
}

}  // namespace key_router_test
}  // namespace parlix::hotkey
