#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crispasr.h"
#include "voice-protocol/msg.hpp"

// The only place the worker calls the speech library. Every library handle is owned by one
// record here and released exactly once; results are copied out and their handles released
// before the call returns. Everything but the log hook runs on the inference thread.
namespace parlix::voice_engine::crispasr {

inline constexpr std::string_view LOG_TARGET = "voice_engine::crispasr";

// The library's failure category: 1 Gpu, 2 Input, 3 Model, anything else Other(code).
struct ErrorCategory {
  enum class Kind { Gpu, Input, Model, Other };
  Kind kind = Kind::Other;
  // Set for Other only.
  std::int32_t code = 0;

  static ErrorCategory from_code(std::int32_t code);
  static ErrorCategory gpu() { return {Kind::Gpu, 0}; }
  static ErrorCategory input() { return {Kind::Input, 0}; }
  static ErrorCategory model() { return {Kind::Model, 0}; }
  static ErrorCategory other(std::int32_t code) { return {Kind::Other, code}; }
  // crispasr_last_error_category() of this thread.
  static ErrorCategory last();

  bool is_gpu() const { return kind == Kind::Gpu; }
  // "Gpu", "Input", "Model", "Other(7)".
  std::string debug_text() const;

  friend bool operator==(const ErrorCategory&, const ErrorCategory&) = default;
};

struct Word {
  // Trimmed of white space at both ends; may be empty.
  std::string text;
  float probability = 0.0f;

  friend bool operator==(const Word&, const Word&) = default;
};

struct SessionOutput {
  // One untrimmed text per library segment, in the library's order.
  std::vector<std::string> segments;
  // In segment order, then word order within a segment.
  std::vector<Word> words;
};

// Receives (samples done, total) during a transcription; negative library values arrive as 0.
using ProgressFn = std::function<void(std::uint32_t done, std::uint32_t total)>;

// Installs the library's log hooks and logs its version, once per process; safe from any
// thread (one caller runs it, the others wait).
void init_once();

// The library's log hook: assembles fragments into lines and logs each line at the level of
// the message that began it. Given to the library, never called by the worker itself.
void ggml_log_callback(std::int32_t level, const char* text, void* user_data) noexcept;

// The library's progress hook; `user_data` is the caller's ProgressFn or null.
void progress_callback(std::int32_t done, std::int32_t total, void* user_data) noexcept;

// One open library session. Moved, never copied; dropping it closes the session.
class Session {
 public:
  // No backend name lets the library choose the model family from the file. A zero byte in
  // the path or backend name is an Input failure.
  static std::expected<Session, ErrorCategory> open(std::string_view path,
                                                    std::optional<std::string_view> backend,
                                                    std::int32_t threads, bool gpu_allowed);

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  // The model family the library reports, "" when none.
  std::string backend_name() const;

  // 16 kHz mono samples; no language (null) lets the library decide. `progress` may be null.
  std::expected<SessionOutput, ErrorCategory> transcribe_with_progress(
      std::span<const float> samples, std::optional<std::string_view> language,
      const ProgressFn* progress);

  // For the calls made directly on the handle (device, beam size, hotwords). Null after the
  // session was moved from.
  crispasr_session* handle() const { return handle_.get(); }

 private:
  struct Closer {
    void operator()(crispasr_session* session) const;
  };
  explicit Session(crispasr_session* handle) : handle_(handle) {}

  std::unique_ptr<crispasr_session, Closer> handle_;
};

// Reads one library result while it is alive; the handle is freed when this goes away, which
// the binding does right after reading the words.
class TranscribeResult {
 public:
  explicit TranscribeResult(crispasr_result* result) : result_(result) {}
  TranscribeResult(const TranscribeResult&) = delete;
  TranscribeResult& operator=(const TranscribeResult&) = delete;

  std::vector<std::string> segments() const;
  std::vector<Word> words() const;

 private:
  struct Freer {
    void operator()(crispasr_result* result) const;
  };
  std::unique_ptr<crispasr_result, Freer> result_;
};

// One VAD segment in centiseconds.
struct VadSegment {
  float start = 0.0f;
  float end = 0.0f;

  friend bool operator==(const VadSegment&, const VadSegment&) = default;
};

// A library segment list, always freed when this goes away.
class VadSegments {
 public:
  explicit VadSegments(whisper_vad_segments* list) : list_(list) {}
  VadSegments(const VadSegments&) = delete;
  VadSegments& operator=(const VadSegments&) = delete;

  // The library's count, possibly negative.
  std::int32_t count() const;
  // The first `n` (start, end) pairs.
  std::vector<VadSegment> copy(std::int32_t n) const;

 private:
  struct Freer {
    void operator()(whisper_vad_segments* list) const;
  };
  std::unique_ptr<whisper_vad_segments, Freer> list_;
};

// One library VAD context. Moved, never copied; dropping it frees the context.
class VadContext {
 public:
  // Absent when the path holds a zero byte or the library refuses the file.
  static std::optional<VadContext> load(std::string_view path);

  VadContext(VadContext&&) noexcept = default;
  VadContext& operator=(VadContext&&) noexcept = default;

  // `params` are already clamped by the caller; edge padding is not used here. Absent when
  // the library fails or reports more segments than there are 512-sample windows.
  std::optional<std::vector<VadSegment>> segments(std::span<const float> samples,
                                                  const msg::SttVadParams& params);
  // As segments, over probabilities kept from the streaming detector; absent also when the
  // library refuses the probabilities.
  std::optional<std::vector<VadSegment>> segment_probs(std::span<const float> probabilities,
                                                       const msg::SttVadParams& params);
  // One speech probability per 512-sample window of `samples`; the context carries its state
  // from one call to the next.
  std::optional<std::vector<float>> detect_speech_continue(std::span<const float> samples);

 private:
  struct Freer {
    void operator()(whisper_vad_context* context) const;
  };
  explicit VadContext(whisper_vad_context* context) : context_(context) {}

  std::unique_ptr<whisper_vad_context, Freer> context_;
};

// The library's RNNoise entry, its result code unchanged; -1 without calling it when either
// buffer holds 2^31 samples or more.
std::int32_t enhance_rnnoise(std::span<const float> input, std::span<float> output);

// The backends the library offers and the verbs each supports, in the library's order; empty
// when the library fails or needs 1048576 bytes or more for the list.
std::vector<msg::BackendCaps> all_backend_caps();

// The capability text: one "<backend>\t<verb>,<verb>..." per line, CR before LF dropped,
// lines without a tab skipped, empty verbs dropped, nothing trimmed.
std::vector<msg::BackendCaps> parse_backend_caps(std::string_view text);

}  // namespace parlix::voice_engine::crispasr
