// The microphone screen's commands as the front end calls them, against a private PulseAudio
// daemon whose microphone is a pipe source fed with flite speech, and the real speech worker.

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/audio.hpp"
#include "commands/dispatch.hpp"
#include "commands/testing/recording_call.hpp"
#include "flow/state.hpp"
#include "parlix_test_paths.hpp"
#include "platform/shell/bridge.hpp"
#include "recording/mic_check.hpp"
#include "recording/start.hpp"
#include "recording/test_support.hpp"
#include "support/eventually.hpp"
#include "support/pulse_session.hpp"

namespace parlix::commands {
namespace audio_pulse_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;

// Both the device the settings select and the name the device list must report.
constexpr std::string_view kMicrophone = "Parlix Test Microphone";

// What libsndfile makes of a WAV file.
struct WavInfo {
  int sample_rate = 0;
  int channels = 0;
  int format = 0;
  std::int64_t frames = 0;
};

// Runs the commands through a real dispatcher on the base fixture's application, state and
// runtime. Calls are kept until the fixture ends, and the helpers read the shared state only under
// its locks.
class MicrophoneCommandsOnPulse : public recording::testing::RecordingTest {
 protected:
  MicrophoneCommandsOnPulse() {
    auto options = fast(PARLIX_VOICE_WORKER_BIN);
    // A real worker process answers here, so a reply may take up to a minute.
    options.reply_timeout = 60s;
    use_supervisor(options);
    settings::Settings settings;
    settings.audio_backend = "raw";
    // Recording is pointed at the pipe source by name, the same source that feed() fills.
    settings.selected_audio_device = std::string(kMicrophone);
    (void)state_.settings_cache.write([&](auto& cache) { cache = settings; });
    recording::set_mic_monitor_timing(std::nullopt);
  }
  // A failed ASSERT can leave a check or a dictation running. Both are ended here, in the
  // destructor's body, while the daemon and the dispatcher still exist.
  ~MicrophoneCommandsOnPulse() override {
    recording::release_mic_monitor(state_);
    recording::cancel_active_recording(state_);
  }

  // Dispatches the call; its answer comes through call->responder.
  testing::Call& call(const std::string& command, json::Value args = json::Value::object()) {
    // Held through unique_ptr, so the returned reference stays valid when later calls make the
    // vector grow.
    calls_.push_back(testing::make_call(command, std::move(args), "settings", &app_));
    EXPECT_TRUE(dispatcher_.dispatch_command(calls_.back()->invocation)) << command;
    return *calls_.back();
  }
  // "ok <json>" or "error <text>".
  std::string run(const std::string& command, json::Value args = json::Value::object()) {
    return testing::show(call(command, std::move(args)).responder->wait());
  }
  // Strips the three characters of "ok " and parses the rest: "ok null" gives a JSON null. A
  // failed command also gives null after recording the failure, so callers assert the type before
  // reading fields.
  json::Value ok(const std::string& command) {
    const std::string answer = run(command);
    if (!answer.starts_with("ok ")) {
      ADD_FAILURE() << command << ": " << answer;
      return nullptr;
    }
    return json::Value::parse(answer.substr(3));
  }

  // The phrase as the pipe source's 48 kHz stereo samples.
  static std::vector<std::int16_t> spoken(const char* phrase) {
    auto speech = parlix::testing::speech_s16(phrase, 48000, 2);
    EXPECT_TRUE(speech.has_value()) << speech.error();
    return speech.value_or(std::vector<std::int16_t>{});
  }
  // Returns how many frames.
  std::size_t feed(std::vector<std::int16_t> speech) {
    // Stereo samples are interleaved, two to a frame: 96000 values are 48000 frames, one second at
    // 48 kHz.
    const std::size_t frames = speech.size() / 2;
    pulse_.feed("parlix_mic", std::move(speech));
    return frames;
  }
  // pactl prints one line for each recording stream, so the newlines are the count. A failing
  // pactl counts as none.
  std::size_t source_outputs() {
    std::string out;
    if (pulse_.pactl({"list", "short", "source-outputs"}, &out) != 0) return 0;
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  std::optional<AudioCaptureOwner> microphone_owner() {
    return **state_.audio_capture_owner.lock();
  }
  // Returns a copy taken under the lock, since the capture may still be appending.
  std::vector<float> dictation_samples() { return (*state_.recording_state->lock())->samples; }

  // Lets libsndfile judge the file instead of this project's own encoder. Any failure records
  // itself and returns zeros, which the callers' comparisons then reject too.
  WavInfo read_wav(const std::string& base64, const std::string& name) {
    const auto bytes = shell::bridge::base64_decode(base64);
    EXPECT_TRUE(bytes.has_value()) << "not Base64";
    if (!bytes) return {};
    const auto file = tmp_.path() / name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // sf_open reads the file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
    // libsndfile wants the format field zero when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
    EXPECT_NE(sound, nullptr) << sf_strerror(nullptr);
    if (sound == nullptr) return {};
    sf_close(sound);
    return {info.samplerate, info.channels, info.format, info.frames};
  }

  // Static, because it runs in a member initializer while the fixture is still being built.
  static CommandTable microphone_commands() {
    CommandTable table;
    audio::register_commands(table);
    return table;
  }

  // Members are destroyed in reverse order: the dispatcher first, then the calls it answers, and
  // the daemon last.
  parlix::testing::PulseSession pulse_;
  std::vector<std::unique_ptr<testing::Call>> calls_;
  Dispatcher dispatcher_{microphone_commands(), runtime_, &state_};
};

TEST_F(MicrophoneCommandsOnPulse, TheDeviceListIsTheServersMicrophoneAsTheDefault) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  EXPECT_EQ(run("get_audio_devices_cmd"),
            R"(ok [{"name":"Parlix Test Microphone","isDefault":true,"channels":2}])");
}

TEST_F(MicrophoneCommandsOnPulse, ACheckStreamsFramesItsStopKeepsTheClipAndTheClipIsEnhancedTwice) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  // An empty optional is answered as a JSON null, so stopping without a check is a success.
  EXPECT_EQ(run("stop_mic_monitor_cmd"), "ok null") << "nothing runs yet";
  EXPECT_EQ(run("enhance_mic_check_cmd"), "error нет клипа проверки микрофона");

  // Synthesised before the check starts, whose stall limit counts the seconds flite and sox
  // can take on a loaded machine.
  auto phrase = spoken("the weather is nice today");
  // The number after the colon is the channel's id, which is why 4 appears in opened and as the
  // key in channels below.
  testing::Call& start = call("start_mic_diagnostics_cmd", {{"onFrame", "__CHANNEL__:4"}});
  EXPECT_EQ(testing::show(start.responder->wait()), "ok null");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(start.opened, std::vector<std::uint32_t>{4});
  testing::RecordingChannel& frames = *start.channels.at(4);
  // Frames arrive from another thread, so the messages are counted under the channel's mutex.
  const auto frame_count = [&] {
    std::lock_guard lock(frames.mutex_);
    return frames.messages.size();
  };
  EXPECT_EQ(microphone_owner(), AudioCaptureOwner::MicCheck);
  feed(std::move(phrase));

  // At one frame every 50 ms, 30 frames take about 1.5 s.
  ASSERT_TRUE(eventually([&] { return frame_count() >= 30; }));
  // Frames are paced (one every 50 ms), not sent with every block of sound. Only the lower
  // bound is checked: a loaded machine makes them late, never early.
  const auto mean = (std::chrono::steady_clock::now() - started) / frame_count();
  // The bound is below 50 ms because frames sent before started was read are counted without their
  // time. With 30 frames it requires at least 900 ms.
  EXPECT_GE(mean, 30ms);
  {
    // Held while last is in use: another message could reallocate the vector under the reference.
    std::lock_guard lock(frames.mutex_);
    const json::Value& last = frames.messages.back();
    EXPECT_EQ(last.at("sampleRate"), 16000);
    EXPECT_FALSE(last.at("stalled").get<bool>());
    EXPECT_EQ(last.at("spectrum").size(), 32U);
  }

  // The whole phrase must leave the pipe before the stop, or the recording would miss its end.
  ASSERT_TRUE(pulse_.wait_fed(20s));
  const json::Value preview = ok("stop_mic_monitor_cmd");
  ASSERT_TRUE(preview.is_object()) << preview.dump();
  EXPECT_EQ(preview.at("sampleRate"), 16000);
  EXPECT_EQ(preview.at("input").at("stage"), "device");
  // A copy of the stored clip, kept as the reference for the sizes below and for the final
  // comparison.
  const auto clip = **state_.mic_check_clip.lock();
  ASSERT_TRUE(clip.has_value()) << "the stop keeps the clip";
  EXPECT_EQ(clip->second, 16000U);
  const WavInfo recorded = read_wav(preview.at("wav").get<std::string>(), "check.wav");
  EXPECT_EQ(recorded.sample_rate, 16000);
  EXPECT_EQ(recorded.channels, 1);
  // One channel means one sample per frame, so the two counts must match exactly.
  EXPECT_EQ(recorded.frames, static_cast<std::int64_t>(clip->first.size()));
  // Polled, since the server may still list the stream for a moment after it is closed.
  EXPECT_TRUE(eventually([&] { return source_outputs() == 0; })) << "the microphone is closed";
  EXPECT_EQ(microphone_owner(), std::nullopt);

  // The second pass would answer with the missing-clip error if the first had consumed the clip.
  for (const std::string name : {"enhanced-1.wav", "enhanced-2.wav"}) {
    SCOPED_TRACE(name);
    const json::Value enhanced = ok("enhance_mic_check_cmd");
    ASSERT_TRUE(enhanced.is_string()) << enhanced.dump();
    const WavInfo info = read_wav(enhanced.get<std::string>(), name);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.frames, static_cast<std::int64_t>(clip->first.size()));
  }
  EXPECT_EQ(**state_.mic_check_clip.lock(), clip) << "the enhancement leaves the clip";
}

TEST_F(MicrophoneCommandsOnPulse,
       AStartWhileADictationRecordsIsRefusedAndTheDictationLosesNothing) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  std::uint64_t id = 0;
  {
    auto flow = state_.flow_controller.lock();
    // The capture below is started for this session id.
    id = *(*flow)->start_session({}, flow::FlowPhase::RecordingForScenario, std::nullopt);
  }
  ASSERT_EQ(recording::ensure_capture_started_once(app_, state_, id, 1),
            recording::CaptureStartOutcome::Started);
  // fed counts 48 kHz frames, three to each 16 kHz sample. For 144000 frames, 3 s, the last size
  // check expects at least 144000 / 3 - 4800 = 43200 samples, which allows 0.3 s to be missing.
  const std::size_t fed = feed(spoken("the quick brown fox jumps over the lazy dog"));
  // 16000 samples are one second of dictation, so the refused start comes in the middle of a
  // recording.
  ASSERT_TRUE(eventually([&] { return dictation_samples().size() >= 16000; }));

  const std::vector<float> before = dictation_samples();
  testing::Call& refused = call("start_mic_diagnostics_cmd", {{"onFrame", "__CHANNEL__:2"}});
  EXPECT_EQ(
      testing::show(refused.responder->wait()),
      R"(error {"code":"audio.capture.resource_busy","fallback":"Audio capture is busy: currently owned by Voice"})");
  EXPECT_EQ(microphone_owner(), AudioCaptureOwner::Voice);
  EXPECT_EQ(source_outputs(), 1U) << "only the dictation's stream";
  // The refusal must also leave no monitor stream behind in the state.
  EXPECT_FALSE((*state_.mic_monitor_stream.lock())->has_value());

  ASSERT_TRUE(pulse_.wait_fed(30s));
  // What the daemon still buffers reaches the pipeline.
  std::this_thread::sleep_for(300ms);
  std::optional<capture::CaptureSession> capture;
  {
    // Takes the session out and leaves the slot empty, so the stop below runs without the lock.
    auto handle = state_.stream_handle.lock();
    ASSERT_TRUE(handle.has_value());
    capture = std::exchange(**handle, std::nullopt);
  }
  ASSERT_TRUE(capture.has_value()) << "the dictation still records";
  auto stopped = std::move(*capture).stop_keeping_partial();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  const std::vector<float>& samples = stopped->samples;
  // Must be an ASSERT: std::equal below reads before.size() elements from samples and would run
  // past a shorter vector.
  ASSERT_GE(samples.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), samples.begin()))
      << "the audio from before the refused start is unchanged";
  // Everything fed at 48 kHz reached the 16 kHz recording, less what the server still held.
  EXPECT_GE(samples.size(), fed / 3 - 4800);
  // The channel is opened from the arguments even though the command is then refused, so it exists
  // to be inspected.
  const auto sent = refused.channels.at(2);
  std::lock_guard lock(sent->mutex_);
  EXPECT_TRUE(sent->messages.empty()) << "a refused check streams nothing";
}

}  // namespace audio_pulse_test
}  // namespace parlix::commands
