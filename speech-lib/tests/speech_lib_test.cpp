// The speech library's C interface on real speech (flite voices through sox) and on the
// model files the build packs from pocketsphinx-en-us.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crispasr.h"
#include "model-layout/gguf.hpp"
#include "parlix_test_paths.hpp"
#include "support/hang.hpp"
#include "support/speech_audio.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace speech_lib_test {

namespace fs = std::filesystem;
namespace gguf = parlix::voice_model_layout::gguf;
using parlix::testing::TempDir;

const fs::path kModel = PARLIX_TEST_STT_MODEL;
const fs::path kVadModel = PARLIX_TEST_VAD_MODEL;

struct LogLine {
  int32_t level;
  std::string text;
};

// Guards log_lines, since some cases open models from several threads and the hook may then run on
// each of them.
std::mutex log_mutex;
std::vector<LogLine> log_lines;

// Copies the text into the record, so the library's pointer need not outlive the call.
void record_log(int32_t level, const char* text, void*) {
  std::lock_guard lock(log_mutex);
  log_lines.push_back({level, text});
}

void clear_log() {
  std::lock_guard lock(log_mutex);
  log_lines.clear();
}

// Returns a copy, which lets callers walk the lines without holding the lock while the hook may
// still add more.
std::vector<LogLine> logged() {
  std::lock_guard lock(log_mutex);
  return log_lines;
}

// The level must match exactly. The cases look for failures at 4, warnings at 3, the unpacking
// notice at 2 and debug lines at 1.
bool logged_at(int32_t level, const std::string& part) {
  for (const auto& line : logged()) {
    if (line.level == level && line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

// The deleters below tie each C handle to a unique_ptr, so an ASSERT that leaves a case early
// still frees it. unique_ptr skips the deleter for null, the value a failed call leaves here.
struct SessionCloser {
  void operator()(crispasr_session* s) const { crispasr_session_close(s); }
};
using Session = std::unique_ptr<crispasr_session, SessionCloser>;
struct ResultFree {
  void operator()(crispasr_result* r) const { crispasr_session_result_free(r); }
};
using Result = std::unique_ptr<crispasr_result, ResultFree>;
struct VadFree {
  void operator()(whisper_vad_context* c) const { whisper_vad_free(c); }
};
using Vad = std::unique_ptr<whisper_vad_context, VadFree>;
struct SegmentsFree {
  void operator()(whisper_vad_segments* s) const { whisper_vad_free_segments(s); }
};
using Segments = std::unique_ptr<whisper_vad_segments, SegmentsFree>;

// The version must be set: the library refuses a struct carrying another one, as
// RefusesAnotherLanguageAndBadArguments checks. Fields not named here are zero-initialised.
crispasr_session_params params(bool gpu) {
  crispasr_session_params p{};
  p.version = CRISPASR_SESSION_PARAMS_VERSION;
  p.n_threads = 2;
  p.use_gpu = gpu ? 1 : 0;
  p.flash_attn = 1;
  p.n_gpu_layers = -1;
  return p;
}

// An empty Session means the open failed; crispasr_last_error_category() then tells why. The
// parameters live on this stack frame, for the length of the call.
Session open_model(const fs::path& path = kModel, bool gpu = false) {
  const auto p = params(gpu);
  return Session(crispasr_session_open_with_params(path.c_str(), nullptr, &p));
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

using parlix::testing::silence;
using parlix::testing::speech;

// Makes mono noise at 16 kHz through a temporary file that is gone on return. The -R option makes
// sox repeat the same random sequence, so results do not vary between runs. EXPECT stands in for
// ASSERT because ASSERT cannot be used in a function that returns a value; after a failure the
// vector is empty.
std::vector<float> sox_noise(const std::string& color, const std::string& volume, double seconds) {
  TempDir dir;
  const auto wav = dir / "noise.wav";
  EXPECT_EQ(
      parlix::testing::run_program({"sox", "-q", "-R", "-n", "-r", "16000", "-c", "1", wav.string(),
                                    "synth", std::to_string(seconds), color, "vol", volume}),
      0);
  auto samples = parlix::testing::read_audio_16k(wav);
  EXPECT_TRUE(samples.has_value());
  return samples.value_or(std::vector<float>{});
}

// words and probabilities run in parallel, index for index, over all segments. progress keeps each
// (done, total) pair in the order reported.
struct Transcript {
  std::vector<std::string> segments;
  std::vector<std::string> words;
  std::vector<float> probabilities;
  std::vector<std::pair<int32_t, int32_t>> progress;
};

// `user` is the Transcript that transcribe() registered with the session.
void on_progress(int32_t done, int32_t total, void* user) {
  static_cast<Transcript*>(user)->progress.emplace_back(done, total);
}

// Runs one pass with no utterance limit and copies everything out of the result before it is
// freed. nullopt means the call failed; a Transcript without words means it succeeded and heard
// nothing.
std::optional<Transcript> transcribe(crispasr_session* session, const std::vector<float>& audio,
                                     const char* language = nullptr) {
  Transcript t;
  crispasr_session_set_progress_callback(session, on_progress, &t);
  Result result(crispasr_session_transcribe_chunked_lang(
      session, audio.data(), static_cast<int32_t>(audio.size()), 0, -1, language));
  // The session still holds the address of the local `t`, so the callback is taken off before any
  // return.
  crispasr_session_set_progress_callback(session, nullptr, nullptr);
  if (!result) return std::nullopt;
  for (int32_t i = 0; i < crispasr_session_result_n_segments(result.get()); ++i) {
    t.segments.emplace_back(crispasr_session_result_segment_text(result.get(), i));
    for (int32_t j = 0; j < crispasr_session_result_n_words(result.get(), i); ++j) {
      t.words.emplace_back(crispasr_session_result_word_text(result.get(), i, j));
      t.probabilities.push_back(crispasr_session_result_word_p(result.get(), i, j));
    }
  }
  return t;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Replaces an existing file. The temporary stream closes at the end of the statement, so the bytes
// are on file when the function returns.
void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives an empty string for a file that cannot be opened.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every case gets its own model cache and a recording log hook.
class SpeechLib : public ::testing::Test {
 protected:
  // The cache variable is set before any model is opened, so each case starts with nothing
  // unpacked and leaves the user's own cache alone. The log is emptied because the recorded lines
  // are global to the program.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kModel)) << kModel;
    setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
    clear_log();
    ggml_log_set(record_log, nullptr);
  }
  // Takes the recorder off, so that cases without this fixture do not add to the log.
  void TearDown() override { ggml_log_set(nullptr, nullptr); }

  // Where the library is expected to unpack models. The folder does not exist until a model has
  // been opened or a case creates it.
  fs::path cache_root() const { return cache_ / "parlix" / "speech-models"; }

  // gtest builds a new fixture object for each case, hence a new folder each time.
  TempDir cache_;
};

// One session serves all six recordings, so the case also shows that a finished phrase leaves
// nothing behind in the next transcript.
TEST_F(SpeechLib, TranscribesFlitePhrasesWordForWord) {
  struct Case {
    const char* text;
    const char* voice;
  };
  auto session = open_model();
  ASSERT_TRUE(session) << crispasr_last_error_category();
  EXPECT_STREQ(crispasr_session_backend(session.get()), "parakeet");
  EXPECT_EQ(crispasr_session_device(session.get()), 0);
  // The longest phrase is read by all three voices; the shorter ones need one voice each.
  constexpr const char* kReport =
      "please send the quarterly report to the marketing team before friday";
  for (auto [text, voice] :
       {Case{kReport, "slt"}, Case{kReport, "rms"}, Case{kReport, "awb"},
        Case{"the weather is nice today", "slt"}, Case{"please open the door", "rms"},
        Case{"i would like a cup of coffee", "awb"}}) {
    // Half a second of silence on both sides keeps the first and last words off the edges of the
    // buffer.
    const auto audio = concat({silence(0.5), speech(text, voice), silence(0.5)});
    const auto t = transcribe(session.get(), audio);
    ASSERT_TRUE(t) << text;
    // Text per segment and text per word come through different calls, so both are put together
    // and compared with the phrase.
    EXPECT_EQ(joined(t->segments), text) << voice;
    EXPECT_EQ(joined(t->words), text) << voice;
    for (float p : t->probabilities) {
      EXPECT_GE(p, 0.0f);
      EXPECT_LE(p, 1.0f);
    }
    // Progress must advance strictly, name the full sample count as its total in each report and
    // end exactly at that count. Two reports are the least that can show an advance.
    ASSERT_GE(t->progress.size(), 2u);
    for (size_t i = 1; i < t->progress.size(); ++i) {
      EXPECT_GT(t->progress[i].first, t->progress[i - 1].first);
    }
    for (const auto& [done, total] : t->progress)
      EXPECT_EQ(total, static_cast<int32_t>(audio.size()));
    EXPECT_EQ(t->progress.back().first, static_cast<int32_t>(audio.size()));
  }
}

// Tells "nothing heard" from "failed": both passes must return a transcript. For the empty vector
// the call gets a count of zero and must still give a result, one without segments.
TEST_F(SpeechLib, SilenceGivesNoWordsAndEmptyInputIsFine) {
  auto session = open_model();
  ASSERT_TRUE(session);
  const auto t = transcribe(session.get(), silence(2.0));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->words.empty()) << joined(t->words);
  const auto empty = transcribe(session.get(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->segments.empty());
}

TEST_F(SpeechLib, BeamSizesOneToSixteenAreTakenAndWiderBeamsStillRecognise) {
  auto session = open_model();
  ASSERT_TRUE(session);
  // The values just outside the range, 0 and 17, are refused along with far ones; 1 and 16 are the
  // ends of what is taken.
  for (int32_t size : {0, -1, 17, 1000})
    EXPECT_NE(crispasr_session_set_beam_size(session.get(), size), 0) << size;
  for (int32_t size : {1, 5, 16})
    EXPECT_EQ(crispasr_session_set_beam_size(session.get(), size), 0) << size;
  // Recognition runs after the refused settings, so a refusal must not have spoiled the session
  // either.
  ASSERT_EQ(crispasr_session_set_beam_size(session.get(), 4), 0);
  const auto t = transcribe(
      session.get(), concat({silence(0.5), speech("the weather is nice today"), silence(0.5)}));
  ASSERT_TRUE(t);
  EXPECT_EQ(joined(t->words), "the weather is nice today");
}

// A session goes on decoding over audio it has been given before: every prefix of a recording,
// passed in turn as it grows, gives the words a fresh session finds in that much of it, and
// each pass decodes only what is new (its first progress report lies past the prefix).
TEST_F(SpeechLib, PassesOverAGrowingBufferDecodeOnlyTheNewSamplesAndMatchAFreshPass) {
  // Two phrases with a 0.6 s pause between them, so that the growing buffer passes from one
  // utterance into the next.
  const auto audio = concat({silence(0.3), speech("please send the quarterly report"), silence(0.6),
                             speech("to the marketing team before friday"), silence(0.5)});
  auto growing = open_model();
  ASSERT_TRUE(growing);
  // Cuts inside the first phrase, in the pause, inside the second phrase, off the 2048-sample
  // blocks, and the whole recording.
  const size_t cuts[] = {16000, 30001, audio.size() / 2, audio.size() - 12345, audio.size()};
  size_t previous = 0;
  // The cuts must grow, since a shorter buffer would restart the decode. `previous` remembers how
  // much the session has already been given.
  for (size_t cut : cuts) {
    const std::vector<float> prefix(audio.begin(), audio.begin() + static_cast<ptrdiff_t>(cut));
    const auto step = transcribe(growing.get(), prefix);
    // The reference is a session that has seen nothing else. The comparison uses exact equality,
    // floats included, so continuing must reach the very same result as starting over and not
    // merely a similar one.
    auto fresh_session = open_model();
    ASSERT_TRUE(fresh_session);
    const auto fresh = transcribe(fresh_session.get(), prefix);
    ASSERT_TRUE(step && fresh) << cut;
    EXPECT_EQ(step->segments, fresh->segments) << cut;
    EXPECT_EQ(step->words, fresh->words) << cut;
    EXPECT_EQ(step->probabilities, fresh->probabilities) << cut;
    ASSERT_FALSE(step->progress.empty());
    // A decode from the beginning would report 2048 first, as the restart case below expects. A
    // first report beyond the previous cut shows that the old samples were skipped.
    EXPECT_GT(step->progress.front().first, static_cast<int32_t>(previous)) << cut;
    EXPECT_EQ(step->progress.back().first, static_cast<int32_t>(cut));
    previous = cut;
  }
  // The last cut was already the whole recording, so this pass brings no new samples and must
  // still return all the words.
  const auto whole = transcribe(growing.get(), audio);
  ASSERT_TRUE(whole);
  EXPECT_EQ(joined(whole->words),
            "please send the quarterly report to the marketing team before friday");
}

// The words of an utterance still open when the buffer ends are read however long it has run,
// at every step of a growing buffer as a live pass gives it: read from pocketsphinx's lattice, an
// open utterance past 256 frames took memory pocketsphinx had not written yet, which lost the
// words under the sanitizers and brought the worker down without them.
TEST_F(SpeechLib, AnUtteranceStillOpenPastTwoAndAHalfSecondsIsReadAtEveryStep) {
  constexpr std::string_view kPhrase =
      "please call the bank tomorrow morning and ask about the new card";
  const auto audio = concat({silence(0.3), speech(std::string(kPhrase))});
  // Guards the premise: under three seconds of audio the utterance might not grow long enough for
  // what this case checks.
  ASSERT_GT(audio.size(), 16000u * 3);
  auto session = open_model();
  ASSERT_TRUE(session);
  std::optional<Transcript> t;
  // Runs one step past the end so that the last pass gets the whole recording. With 50000 samples
  // the cuts go 16000, 20096 and so on up to 48768, then 52864, which std::min trims to 50000. `t`
  // is declared outside the loop to keep that last transcript for the check below it.
  for (size_t cut = 16000; cut < audio.size() + 4096; cut += 4096) {
    const auto end = audio.begin() + static_cast<ptrdiff_t>(std::min(cut, audio.size()));
    const std::vector<float> prefix(audio.begin(), end);
    t = transcribe(session.get(), prefix);
    ASSERT_TRUE(t) << cut;
    for (float p : t->probabilities) {
      EXPECT_GE(p, 0.0f) << cut;
      EXPECT_LE(p, 1.0f) << cut;
    }
  }
  // "card" may be cut with nothing after it; the rest was said long before the end.
  EXPECT_THAT(joined(t->words), ::testing::StartsWith("please call the bank tomorrow morning"));
}

// A buffer that does not begin with the audio of the pass before (another sample, a shorter
// buffer, other speech, another utterance limit) is decoded from its start.
TEST_F(SpeechLib, ABufferThatIsNoExtensionRestartsTheDecode) {
  const auto first = concat({silence(0.3), speech("the weather is nice today"), silence(0.5)});
  // One sample in the leading silence differs: the words stay the same, but the buffer no longer
  // begins with the audio given before.
  auto changed = first;
  changed[100] += 0.25f;
  // Drops the half second of trailing silence, 8000 samples at 16 kHz, so the phrase itself stays
  // whole.
  const std::vector<float> shorter(first.begin(), first.end() - 8000);
  const auto other = concat({silence(0.3), speech("please open the door"), silence(0.5)});
  struct Case {
    const std::vector<float>* next;
    const char* words;
  };
  auto session = open_model();
  ASSERT_TRUE(session);
  for (auto [next, words] :
       {Case{&changed, "the weather is nice today"}, Case{&shorter, "the weather is nice today"},
        Case{&other, "please open the door"}}) {
    // Each round decodes `first` again, so the session holds it as the earlier audio when the
    // changed buffer arrives.
    ASSERT_TRUE(transcribe(session.get(), first));
    const auto again = transcribe(session.get(), *next);
    ASSERT_TRUE(again);
    EXPECT_EQ(joined(again->words), words);
    ASSERT_FALSE(again->progress.empty());
    // One block of 2048 samples as the first report means that the decode began at sample zero.
    // Equal words alone would not show that.
    EXPECT_EQ(again->progress.front().first, 2048) << words;
  }
  // The same samples under an utterance limit are decoded again with it: 1 s utterances cut
  // the phrase where the pass without a limit did not.
  ASSERT_TRUE(transcribe(session.get(), first));
  Result limited(crispasr_session_transcribe_chunked_lang(
      session.get(), first.data(), static_cast<int32_t>(first.size()), 1000, 0, nullptr));
  ASSERT_TRUE(limited);
  EXPECT_GT(crispasr_session_result_n_segments(limited.get()), 1);
}

// An utterance ends at the first block after a pause is heard, and the next sentence may
// already have begun in that block: its first word is still heard whole. In this recording the
// cut after "friday" falls on the onset of "my", which was heard as "i" when cut off.
TEST_F(SpeechLib, SpeechBeginningInTheBlockWhereAnUtteranceEndsKeepsItsFirstWord) {
  const auto audio = concat({speech("the weather is nice today. please call me tomorrow morning. "
                                    "we will meet at the station at noon. the quick brown fox "
                                    "jumps over the lazy dog. send the report to the team before "
                                    "friday. my brother lives in a small house near the river."),
                             silence(0.5)});
  auto session = open_model();
  ASSERT_TRUE(session);
  const auto t = transcribe(session.get(), audio);
  ASSERT_TRUE(t);
  // Looks for the words around the boundary alone, so a slip elsewhere in this long passage does
  // not fail the case.
  const std::string words = joined(t->words);
  EXPECT_NE(words.find("friday my brother lives"), std::string::npos) << words;
}

// Shows what counts as inserted: commas separate the entries, case does not matter, and an entry
// of two words counts once, so "Coffee,New York" gives 2. An entry with a word the dictionary
// lacks is left out without an error, while a line break or text that is not UTF-8 refuses the
// whole list with -3.
TEST_F(SpeechLib, HotwordsCountFormsTheDictionaryKnows) {
  struct Case {
    const char* text;
    int32_t rc;
    int32_t inserted;
  };
  auto session = open_model();
  ASSERT_TRUE(session);
  for (auto [text, rc, inserted] :
       {Case{"", 0, 0}, Case{"coffee", 0, 1}, Case{"Coffee,New York", 0, 2},
        Case{"coffee,zqxjkv,open door", 0, 2}, Case{"zqxjkv", 0, 0}, Case{"a\nb", -3, 0},
        Case{"\xff\xfe", -3, 0}}) {
    EXPECT_EQ(crispasr_session_set_hotwords(session.get(), text, 4.0f), rc) << text;
    // The count is looked at after accepted lists, not after refused ones.
    if (rc == 0) {
      EXPECT_EQ(crispasr_session_hotwords_inserted(session.get()), inserted) << text;
    }
  }
  EXPECT_LT(crispasr_session_set_hotwords(session.get(), nullptr, 4.0f), 0);
  // Far longer than any ordinary list of words; the library must refuse it.
  EXPECT_LT(crispasr_session_set_hotwords(session.get(), std::string(70000, 'a').c_str(), 4.0f), 0);
}

TEST_F(SpeechLib, RefusesAnotherLanguageAndBadArguments) {
  auto session = open_model();
  ASSERT_TRUE(session);
  // A tenth of a second of zeros is enough, since the case is about arguments and not about
  // recognition.
  const std::vector<float> audio(1600, 0.0f);
  EXPECT_EQ(
      crispasr_session_transcribe_chunked_lang(session.get(), audio.data(), 1600, 0, -1, "de"),
      nullptr);
  EXPECT_EQ(crispasr_last_error_category(), CRISPASR_ERROR_INPUT);
  // transcribe() gives an engaged optional even when no word is heard, so these two lines check
  // that "en" and "auto" are accepted.
  EXPECT_TRUE(transcribe(session.get(), audio, "en"));
  EXPECT_TRUE(transcribe(session.get(), audio, "auto"));
  // A null buffer is refused because the count says it holds ten samples.
  EXPECT_EQ(crispasr_session_transcribe_chunked_lang(session.get(), nullptr, 10, 0, -1, nullptr),
            nullptr);
  EXPECT_EQ(crispasr_last_error_category(), CRISPASR_ERROR_INPUT);
  const auto p = params(false);
  // Asking for another backend counts as a model error, while the wrong struct version below
  // counts as an input error. Callers can tell the two apart by category.
  EXPECT_EQ(crispasr_session_open_with_params(kModel.c_str(), "whisper", &p), nullptr);
  EXPECT_EQ(crispasr_last_error_category(), CRISPASR_ERROR_MODEL);
  auto wrong_version = p;
  wrong_version.version = 1;
  EXPECT_EQ(crispasr_session_open_with_params(kModel.c_str(), nullptr, &wrong_version), nullptr);
  EXPECT_EQ(crispasr_last_error_category(), CRISPASR_ERROR_INPUT);
}

// ---- Model files ---------------------------------------------------------------------------

fs::path write_gguf(const TempDir& dir, const std::string& name,
                    const std::function<void(gguf::GgufWriter&)>& fill) {
  // The caller's function adds keys and tensors; the file is written once it returns. The cases
  // use this for files that are well-formed GGUF but hold the wrong content.
  gguf::GgufWriter writer;
  fill(writer);
  const auto path = dir / name;
  EXPECT_TRUE(writer.write(path).has_value());
  return path;
}

// Each bad file must give a null session, the model category and an error line with the file's
// path and its own reason, so that the log tells the failures apart.
TEST_F(SpeechLib, FilesItCannotRunFailWithTheModelCategoryAndSayWhy) {
  TempDir dir;
  const std::string model = read_bytes(kModel);
  // Makes sure the packed model has its full size of more than 30 MiB, so that the cuts below fall
  // where they are meant to: half the file leaves the metadata whole, 200 bytes do not.
  ASSERT_GT(model.size(), 30u << 20);
  write_bytes(dir / "truncated.gguf", model.substr(0, model.size() / 2));
  write_bytes(dir / "cut-in-metadata.gguf", model.substr(0, 200));
  std::string flipped = model;
  // Length and metadata stay as they were, so the damage shows in nothing but the tensor's
  // content.
  flipped[flipped.size() - 1000] ^= 0x5a;  // inside the last tensor
  write_bytes(dir / "damaged.gguf", flipped);
  write_bytes(dir / "text.gguf", "this is not a model");
  const auto parakeet = write_gguf(dir, "parakeet.gguf", [](gguf::GgufWriter& w) {
    w.add_string("general.architecture", "parakeet");
    w.add_tensor("encoder.weight", std::string(64, '\1'));
  });
  const auto other_engine = write_gguf(dir, "other.gguf", [](gguf::GgufWriter& w) {
    w.add_string("general.architecture", "parakeet");
    w.add_string("crispasr.engine", "onnx");
  });
  // The other fields are filled in as for a real model, so that the file name with its parent
  // folders is what gets it refused. It stands both in the checksum list and as a tensor name.
  const auto escaping = write_gguf(dir, "escaping.gguf", [](gguf::GgufWriter& w) {
    w.add_string("general.architecture", "parakeet");
    w.add_string("crispasr.engine", "pocketsphinx");
    w.add_u32("crispasr.pocketsphinx.format", 1);
    w.add_string("crispasr.pocketsphinx.hmm", "en-us");
    w.add_string("crispasr.pocketsphinx.dict", "d");
    w.add_string("crispasr.pocketsphinx.lm", "l");
    w.add_string("crispasr.pocketsphinx.sha256", std::string(64, '0') + " ../../evil\n");
    w.add_tensor("../../evil", "x");
  });
  struct Case {
    fs::path file;
    const char* reason;
  };
  for (const auto& [file, reason] :
       {Case{parakeet, "engine 'pocketsphinx' not found in GGUF metadata"},
        Case{other_engine, "it names 'onnx'"}, Case{dir / "truncated.gguf", "truncated"},
        Case{dir / "cut-in-metadata.gguf", "io:UnexpectedEof"},
        Case{dir / "damaged.gguf", "damaged"}, Case{dir / "text.gguf", "not a readable GGUF file"},
        Case{escaping, "not a file name"}, Case{dir / "missing.gguf", "cannot open"}}) {
    EXPECT_FALSE(open_model(file)) << file;
    EXPECT_EQ(crispasr_last_error_category(), CRISPASR_ERROR_MODEL) << file;
    EXPECT_TRUE(logged_at(4, file.string() + ": ")) << file;
    EXPECT_TRUE(logged_at(4, reason)) << file << " " << reason;
  }
  EXPECT_FALSE(fs::exists(cache_.path().parent_path() / "evil"));
  // Nothing half-extracted stays behind.
  if (fs::exists(cache_root())) {
    // Unpacking in progress is told by the .tmp- prefix. A refusal may leave the cache folder
    // itself behind, but none of these.
    for (const auto& entry : fs::directory_iterator(cache_root())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
    }
  }
}

// Opens the model three times: the first unpacks, the second must find the folder and leave it
// alone, the third must repair it. Each session is closed at the end of its ASSERT, so no handle
// is open in between.
TEST_F(SpeechLib, UnpacksOncePrivatelyAndReusesTheFolder) {
  ASSERT_TRUE(open_model());
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(cache_root())) dirs.push_back(entry.path());
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].filename().string().size(), 64u);  // SHA-256 in hex
  struct stat st {};
  ASSERT_EQ(stat(dirs[0].c_str(), &st), 0);
  // Access for the owner alone; the mask leaves out the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto mdef = dirs[0] / "en-us" / "mdef";
  ASSERT_TRUE(fs::is_regular_file(mdef));
  // The inode and the modification time identify this very file. Unpacking again, even with equal
  // bytes, would change them, so comparing the content would not be enough.
  struct stat before {};
  ASSERT_EQ(stat(mdef.c_str(), &before), 0);
  EXPECT_TRUE(logged_at(2, "unpacked to"));

  ASSERT_TRUE(open_model());
  struct stat after {};
  ASSERT_EQ(stat(mdef.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // The reuse is logged at debug level, the unpacking above at level 2.
  EXPECT_TRUE(logged_at(1, "using " + dirs[0].string()));

  // A folder that lost a file is unpacked afresh.
  fs::remove(dirs[0] / "cmudict-en-us.dict");
  // One missing file out of the whole set is enough to make the library unpack again.
  ASSERT_TRUE(open_model());
  EXPECT_TRUE(fs::is_regular_file(dirs[0] / "cmudict-en-us.dict"));
}

// lstat() does not follow links, so a symbolic link to a perfectly good folder fails the S_ISDIR
// test and counts as not ours.
bool private_folder_of_ours(const fs::path& dir) {
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 0777) == 0700;
}

// The iterator does not enter linked folders by default, so it meets the link itself. It looks
// inside `dir` alone; whether `dir` is a link is for private_folder_of_ours() to tell.
bool holds_symlink(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_symlink()) return true;
  }
  return false;
}

// A link to a regular file is counted as well, which is why the cases check holds_symlink()
// separately.
size_t file_count(const fs::path& dir) {
  size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

// Spoils an unpacked folder in several ways and opens the model again. Each time the library must
// end with a private folder holding the same number of regular files and no links.
TEST_F(SpeechLib, PlantedEntriesInTheUnpackedFolderAreNeverUsed) {
  // Folders of ours that are open to others are made private on the way.
  fs::create_directories(cache_root());
  // Both levels above the unpacked model are opened to everyone. They belong to us, so the library
  // is expected to tighten them and go on rather than refuse.
  fs::permissions(cache_root().parent_path(), fs::perms::all);
  fs::permissions(cache_root(), fs::perms::all);
  ASSERT_TRUE(open_model());
  EXPECT_TRUE(private_folder_of_ours(cache_root().parent_path()));
  EXPECT_TRUE(private_folder_of_ours(cache_root()));
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(cache_root())) dirs.push_back(entry.path());
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path dir = dirs[0];
  // A whole copy elsewhere, for the links to point at.
  TempDir elsewhere;
  const fs::path copy = elsewhere / "copy";
  // The copy holds the right files with the right content, so following a link to it would work.
  // The library must reject the link for being one, not for what lies behind it.
  fs::copy(dir, copy, fs::copy_options::recursive);
  // The number of files in an intact folder, against which both folders are measured after each
  // case.
  const size_t files = file_count(copy);

  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {
      {"the folder is a link to a copy",
       [&] {
         // The real folder has to go first, or the link could not take its name.
         fs::remove_all(dir);
         fs::create_directory_symlink(copy, dir);
       }},
      {"a folder inside is a link to the copy's",
       [&] {
         fs::remove_all(dir / "en-us");
         fs::create_directory_symlink(copy / "en-us", dir / "en-us");
       }},
      {"a file is a link to the copy's",
       [&] {
         fs::remove(dir / "cmudict-en-us.dict");
         fs::create_symlink(copy / "cmudict-en-us.dict", dir / "cmudict-en-us.dict");
       }},
      {"the folder is open to others", [&] { fs::permissions(dir, fs::perms::all); }},
      {"a file stands where the folder belongs",
       [&] {
         fs::remove_all(dir);
         write_bytes(dir, "planted");
       }},
  };
  // Changing a file's owner takes root, so an ordinary user runs the list without this entry.
  if (geteuid() == 0) {
    cases.push_back({"the folder belongs to another user", [&] {
                       // Hands over the entries first and the folder last; lchown() acts on the
                       // entry itself, not on a link's target.
                       for (const auto& entry : fs::recursive_directory_iterator(dir)) {
                         ASSERT_EQ(lchown(entry.path().c_str(), 12345, 12345), 0);
                       }
                       ASSERT_EQ(lchown(dir.c_str(), 12345, 12345), 0);
                     }});
  }
  // The cases run one after another on the same folder, so each starts from what the open before
  // it has repaired.
  for (const auto& [name, plant] : cases) {
    plant();
    ASSERT_TRUE(open_model()) << name;
    EXPECT_TRUE(private_folder_of_ours(dir)) << name;
    EXPECT_FALSE(holds_symlink(dir)) << name;
    EXPECT_EQ(file_count(dir), files) << name;
    // Had the library cleaned or unpacked through a planted link, the count in the copy would
    // differ.
    EXPECT_EQ(file_count(copy), files) << name;  // nothing was written through a link
  }
  // What was moved aside is gone.
  for (const auto& entry : fs::directory_iterator(cache_root())) EXPECT_EQ(entry.path(), dir);
}

// The counterpart of the case above: what is wrong inside a model's own folder is repaired, but a
// link, a file or another user's folder in place of the cache folders makes the open fail.
TEST_F(SpeechLib, CacheFoldersThatAreNotPrivateFoldersOfOursAreRefused) {
  struct Case {
    const char* name;
    // Gets both cache paths; neither exists yet, so a function that plants the inner one creates
    // its parent first.
    std::function<void(const fs::path& parlix, const fs::path& models)> plant;
    const char* reason;
  };
  // The target of the planted links. It must stay empty, which shows that nothing was unpacked
  // through them.
  TempDir elsewhere;
  std::vector<Case> cases = {
      {"parlix is a link",
       [&](const fs::path& parlix, const fs::path&) {
         fs::create_directory_symlink(elsewhere.path(), parlix);
       },
       "is not a directory (a symbolic link"},
      {"speech-models is a link",
       [&](const fs::path&, const fs::path& models) {
         fs::create_directories(models.parent_path());
         fs::create_directory_symlink(elsewhere.path(), models);
       },
       "is not a directory (a symbolic link"},
      {"speech-models is a file",
       [&](const fs::path&, const fs::path& models) {
         fs::create_directories(models.parent_path());
         write_bytes(models, "planted");
       },
       "a file stands there"},
  };
  if (geteuid() == 0) {
    cases.push_back({"speech-models belongs to another user",
                     [&](const fs::path&, const fs::path& models) {
                       fs::create_directories(models);
                       ASSERT_EQ(chown(models.c_str(), 12345, 12345), 0);
                     },
                     "belongs to another user (uid 12345)"});
  }
  for (const auto& [name, plant, reason] : cases) {
    // A new cache for each case, because the planted entry is refused and stays in place. It takes
    // over from the cache that SetUp() chose.
    TempDir cache;
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    const fs::path models = cache / "parlix" / "speech-models";
    plant(models.parent_path(), models);
    // Two cases expect the same reason, so lines left from the one before could pass for this
    // one's.
    clear_log();
    EXPECT_FALSE(open_model()) << name;
    EXPECT_EQ(crispasr_last_error_category(), CRISPASR_ERROR_MODEL) << name;
    EXPECT_TRUE(logged_at(4, reason)) << name;
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << name;
  }
}

// All three threads meet an empty cache, so they race to unpack the same model. Each must get a
// session, and one finished folder must remain.
TEST_F(SpeechLib, ConcurrentOpensShareOneUnpackedFolder) {
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      // The threads only count; the checks are made after they are joined. The session is closed
      // again at once.
      if (open_model()) ++opened;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 3);
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(cache_root())) {
    // A name with a leading dot would be an unpacking that was given up halfway.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// Does not use the fixture, since no call here gets as far as a model. Calls without a result to
// check, such as closing a null session, pass by returning at all.
TEST(SpeechLibArguments, NullHandlesAreRefused) {
  EXPECT_EQ(crispasr_session_open_with_params(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(crispasr_last_error_category(), CRISPASR_ERROR_INPUT);
  EXPECT_EQ(crispasr_session_open_with_params("", nullptr, nullptr), nullptr);
  crispasr_session_close(nullptr);
  EXPECT_EQ(crispasr_session_backend(nullptr), nullptr);
  EXPECT_EQ(crispasr_session_device(nullptr), 0);
  // Setters on a null session give -1, while the getters around them give zero or null.
  EXPECT_EQ(crispasr_session_set_beam_size(nullptr, 1), -1);
  EXPECT_EQ(crispasr_session_set_hotwords(nullptr, "coffee", 4.0f), -1);
  EXPECT_EQ(crispasr_session_hotwords_inserted(nullptr), 0);
  crispasr_session_set_progress_callback(nullptr, on_progress, nullptr);
  const float sample = 0.0f;
  EXPECT_EQ(crispasr_session_transcribe_chunked_lang(nullptr, &sample, 1, 0, -1, nullptr), nullptr);
  EXPECT_EQ(crispasr_last_error_category(), CRISPASR_ERROR_INPUT);

  EXPECT_EQ(crispasr_session_result_n_segments(nullptr), 0);
  EXPECT_EQ(crispasr_session_result_segment_text(nullptr, 0), nullptr);
  EXPECT_EQ(crispasr_session_result_n_words(nullptr, 0), 0);
  EXPECT_EQ(crispasr_session_result_word_text(nullptr, 0, 0), nullptr);
  EXPECT_EQ(crispasr_session_result_word_p(nullptr, 0, 0), 0.0f);
  crispasr_session_result_free(nullptr);

  // A missing buffer must give a negative number whatever size is claimed for it.
  EXPECT_LT(crispasr_backend_caps_list_abi(nullptr, 8192), 0);
  EXPECT_LT(crispasr_backend_caps_list_abi(nullptr, -1), 0);

  EXPECT_EQ(
      whisper_vad_init_from_file_with_params(nullptr, whisper_vad_context_params{1, false, 0}),
      nullptr);
  whisper_vad_free(nullptr);
  EXPECT_FALSE(whisper_vad_detect_speech_continue(nullptr, &sample, 1));
  EXPECT_EQ(whisper_vad_n_probs(nullptr), 0);
  EXPECT_EQ(whisper_vad_probs(nullptr), nullptr);
  // Ordinary values, so that the null context is the reason for the refusals below.
  const whisper_vad_params p{0.5f, 250, 100, 20.0f, 0, 0.0f};
  EXPECT_EQ(whisper_vad_segments_from_samples(nullptr, p, &sample, 1), nullptr);
  EXPECT_FALSE(whisper_vad_set_probs(nullptr, &sample, 1));
  EXPECT_EQ(whisper_vad_segments_from_probs(nullptr, p), nullptr);
  EXPECT_EQ(whisper_vad_segments_n_segments(nullptr), 0);
  EXPECT_EQ(whisper_vad_segments_get_segment_t0(nullptr, 0), 0.0f);
  EXPECT_EQ(whisper_vad_segments_get_segment_t1(nullptr, 0), 0.0f);
  whisper_vad_free_segments(nullptr);
}

// Takes the index just before the first and the one just past the last, where an off-by-one would
// show, as well as the largest int32_t.
TEST_F(SpeechLib, ResultAndVadIndicesOutOfRangeGiveNothing) {
  auto session = open_model();
  ASSERT_TRUE(session);
  const auto audio = concat({silence(0.3), speech("please open the door"), silence(0.3)});
  Result result(crispasr_session_transcribe_chunked_lang(
      session.get(), audio.data(), static_cast<int32_t>(audio.size()), 0, -1, nullptr));
  ASSERT_TRUE(result);
  const int32_t n = crispasr_session_result_n_segments(result.get());
  // Without at least one segment the word checks below would have nothing to index.
  ASSERT_GT(n, 0);
  for (int32_t segment : {-1, n, INT32_MAX}) {
    EXPECT_EQ(crispasr_session_result_segment_text(result.get(), segment), nullptr) << segment;
    EXPECT_EQ(crispasr_session_result_n_words(result.get(), segment), 0) << segment;
    EXPECT_EQ(crispasr_session_result_word_text(result.get(), segment, 0), nullptr) << segment;
  }
  const int32_t words = crispasr_session_result_n_words(result.get(), 0);
  for (int32_t word : {-1, words}) {
    EXPECT_EQ(crispasr_session_result_word_text(result.get(), 0, word), nullptr) << word;
    EXPECT_EQ(crispasr_session_result_word_p(result.get(), 0, word), 0.0f) << word;
  }

  auto vad = Vad(whisper_vad_init_from_file_with_params(kVadModel.c_str(),
                                                        whisper_vad_context_params{1, false, 0}));
  ASSERT_TRUE(vad);
  // Three refusals that leave the context usable: samples missing for a positive count, a negative
  // count, and probabilities missing for a positive count. The call after them must succeed on the
  // same context.
  EXPECT_FALSE(whisper_vad_detect_speech_continue(vad.get(), nullptr, 10));
  EXPECT_FALSE(whisper_vad_detect_speech_continue(vad.get(), audio.data(), -1));
  EXPECT_FALSE(whisper_vad_set_probs(vad.get(), nullptr, 3));
  Segments segments(whisper_vad_segments_from_samples(vad.get(), whisper_vad_params{}, audio.data(),
                                                      static_cast<int32_t>(audio.size())));
  ASSERT_TRUE(segments);
  // As indices start at zero, k is one past the last segment.
  const int32_t k = whisper_vad_segments_n_segments(segments.get());
  EXPECT_EQ(whisper_vad_segments_get_segment_t0(segments.get(), k), 0.0f);
  EXPECT_EQ(whisper_vad_segments_get_segment_t1(segments.get(), -1), 0.0f);
}

// ---- Log hooks -------------------------------------------------------------------------------

TEST_F(SpeechLib, PocketsphinxChatterReachesTheHookAtDebugOnly) {
  ASSERT_TRUE(open_model());
  int engine_lines = 0;
  for (const auto& line : logged()) {
    // Tells the engine's lines by their severity prefix or by a C source position, which contains
    // ".c(".
    const bool engine = line.text.starts_with("INFO: ") || line.text.starts_with("WARN: ") ||
                        line.text.starts_with("ERROR: ") ||
                        line.text.find(".c(") != std::string::npos;
    if (!engine) continue;
    ++engine_lines;
    EXPECT_EQ(line.level, 1) << line.text;
  }
  // Without this the loop would pass just as well if no engine line had come through.
  EXPECT_GT(engine_lines, 10);
}

// Points descriptor 2 at a file while the library opens, transcribes, fails and denoises, then
// checks that the file is empty. Working on the descriptor also catches output that bypasses the C
// stream.
TEST_F(SpeechLib, WithoutAHookNothingReachesStandardError) {
  ggml_log_set(nullptr, nullptr);
  TempDir dir;
  const auto captured = dir / "stderr.txt";
  // Sends out what is already buffered, so that earlier text does not end up in the captured file.
  fflush(stderr);
  const int saved = dup(2);
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  close(file);
  auto session = open_model();
  // Outcomes are merely noted while the descriptor is redirected and checked after it is restored;
  // an ASSERT in between would leave the case with standard error still pointing at the file.
  const bool opened = static_cast<bool>(session);
  std::optional<Transcript> t;
  auto audio = speech("please open the door");
  if (session) t = transcribe(session.get(), audio);
  // A failing open is included because that is when the library has an error to log.
  EXPECT_FALSE(open_model(dir / "missing.gguf"));
  const int32_t n = static_cast<int32_t>(audio.size());
  const int32_t denoised = crispasr_enhance_audio_rnnoise(audio.data(), n, audio.data(), n);
  // The buffer must be emptied before the descriptor is put back, or captured text would go to the
  // real standard error and be missed.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(t.has_value());
  EXPECT_EQ(denoised, 0);
  EXPECT_EQ(read_bytes(captured), "");
  EXPECT_TRUE(logged().empty());
}

TEST_F(SpeechLib, TheLastHookInstalledWins) {
  // Static, so that the lambda can use it without a capture; a lambda with captures would not
  // convert to a plain function pointer.
  static std::atomic<int> second{0};
  // SetUp() installed its recorder through the other function, ggml_log_set(). This call must
  // replace it, so the failing open reaches the counter and not the record.
  whisper_log_set([](int32_t, const char*, void*) { ++second; }, nullptr);
  EXPECT_FALSE(open_model("/nonexistent/model.gguf"));
  EXPECT_TRUE(logged().empty());
  EXPECT_GT(second.load(), 0);
}

// ---- Fault injection ---------------------------------------------------------------------------

class FaultInjection : public SpeechLib {
 protected:
  // The environment belongs to the whole process and an ASSERT may end a case before its own
  // unsetenv(), so all the switches are cleared here. Clearing one that is not set does nothing.
  void TearDown() override {
    for (const char* name :
         {"CRISPASR_SIMULATE_HANG_OPEN", "CRISPASR_SIMULATE_HANG_CALL",
          "CRISPASR_SIMULATE_GPU_OPEN_FAILURE", "CRISPASR_SIMULATE_GPU_INIT_FALLBACK",
          "CRISPASR_SIMULATE_GPU_COMPUTE_FAILURE",
          "CRISPASR_VAD_SIMULATE_COMPUTE_FAILURE_AT_WINDOW", "PARLIX_SPEECH_LIB_FAKE_GPU"}) {
      unsetenv(name);
    }
    SpeechLib::TearDown();
  }
};

// Sets one switch at a time and opens the model once asking for the GPU and once not. "0" and an
// empty value leave a switch off; the session without GPU must open on device 0 in each row.
TEST_F(FaultInjection, GpuSwitchesDecideTheDeviceAndTheFailures) {
  struct Case {
    const char* variable;
    const char* value;
    bool gpu_open_fails;
    int32_t gpu_device;
  };
  for (auto [variable, value, gpu_open_fails, gpu_device] :
       {Case{"PARLIX_SPEECH_LIB_FAKE_GPU", "1", false, 1},
        Case{"PARLIX_SPEECH_LIB_FAKE_GPU", "0", false, 0},
        Case{"CRISPASR_SIMULATE_GPU_OPEN_FAILURE", "1", true, 0},
        Case{"CRISPASR_SIMULATE_GPU_OPEN_FAILURE", "", false, 0},
        Case{"CRISPASR_SIMULATE_GPU_INIT_FALLBACK", "yes", false, 0},
        Case{"CRISPASR_SIMULATE_GPU_COMPUTE_FAILURE", "1", false, 1}}) {
    setenv(variable, value, 1);
    auto gpu = open_model(kModel, true);
    if (gpu_open_fails) {
      EXPECT_FALSE(gpu) << variable;
      // The GPU category, and not the model one, lets a caller know that trying again on the CPU
      // may work.
      EXPECT_EQ(crispasr_last_error_category(), CRISPASR_ERROR_GPU) << variable;
    } else {
      ASSERT_TRUE(gpu) << variable;
      // The row for the compute failure expects device 1: such a session opens normally and fails
      // later, when it transcribes.
      EXPECT_EQ(crispasr_session_device(gpu.get()), gpu_device) << variable << "=" << value;
    }
    auto cpu = open_model(kModel, false);
    ASSERT_TRUE(cpu) << variable;
    EXPECT_EQ(crispasr_session_device(cpu.get()), 0) << variable;
    // Cleared within the loop, so the next row sees its own switch alone.
    unsetenv(variable);
  }
}

TEST_F(FaultInjection, InitFallbackWarnsAndRunsOnTheCpu) {
  setenv("CRISPASR_SIMULATE_GPU_INIT_FALLBACK", "1", 1);
  // With a simulated GPU at hand the session would run on device 1, so ending on device 0 is the
  // work of the fallback. Unlike a failed open, this gives a usable session and a warning.
  setenv("PARLIX_SPEECH_LIB_FAKE_GPU", "1", 1);
  auto session = open_model(kModel, true);
  ASSERT_TRUE(session);
  EXPECT_EQ(crispasr_session_device(session.get()), 0);
  EXPECT_TRUE(logged_at(3, "running on CPU"));
}

// Both sessions live under the same switch, so the difference between them comes from the device
// each was opened for.
TEST_F(FaultInjection, ComputeFailureHitsOnlyGpuSessions) {
  setenv("CRISPASR_SIMULATE_GPU_COMPUTE_FAILURE", "1", 1);
  auto gpu = open_model(kModel, true);
  auto cpu = open_model(kModel, false);
  ASSERT_TRUE(gpu);
  ASSERT_TRUE(cpu);
  const auto audio = concat({silence(0.5), speech("the weather is nice today"), silence(0.5)});
  EXPECT_FALSE(transcribe(gpu.get(), audio));
  EXPECT_EQ(crispasr_last_error_category(), CRISPASR_ERROR_GPU);
  const auto t = transcribe(cpu.get(), audio);
  ASSERT_TRUE(t);
  EXPECT_EQ(joined(t->words), "the weather is nice today");
}

TEST_F(FaultInjection, HangOpenBlocksTheOpen) {
  // The first function prepares the environment, the second makes the call that must not return.
  // release() gives up the session, so that no close would run should the open return after all.
  parlix::testing::expect_call_hangs([] { setenv("CRISPASR_SIMULATE_HANG_OPEN", "1", 1); },
                                     [] { open_model().release(); });
}

TEST_F(FaultInjection, HangCallBlocksTheTranscription) {
  // Static because the two functions below capture nothing and still have to share the session and
  // the audio.
  static Session session;
  static std::vector<float> audio;
  parlix::testing::expect_call_hangs(
      [] {
        session = open_model();
        audio = std::vector<float>(16000, 0.0f);
        // Set after the model is open, so that the switch meets the transcription and nothing
        // before it.
        setenv("CRISPASR_SIMULATE_HANG_CALL", "1", 1);
      },
      [] {
        crispasr_session_transcribe_chunked_lang(session.get(), audio.data(), 16000, 0, -1,
                                                 nullptr);
      });
}

// ---- Voice activity
// ------------------------------------------------------------------------------

Vad load_vad(const fs::path& path = kVadModel) {
  return Vad(whisper_vad_init_from_file_with_params(path.c_str(),
                                                    whisper_vad_context_params{1, false, 0}));
}

// No padding by default, so the bounds in the results fall on window edges and can be worked out
// by hand. The longest segment is 20 s, more than most cases contain.
whisper_vad_params vad_params(float threshold = 0.5f, int32_t min_speech = 250,
                              int32_t min_silence = 100, int32_t pad = 0) {
  return whisper_vad_params{threshold, min_speech, min_silence, 20.0f, pad, 0.0f};
}

// Copies the bounds out before the segments are freed. The loop also tests `s`, because
// EXPECT_TRUE records a null result but does not stop the function.
std::vector<std::pair<float, float>> vad_segments(whisper_vad_context* vad,
                                                  const std::vector<float>& audio,
                                                  whisper_vad_params p = vad_params()) {
  Segments s(
      whisper_vad_segments_from_samples(vad, p, audio.data(), static_cast<int32_t>(audio.size())));
  EXPECT_TRUE(s);
  std::vector<std::pair<float, float>> out;
  for (int32_t i = 0; s && i < whisper_vad_segments_n_segments(s.get()); ++i) {
    out.emplace_back(whisper_vad_segments_get_segment_t0(s.get(), i),
                     whisper_vad_segments_get_segment_t1(s.get(), i));
  }
  return out;
}

// One context serves all three voices, which works because each call starts from a fresh noise
// floor.
TEST_F(SpeechLib, VadFindsTheSpeechBetweenSilences) {
  auto vad = load_vad();
  ASSERT_TRUE(vad);
  for (const char* voice : {"slt", "rms", "awb"}) {
    const auto phrase = speech("the weather is nice today", voice);
    const auto audio = concat({silence(1.5), phrase, silence(1.5)});
    const auto segments = vad_segments(vad.get(), audio);
    ASSERT_FALSE(segments.empty()) << voice;
    // The phrase begins after 1.5 s, that is 24000 samples, and 160 samples make a centisecond: a
    // phrase of 32000 samples would end at (24000 + 32000) / 160 = 350.
    const float speech_end_cs = (24000.0f + static_cast<float>(phrase.size())) / 160.0f;
    EXPECT_GE(segments.front().first, 140.0f) << voice;  // not before the silence ends
    EXPECT_LE(segments.front().first, 170.0f) << voice;
    // The end has a tolerance of 0.4 s either way, since a word may fade out early and the
    // hangover keeps the probability up for some windows after it.
    EXPECT_GE(segments.back().second, speech_end_cs - 40.0f) << voice;
    EXPECT_LE(segments.back().second, speech_end_cs + 40.0f) << voice;
  }
}

TEST_F(SpeechLib, VadFindsNothingInSilenceOrFaintNoise) {
  auto vad = load_vad();
  ASSERT_TRUE(vad);
  EXPECT_TRUE(vad_segments(vad.get(), silence(4.0)).empty());
  // Noise this faint still has a level well above digital silence, so here it is the shape of the
  // spectrum that counts: with the default tuning, fully noise-like sound reaches at most 0.3,
  // below the threshold of 0.5.
  EXPECT_TRUE(vad_segments(vad.get(), sox_noise("whitenoise", "0.01", 4.0)).empty());
  EXPECT_TRUE(vad_segments(vad.get(), sox_noise("pinknoise", "0.01", 4.0)).empty());
  // Exact zeros test the numeric edge: the level is held at -120 dB instead of becoming infinite.
  EXPECT_TRUE(vad_segments(vad.get(), std::vector<float>(32000, 0.0f)).empty());
}

TEST_F(SpeechLib, StreamingVadCarriesPartialWindowsAndState) {
  auto vad = load_vad();
  ASSERT_TRUE(vad);
  const auto audio = concat({silence(0.5), speech("please open the door"), silence(0.5)});
  // One call over everything ...
  ASSERT_TRUE(whisper_vad_detect_speech_continue(vad.get(), audio.data(),
                                                 static_cast<int32_t>(audio.size())));
  // Copied out, because the probabilities belong to the context and go with it or with its next
  // call.
  const std::vector<float> whole(whisper_vad_probs(vad.get()),
                                 whisper_vad_probs(vad.get()) + whisper_vad_n_probs(vad.get()));
  // Integer division: the samples after the last whole window are held back and get no probability
  // yet.
  EXPECT_EQ(whole.size(), audio.size() / 512);
  // ... gives what pieces of odd sizes give on a fresh context.
  auto fresh = load_vad();
  std::vector<float> pieces;
  for (size_t pos = 0; pos < audio.size();) {
    // Neither size is a multiple of 512, so windows straddle the calls. 1000 gives one window and
    // carries 488; with 777 more there are 1265 samples, two windows and a rest of 241.
    const size_t n = std::min<size_t>(pos == 0 ? 1000 : 777, audio.size() - pos);
    ASSERT_TRUE(whisper_vad_detect_speech_continue(fresh.get(), audio.data() + pos,
                                                   static_cast<int32_t>(n)));
    const float* p = whisper_vad_probs(fresh.get());
    pieces.insert(pieces.end(), p, p + whisper_vad_n_probs(fresh.get()));
    if (pos == 0) {
      EXPECT_EQ(whisper_vad_n_probs(fresh.get()), 1);  // 488 samples carried over
    }
    pos += n;
  }
  // Exact equality: the same windows in the same order with the same state have to give the same
  // floats.
  EXPECT_EQ(pieces, whole);
  // The two limits keep the comparison from passing on constant values: some window must be clear
  // speech, and the first one, in the leading silence, must not be.
  EXPECT_GT(*std::max_element(whole.begin(), whole.end()), 0.9f);
  EXPECT_LT(whole.front(), 0.1f);
}

// Feeds hand-made probabilities to the segmenter, so the expected bounds follow from the
// parameters alone and no audio is involved.
TEST_F(SpeechLib, SegmentsFromProbabilitiesFollowTheParameters) {
  auto vad = load_vad();
  ASSERT_TRUE(vad);
  // 10 windows of silence, 20 of speech, 3 of silence, 20 of speech, 10 of silence.
  std::vector<float> probs;
  // 63 windows in all, with speech in windows 10 to 29 and 33 to 52. The 0.1 of the gap lies below
  // the off threshold of 0.35 that goes with a threshold of 0.5.
  for (auto [n, p] : {std::pair{10, 0.05f}, {20, 0.9f}, {3, 0.1f}, {20, 0.9f}, {10, 0.05f}})
    probs.insert(probs.end(), n, p);
  ASSERT_TRUE(whisper_vad_set_probs(vad.get(), probs.data(), static_cast<int32_t>(probs.size())));
  struct Case {
    whisper_vad_params params;
    std::vector<std::pair<float, float>> expected;  // centiseconds
  };
  // 3.2 centiseconds. The gap of three windows is 1536 samples: a minimum silence of 50 ms (800)
  // splits there, one of 200 ms (3200) does not. Each stretch of 20 windows has 10240 samples,
  // which is under the 16000 of a 1000 ms minimum, so both are dropped. The padding of 100 ms
  // moves each end by 10 centiseconds.
  const float w = 512.0f / 160.0f;  // one window in centiseconds
  for (const auto& [p, expected] : {
           Case{vad_params(0.5f, 100, 50), {{10 * w, 30 * w}, {33 * w, 53 * w}}},
           Case{vad_params(0.5f, 100, 200), {{10 * w, 53 * w}}},  // the gap is too short
           Case{vad_params(0.5f, 1000, 50), {}},                  // both too short
           Case{vad_params(0.95f, 100, 50), {}},                  // below the threshold
           Case{vad_params(0.5f, 100, 200, 100), {{10 * w - 10, 53 * w + 10}}},  // padded
       }) {
    Segments s(whisper_vad_segments_from_probs(vad.get(), p));
    ASSERT_TRUE(s);
    std::vector<std::pair<float, float>> got;
    for (int32_t i = 0; i < whisper_vad_segments_n_segments(s.get()); ++i) {
      got.emplace_back(whisper_vad_segments_get_segment_t0(s.get(), i),
                       whisper_vad_segments_get_segment_t1(s.get(), i));
    }
    ASSERT_EQ(got.size(), expected.size()) << p.min_silence_duration_ms;
    for (size_t i = 0; i < got.size(); ++i) {
      // The bounds are floats worked out in two different ways, so they are compared with a small
      // tolerance.
      EXPECT_NEAR(got[i].first, expected[i].first, 0.01f);
      EXPECT_NEAR(got[i].second, expected[i].second, 0.01f);
    }
  }
  // A maximum speech duration cuts a long stretch.
  auto long_speech = vad_params(0.5f, 100, 50);
  // Half a second is 8000 samples, so a segment is cut after 16 windows (8192). The four windows
  // left of each stretch are 2048 samples, above the 1600 of the 100 ms minimum, and make a
  // segment of their own: four in all, where there were two without the limit.
  long_speech.max_speech_duration_s = 0.5f;
  Segments cut(whisper_vad_segments_from_probs(vad.get(), long_speech));
  ASSERT_TRUE(cut);
  EXPECT_GT(whisper_vad_segments_n_segments(cut.get()), 2);
}

// The files fail at different stages: not a GGUF file, cut short, another architecture, no tuning
// values, the speech model, and no file at all.
TEST_F(SpeechLib, VadRefusesOtherAndDamagedFiles) {
  TempDir dir;
  // Starts with the format's magic letters, so a check of the first four bytes would let it pass.
  write_bytes(dir / "garbage.bin", "GGUF but not really");
  const std::string good = read_bytes(kVadModel);
  write_bytes(dir / "truncated.bin", good.substr(0, good.size() / 2));
  const auto silero = write_gguf(dir, "silero.bin", [](gguf::GgufWriter& w) {
    w.add_string("general.architecture", "silero-vad");
    w.add_tensor("stft", std::string(256, '\0'));
  });
  // Right architecture, window and sample rate, but none of the tuning constants: the loader must
  // not fill in defaults for them.
  const auto incomplete = write_gguf(dir, "incomplete.bin", [](gguf::GgufWriter& w) {
    w.add_string("general.architecture", "parlix-vad");
    w.add_u32("parlix-vad.window", 512);
    w.add_u32("parlix-vad.sample_rate", 16000);
  });
  for (const auto& file : {dir / "garbage.bin", dir / "truncated.bin", silero, incomplete, kModel,
                           dir / "missing.bin"}) {
    EXPECT_FALSE(load_vad(file)) << file;
  }
  // The packed file still loads, so the refusals above are not due to the loader refusing
  // everything.
  EXPECT_TRUE(load_vad());
}

TEST_F(FaultInjection, VadFailsWhenItReachesTheGivenWindow) {
  // Windows are counted from zero, so 3 names the fourth window that a context computes.
  setenv("CRISPASR_VAD_SIMULATE_COMPUTE_FAILURE_AT_WINDOW", "3", 1);
  auto vad = load_vad();
  ASSERT_TRUE(vad);
  const std::vector<float> two_windows(1024, 0.0f);
  EXPECT_TRUE(whisper_vad_detect_speech_continue(vad.get(), two_windows.data(), 1024));
  EXPECT_EQ(whisper_vad_n_probs(vad.get()), 2);
  // Window 2 is computed before window 3 fails, but the call keeps nothing. The count stays at 2,
  // so the same call made again reaches window 3 once more and fails as well.
  EXPECT_FALSE(
      whisper_vad_detect_speech_continue(vad.get(), two_windows.data(), 1024));  // windows 2, 3
  EXPECT_FALSE(
      whisper_vad_detect_speech_continue(vad.get(), two_windows.data(), 1024));  // still at 2
  // Counted per context: a new one fails only once it gets there.
  auto other = load_vad();
  const std::vector<float> three_windows(1536, 0.0f);
  // Windows 0 to 2 pass. The next call on the same context begins at 3 and fails at once, although
  // it starts its noise floor afresh: the count goes on over calls of either kind.
  Segments ok(
      whisper_vad_segments_from_samples(other.get(), vad_params(), three_windows.data(), 1536));
  EXPECT_TRUE(ok);
  Segments failed(
      whisper_vad_segments_from_samples(other.get(), vad_params(), three_windows.data(), 1536));
  EXPECT_FALSE(failed);
  unsetenv("CRISPASR_VAD_SIMULATE_COMPUTE_FAILURE_AT_WINDOW");
  // The variable is read again on each call, so the context that failed twice goes on working once
  // it is gone.
  EXPECT_TRUE(whisper_vad_detect_speech_continue(vad.get(), two_windows.data(), 1024));
}

// ---- Denoising, capabilities, version
// --------------------------------------------------------------

TEST_F(SpeechLib, DenoisingKeepsLengthAndFiniteness) {
  auto audio = concat({sox_noise("whitenoise", "0.05", 0.5), speech("please open the door")});
  // A value that is not a number and one far outside the range, both at the very end, so the pass
  // over the full length is the one that meets them.
  audio.push_back(std::nanf(""));
  audio.push_back(5.0f);
  // Besides the full length, a single sample and an odd 321 check that short and uneven inputs are
  // handled to the last sample.
  for (size_t n : {audio.size(), size_t{1}, size_t{321}}) {
    // 99 is outside the allowed range, so a sample the denoiser leaves unwritten fails the check
    // below.
    std::vector<float> out(n, 99.0f);
    EXPECT_EQ(crispasr_enhance_audio_rnnoise(audio.data(), static_cast<int32_t>(n), out.data(),
                                             static_cast<int32_t>(n)),
              0);
    for (float s : out) {
      ASSERT_TRUE(std::isfinite(s));
      ASSERT_LE(std::fabs(s), 1.0f);
    }
  }
  // In place works too.
  std::vector<float> in_place(audio.begin(), audio.begin() + 16000);
  EXPECT_EQ(crispasr_enhance_audio_rnnoise(in_place.data(), 16000, in_place.data(), 16000), 0);
}

// Mean power in decibels relative to full scale, held at -120 for silence so that the logarithm
// stays finite.
double level_db(const float* samples, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return 10.0 * std::log10(std::max(sum / static_cast<double>(n), 1e-12));
}

using parlix::testing::word_errors;

TEST_F(SpeechLib, DenoisingLowersSteadyHissFromTheStartAndKeepsTheWords) {
  auto session = open_model();
  ASSERT_TRUE(session);
  for (const char* voice : {"slt", "rms"}) {
    auto audio = concat({silence(0.5), speech("the weather is nice today", voice), silence(0.5)});
    const auto hiss = sox_noise("whitenoise", "0.01", static_cast<double>(audio.size()) / 16000.0);
    // The loop below reads one hiss sample for each audio sample, so a shorter noise file must
    // stop the case here.
    ASSERT_GE(hiss.size(), audio.size());
    for (size_t i = 0; i < audio.size(); ++i) audio[i] += hiss[i];
    std::vector<float> out(audio.size());
    const auto n = static_cast<int32_t>(audio.size());
    ASSERT_EQ(crispasr_enhance_audio_rnnoise(audio.data(), n, out.data(), n), 0);
    // Already in the first tenth of a second, where the hiss is heard alone.
    EXPECT_LT(level_db(out.data(), 1600), level_db(audio.data(), 1600) - 10.0) << voice;
    // Samples 4000 to 6999, about 0.25 to 0.44 s, still lie in the leading half second of silence,
    // so this measures hiss without any speech. Together with the check above it shows that the
    // drop of 10 dB is there at once and lasts.
    EXPECT_LT(level_db(out.data() + 4000, 3000), level_db(audio.data() + 4000, 3000) - 10.0)
        << voice;
    // The recogniser is itself unsure of one word under hiss now and then.
    const auto t = transcribe(session.get(), out);
    ASSERT_TRUE(t);
    // Counts errors instead of comparing the text, which allows for the one uncertain word.
    EXPECT_LE(word_errors(t->words, {"the", "weather", "is", "nice", "today"}), 1u)
        << voice << ": " << joined(t->words);
  }
}

// Covers a missing input, a missing output, lengths that differ and negative lengths that agree;
// the last shows that comparing the two lengths is not enough.
TEST_F(SpeechLib, DenoisingRefusesBadArguments) {
  std::vector<float> a(100, 0.0f), b(100, 0.0f);
  struct Case {
    const float* in;
    int32_t n_in;
    float* out;
    int32_t n_out;
  };
  for (auto [in, n_in, out, n_out] :
       {Case{nullptr, 100, b.data(), 100}, Case{a.data(), 100, nullptr, 100},
        Case{a.data(), 100, b.data(), 99}, Case{a.data(), -1, b.data(), -1}}) {
    EXPECT_NE(crispasr_enhance_audio_rnnoise(in, n_in, out, n_out), 0);
  }
}

TEST(SpeechLibText, CapabilityListAndVersion) {
  // One line per backend: the name, a tab, its capabilities separated by commas, and a line break,
  // all of which count towards the length.
  const std::string expected = "parakeet\tbeam-search,internal-chunking,unbounded-input,no-term-hints\n";
  std::string buffer(8192, '\0');
  const int32_t n =
      crispasr_backend_caps_list_abi(buffer.data(), static_cast<int32_t>(buffer.size()));
  // The return value is the length of the text; the buffer is far larger, so the comparison below
  // takes its first n characters.
  ASSERT_EQ(n, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(buffer.substr(0, static_cast<size_t>(n)), expected);
  char small[8];
  // A buffer that is too small gives the needed length as a negative number, so a caller can
  // allocate that much and call again.
  EXPECT_EQ(crispasr_backend_caps_list_abi(small, sizeof small),
            -static_cast<int32_t>(expected.size()));
  // Exactly the length of the text is enough: no room for a terminating zero is asked for.
  EXPECT_EQ(crispasr_backend_caps_list_abi(buffer.data(), n), n);
  EXPECT_TRUE(std::string(crispasr_c_api_version()).starts_with("ca-0.8.49.1"));
  EXPECT_EQ(crispasr_metal_pipeline_cache_flush(), 0);
}

}  // namespace speech_lib_test
