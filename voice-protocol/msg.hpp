#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "worker-channel/envelope.hpp"
#include "worker-channel/frame.hpp"
#include "worker-channel/liveness.hpp"

// The messages between the application and the speech worker. The application writes
// requests and reads replies and events; the worker does the reverse. JSON keys are snake
// case; a variant without fields is the string of its name ("End"), one with fields or one
// record is an object with exactly one member ({"Begin":{...}}).
namespace parlix::msg {

// One alternative of a tagged record; `value` holds it.
template <class... Ts>
struct Tagged {
  std::variant<Ts...> value;

  Tagged() = default;
  template <class T>
  requires(std::is_same_v<std::remove_cvref_t<T>, Ts> || ...) Tagged(T&& alternative)
      : value(std::forward<T>(alternative)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const Tagged&, const Tagged&) = default;
};

// ---- Requests ---------------------------------------------------------------------------

enum class PcmKind : std::uint8_t { Pcm };
enum class PcmEncoding : std::uint8_t { F32Le };

// A block of 32-bit float little-endian samples.
struct PcmDescriptor {
  PcmKind kind = PcmKind::Pcm;
  PcmEncoding encoding = PcmEncoding::F32Le;
  // 4 times the product of `shape`.
  std::uint64_t byte_len = 0;
  std::vector<std::uint64_t> shape;

  // The descriptor of a block of that shape, or "shape overflow" / "byte_len overflow".
  static std::expected<PcmDescriptor, std::string> checked(std::vector<std::uint64_t> shape);

  friend bool operator==(const PcmDescriptor&, const PcmDescriptor&) = default;
};

// Noise suppression: never, always, or when the audio classification asks for it.
enum class EnhancementMode : std::uint8_t { Off = 0, On = 1, Auto = 2 };

// "Off", "On", "Auto".
std::string_view debug_text(EnhancementMode mode);

struct SttVadParams {
  float threshold = 0.35f;
  std::uint32_t min_speech_ms = 80;
  std::uint32_t min_silence_ms = 500;
  std::uint32_t edge_padding_ms = 300;

  // threshold: not finite → 0.35, else 0.05..0.95; min_speech_ms ≤ 2000, min_silence_ms ≤
  // 3000, edge_padding_ms ≤ 2000.
  SttVadParams clamped() const;

  friend bool operator==(const SttVadParams&, const SttVadParams&) = default;
};

namespace strategies {
struct Greedy {
  friend bool operator==(const Greedy&, const Greedy&) = default;
};
struct BeamSearch {
  std::int32_t beam_size = 1;
  friend bool operator==(const BeamSearch&, const BeamSearch&) = default;
};
}  // namespace strategies

struct SttDecodeStrategy : Tagged<strategies::Greedy, strategies::BeamSearch> {
  using Greedy = strategies::Greedy;
  using BeamSearch = strategies::BeamSearch;
  using Tagged::Tagged;
};

// The part of the options whose change makes the worker reopen the model.
struct SttReloadKey {
  std::string provider;
  // Absent for an absent, empty or exactly "auto" language.
  std::optional<std::string> language;
  std::uint32_t threads = 0;
  std::int32_t whisper_tail_paddings = 0;
  float blank_penalty = 0.0f;

  friend bool operator==(const SttReloadKey&, const SttReloadKey&) = default;
};

// Decoding options; a default-made value is the options' default.
struct SttTranscribeOptions {
  std::uint32_t threads = 0;
  SttDecodeStrategy decode_strategy;
  std::optional<std::string> language;
  std::int32_t whisper_tail_paddings = -1;
  float blank_penalty = 0.0f;
  std::string provider = "cpu";
  // Term hints: forms separated by line feeds (build_inline_hotwords).
  std::string hotwords;
  float hotwords_boost = 4.0f;
  SttVadParams vad;

  SttReloadKey reload_key() const;

  friend bool operator==(const SttTranscribeOptions&, const SttTranscribeOptions&) = default;
};

// The model and processing configuration that a Preload loads and later passes use.
struct PreloadRequest {
  std::string model_path;
  std::optional<std::string> vad_path;
  EnhancementMode enhancement = EnhancementMode::Off;
  bool auto_level = false;
  bool post_platform = false;
  SttTranscribeOptions options;
  bool chunk_long_audio = false;

  friend bool operator==(const PreloadRequest&, const PreloadRequest&) = default;
};

namespace requests {
struct Begin {
  std::uint64_t session_id = 0;
  // "live_pipeline", "segmented_replay", or any other text for a batch pass ("pipeline").
  std::string operation;
  friend bool operator==(const Begin&, const Begin&) = default;
};
// The samples travel as the envelope's payload.
struct Segment {
  std::uint32_t index = 0;
  PcmDescriptor audio;
  std::optional<float> high_band_db;
  friend bool operator==(const Segment&, const Segment&) = default;
};
struct End {
  friend bool operator==(const End&, const End&) = default;
};
struct Cancel {
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Preload {
  PreloadRequest request;
  friend bool operator==(const Preload&, const Preload&) = default;
};
struct CheckTermCoverage {
  std::vector<std::string> forms;
  friend bool operator==(const CheckTermCoverage&, const CheckTermCoverage&) = default;
};
struct EnhanceClip {
  std::string input;
  std::string output;
  std::optional<float> input_gain;
  bool enhance = true;
  friend bool operator==(const EnhanceClip&, const EnhanceClip&) = default;
};
struct Unload {
  friend bool operator==(const Unload&, const Unload&) = default;
};
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
}  // namespace requests

struct Request : Tagged<requests::Begin, requests::Segment, requests::End, requests::Cancel,
                        requests::Preload, requests::CheckTermCoverage, requests::EnhanceClip,
                        requests::Unload, requests::Shutdown> {
  using Begin = requests::Begin;
  using Segment = requests::Segment;
  using End = requests::End;
  using Cancel = requests::Cancel;
  using Preload = requests::Preload;
  using CheckTermCoverage = requests::CheckTermCoverage;
  using EnhanceClip = requests::EnhanceClip;
  using Unload = requests::Unload;
  using Shutdown = requests::Shutdown;
  using Tagged::Tagged;
};

// Compact JSON in field order, every field written, absent optionals as null. Fails only on
// a text that is not valid UTF-8.
json::Result<std::string> write_request(const Request& request);
// Strict: unknown keys skipped, a missing required key, a wrong type, an unknown variant or a
// bare string for a variant with fields is an error.
json::Result<Request> read_request(const json::Value& value);

// The options alone, for the model validation argument {"model_path", "options"}.
json::OrderedValue stt_transcribe_options_json(const SttTranscribeOptions& options);
json::Result<SttTranscribeOptions> read_stt_transcribe_options(const json::Value& value);

// "beam_search" (exactly) gives BeamSearch with the beam size brought into 1..4; any other
// name gives Greedy.
SttDecodeStrategy parse_decode_strategy(std::string_view name, std::int32_t beam_size);

// The text without Unicode White_Space at either end.
using json::trim_white_space;

// True when the form holds NUL, a line feed, a carriage return, a comma or a caret.
bool form_is_rejected(std::string_view form);

// Bytes the text takes inside a JSON string as the writer escapes it (quotes not counted).
std::size_t json_escaped_size(std::string_view text);

// One term-dictionary entry: its display form, then the forms heard for it.
struct TermForms {
  std::string_view display;
  std::span<const std::string> heard_forms;
};

// The hints text is kept to this many bytes as it stands inside the request's JSON (escapes
// counted), far under the metadata limit of a frame and under the kernel's limit on one
// command-line argument, so that no term dictionary can make a Preload or the model
// validation command unsendable.
inline constexpr std::size_t HOTWORDS_BUDGET_BYTES = 64 * 1024;

struct InlineHotwords {
  // Kept forms joined by line feeds.
  std::string text;
  // Forms refused by form_is_rejected (each occurrence counted).
  std::size_t refused = 0;
  // Distinct acceptable forms left out because the budget was reached.
  std::size_t left_out = 0;
};

// Each entry's display form, then its heard forms, trimmed; empty forms and exact duplicates
// skipped, rejected forms skipped and counted. Forms are taken in order until the next one
// would pass `budget_bytes`; from there on nothing more is added and the rest are counted as
// left out.
InlineHotwords build_inline_hotwords(std::span<const TermForms> entries,
                                     std::size_t budget_bytes = HOTWORDS_BUDGET_BYTES);

struct FilteredForms {
  // Kept lines joined by ",".
  std::string text;
  std::size_t refused = 0;
};

// Worker side: the hints text as the speech library takes it.
FilteredForms filter_forms(std::string_view hotwords);

// Samples as 32-bit float little-endian payload bytes, and back; nullopt unless the length
// is a multiple of 4.
worker_channel::frame::Bytes f32le_bytes(std::span<const float> samples);
std::optional<std::vector<float>> f32le_samples(std::span<const std::uint8_t> bytes);
// Appends the payload's samples; false (and nothing appended) unless the length is a multiple
// of 4.
bool append_f32le_samples(std::span<const std::uint8_t> bytes, std::vector<float>& out);

// The samples' own bytes as a payload, without a copy: this host stores floats as 32-bit
// little-endian IEEE values, which is the wire format.
inline std::span<const std::uint8_t> f32le_view(std::span<const float> samples) {
  static_assert(std::endian::native == std::endian::little && sizeof(float) == 4);
  return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()};
}

// ---- Replies, events and liveness notices --------------------------------------------------

enum class SttDevice : std::uint8_t { Metal = 0, Cpu = 1 };

// The speech library's version label, also the pin of the GPU pipeline cache.
inline constexpr std::string_view CRISPASR_VERSION = "ca-0.8.49.1";

struct SttRuntime {
  std::string engine;
  SttDevice device = SttDevice::Cpu;
  // Model family the speech library reports; may be empty.
  std::string backend;

  // engine "CrispASR ca-0.8.49.1".
  static SttRuntime crispasr(SttDevice device, std::string backend);

  friend bool operator==(const SttRuntime&, const SttRuntime&) = default;
};

struct BackendCaps {
  std::string backend;
  std::vector<std::string> verbs;

  // Byte-for-byte equal entry in `verbs`.
  bool has_verb(std::string_view verb) const;

  friend bool operator==(const BackendCaps&, const BackendCaps&) = default;
};

enum class VoiceStage : std::uint32_t {
  Idle = 0,
  Preloading = 1,
  Enhancing = 2,
  Decoding = 3,
  Done = 4
};

// A shared stage value as heartbeats report it: anything outside 0..4 is Idle.
VoiceStage voice_stage_from_raw(std::uint32_t raw);

// Samples of the current batch pass transcribed so far, out of `total`.
struct TranscribeProgress {
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  friend bool operator==(const TranscribeProgress&, const TranscribeProgress&) = default;
};

namespace responses {
struct Accepted {
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct SegmentAccepted {
  friend bool operator==(const SegmentAccepted&, const SegmentAccepted&) = default;
};
struct PreloadCompleted {
  SttRuntime runtime;
  std::vector<BackendCaps> caps;
  friend bool operator==(const PreloadCompleted&, const PreloadCompleted&) = default;
};
struct Enhanced {
  std::uint64_t samples = 0;
  friend bool operator==(const Enhanced&, const Enhanced&) = default;
};
struct UnloadCompleted {
  friend bool operator==(const UnloadCompleted&, const UnloadCompleted&) = default;
};
struct TermCoverageChecked {
  bool supported = false;
  std::vector<bool> inserted;
  friend bool operator==(const TermCoverageChecked&, const TermCoverageChecked&) = default;
};
struct ShutdownAccepted {
  friend bool operator==(const ShutdownAccepted&, const ShutdownAccepted&) = default;
};
struct Rejected {
  std::string reason;
  std::optional<std::string> code;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
}  // namespace responses

struct Response
    : Tagged<responses::Accepted, responses::SegmentAccepted, responses::PreloadCompleted,
             responses::Enhanced, responses::UnloadCompleted, responses::TermCoverageChecked,
             responses::ShutdownAccepted, responses::Rejected> {
  using Accepted = responses::Accepted;
  using SegmentAccepted = responses::SegmentAccepted;
  using PreloadCompleted = responses::PreloadCompleted;
  using Enhanced = responses::Enhanced;
  using UnloadCompleted = responses::UnloadCompleted;
  using TermCoverageChecked = responses::TermCoverageChecked;
  using ShutdownAccepted = responses::ShutdownAccepted;
  using Rejected = responses::Rejected;
  using Tagged::Tagged;
};

namespace events {
using Stage = worker_channel::Stage<VoiceStage>;
using Heartbeat = worker_channel::Heartbeat<VoiceStage>;
struct SegmentText {
  std::uint32_t index = 0;
  std::string text;
  friend bool operator==(const SegmentText&, const SegmentText&) = default;
};
struct Completed {
  std::string text;
  SttRuntime runtime;
  std::vector<std::string> low_confidence;
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Failed {
  std::string error;
  std::optional<std::string> code;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
}  // namespace events

struct WorkerEvent
    : Tagged<events::Stage, events::Heartbeat, events::SegmentText, TranscribeProgress,
             events::Completed, events::Failed, events::Cancelled> {
  using Stage = events::Stage;
  using Heartbeat = events::Heartbeat;
  using SegmentText = events::SegmentText;
  using TranscribeProgress = msg::TranscribeProgress;
  using Completed = events::Completed;
  using Failed = events::Failed;
  using Cancelled = events::Cancelled;
  using Tagged::Tagged;
};

// Everything the worker sends: a reply to one request, or an event of its own.
struct Outbound : Tagged<Response, WorkerEvent> {
  using Tagged::Tagged;
};

// Compact JSON in field order; fails only on a text that is not valid UTF-8.
json::Result<std::string> write_outbound(const Outbound& outbound);
// Strict like read_request; `code`, `backend` and `low_confidence` may be missing.
json::Result<Outbound> read_outbound(const json::Value& value);

// {"processed":320,"total":640}, for the flow view too.
json::OrderedValue transcribe_progress_json(const TranscribeProgress& progress);
json::Result<TranscribeProgress> read_transcribe_progress(const json::Value& value);

// "metal", "cpu".
std::string_view stt_device_json(SttDevice device);
json::Result<SttDevice> read_stt_device(const json::Value& value);
json::Result<VoiceStage> read_voice_stage(const json::Value& value);

// Debug texts for log and error lines:
// Response(Rejected { reason: "no active session", code: None }), Event(Cancelled), ...
std::string debug_text(const Outbound& outbound);
std::string debug_text(const Response& response);
std::string debug_text(const WorkerEvent& event);
std::string debug_text(const SttRuntime& runtime);
std::string debug_text(const BackendCaps& caps);
std::string debug_text(const TranscribeProgress& progress);
// "Metal", "Cpu".
std::string_view debug_text(SttDevice device);
// "Idle", "Preloading", "Enhancing", "Decoding", "Done".
std::string_view debug_text(VoiceStage stage);

using RequestEnvelope = worker_channel::envelope::Envelope<Request>;
using OutboundEnvelope = worker_channel::envelope::Envelope<Outbound>;

}  // namespace parlix::msg

namespace parlix::worker_channel {

template <>
struct StageTraits<msg::VoiceStage> {
  static std::string_view name(msg::VoiceStage stage) { return msg::debug_text(stage); }
  static json::Result<msg::VoiceStage> read(const json::Value& value) {
    return msg::read_voice_stage(value);
  }
};

namespace envelope {

template <>
struct BodyCodec<msg::Request> {
  static json::Result<std::string> write(const msg::Request& r) { return msg::write_request(r); }
  static json::Result<msg::Request> read(const json::Value& v) { return msg::read_request(v); }
};

template <>
struct BodyCodec<msg::Outbound> {
  static json::Result<std::string> write(const msg::Outbound& o) { return msg::write_outbound(o); }
  static json::Result<msg::Outbound> read(const json::Value& v) { return msg::read_outbound(v); }
};

}  // namespace envelope

}  // namespace parlix::worker_channel
