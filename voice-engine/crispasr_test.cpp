/*
 * Tests the C++ layer over a C speech library by running it against a scripted fake of that
 * library. A case writes the answers it wants into the global fake, calls the binding (sessions,
 * voice activity, noise suppression, capability list, log hooks), then checks the returned value
 * together with the fake's record of calls, sizes and parameters. That record is how cases prove
 * that bad input is refused before the library sees it. The fixture's cases share this one global
 * state, so it is reset before each of them and its handle counts are checked afterwards.
 */
#include "voice-engine/crispasr.hpp"

#include <climits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "voice-engine/testing/fake_crispasr.hpp"
#include "voice-engine/testing/log_capture.hpp"

namespace parlix::voice_engine::crispasr {
namespace crispasr_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using voice_engine::testing::fake_crispasr;
using voice_engine::testing::FakeOpen;
using voice_engine::testing::FakeSegment;
using voice_engine::testing::FakeTranscribe;
using voice_engine::testing::LogCapture;
using voice_engine::testing::LogRecord;
using Level = log::Level;

// The locals of a test body are destroyed before this destructor runs, so a session, result,
// context or segment list still counted there was leaked by the binding, on failure paths as much
// as on success.
class Binding : public ::testing::Test {
 protected:
  Binding() { voice_engine::testing::reset_fake_crispasr(); }
  ~Binding() override {
    // Every handle the binding obtained was released exactly once.
    EXPECT_EQ(fake_crispasr().live_sessions, 0);
    EXPECT_EQ(fake_crispasr().live_results, 0);
    EXPECT_EQ(fake_crispasr().live_vad_contexts, 0);
    EXPECT_EQ(fake_crispasr().live_vad_segment_lists, 0);
  }
  LogCapture logs;
};

// ---- Log lines ------------------------------------------------------------------------

TEST_F(Binding, InitOnceInstallsBothHooksAndLogsTheVersionOnce) {
  init_once();
  init_once();
  // Both hooks must be found here even when an earlier case in the same process installed them, so
  // resetting the fake has to leave them in place.
  EXPECT_EQ(fake_crispasr().ggml_hook, &ggml_log_callback);
  EXPECT_EQ(fake_crispasr().whisper_hook, &ggml_log_callback);
  // CTest runs each case in its own process; a whole-binary run has done this already.
  if (!fake_crispasr().calls.empty()) {
    // The exact list shows that the second init_once added no call, and that the log hooks go in
    // before the version is asked for.
    EXPECT_THAT(fake_crispasr().calls,
                ElementsAre("ggml_log_set", "whisper_log_set", "c_api_version"));
    EXPECT_THAT(logs.messages(LOG_TARGET), ElementsAre("crispasr c_api ca-fake"));
  }
}

TEST_F(Binding, LibraryFragmentsBecomeOneRecordPerLineAtTheLevelThatBeganIt) {
  init_once();
  // Levels are the raw numbers of the C callback. In the cases 3 becomes Warn, 4 becomes Error,
  // and 0, 1, 2 and 9 become Debug, while 5 continues the message before it and keeps that
  // message's level.
  struct Message {
    std::int32_t level;
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<LogRecord> records;
  };
  const auto rec = [](Level l, std::string m) { return LogRecord{l, std::string(LOG_TARGET), m}; };
  // In the third case "partial" arrives at level 3 without a newline and is held. The level 2
  // message then starts a new line, so "partial" comes out first as Warn and "second" follows as
  // Debug.
  const std::vector<Case> cases = {
      {"continuation joins the pending text",
       {{2, "abc"}, {5, "def\n"}},
       {rec(Level::Debug, "abcdef")}},
      {"one message of two lines",
       {{4, "x\ny\n"}},
       {rec(Level::Error, "x"), rec(Level::Error, "y")}},
      {"a partial line is pushed out by the next message at its own level",
       {{3, "partial"}, {2, "second\n"}},
       {rec(Level::Warn, "partial"), rec(Level::Debug, "second")}},
      {"blank lines give nothing", {{4, "  \t \n"}, {3, "\r\n"}}, {}},
      {"trailing white space is cut, leading kept",
       {{3, "  indented \r\n"}},
       {rec(Level::Warn, "  indented")}},
      {"a null text is ignored", {{4, nullptr}, {1, "after\n"}}, {rec(Level::Debug, "after")}},
      {"invalid UTF-8 is replaced",
       {{4, "bad \xff byte\n"}},
       {rec(Level::Error, "bad \uFFFD byte")}},
      {"level 0 and unknown levels log at debug",
       {{0, "zero\n"}, {9, "nine\n"}},
       {rec(Level::Debug, "zero"), rec(Level::Debug, "nine")}},
  };
  for (const Case& c : cases) {
    // Captured records pile up across cases. The last message of every case ends in a newline;
    // without that, its held text would surface among the records of the next case.
    logs.clear();
    for (const Message& m : c.messages) voice_engine::testing::fake_log(m.level, m.text);
    EXPECT_EQ(logs.records(), c.records) << c.name;
  }
}

TEST_F(Binding, LibraryLinesAreNotFormattedAboveTheMaximumLevel) {
  init_once();
  // init_once may just have logged the version line, which would upset the exact match below.
  logs.clear();
  log::set_max_level(Level::Info);
  // Level 2 maps to Debug, which a maximum of Info shuts out; level 3 maps to Warn and passes.
  voice_engine::testing::fake_log(2, "debug line\n");
  voice_engine::testing::fake_log(3, "warn line\n");
  EXPECT_THAT(logs.messages(LOG_TARGET), ElementsAre("warn line"));
}

// ---- Errors ---------------------------------------------------------------------------

TEST(ErrorCategoryTest, MapsTheLibraryCodes) {
  struct Case {
    std::int32_t code;
    ErrorCategory category;
    const char* debug;
  };
  // Codes 1 to 3 have named categories. The rest, zero and negative ones included, keep their
  // number, so an unexpected code can still be read in a log.
  for (const auto& c :
       {Case{1, ErrorCategory::gpu(), "Gpu"}, Case{2, ErrorCategory::input(), "Input"},
        Case{3, ErrorCategory::model(), "Model"}, Case{7, ErrorCategory::other(7), "Other(7)"},
        Case{0, ErrorCategory::other(0), "Other(0)"},
        Case{-4, ErrorCategory::other(-4), "Other(-4)"}}) {
    EXPECT_EQ(ErrorCategory::from_code(c.code), c.category) << c.code;
    EXPECT_EQ(ErrorCategory::from_code(c.code).debug_text(), c.debug) << c.code;
  }
}

// ---- Sessions -------------------------------------------------------------------------

TEST_F(Binding, OpenPassesTheVersionTwoRecordAndNoBackend) {
  auto session = Session::open("/m/model.gguf", std::nullopt, 6, true);
  ASSERT_TRUE(session.has_value());
  ASSERT_EQ(fake_crispasr().open_params.size(), 1u);
  const crispasr_session_params& p = fake_crispasr().open_params[0];
  // The record crosses a C interface, so its size is pinned: a change of layout has to show up
  // here rather than as misread fields in the library.
  EXPECT_EQ(sizeof p, 48u);
  EXPECT_EQ(p.version, 2);
  EXPECT_EQ(p.n_threads, 6);
  EXPECT_EQ(p.use_gpu, 1);
  EXPECT_EQ(p.verbosity, 0);
  EXPECT_EQ(p.flash_attn, 1);
  EXPECT_EQ(p.n_gpu_layers, -1);
  EXPECT_THAT(p.reserved, ::testing::Each(0));
  // A missing backend must reach the library as a null pointer, which the fake records as nullopt
  // and not as an empty text.
  EXPECT_EQ(fake_crispasr().open_backends[0], std::nullopt);
  EXPECT_EQ(fake_crispasr().open_paths[0], "/m/model.gguf");
  EXPECT_EQ(session->backend_name(), "fake");
}

TEST_F(Binding, OpenFailureCarriesTheLibraryCategory) {
  // Category 7 has no name of its own, so this also shows that the number survives the trip into
  // the error.
  fake_crispasr().opens = {FakeOpen{.ok = false, .category = 7, .device = 0, .backend = {}}};
  auto session = Session::open("/m/model.gguf", std::nullopt, 2, false);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), ErrorCategory::other(7));
  EXPECT_EQ(fake_crispasr().open_params[0].use_gpu, 0);
}

TEST_F(Binding, ZeroBytesInPathOrBackendAreInputErrorsWithoutALibraryCall) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after the zero. As a plain C string the path would end at "/m/a"
  // and look valid, and the case would test nothing.
  EXPECT_EQ(Session::open("/m/a\0b.gguf"sv, std::nullopt, 2, false).error(),
            ErrorCategory::input());
  EXPECT_EQ(Session::open("/m/model.gguf", "fa\0ke"sv, 2, false).error(), ErrorCategory::input());
  EXPECT_TRUE(fake_crispasr().open_paths.empty());
}

TEST_F(Binding, BackendNameOfANullOrInvalidTextIsReadable) {
  // The scripted answers are used in order, one per open: first a null backend name, then one with
  // a byte that is not UTF-8.
  fake_crispasr().opens = {FakeOpen{.ok = true, .category = 0, .device = 0, .backend = {}},
                           FakeOpen{.ok = true, .category = 0, .device = 0, .backend = "n\xffm"}};
  // The session is a temporary, so it is closed at the end of this statement, before the next
  // open.
  EXPECT_EQ(Session::open("/m", std::nullopt, 1, false)->backend_name(), "");
  EXPECT_EQ(Session::open("/m", std::nullopt, 1, false)->backend_name(), "n\uFFFDm");
}

TEST_F(Binding, TranscriptionReadsSegmentsAndWordsAndReleasesTheResult) {
  FakeTranscribe answer;
  // A segment without text still gives an entry, the empty string, and segment text keeps its
  // outer spaces. Words differ: one without text is dropped, while a blank one stays as an empty
  // word with its probability of 0.2.
  answer.segments = {
      FakeSegment{" hello world ", {{"hello", 0.9f}, {" ", 0.2f}, {std::nullopt, 0.5f}}},
      FakeSegment{std::nullopt, {{"\xff", 0.4f}}},
  };
  fake_crispasr().transcribes = {answer};
  auto session = Session::open("/m", std::nullopt, 1, false);
  const std::vector<float> samples(1600, 0.0f);
  auto out = session->transcribe_with_progress(samples, "en", nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(out->segments, ElementsAre(" hello world ", ""));
  EXPECT_THAT(out->words, ElementsAre(Word{"hello", 0.9f}, Word{"", 0.2f}, Word{"\uFFFD", 0.4f}));
  EXPECT_THAT(fake_crispasr().languages, ElementsAre("en"));
  // The session is still open here, so its close is not among the last four calls. The hook is set
  // and cleared although no progress function was given, and it is cleared before the result is
  // freed.
  EXPECT_THAT(std::vector(fake_crispasr().calls.end() - 4, fake_crispasr().calls.end()),
              ElementsAre("set_progress_callback", "transcribe(1600,0,-1)",
                          "clear_progress_callback", "result_free"));
}

TEST_F(Binding, ProgressReachesTheCallerWithNegativeValuesAsZero) {
  FakeTranscribe answer;
  // The binding hands out unsigned counts, so a negative value has to be raised to zero first.
  // Converted directly, -5 would become 4294967291.
  answer.progress = {{-5, 100}, {50, 100}, {100, -1}};
  fake_crispasr().transcribes = {answer};
  auto session = Session::open("/m", std::nullopt, 1, false);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  const ProgressFn progress = [&](std::uint32_t d, std::uint32_t t) { seen.emplace_back(d, t); };
  const std::vector<float> samples(100, 0.0f);
  ASSERT_TRUE(session->transcribe_with_progress(samples, std::nullopt, &progress));
  EXPECT_THAT(seen, ElementsAre(std::pair{0u, 100u}, std::pair{50u, 100u}, std::pair{100u, 0u}));
  EXPECT_THAT(fake_crispasr().languages, ElementsAre(std::nullopt));
}

TEST_F(Binding, FailedTranscriptionClearsTheProgressHookAndReportsTheCategory) {
  FakeTranscribe answer;
  answer.ok = false;
  answer.category = 1;
  fake_crispasr().transcribes = {answer};
  auto session = Session::open("/m", std::nullopt, 1, true);
  const std::vector<float> samples(10, 0.0f);
  auto out = session->transcribe_with_progress(samples, std::nullopt, nullptr);
  EXPECT_EQ(out.error(), ErrorCategory::gpu());
  // No result exists after a failure, so clearing the hook is the last call and no result_free
  // follows.
  EXPECT_EQ(fake_crispasr().calls.back(), "clear_progress_callback");
}

TEST_F(Binding, ALanguageWithAZeroByteIsRefusedBeforeTheLibrary) {
  using namespace std::string_view_literals;
  auto session = Session::open("/m", std::nullopt, 1, false);
  const std::vector<float> samples(10, 0.0f);
  EXPECT_EQ(session->transcribe_with_progress(samples, "e\0n"sv, nullptr).error(),
            ErrorCategory::input());
  EXPECT_TRUE(fake_crispasr().languages.empty());
}

TEST_F(Binding, BuffersTooLongForTheLibrarysCountsNeverReachIt) {
  // Only the lengths are looked at before the refusal.
  float storage = 0.0f;
  // 2147483648 is the first length that does not fit a signed 32-bit count. A plain cast would
  // turn it into a negative number.
  const std::size_t too_many = static_cast<std::size_t>(INT32_MAX) + 1;
  const std::span<const float> huge(&storage, too_many);
  const std::span<float> huge_out(&storage, too_many);
  std::vector<float> one(1, 0.0f);
  auto session = Session::open("/m", std::nullopt, 1, false);
  auto vad = VadContext::load("/v");
  // Forgets the calls made by the open and the load, so the final check sees just the refusals.
  fake_crispasr().calls.clear();

  EXPECT_EQ(session->transcribe_with_progress(huge, std::nullopt, nullptr).error(),
            ErrorCategory::input());
  EXPECT_EQ(vad->segments(huge, {}), std::nullopt);
  EXPECT_EQ(vad->segment_probs(huge, {}), std::nullopt);
  EXPECT_EQ(vad->detect_speech_continue(huge), std::nullopt);
  // Input and output lengths are checked separately, so each is made too long once while the other
  // stays valid.
  EXPECT_EQ(enhance_rnnoise(huge, one), -1);
  EXPECT_EQ(enhance_rnnoise(one, huge_out), -1);
  EXPECT_THAT(fake_crispasr().calls, IsEmpty());
}

// ---- Voice activity -------------------------------------------------------------------

TEST_F(Binding, VadLoadUsesOneCpuThreadAndRefusesZeroBytes) {
  using namespace std::string_view_literals;
  EXPECT_FALSE(VadContext::load("/v/a\0b"sv).has_value());
  auto vad = VadContext::load("/v/silero.bin");
  ASSERT_TRUE(vad.has_value());
  // One recorded parameter set for two loads shows that the path with the zero byte was refused
  // before the library was called.
  ASSERT_EQ(fake_crispasr().vad_context_params.size(), 1u);
  EXPECT_EQ(fake_crispasr().vad_context_params[0].n_threads, 1);
  EXPECT_FALSE(fake_crispasr().vad_context_params[0].use_gpu);
  EXPECT_EQ(fake_crispasr().vad_context_params[0].gpu_device, 0);
  fake_crispasr().vad_load_ok = false;
  EXPECT_FALSE(VadContext::load("/v/silero.bin").has_value());
}

TEST_F(Binding, VadSegmentsAreRefusedWhenMoreThanTheWindowsOfTheSamples) {
  auto vad = VadContext::load("/v");
  const std::vector<float> samples(1000, 0.0f);
  msg::SttVadParams params;
  // 1000 samples allow two segments. With three the whole answer is refused, not cut down to two,
  // and the refused list must still be freed, as the fixture's counts confirm.
  fake_crispasr().vad_segments = {{{0.0f, 1.0f}, {2.0f, 3.0f}, {4.0f, 5.0f}}};
  EXPECT_EQ(vad->segments(samples, params), std::nullopt);
  fake_crispasr().vad_segments = {{{0.0f, 1.0f}, {2.0f, 3.0f}}};
  EXPECT_THAT(vad->segments(samples, params).value(),
              ElementsAre(VadSegment{0.0f, 1.0f}, VadSegment{2.0f, 3.0f}));
  // The two segments from before are still scripted, so the negative count alone causes this
  // refusal.
  fake_crispasr().vad_segment_count = -1;
  EXPECT_EQ(vad->segments(samples, params), std::nullopt);
  fake_crispasr().vad_segments = std::nullopt;
  EXPECT_EQ(vad->segments(samples, params), std::nullopt);
}

TEST_F(Binding, VadParametersAreFilledFromTheClampedRecord) {
  auto vad = VadContext::load("/v");
  const std::vector<float> samples(512, 0.0f);
  const msg::SttVadParams params{.threshold = 0.4f,
                                 .min_speech_ms = UINT32_MAX,
                                 .min_silence_ms = 700,
                                 .edge_padding_ms = 300};
  ASSERT_TRUE(vad->segments(samples, params).has_value());
  const whisper_vad_params& p = fake_crispasr().vad_params.at(0);
  EXPECT_EQ(p.threshold, 0.4f);
  // The field is signed in the library's record, so UINT32_MAX is limited to INT32_MAX instead of
  // wrapping to -1.
  EXPECT_EQ(p.min_speech_duration_ms, INT32_MAX);
  EXPECT_EQ(p.min_silence_duration_ms, 700);
  EXPECT_EQ(p.max_speech_duration_s, 20.0f);
  // The 300 ms of edge padding are not handed to the library. The caller widens the segments
  // itself, and passing them here as well would pad twice.
  EXPECT_EQ(p.speech_pad_ms, 0);
  EXPECT_EQ(p.samples_overlap, 0.0f);
}

TEST_F(Binding, SegmentsFromProbabilitiesSetThemFirstAndAreBoundedByTheirCount) {
  auto vad = VadContext::load("/v");
  const std::vector<float> probs = {0.9f, 0.9f};
  // Two probabilities bound the answer to two segments, so this list just fits and the list of
  // three below does not.
  fake_crispasr().vad_segments = {{{0.0f, 3.2f}, {3.2f, 6.4f}}};
  EXPECT_TRUE(vad->segment_probs(probs, {}).has_value());
  EXPECT_THAT(fake_crispasr().vad_probs_given, ElementsAre(0.9f, 0.9f));
  EXPECT_THAT(std::vector(fake_crispasr().calls.end() - 3, fake_crispasr().calls.end()),
              ElementsAre("vad_set_probs(2)", "vad_segments_from_probs", "vad_free_segments"));
  fake_crispasr().vad_segments = {{{0.0f, 1.0f}, {1.0f, 2.0f}, {2.0f, 3.0f}}};
  EXPECT_EQ(vad->segment_probs(probs, {}), std::nullopt);

  // Refused probabilities: the context still holds the earlier ones, which must not be
  // segmented in their place.
  fake_crispasr().vad_segments = {{{0.0f, 3.2f}}};
  fake_crispasr().vad_set_probs_ok = false;
  fake_crispasr().calls.clear();
  EXPECT_EQ(vad->segment_probs(probs, {}), std::nullopt);
  EXPECT_THAT(fake_crispasr().calls, ElementsAre("vad_set_probs(2)"));
}

TEST_F(Binding, StreamingDetectionCopiesTheProbabilities) {
  auto vad = VadContext::load("/v");
  const std::vector<float> samples(1024, 0.0f);
  fake_crispasr().vad_probs = {{0.1f, 0.8f}};
  EXPECT_THAT(vad->detect_speech_continue(samples).value(), ElementsAre(0.1f, 0.8f));
  fake_crispasr().vad_prob_count = -1;
  EXPECT_EQ(vad->detect_speech_continue(samples), std::nullopt);
  // Removes the negative count again, so that the last check fails through the detection call
  // alone.
  fake_crispasr().vad_prob_count.reset();
  fake_crispasr().vad_detect_ok = false;
  EXPECT_EQ(vad->detect_speech_continue(samples), std::nullopt);
}

// ---- Helpers --------------------------------------------------------------------------

TEST_F(Binding, RnnoiseResultCodeIsPassedThrough) {
  fake_crispasr().rnnoise = [](const float*, std::int32_t, float*, std::int32_t) { return -3; };
  std::vector<float> in(16, 0.0f), out(16);
  // A code from the library comes back unchanged, unlike the -1 with which the binding refuses
  // buffers that are too long.
  EXPECT_EQ(enhance_rnnoise(in, out), -3);
  EXPECT_EQ(fake_crispasr().calls.back(), "rnnoise(16,16)");
}

TEST(BackendCaps, ParsesLinesTabsAndVerbs) {
  struct Case {
    const char* text;
    std::vector<msg::BackendCaps> caps;
  };
  // The first case covers most rules: the carriage return is cut, the empty verb between two
  // commas is dropped, a line without a tab is skipped, and an empty backend name is kept. Only
  // the first tab of a line separates, so "b\tx\ty" has the single verb "x\ty", and spaces around
  // verbs stay.
  const std::vector<Case> cases = {
      {"whisper\tbeam-search,,internal-chunking\r\nno tab here\n\tx",
       {{"whisper", {"beam-search", "internal-chunking"}}, {"", {"x"}}}},
      {"", {}},
      {"a\t\n", {{"a", {}}}},
      {"a\t b ,c\nb\tx\ty\n", {{"a", {" b ", "c"}}, {"b", {"x\ty"}}}},
      {"\n\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_backend_caps(c.text), c.caps) << c.text;
}

TEST_F(Binding, CapabilityBufferGrowsOnceToTheSizeAskedFor) {
  fake_crispasr().caps_text = "parakeet\tx\n";
  // A negative answer states the size needed. The first try offers 8192 bytes, is told 20000, and
  // the second try with that size succeeds.
  fake_crispasr().caps_answers = {-20000};
  EXPECT_EQ(all_backend_caps(), (std::vector<msg::BackendCaps>{{"parakeet", {"x"}}}));
  EXPECT_THAT(fake_crispasr().caps_sizes, ElementsAre(8192, 20000));
}

TEST_F(Binding, CapabilityListIsEmptyWhenTheLibraryFailsOrAsksTooMuch) {
  struct Case {
    std::vector<std::int32_t> answers;
    std::vector<std::int32_t> sizes;
  };
  // A demand of 1048576 bytes is already too much. INT32_MIN is listed because its negation does
  // not fit 32 bits. In the last case the second try again asks for 20000, and there is no third.
  for (const Case& c :
       {Case{{-2000000}, {8192}}, Case{{-1048576}, {8192}}, Case{{INT32_MIN}, {8192}},
        // The size must grow: a smaller demand is not retried.
        Case{{-100}, {8192}}, Case{{-20000, -20000}, {8192, 20000}}}) {
    // The sizes seen and any unused answers would otherwise carry over from one case to the next.
    voice_engine::testing::reset_fake_crispasr();
    // The text itself is valid, so an empty list can only mean that the answer was refused.
    fake_crispasr().caps_text = "a\tb\n";
    fake_crispasr().caps_answers = {c.answers.begin(), c.answers.end()};
    EXPECT_THAT(all_backend_caps(), IsEmpty());
    EXPECT_EQ(fake_crispasr().caps_sizes, c.sizes);
  }
}

TEST_F(Binding, ALongCapabilityTextIsReadWithTheExactSize) {
  std::string text;
  // The lines are 14, 15 or 16 bytes long, which gives 140 + 1350 + 14400 = 15890 bytes, well over
  // the first buffer of 8192.
  for (int i = 0; i < 1000; ++i) text += "backend" + std::to_string(i) + "\tverb\n";
  fake_crispasr().caps_text = text;
  const auto caps = all_backend_caps();
  ASSERT_EQ(caps.size(), 1000u);
  // The last name would be missing or cut short if the second buffer were even slightly too small.
  EXPECT_EQ(caps.back().backend, "backend999");
  EXPECT_THAT(fake_crispasr().caps_sizes,
              ElementsAre(8192, static_cast<std::int32_t>(text.size())));
}

}  // namespace crispasr_test
}  // namespace parlix::voice_engine::crispasr
