// The supervisor against a scripted fake worker program: starts, deaths and kills, the breaker
// and back-off, the environment the worker gets, requests and passes, cancellation and shutdown.
#include "supervisor/supervisor.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parlix_test_paths.hpp"
#include "platform/shell/emitter.hpp"
#include "supervisor/command.hpp"
#include "supervisor/log_drain.hpp"
#include "supervisor/testing/fixture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::supervisor {
namespace supervisor_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlix::testing::TempDir;
using parlix::testing::write_file;
using ::testing::ElementsAre;
using testing::eventually;
using testing::finish;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogRecorder;
using testing::ScopedEnv;
using ::testing::UnorderedElementsAre;

// The build passes in the path of the fake worker program. Tests hand it to the supervisor
// directly as `worker_executable`, or link to it where the lookup in the resources expects the
// real one.
const char* const kFake = PARLIX_FAKE_VOICE_WORKER_BIN;

// Sets the model path alone and leaves the other options at their defaults, so two calls with the
// same path give the same breaker key and a different path gives another.
msg::PreloadRequest config(std::string model = "/models/fake") {
  msg::PreloadRequest p;
  p.model_path = std::move(model);
  return p;
}

// Gives each test its own temporary directory, exported as TMPDIR. The supervisor passes TMPDIR on
// to the worker, and through it the fake finds its script and leaves its records where the helpers
// below read them.
class FakeWorker : public ::testing::Test {
 protected:
  // `dir_` has to be declared before `tmpdir_`, because the variable's value is taken from the
  // directory's path here.
  FakeWorker() : tmpdir_("TMPDIR", dir_.path().string()) {}

  // A new script replaces the old one whole: `script("")` also clears an earlier `on_End=crash`.
  // Switches such as `record=1` must be repeated when still wanted. Tests that change behaviour
  // midway arrange for a fresh worker to run under the new script.
  void script(const std::string& lines) { write_file(dir_ / "fake-worker.conf", lines); }

  // Short waits; back-off delays are noted instead of slept.
  SupervisorOptions fast() {
    // Limits not set here keep their production defaults, among them the breaker threshold of 3
    // and its 60 s cool-down, which the breaker test relies on.
    SupervisorOptions o;
    // Generous: under load a sanitizer build of the fake starts slowly.
    o.reply_timeout = 30s;
    // A worker that ignores Shutdown costs a test about 400 ms: 300 ms waiting for the reply, then
    // 100 ms between SIGTERM and the kill.
    o.shutdown_reply_timeout = 300ms;
    o.shutdown_term_pause = 100ms;
    o.cancel_grace = 300ms;
    // Doubling from 1 ms gives 1, 2, 4 and then 8 ms, where the cap holds it. Tests compare these
    // exact values, so changing either number changes their expectations.
    o.backoff_initial = 1ms;
    o.backoff_cap = 8ms;
    // Runs on whichever thread is restarting the worker, which may be a pass started with
    // `std::async`, hence the lock. It captures the fixture, so the supervisor must not outlive
    // it.
    o.backoff_sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mutex_);
      delays_.push_back(d);
    };
    o.worker_executable = kFake;
    return o;
  }

  // The handle carries no resource or cache directory. Tests that need one call `set_app_handle`
  // again before the worker starts, which replaces this handle as a whole.
  VoiceWorkerSupervisor& start(SupervisorOptions options) {
    supervisor_ = VoiceWorkerSupervisor::create(std::move(options));
    supervisor_->set_app_handle(AppHandle{emitter_, std::nullopt, std::nullopt});
    return *supervisor_;
  }
  VoiceWorkerSupervisor& start() { return start(fast()); }

  // Requests in the order the fake received them, written when the script says `record=1`. The
  // record runs on across restarts, so counts cover several workers of one test. Before the fake
  // has written anything the stream fails to open and the list is empty.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "fake-worker.requests");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Compares by prefix, so "Begin" also finds "Begin operation=pipeline" and "Segment" finds a
  // segment of any index.
  bool received(std::string_view request) const {
    for (const auto& r : requests()) {
      if (r.starts_with(request)) return true;
    }
    return false;
  }
  std::size_t received_count(std::string_view request) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.starts_with(request) ? 1 : 0;
    return n;
  }
  // Stays 0 while the fake has not written its count yet, because reading from a stream that did
  // not open leaves `n` as it was.
  int starts() const {
    int n = 0;
    std::ifstream(dir_ / "fake-worker.starts") >> n;
    return n;
  }
  // "env", "fd" and "arg" lines of the fake's dump.
  std::vector<std::string> dumped(std::string_view kind) const {
    // Cuts off the kind and the space behind it: for "arg", the line "arg --fd" yields "--fd".
    // Matching with the space keeps a kind from matching a longer word that starts the same way.
    std::vector<std::string> out;
    std::ifstream in(dir_ / "fake-worker.env");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(std::string(kind) + " ")) out.push_back(line.substr(kind.size() + 1));
    }
    return out;
  }
  std::vector<std::string> statuses() const { return testing::statuses(*emitter_); }
  // Returns a copy made under the lock, so a test can compare it while another thread may still
  // add a delay.
  std::vector<std::chrono::nanoseconds> delays() {
    std::lock_guard lock(mutex_);
    return delays_;
  }

  TempDir dir_;
  // Declared after `dir_`, so on destruction the variable is given up before the directory it
  // names is removed.
  ScopedEnv tmpdir_;
  std::shared_ptr<shell::RecordingEmitter> emitter_ = std::make_shared<shell::RecordingEmitter>();
  // Guards `delays_`, which the back-off hook fills and the test thread reads.
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> delays_;
  // Last: it goes first, so the worker is gone before its files are removed.
  std::shared_ptr<VoiceWorkerSupervisor> supervisor_;
};

// ---- Process ---------------------------------------------------------------------------

TEST_F(FakeWorker, SupervisorStartsOneWorkerAndASecondStartChangesNothing) {
  script("");
  auto& s = start();
  EXPECT_EQ(s.state(), WorkerState::Stopped);
  ASSERT_TRUE(s.spawn_worker().has_value());
  const auto pid = s.worker_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(s.state(), WorkerState::Running);
  ASSERT_TRUE(s.spawn_worker().has_value());
  EXPECT_EQ(s.worker_pid(), pid);
  // `spawn_worker` returns once the process is started, while the fake writes its count a little
  // later, so the count has to be polled.
  ASSERT_TRUE(eventually([&] { return starts() == 1; }));
  // Leaves time for a wrongly started second process to raise the count; checking at once could
  // pass too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(starts(), 1);
  // The generation rises when a worker ends, not when one starts, so the first worker runs as
  // generation 0.
  EXPECT_EQ(s.generation(), 0u);
}

// A failed `spawn_worker` leaves the state at Starting instead of going back to Stopped. Code that
// reads the state must not take Starting as proof that a process exists.
TEST_F(FakeWorker, SupervisorWithoutAProgramFailsTheStartAndStaysStarting) {
  if (find_worker_executable(std::nullopt)) GTEST_SKIP() << "a worker lies beside the test program";
  auto options = fast();
  // Without a fixed program the supervisor falls back to its lookup. The skip above is needed
  // because a real worker beside the test program would be found first and started.
  options.worker_executable.reset();
  auto& s = start(options);
  const auto started = s.spawn_worker();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), WorkerError::spawn_failed("voice-worker binary not found"));
  EXPECT_EQ(started.error().display(), "worker spawn failed: voice-worker binary not found");
  EXPECT_EQ(s.state(), WorkerState::Starting);
}

TEST_F(FakeWorker, SupervisorFindsTheWorkerInTheResourcesAndRunsItWithoutAPipelineCache) {
  if (find_worker_executable(std::nullopt)) GTEST_SKIP() << "a worker lies beside the test program";
  script("dump_env=1\n");
  fs::create_directories(dir_ / "resources" / "binaries");
  // The lookup expects exactly this folder and file name below the resource directory, so the fake
  // has to appear under the real worker's name.
  fs::create_symlink(kFake, dir_ / "resources" / "binaries" / "parlix-voice-worker");
  auto options = fast();
  options.worker_executable.reset();
  auto& s = start(options);
  // No cache directory is given, which is what makes the supervisor switch the pipeline cache off
  // in the worker's environment.
  s.set_app_handle(AppHandle{emitter_, dir_ / "resources", std::nullopt});
  ASSERT_TRUE(s.spawn_worker().has_value());
  // The first "arg" line serves as the sign that the dump is there. The environment lines are read
  // after it, so the fake must have written them by then.
  ASSERT_TRUE(eventually([&] { return !dumped("arg").empty(); }));
  const auto env = dumped("env");
  EXPECT_THAT(env, ::testing::Contains("GGML_METAL_PIPELINE_CACHE_DISABLE=1"));
  // The "=" in the prefix matters: without it the expected variable ending in `_DISABLE` would
  // match as well.
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("GGML_METAL_PIPELINE_CACHE=")) << e;
}

// Tries both ways a variable could slip through: the application's own environment and
// `extra_env`. Neither the unknown name nor the fault switch set in the application's environment
// may reach the worker; a switch passes when it comes through `extra_env`, where `LD_PRELOAD` is
// still dropped.
TEST_F(FakeWorker, SupervisorGivesTheWorkerOnlyTheAllowedVariablesAndOneSocket) {
  script("dump_env=1\n");
  const ScopedEnv home("HOME", (dir_ / "home").string());
  const ScopedEnv path("PATH", "/usr/bin:/bin");
  const ScopedEnv other("PARLIX_TEST_SECRET", "do-not-pass");
  const ScopedEnv fault("CRISPASR_SIMULATE_HANG_OPEN", "1");
  auto options = fast();
  options.extra_env = {{"CRISPASR_SIMULATE_GPU_INIT_FALLBACK", "1"}, {"LD_PRELOAD", "/x.so"}};
  auto& s = start(options);
  s.set_app_handle(AppHandle{emitter_, std::nullopt, dir_ / "cache"});
  ASSERT_TRUE(s.spawn_worker().has_value());
  ASSERT_TRUE(eventually([&] { return !dumped("arg").empty(); }));

  // Matches the complete list, so one extra variable fails the test. A variable newly allowed for
  // the worker has to be added here too.
  EXPECT_THAT(
      dumped("env"),
      UnorderedElementsAre("HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin",
                           "TMPDIR=" + dir_.path().string(),
                           "GGML_METAL_PIPELINE_CACHE=" + (dir_ / "cache" / "ggml-metal").string(),
                           "CRISPASR_SIMULATE_GPU_INIT_FALLBACK=1"));
  const auto args = dumped("arg");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--fd");
  // Besides the three standard streams the worker may hold just the socket whose number follows
  // `--fd`. Another inherited descriptor would show up as a fifth entry.
  EXPECT_THAT(dumped("fd"), UnorderedElementsAre("0", "1", "2", args[1]));
}

TEST_F(FakeWorker, SupervisorToldApartAWorkerThatDiedFromOneThatWasKilled) {
  // The fake dies on receiving End, so the pass is already waiting for its result when the worker
  // goes.
  script("on_End=crash\n");
  auto& s = start();
  ASSERT_TRUE(s.preload(config()).has_value());
  const auto died = s.transcribe_impl(std::vector<float>(1600, 0.0f), "pipeline");
  ASSERT_FALSE(died.has_value());
  // The error names the generation of the worker that died, 0, while the supervisor's own counter
  // has already moved on to 1 for the next one.
  EXPECT_EQ(died.error(), WorkerError::died(0));
  EXPECT_EQ(died.error().display(), "worker died (generation 0)");
  EXPECT_EQ(s.generation(), 1u);
  EXPECT_EQ(s.state(), WorkerState::Stopped);
  EXPECT_FALSE(s.is_loaded());
  // The crash reaches the front end before the pass settles on idle.
  EXPECT_THAT(statuses(), ElementsAre("preloading", "idle", "decoding", "crashed", "idle"));

  script("on_End=hang\nrecord=1\n");
  // Forgets the statuses of the crashed worker, so that the exact list further down covers the
  // second pass alone.
  emitter_->clear();
  std::future<PassResult> pass = std::async(std::launch::async, [&] {
    return s.transcribe_impl(std::vector<float>(1600, 0.0f), "pipeline");
  });
  // Killing before End has arrived could catch the pass in an earlier step. Waiting for it pins
  // the case where the terminal result is outstanding.
  ASSERT_TRUE(eventually([&] { return received("End"); }));
  s.kill_process();
  const auto killed = finish(pass, s);
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), WorkerError::killed());
  EXPECT_EQ(killed.error().display(), "worker killed");
  // The crash and the kill each raised the generation by one; it counts ends of either kind,
  // though a kill does not count as a crash.
  EXPECT_EQ(s.generation(), 2u);
  EXPECT_EQ(s.ui_status(), WorkerUiStatus::Idle);
  // The restart preloaded the stored configuration again.
  EXPECT_EQ(received_count("Preload"), 1u);
  // The first two entries come from the restart's preload. Of the two closing "idle" entries one
  // is sent by the kill and one by the pass as it settles, and neither is "crashed".
  EXPECT_THAT(statuses(), ElementsAre("preloading", "idle", "decoding", "idle", "idle"));
}

// The first pass kills the worker that `preload` started, the second restarts it and kills it
// again, and the third restarts it under an empty script. That makes three starts and two deaths,
// with one back-off delay before each restart.
TEST_F(FakeWorker, SupervisorRestartsADeadWorkerAfterTheBackoffWhichEachStartResets) {
  script("on_End=crash\n");
  auto& s = start();
  ASSERT_TRUE(s.preload(config()).has_value());
  EXPECT_FALSE(s.transcribe_impl(std::vector<float>(160, 0.0f), "pipeline").has_value());
  EXPECT_FALSE(s.transcribe_impl(std::vector<float>(160, 0.0f), "pipeline").has_value());
  EXPECT_EQ(s.generation(), 2u);
  script("");
  const auto text = s.transcribe_impl(std::vector<float>(160, 0.0f), "pipeline");
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(text->text, "fake transcript");
  EXPECT_EQ(starts(), 3);
  // Every restart followed one death, and the start before it had reset the delay.
  EXPECT_THAT(delays(), ElementsAre(1ms, 1ms));
  // The pass itself names no model. The restart preloaded the stored configuration, which is why
  // the new worker counts as loaded.
  EXPECT_TRUE(s.is_loaded());
}

// No pass or request is waiting when this worker dies, so the reader alone has to notice it. The
// status also stays at "crashed", since no pass follows to settle it on "idle".
TEST_F(FakeWorker, SupervisorCountsAWorkerThatDiesWhileIdleAsACrash) {
  script("crash_starts=1\n");
  auto& s = start();
  ASSERT_TRUE(s.spawn_worker().has_value());
  // The status goes out right after the state changed.
  ASSERT_TRUE(eventually([&] { return !statuses().empty(); }));
  EXPECT_EQ(s.generation(), 1u);
  EXPECT_EQ(s.state(), WorkerState::Stopped);
  EXPECT_EQ(s.ui_status(), WorkerUiStatus::Crashed);
  EXPECT_THAT(statuses(), ElementsAre("crashed"));
  // Starting again after an idle death pays the first back-off delay of 1 ms, just as after a
  // death during a pass.
  ASSERT_TRUE(s.ensure_running().has_value());
  EXPECT_THAT(delays(), ElementsAre(1ms));
}

TEST_F(FakeWorker, SupervisorOpensTheBreakerAfterThreeFailedStartsOfOneConfiguration) {
  write_file(dir_ / "not-a-program", "#!/bin/false\n");
  ::chmod((dir_ / "not-a-program").c_str(), 0644);
  // A clock that stands still until the test moves it, so the cool-down of 60 s can be crossed
  // without waiting. It is atomic so the supervisor may read it from another thread.
  std::atomic<int> minutes{0};
  auto options = fast();
  options.worker_executable = dir_ / "not-a-program";
  options.breaker_clock = [&] {
    return Clock::time_point{} + std::chrono::minutes(minutes.load());
  };
  auto& s = start(options);
  // The first attempt goes out without a delay, the second waits 1 ms and the third 2 ms, hence
  // two noted delays for three failures. The third failure reaches the threshold and opens the
  // breaker.
  for (int i = 0; i < 3; ++i) {
    const auto started = s.preload(config());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, WorkerError::Kind::SpawnFailed) << started.error().display();
  }
  // The back-off doubled between the attempts.
  EXPECT_THAT(delays(), ElementsAre(1ms, 2ms));
  const auto open = s.preload(config());
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error(), WorkerError::breaker_open());
  EXPECT_EQ(open.error().display(), "worker breaker open (too many failures)");
  // Still two delays: the breaker refuses before the back-off is waited, so an open breaker
  // answers at once.
  EXPECT_EQ(delays().size(), 2u);

  // Another configuration has its own key, and the cool-down ends the refusal.
  EXPECT_EQ(s.preload(config("/models/other")).error().kind, WorkerError::Kind::SpawnFailed);
  EXPECT_EQ(s.preload(config()).error(), WorkerError::breaker_open());
  // Two minutes lie beyond the 60 s cool-down, so the next attempt is let through and fails on the
  // program itself again.
  minutes = 2;
  EXPECT_EQ(s.preload(config()).error().kind, WorkerError::Kind::SpawnFailed);
}

// After a frame that cannot be read the stream's position can't be relied on, so the worker is
// given up. The waiting Preload then gets Died like after a crash, and the generation rises.
TEST_F(FakeWorker, SupervisorDropsAWorkerThatSendsAMalformedFrame) {
  script("on_Preload=malformed\n");
  const LogRecorder log;
  auto& s = start();
  const auto loaded = s.preload(config());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), WorkerError::died(0));
  EXPECT_EQ(s.generation(), 1u);
  EXPECT_EQ(log.count(LOG_TARGET, "voice-worker: malformed frame, dropping worker: "), 1u);
}

TEST_F(FakeWorker, SupervisorCopiesOnlyTheWorkersOwnLogLines) {
  script("log_lines=1\n");
  const LogRecorder log;
  auto& s = start();
  ASSERT_TRUE(s.spawn_worker().has_value());
  ASSERT_TRUE(eventually([&] { return log.records(kWorkerLogTarget).size() >= 2; }));
  // Ending the worker and pausing lets the drain thread take in what is left, so a line that
  // should have been held back would appear before the count is checked.
  s.kill_process();
  std::this_thread::sleep_for(100ms);
  const auto lines = log.records(kWorkerLogTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, logging::Level::Info);
  EXPECT_THAT(lines[0].line, HasSubstr("[voice_engine::engine] fake worker ready"));
  EXPECT_EQ(lines[1].level, logging::Level::Warn);
  EXPECT_THAT(lines[1].line, HasSubstr("[parlix_voice_worker] a warning"));
}

TEST_F(FakeWorker, SupervisorSendsItsStatusOnlyOnceItHasAHandle) {
  script("");
  // Bypasses `start()`, which would set a handle at once. Until a handle exists, a status is
  // stored but not sent, and `emit_ui_status` can send the stored one later.
  supervisor_ = VoiceWorkerSupervisor::create(fast());
  supervisor_->set_ui_status(WorkerUiStatus::Decoding);
  EXPECT_THAT(statuses(), IsEmpty());
  supervisor_->set_app_handle(AppHandle{emitter_, std::nullopt, std::nullopt});
  supervisor_->emit_ui_status();
  supervisor_->set_ui_status(WorkerUiStatus::Cancelled);
  EXPECT_THAT(statuses(), ElementsAre("decoding", "cancelled"));
  // A failing emitter must not keep the supervisor from storing the status; the next check reads
  // "done" although the event could not be delivered.
  emitter_->fail_with("no window");
  supervisor_->set_ui_status(WorkerUiStatus::Done);
  EXPECT_EQ(supervisor_->ui_status(), WorkerUiStatus::Done);
}

// ---- Requests --------------------------------------------------------------------------

TEST_F(FakeWorker, SupervisorSendsNothingWhileNoWorkerRuns) {
  auto& s = start();
  const auto sent = s.send_request_with_payload(msg::Request::Unload{});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().display(), "worker spawn failed: worker not running");
  EXPECT_FALSE(s.preempt_background());
}

TEST_F(FakeWorker, SupervisorDropsAReplyThatCameAfterItsTimeLimit) {
  // The reply comes after 400 ms, but the test waits just 50 ms for it. It therefore arrives while
  // the next request is waiting, and must be dropped by its message id instead of being taken for
  // that request's reply.
  script("on_Unload=delay:400\n");
  auto& s = start();
  ASSERT_TRUE(s.spawn_worker().has_value());
  auto unload = s.send_request_with_payload(msg::Request::Unload{});
  ASSERT_TRUE(unload.has_value());
  EXPECT_EQ(unload->message_id, 1u);
  const auto late = s.await_response(50ms, std::move(unload->reply));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), "worker request timed out");
  const auto checked = s.check_term_coverage({"alpha", "beta"});
  ASSERT_TRUE(checked.has_value()) << checked.error().display();
  EXPECT_TRUE(checked->supported);
  EXPECT_THAT(checked->inserted, ElementsAre(true, true));
}

// A second preload with the same runtime runs through its statuses and raises the activity epoch
// again, but the engine line is logged once because the runtime did not change.
TEST_F(FakeWorker, SupervisorPreloadsAndReportsTheRuntimeOnce) {
  script("");
  const LogRecorder log;
  auto& s = start();
  ASSERT_TRUE(s.preload(config()).has_value());
  ASSERT_TRUE(s.preload(config()).has_value());
  EXPECT_TRUE(s.is_loaded());
  EXPECT_EQ(s.stt_runtime(), msg::SttRuntime::crispasr(msg::SttDevice::Cpu, "parakeet"));
  EXPECT_THAT(s.stt_runtime_caps(), ElementsAre(msg::BackendCaps{"parakeet", {"beam-search"}}));
  EXPECT_EQ(log.count(LOG_TARGET, "STT engine: CrispASR ca-0.8.49.1, device cpu, loaded in "), 1u);
  EXPECT_THAT(statuses(), ElementsAre("preloading", "idle", "preloading", "idle"));
  EXPECT_EQ(s.activity_epoch(), 2u);
}

TEST_F(FakeWorker, SupervisorTurnsRefusalsAndStrangeRepliesIntoErrors) {
  // Text after "reject:" comes back as the error message, colons included. The second switch has
  // the worker answer Begin with a reply that belongs to Segment, which the pass must report as a
  // protocol error.
  script("on_Preload=reject:STT: model missing\non_Begin=segment_accepted\nrecord=1\n");
  auto& s = start();
  const auto refused = s.preload(config());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), WorkerError::failed("STT: model missing"));
  EXPECT_EQ(s.ui_status(), WorkerUiStatus::Idle);
  const auto strange = s.transcribe_impl(std::vector<float>(16, 0.0f), "pipeline");
  ASSERT_FALSE(strange.has_value());
  EXPECT_EQ(strange.error().display(),
            "worker protocol error: unexpected begin: Response(SegmentAccepted)");
  EXPECT_FALSE(received("Segment"));

  script("on_Begin=reject:session already active\nrecord=1\n");
  // The running worker was started under the old script. Killing it makes the next pass start one
  // that follows the new rule.
  s.kill_process();
  const auto busy = s.transcribe_impl(std::vector<float>(16, 0.0f), "pipeline");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), WorkerError::failed("session already active", std::nullopt));
  EXPECT_EQ(received_count("Begin"), 2u);
  // The record covers both workers, so these two checks show that neither an unexpected reply to
  // Begin nor a refusal lets the pass go on to send audio or End.
  EXPECT_FALSE(received("Segment"));
  EXPECT_FALSE(received("End"));
}

// ---- Passes ----------------------------------------------------------------------------

TEST_F(FakeWorker, SupervisorSendsTwoAndAHalfMillionSamplesAsThreeSegments) {
  // One Segment holds at most 1,000,000 samples, so 2,500,000 become two full pieces and a last
  // one of 500,000, with indexes counting up from 0.
  script("record=1\ntext=three pieces\n");
  auto& s = start();
  ASSERT_TRUE(s.preload(config()).has_value());
  auto [progress_tx, progress_rx] = runtime::channel<msg::TranscribeProgress>();
  const auto text =
      s.transcribe_impl(std::vector<float>(2500000, 0.01f), "pipeline", std::move(progress_tx));
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text, (Transcribed{"three pieces", {"fake"}, false}));
  EXPECT_THAT(requests(), ElementsAre("Preload", "Begin operation=pipeline",
                                      "Segment index=0 samples=1000000 high_band=1",
                                      "Segment index=1 samples=1000000 high_band=0",
                                      "Segment index=2 samples=500000 high_band=0", "End"));
  // The reading loop ends because the pass has dropped the progress sender it was given. If a
  // sender stayed registered after the pass, this loop would wait forever.
  std::vector<msg::TranscribeProgress> seen;
  while (auto p = progress_rx.recv()) seen.push_back(*p);
  EXPECT_THAT(seen, ElementsAre(msg::TranscribeProgress{1250000, 2500000},
                                msg::TranscribeProgress{2500000, 2500000}));
  EXPECT_THAT(statuses(), ElementsAre("preloading", "idle", "decoding", "done"));
  ASSERT_TRUE(s.last_used_at().has_value());
}

// With no samples there is no Segment to send, yet Begin and End still go out so the worker can
// return its result. No Preload appears because no configuration was stored before.
TEST_F(FakeWorker, SupervisorPassesAnEmptyRecordingAsBeginAndEnd) {
  script("record=1\n");
  auto& s = start();
  const auto text = s.transcribe_impl({}, "segmented_replay");
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_THAT(requests(), ElementsAre("Begin operation=segmented_replay", "End"));
}

TEST_F(FakeWorker, SupervisorStreamsALivePassAndForwardsItsSegmentTexts) {
  script("record=1\ntext=live words\n");
  auto& s = start();
  auto [audio_tx, audio_rx] = runtime::channel<std::vector<float>>();
  auto [text_tx, text_rx] = runtime::channel<SegmentText>();
  for (int i = 0; i < 3; ++i) audio_tx.send(std::vector<float>(4000, 0.01f));
  { const auto closed = std::move(audio_tx); }
  // The audio sender was destroyed in the block above, which closed the channel. That close is
  // what ends the stream and lets the pass send End; the three queued buffers are still delivered
  // first.
  const auto text = s.transcribe_live_stream(config(), std::stop_token{}, std::move(audio_rx),
                                             std::move(text_tx));
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(text->text, "live words");
  std::vector<SegmentText> segments;
  while (auto t = text_rx.recv()) segments.push_back(*t);
  EXPECT_THAT(segments, ElementsAre(SegmentText{0, "segment 0"}, SegmentText{1, "segment 1"},
                                    SegmentText{2, "segment 2"}));
  // A live pass sends each buffer with index 0, unlike the batch pass, which counts its pieces up.
  // The numbers in the segment texts above come from the worker.
  EXPECT_THAT(requests(), ElementsAre("Preload", "Begin operation=live_pipeline",
                                      "Segment index=0 samples=4000 high_band=1",
                                      "Segment index=0 samples=4000 high_band=1",
                                      "Segment index=0 samples=4000 high_band=1", "End"));
  EXPECT_THAT(statuses(), ElementsAre("preloading", "idle", "decoding", "done"));
}

TEST_F(FakeWorker, SupervisorCancelsALivePassBeforeAnyAudioWithoutEnd) {
  script("record=1\n");
  auto& s = start();
  auto [audio_tx, audio_rx] = runtime::channel<std::vector<float>>();
  auto [text_tx, text_rx] = runtime::channel<SegmentText>();
  std::stop_source cancel;
  // The token has fired before the pass begins. The pass still preloads and sends Begin, then
  // notices the token and sends Cancel in place of End, although the audio channel is open and
  // empty.
  cancel.request_stop();
  const auto outcome = s.transcribe_live_stream(config(), cancel.get_token(), std::move(audio_rx),
                                                std::move(text_tx));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), WorkerError::cancelled());
  EXPECT_THAT(requests(), ElementsAre("Preload", "Begin operation=live_pipeline", "Cancel"));
  EXPECT_EQ(s.ui_status(), WorkerUiStatus::Cancelled);
  // An empty answer here means the channel is closed: the pass let go of the segment sender even
  // though it was cancelled.
  EXPECT_FALSE(text_rx.recv().has_value());
}

TEST_F(FakeWorker, SupervisorEndsAHangingPassAtItsBudgetAndLeavesTheWorkerRunning) {
  script("on_End=hang\n");
  auto options = fast();
  // Replaces a budget of at least 600 s, which applies while no runtime is known. Running out of
  // it is a Timeout and not a death, so the worker keeps running and the generation stays.
  options.pass_budget_cap = 200ms;
  auto& s = start(options);
  const auto outcome = s.transcribe_impl(std::vector<float>(16, 0.0f), "pipeline");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), WorkerError::timeout());
  EXPECT_EQ(s.ui_status(), WorkerUiStatus::Idle);
  EXPECT_EQ(s.state(), WorkerState::Running);
}

// The pass gives up after 50 ms, but the worker's result arrives after about 1.5 s. The reader
// must still take the runtime from it, although no observer is waiting. No preload ran, so that
// result is where the runtime comes from.
TEST_F(FakeWorker, SupervisorRecordsTheRuntimeOfACompletedPassNobodyWaitsFor) {
  script("on_End=delay:1500\n");
  auto options = fast();
  options.pass_budget_cap = 50ms;
  auto& s = start(options);
  EXPECT_EQ(s.transcribe_impl(std::vector<float>(16, 0.0f), "pipeline").error(),
            WorkerError::timeout());
  EXPECT_FALSE(s.stt_runtime().has_value());
  ASSERT_TRUE(eventually([&] { return s.stt_runtime().has_value(); }));
}

// ---- Mends: passes that must not wait for their whole budget -----------------------------

TEST_F(FakeWorker, SupervisorPassSeesACancelThatArrivesAsTheWorkerAcceptsItsBegin) {
  // The worker accepts Begin late; the Cancel sent meanwhile ends the session right after it.
  // An empty recording goes straight to End, which the worker then refuses.
  script("on_Begin=delay:1000\nrecord=1\n");
  auto& s = start();
  std::future<PassResult> pass =
      std::async(std::launch::async, [&] { return s.transcribe_impl({}, "pipeline"); });
  // The fake records Begin before its delay of one second, so the Cancel falls between the arrival
  // of Begin and its acceptance.
  ASSERT_TRUE(eventually([&] { return received("Begin"); }));
  s.cancel_session();
  const auto outcome = finish(pass, s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), WorkerError::cancelled());
  EXPECT_EQ(s.ui_status(), WorkerUiStatus::Cancelled);
}

TEST_F(FakeWorker, SupervisorPassCancelsItselfWhenACancelWentOutBeforeItsBegin) {
  script("record=1\n");
  auto& s = start();
  ASSERT_TRUE(s.preload(config()).has_value());
  s.kill_process();
  // The restarted worker is preloaded slowly; the Cancel reaches it before the pass's Begin.
  script("on_Preload=delay:1000\nrecord=1\n");
  std::future<PassResult> pass = std::async(std::launch::async, [&] {
    return s.transcribe_impl(std::vector<float>(1600, 0.0f), "pipeline");
  });
  // One Preload came from the explicit call and the second from the restart. At this point the
  // pass has not sent Begin, so the worker has no session that the Cancel could end; the pass has
  // to notice it and cancel itself.
  ASSERT_TRUE(eventually([&] { return received_count("Preload") == 2; }));
  s.cancel_session();
  const auto outcome = finish(pass, s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), WorkerError::cancelled());
  EXPECT_FALSE(received("End"));
}

TEST_F(FakeWorker, SupervisorPassEndsWhenTheWorkerRefusesItsEnd) {
  // A refused End means no result will follow. The refusal must end the pass with its message, or
  // the pass would wait out a budget of at least ten minutes.
  script("on_End=reject:no preload config\n");
  auto& s = start();
  std::future<PassResult> pass = std::async(std::launch::async, [&] {
    return s.transcribe_impl(std::vector<float>(16, 0.0f), "pipeline");
  });
  const auto outcome = finish(pass, s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), WorkerError::failed("no preload config"));
  EXPECT_EQ(s.ui_status(), WorkerUiStatus::Idle);
}

TEST_F(FakeWorker, SupervisorLivePassWaitsOnlyAGraceAfterItsOwnCancel) {
  script("on_Cancel=ignore\n");
  auto& s = start();
  auto [audio_tx, audio_rx] = runtime::channel<std::vector<float>>();
  auto [text_tx, text_rx] = runtime::channel<SegmentText>();
  std::stop_source cancel;
  std::future<PassResult> pass = std::async(std::launch::async, [&] {
    return s.transcribe_live_stream(config(), cancel.get_token(), std::move(audio_rx),
                                    std::move(text_tx));
  });
  audio_tx.send(std::vector<float>(4000, 0.01f));
  // A segment text proves that the session is open and has taken audio, so the cancel hits a
  // running pass. The audio channel stays open, which leaves the token as the one thing that can
  // end the stream.
  ASSERT_TRUE(eventually([&] { return text_rx.try_recv().has_value(); }));
  cancel.request_stop();
  // The worker ignores Cancel, so the pass returns after the grace of 300 ms and reports cancelled
  // on its own account rather than a timeout.
  const auto outcome = finish(pass, s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), WorkerError::cancelled());
  EXPECT_EQ(s.ui_status(), WorkerUiStatus::Cancelled);
}

TEST_F(FakeWorker, SupervisorBatchPassGivenATokenCancelsItselfWhenItFires) {
  script("on_End=hang\n");
  auto& s = start();
  std::stop_source cancel;
  std::future<PassResult> pass = std::async(std::launch::async, [&] {
    return s.transcribe_impl(std::vector<float>(16, 0.0f), "pipeline", std::nullopt,
                             cancel.get_token());
  });
  // Waiting for "decoding" makes the token fire during the pass instead of before it. The worker
  // hangs on End, so without the token nothing would end the pass before its budget.
  ASSERT_TRUE(eventually([&] { return s.ui_status() == WorkerUiStatus::Decoding; }));
  cancel.request_stop();
  const auto outcome = finish(pass, s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), WorkerError::cancelled());
}

// ---- The background permit -------------------------------------------------------------

TEST_F(FakeWorker, SupervisorHandsOutOneBackgroundPermitAndPreemptsItsHolder) {
  script("record=1\n");
  auto& s = start();
  ASSERT_TRUE(s.spawn_worker().has_value());
  auto lease = s.try_lock_background();
  ASSERT_TRUE(lease.has_value());
  EXPECT_FALSE(s.try_lock_background().has_value());
  // An empty stop token cannot fire, so the time limit alone ends this wait. It also shows that
  // `lease` and `try_lock_background` compete for the same permit.
  EXPECT_FALSE(s.lease({}, 10ms).has_value());

  EXPECT_TRUE(s.preempt_background());
  EXPECT_TRUE(lease->token().stop_requested());
  // The first call used up the lease's token, so a second one finds no background pass left to
  // cancel, although the permit is still held.
  EXPECT_FALSE(s.preempt_background());
  ASSERT_TRUE(eventually([&] { return received("Cancel"); }));

  // Cancelling does not free the permit; the holder has to drop its lease first. A live dictation
  // therefore still waits for the permit after it has preempted.
  lease.reset();
  auto guard = s.lease({}, 1s);
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(s.try_lock_background().has_value());
  // Frees the permit early while the guard object lives on, and the later destruction of the guard
  // then has nothing left to release.
  guard->release();
  auto second = s.try_lock_background();
  ASSERT_TRUE(second.has_value());
  // A new lease gets a token of its own, so the earlier preemption does not cancel the next
  // background pass.
  EXPECT_FALSE(second->token().stop_requested());
}

// ---- Shutdown --------------------------------------------------------------------------

TEST_F(FakeWorker, SupervisorShutsTheWorkerDownWithoutCallingItACrash) {
  script("");
  auto& s = start();
  ASSERT_TRUE(s.spawn_worker().has_value());
  s.shutdown();
  EXPECT_EQ(s.state(), WorkerState::Stopped);
  EXPECT_FALSE(s.worker_pid().has_value());
  EXPECT_THAT(statuses(), ElementsAre("idle"));
}

TEST_F(FakeWorker, SupervisorShutdownWithoutAWorkerOnlyKills) {
  auto& s = start();
  s.shutdown();
  EXPECT_EQ(s.state(), WorkerState::Stopped);
  // Shutting down raises the generation and sends "idle" even with no worker running, so a caller
  // can't read a rise as proof that a process ended.
  EXPECT_EQ(s.generation(), 1u);
  EXPECT_THAT(statuses(), ElementsAre("idle"));
}

TEST_F(FakeWorker, SupervisorTerminatesAWorkerThatDoesNotAnswerShutdown) {
  script("on_Shutdown=hang\n");
  const LogRecorder log(logging::Level::Debug);
  auto& s = start();
  ASSERT_TRUE(s.spawn_worker().has_value());
  // Copied before the shutdown, since the supervisor forgets the process id once the worker is
  // gone.
  const auto pid = *s.worker_pid();
  s.shutdown();
  EXPECT_EQ(log.count(LOG_TARGET, fmt::format("voice-worker: sent SIGTERM to pid {}", pid)), 1u);
  EXPECT_EQ(s.state(), WorkerState::Stopped);
  // Reaped: the id names no process of ours any more.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(FakeWorker, SupervisorSignalsNoProcessOnceItsWorkerWasReaped) {
  script("on_Shutdown=exit\n");
  const LogRecorder log(logging::Level::Debug);
  // The worker's end answers the Shutdown (as Died) as soon as the reader sees it.
  auto options = fast();
  // Long enough for a slowly exiting fake to answer by its death before the limit. With the short
  // limit the supervisor could move on to SIGTERM first, and the test would fail on a busy
  // machine.
  options.shutdown_reply_timeout = 20s;
  auto& s = start(options);
  ASSERT_TRUE(s.spawn_worker().has_value());
  s.shutdown();
  EXPECT_EQ(log.count(LOG_TARGET, "sent SIGTERM"), 0u);
  EXPECT_EQ(s.state(), WorkerState::Stopped);
}

// ---- Pure parts ------------------------------------------------------------------------

TEST(SupervisorBudget, FollowsTheDeviceAndBackendOfTheRuntime) {
  const auto cpu = msg::SttRuntime::crispasr(msg::SttDevice::Cpu, "parakeet");
  const auto metal = msg::SttRuntime::crispasr(msg::SttDevice::Metal, "parakeet");
  const auto qwen = msg::SttRuntime::crispasr(msg::SttDevice::Metal, "qwen3");
  struct Case {
    std::optional<msg::SttRuntime> runtime;
    std::uint64_t samples;
    std::chrono::nanoseconds budget;
  };
  for (const auto& [runtime, samples, budget] : {
           Case{std::nullopt, 0, 600s},
           Case{cpu, 0, 600s},
           Case{metal, 0, 10s},
           Case{metal, 60 * 16000, 22s},
           Case{qwen, 60 * 16000, 100s},
           Case{cpu, 60 * 16000, 600s},
           Case{cpu, 2950 * 16000, 600s},
           Case{std::nullopt, 3000 * 16000, 610s},
           Case{metal, 8000, 10100ms},
       }) {
    EXPECT_EQ(pass_budget(runtime, samples), budget) << samples;
  }
  // The largest sample count would give far more nanoseconds than 64 bits can hold. The budget
  // must stay large instead of wrapping round to a small or negative time.
  EXPECT_GT(pass_budget(cpu, std::numeric_limits<std::uint64_t>::max()), 600s);
}

// The guard shares ownership of its mutex, so it outlives its supervisor. On assignment the old
// permit has to be released before the old mutex goes; in the reverse order the guard would unlock
// a destroyed mutex.
TEST(SupervisorPermit, AGuardMovedOverAnotherFreesTheOldPermitWhileItsMutexLives) {
  auto first = VoiceWorkerSupervisor::create();
  auto held = first->lease();
  // The guard alone keeps the first supervisor's permit alive now.
  first.reset();
  auto second = VoiceWorkerSupervisor::create();
  held = second->lease();
  EXPECT_FALSE(second->try_lock_background().has_value());
  held.release();
  EXPECT_TRUE(second->try_lock_background().has_value());
}

// One model on two providers must give two keys, so that failures on the GPU do not block a start
// on the CPU.
TEST(SupervisorBreakerKey, SeparatesModelsAndProviders) {
  auto gpu = config("/m/a");
  gpu.options.provider = "metal";
  auto cpu = config("/m/a");
  cpu.options.provider = "cpu";
  EXPECT_EQ(breaker_key(std::nullopt), "no-config");
  EXPECT_EQ(breaker_key(gpu), "/m/a:metal");
  EXPECT_EQ(breaker_key(cpu), "/m/a:cpu");
}

TEST(SupervisorErrors, DisplayTheirFixedTexts) {
  struct Case {
    WorkerError error;
    std::string_view text;
  };
  // The code given to `failed` does not appear in its text, whereas `died` shows its generation.
  for (const auto& [error, text] : {
           Case{WorkerError::spawn_failed("x"), "worker spawn failed: x"},
           Case{WorkerError::protocol("y"), "worker protocol error: y"},
           Case{WorkerError::died(7), "worker died (generation 7)"},
           Case{WorkerError::killed(), "worker killed"},
           Case{WorkerError::cancelled(), "transcription cancelled"},
           Case{WorkerError::failed("bad", "stt.code"), "transcription failed: bad"},
           Case{WorkerError::timeout(), "worker request timed out"},
           Case{WorkerError::breaker_open(), "worker breaker open (too many failures)"},
       }) {
    EXPECT_EQ(error.display(), text);
  }
  std::vector<std::string_view> texts;
  // Casting 0 to 5 ties the enumerators to their order as well as their texts, so a status
  // inserted in the middle fails here.
  for (int i = 0; i <= 5; ++i) texts.push_back(ui_status_text(static_cast<WorkerUiStatus>(i)));
  EXPECT_THAT(texts, ElementsAre("idle", "preloading", "decoding", "done", "crashed", "cancelled"));
}

}  // namespace supervisor_test
}  // namespace parlix::supervisor
