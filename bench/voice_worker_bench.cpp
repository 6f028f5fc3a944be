// Batch recognition through the real parlix-voice-worker over a socket pair, next to the
// speech library transcribing the same samples in this process: the worker's protocol and VAD
// trimming of a 30 s flite recording (too short to be cut into chunks) should add at most 10 %
// (counter "vs_direct" at most 1.10). The worker's time runs from Begin to Completed: the audio
// going over the socket, the pass and the events coming back. Counters "words" and "direct_words"
// show that both heard the same.
//
// BM_WorkerPassVsBarePocketsphinx/<corpus>/<decode speed>: the worker's batch pass over the five
// LibriVox utterances of Debian's pocketsphinx-testdata (corpus 0) or a 29 s flite text
// (corpus 1), next to bare pocketsphinx with its default configuration decoding the same audio
// as its pocketsphinx_continuous does. Target at the default decode speed (3): "vs_bare" at most
// 1.10 and "wer" no higher than "bare_wer" (word error rates against the reference texts).

#include <benchmark/benchmark.h>

#include <pocketsphinx.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The stand-in's own unpacking, so that bare pocketsphinx reads the files the worker uses.
#include "../speech-lib/src/model_store.hpp"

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
  std::size_t take = 0;
  for (auto _ : state) {
    const std::vector<float> audio = parlix::testing::take_of(samples, take++);
    const auto run_direct = [&] {
      const auto start = Clock::now();
      auto transcript = ctx->try_transcribe(audio, config.options, nullptr);
      direct_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      direct_words = transcript ? words_of(transcript->text) : 0;
    };
    if (direct_first) run_direct();
    const auto start = Clock::now();
    auto text = worker_pass(worker, audio);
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

// ---- Against bare pocketsphinx ---------------------------------------------------------------

struct Utterance {
  std::vector<float> samples;
  std::vector<std::string> reference;
};

std::vector<std::string> words_in(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    if (word == "<s>" || word == "</s>") continue;
    std::ranges::transform(word, word.begin(), [](unsigned char c) { return std::tolower(c); });
    words.push_back(word);
  }
  return words;
}

using parlix::testing::word_errors;

constexpr const char* kLibrivox = "/usr/share/pocketsphinx/test/data/librivox";

// The five utterances with their transcriptions, "<s> words </s> (file id)" a line.
std::vector<Utterance> librivox() {
  std::vector<Utterance> out;
  std::ifstream lines(std::string(kLibrivox) + "/transcription");
  for (std::string line; std::getline(lines, line);) {
    const auto open = line.rfind('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string id = line.substr(open + 1, close - open - 1);
    auto samples =
        parlix::testing::read_audio_16k(std::filesystem::path(kLibrivox) / (id + ".wav"));
    if (!samples) return {};
    out.push_back({std::move(*samples), words_in(line.substr(0, open))});
  }
  return out;
}

std::vector<Utterance> flite_text() {
  constexpr const char* kText =
      "the weather is nice today. please call me tomorrow morning. we will meet at the station "
      "at noon. the quick brown fox jumps over the lazy dog. send the report to the team before "
      "friday. my brother lives in a small house near the river. turn left at the second light "
      "and park behind the bank. the meeting moved to thursday afternoon. she bought three "
      "apples and a loaf of bread at the market. the train to the city leaves every hour. we "
      "need more paper for the printer in the office. please close the window when you leave "
      "the room.";
  auto samples = parlix::testing::synthesize_speech(kText);
  if (!samples) return {};
  std::string plain(kText);
  std::erase(plain, '.');
  return {{std::move(*samples), words_in(plain)}};
}

// CPU time of a process, user and system, from /proc: whether the worker's extra time is work
// or waiting. Clock ticks, so good to 10 ms.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0.0;
  // utime and stime are the 14th and 15th fields; the state after the name is the 3rd.
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// pocketsphinx as its own continuous decoder runs it: 2048-sample blocks, an utterance ended
// where its detector hears the speech stop, the hypothesis read after each.
std::string bare_decode(ps_decoder_t* ps, const std::vector<float>& samples) {
  const std::vector<int16_t> pcm = parlix::testing::as_int16(samples);
  std::string text;
  const auto take = [&] {
    ps_end_utt(ps);
    int32 score = 0;
    if (const char* hyp = ps_get_hyp(ps, &score); hyp != nullptr && hyp[0] != '\0') {
      text += (text.empty() ? "" : " ") + std::string(hyp);
    }
  };
  bool in_utterance = false;
  ps_start_utt(ps);
  for (std::size_t at = 0; at < pcm.size(); at += 2048) {
    ps_process_raw(ps, pcm.data() + at, std::min<std::size_t>(2048, pcm.size() - at), FALSE, FALSE);
    const bool speech = ps_get_in_speech(ps) != 0;
    if (speech) in_utterance = true;
    if (in_utterance && !speech) {
      take();
      ps_start_utt(ps);
      in_utterance = false;
    }
  }
  take();
  return text;
}

void BM_WorkerPassVsBarePocketsphinx(benchmark::State& state) {
  const std::vector<Utterance> corpus = state.range(0) == 0 ? librivox() : flite_text();
  if (corpus.empty()) {
    state.SkipWithError("the recordings are missing (Debian's pocketsphinx-testdata, flite)");
    return;
  }
  auto files = parlix::speech_lib::prepare_model(
      (std::filesystem::path(PARLIX_DEFAULT_STT_MODEL_DIR) / "model.gguf").string());
  if (!files) {
    state.SkipWithError(files.error().c_str());
    return;
  }
  cmd_ln_t* bare_config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files->hmm.c_str(), "-lm", files->lm.c_str(),
                  "-dict", files->dict.c_str(), "-logfn", "/dev/null", nullptr);
  ps_decoder_t* bare = bare_config ? ps_init(bare_config) : nullptr;
  if (bare_config) cmd_ln_free_r(bare_config);
  if (!bare) {
    state.SkipWithError("ps_init failed");
    return;
  }
  WorkerProcess worker(PARLIX_VOICE_WORKER_BIN, WorkerProcess::serve_args());
  msg::PreloadRequest config = worker_config();
  const auto speed = static_cast<std::int32_t>(state.range(1));
  config.options.decode_strategy = speed == 0
                                       ? msg::parse_decode_strategy("greedy", 1)
                                       : msg::parse_decode_strategy("beam_search", speed + 1);
  auto preloaded = worker.start_error().empty()
                       ? reply_to(worker, worker.send(msg::Request::Preload{config}))
                       : std::nullopt;
  if (!preloaded || !preloaded->is<msg::Response::PreloadCompleted>()) {
    ps_free(bare);
    state.SkipWithError("the worker does not preload the model");
    return;
  }

  double audio_seconds = 0.0;
  std::size_t reference_words = 0;
  for (const auto& u : corpus) {
    audio_seconds += static_cast<double>(u.samples.size()) / 16000.0;
    reference_words += u.reference.size();
  }
  using Clock = std::chrono::steady_clock;
  double worker_seconds = 0.0;
  double bare_seconds = 0.0;
  double worker_cpu = 0.0;
  double bare_cpu = 0.0;
  std::size_t worker_errors = 0;
  std::size_t bare_errors = 0;
  bool bare_first = true;
  std::size_t take = 0;
  for (auto _ : state) {
    ++take;
    worker_errors = 0;
    bare_errors = 0;
    double elapsed = 0.0;
    const auto run_bare = [&] {
      for (const auto& u : corpus) {
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_seconds();
        const std::string text = bare_decode(bare, u.samples);
        bare_cpu += thread_cpu_seconds() - cpu_start;
        bare_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        bare_errors += word_errors(u.reference, words_in(text));
      }
    };
    if (bare_first) run_bare();
    const double worker_cpu_start = process_cpu_seconds(worker.pid());
    for (const auto& u : corpus) {
      const auto start = Clock::now();
      auto text = worker_pass(worker, parlix::testing::take_of(u.samples, take));
      elapsed += std::chrono::duration<double>(Clock::now() - start).count();
      if (!text) {
        state.SkipWithError("the worker pass did not complete");
        break;
      }
      worker_errors += word_errors(u.reference, words_in(*text));
    }
    worker_seconds += elapsed;
    worker_cpu += process_cpu_seconds(worker.pid()) - worker_cpu_start;
    if (!bare_first) run_bare();
    bare_first = !bare_first;
    state.SetIterationTime(elapsed);
  }
  worker.send(msg::Request::Shutdown{});
  worker.wait_exit(5s);
  ps_free(bare);
  const auto n = static_cast<double>(state.iterations());
  if (n == 0.0 || bare_seconds <= 0.0) return;
  state.counters["rtf"] = worker_seconds / n / audio_seconds;
  state.counters["bare_rtf"] = bare_seconds / n / audio_seconds;
  // At most 1.10 at the default decode speed is the target.
  state.counters["vs_bare"] = worker_seconds / bare_seconds;
  // The same for CPU time: the worker's whole process against the decoding thread of bare.
  if (bare_cpu > 0.0) state.counters["cpu_vs_bare"] = worker_cpu / bare_cpu;
  state.counters["wer"] = static_cast<double>(worker_errors) / static_cast<double>(reference_words);
  state.counters["bare_wer"] =
      static_cast<double>(bare_errors) / static_cast<double>(reference_words);
}
BENCHMARK(BM_WorkerPassVsBarePocketsphinx)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->ArgNames({"corpus", "speed"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace voice_worker_bench
