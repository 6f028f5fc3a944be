// A re-recognition job of a stored dictation against the bare background pass it wraps, on the
// real parlix-voice-worker with the packed model and 30 s of flite speech: registering the job
// with the owner (JobStart), running it (run_recognition: the pass on the blocking pool, the
// cancellation watch) and storing its row in meta.json should add at most 5 % (counter
// "vs_bare" at most 1.05). Counters "words" and "bare_words" show that both heard the same.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "history/handle.hpp"
#include "history/jobs.hpp"
#include "models_manifest/resolve.hpp"
#include "parlix_test_paths.hpp"
#include "platform/shell/headless.hpp"
#include "recording/background.hpp"
#include "runtime/runtime.hpp"
#include "stats_file.hpp"
#include "support/speech_audio.hpp"
#include "support/temp_dir.hpp"

namespace history_jobs_bench {

namespace history = parlix::history;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecordingSamples = 30 * 16000;
const history::EntryId kEntry = history::EntryId::compose(1'765'000'000'000, 3);

std::size_t words_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  return static_cast<std::size_t>(std::count(text->begin(), text->end(), ' ')) + 1;
}

parlix::recording::RecognizeOverlay overlay() {
  parlix::recording::RecognizeOverlay o;
  o.language = "en";
  o.model_path = PARLIX_DEFAULT_STT_MODEL_DIR;
  o.decode_mode = parlix::settings::SttDecodeMode::FullBuffer;
  return o;
}

history::Recognition prepared() {
  history::Recognition r;
  r.origin = history::Origin::History;
  r.status = history::RecognitionStatus::Running;
  return r;
}

// An application over a data directory of its own, the real worker, a runtime and a history
// owner holding one entry.
struct Application {
  Application() : context(*parlix::app_context::build_app_context(assets)), app(context, state) {
    ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    state.runtime = &runtime;
    (*state.stt_manifest_cache.lock())->fetched_at = parlix::models_manifest::now();
    parlix::supervisor::SupervisorOptions options;
    options.reply_timeout = 120s;
    options.worker_executable = PARLIX_VOICE_WORKER_BIN;
    state.supervisor = parlix::supervisor::VoiceWorkerSupervisor::create(std::move(options));
    state.supervisor->set_app_handle(
        parlix::supervisor::AppHandle{nullptr, std::nullopt, std::nullopt});
    parlix::settings::Settings s;
    s.stt_model_path = parlix::settings::SttModelSelection::Configured(
        std::filesystem::path(PARLIX_DEFAULT_STT_MODEL_DIR));
    s.stt_threads = 1;
    (void)state.settings_cache.write([&](auto& cache) { cache = s; });
    const history::HistoryPolicy on{
        .enabled = true, .mode = parlix::settings::HistoryMode::TextAndVoice, .retention_days = 30};
    history::OwnerOptions owner;
    owner.on_exit = [this] { owner_gone.set_value(); };
    state.history.start(tmp.path() / "history", on.word(), {}, std::move(owner));
    state.history.send(history::HistoryCommand::Create{
        history::CreateSnapshot{.id = kEntry,
                                .app = {},
                                .capture = {},
                                .selection = std::nullopt,
                                .startedAtMs = parlix::stats_file::now_ms(),
                                .stoppedAtMs = parlix::stats_file::now_ms(),
                                .samples = nullptr}});
  }
  ~Application() {
    state.supervisor->shutdown();
    state.history = history::HistoryHandle();
    owner_gone.get_future().wait_for(30s);
  }

  parlix::testing::TempDir tmp;
  parlix::assets::EmbeddedAssets assets;
  parlix::app_context::AppContext context;
  parlix::AppState state;
  parlix::shell::HeadlessApp app;
  std::promise<void> owner_gone;
  parlix::runtime::Runtime runtime{parlix::runtime::RuntimeOptions{2, 16, 10s}};
};

// Both in each iteration, the one going first alternating, so that a change in the machine's
// load weighs on both alike. The reported time is the job's.
void BM_RecognitionJob30sVsBarePass(benchmark::State& state) {
  Application a;
  const std::vector<float>& samples = parlix::testing::phrase_recording(kRecordingSamples);
  // The first pass loads the model: not measured.
  {
    auto lease = a.state.supervisor->try_lock_background();
    if (!lease) {
      state.SkipWithError("the background lease is taken");
      return;
    }
    const auto warm = parlix::recording::recognize_background(a.app, a.state, std::move(*lease),
                                                              samples, overlay(), prepared(), {});
    if (warm.status != history::RecognitionStatus::Ok) {
      state.SkipWithError("the worker does not recognise the recording");
      return;
    }
  }

  double bare_seconds = 0.0;
  double job_seconds = 0.0;
  // The owner's part of the job: its start and the stored row.
  double owner_seconds = 0.0;
  std::size_t bare_words = 0;
  std::size_t job_words = 0;
  bool bare_first = true;
  for (auto _ : state) {
    const auto run_bare = [&] {
      auto lease = a.state.supervisor->try_lock_background();
      const auto start = Clock::now();
      const auto r = parlix::recording::recognize_background(a.app, a.state, std::move(*lease),
                                                             samples, overlay(), prepared(), {});
      bare_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      bare_words = words_of(r.text);
    };
    if (bare_first) run_bare();
    auto lease = a.state.supervisor->try_lock_background();
    const auto start = Clock::now();
    auto ticket = a.state.history.job_start(kEntry, prepared());
    const auto started = Clock::now();
    if (!ticket) {
      state.SkipWithError("the owner refused the job");
      break;
    }
    history::jobs::run_recognition(a.app, a.state, *ticket, std::move(*lease), samples, overlay(),
                                   prepared());
    const auto ran = Clock::now();
    // The row is stored once the owner has handled everything sent before.
    a.state.history.flush(30s);
    owner_seconds += std::chrono::duration<double>(Clock::now() - ran).count() +
                     std::chrono::duration<double>(started - start).count();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    job_seconds += elapsed;
    if (auto view = a.state.history.entry(kEntry); view && !view->entry.recognitions.empty()) {
      job_words = words_of(view->entry.recognitions.back().text);
    }
    if (!bare_first) run_bare();
    bare_first = !bare_first;
    state.SetIterationTime(elapsed);
  }
  if (bare_seconds <= 0.0) return;
  // At most 1.05 is the target.
  state.counters["vs_bare"] = job_seconds / bare_seconds;
  state.counters["owner_ms"] = owner_seconds * 1000.0 / static_cast<double>(state.iterations());
  state.counters["words"] = static_cast<double>(job_words);
  state.counters["bare_words"] = static_cast<double>(bare_words);
}
BENCHMARK(BM_RecognitionJob30sVsBarePass)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

}  // namespace history_jobs_bench
