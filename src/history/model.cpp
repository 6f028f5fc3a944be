/*
 * Converts history entries to JSON and back, and applies a few rules to them: what may be kept,
 * which texts can be searched and whether a document is too new. Reading can fail: the records
 * have field tables that mark required keys, and parse_history_entry passes the parsed text to the
 * reader of the entry, which calls the nested ones. Writing has no error result; broken UTF-8 and
 * non-finite floats are repaired on the way out so that the entry can be read again. The
 * enumerations defined here use one name table for both directions, so their names cannot drift
 * apart.
 */
#include "history/model.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace parlix::history {

namespace {

// Names in declaration order; an enumerator is its index.
constexpr std::array<std::string_view, 9> kEntryStatusNames = {
    "in_progress",   "done",   "fallback",  "empty_stt",  "stt_failed",
    "not_delivered", "failed", "cancelled", "interrupted"};
// The log names below need the same order, since both tables are indexed by the same enumerator.
constexpr std::array<std::string_view, 6> kRecognitionStatusNames = {
    "running", "ok", "empty", "failed", "cancelled", "interrupted"};
constexpr std::array<std::string_view, 6> kRecognitionStatusLogNames = {
    "Running", "Ok", "Empty", "Failed", "Cancelled", "Interrupted"};
// These names are stored in entries: renaming one makes older entries unreadable, and inserting
// one without its enumerator at the same place shifts the meaning of those after it. Index 4, for
// example, is "typing_stopped".
constexpr std::array<std::string_view, 12> kRunStatusNames = {
    "running",        "inserted",  "dispatched",         "typed",
    "typing_stopped", "clipboard", "clipboard_fallback", "previewed",
    "empty",          "failed",    "cancelled",          "interrupted"};
// Position by position the same statuses as above, so index 4 is "TypingStopped" here. A new
// status needs a name in both tables.
constexpr std::array<std::string_view, 12> kRunStatusLogNames = {
    "Running",           "Inserted",  "Dispatched", "Typed",  "TypingStopped", "Clipboard",
    "ClipboardFallback", "Previewed", "Empty",      "Failed", "Cancelled",     "Interrupted"};
constexpr std::array<std::string_view, 3> kRunWarningNames = {
    "llm_unprocessed", "capture_interrupted", "guard_warned"};
constexpr std::array<std::string_view, 1> kSttFallbackNames = {"fail_open_cpu"};
constexpr std::array<std::string_view, 2> kCaptureBackendNames = {"voice", "raw"};
constexpr std::array<std::string_view, 2> kOriginNames = {"live", "history"};

// A value outside the table gives "unknown" instead of reading past the end; a negative one turns
// into a huge index and is caught too. None of the tables contains that name, so it can be written
// but does not match a variant on reading.
template <class E, std::size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : std::string_view("unknown");
}

// A table of unit variants over the names: a bare string, or {"name": null}.
template <class E, std::size_t N, std::size_t... I>
json::Variants<E> variants_of(const std::array<std::string_view, N>& names,
                              std::index_sequence<I...>) {
  // Expands to one variant for each name, with the index cast to the enumerator: for kOriginNames,
  // "live" with value 0 and "history" with value 1.
  return {json::Variant<E>(names[I], static_cast<E>(I))...};
}

// Takes the count from the array's type, so callers name only the enumeration and a longer table
// needs no change here.
template <class E, std::size_t N>
json::Variants<E> variants_of(const std::array<std::string_view, N>& names) {
  return variants_of<E>(names, std::make_index_sequence<N>());
}

// ---- Writing helpers ---------------------------------------------------------------------

json::OrderedValue text(const std::string& s) {
  // nlohmann::json by default throws when it dumps a string that is not UTF-8, so a broken string
  // is repaired here instead of costing the whole entry later.
  if (json::is_utf8(s)) return s;
  return json::utf8_lossy(s);
}

// None becomes null instead of a left-out key, so a written record has the same keys whatever its
// content.
json::OrderedValue text(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return text(*s);
}

template <class T>
json::OrderedValue number(const std::optional<T>& n) {
  if (!n) return nullptr;
  return *n;
}

// The type of the value picks the json_text overload, and with it the name table.
template <class E>
json::OrderedValue name(E value) {
  return std::string(json_text(value));
}

// Both templates match an optional, but this one is more specialised and wins, so none becomes
// null and a set value goes on to the one above.
template <class E>
json::OrderedValue name(const std::optional<E>& value) {
  if (!value) return nullptr;
  return name(*value);
}

// JSON has no NaN or infinity, and a null where a number is required would make the whole
// entry unreadable: NaN becomes `nan_value`, an infinity the largest float of its sign.
float finite(float v, float nan_value) {
  if (std::isnan(v)) return nan_value;
  if (std::isinf(v)) {
    // For a float, min() is the smallest positive normal number, so the negative end has to be
    // lowest().
    return v > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  }
  return v;
}

// Does not check for NaN or infinity itself; a value that may be either goes through finite first.
json::OrderedValue f32(float v) { return settings::write_f32(v); }

// Replaces every string in `v` that is not UTF-8 (keys are the writers' own ASCII names).
void make_utf8(json::OrderedValue& v) {
  if (v.is_string()) {
    // This reference points into `v`. The repaired copy is complete before the assignment replaces
    // the old string, and the reference is not used afterwards.
    const auto& s = v.get_ref<const std::string&>();
    if (!json::is_utf8(s)) v = json::utf8_lossy(s);
  } else if (v.is_structured()) {
    // Iterating over an object visits its values and not its keys, and each nested array or object
    // is walked in the same way.
    for (auto& element : v) make_utf8(element);
  }
}

template <class T, class F>
json::OrderedValue record(const std::optional<T>& value, F write) {
  if (!value) return nullptr;
  return write(*value);
}

template <class T, class F>
json::OrderedValue list(const std::vector<T>& items, F write) {
  // Starts as an array because a default value is null: an empty vector must give [], as the
  // readers require keys such as "runs" and "lowConfidence".
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

}  // namespace

// ---- Enumerations ------------------------------------------------------------------------

std::string_view json_text(EntryStatus status) { return name_of(status, kEntryStatusNames); }
std::string_view json_text(RecognitionStatus status) {
  return name_of(status, kRecognitionStatusNames);
}
std::string_view json_text(RunStatus status) { return name_of(status, kRunStatusNames); }
std::string_view json_text(RunWarning warning) { return name_of(warning, kRunWarningNames); }
std::string_view json_text(SttFallback fallback) { return name_of(fallback, kSttFallbackNames); }
std::string_view json_text(CaptureBackend backend) {
  return name_of(backend, kCaptureBackendNames);
}
std::string_view json_text(Origin origin) { return name_of(origin, kOriginNames); }
std::string_view log_text(RecognitionStatus status) {
  return name_of(status, kRecognitionStatusLogNames);
}
std::string_view log_text(RunStatus status) { return name_of(status, kRunStatusLogNames); }

// ---- Records -----------------------------------------------------------------------------

void StoredKinds::strip(HistoryEntry& entry) const {
  // The two kinds are independent: with audio off and text on, only the audio reference goes.
  // Statuses, error codes, parameters, metrics and language-model calls stay in either case, and
  // so does the scenario snapshot with its prompts. A new field that holds dictated text has to be
  // cleared here too.
  if (!audio) entry.audio.reset();
  if (text) return;
  // Only the text goes; `chars` stays, so the length of the selection is still known.
  if (entry.selection) entry.selection->text.reset();
  for (auto& recognition : entry.recognitions) {
    recognition.rawText.reset();
    recognition.text.reset();
    // Counts as text and is emptied, while the number in metrics.doubtful remains.
    recognition.lowConfidence.clear();
  }
  for (auto& run : entry.runs) {
    // The message is dropped but errorCode is kept, so a failed run can still be told by its code.
    run.errorMessage.reset();
    run.result.reset();
  }
}

// Computes the size instead of measuring a file: a 44-byte WAV header plus two bytes for each
// 16-bit mono sample. 16000 samples give 44 + 32000 = 32044 bytes. The other fields keep their
// defaults.
AudioRef AudioRef::wav_16k(std::uint64_t samples) {
  AudioRef ref;
  ref.bytes = 44 + 2 * samples;
  ref.samples = samples;
  return ref;
}

// Copies the values, so a later edit or removal of the scenario does not change what the entry
// says was run.
ScenarioSnapshot ScenarioSnapshot::of(const scenarios::Scenario& scenario) {
  return ScenarioSnapshot{
      .id = scenario.id,
      .title = scenario.title,
      .kind = scenario.kind,
      .pipeline = scenario.pipeline,
  };
}

// The views point into `entry`, so they are valid only while it lives unchanged; do not pass a
// temporary. Each recognition gives its final text before the raw one, then come the run results
// and last the selection. Absent texts are skipped but equal ones are not merged: a recognition
// whose two texts agree appears twice.
std::vector<std::string_view> search_texts(const HistoryEntry& entry) {
  std::vector<std::string_view> out;
  // The flag decides, not the content: an entry that has not been stripped yet already gives
  // nothing to search.
  if (!entry.stored.text) return out;
  for (const auto& recognition : entry.recognitions) {
    if (recognition.text) out.emplace_back(*recognition.text);
    if (recognition.rawText) out.emplace_back(*recognition.rawText);
  }
  for (const auto& run : entry.runs) {
    if (run.result) out.emplace_back(*run.result);
  }
  if (entry.selection && entry.selection->text) out.emplace_back(*entry.selection->text);
  return out;
}

// ---- JSON: reading -----------------------------------------------------------------------

json::Result<EntryStatus> read_entry_status(const json::Value& v) {
  // Built on the first call and then shared; C++ makes the initialisation of a local static safe
  // between threads. The readers below keep their tables in the same way.
  static const auto variants = variants_of<EntryStatus>(kEntryStatusNames);
  return variants.read(v);
}

json::Result<RecognitionStatus> read_recognition_status(const json::Value& v) {
  static const auto variants = variants_of<RecognitionStatus>(kRecognitionStatusNames);
  return variants.read(v);
}

json::Result<RunStatus> read_run_status(const json::Value& v) {
  static const auto variants = variants_of<RunStatus>(kRunStatusNames);
  return variants.read(v);
}

json::Result<RunWarning> read_run_warning(const json::Value& v) {
  static const auto variants = variants_of<RunWarning>(kRunWarningNames);
  return variants.read(v);
}

json::Result<SttFallback> read_stt_fallback(const json::Value& v) {
  static const auto variants = variants_of<SttFallback>(kSttFallbackNames);
  return variants.read(v);
}

json::Result<CaptureBackend> read_capture_backend(const json::Value& v) {
  static const auto variants = variants_of<CaptureBackend>(kCaptureBackendNames);
  return variants.read(v);
}

json::Result<Origin> read_origin(const json::Value& v) {
  static const auto variants = variants_of<Origin>(kOriginNames);
  return variants.read(v);
}

json::Result<settings::SttDecodeMode> read_decode_mode(const json::Value& v) {
  // Listed by hand because the writing side uses the settings' own writer. The two names have to
  // match what that writer emits, or a stored mode cannot be read back.
  static const json::Variants<settings::SttDecodeMode> variants{
      {"segmented", settings::SttDecodeMode::Segmented},
      {"full_buffer", settings::SttDecodeMode::FullBuffer},
  };
  return variants.read(v);
}

json::Result<StoredKinds> read_stored_kinds(const json::Value& v) {
  // Each row ties a key to a member. json::required marks the keys that have to be present.
  static const json::Fields<StoredKinds> fields{"struct StoredKinds",
                                                {
                                                    {json::required("audio"), &StoredKinds::audio},
                                                    {json::required("text"), &StoredKinds::text},
                                                }};
  return fields.read(v);
}

json::Result<SourceApp> read_source_app(const json::Value& v) {
  static const json::Fields<SourceApp> fields{"struct SourceApp",
                                              {
                                                  {"name", &SourceApp::name},
                                                  {"bundleId", &SourceApp::bundleId},
                                              }};
  return fields.read(v);
}

json::Result<AudioRef> read_audio_ref(const json::Value& v) {
  // Only "missing" may be left out; the writer here still puts it in each time.
  static const json::Fields<AudioRef> fields{"struct AudioRef",
                                             {
                                                 {json::required("format"), &AudioRef::format},
                                                 {json::required("stage"), &AudioRef::stage},
                                                 {json::required("bytes"), &AudioRef::bytes},
                                                 {json::required("samples"), &AudioRef::samples},
                                                 {"missing", &AudioRef::missing},
                                             }};
  return fields.read(v);
}

json::Result<CapturePolicy> read_capture_policy(const json::Value& v) {
  // inputGain is a required number, which is why its writer replaces NaN and infinity instead of
  // letting them become null.
  static const json::Fields<CapturePolicy> fields{
      "struct CapturePolicy",
      {
          {json::required("enhancement"), &CapturePolicy::enhancement},
          {json::required("inputGain"), &CapturePolicy::inputGain},
          {json::required("stage"), &CapturePolicy::stage},
      }};
  return fields.read(v);
}

json::Result<CaptureInfo> read_capture_info(const json::Value& v) {
  // A third element names the reader for a member that is a record or an enumeration of its own;
  // json::optional_of wraps that reader when the member is optional.
  static const json::Fields<CaptureInfo> fields{
      "struct CaptureInfo",
      {
          {json::required("interrupted"), &CaptureInfo::interrupted},
          {json::required("backend"), &CaptureInfo::backend, read_capture_backend},
          {"policy", &CaptureInfo::policy, json::optional_of(read_capture_policy)},
      }};
  return fields.read(v);
}

json::Result<SelectionInput> read_selection_input(const json::Value& v) {
  // The text may be absent, as after StoredKinds::strip, but the length may not.
  static const json::Fields<SelectionInput> fields{
      "struct SelectionInput",
      {
          {"text", &SelectionInput::text},
          {json::required("chars"), &SelectionInput::chars},
      }};
  return fields.read(v);
}

json::Result<LiveState> read_live_state(const json::Value& v) {
  static const json::Fields<LiveState> fields{
      "struct LiveState",
      {
          {json::required("status"), &LiveState::status, read_entry_status},
          {json::required("sealed"), &LiveState::sealed},
      }};
  return fields.read(v);
}

json::Result<SttParams> read_stt_params(const json::Value& v) {
  // The model name, decode mode, enhancement mode, engine and fallback are optional. Give a new
  // key the same treatment, since a required one would make the entries already stored unreadable.
  static const json::Fields<SttParams> fields{
      "struct SttParams",
      {
          {json::required("modelId"), &SttParams::modelId},
          {"modelName", &SttParams::modelName},
          {json::required("language"), &SttParams::language},
          {json::required("decodeSpeed"), &SttParams::decodeSpeed},
          {json::required("decode"), &SttParams::decode},
          {"decodeMode", &SttParams::decodeMode, json::optional_of(read_decode_mode)},
          {json::required("hints"), &SttParams::hints},
          {json::required("hintsCount"), &SttParams::hintsCount},
          {json::required("enhancement"), &SttParams::enhancement},
          {"enhancementMode", &SttParams::enhancementMode},
          {json::required("vad"), &SttParams::vad},
          {json::required("chunking"), &SttParams::chunking},
          {json::required("itnApplied"), &SttParams::itnApplied},
          {json::required("dictionaryApplied"), &SttParams::dictionaryApplied},
          {json::required("provider"), &SttParams::provider},
          {"engine", &SttParams::engine},
          {"fallback", &SttParams::fallback, json::optional_of(read_stt_fallback)},
      }};
  return fields.read(v);
}

json::Result<RecognitionMetrics> read_recognition_metrics(const json::Value& v) {
  static const json::Fields<RecognitionMetrics> fields{
      "struct RecognitionMetrics",
      {
          {json::required("sttMs"), &RecognitionMetrics::sttMs},
          {json::required("postprocessMs"), &RecognitionMetrics::postprocessMs},
          {json::required("doubtful"), &RecognitionMetrics::doubtful},
      }};
  return fields.read(v);
}

json::Result<Recognition> read_recognition(const json::Value& v) {
  // The error code and both texts may be absent, for instance in a failed or stripped recognition.
  // The list of doubtful words is required, so strip empties it and the writer gives [].
  static const json::Fields<Recognition> fields{
      "struct Recognition",
      {
          {json::required("id"), &Recognition::id},
          {json::required("origin"), &Recognition::origin, read_origin},
          {json::required("createdAtMs"), &Recognition::createdAtMs},
          {json::required("params"), &Recognition::params, read_stt_params},
          {json::required("status"), &Recognition::status, read_recognition_status},
          {"errorCode", &Recognition::errorCode},
          {"rawText", &Recognition::rawText},
          {"text", &Recognition::text},
          {json::required("lowConfidence"), &Recognition::lowConfidence},
          {json::required("metrics"), &Recognition::metrics, read_recognition_metrics},
          {json::required("attempts"), &Recognition::attempts},
      }};
  return fields.read(v);
}

json::Result<LlmCallInfo> read_llm_call_info(const json::Value& v) {
  static const json::Fields<LlmCallInfo> fields{
      "struct LlmCallInfo",
      {
          {json::required("step"), &LlmCallInfo::step},
          {json::required("providerId"), &LlmCallInfo::providerId},
          {json::required("model"), &LlmCallInfo::model},
          {json::required("durationMs"), &LlmCallInfo::durationMs},
          {"tokens", &LlmCallInfo::tokens},
      }};
  return fields.read(v);
}

json::Result<ScenarioSnapshot> read_scenario_snapshot(const json::Value& v) {
  // The kind and the pipeline are read by the scenarios' own readers, so a change of their JSON
  // form also decides which stored entries can still be read.
  static const json::Fields<ScenarioSnapshot> fields{
      "struct ScenarioSnapshot",
      {
          {json::required("id"), &ScenarioSnapshot::id},
          {json::required("title"), &ScenarioSnapshot::title},
          {json::required("kind"), &ScenarioSnapshot::kind, scenarios::read_scenario_kind},
          {json::required("pipeline"), &ScenarioSnapshot::pipeline, scenarios::read_pipeline},
      }};
  return fields.read(v);
}

json::Result<Run> read_run(const json::Value& v) {
  // The duration, warning, error fields and result are optional because a run that has just
  // started has none of them. "llm" must be there even without calls, as an empty list.
  static const json::Fields<Run> fields{
      "struct Run",
      {
          {json::required("id"), &Run::id},
          {json::required("origin"), &Run::origin, read_origin},
          {"recognitionId", &Run::recognitionId},
          {json::required("scenario"), &Run::scenario, read_scenario_snapshot},
          {json::required("startedAtMs"), &Run::startedAtMs},
          {"durationMs", &Run::durationMs},
          {json::required("status"), &Run::status, read_run_status},
          {"warning", &Run::warning, json::optional_of(read_run_warning)},
          {"errorCode", &Run::errorCode},
          {"errorMessage", &Run::errorMessage},
          {"result", &Run::result},
          {json::required("llm"), &Run::llm, json::vector_of(read_llm_call_info)},
          {json::required("attempts"), &Run::attempts},
      }};
  return fields.read(v);
}

json::Result<HistoryEntry> read_history_entry(const json::Value& v) {
  // The schema version is read as a plain number and not compared with kSchemaVersion; a caller
  // that wants to refuse newer documents asks has_newer_schema.
  static const json::Fields<HistoryEntry> fields{
      "struct HistoryEntry",
      {
          {json::required("schemaVersion"), &HistoryEntry::schemaVersion},
          {json::required("id"), &HistoryEntry::id, read_entry_id},
          {json::required("startedAtMs"), &HistoryEntry::startedAtMs},
          {json::required("stoppedAtMs"), &HistoryEntry::stoppedAtMs},
          {json::required("durationMs"), &HistoryEntry::durationMs},
          {json::required("appVersion"), &HistoryEntry::appVersion},
          {json::required("app"), &HistoryEntry::app, read_source_app},
          {json::required("stored"), &HistoryEntry::stored, read_stored_kinds},
          {"audio", &HistoryEntry::audio, json::optional_of(read_audio_ref)},
          {json::required("capture"), &HistoryEntry::capture, read_capture_info},
          {"selection", &HistoryEntry::selection, json::optional_of(read_selection_input)},
          {json::required("live"), &HistoryEntry::live, read_live_state},
          {json::required("recognitions"), &HistoryEntry::recognitions,
           json::vector_of(read_recognition)},
          {json::required("runs"), &HistoryEntry::runs, json::vector_of(read_run)},
      }};
  return fields.read(v);
}

json::Result<HistoryEntry> parse_history_entry(std::string_view text) {
  // Text that is not valid JSON and JSON that does not fit the record come back through the same
  // error type, so callers handle both in one place.
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_history_entry(*value);
}

// Looks at the raw document, so a newer entry can be recognised even when its fields no longer fit
// the tables above. False means only "not known to be newer": a document without a usable version
// also gives false.
bool has_newer_schema(const json::Value& document) {
  if (!document.is_object()) return false;
  const auto version = document.find("schemaVersion");
  // The parser stores whole numbers from 0 up as unsigned, so -1, 1.5 and "2" are all turned away
  // here, before get could convert them.
  if (version == document.end() || !version->is_number_unsigned()) return false;
  // Strictly greater, so a document of the current version is not newer.
  return version->get<std::uint64_t>() > kSchemaVersion;
}

// ---- JSON: writing -----------------------------------------------------------------------

json::OrderedValue write_stored_kinds(const StoredKinds& kinds) {
  // The keys come out in the order in which they are assigned, here and in the writers below, so
  // moving a line changes the written text.
  json::OrderedValue out = json::OrderedValue::object();
  out["audio"] = kinds.audio;
  out["text"] = kinds.text;
  return out;
}

json::OrderedValue write_source_app(const SourceApp& app) {
  json::OrderedValue out = json::OrderedValue::object();
  out["name"] = text(app.name);
  out["bundleId"] = text(app.bundleId);
  return out;
}

json::OrderedValue write_audio_ref(const AudioRef& audio) {
  json::OrderedValue out = json::OrderedValue::object();
  out["format"] = text(audio.format);
  out["stage"] = text(audio.stage);
  out["bytes"] = audio.bytes;
  out["samples"] = audio.samples;
  out["missing"] = audio.missing;
  return out;
}

json::OrderedValue write_capture_policy(const CapturePolicy& policy) {
  json::OrderedValue out = json::OrderedValue::object();
  out["enhancement"] = policy.enhancement;
  // A NaN gain is stored as 1.0, the factor that changes nothing; an infinite one becomes the
  // largest float of its sign.
  out["inputGain"] = f32(finite(policy.inputGain, 1.0f));
  out["stage"] = text(policy.stage);
  return out;
}

json::OrderedValue write_capture_info(const CaptureInfo& capture) {
  json::OrderedValue out = json::OrderedValue::object();
  out["interrupted"] = capture.interrupted;
  out["backend"] = name(capture.backend);
  out["policy"] = record(capture.policy, write_capture_policy);
  return out;
}

json::OrderedValue write_selection_input(const SelectionInput& selection) {
  json::OrderedValue out = json::OrderedValue::object();
  // For a stripped selection this is null while the length is still written: "héllo" leaves null
  // and 5.
  out["text"] = text(selection.text);
  out["chars"] = selection.chars;
  return out;
}

json::OrderedValue write_live_state(const LiveState& live) {
  json::OrderedValue out = json::OrderedValue::object();
  out["status"] = name(live.status);
  out["sealed"] = live.sealed;
  return out;
}

json::OrderedValue write_stt_params(const SttParams& params) {
  json::OrderedValue out = json::OrderedValue::object();
  out["modelId"] = text(params.modelId);
  out["modelName"] = text(params.modelName);
  out["language"] = text(params.language);
  out["decodeSpeed"] = params.decodeSpeed;
  out["decode"] = text(params.decode);
  out["decodeMode"] = settings::write_optional_stt_decode_mode(params.decodeMode);
  out["hints"] = params.hints;
  out["hintsCount"] = params.hintsCount;
  out["enhancement"] = params.enhancement;
  out["enhancementMode"] = text(params.enhancementMode);
  out["vad"] = params.vad;
  out["chunking"] = params.chunking;
  out["itnApplied"] = params.itnApplied;
  out["dictionaryApplied"] = params.dictionaryApplied;
  out["provider"] = text(params.provider);
  out["engine"] = text(params.engine);
  // None gives null, which means that no fallback was recorded.
  out["fallback"] = name(params.fallback);
  return out;
}

json::OrderedValue write_recognition_metrics(const RecognitionMetrics& metrics) {
  json::OrderedValue out = json::OrderedValue::object();
  out["sttMs"] = metrics.sttMs;
  out["postprocessMs"] = metrics.postprocessMs;
  out["doubtful"] = metrics.doubtful;
  return out;
}

json::OrderedValue write_recognition(const Recognition& recognition) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = text(recognition.id);
  out["origin"] = name(recognition.origin);
  out["createdAtMs"] = recognition.createdAtMs;
  out["params"] = write_stt_params(recognition.params);
  out["status"] = name(recognition.status);
  out["errorCode"] = text(recognition.errorCode);
  out["rawText"] = text(recognition.rawText);
  out["text"] = text(recognition.text);
  // The lambda is needed because `text` is overloaded for strings and optionals, so its bare name
  // cannot be passed as a template argument.
  out["lowConfidence"] =
      list(recognition.lowConfidence, [](const std::string& word) { return text(word); });
  out["metrics"] = write_recognition_metrics(recognition.metrics);
  out["attempts"] = recognition.attempts;
  return out;
}

json::OrderedValue write_llm_call_info(const LlmCallInfo& call) {
  json::OrderedValue out = json::OrderedValue::object();
  out["step"] = call.step;
  out["providerId"] = text(call.providerId);
  out["model"] = text(call.model);
  out["durationMs"] = call.durationMs;
  out["tokens"] = number(call.tokens);
  return out;
}

json::OrderedValue write_scenario_snapshot(const ScenarioSnapshot& snapshot) {
  // The scenario writer would put null in place of a non-finite temperature, which its reader
  // refuses; 0.3 is the scenarios' default temperature.
  scenarios::ScenarioPipeline pipeline = snapshot.pipeline;
  // Changes the copy, so the caller's snapshot keeps its own value. NaN becomes 0.3, while an
  // infinity becomes the largest float of its sign.
  for (auto& step : pipeline.processors) step.temperature = finite(step.temperature, 0.3f);
  json::OrderedValue written = scenarios::write_pipeline(pipeline);
  // The scenario writer builds these strings without the `text` helper, so the finished value is
  // walked once and repaired in place.
  make_utf8(written);

  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = text(snapshot.id);
  out["title"] = text(snapshot.title);
  out["kind"] = std::string(scenarios::json_text(snapshot.kind));
  out["pipeline"] = std::move(written);
  return out;
}

json::OrderedValue write_run(const Run& run) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = text(run.id);
  out["origin"] = name(run.origin);
  out["recognitionId"] = text(run.recognitionId);
  out["scenario"] = write_scenario_snapshot(run.scenario);
  out["startedAtMs"] = run.startedAtMs;
  // Null while the run is going: new_run and start_run leave the duration empty, and it is filled
  // when the run fails or comes out empty.
  out["durationMs"] = number(run.durationMs);
  out["status"] = name(run.status);
  out["warning"] = name(run.warning);
  out["errorCode"] = text(run.errorCode);
  out["errorMessage"] = text(run.errorMessage);
  out["result"] = text(run.result);
  // Keeps the order in which the calls joined the run.
  out["llm"] = list(run.llm, write_llm_call_info);
  out["attempts"] = run.attempts;
  return out;
}

json::OrderedValue write_history_entry(const HistoryEntry& entry) {
  // Writes the entry as it stands: `stored` is only recorded here, not applied. StoredKinds::strip
  // has to run first if audio or text must not be written.
  json::OrderedValue out = json::OrderedValue::object();
  out["schemaVersion"] = entry.schemaVersion;
  // Written as text and read back by read_entry_id.
  out["id"] = entry.id.text();
  out["startedAtMs"] = entry.startedAtMs;
  out["stoppedAtMs"] = entry.stoppedAtMs;
  out["durationMs"] = entry.durationMs;
  out["appVersion"] = text(entry.appVersion);
  out["app"] = write_source_app(entry.app);
  out["stored"] = write_stored_kinds(entry.stored);
  // An entry without audio keeps the key with null, which the optional reader takes as none.
  out["audio"] = record(entry.audio, write_audio_ref);
  out["capture"] = write_capture_info(entry.capture);
  out["selection"] = record(entry.selection, write_selection_input);
  out["live"] = write_live_state(entry.live);
  out["recognitions"] = list(entry.recognitions, write_recognition);
  out["runs"] = list(entry.runs, write_run);
  return out;
}

}  // namespace parlix::history
