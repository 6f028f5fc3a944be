#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voice-engine/classify.hpp"
#include "voice-engine/crispasr.hpp"
#include "voice-engine/level.hpp"
#include "voice-engine/stt.hpp"
#include "voice-protocol/msg.hpp"

// The worker's voice engine: the one owner of the open speech model, the VAD context and the
// live session. Only the inference thread calls it; the cancel flag is the one value another
// thread (the socket thread) touches.
namespace parlix::voice_engine::engine {

inline constexpr std::string_view LOG_TARGET = "voice_engine::engine";

// Fewer samples than this are passed through unsuppressed.
inline constexpr std::size_t kMinEnhanceSamples = 256;

inline constexpr std::string_view kModelNotLoaded = "STT model not loaded";
inline constexpr std::string_view kNoLiveSession = "no live session";
inline constexpr std::string_view kInvalidSpeechRange = "invalid speech range";

// ---- Errors and results -----------------------------------------------------------------

// What a failed engine call tells the application.
struct EngineError {
  enum class Kind { Stt, Load, Cancelled };
  Kind kind = Kind::Stt;
  // The message of Stt.
  std::string message;
  // The load error of Load.
  stt::SttLoadError load;

  static EngineError stt(std::string message) { return {Kind::Stt, std::move(message), {}}; }
  static EngineError load_failed(stt::SttLoadError error) {
    return {Kind::Load, {}, std::move(error)};
  }
  static EngineError cancelled() { return {Kind::Cancelled, {}, {}}; }

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  // "STT: <message>", "STT: <load message>" or "cancelled".
  std::string display() const;
  // The load error's code ("stt.model_onnx_unsupported"); absent for every other error.
  std::optional<std::string> code() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

struct EngineStatus {
  // Absent while no model is open.
  std::optional<msg::SttRuntime> runtime;
  bool vad_loaded = false;

  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

// A timed piece of a transcript. Batch and live passes report none; the text is all they give.
struct SttSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text;

  friend bool operator==(const SttSegment&, const SttSegment&) = default;
};

struct PassOutput {
  std::string text;
  std::vector<SttSegment> segments;
  // At most 20, the least confident, in transcript order.
  std::vector<std::string> low_confidence;

  friend bool operator==(const PassOutput&, const PassOutput&) = default;
};

// One batch pass. The inference loop fills it from the preload configuration, with no
// high-band level and auto-level and post-platform off.
struct BatchJob {
  std::string model_path;
  msg::SttTranscribeOptions options;
  // 16 kHz mono.
  std::vector<float> samples;
  std::optional<std::string> vad_path;
  std::optional<float> high_band_db;
  bool auto_level = false;
  bool post_platform = false;
  bool chunk_long_audio = false;
  msg::EnhancementMode enhancement = msg::EnhancementMode::Off;
};

// Receives (processed, total) sample counts of a batch pass.
using ProgressSink = std::function<void(std::uint64_t processed, std::uint64_t total)>;
// Receives each text a live session emits, with its index from 0.
using SegmentSink = std::function<void(std::uint32_t index, std::string_view text)>;

// ---- Capture policy ---------------------------------------------------------------------

enum class AudioClass : std::uint8_t {
  Silent = 0,
  Quiet = 1,
  Room = 2,
  Noisy = 3,
  Narrowband = 4,
  Unknown = 5
};

// "silent", "quiet", "room", "noisy", "narrowband", "unknown".
std::string_view class_word(AudioClass audio_class);

struct CapturePolicy {
  AudioClass audio_class = AudioClass::Unknown;
  // Noise suppression on or off; absent while undecided.
  std::optional<bool> enhance;
  float gain = 1.0f;

  // No classification ran: suppression undecided, gain 1; the class means nothing.
  static CapturePolicy undecided() { return {AudioClass::Unknown, std::nullopt, 1.0f}; }
  bool decided() const { return enhance.has_value(); }

  friend bool operator==(const CapturePolicy&, const CapturePolicy&) = default;
};

// The class, suppression and gain a recording's window statistics call for.
CapturePolicy decision_for(const classify::WindowFeatures& features, msg::EnhancementMode mode,
                           bool auto_level, bool post_platform);

// The policy of a whole buffer: its 512-sample windows (a trailing part ignored), a window
// counting as speech when its middle falls inside one of the VAD segments (centiseconds).
CapturePolicy batch_decision(std::span<const float> samples,
                             std::span<const crispasr::VadSegment> segments,
                             std::optional<float> high_band_db, msg::EnhancementMode mode,
                             bool auto_level, bool post_platform);

// The chunks a long pass transcribes: the speech ranges padded by `edge_padding_ms`, merged
// where they touch, kept within [start, end), each at most 30 s; [start, end) cut into chunks
// when there is no speech range or nothing is left.
std::vector<stt::SampleRange> silence_stripped_ranges(std::uint64_t start, std::uint64_t end,
                                                      std::span<const stt::SampleRange> speech,
                                                      const msg::SttVadParams& clamped);

// Cancelled when the flag is set (acquire ordering).
std::expected<void, EngineError> check_cancel(const std::atomic<bool>& flag);

// Noise suppression that never fails: the input comes back when suppression is off, the
// buffer is too short, or the library fails (logged).
std::vector<float> enhance_best_effort(std::vector<float> samples, bool enabled);

// ---- Live session -----------------------------------------------------------------------

// Raw input kept before each new piece as context for noise suppression (40 ms).
inline constexpr std::size_t kEnhanceTail = 640;
// Classifier entries needed before the live capture policy is decided.
inline constexpr std::size_t kPolicyWindows = 16;
// Audio that must follow a speech range before it counts as finished (0.2 s).
inline constexpr std::uint64_t kRangeSettleSamples = 3200;
// A speech range still going on is given to the recogniser once it spans 1 s, and again after
// every 0.25 s of new audio, so that little is left to decode when it ends; shorter ones cost
// little to decode at their end.
inline constexpr std::uint64_t kRangeFeedFirstSamples = 16000;
inline constexpr std::uint64_t kRangeFeedSamples = 4096;

// The state of one live session, from live_begin until live_end, abort_live or unload.
struct LiveState {
  msg::SttTranscribeOptions options;
  // Classifier entries gathered until the policy is decided.
  classify::Windows windows;
  // Every processed sample that has left pending_audio, in order.
  std::vector<float> audio;
  // Processed samples not yet given to the VAD: fewer than 512 after a feed while it works.
  std::vector<float> pending_audio;
  // The last raw input samples, at most kEnhanceTail.
  std::vector<float> enhance_tail;
  // One VAD speech probability per 512-sample window of `audio`.
  std::vector<float> speech_probs;
  std::vector<std::string> segment_texts;
  std::vector<crispasr::Word> candidates;
  // Set by the inference loop from the first segment that carries one.
  std::optional<float> high_band_db;
  CapturePolicy policy = CapturePolicy::undecided();
  msg::SttVadParams vad_params;
  // Every sample of `audio` before this has been handed to transcription.
  std::uint64_t emitted_until = 0;
  // VAD speech ranges (counted from the session start) already handled.
  std::uint64_t ranges_done = 0;
  // The recogniser has decoded [fed_from, fed_until) of the range still going on; its text is
  // taken when the range ends, over a slice that begins with that one.
  std::uint64_t fed_from = 0;
  std::uint64_t fed_until = 0;
  level::Level level = level::Level::with_gain(16000, 1.0f);
  std::uint32_t next_index = 0;
  bool auto_level = false;
  bool post_platform = false;
  msg::EnhancementMode enhancement = msg::EnhancementMode::Off;
  // The VAD failed: from then on everything left is transcribed at the end.
  bool vad_failed = false;
};

// ---- The engine -------------------------------------------------------------------------

class VoiceEngine {
 public:
  // Nothing loaded, the cancel flag clear.
  VoiceEngine();
  VoiceEngine(const VoiceEngine&) = delete;
  VoiceEngine& operator=(const VoiceEngine&) = delete;

  // The flag the socket thread raises on Cancel; the engine reads and clears it.
  std::shared_ptr<std::atomic<bool>> cancel_flag() const { return cancel_; }

  // Opens the model when the path or reload key changed (or none is open), loads the VAD
  // model and logs the hint boost passes will use.
  std::expected<EngineStatus, EngineError> preload(const msg::PreloadRequest& request);
  // Closes the model and the VAD context, ends a live session, clears the cancel flag.
  void unload();
  EngineStatus status() const;

  // Opens or reopens the model; a failed load leaves none open and is tried again next time.
  std::expected<void, EngineError> ensure_stt_loaded(std::string_view model_path,
                                                     const msg::SttTranscribeOptions& options);
  // Loads, keeps or drops the VAD context for `path`; a model that does not load is logged
  // and the engine runs without VAD.
  void sync_vad(std::optional<std::string_view> path);
  // Whether the model takes each form as a hint; absent when it takes no hints at all.
  std::expected<std::optional<std::vector<bool>>, EngineError> check_term_coverage(
      std::span<const std::string> forms);

  std::expected<void, EngineError> check_cancel() const;
  void reset_cancel();
  // The library's non-zero result code, if any.
  std::expected<void, std::int32_t> flush_metal_pipeline_cache();

  // One slice. A GPU failure reopens the model on the CPU and retries the slice once; the CPU
  // model then stays until the next reload. `progress` may be null.
  std::expected<stt::Transcript, EngineError> transcribe_chunk(
      std::span<const float> samples, const msg::SttTranscribeOptions& options,
      const crispasr::ProgressFn* progress);

  // One batch pass: capture policy, suppression, level, VAD trimming, chunking of long speech
  // and progress through `sink`. Checks the cancel flag between its steps.
  std::expected<PassOutput, EngineError> process_with_progress(BatchJob job,
                                                               const ProgressSink& sink);

  // Starts a live session (replacing one already running). False when no VAD model is
  // available: nothing is started and the caller runs a batch pass instead.
  std::expected<bool, EngineError> live_begin(const msg::PreloadRequest& request);
  // Processes one piece and emits the text of every speech range that has finished. A failure
  // leaves the session for abort_live.
  std::expected<void, EngineError> live_feed(std::span<const float> samples,
                                             const SegmentSink& sink);
  // Transcribes what is left and ends the session with the text of all its segments. A
  // failure leaves the session for abort_live.
  std::expected<PassOutput, EngineError> live_end(const SegmentSink& sink);
  // Drops the live session, if any.
  void abort_live();

  // The running live session, if any.
  LiveState* live() { return live_ ? &*live_ : nullptr; }
  const LiveState* live() const { return live_ ? &*live_ : nullptr; }
  // Gives the live session the high-band level of a segment while it has none yet.
  void offer_live_high_band_db(std::optional<float> high_band_db);

  // The open model and what it was loaded for, for diagnostics and tests.
  const std::optional<stt::SttCtx>& model() const { return model_; }
  const std::optional<std::string>& loaded_model_path() const { return loaded_model_path_; }
  const std::optional<std::string>& vad_model_path() const { return vad_model_path_; }

 private:
  std::expected<void, EngineError> live_emit_due(const SegmentSink& sink, bool final);
  std::expected<void, EngineError> live_emit_tail(const SegmentSink& sink);
  // Gives the recogniser the audio of the range still going on, [start, end) of the live
  // audio, once enough of it is new.
  std::expected<void, EngineError> live_feed_growing(stt::SampleRange range);
  void live_vad_fail(std::string_view reason);
  // Transcribes live audio [from, to) and emits its text when it is not blank.
  std::expected<void, EngineError> live_transcribe_and_emit(std::uint64_t from, std::uint64_t to,
                                                            const SegmentSink& sink,
                                                            bool check_cancel_after);

  std::optional<stt::SttCtx> model_;
  std::optional<std::string> loaded_model_path_;
  std::optional<msg::SttReloadKey> loaded_reload_key_;
  std::optional<std::string> vad_model_path_;
  std::optional<LiveState> live_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::optional<crispasr::VadContext> vad_;
};

}  // namespace parlix::voice_engine::engine
