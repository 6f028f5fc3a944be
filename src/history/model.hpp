#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "history/entry_id.hpp"
#include "json/json.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/types.hpp"

// The history record: one `HistoryEntry` per kept dictation, stored as "meta.json" (schema
// version 2) in the entry's directory and sent to the front end with the same keys.
//
// Writers emit every key in the declared order, null for an absent optional value and [] for
// an empty list. The reader accepts exactly that and refuses the whole entry on any missing
// required key, wrong JSON type, out-of-range or fractional integer, or unknown enumeration
// name; keys it does not know are skipped. Nothing here locks, logs or touches files.
namespace parlix::history {

// The "schemaVersion" this version writes; an entry above it is left alone on disk.
inline constexpr std::uint32_t kSchemaVersion = 2;
// The only "format" and "stage" of an audio reference.
inline constexpr std::string_view kAudioFormat = "wav_pcm_i16_16k_mono";
inline constexpr std::string_view kAudioStage = "parent_capture_16k";

// ---- Enumerations ------------------------------------------------------------------------

enum class EntryStatus {
  InProgress,
  Done,
  Fallback,
  EmptyStt,
  SttFailed,
  NotDelivered,
  Failed,
  Cancelled,
  Interrupted,
};
enum class RecognitionStatus { Running, Ok, Empty, Failed, Cancelled, Interrupted };
enum class RunStatus {
  Running,
  Inserted,
  Dispatched,
  Typed,
  TypingStopped,
  Clipboard,
  ClipboardFallback,
  Previewed,
  Empty,
  Failed,
  Cancelled,
  Interrupted,
};
enum class RunWarning { LlmUnprocessed, CaptureInterrupted, GuardWarned };
enum class SttFallback { FailOpenCpu };
enum class CaptureBackend { Voice, Raw };
// Made during the dictation, or later by a history job.
enum class Origin { Live, History };

// The stored names: "in_progress", "running", "typing_stopped", "fail_open_cpu", "raw", ...
std::string_view json_text(EntryStatus status);
std::string_view json_text(RecognitionStatus status);
std::string_view json_text(RunStatus status);
std::string_view json_text(RunWarning warning);
std::string_view json_text(SttFallback fallback);
std::string_view json_text(CaptureBackend backend);
std::string_view json_text(Origin origin);
// As log lines print the two statuses: "Running", "Ok", "TypingStopped", ...
std::string_view log_text(RecognitionStatus status);
std::string_view log_text(RunStatus status);

// ---- Records -----------------------------------------------------------------------------

struct HistoryEntry;

// Which kinds of content an entry keeps.
struct StoredKinds {
  bool audio = false;
  bool text = false;

  // Removes from `entry` what these kinds do not keep: without audio its audio reference (the
  // file is the owner's to delete); without text the selection's text (its count stays), every
  // recognition's raw and processed text and unsure words, every run's error message and
  // result. Everything else, `entry.stored` included, stays. Idempotent.
  void strip(HistoryEntry& entry) const;

  friend bool operator==(const StoredKinds&, const StoredKinds&) = default;
};

// The front application when the dictation started.
struct SourceApp {
  std::optional<std::string> name;
  std::optional<std::string> bundleId;

  friend bool operator==(const SourceApp&, const SourceApp&) = default;
};

// The entry's "audio.wav".
struct AudioRef {
  std::string format{kAudioFormat};
  std::string stage{kAudioStage};
  // 44 header bytes plus 2 per sample.
  std::uint64_t bytes = 0;
  std::uint64_t samples = 0;
  // Set by the start-up scan when the file is gone; false when the key is absent.
  bool missing = false;

  // The reference to a 16 kHz mono 16-bit WAV file of `samples` samples.
  static AudioRef wav_16k(std::uint64_t samples);

  friend bool operator==(const AudioRef&, const AudioRef&) = default;
};

// Audio processing in force during the capture.
struct CapturePolicy {
  bool enhancement = false;
  // Written as 1.0 when it is NaN and as the largest float of its sign when infinite, since
  // JSON has no form for them and a null would make the whole entry unreadable.
  float inputGain = 1.0f;
  std::string stage;

  friend bool operator==(const CapturePolicy&, const CapturePolicy&) = default;
};

struct CaptureInfo {
  bool interrupted = false;
  CaptureBackend backend = CaptureBackend::Voice;
  std::optional<CapturePolicy> policy;

  friend bool operator==(const CaptureInfo&, const CaptureInfo&) = default;
};

// The text selected when the dictation started.
struct SelectionInput {
  // Absent when texts are not kept.
  std::optional<std::string> text;
  // Unicode scalar values of the selected text; stays when the text is removed.
  std::uint64_t chars = 0;

  friend bool operator==(const SelectionInput&, const SelectionInput&) = default;
};

struct LiveState {
  EntryStatus status = EntryStatus::InProgress;
  // The dictation that created the entry is finished with it: no more live updates.
  bool sealed = false;

  friend bool operator==(const LiveState&, const LiveState&) = default;
};

// Recognition settings of one pass.
struct SttParams {
  // The model file name, or "custom-" and the file name for a model outside the catalog.
  std::string modelId;
  std::optional<std::string> modelName;
  // "auto" or a language code.
  std::string language;
  std::uint8_t decodeSpeed = 0;
  // "greedy" or "beam_search(beam=N)".
  std::string decode;
  std::optional<settings::SttDecodeMode> decodeMode;
  bool hints = false;
  // Non-blank lines of the term-hint text.
  std::uint32_t hintsCount = 0;
  bool enhancement = false;
  // "off", "on" or "auto".
  std::optional<std::string> enhancementMode;
  bool vad = false;
  bool chunking = false;
  bool itnApplied = false;
  bool dictionaryApplied = false;
  // "cpu" or "metal" as the worker reported it, else the requested one, or empty.
  std::string provider;
  std::optional<std::string> engine;
  std::optional<SttFallback> fallback;

  friend bool operator==(const SttParams&, const SttParams&) = default;
};

struct RecognitionMetrics {
  std::uint64_t sttMs = 0;
  std::uint64_t postprocessMs = 0;
  std::uint32_t doubtful = 0;

  friend bool operator==(const RecognitionMetrics&, const RecognitionMetrics&) = default;
};

// One recognition pass over the entry's audio.
struct Recognition {
  // "r1" for the dictation's own pass, then "r2", ... (any text is read back).
  std::string id;
  Origin origin = Origin::Live;
  std::int64_t createdAtMs = 0;
  SttParams params;
  RecognitionStatus status = RecognitionStatus::Running;
  std::optional<std::string> errorCode;
  // Before post-processing.
  std::optional<std::string> rawText;
  // After post-processing: what scenarios process.
  std::optional<std::string> text;
  std::vector<std::string> lowConfidence;
  RecognitionMetrics metrics;
  std::uint32_t attempts = 0;

  friend bool operator==(const Recognition&, const Recognition&) = default;
};

// One language-model call of a run.
struct LlmCallInfo {
  std::uint32_t step = 0;
  std::string providerId;
  std::string model;
  std::uint64_t durationMs = 0;
  // When the provider reported them.
  std::optional<std::uint64_t> tokens;

  friend bool operator==(const LlmCallInfo&, const LlmCallInfo&) = default;
};

// The scenario as it was when a run started, so an entry still shows what ran after the
// scenario is edited or removed. Owns its copy of the pipeline.
struct ScenarioSnapshot {
  std::string id;
  std::string title;
  scenarios::ScenarioKind kind = scenarios::ScenarioKind::Voice;
  scenarios::ScenarioPipeline pipeline;

  // Id, title, kind and a deep copy of the pipeline; icon, order, hotkey and flags are not
  // part of it.
  static ScenarioSnapshot of(const scenarios::Scenario& scenario);

  friend bool operator==(const ScenarioSnapshot&, const ScenarioSnapshot&) = default;
};

// One scenario run over the entry's text.
struct Run {
  // "u1" for the dictation's own run, then "u2", ... (any text is read back).
  std::string id;
  Origin origin = Origin::Live;
  // The recognition whose text the run processed.
  std::optional<std::string> recognitionId;
  ScenarioSnapshot scenario;
  std::int64_t startedAtMs = 0;
  // Absent while the run runs.
  std::optional<std::uint64_t> durationMs;
  RunStatus status = RunStatus::Running;
  std::optional<RunWarning> warning;
  std::optional<std::string> errorCode;
  std::optional<std::string> errorMessage;
  std::optional<std::string> result;
  std::vector<LlmCallInfo> llm;
  std::uint32_t attempts = 1;

  friend bool operator==(const Run&, const Run&) = default;
};

// One kept dictation; the top-level object of meta.json.
struct HistoryEntry {
  std::uint32_t schemaVersion = kSchemaVersion;
  // Equals the name of the entry's directory.
  EntryId id;
  // List order, paging and retention use it.
  std::int64_t startedAtMs = 0;
  std::int64_t stoppedAtMs = 0;
  std::uint64_t durationMs = 0;
  std::string appVersion;
  SourceApp app;
  StoredKinds stored;
  // Absent when no audio file was written.
  std::optional<AudioRef> audio;
  CaptureInfo capture;
  std::optional<SelectionInput> selection;
  LiveState live;
  std::vector<Recognition> recognitions;
  std::vector<Run> runs;

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// The texts the history search looks in, in this order: each recognition's text then raw text,
// each run's result, the selection's text; absent ones skipped, none when the entry keeps no
// text. The views point into `entry`.
std::vector<std::string_view> search_texts(const HistoryEntry& entry);

// ---- JSON: reading -----------------------------------------------------------------------

// Readers of a parsed value. A record that is not an object fails "invalid type: ...,
// expected struct <Name>"; the positional array form of the record is accepted too.
json::Result<EntryStatus> read_entry_status(const json::Value& v);
json::Result<RecognitionStatus> read_recognition_status(const json::Value& v);
json::Result<RunStatus> read_run_status(const json::Value& v);
json::Result<RunWarning> read_run_warning(const json::Value& v);
json::Result<SttFallback> read_stt_fallback(const json::Value& v);
json::Result<CaptureBackend> read_capture_backend(const json::Value& v);
json::Result<Origin> read_origin(const json::Value& v);
// "segmented" or "full_buffer" and nothing else (the settings reader is lenient here).
json::Result<settings::SttDecodeMode> read_decode_mode(const json::Value& v);

json::Result<StoredKinds> read_stored_kinds(const json::Value& v);
json::Result<SourceApp> read_source_app(const json::Value& v);
json::Result<AudioRef> read_audio_ref(const json::Value& v);
json::Result<CapturePolicy> read_capture_policy(const json::Value& v);
json::Result<CaptureInfo> read_capture_info(const json::Value& v);
json::Result<SelectionInput> read_selection_input(const json::Value& v);
json::Result<LiveState> read_live_state(const json::Value& v);
json::Result<SttParams> read_stt_params(const json::Value& v);
json::Result<RecognitionMetrics> read_recognition_metrics(const json::Value& v);
json::Result<Recognition> read_recognition(const json::Value& v);
json::Result<LlmCallInfo> read_llm_call_info(const json::Value& v);
json::Result<ScenarioSnapshot> read_scenario_snapshot(const json::Value& v);
json::Result<Run> read_run(const json::Value& v);
// Never looks at the value of "schemaVersion" beyond its type: the caller skips newer
// documents first (has_newer_schema).
json::Result<HistoryEntry> read_history_entry(const json::Value& v);

// A meta.json text: a key given twice in one object is refused ("duplicate field `k` ..."),
// only white space may follow the value.
json::Result<HistoryEntry> parse_history_entry(std::string_view text);

// True when the document's top-level "schemaVersion" is a non-negative JSON integer above
// kSchemaVersion. Anything else (missing, 0 to 2, negative, fractional, not a number, not an
// object) is left to the reader.
bool has_newer_schema(const json::Value& document);

// ---- JSON: writing -----------------------------------------------------------------------

// Every key, in declared order. Texts that are not valid UTF-8 are written with U+FFFD in
// place of the bad bytes, so writing an entry never fails. The dumps of json/json.hpp give the
// pretty form of meta.json and the compact form of the front end.
json::OrderedValue write_stored_kinds(const StoredKinds& kinds);
json::OrderedValue write_source_app(const SourceApp& app);
json::OrderedValue write_audio_ref(const AudioRef& audio);
json::OrderedValue write_capture_policy(const CapturePolicy& policy);
json::OrderedValue write_capture_info(const CaptureInfo& capture);
json::OrderedValue write_selection_input(const SelectionInput& selection);
json::OrderedValue write_live_state(const LiveState& live);
json::OrderedValue write_stt_params(const SttParams& params);
json::OrderedValue write_recognition_metrics(const RecognitionMetrics& metrics);
json::OrderedValue write_recognition(const Recognition& recognition);
json::OrderedValue write_llm_call_info(const LlmCallInfo& call);
json::OrderedValue write_scenario_snapshot(const ScenarioSnapshot& snapshot);
json::OrderedValue write_run(const Run& run);
json::OrderedValue write_history_entry(const HistoryEntry& entry);

}  // namespace parlix::history
