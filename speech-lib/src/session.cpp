// Sessions: one pocketsphinx decoder per session.
#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crispasr.h"
#include "decoder.hpp"
#include "internal.hpp"
#include "model_store.hpp"

static_assert(sizeof(crispasr_session_params) == 48, "the version 2 record is 48 bytes");

namespace parlix::speech_lib {
namespace {

struct DecoderDeleter {
  void operator()(ps_decoder_t* ps) const { ps_free(ps); }
};
using Decoder = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

struct ConfigDeleter {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
using Config = std::unique_ptr<cmd_ln_t, ConfigDeleter>;

constexpr int32_t kMaxBeamSize = 16;
constexpr size_t kBlockSamples = 2048;  // 128 ms per decoding step
constexpr size_t kMaxHotwordBytes = 64 * 1024;
// pocketsphinx's speech detector keeps the 0.2 s before speech starts (-vad_prespeech 20).
constexpr size_t kPreSpeechSamples = 3200;

// How far each beam size widens pocketsphinx's beams, in powers of ten: the search beams
// (beam, pbeam, lpbeam, fwdflatbeam) and the word beams (wbeam, lponlybeam, fwdflatwbeam).
// Sizes 1 to 4 (every decode speed) are pocketsphinx's own configuration: on read speech no
// wider setting found more words right within 1.1 times its time, and narrower ones lose words
// quickly (a hundredth already misses words of flite phrases under hiss). Larger sizes widen.
struct BeamShift {
  int search;
  int word;
};
BeamShift beam_shift(int32_t beam_size) {
  const int steps = std::max(0, beam_size - 4);
  return {3 * steps, 2 * steps};
}

std::string beam_value(const char* mantissa, int base_exponent, int shift) {
  return std::string(mantissa) + "e-" + std::to_string(base_exponent + shift);
}

Decoder make_decoder(const ModelFiles& files, int32_t beam_size) {
  Config config(decoder_config(files, beam_size));
  if (!config) return nullptr;
  return Decoder(ps_init(config.get()));
}

bool is_filler(std::string_view word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.starts_with("++");
}

// "word(2)" names the second pronunciation of "word".
std::string base_word(std::string_view word) {
  if (word.size() > 3 && word.back() == ')') {
    const auto open = word.rfind('(');
    if (open != std::string_view::npos && open > 0) return std::string(word.substr(0, open));
  }
  return std::string(word);
}

int16_t to_int16(float sample) {
  if (!std::isfinite(sample)) return 0;
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<int16_t>(std::lrint(scaled));
}

bool valid_utf8_without_controls(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xe0) == 0xc0 && c >= 0xc2) {
      extra = 1;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
    } else if ((c & 0xf8) == 0xf0 && c <= 0xf4) {
      extra = 3;
    } else {
      return false;
    }
    if (extra > 0 && i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool gpu_switch_on() {
  return env_flag(kFakeGpu) || env_flag(kGpuOpenFailure) || env_flag(kGpuComputeFailure);
}

void fail(int32_t category, const std::string& message) {
  set_error_category(category);
  log_message(LogLevel::Error, message + "\n");
}

}  // namespace

struct Segment {
  std::string text;
  std::vector<std::string> words;
  std::vector<float> probabilities;
};

// An utterance ends after 0.3 s without speech (pocketsphinx waits 0.5 s): the words of an
// ended utterance get the second pass, and dictation pauses are short. On read and synthetic
// speech this finds as many words right as the longer wait.
constexpr const char* kPostSpeechFrames = "30";

cmd_ln_t* decoder_config(const ModelFiles& files, int32_t beam_size) {
  // pocketsphinx's defaults, as ps_args() lists them: beam and pbeam 1e-48, wbeam,
  // lponlybeam and fwdflatwbeam 7e-29, lpbeam 1e-40, fwdflatbeam 1e-64.
  const std::string hmm = files.hmm.string();
  const std::string dict = files.dict.string();
  const std::string lm = files.lm.string();
  const BeamShift shift = beam_shift(beam_size);
  const std::string beam = beam_value("1", 48, shift.search);
  const std::string wbeam = beam_value("7", 29, shift.word);
  const std::string lpbeam = beam_value("1", 40, shift.search);
  const std::string fwdflatbeam = beam_value("1", 64, shift.search);
  // cmd_ln_init copies the texts.
  return cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-lm",
                     lm.c_str(), "-beam", beam.c_str(), "-pbeam", beam.c_str(), "-wbeam",
                     wbeam.c_str(), "-lpbeam", lpbeam.c_str(), "-lponlybeam", wbeam.c_str(),
                     "-fwdflatbeam", fwdflatbeam.c_str(), "-fwdflatwbeam", wbeam.c_str(),
                     "-bestpath", "yes", "-vad_postspeech", kPostSpeechFrames, nullptr);
}

}  // namespace parlix::speech_lib

using namespace parlix::speech_lib;

// Used by one thread at a time (the worker's inference thread).
struct crispasr_session {
  std::string model_path;
  ModelFiles files;
  int32_t device = 0;
  int32_t beam_size = 1;
  int32_t decoder_beam_size = 1;
  Decoder decoder;
  int32_t hotwords_inserted = 0;
  std::vector<std::string> hotword_forms;
  crispasr_progress_callback progress = nullptr;
  void* progress_user_data = nullptr;
  // The decode the last transcription left running: a transcription whose samples begin
  // with these, under the same utterance limit, goes on from where it stopped.
  struct Run {
    bool valid = false;
    // An utterance was started and not ended (the decoder must end it before a restart).
    bool utterance_open = false;
    // The decoder heard speech in the open utterance.
    bool in_utterance = false;
    size_t utterance_samples = 0;
    int32_t chunk_ms = 0;
    std::vector<int16_t> samples;
    // The utterances ended so far.
    std::vector<Segment> segments;
  } run;
};

struct crispasr_result {
  std::vector<Segment> segments;
};

namespace {

void append_word(Segment& segment, const char* raw, double p) {
  if (raw == nullptr || is_filler(raw)) return;
  segment.words.push_back(base_word(raw));
  segment.probabilities.push_back(std::isfinite(p) ? static_cast<float>(std::clamp(p, 0.0, 1.0))
                                                   : 0.0f);
}

void append_segment(Segment segment, std::vector<Segment>& segments) {
  if (segment.words.empty()) return;
  for (const auto& word : segment.words) {
    if (!segment.text.empty()) segment.text += ' ';
    segment.text += word;
  }
  segments.push_back(std::move(segment));
}

// The words of the utterance still open, without ending it, so that more audio can follow:
// the first pass's best path so far, as pocketsphinx gives partial results. Its word lattice
// is no way to read them: built before the utterance ends, it takes the backpointers of the
// last frame up to an index pocketsphinx writes only at the end, so past the first 256 frames
// it reads memory never written and brought the worker down at a dictation's stop. Ending the
// utterance would add the second pass, which needs the whole utterance. The first pass gives
// no posteriors, so these words carry none (probability 1): only ended utterances are judged.
void read_open_utterance(ps_decoder_t* ps, std::vector<Segment>& segments) {
  if (ps_get_n_frames(ps) <= 0) return;
  Segment segment;
  for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg))
    append_word(segment, ps_seg_word(seg), 1.0);
  append_segment(std::move(segment), segments);
}

// Ends the current utterance and appends its words, if any, as a segment.
bool finish_utterance(ps_decoder_t* ps, std::vector<Segment>& segments) {
  if (ps_end_utt(ps) < 0) return false;
  logmath_t* lmath = ps_get_logmath(ps);
  Segment segment;
  for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
    int32 ascr = 0, lscr = 0, lback = 0;
    const int32 logp = ps_seg_prob(seg, &ascr, &lscr, &lback);
    append_word(segment, ps_seg_word(seg), logmath_exp(lmath, logp));
  }
  append_segment(std::move(segment), segments);
  return true;
}

bool language_supported(const char* language) {
  if (language == nullptr) return true;
  const std::string_view lang(language);
  return lang.empty() || lang == "auto" || lang == "en" || lang.starts_with("en-") ||
         lang.starts_with("en_");
}

crispasr_session* open_session(const char* path, const char* backend,
                               const crispasr_session_params* params) {
  route_engine_logging();
  if (env_flag(kHangOpen)) hang_forever();
  if (path == nullptr || path[0] == '\0') {
    fail(CRISPASR_ERROR_INPUT, "session open: no model path");
    return nullptr;
  }
  if (params != nullptr && params->version != CRISPASR_SESSION_PARAMS_VERSION) {
    fail(CRISPASR_ERROR_INPUT, "session open: parameter record version " +
                                   std::to_string(params->version) + " is not supported");
    return nullptr;
  }
  if (backend != nullptr && std::string_view(backend) != kArchitecture) {
    fail(CRISPASR_ERROR_MODEL, std::string("model ") + path + ": backend '" + backend +
                                   "' is not available; this build of the speech library runs "
                                   "only pocketsphinx models (backend 'parakeet')");
    return nullptr;
  }
  const bool use_gpu = params != nullptr && params->use_gpu == 1;
  int32_t device = 0;
  if (use_gpu) {
    if (env_flag(kGpuOpenFailure)) {
      fail(CRISPASR_ERROR_GPU, std::string("model ") + path + ": GPU initialisation failed");
      return nullptr;
    }
    if (env_flag(kGpuInitFallback)) {
      log_message(LogLevel::Warn,
                  std::string("model ") + path + ": GPU initialisation failed; running on CPU\n");
    } else if (gpu_switch_on()) {
      device = 1;
    }
  }

  auto files = prepare_model(path);
  if (!files) {
    fail(CRISPASR_ERROR_MODEL, std::string("model ") + path + ": " + files.error());
    return nullptr;
  }
  auto session = std::make_unique<crispasr_session>();
  session->model_path = path;
  session->files = std::move(*files);
  session->device = device;
  session->decoder = make_decoder(session->files, session->beam_size);
  if (!session->decoder) {
    fail(CRISPASR_ERROR_MODEL,
         std::string("model ") + path + ": pocketsphinx could not load the unpacked model");
    return nullptr;
  }
  log_message(LogLevel::Info, std::string("model ") + path + ": pocketsphinx session on " +
                                  (device == 1 ? "GPU" : "CPU") + "\n");
  return session.release();
}

int32_t set_hotwords(crispasr_session* session, const char* hotwords, float boost) {
  (void)boost;  // the n-gram search takes no per-word boost; the forms are only checked
  if (session == nullptr || hotwords == nullptr) return -1;
  route_engine_logging();
  const std::string_view text(hotwords);
  if (text.size() > kMaxHotwordBytes || !valid_utf8_without_controls(text)) return -3;
  session->hotword_forms.clear();
  session->hotwords_inserted = 0;
  if (text.empty()) return 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const auto form =
        trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    bool known = !form.empty();
    size_t pos = 0;
    while (known && pos < form.size()) {
      const size_t begin = form.find_first_not_of(" \t", pos);
      if (begin == std::string_view::npos) break;
      size_t end = form.find_first_of(" \t", begin);
      if (end == std::string_view::npos) end = form.size();
      std::string word(form.substr(begin, end - begin));
      std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) {
        return static_cast<char>(c < 0x80 ? std::tolower(c) : c);
      });
      char* phones = ps_lookup_word(session->decoder.get(), word.c_str());
      known = phones != nullptr;
      ckd_free(phones);
      pos = end;
    }
    if (known) {
      ++session->hotwords_inserted;
      session->hotword_forms.emplace_back(form);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return 0;
}

crispasr_result* transcribe(crispasr_session* session, const float* samples, int32_t n_samples,
                            int32_t chunk_ms, int32_t overlap_ms, const char* language) {
  (void)overlap_ms;  // utterances are cut at silences, so nothing needs to overlap
  route_engine_logging();
  if (session == nullptr || n_samples < 0 || (samples == nullptr && n_samples > 0)) {
    set_error_category(CRISPASR_ERROR_INPUT);
    return nullptr;
  }
  if (!language_supported(language)) {
    fail(CRISPASR_ERROR_INPUT,
         std::string("transcription: language '") + language + "' is not supported by this model");
    return nullptr;
  }
  if (env_flag(kHangCall)) hang_forever();
  if (session->device == 1 && env_flag(kGpuComputeFailure)) {
    fail(CRISPASR_ERROR_GPU, "transcription: GPU compute failed");
    return nullptr;
  }
  auto& run = session->run;
  if (session->decoder_beam_size != session->beam_size) {
    // A new beam needs a new search; pocketsphinx fixes its beams when the decoder is made.
    run = {};
    Decoder decoder = make_decoder(session->files, session->beam_size);
    if (!decoder) {
      fail(CRISPASR_ERROR_MODEL, "transcription: pocketsphinx could not rebuild the decoder");
      return nullptr;
    }
    session->decoder = std::move(decoder);
    session->decoder_beam_size = session->beam_size;
  }

  ps_decoder_t* ps = session->decoder.get();
  const auto total = static_cast<size_t>(n_samples);
  std::vector<int16_t> pcm(total);
  for (size_t i = 0; i < total; ++i) pcm[i] = to_int16(samples[i]);
  // The same 16-bit samples decode the same, so they are what a continuation is checked on.
  const bool resume = run.valid && run.chunk_ms == chunk_ms && total >= run.samples.size() &&
                      std::equal(run.samples.begin(), run.samples.end(), pcm.begin());
  const size_t start = resume ? run.samples.size() : 0;
  run.valid = false;
  if (!resume) {
    if (run.utterance_open) {
      // What is left of the previous audio is not wanted; its words are dropped.
      run.utterance_open = false;
      ps_end_utt(ps);
    }
    run.segments.clear();
    run.in_utterance = false;
    run.utterance_samples = 0;
    run.chunk_ms = chunk_ms;
    if (ps_start_utt(ps) < 0) {
      fail(CRISPASR_ERROR_INTERNAL, "transcription: pocketsphinx could not start an utterance");
      return nullptr;
    }
    run.utterance_open = true;
  }
  run.samples = std::move(pcm);
  const auto failed = [&](const char* message) -> crispasr_result* {
    if (run.utterance_open) ps_end_utt(ps);
    run = {};
    fail(CRISPASR_ERROR_INTERNAL, message);
    return nullptr;
  };

  // chunk_ms 0 (or less): utterances end only at silences, however long they run.
  const size_t max_utterance =
      chunk_ms > 0 ? std::max<size_t>(static_cast<size_t>(chunk_ms) * 16, kBlockSamples) : 0;
  // Utterances end only at whole blocks counted from the first sample, so a decode that goes
  // on over more samples takes the same decisions as one over all of them at once.
  for (size_t done = start; done < total;) {
    const size_t n = std::min(kBlockSamples - done % kBlockSamples, total - done);
    if (ps_process_raw(ps, run.samples.data() + done, n, FALSE, FALSE) < 0) {
      return failed("transcription: pocketsphinx failed to decode");
    }
    done += n;
    run.utterance_samples += n;
    if (done % kBlockSamples == 0) {
      const bool speech = ps_get_in_speech(ps) != 0;
      if (speech) run.in_utterance = true;
      const bool too_long = max_utterance != 0 && run.utterance_samples >= max_utterance;
      const bool silence = run.in_utterance && !speech;
      if (silence || too_long) {
        run.utterance_open = false;
        if (!finish_utterance(ps, run.segments) || ps_start_utt(ps) < 0) {
          return failed("transcription: pocketsphinx could not end an utterance");
        }
        run.utterance_open = true;
        run.in_utterance = false;
        run.utterance_samples = 0;
        // The detector needs a few frames to hear speech begin, and starting an utterance
        // forgets the ones it held: speech that began in the block just cut would lose its
        // onset ("my brother" heard as "i brother"). The new utterance hears the cut's last
        // 0.2 s again; the detector judged them silence, so no word is heard twice. A cut
        // inside speech (the utterance limit) gets nothing again, it would repeat words.
        if (silence) {
          const size_t lead = std::min(kPreSpeechSamples, done);
          if (ps_process_raw(ps, run.samples.data() + done - lead, lead, FALSE, FALSE) < 0) {
            return failed("transcription: pocketsphinx failed to decode");
          }
        }
      }
    }
    if (done < total && session->progress != nullptr) {
      session->progress(static_cast<int32_t>(done), n_samples, session->progress_user_data);
    }
  }
  auto result = std::make_unique<crispasr_result>();
  result->segments = run.segments;
  read_open_utterance(ps, result->segments);
  run.valid = true;
  if (session->progress != nullptr) {
    session->progress(n_samples, n_samples, session->progress_user_data);
  }
  return result.release();
}

}  // namespace

extern "C" {

crispasr_session* crispasr_session_open_with_params(const char* path, const char* backend,
                                                    const crispasr_session_params* params) {
  return guarded("session open", static_cast<crispasr_session*>(nullptr),
                 [&] { return open_session(path, backend, params); });
}

void crispasr_session_close(crispasr_session* session) { delete session; }

const char* crispasr_session_backend(const crispasr_session* session) {
  return session == nullptr ? nullptr : kArchitecture;
}

int32_t crispasr_session_device(const crispasr_session* session) {
  return session == nullptr ? 0 : session->device;
}

int32_t crispasr_session_set_beam_size(crispasr_session* session, int32_t beam_size) {
  if (session == nullptr) return -1;
  if (beam_size < 1 || beam_size > kMaxBeamSize) return 1;
  session->beam_size = beam_size;
  return 0;
}

int32_t crispasr_session_set_hotwords(crispasr_session* session, const char* hotwords,
                                      float boost) {
  return guarded("hotwords", int32_t{-1}, [&] { return set_hotwords(session, hotwords, boost); });
}

int32_t crispasr_session_hotwords_inserted(const crispasr_session* session) {
  return session == nullptr ? 0 : session->hotwords_inserted;
}

void crispasr_session_set_progress_callback(crispasr_session* session,
                                            crispasr_progress_callback callback, void* user_data) {
  if (session == nullptr) return;
  session->progress = callback;
  session->progress_user_data = user_data;
}

crispasr_result* crispasr_session_transcribe_chunked_lang(crispasr_session* session,
                                                          const float* samples, int32_t n_samples,
                                                          int32_t chunk_ms, int32_t overlap_ms,
                                                          const char* language) {
  try {
    return transcribe(session, samples, n_samples, chunk_ms, overlap_ms, language);
  } catch (const std::exception& e) {
    note_exception("transcription", e);
    // The decoder may be left inside an utterance; the next transcription starts afresh.
    if (session != nullptr) {
      session->decoder_beam_size = 0;
      session->run = {};
    }
    return nullptr;
  }
}

int32_t crispasr_session_result_n_segments(const crispasr_result* result) {
  return result == nullptr ? 0 : static_cast<int32_t>(result->segments.size());
}

const char* crispasr_session_result_segment_text(const crispasr_result* result, int32_t segment) {
  if (result == nullptr || segment < 0 || static_cast<size_t>(segment) >= result->segments.size()) {
    return nullptr;
  }
  return result->segments[static_cast<size_t>(segment)].text.c_str();
}

int32_t crispasr_session_result_n_words(const crispasr_result* result, int32_t segment) {
  if (result == nullptr || segment < 0 || static_cast<size_t>(segment) >= result->segments.size()) {
    return 0;
  }
  return static_cast<int32_t>(result->segments[static_cast<size_t>(segment)].words.size());
}

const char* crispasr_session_result_word_text(const crispasr_result* result, int32_t segment,
                                              int32_t word) {
  if (result == nullptr || segment < 0 || static_cast<size_t>(segment) >= result->segments.size()) {
    return nullptr;
  }
  const auto& words = result->segments[static_cast<size_t>(segment)].words;
  if (word < 0 || static_cast<size_t>(word) >= words.size()) return nullptr;
  return words[static_cast<size_t>(word)].c_str();
}

float crispasr_session_result_word_p(const crispasr_result* result, int32_t segment, int32_t word) {
  if (result == nullptr || segment < 0 || static_cast<size_t>(segment) >= result->segments.size()) {
    return 0.0f;
  }
  const auto& p = result->segments[static_cast<size_t>(segment)].probabilities;
  if (word < 0 || static_cast<size_t>(word) >= p.size()) return 0.0f;
  return p[static_cast<size_t>(word)];
}

void crispasr_session_result_free(crispasr_result* result) { delete result; }

}  // extern "C"
