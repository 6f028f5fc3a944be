// The wait a user has after stopping a dictation: from the stop to the paste being sent (before
// the 600 ms wait that gives the clipboard back), through the drive task, the real
// parlix-voice-worker and the delivery into a front application double. The recording comes from
// the scripted microphone; no scenario step runs.
//
// BM_FlowFullBufferPostStop: "full_buffer" decoding, next to the recognition of the same samples
// alone by the same worker. Target: the median of post-stop latency minus recognition under
// 100 ms ("median_overhead_ms"), shown beside the ratio of their medians ("vs_recognition").
//
// BM_FlowSegmented20sPostStop: a recording of about 20 s (four flite phrases with pauses) fed
// in real time while the live transcription runs, in the default "segmented" mode, next to the
// same recording decoded "full_buffer". Targets: the segmented post-stop time at most a quarter
// of the audio time ("vs_audio" at most 0.25) and of the full-buffer one ("vs_full_buffer"), since
// only the tail is left to recognise.
//
// BM_FlowSegmentedPhrasePostStop: a 5 s phrase without a pause, one speech range, in the default
// "segmented" mode against "full_buffer". Target: "segmented_ms" at most 500 on two cores, which
// only a recogniser that decodes the range while it is spoken can give.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/adapters.hpp"
#include "adapters/testing/doubles.hpp"
#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "flow/capture.hpp"
#include "flow/drive.hpp"
#include "flow/session.hpp"
#include "flow/testing/recording_seam.hpp"
#include "models_manifest/resolve.hpp"
#include "parlix_test_paths.hpp"
#include "platform/audio/scripted.hpp"
#include "platform/shell/headless.hpp"
#include "recording/handoff.hpp"
#include "recording/start.hpp"
#include "runtime/runtime.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"
#include "supervisor/supervisor.hpp"
#include "support/speech_audio.hpp"
#include "support/temp_dir.hpp"

namespace flow_bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace flow = parlix::flow;
using parlix::settings::SttDecodeMode;

constexpr std::string_view kBenchMicrophone = "Desk Microphone";

double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// The program's state over the scripted microphone, the real worker with the default speech
// model, and a trusted front application whose paste is timed.
class FlowRig {
 public:
  FlowRig() : app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    audio_->set_devices(
        {parlix::platform::audio::scripted_device(1, std::string(kBenchMicrophone), 1, 16000)});
    audio_->set_default("scripted_input.1");
    parlix::platform::audio::install_system(audio_);
    state_.runtime = &runtime_;
    (*state_.stt_manifest_cache.lock())->fetched_at = parlix::models_manifest::now();
    settings_.audio_backend = "raw";
    settings_.selected_audio_device = std::string(kBenchMicrophone);
    settings_.stt_model_path =
        parlix::settings::SttModelSelection::Configured(PARLIX_DEFAULT_STT_MODEL_DIR);
    (void)state_.settings_cache.write([&](auto& cache) { cache = settings_; });
    seams_.install(state_);
    state_.output_platform = platform_;
    state_.text_output = sink_;
    platform_->on_paste([this] {
      std::lock_guard lock(mutex_);
      pasted_at_ = Clock::now();
      pasted_.notify_all();
    });

    parlix::supervisor::SupervisorOptions options;
    options.reply_timeout = 600s;
    options.worker_executable = PARLIX_VOICE_WORKER_BIN;
    state_.supervisor = parlix::supervisor::VoiceWorkerSupervisor::create(std::move(options));
    state_.supervisor->set_app_handle(
        parlix::supervisor::AppHandle{nullptr, std::nullopt, std::nullopt});
  }
  ~FlowRig() {
    (void)flow::clear_flow_session(state_, std::nullopt);
    parlix::recording::cancel_active_recording(state_);
    runtime_.shutdown();
    state_.supervisor->kill_process();
    parlix::platform::audio::install_system(nullptr);
  }
  FlowRig(const FlowRig&) = delete;
  FlowRig& operator=(const FlowRig&) = delete;

  // One dictation of `samples`: recorded in real time (while the live stream runs when
  // segmented), stopped, and driven to its paste. The seconds from the stop to the paste; none
  // when it never came.
  std::optional<double> post_stop_seconds(const std::vector<float>& recording, SttDecodeMode mode) {
    const std::vector<float> samples = parlix::testing::take_of(recording, takes_++);
    const std::uint64_t id = start(flow::FlowPhase::RecordingForScenario, mode);
    flow::spawn_capture_for_session(app_, id);
    if (!until([&] { return ready(mode); }, 30s)) return std::nullopt;
    // 100 ms of audio every 100 ms, as a microphone delivers it, in both modes: the capture's
    // start asks the worker to get the model ready, and a stop that came at once would wait for
    // that, which no spoken dictation does.
    constexpr std::size_t kPiece = 1600;
    auto next = Clock::now();
    for (std::size_t at = 0; at < samples.size(); at += kPiece) {
      next += 100ms;
      std::this_thread::sleep_until(next);
      append(samples, at, std::min(kPiece, samples.size() - at));
    }
    {
      std::lock_guard lock(mutex_);
      pasted_at_.reset();
    }
    {
      auto controller = state_.flow_controller.lock();
      (*controller)->active->transition(flow::FlowPhase::TranscribingForScenario);
    }
    const auto stopped = Clock::now();
    flow::spawn_drive_flow(app_, id);
    std::optional<Clock::time_point> pasted;
    {
      std::unique_lock lock(mutex_);
      pasted_.wait_for(lock, 600s, [&] { return pasted_at_.has_value(); });
      pasted = pasted_at_;
    }
    // The delivery gives the clipboard back and ends the session.
    until([&] { return !active(); }, 30s);
    if (!pasted) return std::nullopt;
    return std::chrono::duration<double>(*pasted - stopped).count();
  }

  // The same samples recognised alone by the same worker, as a stopped dictation's batch pass.
  std::optional<double> recognition_seconds(const std::vector<float>& recording) {
    const std::vector<float> samples = parlix::testing::take_of(recording, takes_++);
    const std::uint64_t id =
        start(flow::FlowPhase::TranscribingForScenario, SttDecodeMode::FullBuffer);
    const auto begun = Clock::now();
    auto transcript =
        parlix::recording::transcribe_samples(app_, state_, id, 1, settings_, samples);
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    (void)flow::clear_flow_session(state_, id);
    if (!transcript || transcript->text.empty()) return std::nullopt;
    return seconds;
  }

 private:
  std::uint64_t start(flow::FlowPhase phase, SttDecodeMode mode) {
    auto controller = state_.flow_controller.lock();
    flow::FlowSelectionSnapshot snapshot;
    snapshot.appName = "Fixture";
    parlix::scenarios::Scenario scenario;
    scenario.id = "bench";
    scenario.title = "Диктовка";
    scenario.kind = parlix::scenarios::ScenarioKind::Voice;
    const std::uint64_t id =
        *(*controller)->start_session(std::move(snapshot), phase, scenario.kind);
    // Every session starts at generation 1.
    (*controller)->active->data_mut()->active_scenario = std::move(scenario);
    (*controller)->active->data_mut()->decode_mode = mode;
    return id;
  }

  bool active() { return (*state_.flow_controller.lock())->active.has_value(); }

  // The capture is ready, and the live stream runs when the session decodes segmented.
  bool ready(SttDecodeMode mode) {
    auto controller = state_.flow_controller.lock();
    const auto& session = (*controller)->active;
    if (!session || session->data() == nullptr || !session->data()->capture_ready) return false;
    return mode == SttDecodeMode::FullBuffer || session->live_stream.has_value();
  }

  void append(const std::vector<float>& samples, std::size_t at, std::size_t n) {
    auto recording = state_.recording_state->lock();
    (*recording)
        ->samples.insert((*recording)->samples.end(),
                         samples.begin() + static_cast<std::ptrdiff_t>(at),
                         samples.begin() + static_cast<std::ptrdiff_t>(at + n));
  }

  template <class F>
  static bool until(F&& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  parlix::testing::TempDir data_;
  std::shared_ptr<parlix::platform::audio::ScriptedAudioSystem> audio_ =
      std::make_shared<parlix::platform::audio::ScriptedAudioSystem>();
  parlix::app_context::AppContext context_;
  parlix::AppState state_;
  parlix::shell::HeadlessApp app_;
  parlix::settings::Settings settings_;
  flow::testing::RecordingSeams seams_;
  parlix::adapters::testing::FakeClipboard clipboard_;
  std::shared_ptr<parlix::adapters::testing::FakePlatform> platform_ =
      std::make_shared<parlix::adapters::testing::FakePlatform>();
  std::shared_ptr<parlix::adapters::SystemTextOutput> sink_ =
      std::make_shared<parlix::adapters::SystemTextOutput>(clipboard_, *platform_);
  std::mutex mutex_;
  std::condition_variable pasted_;
  std::optional<Clock::time_point> pasted_at_;
  std::size_t takes_ = 0;
  // Last, so that it goes first: its tasks use the state and the application.
  parlix::runtime::Runtime runtime_{
      parlix::runtime::RuntimeOptions{3, 64, std::chrono::seconds(10)}};
};

void BM_FlowFullBufferPostStop(benchmark::State& state) {
  FlowRig rig;
  const std::vector<float>& samples = parlix::testing::phrase_recording(8 * 16000);
  // The first pass loads the model; the user's dictations find it loaded.
  if (!rig.recognition_seconds(samples)) {
    state.SkipWithError("the worker does not recognise the recording");
    return;
  }
  std::vector<double> post_stop;
  std::vector<double> recognition;
  std::vector<double> overhead;
  // The one going first alternates, so that a change in the machine's load weighs on both alike.
  bool dictation_first = true;
  for (auto _ : state) {
    std::optional<double> latency;
    std::optional<double> alone;
    if (dictation_first) latency = rig.post_stop_seconds(samples, SttDecodeMode::FullBuffer);
    alone = rig.recognition_seconds(samples);
    if (!dictation_first) latency = rig.post_stop_seconds(samples, SttDecodeMode::FullBuffer);
    dictation_first = !dictation_first;
    if (!latency || !alone) {
      state.SkipWithError("a dictation did not reach its paste");
      break;
    }
    post_stop.push_back(*latency);
    recognition.push_back(*alone);
    overhead.push_back(*latency - *alone);
    state.SetIterationTime(*latency);
  }
  if (post_stop.empty()) return;
  state.counters["post_stop_ms"] = median_of(post_stop) * 1000.0;
  state.counters["recognition_ms"] = median_of(recognition) * 1000.0;
  // Under 100 is the target.
  state.counters["median_overhead_ms"] = median_of(overhead) * 1000.0;
  state.counters["vs_recognition"] = median_of(post_stop) / median_of(recognition);
}
BENCHMARK(BM_FlowFullBufferPostStop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

// Segmented against full_buffer over one recording, the one going first alternating so that a
// change in the machine's load weighs on both alike.
void segmented_against_full_buffer(benchmark::State& state, const std::vector<float>& samples) {
  FlowRig rig;
  if (!rig.recognition_seconds(samples)) {
    state.SkipWithError("the worker does not recognise the recording");
    return;
  }
  std::vector<double> segmented;
  std::vector<double> full_buffer;
  bool live_first = true;
  for (auto _ : state) {
    std::optional<double> live;
    std::optional<double> batch;
    if (live_first) live = rig.post_stop_seconds(samples, SttDecodeMode::Segmented);
    batch = rig.post_stop_seconds(samples, SttDecodeMode::FullBuffer);
    if (!live_first) live = rig.post_stop_seconds(samples, SttDecodeMode::Segmented);
    live_first = !live_first;
    if (!live || !batch) {
      state.SkipWithError("a dictation did not reach its paste");
      break;
    }
    segmented.push_back(*live);
    full_buffer.push_back(*batch);
    state.SetIterationTime(*live);
  }
  if (segmented.empty()) return;
  state.counters["segmented_ms"] = median_of(segmented) * 1000.0;
  state.counters["full_buffer_ms"] = median_of(full_buffer) * 1000.0;
  state.counters["vs_full_buffer"] = median_of(segmented) / median_of(full_buffer);
  state.counters["vs_audio"] =
      median_of(segmented) / (static_cast<double>(samples.size()) / 16000.0);
}

void BM_FlowSegmented20sPostStop(benchmark::State& state) {
  segmented_against_full_buffer(state, parlix::testing::phrase_recording(20 * 16000));
}
BENCHMARK(BM_FlowSegmented20sPostStop)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void BM_FlowSegmentedPhrasePostStop(benchmark::State& state) {
  static const std::vector<float> phrase = [] {
    std::vector<float> out = parlix::testing::silence(0.3);
    const auto spoken = parlix::testing::speech(
        "please send the quarterly report to the marketing team before friday afternoon");
    out.insert(out.end(), spoken.begin(), spoken.end());
    const auto after = parlix::testing::silence(0.2);
    out.insert(out.end(), after.begin(), after.end());
    return out;
  }();
  segmented_against_full_buffer(state, phrase);
}
BENCHMARK(BM_FlowSegmentedPhrasePostStop)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace flow_bench
