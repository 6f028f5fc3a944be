// The request that describes a recognition to the speech worker, its CPU-only form, and the
// warm-up preload at a dictation's start, against the scripted fake worker.
#include "recording/preload.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parlix_test_paths.hpp"
#include "recording/test_support.hpp"
#include "support/eventually.hpp"

namespace parlix::recording {
namespace preload_test {

using model_capabilities::CapabilityMap;
using model_capabilities::CapabilityState;
using msg::EnhancementMode;
using msg::SttDecodeStrategy;
using parlix::testing::eventually;
using supervisor::WorkerError;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogRecorder;

// Must equal the log target in preload.cpp, or the recorder finds no lines.
constexpr std::string_view kTarget = "parlix_lib::recording";
constexpr CapabilityState kSupported = CapabilityState::Supported;
constexpr CapabilityState kUnsupported = CapabilityState::Unsupported;

SttDecodeStrategy beam(int size) { return SttDecodeStrategy::BeamSearch{size}; }
SttDecodeStrategy greedy() { return SttDecodeStrategy::Greedy{}; }

// Switches on both biasing and the dictionary, since hints need the two together; tests then turn
// one of them off. The first entry has two heard forms, one with a space inside.
settings::Settings with_terms() {
  settings::Settings s;
  s.stt_hotwords_biasing_enabled = true;
  s.stt_term_dictionary_enabled = true;
  s.stt_term_entries = {{"Parlix", {"parlicks", "par lix"}}, {"JSON", {"джейсон"}}};
  return s;
}

// ---- Options -------------------------------------------------------------------------------

TEST(PreloadOptions, DecodeSpeedPicksTheStrategyUnlessTheModelCannotBeamSearch) {
  // An absent and an unverified capability both keep beam search, and the beam is one wider than
  // the speed: 3 gives 4, 2 gives 3, 1 gives 2. Speed 0 is greedy even for a model that supports
  // more.
  struct Case {
    std::uint8_t speed;
    CapabilityMap capabilities;
    SttDecodeStrategy expected;
  };
  const Case cases[] = {
      {3, {{"decode_speed", kUnsupported}}, greedy()},
      {3, {}, beam(4)},
      {3, {{"decode_speed", CapabilityState::Unverified}}, beam(4)},
      {2, {{"decode_speed", kSupported}}, beam(3)},
      {1, {}, beam(2)},
      {0, {{"decode_speed", kSupported}}, greedy()},
  };
  for (const auto& c : cases) {
    settings::Settings s;
    s.stt_decode_speed = c.speed;
    EXPECT_EQ(preload_options(s, c.capabilities, std::nullopt).options.decode_strategy, c.expected)
        << int(c.speed);
  }
}

TEST(PreloadOptions, LongAudioChunkingInAutoFollowsOnlyASupportedCapability) {
  using settings::SttAutoMode;
  // Auto chunks in just one of its four cases, the stated Supported. The last two rows set the
  // mode against the capability to show that the mode wins.
  struct Case {
    SttAutoMode mode;
    CapabilityMap capabilities;
    bool chunk;
  };
  const Case cases[] = {
      {SttAutoMode::Auto, {}, false},
      {SttAutoMode::Auto, {{"long_audio_chunking", kSupported}}, true},
      {SttAutoMode::Auto, {{"long_audio_chunking", kUnsupported}}, false},
      {SttAutoMode::Auto, {{"long_audio_chunking", CapabilityState::Unverified}}, false},
      {SttAutoMode::On, {{"long_audio_chunking", kUnsupported}}, true},
      {SttAutoMode::Off, {{"long_audio_chunking", kSupported}}, false},
  };
  for (const auto& c : cases) {
    settings::Settings s;
    s.stt_chunk_long_audio_mode = c.mode;
    EXPECT_EQ(preload_options(s, c.capabilities, std::nullopt).chunk_long_audio, c.chunk)
        << settings::json_text(c.mode) << " " << c.capabilities.size();
  }
}

TEST(PreloadOptions, TermHintsGoOnlyWithBiasingOnAndAModelThatTakesThem) {
  // Each entry gives its display text first and then its heard forms, in the order of the
  // settings, one per line and with no line break at the end.
  const std::string all = "Parlix\nparlicks\npar lix\nJSON\nджейсон";
  EXPECT_EQ(preload_options(with_terms(), {}, std::nullopt).options.hotwords, all);

  // Biasing is still on here, but without the dictionary there are no terms to send.
  auto dictionary_off = with_terms();
  dictionary_off.stt_term_dictionary_enabled = false;
  EXPECT_EQ(preload_options(dictionary_off, {}, std::nullopt).options.hotwords, "");

  auto biasing_off = with_terms();
  biasing_off.stt_hotwords_biasing_enabled = false;
  EXPECT_EQ(preload_options(biasing_off, {}, std::nullopt).options.hotwords, "");

  // The general "term_hints" answer is enough on its own to hold the hints back, whatever the
  // decode speed.
  EXPECT_EQ(
      preload_options(with_terms(), {{"term_hints", kUnsupported}}, std::nullopt).options.hotwords,
      "");
  // Greedy decoding (speed 0) needs hints that work without beam search.
  auto greedy_speed = with_terms();
  // Speed 0 makes preload_options ask about greedy decoding, so the "term_hints_greedy" entry now
  // decides.
  greedy_speed.stt_decode_speed = 0;
  EXPECT_EQ(preload_options(greedy_speed, {{"term_hints_greedy", kUnsupported}}, std::nullopt)
                .options.hotwords,
            "");
  // A model that cannot beam-search decodes greedily, so the greedy answer counts.
  EXPECT_EQ(preload_options(with_terms(),
                            {{"decode_speed", kUnsupported}, {"term_hints_greedy", kUnsupported}},
                            std::nullopt)
                .options.hotwords,
            "");
}

TEST(PreloadOptions, InvalidHintFormsAreDroppedWithAWarning) {
  LogRecorder logs;
  auto s = with_terms();
  // The comma in "a,b" and the caret in "par^lix" get these two forms refused. The display text
  // and "parlicks" remain, and one warning carries the count of 2.
  s.stt_term_entries = {{"Parlix", {"a,b", "par^lix", "parlicks"}}};
  EXPECT_EQ(preload_options(s, {}, std::nullopt).options.hotwords, "Parlix\nparlicks");
  EXPECT_THAT(logs.messages(kTarget),
              ElementsAre("STT hotwords snapshot: dropped 2 invalid form(s) defensively"));
}

// The boost is handed in as an optional: none leaves 4.0, and a value such as 2.5 takes its place.
TEST(PreloadOptions, ABoostOfTheModelReplacesTheDefault) {
  EXPECT_EQ(preload_options(with_terms(), {}, std::nullopt).options.hotwords_boost, 4.0f);
  EXPECT_EQ(preload_options(with_terms(), {}, 2.5f).options.hotwords_boost, 2.5f);
}

TEST(PreloadOptions, TranscribeOptionsCarryTheSpeechSettings) {
  settings::Settings s;
  s.stt_provider = "metal";
  s.stt_language = "ru";
  s.stt_threads = 6;
  s.stt_whisper_tail_paddings = 250;
  s.stt_blank_penalty = 1.5f;
  // The profile below is stored under "m", the last part of this path. Without the path the 0.6
  // threshold would not be picked as the active one.
  s.stt_model_path = settings::SttModelSelection::Configured("/models/m");
  s.stt_vad_profiles["m"] = settings::SttVadProfile{};
  s.stt_vad_profiles["m"].threshold = 0.6f;
  // The strategy is an argument here and is taken as given; stt_decode_speed plays no part in this
  // function.
  const auto o = build_transcribe_options(s, beam(3));
  EXPECT_EQ(o.provider, "metal");
  EXPECT_EQ(o.language, "ru");
  EXPECT_EQ(o.threads, 6u);
  EXPECT_EQ(o.whisper_tail_paddings, 250);
  EXPECT_EQ(o.blank_penalty, 1.5f);
  EXPECT_EQ(o.decode_strategy, beam(3));
  EXPECT_EQ(o.vad, s.active_vad_params());
  // Checks the number itself as well. The comparison above would also hold if both sides had
  // fallen back to default parameters.
  EXPECT_EQ(o.vad.threshold, 0.6f);
  // Hints and a model's own boost are added later by preload_options, so this step leaves an empty
  // text and the default 4.0.
  EXPECT_EQ(o.hotwords, "");
  EXPECT_EQ(o.hotwords_boost, 4.0f);
}

TEST(PreloadOptions, OnlyTheExactTextsOnAndAutoEnableEnhancement) {
  struct Case {
    std::string_view text;
    EnhancementMode mode;
  };
  // Nothing is trimmed or folded: "On", "AUTO" and " on" all end as Off, just like the empty text.
  for (auto [text, mode] : {Case{"on", EnhancementMode::On}, Case{"auto", EnhancementMode::Auto},
                            Case{"On", EnhancementMode::Off}, Case{"AUTO", EnhancementMode::Off},
                            Case{"off", EnhancementMode::Off}, Case{"", EnhancementMode::Off},
                            Case{" on", EnhancementMode::Off}}) {
    EXPECT_EQ(enhancement_mode(text), mode) << text;
  }
}

// ---- The request -----------------------------------------------------------------------------

class PreloadRequestTest : public testing::RecordingTest {};

// Default settings have no model configured, so the request fails before any path or VAD model is
// looked up.
TEST_F(PreloadRequestTest, WithoutAModelTheRequestFailsAsScenarioUnavailable) {
  const auto request = build_preload_request(app_, settings::Settings{});
  ASSERT_FALSE(request.has_value());
  // Compares the whole JSON text, so the keys, their order and the Russian fallback are all fixed.
  // The literal is split in two only to fit the line.
  EXPECT_EQ(request.error(),
            R"({"code":"scenario.unavailable","fallback":"Модель распознавания речи не )"
            R"(настроена. Откройте Settings → Models."})");
}

// Goes through the public function, so the VAD model is found by the real resource lookup and not
// handed in.
TEST_F(PreloadRequestTest, TheRequestNamesTheModelTheShippedVadModelAndTheStages) {
  LogRecorder logs;
  auto s = settings_for(PARLIX_DEFAULT_STT_MODEL_DIR);
  s.speech_enhancement = "auto";
  s.stt_decode_speed = 2;
  const auto request = build_preload_request(app_, s);
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->model_path, PARLIX_DEFAULT_STT_MODEL_DIR);
  ASSERT_TRUE(request->vad_path.has_value());
  // Both paths are made canonical because the same file can be reached by differently spelt paths.
  EXPECT_EQ(std::filesystem::canonical(*request->vad_path),
            std::filesystem::canonical(PARLIX_VAD_MODEL_FILE));
  EXPECT_EQ(request->enhancement, EnhancementMode::Auto);
  EXPECT_FALSE(request->auto_level);
  // False means that the backend in these settings is exactly "raw".
  EXPECT_FALSE(request->post_platform);
  // The model is outside any catalog and the worker has reported nothing yet.
  EXPECT_EQ(request->options, preload_options(s, {}, std::nullopt).options);
  EXPECT_FALSE(request->chunk_long_audio);
  // Looks for this line among others, since building a request may log more to the same target.
  EXPECT_THAT(logs.messages(kTarget), Contains("STT term hints boost: 4.0 (source: default)"));
}

TEST_F(PreloadRequestTest, OnlyTheRawBackendCountsAsUnprocessedSamples) {
  // A capital letter or a trailing space is enough to make the text differ from "raw", and
  // post_platform is then true.
  for (auto [backend, post] : {std::pair{"raw", false}, std::pair{"Raw", true},
                               std::pair{"raw ", true}, std::pair{"voice", true}}) {
    auto s = settings_for("/models/m");
    s.audio_backend = backend;
    // Reads the result without checking it, which is fine because a model path is configured and
    // that is the only failure of this function.
    EXPECT_EQ(build_preload_request(app_, s)->post_platform, post) << backend;
  }
}

TEST_F(PreloadRequestTest, AMissingOrSwitchedOffVadModelLeavesTheRequestWithoutOne) {
  LogRecorder logs;
  auto s = settings_for("/models/m");
  // Calls the inner function so that the outcome of the VAD lookup can be set by hand. A missing
  // model gives a request without vad_path and one warning under the store's target.
  const auto missing = detail::build_preload_request(app_, s, std::nullopt);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->vad_path, std::nullopt);
  EXPECT_THAT(logs.messages("parlix_lib::store"),
              ElementsAre("VAD model not found (resource relative path "
                          "resources/vad/ggml-silero-v6.2.0.bin)"));

  s.stt_vad_enabled = false;
  // The setting wins over a VAD model that was found. "/vad.bin" need not exist, because the path
  // is only passed on and not opened.
  EXPECT_EQ(detail::build_preload_request(app_, s, "/vad.bin")->vad_path, std::nullopt);
  s.stt_vad_enabled = true;
  EXPECT_EQ(detail::build_preload_request(app_, s, "/vad.bin")->vad_path, "/vad.bin");
}

// Sets fields that must survive, such as hotwords and chunk_long_audio, next to the three that
// must change.
TEST(PreloadFailOpen, DropsOptionalStagesWithAWarningAndKeepsTheRest) {
  LogRecorder logs;
  msg::PreloadRequest r;
  r.model_path = "/models/m";
  r.vad_path = "/vad.bin";
  r.enhancement = EnhancementMode::On;
  r.post_platform = true;
  r.chunk_long_audio = true;
  r.options.provider = "metal";
  r.options.hotwords = "Parlix";
  // The request is passed as a copy, so `r` is still whole for building the expected value.
  const auto cpu = fail_open_retry_config(r);
  // Starts from the full request and changes three fields, so a change to any other field would
  // fail the comparison.
  auto expected = r;
  expected.options.provider = "cpu";
  expected.enhancement = EnhancementMode::Off;
  expected.vad_path.reset();
  EXPECT_EQ(cpu, expected);
  EXPECT_THAT(logs.messages(kTarget),
              ElementsAre("voice-worker fail-open retry: dropping optional stages "
                          "(enhancement=On, vad=true)"));
}

// No VAD model is set and enhancement keeps its default, so there is no stage to drop. The
// provider still goes from "auto" to "cpu", but no warning is logged.
TEST(PreloadFailOpen, ARequestWithoutOptionalStagesOnlyChangesItsProviderSilently) {
  LogRecorder logs;
  msg::PreloadRequest r;
  r.model_path = "/models/m";
  r.options.provider = "auto";
  auto expected = r;
  expected.options.provider = "cpu";
  EXPECT_EQ(fail_open_retry_config(r), expected);
  EXPECT_THAT(logs.messages(kTarget), IsEmpty());
}

// Calls the classifier directly, so no worker is needed to produce each error.
TEST(PreloadOutcome, ClassifiesEveryResult) {
  using Kind = PreloadOutcome::Kind;
  struct Case {
    std::expected<void, WorkerError> result;
    std::string_view provider;
    bool not_a_fresh_worker;
    PreloadOutcome outcome;
  };
  // A time-out is judged by whether the worker is fresh and an open breaker by the provider. Any
  // other error, such as a worker that died in generation 3, is Failed with its own text after the
  // common prefix.
  const Case cases[] = {
      {{}, "auto", true, {Kind::Done, ""}},
      {std::unexpected(WorkerError::timeout()),
       "auto",
       false,
       {Kind::Reset, "voice-worker preload timed out; resetting worker"}},
      {std::unexpected(WorkerError::timeout()),
       "auto",
       true,
       {Kind::Failed,
        "voice-worker preload timed out; worker busy with another request, no reset"}},
      {std::unexpected(WorkerError::breaker_open()),
       "metal",
       false,
       {Kind::Skipped,
        "voice-worker preload skipped: breaker open for GPU config; the pass uses CPU config"}},
      {std::unexpected(WorkerError::breaker_open()),
       "cpu",
       false,
       {Kind::Failed, "voice-worker preload failed: worker breaker open (too many failures)"}},
      {std::unexpected(WorkerError::died(3)),
       "auto",
       false,
       {Kind::Failed, "voice-worker preload failed: worker died (generation 3)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preload_or_reset(c.result, c.provider, c.not_a_fresh_worker), c.outcome)
        << c.outcome.message;
  }
}

// ---- The warm-up task ------------------------------------------------------------------------

class PreloadTask : public testing::RecordingTest {
 protected:
  // Done once the task has given the background permit back.
  bool permit_free() { return state_.supervisor->try_lock_background().has_value(); }
};

TEST_F(PreloadTask, WithoutAModelOnlyLogsThatItSkipped) {
  LogRecorder logs;
  // The worker is set up although it must not run, so that the count of starts below can show that
  // it was left alone.
  use_fake_worker();
  spawn_stt_preload(app_, state_, settings::Settings{});
  EXPECT_THAT(logs.messages(kTarget),
              ElementsAre(HasSubstr("STT preload skipped: {\"code\":\"scenario.unavailable\"")));
  // The request fails before the supervisor is touched, so no process is started.
  EXPECT_EQ(worker_starts(), 0);
}

TEST_F(PreloadTask, LoadsTheModelInTheBackgroundUnderThePermit) {
  // The delay of 300 ms keeps the preload going long enough to be seen as a background task, and
  // recording lets the test list the requests afterwards.
  script("record=1\non_Preload=delay:300\n");
  auto& s = use_fake_worker();
  spawn_stt_preload(app_, state_, settings_for("/models/m"));
  // The task holds the permit while it preloads.
  ASSERT_TRUE(eventually([&] { return worker_starts() == 1; }));
  // Waits for the loaded state first and the permit second, the order in which the task reaches
  // them. A free permit alone could also mean that the task had not begun.
  ASSERT_TRUE(eventually([&] { return s.is_loaded(); }));
  ASSERT_TRUE(eventually([&] { return permit_free(); }));
  // One Preload and nothing else reached the worker.
  EXPECT_THAT(worker_requests(), ElementsAre("Preload"));
}

// Nothing runs beforehand, so the process id appears during the preload and the worker counts as
// fresh. That makes the time-out a reset.
TEST_F(PreloadTask, AFreshWorkerThatDoesNotAnswerIsKilled) {
  LogRecorder logs;
  script("on_Preload=hang\n");
  auto options = fast(PARLIX_FAKE_VOICE_WORKER_BIN);
  // Shortens the wait for a reply to 300 ms, so that the hang is noticed soon.
  options.reply_timeout = std::chrono::milliseconds(300);
  auto& s = use_supervisor(options);
  spawn_stt_preload(app_, state_, settings_for("/models/m"));
  ASSERT_TRUE(eventually([&] {
    return logs.count(kTarget, "voice-worker preload timed out; resetting worker") == 1;
  }));
  // Needs its own wait, because prewarm logs the message before it kills the process.
  ASSERT_TRUE(eventually([&] { return s.state() == supervisor::WorkerState::Stopped; }));
  // The permit comes back last, after the kill, so a hung worker does not block later work.
  EXPECT_TRUE(eventually([&] { return permit_free(); }));
}

TEST_F(PreloadTask, AWorkerThatWasAlreadyRunningIsLeftAloneOnATimeOut) {
  LogRecorder logs;
  script("on_Preload=hang\n");
  auto options = fast(PARLIX_FAKE_VOICE_WORKER_BIN);
  options.reply_timeout = std::chrono::milliseconds(300);
  auto& s = use_supervisor(options);
  // Started ahead of the preload, so the process id is the same before and after it. The worker is
  // then not fresh, and a time-out must not reset it.
  ASSERT_TRUE(s.spawn_worker().has_value());
  const auto pid = s.worker_pid();
  spawn_stt_preload(app_, state_, settings_for("/models/m"));
  ASSERT_TRUE(eventually([&] {
    return logs.count(kTarget,
                      "voice-worker preload timed out; worker busy with another "
                      "request, no reset") == 1;
  }));
  // A free permit after the logged time-out shows that prewarm has finished. Only then do the
  // checks below prove that no kill took place.
  EXPECT_TRUE(eventually([&] { return permit_free(); }));
  EXPECT_EQ(s.state(), supervisor::WorkerState::Running);
  // The same id rules out that the worker was killed and another one started in its place.
  EXPECT_EQ(s.worker_pid(), pid);
}

TEST_F(PreloadTask, AnOpenBreakerSkipsAGpuConfigurationButFailsTheCpuOne) {
  // The file gets mode 0644, without the execute bit, so no attempt to start it as a worker can
  // succeed.
  parlix::testing::write_file(tmp_.path() / "not-a-program", "#!/bin/false\n");
  ::chmod((tmp_.path() / "not-a-program").c_str(), 0644);
  auto& s = use_supervisor(fast(tmp_.path() / "not-a-program"));
  // The same supervisor serves both rounds. A new recorder in each round starts the line count
  // from zero.
  for (std::string provider : {"metal", "cpu"}) {
    LogRecorder logs;
    auto settings = settings_for("/models/m");
    settings.stt_provider = provider;
    const auto request = build_preload_request(app_, settings);
    ASSERT_TRUE(request.has_value());
    // Three failures in a row open the breaker, and the next call is refused with breaker_open.
    // This must be settled before the task starts, so that its own preload meets an open breaker.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(s.preload(*request).has_value());
    ASSERT_EQ(s.preload(*request).error(), WorkerError::breaker_open());
    spawn_stt_preload(app_, state_, settings);
    // Only the provider differs between the rounds: "metal" can still fall back to the CPU and is
    // skipped, while "cpu" has no fallback and fails.
    const auto* line =
        provider == "metal"
            ? "voice-worker preload skipped: breaker open for GPU config; the pass uses CPU config"
            : "voice-worker preload failed: worker breaker open (too many failures)";
    EXPECT_TRUE(eventually([&] { return logs.count(kTarget, line) == 1; })) << provider;
    // Waits for the task to end before the recorder goes away and the next provider has its turn.
    EXPECT_TRUE(eventually([&] { return permit_free(); }));
  }
}

}  // namespace preload_test
}  // namespace parlix::recording
