/*
 * Checks the duck state's rules on an in-memory volume layer that records writes and can be told
 * to fail. Most tests take one path: start() claims an owner, saves the volumes and lowers the
 * outputs; releasing the last guard restores them; a failed or reverted restore is left to retry
 * attempts. Those attempts run by hand through attempt(), on the test's thread through
 * run_restore_retry, or on a real runtime. The fixture shares one fake, one clock and one persist
 * file with the holder, so a test that replaces the fake has to build a new holder. The last group
 * covers that file: when it is written, what a start makes of it and what happens when it is
 * damaged.
 */
#include "system_audio/system_audio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "platform/system_volume/fake.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "system_audio/persisted.hpp"
#include "system_audio/testing.hpp"

namespace parlix::system_audio {
namespace system_audio_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;
using parlix::testing::LogCapture;
using parlix::testing::TempDir;
using platform::system_volume::FakeSystemVolume;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Write = FakeSystemVolume::Write;
using testing::FakeClock;

constexpr std::uint32_t kSpeakers = 3;
constexpr std::uint32_t kHeadset = 4;
constexpr std::uint32_t kMic = 7;

OutputVolume speakers(std::uint8_t volume = 80) { return {kSpeakers, volume, "speakers"}; }
OutputVolume headset(std::uint8_t volume = 60) { return {kHeadset, volume, "headset"}; }

// Gives the position of the first line that contains the text, or the number of lines when there
// is none, so callers compare with size() and can check the order of two lines.
std::size_t index_of(const std::vector<std::string>& lines, std::string_view needle,
                     std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return i;
  }
  return lines.size();
}

// One application's duck state over the fake volume layer, with a clock that moves only when
// the retry task sleeps or the test moves it, and the persist file in a temporary directory.
class Ducking : public ::testing::Test {
 protected:
  LogCapture logs{"parlix_lib::system_audio"};
  TempDir dir;
  std::filesystem::path file = dir / "system-audio-duck.json";
  // One output at 80 is the starting point; tests add the headset or inputs where they need them.
  std::shared_ptr<FakeSystemVolume> fake =
      std::make_shared<FakeSystemVolume>(std::vector<OutputVolume>{speakers()});
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Built from the fake, the clock and the file, so it has to be declared after them: members are
  // initialised in order of declaration.
  SharedDuckState holder = make_holder();

  SharedDuckState make_holder() {
    // The same fake serves as output and input layer. Two microphone names resolve to ids, but
    // Ghost's id 8 has no input behind it unless a test adds one.
    return make_shared_duck_state(
        testing::environment_with(fake, fake, clock, file, {{"USB Mic", kMic}, {"Ghost", 8}}));
  }

  // A null result means either a failure, which is recorded here, or a start that had nothing to
  // hold. The runtime defaults to null, so a release starts no background task.
  std::unique_ptr<DuckGuard> start(DuckMode mode, DuckLevel level = DuckLevel::Medium,
                                   DuckOwner owner = DuckOwner::Recording,
                                   std::optional<std::string> boost = std::nullopt,
                                   runtime::Runtime* runtime = nullptr) {
    auto guard = start_duck_guard_with(holder, runtime, mode, level, owner, std::move(boost));
    EXPECT_TRUE(guard.has_value()) << guard.error();
    return guard ? std::move(*guard) : nullptr;
  }

  // Returns a copy taken under the lock. The lock is gone on return, so a test can inspect the
  // state and then call functions that lock it themselves.
  SystemAudioDuckState state() {
    auto lock = holder->lock();
    EXPECT_TRUE(lock.has_value());
    return lock ? **lock : SystemAudioDuckState{};
  }

  // The next retry attempt, `after` past the clock's now.
  bool attempt(std::chrono::milliseconds after) {
    // The clock moves first, because the attempt judges the watch window by the time passed to it.
    clock->advance(after);
    auto lock = holder->lock();
    const bool done = retry_restore_attempt(**lock, holder->environment(), clock->now());
    // Done under the same lock, so the file matches what this attempt left pending. True as the
    // result means there is nothing more to retry or watch.
    sync_persisted(*lock);
    return done;
  }

  std::vector<std::string> lines() const { return logs.messages(); }
};

TEST(DuckForRecording, TakesTheLevelsShareRoundedDownAndLeavesOutWhatWouldNotGoDown) {
  struct Case {
    DuckMode mode;
    DuckLevel level;
    std::uint8_t volume;
    std::optional<std::uint8_t> target;
  };
  // Medium keeps a quarter, 80 to 20, and Light a half, 80 to 40. Strong gives 9 from 80 and 24
  // from 200. Rounding down lets small volumes reach 0: a half of 1 is 0. An output already at 0
  // cannot go lower, so it yields no entry, not even when muting.
  for (const auto& c : {
           Case{DuckMode::Duck, DuckLevel::Medium, 80, 20},
           Case{DuckMode::Duck, DuckLevel::Light, 80, 40},
           Case{DuckMode::Duck, DuckLevel::Strong, 80, 9},
           Case{DuckMode::Mute, DuckLevel::Medium, 80, 0},
           Case{DuckMode::Duck, DuckLevel::Strong, 3, 0},
           Case{DuckMode::Duck, DuckLevel::Light, 1, 0},
           Case{DuckMode::Duck, DuckLevel::Strong, 200, 24},
           Case{DuckMode::Duck, DuckLevel::Medium, 0, std::nullopt},
           Case{DuckMode::Mute, DuckLevel::Medium, 0, std::nullopt},
           Case{DuckMode::Off, DuckLevel::Medium, 80, std::nullopt},
       }) {
    const auto ducked = duck_for_recording_with({speakers(c.volume)}, c.mode, c.level);
    if (c.target) {
      // The entry keeps the untouched original next to the applied value; the restore needs the
      // first, and the second tells a leftover duck from a manual change.
      EXPECT_THAT(ducked, ElementsAre(DuckedOutput{speakers(c.volume), *c.target}))
          << c.volume << " " << settings::log_text(c.level);
    } else {
      EXPECT_TRUE(ducked.empty()) << c.volume;
    }
  }
}

TEST(FindDevice, MatchesByIdWhereTheUidAgreesElseByUid) {
  // The positions in this list are the expected results below; the second entry has no uid, so for
  // it an id match cannot be contradicted.
  const std::vector<OutputVolume> outputs{
      {1, 50, "a"}, {2, 50, std::nullopt}, {5, 50, "b"}, {9, 50, "c"}};
  struct Case {
    OutputVolume wanted;
    std::optional<std::size_t> index;
  };
  for (const auto& c : {
           Case{{1, 0, "a"}, 0},            // same id, same uid
           Case{{2, 0, "x"}, 1},            // same id, the device has no uid
           Case{{1, 0, "c"}, 3},            // id taken by another device: found by uid
           Case{{7, 0, "b"}, 2},            // came back under a new id
           Case{{5, 0, std::nullopt}, 2},   // no uid: the id alone
           Case{{7, 0, std::nullopt}, {}},  // no uid, unknown id
           Case{{7, 0, "gone"}, {}},        // neither
       }) {
    // An id can be reused by another device, so it counts only where the uids do not disagree; for
    // id 1 with uid c the result is position 3, not 0.
    EXPECT_EQ(find_device(outputs, c.wanted), c.index) << debug_text(c.wanted);
  }
}

TEST_F(Ducking, AnOutputAt80IsLoweredByTheLevelOrMutedAndComesBackAt80) {
  struct Case {
    DuckMode mode;
    DuckLevel level;
    std::uint8_t ducked;
  };
  for (const auto& c :
       {Case{DuckMode::Duck, DuckLevel::Medium, 20}, Case{DuckMode::Duck, DuckLevel::Light, 40},
        Case{DuckMode::Duck, DuckLevel::Strong, 9}, Case{DuckMode::Mute, DuckLevel::Medium, 0}}) {
    // The fake keeps its writes across rounds; clearing them lets the exact list below cover this
    // round alone.
    fake->clear_writes();
    auto guard = start(c.mode, c.level);
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(fake->volume_of(kSpeakers), c.ducked);
    guard.reset();
    EXPECT_EQ(fake->volume_of(kSpeakers), 80);
    // Exactly one write down and one back, so neither step writes an output twice.
    EXPECT_THAT(fake->writes(), ElementsAre(Write{kSpeakers, c.ducked}, Write{kSpeakers, 80}));
  }
  const auto all = lines();
  // The snapshot line shows both numbers of the entry, the original 80 and the applied 20, before
  // they are needed for a restore.
  EXPECT_NE(index_of(all,
                     "system audio snapshot: mode=Duck level=Medium outputs=[DuckedOutput { "
                     "original: OutputVolume { device_id: 3, volume: 80, uid: "
                     "Some(\"speakers\") }, applied: 20 }]"),
            all.size());
  EXPECT_TRUE(logs.has("system audio write: phase=duck device=3 requested=20 result=Ok(())"));
  EXPECT_TRUE(logs.has(
      "system audio immediate readback: phase=duck device=3 requested=20 actual=Some(20)"));
  EXPECT_TRUE(logs.has("system audio write: phase=restore device=3 requested=80 result=Ok(())"));
  EXPECT_TRUE(logs.has("system audio start: owner=Recording mode=Mute level=Medium boost=false"));
}

TEST_F(Ducking, AnOutputAtZeroIsNotTouched) {
  fake->set_external(kSpeakers, 0);
  fake->add_output(headset(60));
  auto guard = start(DuckMode::Mute);
  guard.reset();
  // Muting takes the headset from 60 to 0 and back. The speakers, already at 0, appear in neither
  // step.
  EXPECT_THAT(fake->writes(), ElementsAre(Write{kHeadset, 0}, Write{kHeadset, 60}));
  EXPECT_EQ(fake->volume_of(kSpeakers), 0);
}

TEST_F(Ducking, OffWithNothingToBoostGivesNoGuardAndTouchesNothing) {
  auto guard = start_duck_guard_with(holder, nullptr, DuckMode::Off, DuckLevel::Medium,
                                     DuckOwner::Recording, std::nullopt);
  ASSERT_TRUE(guard.has_value());
  // Success with a null guard is a result of its own: callers must check for an error first and
  // then for a guard.
  EXPECT_EQ(*guard, nullptr);
  EXPECT_TRUE(fake->writes().empty());
  EXPECT_TRUE(state().owners.empty());
}

TEST_F(Ducking, TwoHoldersDuckOnceAndRestoreWhenTheLastLetsGo) {
  auto recording = start(DuckMode::Duck);
  auto check = start(DuckMode::Mute, DuckLevel::Medium, DuckOwner::MicCheck);
  // Mute would ask for 0, but an output already ducked is not lowered a second time, so the first
  // claim's 20 stands until both are gone.
  EXPECT_THAT(fake->writes(), ElementsAre(Write{kSpeakers, 20}));
  EXPECT_TRUE(logs.has("system audio claim: owner=MicCheck owners={Recording, MicCheck}"));
  EXPECT_TRUE(logs.has("system audio duck skipped: mode=Mute pending=[DuckedOutput"));

  recording.reset();
  // One owner is left, so the release only drops the claim and the volume stays down.
  EXPECT_EQ(fake->volume_of(kSpeakers), 20);
  EXPECT_TRUE(logs.has("system audio release: owner=Recording owners={MicCheck} pending=[Duck"));
  check.reset();
  EXPECT_EQ(fake->volume_of(kSpeakers), 80);
  EXPECT_TRUE(state().owners.empty());
}

TEST_F(Ducking, AStartWhileARestoreIsPendingRetriesItBeforeTheNewSnapshot) {
  auto guard = start(DuckMode::Duck);
  // Fails one write of 80 and no more, so the duck to 20 works, the restore fails and the next try
  // succeeds.
  fake->fail_writes(kSpeakers, 80, "set output volume failed: Input/output error", 1);
  guard.reset();
  ASSERT_TRUE(state().restore_pending);
  EXPECT_THAT(logs.errors(),
              ElementsAre("system audio restore: output restore failed for device 3: set output "
                          "volume failed: Input/output error"));
  // The failure is kept as pending even though no background task can pick it up; the next start
  // has to.
  EXPECT_TRUE(logs.has("system audio restore retry: no runtime, no retry scheduled"));

  logs.clear();
  guard = start(DuckMode::Duck);
  // The failed write is not in the list. The order is the first duck, the overdue restore and then
  // the new duck.
  EXPECT_THAT(fake->writes(),
              ElementsAre(Write{kSpeakers, 20}, Write{kSpeakers, 80}, Write{kSpeakers, 20}));
  const auto all = lines();
  const auto retried = index_of(all, "system audio write: phase=restore-retry device=3");
  const auto snapshot = index_of(all, "system audio snapshot:");
  ASSERT_LT(retried, all.size());
  // The restore has to come before the snapshot. Otherwise the snapshot would take the ducked 20
  // for the original volume and the user's 80 would be lost.
  EXPECT_LT(retried, snapshot);
  // The retried restore's 80 is the volume to restore, not a leftover of the duck.
  EXPECT_THAT(state().ducked, ElementsAre(DuckedOutput{speakers(80), 20}));
  EXPECT_FALSE(state().restore_pending);
}

TEST_F(Ducking, AStartInsideTheWatchWindowTakesTheRestoredVolumeWhereTheDuckStillShows) {
  struct Case {
    std::chrono::milliseconds after;
    std::uint8_t original;
  };
  // The window lasts three seconds after a restore. At 1 s a volume of 20 is still read as the old
  // duck showing and 80 is used; at 3 s the window is over and 20 counts as the user's choice.
  for (const auto& c : {Case{1s, 80}, Case{3s, 20}}) {
    fake->set_external(kSpeakers, 80);
    // A new holder for each round, so that no recent restore from the round before is remembered.
    holder = make_holder();
    // Ducks and restores at once, which opens the watch window at the clock's present time.
    start(DuckMode::Duck).reset();
    // Something put the ducked value back after our restore.
    fake->set_external(kSpeakers, 20);
    clock->advance(c.after);
    logs.clear();
    auto guard = start(DuckMode::Duck);
    EXPECT_EQ(state().ducked.front().original.volume, c.original) << c.after.count();
    // The healing line must appear in the first case and be absent in the second; comparing the
    // two booleans checks both.
    EXPECT_EQ(logs.has("system audio snapshot healed: device=3 current=20 restored=80"),
              c.original == 80)
        << c.after.count();
  }
}

TEST_F(Ducking, ASecondWriteThatFailsRollsBackTheFirstAndLeavesNoOwner) {
  fake->add_output(headset(60));
  // Without a volume given, any write to the headset fails, so the start breaks after the speakers
  // were already lowered.
  fake->fail_writes(kHeadset, std::nullopt, "set output volume failed: Input/output error");
  auto guard = start_duck_guard_with(holder, nullptr, DuckMode::Duck, DuckLevel::Medium,
                                     DuckOwner::Recording, std::nullopt);
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), "set output volume failed: Input/output error");
  // The speakers are put back within the failed start itself, and the headset's refused write
  // leaves no trace here.
  EXPECT_THAT(fake->writes(), ElementsAre(Write{kSpeakers, 20}, Write{kSpeakers, 80}));
  EXPECT_TRUE(logs.has("system audio write: phase=rollback device=3 requested=80"));
  EXPECT_TRUE(
      logs.has("system audio start failed: owner=Recording error=set output volume "
               "failed: Input/output error"));
  const auto after = state();
  EXPECT_TRUE(after.owners.empty());
  EXPECT_TRUE(after.ducked.empty());
  // Nothing is left to restore, so no saved volumes may remain for a later start to act on.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Ducking, AnOutputWhoseRollbackFailsStaysToBeRestored) {
  fake->add_output(headset(60));
  fake->fail_writes(kHeadset, std::nullopt, "set output volume failed: Input/output error");
  // Only the write of 80 fails for the speakers: lowering them works, rolling them back does not.
  fake->fail_writes(kSpeakers, 80, "set output volume failed: Broken pipe");
  auto guard = start_duck_guard_with(holder, nullptr, DuckMode::Duck, DuckLevel::Medium,
                                     DuckOwner::Recording, std::nullopt);
  ASSERT_FALSE(guard.has_value());
  EXPECT_TRUE(
      logs.has("system audio duck rollback: device 3 restore failed: set output volume "
               "failed: Broken pipe"));
  const auto after = state();
  EXPECT_TRUE(after.owners.empty());
  // No owner remains, yet the entry does. Dropping it would forget the 80 while the speakers are
  // still at 20.
  EXPECT_THAT(after.ducked, ElementsAre(DuckedOutput{speakers(80), 20}));
  EXPECT_TRUE(after.restore_pending);
  // Kept on disk too, for a later start should this process end now.
  auto saved = persisted::from_text(parlix::testing::read_file(file));
  ASSERT_TRUE(saved.has_value());
  EXPECT_THAT(saved->outputs, ElementsAre(DuckedOutput{speakers(80), 20}));
}

TEST_F(Ducking, OutputsThatCannotBeReadFailTheStart) {
  fake->fail_reads("read audio device list failed: Connection refused");
  auto guard = start_duck_guard_with(holder, nullptr, DuckMode::Duck, DuckLevel::Medium,
                                     DuckOwner::Recording, std::nullopt);
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), "read audio device list failed: Connection refused");
  // The claim is withdrawn when the read fails; an owner left behind would keep a later release
  // from being the last one.
  EXPECT_TRUE(state().owners.empty());
}

TEST_F(Ducking, AVolumePutBackToTheDuckedValueAfterTheRestoreIsWrittenAgainAndCounted) {
  start(DuckMode::Duck).reset();
  fake->set_external(kSpeakers, 20);
  // False means that the window is still open: the volume is written again, but the watch goes on.
  EXPECT_FALSE(attempt(500ms));
  EXPECT_EQ(fake->volume_of(kSpeakers), 80);
  EXPECT_TRUE(logs.has("system audio reverted after restore: device=3 actual=20 expected=80"));
  EXPECT_TRUE(logs.has("system audio write: phase=reverify device=3 requested=80 result=Ok(())"));
  EXPECT_EQ(state().recent_restore->reapplied, 1U);
  // Left alone, it is not written again.
  EXPECT_FALSE(attempt(500ms));
  // 0.5 s, 0.5 s and 2 s add up to the three seconds of the window, so this attempt closes it.
  EXPECT_TRUE(attempt(2s));
  EXPECT_TRUE(logs.has("system audio verify window closed: reapplied=1"));
  EXPECT_FALSE(state().recent_restore.has_value());
  // The duck, the restore and the one repeated restore; the attempts that found 80 wrote nothing.
  EXPECT_EQ(fake->writes().size(), 3U);
}

TEST_F(Ducking, AVolumeTheUserChangedDuringTheRetryIsKept) {
  auto guard = start(DuckMode::Duck);
  fake->fail_writes(kSpeakers, 80, "set output volume failed: Input/output error", 1);
  guard.reset();
  // 55 is not the applied 20, so somebody has moved the volume since the duck.
  fake->set_external(kSpeakers, 55);
  // The entry is dropped in favour of the manual volume, and with nothing pending or watched the
  // attempt reports that it is done.
  EXPECT_TRUE(attempt(500ms));
  EXPECT_EQ(fake->volume_of(kSpeakers), 55);
  EXPECT_TRUE(
      logs.has("system audio restore retry: keeping manual volume device=3 actual=55 applied=20"));
  EXPECT_TRUE(state().ducked.empty());
  EXPECT_FALSE(state().restore_pending);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Ducking, ADeviceBackUnderANewIdWithTheSameUidIsRestoredThere) {
  fake->add_output(headset(60));
  auto guard = start(DuckMode::Duck);
  fake->remove_output(kHeadset);
  guard.reset();
  // The speakers' restore succeeds, while the headset has no matching id or uid and stays pending.
  EXPECT_TRUE(logs.has("system audio restore: output restore failed for device 4 not found"));
  EXPECT_TRUE(state().restore_pending);

  // Back as device 12 and still at 15, a quarter of 60, so the retry sees its own duck and may
  // restore it.
  fake->add_output({12, 15, "headset"});
  attempt(500ms);
  EXPECT_EQ(fake->volume_of(12), 60);
  EXPECT_TRUE(logs.has("system audio write: phase=restore-retry device=12 requested=60"));
  const auto after = state();
  EXPECT_TRUE(after.ducked.empty());
  ASSERT_TRUE(after.recent_restore.has_value());
  // The watch must follow the new id too, or a revert on device 12 would be looked for on device
  // 4.
  EXPECT_EQ(after.recent_restore->outputs.back().original.device_id, 12U);
}

TEST_F(Ducking, TheRetryTaskTriesSevenTimesOnItsScheduleThenSaysTheVolumeMayStayDucked) {
  auto guard = start(DuckMode::Duck);
  fake->remove_output(kSpeakers);
  guard.reset();
  logs.clear();
  // Runs the task's loop on this thread; each sleep moves the fake clock forward, so the test
  // takes no real time.
  run_restore_retry(holder, {});
  // Attempts fall at 0.5, 1, 2, 4, 8, 16 and 32 seconds after the release: from the second one on,
  // the time since the release doubles.
  EXPECT_THAT(clock->sleeps(), ElementsAre(500ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms));
  EXPECT_EQ(logs.count("system audio restore retry: output restore failed for device 3 not found"),
            7U);
  // The single error comes at the end and names what is still pending; the seven failed attempts
  // are logged without being errors.
  EXPECT_THAT(logs.errors(),
              ElementsAre("system audio restore retry: exhausted attempts, volume may stay "
                          "ducked until the next recording or app restart: pending=[DuckedOutput "
                          "{ original: OutputVolume { device_id: 3, volume: 80, uid: "
                          "Some(\"speakers\") }, applied: 20 }]"));
}

TEST_F(Ducking, TheRetryTaskEndsOnceTheRestoreHeldForTheWholeWindow) {
  auto guard = start(DuckMode::Duck);
  fake->fail_writes(kSpeakers, 80, "set output volume failed: Input/output error", 1);
  guard.reset();
  run_restore_retry(holder, {});
  EXPECT_EQ(fake->volume_of(kSpeakers), 80);
  // Restored at 0.5 s, watched until 3.5 s: the attempt at 4 s closes the window.
  EXPECT_THAT(clock->sleeps(), ElementsAre(500ms, 500ms, 1000ms, 2000ms));
  EXPECT_TRUE(logs.has("system audio verify window closed: reapplied=0"));
  // That one error is the failed restore at the release; the task itself ends without one.
  EXPECT_TRUE(logs.errors().size() == 1U) << logs.errors().size();
}

TEST_F(Ducking, ANewHolderKeepsTheRetryTaskFromRestoringUnderIt) {
  auto guard = start(DuckMode::Duck);
  fake->fail_writes(kSpeakers, 80, "set output volume failed: Input/output error", 1);
  guard.reset();
  {
    // The scope ends before the next attempt, which takes the same lock. The owner is inserted
    // directly because a real start would retry the restore itself.
    auto lock = holder->lock();
    (*lock)->owners.insert(DuckOwner::MicCheck);
  }
  // While somebody holds the duck, raising the volume would undo it under them, so the attempt
  // writes nothing and is not finished.
  EXPECT_FALSE(attempt(500ms));
  EXPECT_EQ(fake->volume_of(kSpeakers), 20);
}

TEST_F(Ducking, TheReleaseStartsTheRetryTaskOnTheRuntime) {
  runtime::Runtime runtime;
  auto guard =
      start(DuckMode::Duck, DuckLevel::Medium, DuckOwner::Recording, std::nullopt, &runtime);
  guard.reset();
  // The task runs outside this thread, so its last log line has to be waited for before the sleeps
  // are compared.
  EXPECT_TRUE(eventually([&] { return logs.has("system audio verify window closed"); }));
  // The first restore succeeded at time zero, so the attempts at 0.5, 1 and 2 s fall inside the
  // window and the one at 4 s closes it.
  EXPECT_THAT(clock->sleeps(), ElementsAre(500ms, 500ms, 1000ms, 2000ms));
}

TEST_F(Ducking, TheFallbackOutputWithoutUidIsDuckedAndRestored) {
  // The holder keeps the fake it was built with, so replacing the fake requires the new holder
  // made below.
  fake = std::make_shared<FakeSystemVolume>(
      std::vector<OutputVolume>{{kSystemOutputDevice, 80, std::nullopt}});
  holder = make_holder();
  auto guard = start(DuckMode::Duck, DuckLevel::Light);
  EXPECT_EQ(fake->volume_of(kSystemOutputDevice), 40);
  guard.reset();
  EXPECT_EQ(fake->volume_of(kSystemOutputDevice), 80);
  // With no uid to go by, the id alone must find the output again; as an unsigned 32-bit number it
  // is the largest there is.
  EXPECT_TRUE(logs.has("phase=restore device=4294967295 requested=80 result=Ok(())"));
}

TEST_F(Ducking, TheBoostRaisesTheMicrophoneAndTheRestorePutsItBackUnderItsUid) {
  fake->add_input({"usb_mic", kMic, 0.4F});
  auto guard = start(DuckMode::Off, DuckLevel::Medium, DuckOwner::MicCheck, "USB Mic");
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(fake->input_volume_of(kMic), 1.0F);
  // The uid, the id and the level before the boost are kept, which is enough to find the
  // microphone again and put 0.4 back.
  EXPECT_EQ(state().boosted_input, (BoostedInput{"usb_mic", kMic, 0.4F}));
  EXPECT_TRUE(fake->writes().empty());
  // A boost is saved as well as a duck, so a killed process does not leave the microphone raised
  // for good.
  EXPECT_TRUE(std::filesystem::exists(file));

  // Plugged out and in again: a new id, the same name.
  fake->remove_input(kMic);
  fake->add_input({"usb_mic", 11, 1.0F});
  guard.reset();
  // Id 7 is gone; the microphone is found under 11 by its uid and goes back from 1.0 to 0.4.
  EXPECT_EQ(fake->input_volume_of(11), 0.4F);
  EXPECT_FALSE(state().boosted_input.has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Ducking, ABoostThatCannotBeDoneIsOnlyLogged) {
  struct Case {
    std::string device;
    std::string warning;
  };
  fake->add_input({"usb_mic", kMic, 1.0F});
  // The first name resolves to no device at all; the second resolves to id 8, which has no volume
  // to adjust. Either way the failure is a warning and the outputs are ducked regardless.
  for (const auto& c : {
           Case{"Nope", "system microphone boost skipped: Input device 'Nope' not found"},
           Case{"Ghost",
                "system microphone boost failed: owner=Recording error=input device 8 "
                "has no adjustable input volume"},
       }) {
    logs.clear();
    auto guard = start(DuckMode::Duck, DuckLevel::Medium, DuckOwner::Recording, c.device);
    ASSERT_NE(guard, nullptr) << c.device;
    // Exactly one warning for each case, so the failed boost is neither silent nor reported twice.
    EXPECT_THAT(logs.warnings(), ElementsAre(c.warning));
    EXPECT_EQ(fake->volume_of(kSpeakers), 20);
    EXPECT_FALSE(state().boosted_input.has_value());
  }
  // Already at its nominal level: raising it would change nothing (or lower an amplified one).
  auto guard = start(DuckMode::Duck, DuckLevel::Medium, DuckOwner::Recording, "USB Mic");
  EXPECT_TRUE(fake->input_writes().empty());
  EXPECT_FALSE(state().boosted_input.has_value());
}

TEST_F(Ducking, AMicrophoneGoneAtTheRestoreIsKeptForTheRetry) {
  fake->add_input({"usb_mic", kMic, 0.4F});
  auto guard = start(DuckMode::Off, DuckLevel::Medium, DuckOwner::Recording, "USB Mic");
  fake->remove_input(kMic);
  guard.reset();
  EXPECT_TRUE(
      logs.has("system microphone restore: input device 7 (uid Some(\"usb_mic\")) not "
               "found in current input devices"));
  // Unlike an output, the boosted input has its own place in the state; it stays there until a
  // retry finds the microphone.
  EXPECT_TRUE(state().boosted_input.has_value());
  fake->add_input({"usb_mic", 13, 1.0F});
  attempt(500ms);
  // Id 13 carries the same uid and still shows the boosted 1.0, so the saved 0.4 is written to it.
  EXPECT_EQ(fake->input_volume_of(13), 0.4F);
  EXPECT_FALSE(state().boosted_input.has_value());
}

TEST_F(Ducking, ForceRestoreDropsEveryOwnerAndStartsNoTask) {
  runtime::Runtime runtime;
  auto recording =
      start(DuckMode::Duck, DuckLevel::Medium, DuckOwner::Recording, std::nullopt, &runtime);
  auto check =
      start(DuckMode::Duck, DuckLevel::Medium, DuckOwner::MicCheck, std::nullopt, &runtime);
  // Both owners are dropped in one go and the outputs restored at once, although two guards are
  // still alive.
  force_restore_with(holder);
  EXPECT_EQ(fake->volume_of(kSpeakers), 80);
  EXPECT_TRUE(logs.has("system audio force restore: owners={Recording, MicCheck} pending=[Duck"));
  EXPECT_TRUE(state().owners.empty());
  // With the runtime cleared, a later release has nowhere to start a retry task.
  EXPECT_EQ(holder->runtime(), nullptr);
  // The guards going later (the capture torn down at exit) find nothing to do.
  recording.reset();
  check.reset();
  // One duck and one restore: the two late guards add no write, so they cannot override a volume
  // set in between.
  EXPECT_THAT(fake->writes(), ElementsAre(Write{kSpeakers, 20}, Write{kSpeakers, 80}));
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(Ducking, APoisonedStateIsReportedAndLeftAlone) {
  auto guard = start(DuckMode::Duck);
  try {
    auto lock = holder->lock();
    // Leaving the scope through an exception while the lock is held marks the state as poisoned,
    // since its contents may be half changed.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(holder->poisoned());
  auto second = start_duck_guard_with(holder, nullptr, DuckMode::Duck, DuckLevel::Medium,
                                      DuckOwner::MicCheck, std::nullopt);
  ASSERT_FALSE(second.has_value());
  // The start returns this as its error and does not throw, so the caller can go on without
  // ducking.
  EXPECT_EQ(second.error(), "system audio duck state lock poisoned");
  force_restore_with(holder);
  guard.reset();
  // The forced restore and the guard's release both give up with an error, so two are expected in
  // total.
  EXPECT_THAT(logs.errors(), ElementsAre("State lock failed: недоступно system audio duck state",
                                         "system audio restore: duck state lock poisoned"));
  // The volume stays ducked: a state that may be inconsistent is not used for writing.
  EXPECT_EQ(fake->volume_of(kSpeakers), 20);
}

TEST_F(Ducking, TheApplicationStateHoldsTheOneDuckStateForItsGuards) {
  AppState app;
  // The application is given the fixture's holder, so the fake sees the writes made through the
  // application's entry points.
  app.system_audio_duck_state = holder;
  auto guard =
      start_duck_guard(app, DuckMode::Duck, DuckLevel::Strong, DuckOwner::Recording, std::nullopt);
  ASSERT_TRUE(guard.has_value());
  // What the capture session keeps.
  std::unique_ptr<capture::DuckGuard> kept = std::move(*guard);
  EXPECT_EQ(fake->volume_of(kSpeakers), 9);
  // Restores while the kept guard is still alive; when that one is destroyed later, its owner is
  // already gone.
  force_restore_after_recording(app);
  EXPECT_EQ(fake->volume_of(kSpeakers), 80);
}

// ---- The persist file ---------------------------------------------------------------------

TEST_F(Ducking, ThePreDuckVolumesAreOnDiskBeforeTheFirstWriteAndGoneAfterTheRestore) {
  std::vector<std::string> on_disk_at_write;
  // The hook reads the file at the moment of a write, which shows what a process killed right then
  // would leave behind.
  fake->on_write(
      [&](const Write&) { on_disk_at_write.push_back(parlix::testing::read_file(file)); });
  auto guard = start(DuckMode::Duck);
  // One write so far, the duck itself; the file read during it must already hold 80 and 20.
  ASSERT_EQ(on_disk_at_write.size(), 1U);
  auto saved = persisted::from_text(on_disk_at_write.front());
  ASSERT_TRUE(saved.has_value()) << on_disk_at_write.front();
  EXPECT_EQ(*saved, (persisted::Saved{{DuckedOutput{speakers(80), 20}}, std::nullopt}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The permission bits allow the owner to read and write and nobody else anything.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  guard.reset();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Ducking, AtStartASavedDuckIsUndoneWhereTheVolumeStillShowsIt) {
  fake->add_output(headset(33));
  fake->add_input({"usb_mic", kMic, 1.0F});
  fake->set_external(kSpeakers, 20);
  // The saved entry for the headset says 60 lowered to 15, but the device is at 33, so the two
  // outputs take different paths below.
  const persisted::Saved saved{{DuckedOutput{speakers(80), 20}, DuckedOutput{headset(60), 15}},
                               BoostedInput{"usb_mic", kMic, 0.4F}};
  parlix::testing::write_file(file, *persisted::to_text(saved));

  restore_persisted_with(holder, nullptr);
  EXPECT_EQ(fake->volume_of(kSpeakers), 80);
  // The headset was changed since (33, not the 15 written): the user's volume stays.
  EXPECT_EQ(fake->volume_of(kHeadset), 33);
  // The microphone still shows the boosted 1.0, so the saved level is written back.
  EXPECT_EQ(fake->input_volume_of(kMic), 0.4F);
  EXPECT_TRUE(logs.has("system audio restore after restart: outputs=[DuckedOutput"));
  EXPECT_TRUE(
      logs.has("system audio restore retry: keeping manual volume device=4 actual=33 applied=15"));
  // The file goes even though the headset was not restored: keeping a manual volume settles the
  // entry.
  EXPECT_FALSE(std::filesystem::exists(file));
  const auto after = state();
  EXPECT_TRUE(after.ducked.empty());
  EXPECT_FALSE(after.boosted_input.has_value());
}

TEST_F(Ducking, AtStartAMicrophoneChangedSinceIsKept) {
  // 0.7 is neither the saved 0.4 nor the full level a boost leaves, so it counts as changed since.
  fake->add_input({"usb_mic", kMic, 0.7F});
  parlix::testing::write_file(file, *persisted::to_text({{}, BoostedInput{"usb_mic", kMic, 0.4F}}));
  restore_persisted_with(holder, nullptr);
  EXPECT_EQ(fake->input_volume_of(kMic), 0.7F);
  EXPECT_TRUE(fake->input_writes().empty());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Ducking, AtStartAnOutputNotThereYetStaysSavedAndPending) {
  parlix::testing::write_file(file,
                              *persisted::to_text({{DuckedOutput{headset(60), 15}}, std::nullopt}));
  restore_persisted_with(holder, nullptr);
  EXPECT_TRUE(logs.has("output restore failed for device 4 not found"));
  const auto after = state();
  // The saved entry moves into the live state and waits there like a restore that failed in this
  // process.
  EXPECT_THAT(after.ducked, ElementsAre(DuckedOutput{headset(60), 15}));
  EXPECT_TRUE(after.restore_pending);
  // The file has to stay as long as the entry is pending, or another restart would lose the 60.
  ASSERT_TRUE(std::filesystem::exists(file));

  // The next recording's start retries it first.
  fake->add_output({21, 15, "headset"});
  auto guard = start(DuckMode::Duck);
  EXPECT_TRUE(logs.has("system audio write: phase=restore-retry device=21 requested=60"));
}

TEST_F(Ducking, AtStartADamagedFileIsLoggedAndRemoved) {
  // Three kinds of damage: text that is not JSON, a volume of 300 that does not fit in eight bits,
  // and valid JSON of the wrong shape. A damaged file must lead to no write and be removed, so
  // that the warning does not return at each start.
  for (const std::string text : {"{not json",
                                 "{\"outputs\": [{\"deviceId\": 3, \"uid\": null, "
                                 "\"volume\": 300, \"applied\": 20}]}",
                                 "[]"}) {
    parlix::testing::write_file(file, text);
    logs.clear();
    restore_persisted_with(holder, nullptr);
    EXPECT_FALSE(std::filesystem::exists(file)) << text;
    ASSERT_EQ(logs.warnings().size(), 1U) << text;
    EXPECT_THAT(logs.warnings().front(), HasSubstr("system audio duck: saved volumes damaged"));
    EXPECT_TRUE(fake->writes().empty());
  }
  // No file: nothing to say.
  logs.clear();
  restore_persisted_with(holder, nullptr);
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(Ducking, APersistFileThatCannotBeWrittenDoesNotStopTheDuck) {
  // A directory where the file should be: the write fails (also as root).
  std::filesystem::create_directories(file / "x");
  auto guard = start(DuckMode::Duck);
  EXPECT_EQ(fake->volume_of(kSpeakers), 20);
  // Losing the saved copy costs only the protection against a crash, so it is logged and the duck
  // goes ahead.
  EXPECT_TRUE(logs.has("system audio duck: pre-duck volumes not saved: "));
  guard.reset();
  // The normal restore works from the state in memory and does not need the file.
  EXPECT_EQ(fake->volume_of(kSpeakers), 80);
}

}  // namespace system_audio_test
}  // namespace parlix::system_audio
