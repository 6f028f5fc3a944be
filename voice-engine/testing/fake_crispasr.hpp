#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crispasr.h"

// A scriptable stand-in for the speech library in unit tests: every function of crispasr.h,
// answering from queues the test fills (the default answer when a queue is empty) and
// recording what it was called with. One process-wide instance, as the C API has no context.
namespace parlix::voice_engine::testing {

struct FakeWord {
  // Absent: the library returns a null text.
  std::optional<std::string> text;
  float p = 1.0f;
};

struct FakeSegment {
  std::optional<std::string> text;
  std::vector<FakeWord> words;
};

struct FakeOpen {
  bool ok = true;
  // crispasr_last_error_category after a failed open.
  std::int32_t category = 0;
  std::int32_t device = 0;
  // Absent: crispasr_session_backend returns null.
  std::optional<std::string> backend = "fake";
};

struct FakeTranscribe {
  bool ok = true;
  std::int32_t category = 0;
  std::vector<FakeSegment> segments;
  // (done, total) pairs given to the installed progress callback before returning.
  std::vector<std::pair<std::int32_t, std::int32_t>> progress;
};

struct FakeCrispasr {
  // ---- Answers: consumed front first -----------------------------------------------------
  std::string version = "ca-fake";
  std::deque<FakeOpen> opens;                // default: FakeOpen{}
  std::deque<std::int32_t> beam_answers;     // default: 0
  std::deque<std::int32_t> hotword_answers;  // default: 0
  // Default: the number of forms of the last taken text (0 for "").
  std::deque<std::int32_t> inserted_answers;
  std::deque<FakeTranscribe> transcribes;  // default: success without segments
  // A scripted negative answer is returned as is; otherwise `caps_text` is written, or minus
  // its size when the buffer is too small.
  std::deque<std::int32_t> caps_answers;
  std::string caps_text;
  // Default: copies the input to the output and returns 0.
  std::function<std::int32_t(const float* in, std::int32_t n_in, float* out, std::int32_t n_out)>
      rnnoise;
  std::int32_t metal_flush_answer = 0;
  bool vad_load_ok = true;
  // Absent: the segment calls return null.
  std::optional<std::vector<std::pair<float, float>>> vad_segments =
      std::vector<std::pair<float, float>>{};
  // Overrides the reported segment count.
  std::optional<std::int32_t> vad_segment_count;
  bool vad_detect_ok = true;
  bool vad_set_probs_ok = true;
  // Probabilities of the next detect calls; default: 0.0 for each complete window.
  std::deque<std::vector<float>> vad_probs;
  std::optional<std::int32_t> vad_prob_count;

  // ---- Record ----------------------------------------------------------------------------
  // Function names in call order, with the arguments that matter: "set_beam_size(1)".
  std::vector<std::string> calls;
  std::vector<crispasr_session_params> open_params;
  std::vector<std::optional<std::string>> open_backends;
  std::vector<std::string> open_paths;
  std::vector<std::optional<std::string>> languages;
  std::vector<std::pair<std::string, float>> hotwords_set;
  std::vector<std::int32_t> caps_sizes;
  std::vector<whisper_vad_params> vad_params;
  std::vector<whisper_vad_context_params> vad_context_params;
  std::vector<float> vad_probs_given;
  // Handles alive now; every test ends with all at 0.
  int live_sessions = 0;
  int live_results = 0;
  int live_vad_contexts = 0;
  int live_vad_segment_lists = 0;
  // Whether a progress callback was installed when each transcription ran.
  std::vector<bool> progress_installed;
  // The installed log hooks (kept across resets: a process installs them once).
  crispasr_log_callback ggml_hook = nullptr;
  crispasr_log_callback whisper_hook = nullptr;
};

FakeCrispasr& fake_crispasr();
// Back to the defaults, with an empty record; the log hooks stay.
void reset_fake_crispasr();
// A library log message through the hook installed with ggml_log_set.
void fake_log(std::int32_t level, const char* text);

}  // namespace parlix::voice_engine::testing
