/*
 * Checks the speech model context and the pure steps around a pass against an in-process fake of
 * the recognition library, so no real model or GPU is involved. A test queues the answers the fake
 * should give, calls the code, then compares the returned value, the library calls the fake
 * recorded and the captured log lines. The fake is shared by the whole process, so it must be
 * reset before answers are queued, and loops over cases reset it again on each turn. With nothing
 * queued the fake succeeds. The pure steps need no fixture and are checked with tables of inputs
 * and exact results.
 */
#include "voice-engine/stt.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "voice-engine/testing/fake_crispasr.hpp"
#include "voice-engine/testing/log_capture.hpp"

namespace parlix::voice_engine::stt {
namespace stt_test {

using crispasr::VadSegment;
using crispasr::Word;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using voice_engine::testing::fake_crispasr;
using voice_engine::testing::FakeOpen;
using voice_engine::testing::FakeSegment;
using voice_engine::testing::FakeTranscribe;
using voice_engine::testing::LogCapture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A successful answer to an open. The device number is what the library claims to run on: 1 ends
// up as Metal in the context and 0 as Cpu.
FakeOpen opened(std::int32_t device = 0, std::string backend = "fake") {
  return FakeOpen{.ok = true, .category = 0, .device = device, .backend = std::move(backend)};
}
// A refused open. The category decides both the retry and the name in the message: 1 reads Gpu, 2
// Input, 3 Model, and an unknown value such as 7 reads Other(7).
FakeOpen failed(std::int32_t category) {
  return FakeOpen{.ok = false, .category = category, .device = 0, .backend = {}};
}

// Relies on the defaults of the options: a pass made with them is expected to set a beam size of
// 1.
msg::SttTranscribeOptions greedy_options() { return msg::SttTranscribeOptions{}; }

msg::SttTranscribeOptions beam_options(std::int32_t size) {
  msg::SttTranscribeOptions options;
  options.decode_strategy = msg::SttDecodeStrategy::BeamSearch{size};
  return options;
}

// Contexts made in a test body are destroyed before the fixture, so by the time its destructor
// runs, every session and result must have been given back. A leak on any path, failures included,
// therefore fails the test that caused it.
class Model : public ::testing::Test {
 protected:
  Model() { voice_engine::testing::reset_fake_crispasr(); }
  ~Model() override {
    EXPECT_EQ(fake_crispasr().live_sessions, 0);
    EXPECT_EQ(fake_crispasr().live_results, 0);
  }

  // Opens a context whose library reports the given device, then wipes the traces of opening, so
  // that a test sees only the calls, hints and log lines it causes itself. The recorded open paths
  // and parameters are not wiped. The GPU is allowed only for device 1.
  SttCtx open_ctx(std::int32_t device = 0, std::string backend = "fake") {
    fake_crispasr().opens.push_back(opened(device, std::move(backend)));
    auto ctx = SttCtx::open("/m/model.gguf", 4, device == 1, false, 1);
    EXPECT_TRUE(ctx.has_value());
    fake_crispasr().calls.clear();
    fake_crispasr().hotwords_set.clear();
    logs.clear();
    return std::move(*ctx);
  }

  // Filters by level alone, so the informational line of a successful load does not disturb tests
  // that expect an exact list of warnings.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.level == log::Level::Warn) out.push_back(r.message);
    }
    return out;
  }

  // Captures from the construction of the fixture on, so lines logged while a model opens are seen
  // too. It is not emptied by a reset of the fake; a test that needs a fresh start clears it.
  LogCapture logs;
};

// ---- Loading ------------------------------------------------------------------------------

TEST(LoadThreads, FollowsTheRequestOrTheProcessorCount) {
  struct Case {
    std::uint32_t requested;
    unsigned processors;
    std::int32_t threads;
  };
  // With no request, one processor is left free and the rest is clamped: 12 gives 11, cut to 8; 2
  // gives 1, raised to 2; 4 gives 3. Zero processors means unknown and gives 3 rather than the
  // lower bound. A request is capped at 16 but not by the processor count, so 16 threads on one
  // processor stand.
  for (auto c : {Case{0, 12, 8}, Case{0, 2, 2}, Case{0, 1, 2}, Case{0, 4, 3}, Case{0, 0, 3},
                 Case{40, 12, 16}, Case{5, 12, 5}, Case{16, 1, 16}}) {
    EXPECT_EQ(load_threads(c.requested, c.processors), c.threads)
        << c.requested << " " << c.processors;
  }
}

// The comparison is case-sensitive and an empty provider counts as no objection, so a misspelt
// value leaves the GPU allowed.
TEST(GpuAllowed, OnlyTheExactWordCpuKeepsTheGpuOff) {
  EXPECT_FALSE(gpu_allowed("cpu"));
  EXPECT_TRUE(gpu_allowed("CPU"));
  EXPECT_TRUE(gpu_allowed("metal"));
  EXPECT_TRUE(gpu_allowed(""));
}

// Each refusal must come from looking at the directory alone, before the library is asked to open
// anything. The exact messages matter because they are shown as they are, with the directory at
// fault in the text.
TEST_F(Model, LoadRefusesUnusableModelDirectories) {
  parlix::testing::TempDir tmp;
  const auto dir = [&](const std::string& name, std::vector<std::string> files) {
    const auto path = tmp / name;
    std::filesystem::create_directories(path);
    for (const auto& f : files) parlix::testing::write_file(path / f, "x");
    return path.string();
  };
  const std::string missing = (tmp / "missing").string();
  const std::string many = dir("many", {"a.gguf", "b.gguf"});
  const std::string onnx = dir("onnx", {"model.onnx"});
  // A name starting with "._" is ignored, so this directory counts as having no model at all
  // instead of one in the ONNX format, and its error carries no code.
  const std::string companion = dir("companion", {"._model.onnx"});
  const std::string empty = dir("empty", {});
  // An existing path that is a plain file differs from a missing one: the existence check passes
  // and reading the directory fails, so the message carries the file system error instead of the
  // advice to check the settings.
  const std::string not_a_dir = (tmp / "file").string();
  parlix::testing::write_file(not_a_dir, "x");

  struct Case {
    std::string dir;
    std::string message;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {missing,
       "Каталог модели не найден: " + missing +
           ". Проверьте путь в настройках (General → Transcription → Model Path).",
       std::nullopt},
      {many, "В каталоге модели несколько файлов .gguf: " + many, std::nullopt},
      {onnx, "Модель в формате ONNX не поддерживается, нужна GGUF-модель: " + onnx,
       "stt.model_onnx_unsupported"},
      {companion, "В каталоге модели нет файла .gguf: " + companion, std::nullopt},
      {empty, "В каталоге модели нет файла .gguf: " + empty, std::nullopt},
      {not_a_dir, "Не удалось прочитать GGUF-модель в " + not_a_dir + ": dir:NotADirectory",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto ctx = SttCtx::load(c.dir, greedy_options());
    ASSERT_FALSE(ctx.has_value()) << c.dir;
    EXPECT_EQ(ctx.error(), (SttLoadError{c.message, c.code}));
    EXPECT_EQ(ctx.error().display(), c.message);
  }
  EXPECT_TRUE(fake_crispasr().open_paths.empty());
}

// The "._model.gguf" beside the real model must not count as a second GGUF file, or the load would
// be refused as ambiguous. The request for 40 threads reaches both the library and the context as
// 16, since a later reopening takes the count from the context.
TEST_F(Model, LoadOpensTheSingleGgufWithTheOptionsThreadsProviderAndBeam) {
  parlix::testing::TempDir tmp;
  parlix::testing::write_file(tmp / "model.gguf", "x");
  parlix::testing::write_file(tmp / "._model.gguf", "x");
  struct Case {
    std::string provider;
    std::int32_t use_gpu;
  };
  for (const Case& c : {Case{"cpu", 0}, Case{"CPU", 1}, Case{"metal", 1}}) {
    // The checks below read the first recorded open, so without this reset later cases would be
    // judged by the open of the first one.
    voice_engine::testing::reset_fake_crispasr();
    auto options = beam_options(3);
    options.provider = c.provider;
    options.threads = 40;
    auto ctx = SttCtx::load(tmp.path().string(), options);
    ASSERT_TRUE(ctx.has_value()) << c.provider;
    EXPECT_EQ(fake_crispasr().open_paths.at(0), (tmp / "model.gguf").string());
    EXPECT_EQ(fake_crispasr().open_params.at(0).use_gpu, c.use_gpu) << c.provider;
    EXPECT_EQ(fake_crispasr().open_params.at(0).n_threads, 16);
    EXPECT_EQ(ctx->threads, 16);
    EXPECT_THAT(fake_crispasr().calls, ::testing::Contains("set_beam_size(3)"));
  }
}

// The text produced by opening is passed on unchanged in the load error, and the code stays empty
// because it is kept for ONNX directories.
TEST_F(Model, OpenFailureOfTheLoadIsALoadErrorWithoutCode) {
  parlix::testing::TempDir tmp;
  parlix::testing::write_file(tmp / "model.gguf", "x");
  fake_crispasr().opens = {failed(3)};
  auto ctx = SttCtx::load(tmp.path().string(), greedy_options());
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error(),
            (SttLoadError{"Не удалось открыть модель " + (tmp / "model.gguf").string() + " (Model)",
                          std::nullopt}));
}

// ---- Opening ------------------------------------------------------------------------------

TEST_F(Model, AGpuOpenFailureIsRetriedOnceOnTheCpu) {
  // Two answers are queued: the GPU attempt fails with the GPU category and the CPU attempt
  // succeeds. The parameters show the order, use_gpu 1 and then 0, and the context must name the
  // device that finally opened.
  fake_crispasr().opens = {failed(1), opened(0)};
  auto ctx = SttCtx::open("/m/model.gguf", 4, true, false, 1);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->device, msg::SttDevice::Cpu);
  EXPECT_THAT(fake_crispasr().open_params.size(), 2u);
  EXPECT_EQ(fake_crispasr().open_params[0].use_gpu, 1);
  EXPECT_EQ(fake_crispasr().open_params[1].use_gpu, 0);
  EXPECT_THAT(warnings(), ElementsAre("STT: Metal open failed (GPU); opening the model on CPU"));
}

TEST_F(Model, OtherOpenFailuresAreNotRetried) {
  struct Case {
    bool gpu_allowed;
    std::int32_t category;
    const char* debug;
  };
  // A retry needs both the GPU category and a GPU that was allowed. In the second case the
  // category is Gpu but the attempt already ran on the CPU, so repeating it would change nothing.
  for (const Case& c : {Case{true, 3, "Model"}, Case{false, 1, "Gpu"}, Case{true, 7, "Other(7)"},
                        Case{true, 2, "Input"}}) {
    voice_engine::testing::reset_fake_crispasr();
    // The spare success is there to expose a wrong retry: it would be consumed and the open would
    // succeed instead of returning the first error.
    fake_crispasr().opens = {failed(c.category), opened()};
    auto ctx = SttCtx::open("/m/model.gguf", 4, c.gpu_allowed, false, 1);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error(),
              std::string("Не удалось открыть модель /m/model.gguf (") + c.debug + ")");
    EXPECT_EQ(fake_crispasr().open_params.size(), 1u) << c.debug;
  }
  // The log is never cleared between the cases, so this covers all four of them.
  EXPECT_THAT(warnings(), IsEmpty());
}

// The beam size is set after the session is open, so a refusal has to close that session on the
// way out. The count is checked while the failed result is still in scope, which shows that the
// error does not keep the session alive.
TEST_F(Model, ARefusedBeamSizeClosesTheSession) {
  struct Case {
    bool beam;
    std::int32_t size;
    std::int32_t rc;
    const char* message;
  };
  // Return code 1 under beam search means the model cannot do it and gets its own message; other
  // refusals name the call and the code. Without beam search the given size of 4 is ignored and 1
  // is set.
  for (const Case& c : {Case{true, 4, 1, "Модель не поддерживает beam search"},
                        Case{false, 4, 7, "CrispASR: set_beam_size(1) вернул 7"}}) {
    voice_engine::testing::reset_fake_crispasr();
    fake_crispasr().beam_answers = {c.rc};
    auto ctx = SttCtx::open("/m/model.gguf", 4, false, c.beam, c.size);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error(), c.message);
    EXPECT_EQ(fake_crispasr().live_sessions, 0);
    EXPECT_THAT(fake_crispasr().calls,
                ::testing::Contains(c.beam ? "set_beam_size(4)" : "set_beam_size(1)"));
  }
}

// Both opens allow the GPU, yet the second context is Cpu because the library says so. This
// matters later: a GPU failure leads to a reopening only when the device is Metal.
TEST_F(Model, TheDeviceIsWhatTheLibraryReports) {
  fake_crispasr().opens = {opened(1, "nemotron"), opened(0, "nemotron")};
  auto metal = SttCtx::open("/m/model.gguf", 4, true, false, 1);
  auto cpu = SttCtx::open("/m/model.gguf", 4, true, false, 1);
  EXPECT_EQ(metal->device, msg::SttDevice::Metal);
  EXPECT_EQ(cpu->device, msg::SttDevice::Cpu);
  EXPECT_EQ(metal->backend, "nemotron");
  EXPECT_EQ(metal->hotwords, "");
  EXPECT_EQ(metal->boost, 4.0f);
  EXPECT_THAT(logs.messages(LOG_TARGET),
              ElementsAre("STT loaded: backend nemotron device Metal threads 4",
                          "STT loaded: backend nemotron device Cpu threads 4"));
}

// The order of calls is the point here: the old session closes before the new one opens, the beam
// is set next and the hints come last. Threads, path, hints and boost all come from the old
// context; only the decoding strategy is passed in.
TEST_F(Model, ReopenOnCpuClosesFirstAndKeepsTheHints) {
  SttCtx ctx = open_ctx(1);
  ctx.apply_hotwords("alpha,beta", 6.0f);
  fake_crispasr().calls.clear();
  fake_crispasr().hotwords_set.clear();
  auto cpu = SttCtx::reopen_on_cpu(std::move(ctx), msg::SttDecodeStrategy::BeamSearch{2});
  ASSERT_TRUE(cpu.has_value());
  EXPECT_THAT(fake_crispasr().calls,
              ElementsAre("close", "open(use_gpu=0)", "set_beam_size(2)", "set_hotwords"));
  EXPECT_THAT(fake_crispasr().hotwords_set,
              ElementsAre(std::pair<std::string, float>{"alpha,beta", 6.0f}));
  EXPECT_EQ(cpu->hotwords, "alpha,beta");
  EXPECT_EQ(cpu->boost, 6.0f);
  EXPECT_EQ(cpu->threads, 4);
  EXPECT_EQ(cpu->model_path, "/m/model.gguf");
  EXPECT_THAT(warnings(), ::testing::Contains(
                              "STT: GPU failure on Metal; retrying the chunk on CPU until reload"));
}

// The context is given up by the move and its session is closed before the new open is tried, so a
// failure cannot hand the old session back. The caller is left with the message alone and needs a
// new load to go on.
TEST_F(Model, AFailedCpuReopenLeavesNoSession) {
  SttCtx ctx = open_ctx(1);
  fake_crispasr().opens = {failed(3)};
  auto cpu = SttCtx::reopen_on_cpu(std::move(ctx), msg::SttDecodeStrategy::Greedy{});
  ASSERT_FALSE(cpu.has_value());
  EXPECT_EQ(cpu.error(), "Не удалось открыть модель /m/model.gguf (Model)");
  EXPECT_EQ(fake_crispasr().live_sessions, 0);
}

// ---- Hints ------------------------------------------------------------------------------

TEST_F(Model, FewerHintsTakenThanGivenAreLoggedAndKept) {
  // Hints that are only partly taken are not a failure. The total of 3 is the number of forms in
  // the joined text, and the whole text is remembered, so a reopening offers all three again.
  SttCtx ctx = open_ctx();
  fake_crispasr().inserted_answers = {2};
  ctx.apply_hotwords("a,b,c", 5.0f);
  EXPECT_THAT(warnings(), ElementsAre("STT hotwords: inserted 2 of 3"));
  EXPECT_EQ(ctx.hotwords, "a,b,c");
  EXPECT_EQ(ctx.boost, 5.0f);
}

TEST_F(Model, RefusedHintsAreClearedAndForgotten) {
  SttCtx ctx = open_ctx();
  ctx.apply_hotwords("old", 4.0f);
  logs.clear();
  fake_crispasr().hotwords_set.clear();
  using namespace std::string_literals;
  // The s suffix keeps the zero byte inside the string; as a plain literal it would end after "a".
  // The text is refused with -1 before it reaches the library, so the only recorded setting is the
  // empty one that clears the hints.
  ctx.apply_hotwords("a\0b"s, 4.0f);
  EXPECT_THAT(warnings(),
              ElementsAre("STT hotwords: setter rejected 3 bytes (rc -1); decoding without hints"));
  EXPECT_THAT(fake_crispasr().hotwords_set, ElementsAre(std::pair<std::string, float>{"", 4.0f}));
  EXPECT_EQ(ctx.hotwords, "");

  logs.clear();
  // The first answer refuses the new hints and the second refuses the clearing. Even then the
  // context forgets its text, so a later reopening does not apply hints that were turned down.
  fake_crispasr().hotword_answers = {-5, -6};
  ctx.apply_hotwords("a,b", 2.0f);
  EXPECT_THAT(warnings(),
              ElementsAre("STT hotwords: setter rejected 3 bytes (rc -5); decoding without hints",
                          "STT hotwords: clearing failed (rc -6)"));
  EXPECT_EQ(ctx.hotwords, "");
}

TEST_F(Model, BeginPassFiltersTheFormsAndWarnsAboutDroppedOnes) {
  SttCtx ctx = open_ctx();
  // A comma separates forms in the text handed to the library, so "be,ta" would arrive as two
  // hints and is dropped. The line feed at the end must not count as a dropped form, hence 1 in
  // the warning.
  ctx.begin_pass("alpha\nbe,ta\ngamma\n", 3.0f);
  EXPECT_THAT(warnings(), ElementsAre("STT hotwords: dropped 1 form(s) with NUL/CR/','/'^'"));
  EXPECT_EQ(ctx.hotwords, "alpha,gamma");
  EXPECT_THAT(fake_crispasr().hotwords_set,
              ElementsAre(std::pair<std::string, float>{"alpha,gamma", 3.0f}));
  logs.clear();
  ctx.begin_pass("", 4.0f);
  EXPECT_THAT(warnings(), IsEmpty());
  EXPECT_EQ(ctx.hotwords, "");
}

// Checking coverage replaces the session's hints one form at a time, while the remembered text
// stays "kept". The session and the context therefore disagree afterwards, and the hints must be
// applied again before a pass that depends on them.
TEST_F(Model, TermCoverageAsksTheModelFormByForm) {
  SttCtx ctx = open_ctx();
  ctx.apply_hotwords("kept", 4.0f);
  // For "a" the setter accepts and inserts 1, so it is covered; for "b" it accepts but inserts 0,
  // so it is not; "c" is refused with -3, which counts as not covered and is logged. One refused
  // form does not end the check.
  fake_crispasr().hotword_answers = {0, 0, -3};
  fake_crispasr().inserted_answers = {1, 0};
  const std::vector<std::string> forms = {"a", "b", "c"};
  EXPECT_THAT(ctx.check_term_coverage(forms).value(), ElementsAre(true, false, false));
  EXPECT_THAT(warnings(), ElementsAre("STT hotwords: coverage check rejected rc -3"));
  EXPECT_EQ(ctx.hotwords, "kept");
  EXPECT_EQ(fake_crispasr().hotwords_set.back(), (std::pair<std::string, float>{"c", 4.0f}));

  // A form with a zero byte is not covered and never reaches the library.
  logs.clear();
  fake_crispasr().hotwords_set.clear();
  const std::vector<std::string> nul = {std::string("x\0y", 3)};
  EXPECT_THAT(ctx.check_term_coverage(nul).value(), ElementsAre(false));
  EXPECT_THAT(warnings(), ElementsAre("STT hotwords: coverage check rejected rc -1"));
  EXPECT_THAT(fake_crispasr().hotwords_set, IsEmpty());

  // Code -2 means the model takes no hints at all, so the whole answer is absent even though the
  // first form was accepted. An empty list of forms gives an empty answer instead, because nothing
  // was asked.
  fake_crispasr().hotword_answers = {0, -2};
  EXPECT_EQ(ctx.check_term_coverage(forms), std::nullopt);
  EXPECT_THAT(ctx.check_term_coverage({}).value(), IsEmpty());
}

// ---- Transcription ---------------------------------------------------------------------

TEST_F(Model, OnlyTheNemotronFamilyIsGivenALanguage) {
  struct Case {
    std::string backend;
    std::optional<std::string> language;
    std::optional<std::string> passed;
    bool refused;
  };
  // For "nemotron" the language is checked exactly: "EN" is refused while "en" passes, and a
  // missing or empty one becomes "auto". For other families nothing is checked or passed, so "xx"
  // goes through with parakeet. The family name is case-sensitive too, which puts "Nemotron" among
  // the others.
  const std::vector<Case> cases = {
      {"nemotron", "EN", std::nullopt, true},  {"nemotron", "en", "en", false},
      {"nemotron", "zh", "zh", false},         {"nemotron", "auto", "auto", false},
      {"nemotron", "", "auto", false},         {"nemotron", std::nullopt, "auto", false},
      {"nemotron", "xx", std::nullopt, true},  {"parakeet", "xx", std::nullopt, false},
      {"parakeet", "en", std::nullopt, false}, {"Nemotron", "en", std::nullopt, false},
  };
  const std::vector<float> samples(160, 0.0f);
  for (const Case& c : cases) {
    voice_engine::testing::reset_fake_crispasr();
    SttCtx ctx = open_ctx(0, c.backend);
    auto options = greedy_options();
    options.language = c.language;
    auto out = ctx.try_transcribe(samples, options, nullptr);
    if (c.refused) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), ChunkError::text("Nemotron 3.5 ASR не поддерживает язык «" +
                                              *c.language + "». Выберите другой язык или «Авто»."));
      // A refused language must stop the pass before it reaches the library.
      EXPECT_TRUE(fake_crispasr().languages.empty());
    } else {
      ASSERT_TRUE(out.has_value()) << c.backend;
      EXPECT_THAT(fake_crispasr().languages, ElementsAre(c.passed)) << c.backend;
    }
  }
}

TEST_F(Model, TranscriptionFailuresBecomeMessagesOrAGpuSignal) {
  struct Case {
    std::int32_t device;
    std::int32_t category;
    ChunkError error;
  };
  // The GPU category becomes a signal only on device 1, where reopening on the CPU can help. On
  // the CPU the same category is an ordinary message, as there is nothing left to fall back to.
  // Other categories are messages on either device.
  const std::vector<Case> cases = {
      {1, 1, ChunkError::gpu_failure()},
      {0, 1, ChunkError::text("CrispASR: распознавание не удалось (Gpu)")},
      {1, 3, ChunkError::text("CrispASR: распознавание не удалось (Model)")},
      {0, 7, ChunkError::text("CrispASR: распознавание не удалось (Other(7))")},
  };
  const std::vector<float> samples(160, 0.0f);
  for (const Case& c : cases) {
    voice_engine::testing::reset_fake_crispasr();
    SttCtx ctx = open_ctx(c.device);
    FakeTranscribe answer;
    answer.ok = false;
    answer.category = c.category;
    fake_crispasr().transcribes = {answer};
    EXPECT_EQ(ctx.try_transcribe(samples, greedy_options(), nullptr).error(), c.error);
  }
  // The signal carries no text of its own, so turning it into a message supplies the one a Gpu
  // failure on the CPU would give.
  EXPECT_EQ(ChunkError::gpu_failure().into_message(), "CrispASR: распознавание не удалось (Gpu)");
  EXPECT_EQ(ChunkError::text("x").into_message(), "x");
}

// Audio is checked before the library is touched, so an empty buffer leaves no recorded call. The
// beam is then set on each pass, since options may differ between passes, and a refusal ends the
// pass: the recorded calls hold the two beam settings and no transcription.
TEST_F(Model, TranscriptionSetsTheBeamOfThePassAndRefusesEmptyAudio) {
  SttCtx ctx = open_ctx();
  const std::vector<float> samples(160, 0.0f);
  EXPECT_EQ(ctx.try_transcribe({}, greedy_options(), nullptr).error(),
            ChunkError::text(std::string(kEmptyBufferMessage)));
  EXPECT_TRUE(fake_crispasr().calls.empty());

  fake_crispasr().beam_answers = {1};
  EXPECT_EQ(ctx.try_transcribe(samples, beam_options(4), nullptr).error(),
            ChunkError::text("Модель не поддерживает beam search"));
  fake_crispasr().beam_answers = {2};
  EXPECT_EQ(ctx.try_transcribe(samples, greedy_options(), nullptr).error(),
            ChunkError::text("CrispASR: set_beam_size(1) вернул 2"));
  EXPECT_THAT(fake_crispasr().calls, ElementsAre("set_beam_size(4)", "set_beam_size(1)"));
}

TEST_F(Model, TranscriptionJoinsSegmentsAndKeepsLowConfidenceWords) {
  SttCtx ctx = open_ctx();
  FakeTranscribe answer;
  // The empty middle segment still takes its place in the join, which leaves two blanks between
  // the words. Candidate words are trimmed before they are filtered: " world " becomes "world",
  // the blank one becomes empty and is dropped, and "hello" at 0.95 is too confident.
  answer.segments = {FakeSegment{" hello ", {{"hello", 0.95f}}}, FakeSegment{"", {}},
                     FakeSegment{"world\n", {{" world ", 0.3f}, {" ", 0.1f}}}};
  fake_crispasr().transcribes = {answer};
  const std::vector<float> samples(160, 0.0f);
  auto out = ctx.try_transcribe(samples, greedy_options(), nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, "hello  world");
  EXPECT_THAT(out->candidates, ElementsAre(Word{"world", 0.3f}));
}

// ---- Pure steps -------------------------------------------------------------------------

TEST(PassBoost, KeepsBoostsFromOneToTenAndReplacesOthersWithFour) {
  LogCapture logs;
  struct Case {
    float in;
    float out;
    const char* warning;
  };
  // Values outside the range are replaced, not clamped: 12 becomes 4 and not 10. NaN fails every
  // comparison, so the check has to be written so that it falls on the rejected side. A null
  // warning means that nothing may be logged.
  for (const Case& c :
       {Case{1.0f, 1.0f, nullptr}, Case{10.0f, 10.0f, nullptr}, Case{2.5f, 2.5f, nullptr},
        Case{12.0f, 4.0f, "STT hotwords boost 12 outside [1, 10]; using 4"},
        Case{0.5f, 4.0f, "STT hotwords boost 0.5 outside [1, 10]; using 4"},
        Case{kNaN, 4.0f, "STT hotwords boost nan outside [1, 10]; using 4"}}) {
    logs.clear();
    EXPECT_EQ(pass_boost(c.in), c.out);
    if (c.warning) {
      EXPECT_THAT(logs.messages(LOG_TARGET), ElementsAre(c.warning));
    } else {
      EXPECT_THAT(logs.messages(LOG_TARGET), IsEmpty());
    }
  }
}

TEST(CheckInput, RefusesEmptyNonFiniteAndOverlongBuffers) {
  const std::vector<float> ok(1000, 0.1f);
  EXPECT_EQ(check_input(ok, kMaxInputSamples), std::nullopt);
  EXPECT_EQ(check_input({}, kMaxInputSamples), std::string(kEmptyBufferMessage));
  for (float bad :
       {kNaN, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    std::vector<float> samples(1000, 0.1f);
    // The bad value sits in the last place, so a check that looks only at the start of the buffer
    // would miss it.
    samples[999] = bad;
    EXPECT_EQ(check_input(samples, kMaxInputSamples), std::string(kInvalidBufferMessage));
  }
  // 1000 samples round up to 1024.
  EXPECT_EQ(check_input(ok, 1023), std::string(kInvalidBufferMessage));
  // The limit is inclusive: the rounded length of 1024 may equal it.
  EXPECT_EQ(check_input(ok, 1024), std::nullopt);
}

TEST(VadRanges, ChecksEverySegment) {
  struct Case {
    const char* name;
    std::vector<VadSegment> segments;
    std::uint64_t n;
    std::expected<std::vector<SampleRange>, VadError> result;
  };
  using K = VadError::Kind;
  // One centisecond is 160 samples, so 0.5 to 1.0 becomes 80 to 160. The end 11.0 gives 1760,
  // beyond 1024 + 672 = 1696, and is a bad bound. A start of 7.0 gives 1120, which is within that
  // slack but past the samples, so clipping leaves nothing. The second unordered segment starts at
  // 240, before the first ends at 320, and the index names the later one.
  const std::vector<Case> cases = {
      {"none", {}, 1024, std::vector<SampleRange>{}},
      {"two in order",
       {{0.5f, 1.0f}, {2.0f, 3.0f}},
       1024,
       std::vector<SampleRange>{{80, 160}, {320, 480}}},
      {"end clipped to n", {{1.0f, 6.4f}}, 1000, std::vector<SampleRange>{{160, 1000}}},
      {"empty interval", {{0.0f, 0.0f}}, 1024, std::unexpected(VadError{K::EmptyInterval, 0})},
      {"unordered", {{1.0f, 2.0f}, {1.5f, 3.0f}}, 1024, std::unexpected(VadError{K::Unordered, 1})},
      {"past n + 672", {{0.0f, 11.0f}}, 1024, std::unexpected(VadError{K::BadBound, 0})},
      {"negative", {{-1.0f, 2.0f}}, 1024, std::unexpected(VadError{K::BadBound, 0})},
      {"nan", {{0.0f, kNaN}}, 1024, std::unexpected(VadError{K::BadBound, 0})},
      {"too many",
       {{0.0f, 1.0f}, {1.0f, 2.0f}, {2.0f, 3.0f}},
       1024,
       std::unexpected(VadError{K::TooManySegments, 0})},
      {"start past n", {{7.0f, 7.5f}}, 1024, std::unexpected(VadError{K::EmptyInterval, 0})},
  };
  for (const Case& c : cases) EXPECT_EQ(vad_ranges(c.segments, c.n), c.result) << c.name;
  // 10.5 cs is 1680 samples, within 1024 + 672: accepted and clipped to the samples.
  EXPECT_EQ(vad_ranges(std::vector<VadSegment>{{0.0f, 10.5f}}, 1024).value(),
            (std::vector<SampleRange>{{0, 1024}}));
}

// The index is printed only for the kinds that point at a segment, and it is printed even when it
// is 0.
TEST(VadError, DebugTexts) {
  using K = VadError::Kind;
  EXPECT_EQ((VadError{K::Native, 0}).debug_text(), "Native");
  EXPECT_EQ((VadError{K::TooManySegments, 0}).debug_text(), "TooManySegments");
  EXPECT_EQ((VadError{K::BadBound, 3}).debug_text(), "BadBound { index: 3 }");
  EXPECT_EQ((VadError{K::EmptyInterval, 0}).debug_text(), "EmptyInterval { index: 0 }");
  EXPECT_EQ((VadError{K::Unordered, 1}).debug_text(), "Unordered { index: 1 }");
}

TEST(VadOutcomeTest, PadsTheSpeechSpanWithinTheSamples) {
  LogCapture logs;
  // The speech runs from 8000 to 16000 and 300 ms of padding is 4800 samples, which gives 3200 to
  // 20800. The padding widens only the span; the ranges stay as detected and the samples are
  // returned uncut.
  auto outcome =
      vad_outcome(std::vector<float>(32000, 0.0f), std::vector<VadSegment>{{50.0f, 100.0f}}, 300);
  const auto* speech = std::get_if<VadOutcome::Speech>(&outcome.value);
  ASSERT_NE(speech, nullptr);
  EXPECT_THAT(speech->ranges, ElementsAre(SampleRange{8000, 16000}));
  EXPECT_EQ(speech->span, (SampleRange{3200, 20800}));
  EXPECT_EQ(speech->samples.size(), 32000u);
  EXPECT_THAT(logs.messages(LOG_TARGET), ElementsAre("VAD retained samples 3200..20800 of 32000"));

  // Padding of 2000 ms is 32000 samples, more than the start at 160. The subtraction is on
  // unsigned numbers, so it must stop at 0 instead of wrapping round, and the end at 31840 is held
  // to the length. The span also covers the silence between the two segments.
  auto edges = vad_outcome(std::vector<float>(32000, 0.0f),
                           std::vector<VadSegment>{{1.0f, 10.0f}, {150.0f, 199.0f}}, 2000);
  EXPECT_EQ(std::get<VadOutcome::Speech>(edges.value).span, (SampleRange{0, 32000}));
}

// An empty list and an absent one mean different things: the detector ran and found nothing, so
// transcription can be skipped, or it failed and nothing is known about the audio.
TEST(VadOutcomeTest, NoSegmentsIsNoSpeechAndUnusableOnesFallBack) {
  LogCapture logs;
  auto none = vad_outcome(std::vector<float>(32000, 0.0f), std::vector<VadSegment>{}, 300);
  EXPECT_TRUE(std::holds_alternative<VadOutcome::NoSpeech>(none.value));
  EXPECT_THAT(logs.messages(LOG_TARGET),
              ElementsAre("VAD detected no speech in 32000 samples; skipping transcription"));

  auto native = vad_outcome(std::vector<float>(100, 0.5f), std::nullopt, 300);
  const auto* fallback = std::get_if<VadOutcome::Fallback>(&native.value);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->error.kind, VadError::Kind::Native);
  // The samples were handed over by value, so the fallback has to carry them back untouched for
  // the caller to go on with.
  EXPECT_EQ(fallback->samples, std::vector<float>(100, 0.5f));

  auto bad = vad_outcome(std::vector<float>(1024, 0.0f), std::vector<VadSegment>{{0.0f, 0.0f}}, 0);
  EXPECT_EQ(std::get<VadOutcome::Fallback>(bad.value).error,
            (VadError{VadError::Kind::EmptyInterval, 0}));
}

TEST(LowConfidence, KeepsNonEmptyWordsBelowPointSix) {
  // The lower bound is inclusive and the upper one is not: 0.0 stays and 0.6 goes. A negative
  // value or NaN is no usable probability and is dropped, as is a word without text.
  const std::vector<Word> words = {{"kept", 0.59f}, {"edge", 0.6f},  {"neg", -0.1f},
                                   {"nan", kNaN},   {"", 0.1f},      {"zero", 0.0f},
                                   {"sure", 0.99f}, {"low", 0.0001f}};
  EXPECT_THAT(low_confidence_words(words),
              ElementsAre(Word{"kept", 0.59f}, Word{"zero", 0.0f}, Word{"low", 0.0001f}));
}

TEST(LowConfidence, CapKeepsTheTwentyLeastConfidentInTranscriptOrder) {
  std::vector<Word> candidates;
  for (int i = 0; i < 25; ++i) {
    candidates.push_back({"w" + std::to_string(i), 0.5f - 0.01f * static_cast<float>(i % 5)});
  }
  // Probabilities cycle 0.50, 0.49, 0.48, 0.47, 0.46: the five 0.50 words are the most
  // confident and are dropped.
  const auto kept = cap_low_confidence(candidates);
  ASSERT_EQ(kept.size(), 20u);
  for (const auto& w : kept) {
    const int i = std::stoi(w.substr(1));
    EXPECT_NE(i % 5, 0) << w;
  }
  // Choosing the least confident words needs an order by probability, so the chosen ones must be
  // put back into transcript order afterwards.
  EXPECT_TRUE(std::ranges::is_sorted(kept, {},
                                     [](const std::string& w) { return std::stoi(w.substr(1)); }));

  // A tie at the cut keeps the earlier word.
  std::vector<Word> tie;
  // The nineteen words at 0.1 leave one place for two words at 0.3.
  for (int i = 0; i < 19; ++i) tie.push_back({"low" + std::to_string(i), 0.1f});
  tie.push_back({"first", 0.3f});
  tie.push_back({"second", 0.3f});
  const auto tie_kept = cap_low_confidence(tie);
  EXPECT_EQ(tie_kept.size(), 20u);
  EXPECT_EQ(tie_kept.back(), "first");
  EXPECT_THAT(cap_low_confidence({}), IsEmpty());
}

TEST(LowConfidence, CapOrdersProbabilitiesTotally) {
  std::vector<Word> candidates;
  // There are 22 words for 20 places. Both zeros rank below 0.2 and take two of them, which leaves
  // 18 for x0 to x17; x18 and the NaN word fall out. NaN needs a defined place because a plain
  // less-than comparison with it does not give a sort a valid order.
  for (int i = 0; i < 19; ++i) candidates.push_back({"x" + std::to_string(i), 0.2f});
  candidates.push_back({"pos_zero", 0.0f});
  candidates.push_back({"neg_zero", -0.0f});
  candidates.push_back({"nan", kNaN});
  // -0.0 sorts before +0.0, NaN after everything: x0..x18 and -0.0 remain.
  const auto kept = cap_low_confidence(candidates);
  EXPECT_EQ(kept.size(), 20u);
  EXPECT_THAT(kept, ::testing::Contains("neg_zero"));
  EXPECT_THAT(kept, ::testing::Not(::testing::Contains("nan")));
  EXPECT_THAT(kept, ::testing::Contains("pos_zero"));
  EXPECT_THAT(kept, ::testing::Not(::testing::Contains("x18")));
}

TEST(JoinSegments, TrimsAndJoinsWithOneBlankKeepingEmptyOnes) {
  const std::vector<std::string> segments = {" a ", "", "b\n"};
  EXPECT_EQ(join_segments(segments), "a  b");
  EXPECT_EQ(join_segments({}), "");
  // The no-break space and the ideographic space are several bytes each in UTF-8, so trimming has
  // to recognise Unicode blanks and not just single ASCII characters.
  const std::vector<std::string> one = {"\u00a0only\u3000"};
  EXPECT_EQ(join_segments(one), "only");
}

TEST(ChunkAudioRanges, CutsAtTheLimitOrInTheMiddleOfASilence) {
  struct Case {
    const char* name;
    std::uint64_t start, end;
    std::vector<SampleRange> speech;
    std::vector<SampleRange> chunks;
  };
  // The limits used below are 480000 samples (30 s), a window of 128000 (8 s) and a tail of 8000
  // (0.5 s). A tail of exactly 8000 joins the chunk before it, which then exceeds the limit at
  // 488000; 8001 stays apart. The first window opens at 352000, so the gap from 400000 to 420000
  // is cut at its middle, 410000, while one ending at 320000 is too early. After a cut at 460000
  // the next limit counts from there: 940000.
  const std::vector<Case> cases = {
      {"fixed cuts", 0, 1000000, {}, {{0, 480000}, {480000, 960000}, {960000, 1000000}}},
      {"short tail merged", 0, 968000, {}, {{0, 480000}, {480000, 968000}}},
      {"tail just over the limit",
       0,
       968001,
       {},
       {{0, 480000}, {480000, 960000}, {960000, 968001}}},
      {"fits", 100, 480100, {}, {{100, 480100}}},
      {"empty", 5, 5, {}, {}},
      {"reversed", 6, 5, {}, {}},
      {"cut in the gap",
       0,
       600000,
       {{0, 400000}, {420000, 600000}},
       {{0, 410000}, {410000, 600000}}},
      {"gap too early",
       0,
       600000,
       {{0, 300000}, {320000, 600000}},
       {{0, 480000}, {480000, 600000}}},
      {"latest eligible gap wins",
       0,
       1000000,
       {{0, 360000}, {370000, 450000}, {470000, 1000000}},
       {{0, 460000}, {460000, 940000}, {940000, 1000000}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_audio_ranges(c.start, c.end, c.speech, 480000, 128000, 8000), c.chunks)
        << c.name;
  }
  // A maximum of 0 could never advance through the audio, so it gives no chunks at all.
  EXPECT_THAT(chunk_audio_ranges(0, 10, {}, 0, 128000, 8000), IsEmpty());
}

}  // namespace stt_test
}  // namespace parlix::voice_engine::stt
