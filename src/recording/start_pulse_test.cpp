// The recording start against a private PulseAudio daemon whose microphone is a pipe source
// fed with flite speech.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "flow/state.hpp"
#include "flow/testing/recording_seam.hpp"
#include "platform/shell/headless.hpp"
#include "recording/start.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_session.hpp"
#include "support/temp_dir.hpp"

namespace parlix::recording {
namespace start_pulse_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;
using parlix::testing::PulseSession;

// Runs real captures on the named test source with the raw back end, while the flow seam notes the
// stops that the failure watch asks for. The declaration order matters: app_ is built from
// context_ and state_, and runtime_, declared last, is destroyed first.
class RecordingStartOnPulse : public ::testing::Test {
 protected:
  RecordingStartOnPulse() : app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    state_.runtime = &runtime_;
    state_.flow_seam = flow_;
    settings::Settings settings;
    settings.audio_backend = "raw";
    settings.selected_audio_device = "Parlix Test Microphone";
    (void)state_.settings_cache.write([&](auto& cache) { cache = settings; });
  }
  ~RecordingStartOnPulse() override {
    // The cancel comes before the shutdown because it stops the capture on the runtime's blocking
    // pool and waits for it there.
    cancel_active_recording(state_);
    runtime_.shutdown();
  }

  // The first dictation of a fresh controller gets id 1 and generation 1. The tests pass that
  // generation on, and one of them expects "session=1" in the log.
  std::uint64_t start_flow() {
    auto flow = state_.flow_controller.lock();
    return *(*flow)->start_session({}, flow::FlowPhase::RecordingForScenario, std::nullopt);
  }

  void feed_speech() {
    auto speech = parlix::testing::speech_s16("the weather is nice today", 48000, 2);
    ASSERT_TRUE(speech.has_value()) << speech.error();
    pulse_.feed("parlix_mic", std::move(*speech));
  }

  // An inactive recording counts as 0 even when samples are left, so a result above 0 proves both
  // that the capture runs and that audio arrived.
  std::size_t recorded_samples() {
    auto recording = state_.recording_state->lock();
    return (*recording)->active ? (*recording)->samples.size() : 0;
  }

  // Record streams the daemon has open on its sources.
  std::size_t source_outputs() {
    // pactl prints one line for each stream, so the newlines are the count. A failed call also
    // gives 0, which is why the cancel test first insists on exactly 1.
    std::string out;
    if (pulse_.pactl({"list", "short", "source-outputs"}, &out) != 0) return 0;
    std::size_t lines = 0;
    for (char c : out) lines += c == '\n' ? 1 : 0;
    return lines;
  }

  parlix::testing::TempDir data_;
  PulseSession pulse_;
  std::shared_ptr<flow::testing::RecordingFlowSeam> flow_ =
      std::make_shared<flow::testing::RecordingFlowSeam>();
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  runtime::Runtime runtime_;
};

TEST_F(RecordingStartOnPulse, RecordsFromThePipeSourceAndReleasesTheMicrophoneOnCancel) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  const std::uint64_t id = start_flow();

  ASSERT_EQ(ensure_capture_started_once(app_, state_, id, 1), CaptureStartOutcome::Started);
  EXPECT_EQ(source_outputs(), 1U);
  feed_speech();
  ASSERT_TRUE(eventually([&] { return recorded_samples() > 8000; }))
      << "half a second of 16 kHz audio arrives";
  EXPECT_EQ(**state_.audio_capture_owner.lock(), AudioCaptureOwner::Voice);

  cancel_active_recording(state_);

  // The daemon may drop the stream a little after the cancel returns, so its list is polled. The
  // state's own slots are checked directly, since they must be empty by then.
  EXPECT_TRUE(eventually([&] { return source_outputs() == 0; })) << "the device is closed";
  EXPECT_EQ(**state_.audio_capture_owner.lock(), std::nullopt);
  EXPECT_FALSE((*state_.stream_handle.lock())->has_value());
  EXPECT_EQ(recorded_samples(), 0U);
}

TEST_F(RecordingStartOnPulse, UnpluggingTheMicrophoneMidRecordingStopsTheDictationOnce) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  const std::uint64_t id = start_flow();
  ASSERT_EQ(ensure_capture_started_once(app_, state_, id, 1), CaptureStartOutcome::Started);
  feed_speech();
  ASSERT_TRUE(eventually([&] { return recorded_samples() > 0; }));
  parlix::testing::LogCapture logs("parlix_lib::recording");

  ASSERT_TRUE(pulse_.remove_source("parlix_mic"));

  ASSERT_TRUE(eventually([&] { return !flow_->capture_stops().empty(); }));
  // The watch looks every 100 ms, so 500 ms leaves room for about five more rounds in which a
  // second stop or log line would show up.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(flow_->capture_stops(), std::vector<std::uint64_t>{id});
  EXPECT_EQ(logs.count("capture failed mid-recording: kind="), 1U);
  EXPECT_TRUE(logs.has("session=1, stopping"));
}

}  // namespace start_pulse_test
}  // namespace parlix::recording
