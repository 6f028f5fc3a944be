#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "voice-engine/crispasr.hpp"
#include "voice-protocol/msg.hpp"

// The worker's opened speech model and the pure steps around a recognition pass. Everything
// here runs on the inference thread (or, when validating a model, on the main thread of a
// process that does nothing else).
namespace parlix::voice_engine::stt {

inline constexpr std::string_view LOG_TARGET = "voice_engine::stt";

// The maximum the engine passes to check_input: the library counts samples in 32 bits.
inline constexpr std::uint64_t kMaxInputSamples = 2147483647;

inline constexpr std::string_view kEmptyBufferMessage =
    "Пустой аудиобуфер. Не удалось получить данные для распознавания.";
inline constexpr std::string_view kInvalidBufferMessage =
    "Некорректный аудиобуфер. Не удалось получить данные для распознавания.";
inline constexpr std::string_view kOnnxUnsupportedCode = "stt.model_onnx_unsupported";

struct SttLoadError {
  std::string message;
  // "stt.model_onnx_unsupported" or nothing.
  std::optional<std::string> code;

  // The message alone.
  const std::string& display() const { return message; }

  friend bool operator==(const SttLoadError&, const SttLoadError&) = default;
};

// A failed transcription: the GPU failed under a Metal session (the engine reopens the model
// on the CPU), or a message for the user.
struct ChunkError {
  enum class Kind { GpuFailure, Text };
  Kind kind = Kind::Text;
  std::string message;

  static ChunkError gpu_failure() { return {Kind::GpuFailure, {}}; }
  static ChunkError text(std::string message) { return {Kind::Text, std::move(message)}; }

  bool is_gpu_failure() const { return kind == Kind::GpuFailure; }
  std::string into_message() &&;

  friend bool operator==(const ChunkError&, const ChunkError&) = default;
};

// Why VAD segments cannot be used.
struct VadError {
  enum class Kind { Native, TooManySegments, BadBound, EmptyInterval, Unordered };
  Kind kind = Kind::Native;
  // The offending segment, for BadBound, EmptyInterval and Unordered.
  std::size_t index = 0;

  // "Native", "TooManySegments", "BadBound { index: 3 }".
  std::string debug_text() const;

  friend bool operator==(const VadError&, const VadError&) = default;
};

// [start, end) in 16 kHz samples.
struct SampleRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  std::uint64_t length() const { return end > start ? end - start : 0; }
  friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

namespace outcomes {
struct Speech {
  std::vector<float> samples;
  std::vector<SampleRange> ranges;
  // First speech start minus the padding to last speech end plus the padding.
  SampleRange span;
};
struct NoSpeech {};
struct Fallback {
  VadError error;
  std::vector<float> samples;
};
}  // namespace outcomes

struct VadOutcome {
  using Speech = outcomes::Speech;
  using NoSpeech = outcomes::NoSpeech;
  using Fallback = outcomes::Fallback;
  std::variant<Speech, NoSpeech, Fallback> value;
};

// The text of one transcription and its low-confidence candidates.
struct Transcript {
  std::string text;
  std::vector<crispasr::Word> candidates;
};

// One opened speech model; owned by the engine on the inference thread. Dropping it closes
// the session.
struct SttCtx {
  std::string model_path;
  // The model family the library reports ("nemotron", ...); "" when none.
  std::string backend;
  // The hint text last applied successfully; "" when none.
  std::string hotwords;
  crispasr::Session session;
  std::int32_t threads = 0;
  float boost = 4.0f;
  msg::SttDevice device = msg::SttDevice::Cpu;

  // Checks the model directory, finds its GGUF file and opens it, the GPU first unless the
  // provider is "cpu".
  static std::expected<SttCtx, SttLoadError> load(std::string_view model_dir,
                                                  const msg::SttTranscribeOptions& options);
  // One GPU failure of the GPU category is retried once on the CPU.
  static std::expected<SttCtx, std::string> open(std::string path, std::int32_t threads,
                                                 bool gpu_allowed, bool beam_search,
                                                 std::int32_t beam_size);
  // After a GPU failure: closes the session first, opens the same model on the CPU and
  // applies the old hints again.
  static std::expected<SttCtx, std::string> reopen_on_cpu(SttCtx ctx,
                                                          const msg::SttDecodeStrategy& strategy);

  // The hints of a pass, as sent in the options (forms separated by line feeds).
  void begin_pass(std::string_view hotwords_text, float boost);
  // Forms joined by ","; a refused text leaves the session without hints.
  void apply_hotwords(std::string text, float boost);

  // `progress` may be null.
  std::expected<Transcript, ChunkError> try_transcribe(std::span<const float> samples,
                                                       const msg::SttTranscribeOptions& options,
                                                       const crispasr::ProgressFn* progress);

  // Whether the model takes each form as a hint; absent when it takes no hints at all. Leaves
  // the last form set as the session's hints without touching `hotwords`.
  std::optional<std::vector<bool>> check_term_coverage(std::span<const std::string> forms);
};

struct VadCtx {
  static std::optional<std::vector<crispasr::VadSegment>> segments(
      crispasr::VadContext& context, std::span<const float> samples,
      const msg::SttVadParams& clamped);
};

// Decoding threads for load: `requested` when not 0, at most 16; else the processors the
// system reports minus one, within [2, 8], and 3 when it cannot tell (0).
std::int32_t load_threads(std::uint32_t requested, unsigned processors);
// The GPU is allowed unless the provider is exactly "cpu".
bool gpu_allowed(std::string_view provider);

// b within [1, 10], else 4 with a warning.
float pass_boost(float boost);
// The complaint about a buffer the library must not see, if any.
std::optional<std::string> check_input(std::span<const float> samples, std::uint64_t max);
// VAD segments (centiseconds) of `n` samples as sample ranges, checked.
std::expected<std::vector<SampleRange>, VadError> vad_ranges(
    std::span<const crispasr::VadSegment> segments, std::uint64_t n);
VadOutcome vad_outcome(std::vector<float> samples,
                       std::optional<std::vector<crispasr::VadSegment>> segments,
                       std::uint32_t edge_padding_ms);
// Non-empty words with 0 <= probability < 0.6, in order.
std::vector<crispasr::Word> low_confidence_words(std::vector<crispasr::Word> words);
// The 20 least confident words, in transcript order.
std::vector<std::string> cap_low_confidence(std::span<const crispasr::Word> candidates);
// Each segment trimmed, joined by one blank, empty ones included.
std::string join_segments(std::span<const std::string> segments);
// Consecutive chunks covering [start, end) exactly, each at most `max` samples, cut in the
// middle of a silence between speech ranges when one ends within `window` samples before
// the limit, with a tail of `tail` samples or fewer merged into the chunk before it.
std::vector<SampleRange> chunk_audio_ranges(std::uint64_t start, std::uint64_t end,
                                            std::span<const SampleRange> speech, std::uint64_t max,
                                            std::uint64_t window, std::uint64_t tail);

}  // namespace parlix::voice_engine::stt
