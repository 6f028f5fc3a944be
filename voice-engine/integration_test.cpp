// The binding, the speech model context and the engine over the stand-in speech library, on
// the model built from pocketsphinx-en-us, with speech made by flite.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parlix_test_paths.hpp"
#include "support/hang.hpp"
#include "support/speech_audio.hpp"
#include "support/temp_dir.hpp"
#include "voice-engine/classify.hpp"
#include "voice-engine/crispasr.hpp"
#include "voice-engine/engine.hpp"
#include "voice-engine/enhancement.hpp"
#include "voice-engine/level.hpp"
#include "voice-engine/stt.hpp"
#include "voice-engine/testing/log_capture.hpp"

namespace parlix::voice_engine {
namespace integration_test {

using stt::SttCtx;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

const char* const kModelDir = PARLIX_DEFAULT_STT_MODEL_DIR;
const char* const kVadModel = PARLIX_VAD_MODEL_FILE;

// Environment variables are process-wide, so a switch that a case sets but that is missing from
// this list would stay on for the next case in the same process.
constexpr const char* kFaultVariables[] = {"CRISPASR_SIMULATE_HANG_OPEN",
                                           "CRISPASR_SIMULATE_HANG_CALL",
                                           "CRISPASR_SIMULATE_GPU_OPEN_FAILURE",
                                           "CRISPASR_SIMULATE_GPU_INIT_FALLBACK",
                                           "CRISPASR_SIMULATE_GPU_COMPUTE_FAILURE",
                                           "CRISPASR_VAD_SIMULATE_COMPUTE_FAILURE_AT_WINDOW",
                                           "PARLIX_SPEECH_LIB_FAKE_GPU"};

using parlix::testing::silence;
using parlix::testing::speech;

// Joins the parts in order with no gap or fade, so positions follow from the lengths: at 16 kHz,
// silence(1.5) puts the next phrase at sample 24000.
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The thread count is fixed at 2, and the first case expects that number in both the context and
// the log line.
msg::SttTranscribeOptions options_for(std::string provider) {
  msg::SttTranscribeOptions options;
  options.provider = std::move(provider);
  options.threads = 2;
  return options;
}

// Every case unpacks the model into its own cache and starts without fault switches.
class SpeechModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a model that was never
    // built shows up here and not as a load error.
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(kModelDir) / "model.gguf"));
    setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
    for (const char* name : kFaultVariables) unsetenv(name);
  }
  // Runs even when a case stops early at a failed ASSERT, so cases need not clear their own
  // switches.
  void TearDown() override {
    for (const char* name : kFaultVariables) unsetenv(name);
  }

  // ASSERT cannot be used in a function that returns a value, so a failed load is recorded with
  // its message first, and value() then throws and ends the case.
  SttCtx load(std::string provider = "cpu") {
    auto ctx = SttCtx::load(kModelDir, options_for(std::move(provider)));
    EXPECT_TRUE(ctx.has_value()) << (ctx ? "" : ctx.error().message);
    return std::move(ctx.value());
  }

  // Filters by level alone and ignores the target, so warnings from the library's log and from the
  // engine come back in one list, in the order they were recorded.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records()) {
      if (r.level == log::Level::Warn) out.push_back(r.message);
    }
    return out;
  }

  parlix::testing::TempDir cache_;
  voice_engine::testing::LogCapture logs_;
};

TEST_F(SpeechModel, TheBuiltModelLoadsOnTheCpu) {
  SttCtx ctx = load();
  EXPECT_EQ(ctx.backend, "parakeet");
  EXPECT_EQ(ctx.device, msg::SttDevice::Cpu);
  EXPECT_EQ(ctx.threads, 2);
  EXPECT_EQ(ctx.model_path, (std::filesystem::path(kModelDir) / "model.gguf").string());
  EXPECT_THAT(logs_.messages(stt::LOG_TARGET),
              Contains("STT loaded: backend parakeet device Cpu threads 2"));
  // The library's own lines arrive through the bridged log hook.
  EXPECT_THAT(logs_.messages(crispasr::LOG_TARGET), Contains(::testing::HasSubstr("pocketsphinx")));
}

// Decodes each recording twice on one context: through the session for words and progress, then
// through try_transcribe for the finished text. The second decode also shows that a context can be
// used again after a pass.
TEST_F(SpeechModel, FlitePhrasesAreTranscribedWordForWord) {
  SttCtx ctx = load();
  struct Case {
    const char* text;
    const char* voice;
  };
  for (const Case& c :
       {Case{"the weather is nice today", "slt"}, Case{"please call me tomorrow morning", "slt"},
        Case{"the weather is nice today", "rms"}}) {
    const auto audio = concat({silence(0.3), speech(c.text, c.voice), silence(0.3)});
    std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
    const crispasr::ProgressFn on_progress = [&](std::uint32_t done, std::uint32_t total) {
      progress.emplace_back(done, total);
    };
    auto out = ctx.session.transcribe_with_progress(audio, std::nullopt, &on_progress);
    ASSERT_TRUE(out.has_value()) << c.text;
    std::string words;
    for (const auto& w : out->words) {
      words += (words.empty() ? "" : " ") + w.text;
      EXPECT_GE(w.probability, 0.0f) << w.text;
      EXPECT_LE(w.probability, 1.0f) << w.text;
    }
    EXPECT_EQ(words, c.text) << c.voice;
    ASSERT_FALSE(progress.empty());
    // Progress is counted in samples of the buffer handed in, and the last report must be total of
    // total.
    EXPECT_EQ(progress.back(),
              (std::pair<std::uint32_t, std::uint32_t>(audio.size(), audio.size())));
    // Pairs compare by their first member, then their second, so this means the done count never
    // goes back; repeated reports are allowed.
    EXPECT_TRUE(std::ranges::is_sorted(progress));

    auto transcript = ctx.try_transcribe(audio, options_for("cpu"), nullptr);
    ASSERT_TRUE(transcript.has_value()) << c.text;
    EXPECT_EQ(transcript->text, c.text) << c.voice;
    // Candidates are the doubtful words, those under 0.6. The loop also passes when there are
    // none, which is fine for a clearly heard phrase.
    for (const auto& w : transcript->candidates) EXPECT_LT(w.probability, 0.6f) << w.text;
  }
}

TEST_F(SpeechModel, TermCoverageAsksTheRealDictionary) {
  SttCtx ctx = load();
  const std::vector<std::string> forms = {"weather", "zzqxvj", "good morning"};
  EXPECT_THAT(ctx.check_term_coverage(forms).value(), ElementsAre(true, false, true));
  // The terms go in separated by newlines and are kept separated by commas. The unknown word stays
  // in the hotwords text although it cannot be inserted, hence 1 of 2 in the warning.
  ctx.begin_pass("weather\nzzqxvj", 4.0f);
  EXPECT_EQ(ctx.hotwords, "weather,zzqxvj");
  EXPECT_THAT(warnings(), Contains("STT hotwords: inserted 1 of 2"));
}

// Segments (centiseconds) of a phrase of `phrase_samples` between 1.5 s silences: the speech
// starts after the lead-in and ends before the silence that follows it.
template <typename Segments>
void expect_speech_after_lead_in(const Segments& segments, std::size_t phrase_samples) {
  // A fatal failure leaves this helper but not the test that called it, so both callers make the
  // same check before they call.
  ASSERT_FALSE(segments.empty());
  // One centisecond is 160 samples at 16 kHz, and 24000 samples are the 1.5 s lead-in. A phrase of
  // 32000 samples thus ends at 56000 / 160 = 350 cs, and an end from 300 to 410 cs is accepted.
  const float speech_end_cs = static_cast<float>(24000 + phrase_samples) / 160.0f;
  // The lead-in ends at 150 cs, so the start may be off by 30 cs either way. Using the first start
  // and the last end lets the phrase be split into several segments.
  EXPECT_GE(segments.front().start, 120.0f);
  EXPECT_LE(segments.front().start, 180.0f);
  EXPECT_GE(segments.back().end, speech_end_cs - 50.0f);
  EXPECT_LE(segments.back().end, speech_end_cs + 60.0f);
}

TEST_F(SpeechModel, VadFindsTheSpeechBetweenSilencesAndNothingInSilence) {
  auto vad = crispasr::VadContext::load(kVadModel);
  ASSERT_TRUE(vad.has_value());
  const msg::SttVadParams params = msg::SttVadParams{}.clamped();

  const auto phrase = speech("the weather is nice today");
  const auto audio = concat({silence(1.5), phrase, silence(1.5)});
  auto segments = stt::VadCtx::segments(*vad, audio, params);
  ASSERT_TRUE(segments.has_value());
  ASSERT_FALSE(segments->empty());
  expect_speech_after_lead_in(*segments, phrase.size());

  // Turns the segments, in centiseconds, into one span in samples. With its padding the span must
  // begin before the phrase does at sample 24000, and it may stop at most 8000 samples, half a
  // second, before the phrase ends.
  auto outcome = stt::vad_outcome(audio, segments, params.edge_padding_ms);
  const auto* found = std::get_if<stt::VadOutcome::Speech>(&outcome.value);
  ASSERT_NE(found, nullptr);
  EXPECT_LT(found->span.start, 24000u);
  EXPECT_GT(found->span.end, 24000u + phrase.size() - 8000u);

  auto quiet = stt::VadCtx::segments(*vad, silence(3.0), params);
  // A present but empty list means the detector ran and found nothing. A failed run gives nullopt
  // instead, so the two must be told apart before looking at the contents.
  ASSERT_TRUE(quiet.has_value());
  EXPECT_THAT(*quiet, IsEmpty());
}

TEST_F(SpeechModel, AFailingGpuOpenIsRetriedOnTheCpu) {
  // Has to be set before load, because it is the open itself that fails.
  setenv("CRISPASR_SIMULATE_GPU_OPEN_FAILURE", "1", 1);
  SttCtx ctx = load("metal");
  EXPECT_EQ(ctx.device, msg::SttDevice::Cpu);
  EXPECT_THAT(warnings(), Contains("STT: Metal open failed (GPU); opening the model on CPU"));
  auto transcript =
      ctx.try_transcribe(speech("the weather is nice today"), options_for("metal"), nullptr);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_EQ(transcript->text, "the weather is nice today");
}

TEST_F(SpeechModel, AGpuComputeFailureIsSignalledAndTheCpuReopenTranscribes) {
  // Unlike the open failure, this one lets the model open on Metal and strikes when a
  // transcription runs, so the context reports Metal until then.
  setenv("CRISPASR_SIMULATE_GPU_COMPUTE_FAILURE", "1", 1);
  SttCtx gpu = load("metal");
  ASSERT_EQ(gpu.device, msg::SttDevice::Metal);
  // Gives the context a hotword and a boost, so that the checks after the reopen can tell whether
  // both were carried over.
  gpu.begin_pass("weather", 5.0f);
  const auto audio = concat({silence(0.3), speech("the weather is nice today"), silence(0.3)});
  auto failed = gpu.try_transcribe(audio, options_for("metal"), nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), stt::ChunkError::gpu_failure());

  // The GPU context is moved into the reopen and must not be used afterwards; the state that is
  // still needed comes back in the new context.
  auto cpu = SttCtx::reopen_on_cpu(std::move(gpu), msg::SttDecodeStrategy::Greedy{});
  ASSERT_TRUE(cpu.has_value()) << cpu.error();
  EXPECT_EQ(cpu->device, msg::SttDevice::Cpu);
  EXPECT_EQ(cpu->hotwords, "weather");
  EXPECT_EQ(cpu->boost, 5.0f);
  // The failure switch is still on here, so this transcript can only come from a path that the
  // switch does not touch.
  auto transcript = cpu->try_transcribe(audio, options_for("metal"), nullptr);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_EQ(transcript->text, "the weather is nice today");
  EXPECT_THAT(warnings(),
              Contains("STT: GPU failure on Metal; retrying the chunk on CPU until reload"));
}

TEST_F(SpeechModel, StreamedProbabilitiesFindTheSpeechAndTellItFromTheSilence) {
  auto vad = crispasr::VadContext::load(kVadModel);
  ASSERT_TRUE(vad.has_value());
  const auto phrase = speech("the weather is nice today");
  const auto audio = concat({silence(1.5), phrase, silence(1.5)});
  // Pieces that are not whole windows: the library carries the rest to the next call.
  constexpr std::size_t kPiece = 1600;
  std::vector<float> probs;
  for (std::size_t done = 0; done < audio.size(); done += kPiece) {
    // The last piece is cut to what remains, since subspan with a count past the end is undefined.
    const auto piece = std::span(audio).subspan(done, std::min(kPiece, audio.size() - done));
    auto p = vad->detect_speech_continue(piece);
    ASSERT_TRUE(p.has_value()) << done;
    probs.insert(probs.end(), p->begin(), p->end());
  }
  // One probability comes out per full window of 512 samples, and a shorter tail gives none. A
  // piece of 1600 holds 3 windows and leaves 64 samples; after 8 pieces, 12800 samples make
  // exactly 25. Dropping the remainders between calls would give only 24.
  ASSERT_EQ(probs.size(), audio.size() / 512);

  auto segments = vad->segment_probs(probs, msg::SttVadParams{}.clamped());
  ASSERT_TRUE(segments.has_value());
  ASSERT_FALSE(segments->empty());
  // The streamed probabilities must lead to the same bounds as detection over the whole buffer, so
  // both ways share one check.
  expect_speech_after_lead_in(*segments, phrase.size());

  classify::Windows windows;
  windows.push_probabilities(audio, probs);
  const auto features = windows.features(false, 0.0f);
  // Both flags are fatal checks because the comparison of levels below means something only when
  // noise and speech were both found.
  ASSERT_TRUE(features.noise_valid);
  ASSERT_TRUE(features.speech_valid);
  EXPECT_GT(features.speech_db, features.noise_floor_db + 20.0f);
}

TEST_F(SpeechModel, AVadComputeFailureGivesNoSegmentsAndTheBufferFallsBack) {
  // Window 20 begins at sample 10240, or 0.64 s, still inside the first second of silence, so the
  // run breaks off before any speech was seen.
  setenv("CRISPASR_VAD_SIMULATE_COMPUTE_FAILURE_AT_WINDOW", "20", 1);
  auto vad = crispasr::VadContext::load(kVadModel);
  ASSERT_TRUE(vad.has_value());
  const auto audio = concat({silence(1.0), speech("the weather is nice today"), silence(1.0)});
  const msg::SttVadParams params = msg::SttVadParams{}.clamped();

  auto segments = stt::VadCtx::segments(*vad, audio, params);
  // The windows before the failing one do not yield a partial list: a caller could mistake that
  // for a complete result and drop speech.
  EXPECT_EQ(segments, std::nullopt);
  auto outcome = stt::vad_outcome(audio, segments, params.edge_padding_ms);
  const auto* fallback = std::get_if<stt::VadOutcome::Fallback>(&outcome.value);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->error.kind, stt::VadError::Kind::Native);
  // The fallback carries the whole buffer, untrimmed, so that a broken detector costs time but no
  // speech.
  EXPECT_EQ(fallback->samples.size(), audio.size());

  // Streaming detection works up to the failing window and then gives nothing.
  EXPECT_EQ(vad->detect_speech_continue(std::span(audio).first(512 * 10))->size(), 10u);
  // Together with the 10 windows before them, these 20 run past window 20. One failing window
  // voids the whole call, including the probabilities of the windows ahead of it.
  EXPECT_EQ(vad->detect_speech_continue(std::span(audio).subspan(512 * 10, 512 * 20)),
            std::nullopt);
}

TEST_F(SpeechModel, SuppressedNoisySpeechKeepsItsLengthAndIsStillRecognised) {
  SttCtx ctx = load();
  auto audio = concat({silence(0.5), speech("the weather is nice today"), silence(0.5)});
  // A steady hiss at about -51 dB under everything.
  std::uint32_t seed = 12345;
  for (float& x : audio) {
    // The seed is fixed and unsigned arithmetic wraps at 32 bits, so the noise is the same on each
    // run and the thresholds below do not flicker.
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits over 2^24 give a value from 0 up to but not including 1, so the noise stays
    // within 0.005 of zero. Uniform noise 0.01 wide has an RMS of about 0.0029, which is the -51
    // dB named above.
    x += (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.01f;
  }
  const auto original = audio;
  auto suppressed = enhancement::enhance_with(audio);
  ASSERT_TRUE(suppressed.has_value()) << suppressed.error().debug_text();
  EXPECT_EQ(audio, original);
  ASSERT_EQ(suppressed->size(), audio.size());
  EXPECT_TRUE(std::ranges::all_of(*suppressed, [](float x) { return std::isfinite(x); }));
  // The hiss before the speech is quieter once the denoiser has settled on it.
  const auto lead = [](const std::vector<float>& samples) {
    // Samples 4000 to 6999 lie inside the 8000 samples of opening silence, so the level measured
    // is that of the hiss alone, without the start of the phrase.
    return classify::window_level_db(std::span(samples).subspan(4000, 3000));
  };
  EXPECT_LT(lead(*suppressed), lead(audio) - 3.0f);

  auto level = level::Level::with_gain(16000, 1.0f);
  level.apply(*suppressed);
  auto transcript = ctx.try_transcribe(*suppressed, options_for("cpu"), nullptr);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_EQ(transcript->text, "the weather is nice today");
}

TEST_F(SpeechModel, TheLibrarysCapabilitiesAreRead) {
  // Compares the complete list, so an additional backend or capability in the library fails this
  // case until the expectation is updated.
  EXPECT_EQ(crispasr::all_backend_caps(),
            (std::vector<msg::BackendCaps>{
                {"parakeet", {"beam-search", "internal-chunking", "unbounded-input", "no-term-hints"}}}));
}

TEST_F(SpeechModel, AGpuThatFallsBackAtInitIsTakenAsTheCpuWithoutARetry) {
  setenv("CRISPASR_SIMULATE_GPU_INIT_FALLBACK", "1", 1);
  SttCtx ctx = load("metal");
  // Here the open succeeds but lands on the CPU, so the device must come from what the library
  // actually opened and not from the provider asked for.
  EXPECT_EQ(ctx.device, msg::SttDevice::Cpu);
  EXPECT_THAT(warnings(), Not(Contains("STT: Metal open failed (GPU); opening the model on CPU")));
  // The library's own warning line reaches the log at its level.
  bool library_warned = false;
  for (const auto& r : logs_.records()) {
    // One record has to meet all three conditions: a warning, from the library's target, that
    // mentions the GPU. The |= keeps an earlier match when later records do not fit.
    library_warned |= r.level == log::Level::Warn && r.target == crispasr::LOG_TARGET &&
                      r.message.find("GPU") != std::string::npos;
  }
  EXPECT_TRUE(library_warned);
}

TEST_F(SpeechModel, AHangingTranscriptionStaysBlocked) {
  // The model is loaded while the switch is still off; the first function given to the helper
  // turns it on, so the block is hit in the transcription and not in the load.
  SttCtx ctx = load();
  const auto audio = speech("the weather is nice today");
  parlix::testing::expect_call_hangs(
      [] { setenv("CRISPASR_SIMULATE_HANG_CALL", "1", 1); },
      [&] { auto transcript = ctx.try_transcribe(audio, options_for("cpu"), nullptr); });
}

TEST_F(SpeechModel, AHangingOpenStaysBlocked) {
  // Opens the model file directly instead of going through load, so the path to model.gguf has to
  // be put together here.
  const std::string path = (std::filesystem::path(kModelDir) / "model.gguf").string();
  parlix::testing::expect_call_hangs([] { setenv("CRISPASR_SIMULATE_HANG_OPEN", "1", 1); },
                                     [&] { auto ctx = SttCtx::open(path, 1, false, false, 1); });
}

// ---- The engine ---------------------------------------------------------------------------

class EngineOnSpeech : public SpeechModel {
 protected:
  msg::PreloadRequest request(std::string provider = "cpu") const {
    msg::PreloadRequest r;
    r.model_path = kModelDir;
    r.vad_path = kVadModel;
    r.options = options_for(std::move(provider));
    return r;
  }
  // Takes its paths and options from request(), so a job matches the model that was preloaded. The
  // provider is cpu in each job built here; a case for another device has to replace the options.
  engine::BatchJob job(std::vector<float> samples, bool chunk_long_audio = false) const {
    const auto r = request();
    engine::BatchJob j;
    j.model_path = r.model_path;
    j.options = r.options;
    j.samples = std::move(samples);
    j.vad_path = r.vad_path;
    j.chunk_long_audio = chunk_long_audio;
    return j;
  }

  // Members of a derived class are destroyed before those of its base, so the engine is gone
  // before the cache directory and the log capture are.
  engine::VoiceEngine engine_;
  // Collects reports across passes, so a case that runs a second pass has to clear it in between.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
  engine::ProgressSink progress_sink_ = [this](std::uint64_t processed, std::uint64_t total) {
    progress_.emplace_back(processed, total);
  };
};

TEST_F(EngineOnSpeech, ABatchPassTranscribesOnlyTheSpeechSpan) {
  auto status = engine_.preload(request());
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_EQ(*status, (engine::EngineStatus{
                         msg::SttRuntime::crispasr(msg::SttDevice::Cpu, "parakeet"), true}));

  const auto audio = concat({silence(2.0), speech("the weather is nice today"), silence(2.0)});
  auto out = engine_.process_with_progress(job(audio), progress_sink_);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->text, "the weather is nice today");
  EXPECT_THAT(out->segments, IsEmpty());
  // Progress counts the trimmed span, not the whole buffer, and ends at its total.
  ASSERT_FALSE(progress_.empty());
  const std::uint64_t total = progress_.back().second;
  EXPECT_EQ(progress_.back().first, total);
  // The two silences come to 64000 samples, so at least half of them must have been trimmed away
  // for this to hold.
  EXPECT_LT(total, audio.size() - 32000);
  for (std::size_t i = 1; i < progress_.size(); ++i) {
    // Each report has to move forward, which is stricter than the sorted check used elsewhere: a
    // repeated count fails. The total must not change during the pass.
    EXPECT_LT(progress_[i - 1].first, progress_[i].first);
    EXPECT_EQ(progress_[i].second, total);
  }

  progress_.clear();
  auto quiet = engine_.process_with_progress(job(silence(3.0)), progress_sink_);
  ASSERT_TRUE(quiet.has_value());
  // Silence is a success with an empty result, not an error, and since nothing is decoded no
  // progress is reported.
  EXPECT_EQ(*quiet, engine::PassOutput{});
  EXPECT_THAT(progress_, IsEmpty());
}

TEST_F(EngineOnSpeech, LongSpeechIsTranscribedChunkByChunk) {
  // The 18 s gaps make the recording long while the speech stays short, so the pass has to cut it
  // into chunks and join their texts with single spaces.
  const auto audio = concat({silence(1.0), speech("the weather is nice today"), silence(18.0),
                             speech("please call me tomorrow morning"), silence(18.0),
                             speech("the weather is nice today", "rms"), silence(1.0)});
  auto out = engine_.process_with_progress(job(audio, true), progress_sink_);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->text,
            "the weather is nice today please call me tomorrow morning the weather is nice today");
  // One report per chunk, the last at the total of the kept audio, far less than the buffer.
  ASSERT_GE(progress_.size(), 3u);
  const std::uint64_t kept = progress_.back().second;
  EXPECT_EQ(progress_.back().first, kept);
  // The silences alone last 38 s against three short phrases, so a total under half the buffer
  // shows that the gaps were dropped before decoding.
  EXPECT_LT(kept, audio.size() / 2);
  EXPECT_TRUE(std::ranges::is_sorted(progress_));
  EXPECT_THAT(logs_.messages(engine::LOG_TARGET),
              Contains(::testing::StartsWith("STT chunking audio: ")));
}

// One call of the segment sink, with the number of the piece being fed at that moment. The text is
// copied because the sink receives only a view.
struct Emitted {
  std::size_t piece;
  std::uint32_t index;
  std::string text;
};

TEST_F(EngineOnSpeech, ALiveSessionEmitsEachPhraseWhileTheRecordingGoesOn) {
  const auto first = speech("the weather is nice today");
  const auto second = speech("please call me tomorrow morning");
  const auto audio = concat({silence(0.5), first, silence(1.5), second, silence(1.5)});
  constexpr std::size_t kPiece = 4000;
  // Rounds up so that a short last piece is counted: 10000 samples give (10000 + 3999) / 4000 = 3
  // pieces.
  const std::size_t pieces = (audio.size() + kPiece - 1) / kPiece;
  // The latest piece in which the first phrase may appear: the 8000 samples of lead-in, the
  // phrase, 11200 samples of allowance, and one piece more for the rounding. A phrase of 32000
  // samples gives 51200 / 4000 + 1 = 13.
  const std::size_t first_phrase_over = (8000 + first.size() + 3200 + 8000) / kPiece + 1;

  // Both modes run on the same engine, so the second round also shows that a new session can begin
  // once the previous one has ended.
  for (auto mode : {msg::EnhancementMode::Off, msg::EnhancementMode::On}) {
    auto r = request();
    r.enhancement = mode;
    ASSERT_EQ(engine_.live_begin(r), true) << msg::debug_text(mode);
    std::vector<Emitted> emitted;
    // Declared outside the loop because the sink reads it by reference. Whatever live_end emits is
    // recorded with piece equal to pieces, one past the last feed.
    std::size_t piece = 0;
    const engine::SegmentSink sink = [&](std::uint32_t index, std::string_view text) {
      emitted.push_back({piece, index, std::string(text)});
    };
    for (; piece < pieces; ++piece) {
      const auto part =
          std::span(audio).subspan(piece * kPiece, std::min(kPiece, audio.size() - piece * kPiece));
      ASSERT_TRUE(engine_.live_feed(part, sink).has_value()) << piece;
    }
    auto out = engine_.live_end(sink);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->text, "the weather is nice today please call me tomorrow morning")
        << msg::debug_text(mode);
    ASSERT_EQ(emitted.size(), 2u) << msg::debug_text(mode);
    EXPECT_EQ(emitted[0].index, 0u);
    EXPECT_EQ(emitted[0].text, "the weather is nice today");
    EXPECT_EQ(emitted[1].index, 1u);
    EXPECT_EQ(emitted[1].text, "please call me tomorrow morning");
    // The first phrase arrived soon after it ended, long before the recording did.
    EXPECT_LE(emitted[0].piece, first_phrase_over) << msg::debug_text(mode);
    // Ten pieces are 2.5 s of audio. The silences alone fill 14 pieces, so this unsigned
    // subtraction cannot wrap around.
    EXPECT_LT(emitted[0].piece, pieces - 10) << msg::debug_text(mode);
    EXPECT_EQ(engine_.live(), nullptr);
  }
}

TEST_F(EngineOnSpeech, AVadThatFailsMidSessionLeavesEverythingToTheEnd) {
  // Window 40 is 1.28 s in: the first phrase has begun but not ended.
  setenv("CRISPASR_VAD_SIMULATE_COMPUTE_FAILURE_AT_WINDOW", "40", 1);
  const auto audio = concat({silence(0.5), speech("the weather is nice today"), silence(1.5),
                             speech("please call me tomorrow morning"), silence(1.0)});
  ASSERT_EQ(engine_.live_begin(request()), true);
  std::vector<std::string> emitted_during;
  const engine::SegmentSink during = [&](std::uint32_t, std::string_view text) {
    emitted_during.emplace_back(text);
  };
  for (std::size_t done = 0; done < audio.size(); done += 4000) {
    const auto part =
        std::span(audio).subspan(done, std::min<std::size_t>(4000, audio.size() - done));
    // Feeding must go on succeeding after the detector has failed, because the session still has
    // to collect the audio for the decode at the end.
    ASSERT_TRUE(engine_.live_feed(part, during).has_value()) << done;
  }
  EXPECT_THAT(emitted_during, IsEmpty());
  EXPECT_THAT(warnings(),
              Contains("live VAD stream failed (native); degraded to tail decode at end"));
  EXPECT_FALSE(engine_.status().vad_loaded);

  std::vector<std::string> emitted_at_end;
  auto out = engine_.live_end(
      [&](std::uint32_t, std::string_view text) { emitted_at_end.emplace_back(text); });
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->text, "the weather is nice today please call me tomorrow morning");
  // Without the detector there are no phrase boundaries, so both phrases arrive as a single
  // emission.
  EXPECT_EQ(emitted_at_end.size(), 1u);

  // The switch is cleared first so that the detector loaded by sync_vad does not start out with
  // the same fault.
  unsetenv("CRISPASR_VAD_SIMULATE_COMPUTE_FAILURE_AT_WINDOW");
  engine_.sync_vad(std::string_view(kVadModel));
  EXPECT_TRUE(engine_.status().vad_loaded);
}

TEST_F(EngineOnSpeech, AGpuComputeFailureIsRetriedOnTheCpuForTheRestOfTheModel) {
  setenv("CRISPASR_SIMULATE_GPU_COMPUTE_FAILURE", "1", 1);
  auto status = engine_.preload(request("metal"));
  ASSERT_TRUE(status.has_value()) << status.error().display();
  // Makes sure the model really opened on Metal; on the CPU the switch would have nothing to break
  // and the case would prove nothing.
  ASSERT_EQ(status->runtime->device, msg::SttDevice::Metal);

  auto metal_job = job(concat({silence(0.5), speech("the weather is nice today"), silence(0.5)}));
  // job() fills in the cpu options, so they are replaced to match the model preloaded on Metal.
  metal_job.options = request("metal").options;
  auto out = engine_.process_with_progress(metal_job, progress_sink_);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->text, "the weather is nice today");
  // The move to the CPU outlasts the pass: the engine keeps the reopened context and reports its
  // device from then on.
  EXPECT_EQ(engine_.status().runtime->device, msg::SttDevice::Cpu);
  EXPECT_THAT(warnings(),
              Contains("STT: GPU failure on Metal; retrying the chunk on CPU until reload"));
}

}  // namespace integration_test
}  // namespace parlix::voice_engine
