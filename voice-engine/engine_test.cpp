/*
 * Drives the voice engine through its public calls with the speech library replaced by one global
 * fake, then checks results, log records and the calls the library received. A test scripts the
 * fake first (queued opens and transcriptions, a list of VAD segments, result codes) and then
 * calls the engine, which takes one queued answer per library call. Sample values seldom matter,
 * because speech positions and texts come from the script, so most expectations are sample counts
 * worked out from centiseconds, padding and 512-sample windows. The fixture resets the fake before
 * each of its tests and, after destroying the engine, checks that every library object was
 * released.
 */
#include "voice-engine/engine.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "voice-engine/testing/fake_crispasr.hpp"
#include "voice-engine/testing/log_capture.hpp"

namespace parlix::voice_engine::engine {
namespace engine_test {

using crispasr::VadSegment;
using stt::SampleRange;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using voice_engine::testing::fake_crispasr;
using voice_engine::testing::FakeOpen;
using voice_engine::testing::FakeSegment;
using voice_engine::testing::FakeTranscribe;
using voice_engine::testing::FakeWord;
using voice_engine::testing::LogCapture;

// Non-finite values serve two purposes here: as samples that must be refused, and, for NaN, as an
// option that never compares equal to itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The device number decides what the engine reports: 1 shows up as Metal in the status and 0 as
// CPU. The default therefore describes a model opened on the CPU.
FakeOpen opened(std::int32_t device = 0) {
  return FakeOpen{.ok = true, .category = 0, .device = device, .backend = "fake"};
}
// Category 3 appears as "(Model)" in the message of the load error the engine returns.
FakeOpen open_fails(std::int32_t category) {
  return FakeOpen{.ok = false, .category = category, .device = 0, .backend = {}};
}

// A transcription that says `text`, with the given words.
FakeTranscribe says(std::string text, std::vector<FakeWord> words = {},
                    std::vector<std::pair<std::int32_t, std::int32_t>> progress = {}) {
  // The text goes into a single segment, and `progress` lists the (processed, total) pairs
  // reported while the call runs. Queue one of these for each transcription expected; once the
  // queue is empty a transcription still succeeds, with empty text.
  return FakeTranscribe{
      .ok = true,
      .category = 0,
      .segments = {FakeSegment{.text = std::move(text), .words = std::move(words)}},
      .progress = std::move(progress)};
}
// The category picks the engine's reaction: 1 counts as a GPU failure and leads to a reopen on the
// CPU, while 3 goes straight back to the caller as a message.
FakeTranscribe transcription_fails(std::int32_t category) {
  return FakeTranscribe{.ok = false, .category = category, .segments = {}, .progress = {}};
}

// Silence is enough for most tests, since the scripted VAD segments decide where speech is and
// only the length of the buffer counts.
std::vector<float> zeros(std::size_t n) { return std::vector<float>(n, 0.0f); }

// Matches by prefix, so "open(" counts opens for either device and "rnnoise" counts suppression
// calls of any length, while a full string such as "rnnoise(4000,4000)" counts one exact form.
std::size_t count_calls(std::string_view prefix) {
  return static_cast<std::size_t>(std::ranges::count_if(
      fake_crispasr().calls, [&](const std::string& c) { return c.starts_with(prefix); }));
}

// The sample counts of the transcriptions, in order.
std::vector<std::string> transcriptions() {
  std::vector<std::string> out;
  for (const auto& c : fake_crispasr().calls) {
    if (c.starts_with("transcribe(")) out.push_back(c);
  }
  return out;
}
// Builds the call text exactly as the fake records it, so a mismatch in a test prints both sample
// counts.
std::string transcribed(std::size_t samples) {
  return "transcribe(" + std::to_string(samples) + ",0,-1)";
}

// Owns its text, because the sink receives only a string_view and the tests compare after the
// engine call has returned.
struct Emitted {
  std::uint32_t index;
  std::string text;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

// Each test gets a new engine, model directory and log capture. Members are destroyed in reverse
// order of declaration, so `logs_` and `model_dir_`, declared before `engine_`, exist for as long
// as the engine does. `engine_` is also built before the constructor body resets the fake, so a
// library call made while constructing the engine would be wiped from the record.
class Engine : public ::testing::Test {
 protected:
  Engine() {
    voice_engine::testing::reset_fake_crispasr();
    parlix::testing::write_file(model_dir_ / "model.gguf", "x");
  }
  // Destroys the engine before reading the counters, since an engine still alive may rightly hold
  // a session and a VAD context. Googletest runs this after a failed assertion too, so every
  // fixture test also proves that sessions, results, VAD contexts and segment lists are released
  // on its path, including the error paths.
  void TearDown() override {
    engine_.reset();
    EXPECT_EQ(fake_crispasr().live_sessions, 0);
    EXPECT_EQ(fake_crispasr().live_results, 0);
    EXPECT_EQ(fake_crispasr().live_vad_contexts, 0);
    EXPECT_EQ(fake_crispasr().live_vad_segment_lists, 0);
  }

  VoiceEngine& engine() { return *engine_; }
  std::string model_dir() const { return model_dir_.path().string(); }

  // Uses the same path, thread count and provider as job(), so a pass that follows a preload finds
  // an equal reload key and keeps the open model. The VAD path need not exist, because the fake
  // decides whether it loads.
  msg::PreloadRequest request() const {
    msg::PreloadRequest r;
    r.model_path = model_dir();
    r.vad_path = "/models/vad.bin";
    r.options.threads = 2;
    r.options.provider = "cpu";
    return r;
  }

  // Without a VAD path nothing trims the buffer, so the recogniser receives exactly the samples
  // passed in.
  BatchJob job(std::vector<float> samples, std::optional<std::string> vad_path = std::nullopt) {
    BatchJob j;
    j.model_path = model_dir();
    j.options.threads = 2;
    j.options.provider = "cpu";
    j.samples = std::move(samples);
    j.vad_path = std::move(vad_path);
    return j;
  }

  // Returns messages only, in logging order. Tests that also care about the log target or the
  // order across levels read `logs_.records()` directly.
  std::vector<std::string> records_at(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  // Starts a live session with no edge padding, so chunks are the VAD ranges themselves.
  void begin_live(std::uint32_t edge_padding_ms = 0,
                  msg::EnhancementMode mode = msg::EnhancementMode::Off) {
    auto r = request();
    r.options.vad.edge_padding_ms = edge_padding_ms;
    r.enhancement = mode;
    ASSERT_EQ(engine().live_begin(r), true);
    // Opening the model and loading the VAD are recorded as calls too. Clearing them leaves only
    // what feeding and ending cause, which lets tests compare the full list of transcriptions.
    fake_crispasr().calls.clear();
  }
  // Bounds are in centiseconds, and 1 cs is 160 samples at 16 kHz: {10, 50} means [1600, 8000).
  // The list stays in force for later detections until it is replaced, so a live test changes it
  // between feeds to imitate a detector that revises its view of the same audio.
  void set_vad_segments(std::vector<std::pair<float, float>> segments) {
    fake_crispasr().vad_segments = std::move(segments);
  }

  SegmentSink sink() {
    return [this](std::uint32_t index, std::string_view text) {
      emitted_.push_back({index, std::string(text)});
    };
  }

  // Captures from Debug upwards because some tests look for debug records, such as the reload
  // reason and the suppression bypass.
  LogCapture logs_{log::Level::Debug};
  parlix::testing::TempDir model_dir_;
  std::unique_ptr<VoiceEngine> engine_ = std::make_unique<VoiceEngine>();
  std::vector<Emitted> emitted_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
  ProgressSink progress_sink_ = [this](std::uint64_t processed, std::uint64_t total) {
    progress_.emplace_back(processed, total);
  };
};

// ---- Errors -------------------------------------------------------------------------------

TEST(EngineErrors, DisplayAndCode) {
  struct Case {
    EngineError error;
    std::string display;
    std::optional<std::string> code;
  };
  // The two load errors differ in having a code or not, which shows that code() passes on what the
  // load error carries and is not derived from the error kind.
  const std::vector<Case> cases = {
      {EngineError::stt("STT model not loaded"), "STT: STT model not loaded", std::nullopt},
      {EngineError::load_failed(
           {"Модель в формате ONNX не поддерживается", "stt.model_onnx_unsupported"}),
       "STT: Модель в формате ONNX не поддерживается", "stt.model_onnx_unsupported"},
      {EngineError::load_failed({"Каталог модели не найден", std::nullopt}),
       "STT: Каталог модели не найден", std::nullopt},
      {EngineError::cancelled(), "cancelled", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.code(), c.code) << c.display;
    // Ties the flag to the text, so exactly one row may count as cancelled and the Stt and Load
    // rows must not.
    EXPECT_EQ(c.error.is_cancelled(), c.display == "cancelled");
  }
}

// ---- Preload, reload and unload -------------------------------------------------------------

TEST_F(Engine, PreloadOpensOnceAndReportsTheRuntime) {
  auto status = engine().preload(request());
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_EQ(*status, (EngineStatus{msg::SttRuntime::crispasr(msg::SttDevice::Cpu, "fake"), true}));
  // An identical request must be free of library work: both counts below stay at 1, one for the
  // model and one for the VAD.
  ASSERT_TRUE(engine().preload(request()).has_value());
  EXPECT_EQ(count_calls("open("), 1u);
  EXPECT_EQ(count_calls("vad_init"), 1u);
  EXPECT_THAT(records_at(log::Level::Info), Contains("STT hotwords boost 4"));

  // Raised first so that the check after unload() proves the flag was cleared and was not merely
  // still at its initial value.
  engine().cancel_flag()->store(true);
  engine().unload();
  EXPECT_EQ(engine().status(), (EngineStatus{std::nullopt, false}));
  EXPECT_FALSE(engine().cancel_flag()->load());
  EXPECT_EQ(fake_crispasr().live_sessions, 0);
  EXPECT_EQ(fake_crispasr().live_vad_contexts, 0);
  // After unload() there is no model to keep, so even an unchanged request opens again and brings
  // the count to 2.
  ASSERT_TRUE(engine().preload(request()).has_value());
  EXPECT_EQ(count_calls("open("), 2u);
}

TEST_F(Engine, OnlyAChangeOfPathOrReloadKeyReopensTheModel) {
  struct Case {
    const char* change;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*apply)(msg::PreloadRequest&);
    bool reopens;
  };
  // The rows marked false change values that can be applied per pass or that concern the VAD, so
  // reopening would only cost time. The rows marked true belong to the reload key or the path.
  // Setting the language to "auto" gives the same key as leaving it at its default, whereas "ru"
  // gives another. The path row names the same directory by a different string: paths are compared
  // as text.
  const Case cases[] = {
      {"hotwords", [](msg::PreloadRequest& r) { r.options.hotwords = "alpha"; }, false},
      {"boost", [](msg::PreloadRequest& r) { r.options.hotwords_boost = 7.0f; }, false},
      {"beam",
       [](msg::PreloadRequest& r) {
         r.options.decode_strategy = msg::SttDecodeStrategy::BeamSearch{2};
       },
       false},
      {"language auto", [](msg::PreloadRequest& r) { r.options.language = "auto"; }, false},
      {"vad", [](msg::PreloadRequest& r) { r.options.vad.threshold = 0.6f; }, false},
      {"threads", [](msg::PreloadRequest& r) { r.options.threads = 3; }, true},
      {"provider", [](msg::PreloadRequest& r) { r.options.provider = "metal"; }, true},
      {"language", [](msg::PreloadRequest& r) { r.options.language = "ru"; }, true},
      {"tail paddings", [](msg::PreloadRequest& r) { r.options.whisper_tail_paddings = 2; }, true},
      {"blank penalty", [](msg::PreloadRequest& r) { r.options.blank_penalty = 0.5f; }, true},
      // NaN never equals itself, so it reloads every time.
      {"NaN penalty", [](msg::PreloadRequest& r) { r.options.blank_penalty = kNaN; }, true},
      {"path", [](msg::PreloadRequest& r) { r.model_path += "/."; }, true},
  };
  for (const Case& c : cases) {
    // The previous turn's engine went out of scope before this reset, so its session is already
    // closed and the new counts belong to this turn alone.
    voice_engine::testing::reset_fake_crispasr();
    VoiceEngine fresh;
    ASSERT_TRUE(fresh.preload(request()).has_value());
    auto changed = request();
    c.apply(changed);
    ASSERT_TRUE(fresh.preload(changed).has_value()) << c.change;
    EXPECT_EQ(count_calls("open("), c.reopens ? 2u : 1u) << c.change;
    // One live session after a reopen shows that the old model was closed; two would mean both
    // were still held.
    EXPECT_EQ(fake_crispasr().live_sessions, 1) << c.change;
  }
  // A NaN key reloads again even when nothing else changed.
  voice_engine::testing::reset_fake_crispasr();
  auto nan = request();
  nan.options.blank_penalty = kNaN;
  ASSERT_TRUE(engine().preload(nan).has_value());
  ASSERT_TRUE(engine().preload(nan).has_value());
  EXPECT_EQ(count_calls("open("), 2u);
  EXPECT_THAT(records_at(log::Level::Debug), Contains("STT reload: model_path or options changed"));
}

TEST_F(Engine, AFailedLoadIsTheLoadErrorAndIsTriedAgain) {
  parlix::testing::write_file(model_dir_ / "model.onnx", "x");
  // The directory now holds only an ONNX model, which is what selects this message and code. A
  // directory with both files loads, as the second half of the test shows.
  std::filesystem::remove(model_dir_ / "model.gguf");
  auto failed = engine().preload(request());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, EngineError::Kind::Load);
  EXPECT_EQ(failed.error().display(),
            "STT: Модель в формате ONNX не поддерживается, нужна GGUF-модель: " + model_dir());
  EXPECT_EQ(failed.error().code(), "stt.model_onnx_unsupported");
  // The VAD is not loaded either, although the request names one: a preload whose model fails to
  // load ends before it gets that far.
  EXPECT_EQ(engine().status(), (EngineStatus{std::nullopt, false}));

  parlix::testing::write_file(model_dir_ / "model.gguf", "x");
  ASSERT_TRUE(engine().preload(request()).has_value());
  EXPECT_TRUE(engine().status().runtime.has_value());
}

TEST_F(Engine, ABoostOutsideTheRangeIsLoggedAndReplaced) {
  auto r = request();
  r.options.hotwords_boost = 12.0f;
  ASSERT_TRUE(engine().preload(r).has_value());
  // One copy of the records is searched for both entries, so the two iterators belong to the same
  // vector and comparing them below compares logging order.
  const auto records = logs_.records();
  const auto warn = std::ranges::find(
      records, voice_engine::testing::LogRecord{log::Level::Warn, "voice_engine::stt",
                                                "STT hotwords boost 12 outside [1, 10]; using 4"});
  const auto info = std::ranges::find(
      records, voice_engine::testing::LogRecord{log::Level::Info, "voice_engine::engine",
                                                "STT hotwords boost 4"});
  ASSERT_NE(warn, records.end());
  ASSERT_NE(info, records.end());
  // The warning about the rejected boost must come before the line naming the boost in use, so the
  // log reads as cause and then result.
  EXPECT_LT(warn, info);

  r.options.hotwords_boost = 2.5f;
  ASSERT_TRUE(engine().preload(r).has_value());
  EXPECT_THAT(records_at(log::Level::Info), Contains("STT hotwords boost 2.5"));
}

TEST_F(Engine, SyncVadKeepsReloadsDropsAndRetries) {
  engine().sync_vad("/a.bin");
  engine().sync_vad("/a.bin");
  EXPECT_EQ(count_calls("vad_init"), 1u);
  engine().sync_vad("/b.bin");
  EXPECT_EQ(count_calls("vad_init"), 2u);
  EXPECT_EQ(engine().vad_model_path(), "/b.bin");
  engine().sync_vad(std::nullopt);
  EXPECT_FALSE(engine().status().vad_loaded);
  EXPECT_EQ(fake_crispasr().live_vad_contexts, 0);

  fake_crispasr().vad_load_ok = false;
  engine().sync_vad("/c.bin");
  // A path that failed to load is not remembered, so asking for it again tries again. Had it been
  // stored, the second call would look like an unchanged path and a model file that appeared later
  // would never be picked up.
  engine().sync_vad("/c.bin");
  // One init each for /a.bin and /b.bin, then two failed ones for /c.bin.
  EXPECT_EQ(count_calls("vad_init"), 4u);
  EXPECT_EQ(engine().vad_model_path(), std::nullopt);
  EXPECT_THAT(records_at(log::Level::Warn),
              Contains("VAD load failed (Не удалось загрузить Silero VAD /c.bin.); skipping VAD"));
}

TEST_F(Engine, CallsThatNeedAModelSayItIsNotLoaded) {
  const std::vector<std::string> forms = {"a"};
  EXPECT_EQ(engine().check_term_coverage(forms).error().display(), "STT: STT model not loaded");
  EXPECT_EQ(engine().transcribe_chunk(zeros(10), {}, nullptr).error().display(),
            "STT: STT model not loaded");

  ASSERT_TRUE(engine().preload(request()).has_value());
  // Each coverage query uses one answer. The 0 becomes `true` for the form, while -2 means the
  // model takes no hints, so the entire result is absent and not a list of `false`.
  fake_crispasr().hotword_answers = {0, -2};
  EXPECT_EQ(engine().check_term_coverage(forms).value(), (std::vector<bool>{true}));
  EXPECT_EQ(engine().check_term_coverage(forms).value(), std::nullopt);
}

TEST_F(Engine, MetalCacheFlushGivesTheLibraryCode) {
  EXPECT_TRUE(engine().flush_metal_pipeline_cache().has_value());
  // The library's code must arrive unchanged, since the caller gets a bare integer and no message.
  fake_crispasr().metal_flush_answer = -5;
  EXPECT_EQ(engine().flush_metal_pipeline_cache().error(), -5);
}

TEST_F(Engine, TheCancelFlagIsSharedAndCleared) {
  auto flag = engine().cancel_flag();
  EXPECT_TRUE(engine().check_cancel().has_value());
  // The store goes through the copy obtained earlier and is seen by the engine, so both hold the
  // same atomic. The release store pairs with the acquire read in check_cancel(), as it would from
  // the socket thread.
  flag->store(true, std::memory_order_release);
  EXPECT_EQ(engine().check_cancel().error(), EngineError::cancelled());
  engine().reset_cancel();
  EXPECT_TRUE(engine().check_cancel().has_value());
}

// ---- Capture policy -----------------------------------------------------------------------

classify::WindowFeatures features(float noise, float speech, float spread = 0.0f,
                                  std::optional<float> high_band = std::nullopt) {
  // Marks noise and speech levels as valid, so a test needing the undecidable case clears
  // `noise_valid` itself. `has_high_band` follows the optional, which keeps an absent level
  // distinct from a real 0 dB.
  return {.noise_valid = true,
          .noise_floor_db = noise,
          .speech_valid = true,
          .speech_db = speech,
          .has_high_band = high_band.has_value(),
          .high_band_db = high_band.value_or(0.0f),
          .noise_spread_db = spread};
}

TEST(CapturePolicyRules, ClassFollowsTheFirstRuleThatHolds) {
  auto invalid = features(-50, -20);
  // The levels themselves would be usable; without valid noise windows they must be ignored.
  invalid.noise_valid = false;
  struct Case {
    const char* name;
    classify::WindowFeatures f;
    AudioClass expected;
  };
  // The order of the rules shows in two rows with floor -70 and speech -20: with a high band at
  // -30 the result is narrowband, at -10 it falls through to quiet. So narrowband is tested before
  // quiet. The gap between speech and floor matters as well: 10 dB over a floor of -70 is still
  // room, whereas 8 dB over a floor of -60 is noisy.
  const Case cases[] = {
      {"no noise windows", invalid, AudioClass::Unknown},
      {"silent", features(-90, -85), AudioClass::Silent},
      {"narrowband", features(-70, -20, 0, -30.0f), AudioClass::Narrowband},
      {"high band present but loud", features(-70, -20, 0, -10.0f), AudioClass::Quiet},
      {"quiet", features(-65, -40), AudioClass::Quiet},
      {"room: floor not below -60", features(-50, -30), AudioClass::Room},
      {"room: only 10 dB above the floor", features(-70, -60), AudioClass::Room},
      {"noisy: floor above -45", features(-40, -30), AudioClass::Noisy},
      {"noisy: wide spread", features(-60, -30, 7), AudioClass::Noisy},
      {"noisy: speech close to the floor", features(-60, -52), AudioClass::Noisy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decision_for(c.f, msg::EnhancementMode::Off, false, false).audio_class, c.expected)
        << c.name;
  }
}

TEST(CapturePolicyRules, SuppressionAndGain) {
  const auto noisy = features(-40, -30);
  const auto quiet = features(-70, -40);
  using Mode = msg::EnhancementMode;
  // Only Auto looks at the class. Off leaves even noisy audio alone, and On suppresses even quiet
  // audio.
  EXPECT_EQ(decision_for(noisy, Mode::Auto, false, false).enhance, true);
  EXPECT_EQ(decision_for(quiet, Mode::Auto, false, false).enhance, false);
  EXPECT_EQ(decision_for(noisy, Mode::Off, false, false).enhance, false);
  EXPECT_EQ(decision_for(quiet, Mode::On, false, false).enhance, true);

  // -40 dB speech: 0.08 / 0.01 = 8, held at 4.
  EXPECT_EQ(decision_for(quiet, Mode::Off, true, false).gain, 4.0f);
  // -26 dB is an amplitude of about 0.050, so the gain is 0.08 / 0.050, about 1.6. That lies
  // between the limits 1 and 4, so this row tests the formula itself and not a clamp.
  EXPECT_NEAR(decision_for(features(-70, -26), Mode::Off, true, false).gain,
              0.08f / std::pow(10.0f, -26.0f / 20.0f), 1e-5f);
  // Speech already loud enough is never turned down.
  EXPECT_EQ(decision_for(features(-80, -15), Mode::Off, true, false).gain, 1.0f);
  // Same levels as the row that gave 4: with `post_platform` set the gain stays 1 although
  // auto-level is on.
  EXPECT_EQ(decision_for(quiet, Mode::Off, true, true).gain, 1.0f);
  EXPECT_EQ(decision_for(quiet, Mode::Off, false, false).gain, 1.0f);
  // By level alone -30 dB speech would get 0.08 / 0.032, about 2.5. The noisy class keeps it at 1,
  // because a lift would raise the noise along with the speech.
  EXPECT_EQ(decision_for(noisy, Mode::Off, true, false).gain, 1.0f);
}

// Windows of a constant level: `speech` windows of -30 dB, then `noise` windows of -40 dB.
std::vector<float> levelled_windows(std::size_t speech, std::size_t noise) {
  // A constant signal has an RMS equal to its value, so each window measures exactly the level
  // asked for: -30 dB is about 0.032 and -40 dB is 0.01.
  std::vector<float> out(speech * 512, std::pow(10.0f, -30.0f / 20.0f));
  out.insert(out.end(), noise * 512, std::pow(10.0f, -40.0f / 20.0f));
  return out;
}

TEST(CapturePolicyRules, BatchDecisionMarksWindowsBySegmentCentre) {
  // Three speech windows (centres at 1.6, 4.8, 8.0 cs) and three non-speech ones.
  const auto samples = levelled_windows(3, 3);
  // The fourth window is centred at 1792 samples, or 11.2 cs, beyond the segment's end at 9.0, so
  // it counts as noise.
  const std::vector<VadSegment> speech = {{0.0f, 9.0f}};
  const auto policy =
      batch_decision(samples, speech, std::nullopt, msg::EnhancementMode::Auto, false, false);
  // The noise windows set a floor of -40 dB, above the -45 dB limit, which makes the recording
  // noisy and turns suppression on under Auto.
  EXPECT_EQ(policy, (CapturePolicy{AudioClass::Noisy, true, 1.0f}));

  // A segment ending before the third window's centre: two speech windows are too few.
  const std::vector<VadSegment> short_speech = {{0.0f, 6.0f}};
  EXPECT_EQ(
      batch_decision(samples, short_speech, std::nullopt, msg::EnhancementMode::Auto, false, false)
          .audio_class,
      AudioClass::Unknown);
  // Only speech: no noise floor, so unknown and no suppression.
  const std::vector<VadSegment> everything = {{0.0f, 1000.0f}};
  // Suppression is a definite `false` here and not absent: a classification did run, and Auto does
  // not suppress what it cannot classify. Absent is kept for a policy that is still undecided.
  EXPECT_EQ(
      batch_decision(samples, everything, std::nullopt, msg::EnhancementMode::Auto, false, false),
      (CapturePolicy{AudioClass::Unknown, false, 1.0f}));
  // A high band far down marks the line as narrowband.
  EXPECT_EQ(
      batch_decision(samples, speech, -40.0f, msg::EnhancementMode::Auto, false, false).audio_class,
      AudioClass::Narrowband);
}

// ---- Chunk plan ---------------------------------------------------------------------------

TEST(SilenceStrippedRanges, PadsMergesSplitsAndFallsBack) {
  msg::SttVadParams params;
  params.edge_padding_ms = 300;  // 4800 samples
  struct Case {
    const char* name;
    std::uint64_t start, end;
    std::vector<SampleRange> speech;
    std::vector<SampleRange> expected;
  };
  // Worked through with 4800 samples of padding and a 480000-sample limit. Padding [12000, 50000)
  // gives 7200 as its start, which is held at the span's start of 10000. In the merged row the
  // first range ends at 54800 and the second starts at 54200, so they overlap and become one. The
  // long row pads to [95200, 704800), cut at 95200 + 480000 = 575200. In the last row padding
  // reaches down only to 595200, past the end at 500000, so nothing is left and the span itself is
  // chunked.
  const std::vector<Case> cases = {
      {"no speech: plain chunks",
       0,
       1000000,
       {},
       {{0, 480000}, {480000, 960000}, {960000, 1000000}}},
      {"padded and kept within the span",
       10000,
       700000,
       {{12000, 50000}, {300000, 400000}},
       {{10000, 54800}, {295200, 404800}}},
      {"touching after padding: merged",
       0,
       700000,
       {{10000, 50000}, {59000, 90000}},
       {{5200, 94800}}},
      {"longer than 30 s: cut",
       0,
       1200000,
       {{100000, 700000}},
       {{95200, 575200}, {575200, 704800}}},
      {"nothing inside the span: plain chunks",
       0,
       500000,
       {{600000, 700000}},
       {{0, 480000}, {480000, 500000}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(silence_stripped_ranges(c.start, c.end, c.speech, params), c.expected) << c.name;
  }
}

// ---- Batch pass ---------------------------------------------------------------------------

TEST_F(Engine, ASinglePassReportsStrictlyIncreasingProgressAndEndsAtTheTotal) {
  // The six reports cover what must be filtered. The second {100, 1000} repeats, 50 goes
  // backwards, and 600 comes with a total of 999 that does not match the pass, so only 100, 700
  // and 1000 reach the sink. In the result the text loses its outer spaces, and "hello" at 0.3 is
  // listed as low confidence while "world" at 0.9 is not.
  fake_crispasr().transcribes.push_back(
      says(" hello world ", {{"hello", 0.3f}, {"world", 0.9f}},
           {{100, 1000}, {100, 1000}, {50, 1000}, {600, 999}, {700, 1000}, {1000, 1000}}));
  auto out = engine().process_with_progress(job(zeros(1000)), progress_sink_);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(*out, (PassOutput{"hello world", {}, {"hello"}}));
  EXPECT_THAT(progress_, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{100, 1000},
                                     std::pair<std::uint64_t, std::uint64_t>{700, 1000},
                                     std::pair<std::uint64_t, std::uint64_t>{1000, 1000}));

  // Without progress from the library nothing is reported, not even the total.
  progress_.clear();
  fake_crispasr().transcribes.push_back(says("again"));
  ASSERT_TRUE(engine().process_with_progress(job(zeros(1000)), progress_sink_).has_value());
  EXPECT_THAT(progress_, IsEmpty());
}

TEST_F(Engine, TheVadTrimsThePassToTheSpeechSpan) {
  set_vad_segments({{50.0f, 100.0f}});
  auto out = engine().process_with_progress(job(zeros(32000), "/vad.bin"), progress_sink_);
  ASSERT_TRUE(out.has_value());
  // [8000, 16000) padded by 300 ms: [3200, 20800).
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(17600)));
}

TEST_F(Engine, NoSpeechSkipsTranscription) {
  // An empty list means the detector ran and found nothing, which allows the pass to be skipped.
  // It differs from `std::nullopt`, which makes the detection fail and must lead to transcribing
  // everything.
  set_vad_segments({});
  auto out = engine().process_with_progress(job(zeros(32000), "/vad.bin"), progress_sink_);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, PassOutput{});
  EXPECT_THAT(transcriptions(), IsEmpty());
  EXPECT_THAT(progress_, IsEmpty());
  EXPECT_THAT(records_at(log::Level::Info),
              Contains("VAD: no speech detected — skipping transcription"));
}

TEST_F(Engine, AFailingVadTranscribesEverythingAndIsLoadedAgainNextPass) {
  // With no list at all the segmentation call itself fails. Skipping the pass here would lose
  // speech, so the full 32000 samples are transcribed.
  fake_crispasr().vad_segments = std::nullopt;
  ASSERT_TRUE(engine().process_with_progress(job(zeros(32000), "/vad.bin"), progress_sink_));
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(32000)));
  EXPECT_THAT(records_at(log::Level::Warn),
              Contains("VAD failed (Native); transcribing the full buffer"));
  EXPECT_FALSE(engine().status().vad_loaded);
  EXPECT_EQ(engine().vad_model_path(), std::nullopt);

  // Impossible segments fall back the same way.
  fake_crispasr().vad_segments = {{{100.0f, 50.0f}}};
  ASSERT_TRUE(engine().process_with_progress(job(zeros(32000), "/vad.bin"), progress_sink_));
  // One init per pass: the first failure dropped the context and forgot its path, so the second
  // pass had to load the model again.
  EXPECT_EQ(count_calls("vad_init"), 2u);
  EXPECT_THAT(records_at(log::Level::Warn),
              Contains("VAD failed (EmptyInterval { index: 0 }); transcribing the full buffer"));
}

TEST_F(Engine, LongSpeechIsCutIntoChunksWithProgressAfterEach) {
  // Three phrases in 45 s; 300 ms padding.
  set_vad_segments({{100.0f, 500.0f}, {2000.0f, 2500.0f}, {4000.0f, 4400.0f}});
  // The blank middle text must leave no gap in the joined result, hence "one three" with a single
  // space.
  fake_crispasr().transcribes = {says("one", {{"one", 0.5f}}), says("  "), says("three")};
  auto long_job = job(zeros(720000), "/vad.bin");
  long_job.chunk_long_audio = true;
  auto out = engine().process_with_progress(long_job, progress_sink_);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(*out, (PassOutput{"one three", {}, {"one"}}));
  // The ranges are [16000, 80000), [320000, 400000) and [640000, 704000). With 4800 samples added
  // at each side they last 73600, 89600 and 73600, together 236800, which is the total that
  // progress counts towards. Silence between the phrases is not part of that total.
  EXPECT_THAT(transcriptions(),
              ElementsAre(transcribed(73600), transcribed(89600), transcribed(73600)));
  EXPECT_THAT(progress_, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{73600, 236800},
                                     std::pair<std::uint64_t, std::uint64_t>{163200, 236800},
                                     std::pair<std::uint64_t, std::uint64_t>{236800, 236800}));
  // The 43.6 s run from the first padded start to the last padded end, 708800 - 11200 = 697600
  // samples. The kept 236800 samples are 14.8 s, about 34% of that, so 66% was stripped.
  EXPECT_THAT(records_at(log::Level::Info),
              Contains("STT chunking audio: 43.6s into 3 speech chunks, 14.8s of 43.6 kept (66% "
                       "silence stripped)"));

  // The same audio in one piece when chunking is off.
  fake_crispasr().calls.clear();
  long_job.chunk_long_audio = false;
  ASSERT_TRUE(engine().process_with_progress(long_job, progress_sink_).has_value());
  // Without chunking the VAD trims only the two ends. The silence between the phrases stays, and
  // all 697600 samples go over in one call.
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(697600)));
}

TEST_F(Engine, ACancelIsNoticedBetweenSteps) {
  // Raised before the pass: nothing is transcribed.
  engine().cancel_flag()->store(true);
  auto early = engine().process_with_progress(job(zeros(1000)), progress_sink_);
  EXPECT_EQ(early.error(), EngineError::cancelled());
  EXPECT_THAT(transcriptions(), IsEmpty());
  engine().reset_cancel();

  // Raised while chunk 2 of 3 runs: that chunk finishes, the third never starts.
  set_vad_segments({{100.0f, 500.0f}, {2000.0f, 2500.0f}, {4000.0f, 4400.0f}});
  auto long_job = job(zeros(720000), "/vad.bin");
  long_job.chunk_long_audio = true;
  const ProgressSink cancel_after_second = [&](std::uint64_t processed, std::uint64_t) {
    // 163200 is 73600 + 89600, the count reported once the second chunk is done, so the flag rises
    // just before the third would start.
    if (processed == 163200) engine().cancel_flag()->store(true);
  };
  EXPECT_EQ(engine().process_with_progress(long_job, cancel_after_second).error(),
            EngineError::cancelled());
  EXPECT_EQ(transcriptions().size(), 2u);
  engine().reset_cancel();

  // Raised inside a single transcription: it completes, then the pass is cancelled.
  fake_crispasr().calls.clear();
  const ProgressSink cancel_now = [&](std::uint64_t, std::uint64_t) {
    engine().cancel_flag()->store(true);
  };
  // This report arrives while the transcription is running. The library call is not interrupted,
  // but its text "x" is thrown away because the flag is read again afterwards.
  fake_crispasr().transcribes.push_back(says("x", {}, {{500, 1000}}));
  EXPECT_EQ(engine().process_with_progress(job(zeros(1000)), cancel_now).error(),
            EngineError::cancelled());
  EXPECT_EQ(transcriptions().size(), 1u);
}

TEST_F(Engine, BadBuffersAreRefusedBeforeTheRecogniser) {
  struct Case {
    std::vector<float> samples;
    const char* message;
  };
  // The NaN sits in the middle and the infinity at the end, so looking at the first sample only
  // would miss both. An empty buffer gets a message of its own.
  const std::vector<Case> cases = {
      {{}, "STT: Пустой аудиобуфер. Не удалось получить данные для распознавания."},
      {{0.1f, kNaN, 0.2f},
       "STT: Некорректный аудиобуфер. Не удалось получить данные для распознавания."},
      {{0.1f, -kInf},
       "STT: Некорректный аудиобуфер. Не удалось получить данные для распознавания."},
  };
  for (const auto& c : cases) {
    auto out = engine().process_with_progress(job(c.samples), progress_sink_);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), c.message);
  }
  EXPECT_THAT(transcriptions(), IsEmpty());
}

TEST_F(Engine, SuppressionRunsWhenAskedAndNeverStopsThePass) {
  // Below 256 samples even mode On skips the library, and the pass goes on with the audio as it
  // was.
  auto on = job(zeros(100));
  on.enhancement = msg::EnhancementMode::On;
  ASSERT_TRUE(engine().process_with_progress(on, progress_sink_).has_value());
  EXPECT_EQ(count_calls("rnnoise"), 0u);
  EXPECT_THAT(records_at(log::Level::Debug),
              Contains("speech enhancement bypassed: 100 samples < 256"));

  on.samples = zeros(4000);
  ASSERT_TRUE(engine().process_with_progress(on, progress_sink_).has_value());
  EXPECT_EQ(count_calls("rnnoise(4000,4000)"), 1u);

  // A failing suppressor may cost quality but not the transcript: the original samples are used
  // and the code appears in the log.
  fake_crispasr().rnnoise = [](const float*, std::int32_t, float*, std::int32_t) { return -3; };
  ASSERT_TRUE(engine().process_with_progress(on, progress_sink_).has_value());
  EXPECT_THAT(records_at(log::Level::Warn),
              Contains("speech enhancement failed (Code(-3)); returning original audio"));

  // An exception from the library call is caught as well, since letting it escape would end the
  // pass over an optional step.
  fake_crispasr().rnnoise = [](const float*, std::int32_t, float*, std::int32_t) -> std::int32_t {
    throw std::runtime_error("denoiser fault");
  };
  ASSERT_TRUE(engine().process_with_progress(on, progress_sink_).has_value());
  EXPECT_THAT(records_at(log::Level::Warn),
              Contains("speech enhancement panicked; returning original audio"));
  // All four passes reached the recogniser: the one too short to suppress, the suppressed one and
  // the two whose suppression failed.
  EXPECT_EQ(transcriptions().size(), 4u);
}

TEST_F(Engine, AutoModeClassifiesTheBufferWithTheVad) {
  // 3 speech windows at -30 dB and 3 at -40 dB: noisy, so suppressed.
  set_vad_segments({{0.0f, 9.0f}});
  // Six windows make 3072 samples, well over the 256 needed for suppression, so the class alone
  // decides whether it runs.
  auto auto_job = job(levelled_windows(3, 3), "/vad.bin");
  auto_job.enhancement = msg::EnhancementMode::Auto;
  ASSERT_TRUE(engine().process_with_progress(auto_job, progress_sink_).has_value());
  EXPECT_THAT(records_at(log::Level::Info),
              Contains("capture policy: class=noisy enhancement=true gain=1.00 source=batch"));
  EXPECT_EQ(count_calls("rnnoise"), 1u);
}

TEST_F(Engine, AGpuFailureReopensOnTheCpuAndStaysThereUntilAReload) {
  auto r = request();
  r.options.provider = "metal";
  // The first open is the GPU model asked for, the second the reopen on the CPU after the failed
  // slice.
  fake_crispasr().opens = {opened(1), opened(0)};
  ASSERT_EQ(engine().preload(r)->runtime->device, msg::SttDevice::Metal);
  fake_crispasr().transcribes = {transcription_fails(1), says("hello")};
  auto metal_job = job(zeros(1000));
  metal_job.options.provider = "metal";
  auto out = engine().process_with_progress(metal_job, progress_sink_);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->text, "hello");
  EXPECT_EQ(engine().status().runtime->device, msg::SttDevice::Cpu);
  EXPECT_THAT(fake_crispasr().calls, Contains("open(use_gpu=0)"));
  // The failed GPU session was closed, not kept beside its replacement.
  EXPECT_EQ(fake_crispasr().live_sessions, 1);

  ASSERT_TRUE(engine().process_with_progress(metal_job, progress_sink_).has_value());
  // The job still asks for metal, yet no third open happens: its reload key equals the one the
  // model was loaded for. Retrying the GPU on each pass would repeat the failure every time.
  EXPECT_EQ(count_calls("open("), 2u);
}

TEST_F(Engine, AFailedCpuReopenLeavesNoModelAndTheNextPassLoadsAfresh) {
  auto metal_job = job(zeros(1000));
  metal_job.options.provider = "metal";
  // The GPU model opens, then its replacement on the CPU does not. The caller therefore sees the
  // load error of the second open and not the transcription failure that led to it.
  fake_crispasr().opens = {opened(1), open_fails(3)};
  fake_crispasr().transcribes = {transcription_fails(1)};
  auto out = engine().process_with_progress(metal_job, progress_sink_);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(),
            "STT: Не удалось открыть модель " + (model_dir_ / "model.gguf").string() + " (Model)");
  EXPECT_EQ(engine().status().runtime, std::nullopt);

  ASSERT_TRUE(engine().process_with_progress(metal_job, progress_sink_).has_value());
  // The GPU open, the failed CPU open and a new one. With no model left, matching options cannot
  // stop the next pass from loading.
  EXPECT_EQ(count_calls("open("), 3u);
}

TEST_F(Engine, AGpuFailureUnderACancelIsCancelledWithoutAReopen) {
  auto metal_job = job(zeros(1000));
  metal_job.options.provider = "metal";
  fake_crispasr().opens = {opened(1)};
  fake_crispasr().transcribes = {transcription_fails(1)};
  // The progress report raises the flag before the same call fails as a GPU failure, so both
  // conditions hold at once. The cancel wins: reopening a model for a pass nobody wants would
  // waste a load.
  fake_crispasr().transcribes.front().progress = {{10, 1000}};
  const ProgressSink cancel_now = [&](std::uint64_t, std::uint64_t) {
    engine().cancel_flag()->store(true);
  };
  EXPECT_EQ(engine().process_with_progress(metal_job, cancel_now).error(),
            EngineError::cancelled());
  EXPECT_EQ(count_calls("open("), 1u);
  // The GPU model stays open, because a cancelled pass does not replace it.
  EXPECT_EQ(engine().status().runtime->device, msg::SttDevice::Metal);
}

TEST_F(Engine, OtherRecogniserFailuresAreMessages) {
  fake_crispasr().transcribes = {transcription_fails(3)};
  EXPECT_EQ(engine().process_with_progress(job(zeros(1000)), progress_sink_).error().display(),
            "STT: CrispASR: распознавание не удалось (Model)");
}

// ---- Live sessions ------------------------------------------------------------------------

TEST_F(Engine, LiveBeginNeedsAVadModel) {
  auto no_vad = request();
  no_vad.vad_path = std::nullopt;
  // `false` is an answer and not an error: the caller is expected to record as usual and run a
  // batch pass.
  EXPECT_EQ(engine().live_begin(no_vad), false);
  EXPECT_EQ(engine().live(), nullptr);

  fake_crispasr().vad_load_ok = false;
  EXPECT_EQ(engine().live_begin(request()), false);

  fake_crispasr().vad_load_ok = true;
  ASSERT_EQ(engine().live_begin(request()), true);
  EXPECT_THAT(records_at(log::Level::Info),
              Contains("live session: threshold 0.35, min_speech 80 ms, min_silence 500 ms"));
  // A failing begin leaves the running session alone.
  engine().live()->next_index = 7;
  // The index was set to 7 only as a mark. It survives the refused begin and is back at 0 after a
  // successful one, which tells the old session from a new one.
  EXPECT_EQ(engine().live_begin(no_vad), false);
  EXPECT_EQ(engine().live()->next_index, 7u);
  // A new begin replaces it.
  ASSERT_EQ(engine().live_begin(request()), true);
  EXPECT_EQ(engine().live()->next_index, 0u);

  std::filesystem::remove(model_dir_ / "model.gguf");
  auto other = request();
  // Another thread count changes the reload key and forces a reopen. With an equal key the open
  // model would be kept and the removed file would go unnoticed.
  other.options.threads = 5;
  EXPECT_EQ(engine().live_begin(other).error().kind, EngineError::Kind::Load);
}

TEST_F(Engine, LiveRefusesBadPiecesAndCallsOutOfOrder) {
  EXPECT_EQ(engine().live_feed(zeros(10), sink()).error().display(), "STT: no live session");
  EXPECT_EQ(engine().live_end(sink()).error().display(), "STT: no live session");
  begin_live();
  struct Case {
    std::vector<float> samples;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{}, "STT: Пустой аудиобуфер. Не удалось получить данные для распознавания."},
      {{0.0f, kNaN}, "STT: Некорректный аудиобуфер. Не удалось получить данные для распознавания."},
      {{kInf}, "STT: Некорректный аудиобуфер. Не удалось получить данные для распознавания."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine().live_feed(c.samples, sink()).error().display(), c.message);
  }
  // The session survives a refused piece.
  ASSERT_NE(engine().live(), nullptr);
  // Validation comes before a piece is stored, so a refused one leaves no samples behind to upset
  // later window boundaries.
  EXPECT_THAT(engine().live()->audio, IsEmpty());
  EXPECT_TRUE(engine().live_feed(zeros(600), sink()).has_value());
}

TEST_F(Engine, OnlyWholeWindowsReachTheVad) {
  begin_live();
  // 1000 samples make one window of 512 with 488 left over. The next 100 bring the remainder to
  // 588, enough for a second window with 76 left. Each finished window adds one speech
  // probability, so `speech_probs` grows in step with `audio`.
  ASSERT_TRUE(engine().live_feed(zeros(1000), sink()).has_value());
  EXPECT_EQ(engine().live()->audio.size(), 512u);
  EXPECT_EQ(engine().live()->pending_audio.size(), 488u);
  ASSERT_TRUE(engine().live_feed(zeros(100), sink()).has_value());
  EXPECT_EQ(engine().live()->audio.size(), 1024u);
  EXPECT_EQ(engine().live()->pending_audio.size(), 76u);
  EXPECT_EQ(engine().live()->speech_probs.size(), 2u);
  EXPECT_THAT(fake_crispasr().calls, Contains("vad_detect(512)"));

  // The last partial window goes to the detector at the end, and into the final chunk.
  ASSERT_TRUE(engine().live_end(sink()).has_value());
  EXPECT_THAT(fake_crispasr().calls, Contains("vad_detect(76)"));
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(1100)));
}

TEST_F(Engine, ARangeIsTranscribedOnceAFifthOfASecondFollowsIt) {
  begin_live();
  set_vad_segments({{10.0f, 50.0f}});  // [1600, 8000)
  fake_crispasr().transcribes.push_back(says("hello"));
  // 9728 samples are 19 full windows. Only 1728 of them follow the range's end at 8000, fewer than
  // the 3200 needed, so the speaker may still be going on. The range is also shorter than 1 s, so
  // nothing is given to the recogniser early.
  ASSERT_TRUE(engine().live_feed(zeros(9728), sink()).has_value());
  EXPECT_THAT(transcriptions(), IsEmpty());
  EXPECT_THAT(emitted_, IsEmpty());

  // The total is now 11264, which puts 3264 samples after the range. That finishes it and its 6400
  // samples are transcribed.
  ASSERT_TRUE(engine().live_feed(zeros(1536), sink()).has_value());
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(6400)));
  EXPECT_THAT(emitted_, ElementsAre(Emitted{0, "hello"}));
  EXPECT_EQ(engine().live()->emitted_until, 8000u);
  EXPECT_EQ(engine().live()->ranges_done, 1u);

  // The end transcribes what follows the last range.
  auto out = engine().live_end(sink());
  ASSERT_TRUE(out.has_value());
  // The tail starts at `emitted_until`, 11264 - 8000 = 3264 samples, so no audio is decoded twice.
  // Its transcription is empty and adds nothing to the text.
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(6400), transcribed(3264)));
  EXPECT_EQ(out->text, "hello");
  EXPECT_EQ(engine().live(), nullptr);
}

TEST_F(Engine, AFinishedRangeIsNotHeldBackByAnOpenOne) {
  begin_live(300);  // 4800 samples of padding
  fake_crispasr().transcribes = {says("first"), says("second")};
  // [16000, 24000) is finished; [28800, 30400) ends too close to the end.
  set_vad_segments({{100.0f, 150.0f}, {180.0f, 190.0f}});
  // 6720 samples follow the first range but only 320 follow the second. Had the second held back
  // the first, "first" would not appear until the speaker paused for good.
  ASSERT_TRUE(engine().live_feed(zeros(30720), sink()).has_value());
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(28800 - 11200)));
  EXPECT_THAT(emitted_, ElementsAre(Emitted{0, "first"}));

  // The open range grew to [32000, 48000): padded [27200, 52800), from the emitted 28800 on.
  set_vad_segments({{100.0f, 150.0f}, {200.0f, 300.0f}});
  // The detector reports the first range again, but `ranges_done` skips it. The new range now has
  // 5248 samples after it. Its padded start of 27200 lies inside audio already emitted, so the
  // slice begins at 28800.
  ASSERT_TRUE(engine().live_feed(zeros(53248 - 30720), sink()).has_value());
  EXPECT_THAT(transcriptions(),
              ElementsAre(transcribed(28800 - 11200), transcribed(52800 - 28800)));
  EXPECT_THAT(emitted_, ElementsAre(Emitted{0, "first"}, Emitted{1, "second"}));
  EXPECT_EQ(engine().live()->emitted_until, 52800u);
}

// A range still going on reaches the recogniser while it grows, from 1 s on and after every
// 0.25 s of new audio; its slice when it ends begins with what was given and covers all of it,
// also when the detector moves the range's end back.
TEST_F(Engine, ARangeStillGoingOnIsGivenToTheRecogniserWhileItGrows) {
  begin_live(300);  // 4800 samples of padding
  // The first text answers the decoding during growth and is not emitted. The second answers the
  // slice taken at the end of the range. "whole" should remain unused: seeing it would mean an
  // extra transcription had run.
  fake_crispasr().transcribes = {says("partial"), says("partial"), says("whole")};
  set_vad_segments({{100.0f, 160.0f}});  // [16000, 25600), padded from 11200
  ASSERT_TRUE(engine().live_feed(zeros(26624), sink()).has_value());
  EXPECT_THAT(transcriptions(), IsEmpty());  // 15424 samples of the range so far
  set_vad_segments({{100.0f, 280.0f}});  // [16000, 44800)
  // The total is 46080, and 1280 samples after 44800 are too few to finish the range. From the
  // padded start at 11200 there are now 34880 samples, past the 16000 needed for a first feed, so
  // everything up to the end of the audio is given.
  ASSERT_TRUE(engine().live_feed(zeros(19456), sink()).has_value());
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(46080 - 11200)));
  // Of the 4096 new samples a further feed needs only 1024 have arrived, and the range, with 2304
  // samples after it, is not finished either.
  ASSERT_TRUE(engine().live_feed(zeros(1024), sink()).has_value());  // too little is new
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(46080 - 11200)));
  EXPECT_TRUE(emitted_.empty());

  // The detector now ends the range at 40000: padded to 44800, less than was given.
  set_vad_segments({{100.0f, 250.0f}});
  // With 51200 samples in all, 11200 follow the revised end and the range is finished. Its padded
  // end of 44800 is below the 46080 already decoded, so the slice is extended to 46080. It thus
  // begins with, and here equals, what the recogniser was given before.
  ASSERT_TRUE(engine().live_feed(zeros(4096), sink()).has_value());
  EXPECT_THAT(transcriptions(),
              ElementsAre(transcribed(46080 - 11200), transcribed(46080 - 11200)));
  EXPECT_THAT(emitted_, ElementsAre(Emitted{0, "partial"}));
  EXPECT_EQ(engine().live()->emitted_until, 46080u);
}

TEST_F(Engine, APaddedRangeIsLimitedByTheAudio) {
  begin_live(300);
  set_vad_segments({{200.0f, 300.0f}});  // [32000, 48000)
  // 5248 samples follow the range, more than its 4800 of padding, so the slice gets its full
  // padded end of 52800.
  ASSERT_TRUE(engine().live_feed(zeros(53248), sink()).has_value());
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(52800 - 27200)));
  engine().abort_live();

  begin_live(300);
  // 3712 samples are enough to finish the range (3200) but not to fill its padding (4800), so the
  // slice stops at the end of the audio, 51712. The segments set earlier still apply.
  ASSERT_TRUE(engine().live_feed(zeros(51712), sink()).has_value());  // 3712 samples after it
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(51712 - 27200)));
}

TEST_F(Engine, WithoutSpeechTheWholeRecordingIsTranscribedAtTheEnd) {
  begin_live();
  // A live session treats an empty list differently from a batch pass: it does not skip, but
  // transcribes all 20000 samples when it ends.
  set_vad_segments({});
  fake_crispasr().transcribes.push_back(says("quiet words"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(engine().live_feed(zeros(4000), sink()).has_value());
  EXPECT_THAT(transcriptions(), IsEmpty());
  auto out = engine().live_end(sink());
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(20000)));
  EXPECT_THAT(emitted_, ElementsAre(Emitted{0, "quiet words"}));
  EXPECT_EQ(out->text, "quiet words");
}

TEST_F(Engine, ABlankTextIsNotEmittedButItsWordsCount) {
  begin_live();
  set_vad_segments({{10.0f, 50.0f}, {80.0f, 100.0f}});
  fake_crispasr().transcribes = {says(" ", {{"um", 0.2f}}), says("yes", {{"yes", 0.4f}})};
  // 19456 samples put 3456 after the second range's end at 16000, so both ranges finish within
  // this one feed.
  ASSERT_TRUE(engine().live_feed(zeros(19456), sink()).has_value());
  EXPECT_EQ(transcriptions().size(), 2u);
  EXPECT_THAT(emitted_, ElementsAre(Emitted{0, "yes"}));
  // A blank text takes no index, so the indices a listener sees have no gaps. Its uncertain word
  // "um" is still listed at the end.
  EXPECT_EQ(engine().live()->next_index, 1u);
  auto out = engine().live_end(sink());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (PassOutput{"yes", {}, {"um", "yes"}}));
}

TEST_F(Engine, EndingRightAfterTheBeginGivesAnEmptyText) {
  begin_live();
  auto out = engine().live_end(sink());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, PassOutput{});
  EXPECT_THAT(emitted_, IsEmpty());
  EXPECT_THAT(transcriptions(), IsEmpty());
}

TEST_F(Engine, AStreamingVadFailureDefersEverythingToTheEnd) {
  begin_live();
  set_vad_segments({});
  ASSERT_TRUE(engine().live_feed(zeros(4096), sink()).has_value());
  // Here the per-window detection fails, not the segmentation that turns its results into ranges.
  // The feed still succeeds, since the audio is kept and can be decoded later.
  fake_crispasr().vad_detect_ok = false;
  ASSERT_TRUE(engine().live_feed(zeros(4000), sink()).has_value());
  EXPECT_THAT(records_at(log::Level::Warn),
              Contains("live VAD stream failed (native); degraded to tail decode at end"));
  EXPECT_TRUE(engine().live()->vad_failed);
  EXPECT_FALSE(engine().status().vad_loaded);

  // Speech now "found" is never looked at again during the recording.
  fake_crispasr().vad_detect_ok = true;
  set_vad_segments({{10.0f, 50.0f}});
  ASSERT_TRUE(engine().live_feed(zeros(10000), sink()).has_value());
  // 4096 + 4000 + 10000 samples. This is not a multiple of 512: once the VAD has failed, audio no
  // longer waits for full windows and goes straight into the session.
  EXPECT_EQ(engine().live()->audio.size(), 18096u);
  EXPECT_THAT(transcriptions(), IsEmpty());
  fake_crispasr().transcribes.push_back(says("all of it"));
  auto out = engine().live_end(sink());
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(18096)));
  EXPECT_EQ(out->text, "all of it");

  // The next sync loads the VAD model again.
  fake_crispasr().calls.clear();
  engine().sync_vad("/models/vad.bin");
  EXPECT_EQ(count_calls("vad_init"), 1u);
}

TEST_F(Engine, UnusableSegmentsDegradeTheSession) {
  struct Case {
    std::optional<std::vector<std::pair<float, float>>> segments;
    std::vector<std::string> warnings;
  };
  // A missing list logs one warning. Reversed bounds log two, one naming the invalid interval and
  // one saying that the session is degraded.
  const std::vector<Case> cases = {
      {std::nullopt,
       {"live VAD failed (сегментация вернула NULL); degraded to tail decode at end"}},
      {std::vector<std::pair<float, float>>{{50.0f, 40.0f}},
       {"live VAD ranges invalid (EmptyInterval { index: 0 }); degraded to tail decode at end",
        "live VAD failed (неверные интервалы); degraded to tail decode at end"}},
  };
  for (const auto& c : cases) {
    begin_live();
    logs_.clear();
    fake_crispasr().vad_segments = c.segments;
    ASSERT_TRUE(engine().live_feed(zeros(8192), sink()).has_value());
    EXPECT_EQ(records_at(log::Level::Warn), c.warnings);
    EXPECT_TRUE(engine().live()->vad_failed);
    // Forgetting the path makes the next begin load the VAD anew, which is how the second turn of
    // this loop gets a working session.
    EXPECT_EQ(engine().vad_model_path(), std::nullopt);
    ASSERT_TRUE(engine().live_end(sink()).has_value());
    EXPECT_THAT(transcriptions(), ElementsAre(transcribed(8192)));
    fake_crispasr().vad_segments = std::vector<std::pair<float, float>>{};
  }
}

TEST_F(Engine, AFailedChunkStaysHandledAndTheSessionWaitsForAbort) {
  begin_live();
  set_vad_segments({{10.0f, 50.0f}});
  fake_crispasr().transcribes = {transcription_fails(3)};
  auto failed = engine().live_feed(zeros(11264), sink());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "STT: CrispASR: распознавание не удалось (Model)");
  ASSERT_NE(engine().live(), nullptr);
  // The range is marked as handled even though its transcription failed, so a further feed would
  // not try the same slice again. The session itself remains until the caller aborts it.
  EXPECT_EQ(engine().live()->emitted_until, 8000u);
  EXPECT_EQ(engine().live()->ranges_done, 1u);
  engine().abort_live();
  EXPECT_EQ(engine().live(), nullptr);
}

TEST_F(Engine, ACancelDropsThePieceAndEndsNothing) {
  begin_live();
  set_vad_segments({{10.0f, 50.0f}});
  engine().cancel_flag()->store(true);
  EXPECT_EQ(engine().live_feed(zeros(11264), sink()).error(), EngineError::cancelled());
  // The flag is read before the piece is taken, so its samples are gone and must be sent again if
  // the session is to go on.
  EXPECT_THAT(engine().live()->audio, IsEmpty());
  // A cancelled call does not clear the flag, so ending is refused as well and the session is
  // kept. Only after reset_cancel() does the same piece get through.
  EXPECT_EQ(engine().live_end(sink()).error(), EngineError::cancelled());
  EXPECT_THAT(emitted_, IsEmpty());
  EXPECT_THAT(transcriptions(), IsEmpty());
  ASSERT_NE(engine().live(), nullptr);

  engine().reset_cancel();
  ASSERT_TRUE(engine().live_feed(zeros(11264), sink()).has_value());
  EXPECT_EQ(emitted_.size(), 0u);  // the default transcription is empty
  EXPECT_THAT(transcriptions(), ElementsAre(transcribed(6400)));
}

TEST_F(Engine, AutoSuppressionStartsOnceTheRecordingSoundsNoisy) {
  begin_live(0, msg::EnhancementMode::Auto);
  set_vad_segments({});
  // Eight windows of likely speech and eight of none make the 16 entries needed before the policy
  // is decided. These probabilities feed the classifier, while the empty segment list separately
  // keeps transcription out of the test.
  std::vector<float> probs(8, 0.9f);
  probs.insert(probs.end(), 8, 0.0f);
  fake_crispasr().vad_probs.push_back(probs);
  ASSERT_TRUE(engine().live_feed(levelled_windows(8, 8), sink()).has_value());
  // The piece that leads to the decision was already processed by then, so suppression starts with
  // the next one.
  EXPECT_EQ(count_calls("rnnoise"), 0u);
  EXPECT_EQ(engine().live()->policy, (CapturePolicy{AudioClass::Noisy, true, 1.0f}));
  EXPECT_THAT(records_at(log::Level::Info),
              Contains("capture policy: class=noisy enhancement=true gain=1.00 source=live"));

  // The first suppressed piece has no context; the next one gets the 640 samples before it.
  ASSERT_TRUE(engine().live_feed(std::vector<float>(1000, 0.01f), sink()).has_value());
  ASSERT_TRUE(engine().live_feed(std::vector<float>(500, 0.01f), sink()).has_value());
  EXPECT_THAT(fake_crispasr().calls, Contains("rnnoise(1000,1000)"));
  // 640 samples of context plus the 500 new ones.
  EXPECT_THAT(fake_crispasr().calls, Contains("rnnoise(1140,1140)"));
  EXPECT_EQ(engine().live()->enhance_tail.size(), 640u);
  // Only new samples are kept from a suppressed piece. If the 640 of context were stored too, the
  // audio would grow beyond what was fed and every later range would be shifted.
  EXPECT_EQ(engine().live()->audio.size() + engine().live()->pending_audio.size(), 8192u + 1500u);
}

TEST_F(Engine, QuietSpeechIsLiftedOnceThePolicyIsDecided) {
  auto r = request();
  r.auto_level = true;
  ASSERT_EQ(engine().live_begin(r), true);
  set_vad_segments({});
  // Speech at -40 dB over a floor of -70 dB: quiet, gain 4.
  std::vector<float> samples(8 * 512, 0.01f);
  // -70 dB is an amplitude of about 0.0003. The floor is thus 30 dB below the speech, which gives
  // the quiet class, and the computed gain of 0.08 / 0.01 = 8 is held at 4.
  samples.insert(samples.end(), 8 * 512, std::pow(10.0f, -70.0f / 20.0f));
  std::vector<float> probs(8, 0.9f);
  probs.insert(probs.end(), 8, 0.0f);
  fake_crispasr().vad_probs.push_back(probs);
  ASSERT_TRUE(engine().live_feed(samples, sink()).has_value());
  EXPECT_EQ(engine().live()->policy.audio_class, AudioClass::Quiet);
  EXPECT_EQ(engine().live()->level.gain, 4.0f);
  // Audio processed before the decision keeps its level; only the following piece is multiplied,
  // 0.01 * 4 = 0.04.
  EXPECT_EQ(engine().live()->audio.front(), 0.01f);
  ASSERT_TRUE(engine().live_feed(std::vector<float>(512, 0.01f), sink()).has_value());
  EXPECT_FLOAT_EQ(engine().live()->audio.back(), 0.04f);
}

TEST_F(Engine, TheHighBandLevelIsTakenFromTheFirstSegmentThatHasOne) {
  engine().offer_live_high_band_db(-10.0f);  // no session: nothing to do
  begin_live();
  engine().offer_live_high_band_db(std::nullopt);
  // The absent level before this one did not use up the slot, and the -5 after it comes too late.
  // Nor is the -10 offered before the session began carried into it.
  engine().offer_live_high_band_db(-30.0f);
  engine().offer_live_high_band_db(-5.0f);
  EXPECT_EQ(engine().live()->high_band_db, -30.0f);
}

TEST_F(Engine, UnloadEndsTheLiveSession) {
  begin_live();
  ASSERT_TRUE(engine().live_feed(zeros(1000), sink()).has_value());
  // Called with a session running and 488 samples still waiting for a full window; these are
  // dropped without a transcription.
  engine().unload();
  EXPECT_EQ(engine().live(), nullptr);
  EXPECT_EQ(engine().live_feed(zeros(1000), sink()).error().display(), "STT: no live session");
}

}  // namespace engine_test
}  // namespace parlix::voice_engine::engine
