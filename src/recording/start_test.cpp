/*
 * Checks the capture start, its gate, the cancel, the failure watch and the level loop against a
 * scripted audio system, with no real microphone. Most start tests open a flow session, call the
 * start with its id and generation, and then compare the outcome with the state's slots and the
 * streams that were opened. Races are made repeatable through two replaceable hooks: the gate's
 * wait shows when a second start is held back, and the duck starter runs in the middle of opening,
 * so a test can block or change the state there. Both hooks may run on other threads, so what they
 * share with the test body is guarded by promises, futures, a mutex or a wait for the work to end.
 * The level loop has its own fixture, which needs just a recording state, a channel and a runtime.
 */
#include "recording/start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "commands/dispatch.hpp"
#include "flow/state.hpp"
#include "flow/testing/recording_seam.hpp"
#include "platform/audio/forwarding.hpp"
#include "platform/audio/scripted.hpp"
#include "platform/shell/headless.hpp"
#include "platform/shell/invoke.hpp"
#include "recording/test_support.hpp"
#include "recording_stats/recording_stats.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::recording {
namespace start_test {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using parlix::testing::eventually;
using parlix::testing::LogCapture;
using testing::FakeChannel;
using testing::NotingGuard;

// Two workers are enough here, because the level loop runs on the blocking pool and not on a
// worker.
runtime::RuntimeOptions few_workers() {
  runtime::RuntimeOptions options;
  options.workers = 2;
  return options;
}

// The scripted system, except that the first question for microphone access throws (after
// `before_throw` ran).
class ThrowingOnceAudio final : public pa::ForwardingAudioSystem {
 public:
  ThrowingOnceAudio(std::shared_ptr<pa::AudioSystem> inner, std::function<void()> before_throw)
      : ForwardingAudioSystem(std::move(inner)), before_throw_(std::move(before_throw)) {}

  bool microphone_authorized() override {
    // The atomic exchange lets exactly one caller see false, so a single query throws even when
    // two starts ask at once. Later queries go to the wrapped system.
    if (!thrown_.exchange(true)) {
      // The callback runs before the throw, so a test can hold the start open at this point until
      // another start has reached the gate.
      before_throw_();
      throw std::runtime_error("access query failed");
    }
    return ForwardingAudioSystem::microphone_authorized();
  }

 private:
  std::function<void()> before_throw_;
  std::atomic<bool> thrown_{false};
};

// Adds flow sessions and short readers of the state's slots to the scripted microphone. Its seam
// records each stop the failure watch requests and can be given the answers in advance.
class RecordingStart : public testing::ScriptedMicrophoneTest {
 protected:
  RecordingStart() { state_.flow_seam = flow_; }
  ~RecordingStart() override {
    // The capture is stopped while the runtime can still run the blocking work. The real gate wait
    // is put back last, because a replacement holds references to locals of a test body that has
    // already ended.
    cancel_active_recording(state_);
    runtime_.shutdown();
    set_capture_gate_wait(nullptr);
  }

  template <class F>
  auto with_flow(F&& f) {
    // The flow lock is held for the whole of `f`, so `f` should do no more than touch the
    // controller and must not start a capture.
    auto flow = state_.flow_controller.lock();
    return f(**flow);
  }

  // A dictation that is recording; its id (generation 1).
  std::uint64_t start_flow() {
    return with_flow([](flow::FlowControllerState& flow) {
      return *flow.start_session({}, flow::FlowPhase::RecordingForScenario, std::nullopt);
    });
  }

  StartResult start(std::optional<std::uint64_t> id, std::optional<std::uint64_t> generation) {
    return ensure_capture_started_once(app_, state_, id, generation);
  }

  // The guard is a temporary that lives to the end of the expression, so the value is copied out
  // under the lock and nothing stays locked in the caller.
  bool capture_starting() { return **state_.capture_starting.lock(); }
  std::optional<std::uint64_t> capture_owner() { return **state_.capture_owner.lock(); }
  bool capture_running() { return (*state_.stream_handle.lock())->has_value(); }

  std::shared_ptr<flow::testing::RecordingFlowSeam> flow_ =
      std::make_shared<flow::testing::RecordingFlowSeam>();
};

TEST_F(RecordingStart, StartsTheRawCaptureAndOwnsTheMicrophoneForTheSession) {
  const std::uint64_t id = start_flow();
  LogCapture logs("parlix_lib::recording", logging::Level::Info);

  ASSERT_EQ(start(id, 1), CaptureStartOutcome::Started);

  EXPECT_TRUE(capture_running());
  EXPECT_EQ(live_streams(), 1U);
  EXPECT_TRUE(audio_->streams().front().playing);
  EXPECT_EQ(capture_owner(), id);
  EXPECT_EQ(microphone_owner(), AudioCaptureOwner::Voice);
  EXPECT_FALSE(capture_starting());
  // Copied out, so the lock is free again before the comparison with the process's current
  // statistics session.
  const auto stats = **state_.recording_stats_session.lock();
  ASSERT_TRUE(stats);
  EXPECT_EQ(recording_stats::current_session(), stats);
  EXPECT_TRUE(logs.has("ensure_capture_started: session=Some(1) generation=Some(1)"));
  EXPECT_TRUE(logs.has("ensure_capture_started: capture started after "));
}

// Calls the inner start directly, so the test has to set "capture starting" itself, as the gate
// would. The session is still active but has moved to generation 2, which makes the start for
// generation 1 stale.
TEST_F(RecordingStart, AStaleGenerationIsGoneWithoutTouchingTheMicrophoneAndWakesAWaiter) {
  const std::uint64_t id = start_flow();
  with_flow([](flow::FlowControllerState& flow) { flow.active->generation = 2; });
  ASSERT_TRUE(state_.set_capture_starting(true));
  // The 20 s limit is far longer than the start takes, so a result of true means the start was
  // seen to finish and not that time ran out.
  auto waiter =
      std::async(std::launch::async, [&] { return state_.wait_capture_start_finished({}, 20s); });

  EXPECT_EQ(start_capture_blocking(app_, state_, id, 1), CaptureStartOutcome::SessionGone);

  const auto woken = waiter.get();
  ASSERT_TRUE(woken.has_value());
  EXPECT_TRUE(*woken);
  EXPECT_FALSE(capture_starting());
  EXPECT_TRUE(audio_->streams().empty());
  EXPECT_EQ(microphone_owner(), std::nullopt);
}

// The start passes the first check with generation 1 and is overtaken while it waits. The check
// after the gate answers SessionGone, whereas a mismatch found before the gate is an error text.
TEST_F(RecordingStart, AGenerationThatMovesOnWhileWaitingAtTheGateIsGone) {
  const std::uint64_t id = start_flow();
  ASSERT_TRUE(state_.set_capture_starting(true));
  set_capture_gate_wait([&](app_state::AppState& state, std::chrono::milliseconds) {
    // The dictation is retried while the earlier start finishes.
    {
      auto flow = state.flow_controller.lock();
      (*flow)->active->generation = 2;
    }
    // The gate looks at the flag again after a true result, so it must be cleared here or the gate
    // would go on waiting.
    EXPECT_TRUE(state.set_capture_starting(false));
    return error::Result<bool>(true);
  });

  EXPECT_EQ(start(id, 1), CaptureStartOutcome::SessionGone);
  EXPECT_FALSE(capture_starting());
  EXPECT_TRUE(audio_->streams().empty());
}

// Both mismatches are refused with a text and leave the flag alone. With the active id 1, asking
// for id + 1 gives "expected #2, active #1".
TEST_F(RecordingStart, AStartForAnotherGenerationFailsBeforeTheGate) {
  const std::uint64_t id = start_flow();
  EXPECT_EQ(start(id, 2).error(),
            "Flow generation is no longer active for ensure_capture_started/start");
  EXPECT_EQ(start(id + 1, 1).error(),
            "Flow session is no longer active for ensure_capture_started/start: expected #2, "
            "active #1");
  EXPECT_FALSE(capture_starting());
  EXPECT_TRUE(audio_->streams().empty());
}

TEST_F(RecordingStart, TwoStartsForOneSessionGiveAlreadyOwnedToTheSecond) {
  const std::uint64_t id = start_flow();
  std::promise<void> second_waits;
  auto second_waiting = second_waits.get_future().share();
  std::once_flag noted;
  set_capture_gate_wait([&](app_state::AppState& state, std::chrono::milliseconds limit) {
    // The wait can run more than once, and setting a promise twice throws, so just the first call
    // reports.
    std::call_once(noted, [&] { second_waits.set_value(); });
    return state.wait_capture_start_finished({}, limit);
  });
  // The first start stays in the middle of opening until the second one waits at the gate.
  set_duck_guard_starter([&](app_state::AppState&, const DuckRequest&) {
    // Keeps the winning start inside its opening until the other one is at the gate, which forces
    // the overlap. The 20 s limit turns a broken gate into a test failure instead of a hang.
    EXPECT_EQ(second_waiting.wait_for(20s), std::future_status::ready);
    return std::expected<std::unique_ptr<capture::DuckGuard>, std::string>(nullptr);
  });

  auto first = std::async(std::launch::async, [&] { return start(id, 1); });
  auto second = std::async(std::launch::async, [&] { return start(id, 1); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Either thread may reach the gate first, so the two outcomes are compared without regard to
  // order.
  EXPECT_THAT((std::vector{*a, *b}),
              ::testing::UnorderedElementsAre(CaptureStartOutcome::Started,
                                              CaptureStartOutcome::AlreadyOwned));
  // The list keeps closed streams too, so a size of 1 shows that the second start did not open and
  // close one of its own.
  EXPECT_EQ(audio_->streams().size(), 1U);
  EXPECT_EQ(capture_owner(), id);
  EXPECT_FALSE(capture_starting());
}

TEST_F(RecordingStart, AStuckStartGivesBusyAfterFiveSecondsOnAFakeClock) {
  const std::uint64_t id = start_flow();
  // Another start holds the flag and never finishes.
  ASSERT_TRUE(state_.set_capture_starting(true));
  std::chrono::milliseconds fake_now{0};
  std::vector<std::chrono::milliseconds> waits;
  // Answers that the limit passed without sleeping, and adds the limit to the fake clock, so the
  // five seconds cost no real time.
  set_capture_gate_wait([&](app_state::AppState&, std::chrono::milliseconds limit) {
    waits.push_back(limit);
    fake_now += limit;
    return error::Result<bool>(false);
  });
  LogCapture logs("parlix_lib::recording");

  EXPECT_EQ(start(id, 1), CaptureStartOutcome::Busy);

  // A single entry shows that the gate gives up after the first timeout and does not wait for
  // another round.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{5000ms});
  EXPECT_EQ(fake_now, 5s);
  EXPECT_EQ(logs.errors(), std::vector<std::string>{
                               "ensure_capture_started: timed out waiting for in-flight capture "
                               "start"});
  EXPECT_TRUE(
      logs.has("ensure_capture_started: capture already starting, waiting for it to "
               "finish"));
  EXPECT_TRUE(capture_starting()) << "the flag stays with the start that owns it";
  EXPECT_TRUE(audio_->streams().empty());
}

// Uses the real wait. A wake-up that finds the flag still set counts as a new start in the way:
// woken at about 0.5 s with a 3 s limit, the gate must end near 3.5 s and not at 3 s.
TEST_F(RecordingStart, AWakeUpAtTheGateGivesTheNextStartInTheWayTheWholeLimitAgain) {
  // Another start holds the flag.
  ASSERT_TRUE(state_.set_capture_starting(true));
  LogCapture logs("parlix_lib::recording");
  constexpr auto kLimit = 3s;
  std::chrono::steady_clock::time_point woken;
  auto other = std::async(std::launch::async, [&] {
    // The log line tells that the gate found the flag set and is about to wait, so the wake-up is
    // not sent before the gate was even entered.
    EXPECT_TRUE(eventually([&] { return logs.has("capture already starting"); }));
    // Well into the first wait (not to order anything): the old limit would end 2.5 s later.
    std::this_thread::sleep_for(500ms);
    woken = std::chrono::steady_clock::now();
    // That start ends and the next one takes the flag at once.
    state_.capture_start_notify.notify_waiters();
  });

  const auto gate = capture_start_gate_with_timeout(state_, std::nullopt, kLimit);
  const auto ended = std::chrono::steady_clock::now();
  // Getting the result also orders the other thread's write to `woken` before it is read below.
  other.get();

  ASSERT_TRUE(gate.has_value());
  EXPECT_EQ(*gate, CaptureStartOutcome::Busy);
  // One line for the first wait and one for the wait after the wake-up.
  EXPECT_EQ(logs.count("ensure_capture_started: capture already starting"), 2U);
  EXPECT_GE(ended - woken, kLimit - 50ms) << "the limit starts again with each wake-up";
  EXPECT_TRUE(capture_starting());
}

// The first start blocks in the access query until the second waits at the gate, then throws. That
// opens the gate, the second takes the flag and looks at it once the first has fully returned. If
// the failing start cleared the flag a second time on its way out, the second would read false.
TEST_F(RecordingStart, AStartThatThrowsOpensTheGateOnceAndLeavesTheFlagToTheNextStart) {
  const std::uint64_t id = start_flow();
  std::promise<void> first_inside;
  std::promise<void> second_waits;
  auto second_waiting = second_waits.get_future().share();
  std::once_flag noted;
  pa::install_system(std::make_shared<ThrowingOnceAudio>(audio_, [&] {
    first_inside.set_value();
    EXPECT_EQ(second_waiting.wait_for(20s), std::future_status::ready);
  }));
  set_capture_gate_wait([&](app_state::AppState& state, std::chrono::milliseconds limit) {
    std::call_once(noted, [&] { second_waits.set_value(); });
    return state.wait_capture_start_finished({}, limit);
  });
  // Declared before the hook that refers to it and assigned before the second thread begins. The
  // first start throws before it gets to the ducking, so the hook does not wait for its own start.
  std::shared_future<StartResult> first;
  std::optional<bool> starting_after_first;
  // The second start, inside its own start, looks at the flag once the first one has returned.
  set_duck_guard_starter([&](app_state::AppState&, const DuckRequest&) {
    EXPECT_EQ(first.wait_for(20s), std::future_status::ready);
    starting_after_first = capture_starting();
    return std::expected<std::unique_ptr<capture::DuckGuard>, std::string>(nullptr);
  });

  first = std::async(std::launch::async, [&] { return start(id, 1); }).share();
  // Makes sure that the first start is the one that meets the throwing query before the second is
  // launched.
  first_inside.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return start(id, 1); });

  EXPECT_EQ(first.get().error(), "capture startup task failed: access query failed");
  EXPECT_EQ(second.get(), CaptureStartOutcome::Started);
  EXPECT_EQ(starting_after_first, true) << "the failed start must not clear the second's flag";
  EXPECT_FALSE(capture_starting());
  EXPECT_EQ(live_streams(), 1U);
}

// Covers a null runtime and one already shut down. In both cases the work cannot run on the pool,
// yet the flag taken at the gate has to be cleared, or each later start would wait and end as
// Busy.
TEST_F(RecordingStart, WithoutARunningRuntimeTheStartFailsAndOpensTheGate) {
  const std::uint64_t id = start_flow();
  state_.runtime = nullptr;
  EXPECT_EQ(start(id, 1).error(), "capture startup task failed: no runtime");
  EXPECT_FALSE(capture_starting());

  state_.runtime = &runtime_;
  runtime_.shutdown();
  EXPECT_THAT(start(id, 1).error(), ::testing::StartsWith("capture startup task failed: "));
  EXPECT_FALSE(capture_starting());
  EXPECT_TRUE(audio_->streams().empty());
}

TEST_F(RecordingStart, ACancelOnAWorkerStopsTheCaptureOnTheBlockingPool) {
  // Written on a pool thread and read without a lock. This works because the cancel waits until
  // the capture, and the guard with it, is gone.
  std::thread::id dropped_on;
  set_duck_guard_starter([&](app_state::AppState&, const DuckRequest&) {
    return std::expected<std::unique_ptr<capture::DuckGuard>, std::string>(
        std::make_unique<NotingGuard>([&] { dropped_on = std::this_thread::get_id(); }));
  });
  ASSERT_EQ(start(std::nullopt, std::nullopt), CaptureStartOutcome::Started);

  std::thread::id worker;
  ASSERT_TRUE(runtime_
                  .spawn([&] {
                    worker = std::this_thread::get_id();
                    cancel_active_recording(state_);
                  })
                  .join());

  // A default thread id stands for no thread, so this fails if the guard was not dropped before
  // the cancel returned.
  EXPECT_NE(dropped_on, std::thread::id{}) << "the cancel waited for the capture to stop";
  EXPECT_NE(dropped_on, worker);
  EXPECT_EQ(live_streams(), 0U);
  EXPECT_EQ(microphone_owner(), std::nullopt);
}

TEST_F(RecordingStart, AStartWhileTheMicrophoneCheckHoldsTheMicrophoneIsRefused) {
  const std::uint64_t id = start_flow();
  // An empty answer means the claim succeeded; otherwise it would name the owner in the way.
  ASSERT_EQ(*state_.claim_audio_capture(AudioCaptureOwner::MicCheck), std::nullopt);

  EXPECT_EQ(
      start(id, 1).error(),
      R"({"code":"audio.capture.resource_busy","fallback":"Audio capture is busy: currently owned by MicCheck"})");

  EXPECT_EQ(capture_owner(), std::nullopt);
  EXPECT_FALSE(capture_starting());
  EXPECT_EQ(microphone_owner(), AudioCaptureOwner::MicCheck);
  EXPECT_TRUE(audio_->streams().empty());
  // Neither the process-wide current session nor the state's slot may keep statistics for a
  // capture that was refused.
  EXPECT_EQ(recording_stats::current_session(), std::nullopt);
  EXPECT_FALSE(**state_.recording_stats_session.lock());
}

TEST_F(RecordingStart, WithoutMicrophoneAccessNothingIsOpened) {
  const std::uint64_t id = start_flow();
  audio_->set_authorized(false);
  EXPECT_EQ(start(id, 1).error(),
            R"({"code":"permission.microphone_missing","fallback":"Microphone access denied"})");
  EXPECT_FALSE(capture_starting());
  EXPECT_EQ(microphone_owner(), std::nullopt);
  EXPECT_TRUE(audio_->streams().empty());
}

TEST_F(RecordingStart, ALockFailureDuringTheStartStillLetsLaterStartsThrough) {
  try {
    // The exception leaves the scope while the guard is held, which poisons the lock: later
    // attempts to take it return an error. The start then fails midway, after the gate has already
    // handed it the flag.
    auto held = state_.recording_state->lock();
    throw std::runtime_error("pipeline failed while holding the state");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(start(std::nullopt, std::nullopt).error(),
            "State lock failed: недоступно recording state");
  EXPECT_FALSE(capture_starting()) << "a failed start must not leave the gate closed";
  EXPECT_TRUE(audio_->streams().empty());
}

// Near misses such as "Raw" and "raw " must choose the voice back end, so the comparison neither
// folds case nor trims.
TEST_F(RecordingStart, OnlyTheExactWordRawSelectsTheRawDevice) {
  struct Case {
    std::string backend;
    bool raw;
  };
  for (const auto& [backend, raw] : {Case{"raw", true}, Case{"Raw", false}, Case{"raw ", false},
                                     Case{"voiceProcessing", false}}) {
    use_settings([&](settings::Settings& s) { s.audio_backend = backend; });
    const auto started = start(std::nullopt, std::nullopt);
    if (raw) {
      ASSERT_EQ(started, CaptureStartOutcome::Started) << backend;
      EXPECT_EQ(live_streams(), 1U) << backend;
    }
    // Whether the voice back end opens depends on the machine, so both results are accepted for
    // it. On success the session must report the right back end; on failure the code must begin
    // with "audio.voice.", which shows that the start did not fall back to the raw device.
    if (started) {
      // This guard ends with the branch, before the cancel below needs the same lock to take the
      // capture out.
      auto stream = state_.stream_handle.lock();
      ASSERT_TRUE(**stream) << backend;
      EXPECT_EQ((**stream)->voice_backend(), !raw) << backend;
    } else {
      // The voice-processing unit may be refused here; the raw device was not asked for.
      EXPECT_FALSE(raw) << started.error();
      EXPECT_THAT(flow::flow_error_metadata(started.error()).code.value_or(""),
                  ::testing::StartsWith("audio.voice."))
          << started.error();
      EXPECT_FALSE(capture_running()) << backend;
      EXPECT_EQ(microphone_owner(), std::nullopt) << backend;
      EXPECT_FALSE(capture_starting()) << backend;
      EXPECT_EQ(recording_stats::current_session(), std::nullopt) << backend;
    }
    // Releases the microphone so that the next back end starts from an empty state.
    cancel_active_recording(state_);
  }
}

TEST_F(RecordingStart, TheDuckGuardGetsTheDeviceOnlyWhenTheBoostIsOn) {
  std::mutex mutex;
  std::vector<DuckRequest> requests;
  int guards_dropped = 0;
  set_duck_guard_starter([&](app_state::AppState&, const DuckRequest& request) {
    // The hook and the guards' callbacks may run on pool threads, so the list and the counter
    // share one mutex.
    std::lock_guard lock(mutex);
    requests.push_back(request);
    return std::expected<std::unique_ptr<capture::DuckGuard>, std::string>(
        std::make_unique<NotingGuard>([&] {
          std::lock_guard inner(mutex);
          ++guards_dropped;
        }));
  });

  // Boost is off in the first round and on in the second, so requests[0] must have no device and
  // requests[1] the selected microphone. The mode and level are the same in both.
  for (bool boost : {false, true}) {
    use_settings([&](settings::Settings& s) {
      s.boost_microphone_volume = boost;
      s.duck_system_audio_mode = settings::DuckMode::Mute;
      s.duck_system_audio_level = settings::DuckLevel::Strong;
    });
    ASSERT_EQ(start(std::nullopt, std::nullopt), CaptureStartOutcome::Started);
    cancel_active_recording(state_);
  }

  std::lock_guard lock(mutex);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].boost_device, std::nullopt);
  EXPECT_EQ(requests[1].boost_device, std::string(kMicrophone));
  EXPECT_EQ(requests[1].mode, settings::DuckMode::Mute);
  EXPECT_EQ(requests[1].level, settings::DuckLevel::Strong);
  EXPECT_EQ(requests[0].owner, system_audio::DuckOwner::Recording);
  EXPECT_EQ(requests[1].owner, system_audio::DuckOwner::Recording);
  EXPECT_EQ(guards_dropped, 2) << "each capture kept its guard until it was stopped";
}

TEST_F(RecordingStart, AFailedDuckIsLoggedAndTheCaptureGoesOn) {
  set_duck_guard_starter([](app_state::AppState&, const DuckRequest&) {
    return std::expected<std::unique_ptr<capture::DuckGuard>, std::string>(
        std::unexpected("outputs unreadable"));
  });
  LogCapture logs("parlix_lib::recording");
  EXPECT_EQ(start(std::nullopt, std::nullopt), CaptureStartOutcome::Started);
  EXPECT_EQ(logs.count("system audio duck: outputs unreadable"), 1U);
  EXPECT_TRUE(capture_running());
}

// Without a session there is no owner to match, so the second start is not AlreadyOwned: it closes
// the first stream and opens its own.
TEST_F(RecordingStart, ANewStartStopsACaptureThatNoSessionOwns) {
  ASSERT_EQ(start(std::nullopt, std::nullopt), CaptureStartOutcome::Started);
  ASSERT_EQ(start(std::nullopt, std::nullopt), CaptureStartOutcome::Started);
  const auto streams = audio_->streams();
  ASSERT_EQ(streams.size(), 2U);
  EXPECT_FALSE(streams[0].alive);
  EXPECT_TRUE(streams[1].alive);
  EXPECT_EQ(microphone_owner(), AudioCaptureOwner::Voice);
}

TEST_F(RecordingStart, ASessionCancelledDuringStartupIsRolledBack) {
  const std::uint64_t id = start_flow();
  // Clears the session from inside the opening, after the first session check has passed. The
  // start must therefore look at the session again once the device is open.
  set_duck_guard_starter([](app_state::AppState& state, const DuckRequest&) {
    EXPECT_TRUE(flow::clear_flow_session(state, std::nullopt));
    return std::expected<std::unique_ptr<capture::DuckGuard>, std::string>(nullptr);
  });
  LogCapture logs("parlix_lib::recording", logging::Level::Info);

  EXPECT_EQ(start(id, 1), CaptureStartOutcome::SessionGone);

  EXPECT_TRUE(logs.has("ensure_capture_started: session cancelled during startup — rolling back"));
  // One stream was opened and none is left alive, so the cancelled start got as far as the device
  // and then undid it.
  EXPECT_EQ(audio_->streams().size(), 1U);
  EXPECT_EQ(live_streams(), 0U);
  EXPECT_FALSE(capture_running());
  EXPECT_EQ(capture_owner(), std::nullopt);
  EXPECT_EQ(microphone_owner(), std::nullopt);
  EXPECT_FALSE(capture_starting());
  EXPECT_EQ(recording_stats::current_session(), std::nullopt);
}

TEST_F(RecordingStart, CancellingARunningCaptureReleasesEverythingItHeld) {
  const std::uint64_t id = start_flow();
  ASSERT_EQ(start(id, 1), CaptureStartOutcome::Started);
  {
    // The samples are put in by hand so the cancel has something to discard. The block ends the
    // lock before the cancel, which needs the recording state itself.
    auto recording = state_.recording_state->lock();
    (*recording)->samples = {0.1F, 0.2F};
  }
  LogCapture logs("parlix_lib::recording", logging::Level::Info);

  cancel_active_recording(state_);

  EXPECT_TRUE(logs.has("cancel_active_recording: releasing capture owned by Some(1)"));
  EXPECT_EQ(live_streams(), 0U);
  EXPECT_FALSE(capture_running());
  EXPECT_EQ(microphone_owner(), std::nullopt);
  EXPECT_EQ(capture_owner(), std::nullopt);
  EXPECT_FALSE(capture_starting());
  EXPECT_EQ(recording_stats::current_session(), std::nullopt);
  auto recording = state_.recording_state->lock();
  EXPECT_TRUE((*recording)->samples.empty());
  EXPECT_FALSE((*recording)->active);
}

// There is no capture here, just leftover slots: an owner id 9 and a set starting flag. The cancel
// must still clear both and wake the waiter, but may not take the microphone from its check.
TEST_F(RecordingStart, CancellingWithoutACaptureClearsTheSlotsAndKeepsAMicCheckClaim) {
  ASSERT_EQ(*state_.claim_audio_capture(AudioCaptureOwner::MicCheck), std::nullopt);
  **state_.capture_owner.lock() = 9;
  ASSERT_TRUE(state_.set_capture_starting(true));
  auto waiter =
      std::async(std::launch::async, [&] { return state_.wait_capture_start_finished({}, 20s); });
  // Gives the waiter time to be asleep, so that the cancel really has to wake it.
  std::this_thread::sleep_for(20ms);

  cancel_active_recording(state_);

  EXPECT_EQ(waiter.get(), error::Result<bool>(true));
  EXPECT_EQ(microphone_owner(), AudioCaptureOwner::MicCheck);
  EXPECT_EQ(capture_owner(), std::nullopt);
  EXPECT_FALSE(capture_starting());
}

TEST_F(RecordingStart, ALostDeviceStopsTheDictationOnceAndLogsItOnce) {
  const std::uint64_t id = start_flow();
  ASSERT_EQ(start(id, 1), CaptureStartOutcome::Started);
  LogCapture logs("parlix_lib::recording");

  ASSERT_TRUE(audio_->report(pa::ErrorKind::DeviceNotAvailable));

  ASSERT_TRUE(eventually([&] { return !flow_->capture_stops().empty(); }));
  // About four rounds of the 100 ms watch, enough for a repeated stop or log line to appear.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(flow_->capture_stops(), std::vector<std::uint64_t>{id});
  EXPECT_EQ(logs.count("capture failed mid-recording"), 1U);
  EXPECT_TRUE(
      logs.has("capture failed mid-recording: kind=DeviceNotAvailable session=1, stopping"));
}

TEST_F(RecordingStart, TheFailureWatchAsksAgainWhileTheSessionIsStillChoosing) {
  const std::uint64_t id = start_flow();
  // StillChoosing makes the watch ask again on a later round, and NotApplicable ends it. Two of
  // the first and one of the second give exactly three requests, while the failure is logged once.
  flow_->answer_capture_stops({flow::CaptureFailureStop::StillChoosing,
                               flow::CaptureFailureStop::StillChoosing,
                               flow::CaptureFailureStop::NotApplicable});
  ASSERT_EQ(start(id, 1), CaptureStartOutcome::Started);
  LogCapture logs("parlix_lib::recording");

  ASSERT_TRUE(audio_->report(pa::ErrorKind::StreamInvalidated));

  ASSERT_TRUE(eventually([&] { return flow_->capture_stops().size() == 3; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(flow_->capture_stops().size(), 3U);
  EXPECT_EQ(logs.count("capture failed mid-recording"), 1U);
}

// An error from the stop is final for the watch: it logs the text and leaves, so the request count
// stays at 1 over the next three rounds.
TEST_F(RecordingStart, AFailedStopEndsTheWatchWithAWarning) {
  const std::uint64_t id = start_flow();
  flow_->answer_capture_stops({std::unexpected("State lock failed: недоступно flow controller")});
  ASSERT_EQ(start(id, 1), CaptureStartOutcome::Started);
  LogCapture logs("parlix_lib::recording");

  ASSERT_TRUE(audio_->report(pa::ErrorKind::DeviceNotAvailable));

  ASSERT_TRUE(eventually([&] {
    return logs.has("capture failure stop: State lock failed: недоступно flow controller");
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(flow_->capture_stops().size(), 1U);
}

// The capture is both failed and closed before the watch first looks. Closed takes precedence, so
// the failure left behind must not stop session 3.
TEST_F(RecordingStart, AFinishedCaptureEndsItsWatchWithoutStoppingAnything) {
  auto health = std::make_shared<capture::CaptureHealth>();
  health->failure.set("DeviceNotAvailable");
  health->closed = true;
  auto watch = spawn_capture_failure_watch(app_, 3, capture::CaptureProbe(health));
  ASSERT_TRUE(watch.wait_for(20s));
  EXPECT_TRUE(flow_->capture_stops().empty());
}

TEST_F(RecordingStart, ARenderStatusIsReportedAsTheFailureKind) {
  auto health = std::make_shared<capture::CaptureHealth>();
  LogCapture logs("parlix_lib::recording");
  auto watch = spawn_capture_failure_watch(app_, 3, capture::CaptureProbe(health));
  // Longer than one 100 ms round, so the watch has had the chance to look at the healthy capture
  // before the status is set.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(flow_->capture_stops().empty()) << "a healthy capture is left alone";
  health->set_render_status(-50);
  ASSERT_TRUE(watch.wait_for(20s));
  EXPECT_EQ(flow_->capture_stops(), std::vector<std::uint64_t>{3});
  EXPECT_TRUE(logs.has("capture failed mid-recording: kind=render OSStatus -50 session=3"));
}

// Drives the level loop through the recording state alone, with no device. The runtime is declared
// last and so is destroyed before the channel and the state that a loop uses.
class LevelLoop : public ::testing::Test {
 protected:
  void set_capturing(bool capturing, float level = 0.5F) {
    // Both fields change under one lock, so the loop cannot see a running capture with the old
    // level.
    auto state = recording_->lock();
    (*state)->active = capturing;
    (*state)->level = level;
  }

  capture::SharedRecordingState recording_ =
      capture::make_shared_recording_state("recording state");
  std::shared_ptr<FakeChannel> channel_ = std::make_shared<FakeChannel>();
  runtime::Runtime runtime_{few_workers()};
};

TEST_F(LevelLoop, SendsAFrameEveryFiftyMillisecondsWhileCapturingAndEndsWhenItStops) {
  set_capturing(true, 0.25F);
  auto loop = spawn_rms_loop(runtime_, recording_, channel_);
  ASSERT_TRUE(eventually([&] { return channel_->count() >= 6; }));
  set_capturing(false);
  ASSERT_TRUE(loop.wait_for(20s));

  const auto sent = channel_->sent();
  const auto span = sent.back().first - sent.front().first;
  // A number of frames has one gap fewer: six frames must span at least 5 × 45 = 225 ms. The 45 ms
  // leaves some slack below the 50 ms tick.
  EXPECT_GE(span, (sent.size() - 1) * 45ms) << "frames come no faster than one per tick";
  // 0.25 has an exact binary form, so it survives the step from float to JSON number and can be
  // compared for equality.
  EXPECT_EQ(sent.front().second.at("level"), 0.25);
  EXPECT_EQ(sent.front().second.at("spectrum").size(), 32U);
}

// Runs in real time: 100 ticks of 50 ms are 5 s, and the check allows half a second less for timer
// slack.
TEST_F(LevelLoop, SendsNothingAndEndsAfterFiveSecondsWhenCaptureNeverStarts) {
  const auto begun = std::chrono::steady_clock::now();
  auto loop = spawn_rms_loop(runtime_, recording_, channel_);
  ASSERT_TRUE(loop.wait_for(30s));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 4500ms);
  EXPECT_EQ(channel_->attempts(), 0);
}

TEST_F(LevelLoop, WaitsForACaptureThatStartsLate) {
  auto loop = spawn_rms_loop(runtime_, recording_, channel_);
  // About six of the 100 ticks pass without a capture, so the loop is still waiting when the
  // capture begins.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(channel_->attempts(), 0);
  set_capturing(true);
  ASSERT_TRUE(eventually([&] { return channel_->count() >= 2; }));
  set_capturing(false);
  ASSERT_TRUE(loop.wait_for(20s));
}

TEST_F(LevelLoop, EndsWhenTheFrontEndDroppedTheChannel) {
  set_capturing(true);
  channel_->drop();
  auto loop = spawn_rms_loop(runtime_, recording_, channel_);
  ASSERT_TRUE(loop.wait_for(20s));
  // The failed send is itself the one attempt. The loop learns of the dropped channel that way and
  // does not try again, although the capture is still active.
  EXPECT_EQ(channel_->attempts(), 1);
}

TEST_F(LevelLoop, EndsWithAnErrorWhenTheRecordingStateCannotBeRead) {
  try {
    // Poisons the lock by throwing while it is held, so the loop's first read of the state fails
    // and it ends after a single error line.
    auto held = recording_->lock();
    throw std::runtime_error("pipeline failed while holding the state");
  } catch (const std::runtime_error&) {
  }
  LogCapture logs("parlix_lib::recording");
  auto loop = spawn_rms_loop(runtime_, recording_, channel_);
  ASSERT_TRUE(loop.wait_for(20s));
  EXPECT_EQ(logs.errors(),
            std::vector<std::string>{"Не удалось прочитать состояние записи для audio-level"});
}

TEST_F(LevelLoop, TheSubscribeCommandAnswersAtOnceAndFeedsItsChannel) {
  commands::CommandTable table;
  register_commands(table);
  // Asked before the table is moved into the dispatcher below.
  EXPECT_EQ(table.form_of("subscribe_audio_level"), commands::Form::Sync);
  AppState state;
  commands::Dispatcher dispatcher(std::move(table), runtime_, &state);

  struct Responder : shell::Responder {
    void respond(shell::Answer answer) override { answers.push_back(std::move(answer)); }
    std::vector<shell::Answer> answers;
  };
  auto responder = std::make_shared<Responder>();
  shell::Invocation call;
  call.command = "subscribe_audio_level";
  call.payload = json::Value{{"onAudioLevel", "__CHANNEL__:5"}};
  call.window = "main";
  call.responder = responder;
  // Ignores the channel number from the payload and hands out the fixture's fake channel, so the
  // frames can be counted.
  call.open_channel = [&](std::uint32_t) -> std::shared_ptr<shell::Channel> { return channel_; };
  {
    auto recording = state.recording_state->lock();
    (*recording)->active = true;
  }
  ASSERT_TRUE(dispatcher.dispatch_command(call));
  // The answer is there as soon as the dispatch returns, with no polling, because the command is
  // synchronous. The frames come later from the loop it started.
  ASSERT_EQ(responder->answers.size(), 1U);
  ASSERT_TRUE(std::holds_alternative<shell::AnswerJson>(responder->answers[0]));
  EXPECT_EQ(std::get<shell::AnswerJson>(responder->answers[0]).text, "null");
  EXPECT_TRUE(eventually([&] { return channel_->count() >= 2; }));
  {
    auto recording = state.recording_state->lock();
    (*recording)->active = false;
  }
  // Stops the runtime while the local state and dispatcher still exist. As a fixture member it
  // would otherwise outlive them.
  runtime_.shutdown();
}

// With three samples, start 3 has nothing new and start 7 lies past the end, so both give none.
// Start 1 gives the total 3 and the last two samples. The total counts from the beginning, so a
// reader can pass it as its next start.
TEST_F(RecordingStart, TheAudioTailIsReadOnlyWhileCapturingAndOnlyWhenThereIsMore) {
  EXPECT_EQ(read_audio_tail(state_, 0), std::nullopt);
  {
    auto recording = state_.recording_state->lock();
    (*recording)->samples = {0.1F, 0.2F, 0.3F};
    (*recording)->active = true;
  }
  EXPECT_EQ(read_audio_tail(state_, 3), std::nullopt);
  EXPECT_EQ(read_audio_tail(state_, 7), std::nullopt);
  const auto tail = read_audio_tail(state_, 1);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->first, 3U);
  EXPECT_EQ(tail->second, (std::vector<float>{0.2F, 0.3F}));
  {
    auto recording = state_.recording_state->lock();
    (*recording)->active = false;
  }
  // The samples are still in place, so it is the inactive capture alone that makes the tail empty.
  EXPECT_EQ(read_audio_tail(state_, 0), std::nullopt);
}

TEST_F(RecordingStart, RecordedAudioBelongsOnlyToItsSession) {
  EXPECT_EQ(*recorded_audio(state_, 1), nullptr);
  const std::uint64_t id = start_flow();
  auto samples = std::make_shared<const std::vector<float>>(std::vector<float>{0.5F});
  with_flow([&](flow::FlowControllerState& flow) {
    flow.active->transition(flow::FlowPhase::TranscribingForScenario);
    flow.active->data_mut()->recorded_audio = samples;
  });
  // Shared pointers compare by address, so the caller gets the very buffer of the session and not
  // a copy.
  EXPECT_EQ(*recorded_audio(state_, id), samples);
  // An id other than the active one is no error: the result holds a null pointer.
  EXPECT_EQ(*recorded_audio(state_, id + 1), nullptr);
}

TEST(RecordingStartErrors, EachKindHasItsCodeAndItsTextAsFallback) {
  using capture::CaptureError;
  struct Case {
    CaptureError error;
    std::string code;
  };
  const std::vector<Case> cases = {
      {CaptureError::VoiceUnavailable("no unit"), "audio.voice.unavailable"},
      {CaptureError::VoiceRouteUnsupported("bt"), "audio.voice.route_unsupported"},
      {CaptureError::VoiceFormatUnsupported("8k"), "audio.voice.format_unsupported"},
      {CaptureError::RawUnavailable("gone"), "audio.raw.unavailable"},
      {CaptureError::StreamFailed(), "audio.raw.stream_failed"},
      {CaptureError::RenderFailed(-50), "audio.capture.render_failed"},
      {CaptureError::Discontinuity(96001), "audio.capture.discontinuity"},
      {CaptureError::ProcessingFailed("soxr"), "audio.capture.processing_failed"},
  };
  for (const auto& c : cases) {
    // Parsed before the comparison, so the order of the keys does not matter here. The
    // resource_busy text below is compared as a string and does fix that order.
    const auto value = nlohmann::json::parse(capture_error_ipc(c.error));
    EXPECT_EQ(value, (nlohmann::json{{"code", c.code}, {"fallback", c.error.display()}})) << c.code;
  }
  EXPECT_EQ(
      resource_busy_ipc(AudioCaptureOwner::Voice),
      R"({"code":"audio.capture.resource_busy","fallback":"Audio capture is busy: currently owned by Voice"})");
}

}  // namespace start_test
}  // namespace parlix::recording
