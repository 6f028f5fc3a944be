// Batch recognition through the real parlix-voice-worker over a socket pair, next to the
// speech library transcribing the same samples in this process: the worker's protocol and VAD
// trimming of a 30 s flite recording (too short to be cut into chunks) should add at most 10 %
// (counter "vs_direct" at most 1.10). The worker's time runs from Begin to Completed: the audio
// going over the socket, the pass and the events coming back. Counters "words" and "direct_words"
// show that both heard the same.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "parlix_test_paths.hpp"
#include "support/speech_audio.hpp"
#include "voice-engine/stt.hpp"
#include "voice-worker/testing/worker_process.hpp"

namespace voice_worker_bench {

using parlix::voice_engine::stt::SttCtx;
using parlix::voice_worker::testing::WorkerProcess;
namespace msg = parlix::msg;
using namespace std::chrono_literals;

constexpr std::size_t kRecordingSamples = 30 * 16000;

std::size_t words_of(const std::string& text) {
  return text.empty() ? 0 : static_cast<std::size_t>(std::ranges::count(text, ' ')) + 1;
}

msg::PreloadRequest worker_config() {
  msg::PreloadRequest p;
  p.model_path = PARLIX_DEFAULT_STT_MODEL_DIR;
  p.vad_path = PARLIX_VAD_MODEL_FILE;
  p.options.threads = 1;
  p.chunk_long_audio = true;
  return p;
}

// The reply to `id`, skipping events and heartbeats.
std::optional<msg::Response> reply_to(WorkerProcess& worker, std::uint64_t id) {
  for (;;) {
    auto message = worker.next_message(120s);
    if (!message) return std::nullopt;
    const auto* response = parlix::voice_worker::testing::response_of(*message);
    if (response && message->reply_to == id) return *response;
  }
}

// One batch pass; the recognised text, or nothing when the worker did not complete it.
std::optional<std::string> worker_pass(WorkerProcess& worker, const std::vector<float>& samples) {
  auto begun = reply_to(worker, worker.send(msg::Request::Begin{0, "pipeline"}));
  if (!begun || !begun->is<msg::Response::Accepted>()) return std::nullopt;
  const auto segment = parlix::voice_worker::testing::segment_request(0, samples.size());
  auto accepted = reply_to(worker, worker.send(segment, msg::f32le_view(samples)));
  if (!accepted || !accepted->is<msg::Response::SegmentAccepted>()) return std::nullopt;
  worker.send(msg::Request::End{});
  const auto events = worker.messages_until(parlix::voice_worker::testing::is_terminal, 120s);
  if (events.empty()) return std::nullopt;
  const auto* event = parlix::voice_worker::testing::event_of(events.back());
  const auto* completed = event ? event->get_if<msg::WorkerEvent::Completed>() : nullptr;
  if (!completed) return std::nullopt;
  return completed->text;
}

// Both runs in each iteration, the one going first alternating, so that a change in the
// machine's load weighs on both alike. The reported time is the worker's.
void BM_WorkerBatch30sVsDirect(benchmark::State& state) {
  WorkerProcess worker(PARLIX_VOICE_WORKER_BIN, WorkerProcess::serve_args());
  if (!worker.start_error().empty()) {
    state.SkipWithError(worker.start_error().c_str());
    return;
  }
  const msg::PreloadRequest config = worker_config();
  auto preloaded = reply_to(worker, worker.send(msg::Request::Preload{config}));
  if (!preloaded || !preloaded->is<msg::Response::PreloadCompleted>()) {
    state.SkipWithError("the worker does not preload the model");
    return;
  }
  auto ctx = SttCtx::load(config.model_path, config.options);
  if (!ctx) {
    state.SkipWithError(ctx.error().message.c_str());
    return;
  }
  const std::vector<float>& samples = parlix::testing::phrase_recording(kRecordingSamples);

  using Clock = std::chrono::steady_clock;
  double direct_seconds = 0.0;
  double worker_seconds = 0.0;
  std::size_t direct_words = 0;
  std::size_t worker_words = 0;
  bool direct_first = true;
  for (auto _ : state) {
    const auto run_direct = [&] {
      const auto start = Clock::now();
      auto transcript = ctx->try_transcribe(samples, config.options, nullptr);
      direct_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      direct_words = transcript ? words_of(transcript->text) : 0;
    };
    if (direct_first) run_direct();
    const auto start = Clock::now();
    auto text = worker_pass(worker, samples);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!text) {
      state.SkipWithError("the worker pass did not complete");
      break;
    }
    worker_seconds += elapsed;
    worker_words = words_of(*text);
    if (!direct_first) run_direct();
    direct_first = !direct_first;
    state.SetIterationTime(elapsed);
  }
  worker.send(msg::Request::Shutdown{});
  worker.wait_exit(5s);
  const auto n = static_cast<double>(state.iterations());
  if (n == 0.0 || direct_seconds <= 0.0) return;
  state.counters["rtf"] = worker_seconds / n / 30.0;
  state.counters["direct_rtf"] = direct_seconds / n / 30.0;
  // At most 1.10 is the target.
  state.counters["vs_direct"] = worker_seconds / direct_seconds;
  state.counters["words"] = static_cast<double>(worker_words);
  state.counters["direct_words"] = static_cast<double>(direct_words);
}
BENCHMARK(BM_WorkerBatch30sVsDirect)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

}  // namespace voice_worker_bench
