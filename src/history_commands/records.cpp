/*
 * Converts between JSON and the plain records of the history commands: readers turn an argument
 * into a record or an error, writers build the objects the commands answer. Readers with a fixed
 * set of fields delegate to a table pairing key names with members, while the copy target is taken
 * apart by hand because its kind decides what follows. The tables are function-local constants,
 * built on the first call and reused. Writers insert keys in the order they should appear in the
 * output, so the order of their assignments matters.
 */
#include "history_commands/records.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace parlix::history_commands {

namespace {

constexpr std::string_view kCopyTargetType = "internally tagged enum CopyTarget";
// The position here is the enum value: read_copy_target casts the index it finds to
// CopyTarget::Kind, so the order must stay that of the enumerators. The unknown-variant error
// lists the kinds in this order too.
constexpr std::array<std::string_view, 4> kCopyKinds{"recognition", "rawRecognition", "run",
                                                     "diagnostics"};

// The fields of the copy targets that name a row.
struct RowRef {
  std::string id;
};

// The tables hold the same single field and differ only in the struct name handed to the error
// messages. Diagnostics would fall into the default branch, but read_copy_target returns before
// asking for its table.
const json::Fields<RowRef>& row_ref_fields(CopyTarget::Kind kind) {
  static const json::Fields<RowRef> recognition{"struct variant CopyTarget::Recognition",
                                                {{json::required("id"), &RowRef::id}}};
  static const json::Fields<RowRef> raw{"struct variant CopyTarget::RawRecognition",
                                        {{json::required("id"), &RowRef::id}}};
  static const json::Fields<RowRef> run{"struct variant CopyTarget::Run",
                                        {{json::required("id"), &RowRef::id}}};
  switch (kind) {
    case CopyTarget::Kind::Recognition:
      return recognition;
    case CopyTarget::Kind::RawRecognition:
      return raw;
    default:
      return run;
  }
}

// Exactly "full_buffer" selects the full buffer; the front end sends nothing else for it.
json::Result<settings::SttDecodeMode> read_requested_decode_mode(const json::Value& v) {
  auto text = json::read<std::string>(v);
  if (!text) return std::unexpected(std::move(text.error()));
  // The comparison is case-sensitive, so "Full_Buffer" gives Segmented instead of an error; only a
  // value that is not text fails.
  return *text == "full_buffer" ? settings::SttDecodeMode::FullBuffer
                                : settings::SttDecodeMode::Segmented;
}

// An absent text becomes null, so the key still appears in the answer.
json::OrderedValue text_or_null(const std::optional<std::string>& text) {
  return text ? json::OrderedValue(*text) : json::OrderedValue(nullptr);
}

}  // namespace

json::Result<CopyTarget> read_copy_target(const json::Value& v) {
  // The kind tag first, then the variant's fields: the rest of the object, or of the array.
  const json::Value* tag = nullptr;
  // Filled for the array form only. An object is handed on whole, and its "kind" is then skipped
  // as an unknown key.
  json::Value rest;
  if (v.is_object()) {
    const auto found = v.find("kind");
    if (found == v.end()) return std::unexpected(json::missing_field("kind"));
    tag = &*found;
  } else if (v.is_array()) {
    if (v.empty()) return std::unexpected(json::invalid_length(0, kCopyTargetType));
    tag = &v.front();
    rest = json::Value::array();
    // The tag is left out, so ["run","u3"] becomes ["u3"]. For ["run"] nothing remains, and the
    // field reader reports length 0, not 1.
    for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
  } else {
    return std::unexpected(json::invalid_type(json::describe(v), kCopyTargetType));
  }
  auto name = json::read<std::string>(*tag);
  if (!name) return std::unexpected(std::move(name.error()));
  // The search stops at the array's size when no kind matches, which the check below takes as
  // unknown.
  std::size_t index = 0;
  while (index < kCopyKinds.size() && kCopyKinds[index] != *name) ++index;
  if (index == kCopyKinds.size()) {
    return std::unexpected(json::unknown_variant(*name, kCopyKinds));
  }
  // The index is below the array's size here, so the cast yields a declared enumerator.
  const auto kind = static_cast<CopyTarget::Kind>(index);
  if (kind == CopyTarget::Kind::Diagnostics) {
    // Keys beside "kind" are ignored like any unknown key; an array holds the tag alone.
    if (v.is_array() && !rest.empty()) {
      // This length counts the tag, unlike the row variants: ["diagnostics","x"] reports 2.
      return std::unexpected(
          json::invalid_length(v.size(), "struct variant CopyTarget::Diagnostics with 1 element"));
    }
    // An "id" given with diagnostics is not even type-checked; {"kind":"diagnostics","id":5} reads
    // with an empty id.
    return CopyTarget{kind, {}};
  }
  auto ref = row_ref_fields(kind).read(v.is_array() ? rest : v);
  if (!ref) return std::unexpected(std::move(ref.error()));
  return CopyTarget{kind, std::move(ref->id)};
}

// The view is taken by value so its parts can be moved out; a caller passing a named view keeps
// its own intact.
HistoryEntryDetail HistoryEntryDetail::of(history::EntryView view) {
  return {std::move(view.entry), std::move(view.ephemeral), std::move(view.jobs)};
}

json::OrderedValue to_json(const HistoryEntryDetail& detail) {
  // Made an array up front, so an entry without jobs answers [] and not null.
  json::OrderedValue jobs = json::OrderedValue::array();
  for (const auto& job : detail.jobs) jobs.push_back(history::to_json(job));
  json::OrderedValue out = json::OrderedValue::object();
  out["entry"] = history::write_history_entry(detail.entry);
  out["ephemeral"] = detail.ephemeral;
  out["jobs"] = std::move(jobs);
  return out;
}

// The order of the table is the order of the array form and also decides which missing field is
// reported first. "decodeMode" alone is not marked required, so without it the member keeps its
// FullBuffer default.
json::Result<RetranscribeParams> read_retranscribe_params(const json::Value& v) {
  using P = RetranscribeParams;
  static const json::Fields<P> fields{
      "struct RetranscribeParams",
      {
          {json::required("modelId"), &P::modelId},
          {json::required("language"), &P::language},
          {json::required("decodeSpeed"), &P::decodeSpeed},
          {"decodeMode", &P::decodeMode, read_requested_decode_mode},
          {json::required("hints"), &P::hints},
          {json::required("enhancement"), &P::enhancement},
          {json::required("vad"), &P::vad},
          {json::required("postprocess"), &P::postprocess},
          {json::required("chunking"), &P::chunking},
      }};
  return fields.read(v);
}

std::string_view json_text(SettingField field) {
  switch (field) {
    case SettingField::Model:
      return "model";
    case SettingField::Language:
      return "language";
    case SettingField::Speed:
      return "speed";
    case SettingField::DecodeMode:
      return "decodeMode";
    case SettingField::Hints:
      return "hints";
    case SettingField::Enhancement:
      return "enhancement";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers with
  // switch warnings can point out a new enumerator without a text.
  return "model";
}

// These texts must match json_text, or a written difference could not be read back.
json::Result<SettingField> read_setting_field(const json::Value& v) {
  static const json::Variants<SettingField> variants{
      {"model", SettingField::Model}, {"language", SettingField::Language},
      {"speed", SettingField::Speed}, {"decodeMode", SettingField::DecodeMode},
      {"hints", SettingField::Hints}, {"enhancement", SettingField::Enhancement},
  };
  return variants.read(v);
}

json::Result<SettingDiff> read_setting_diff(const json::Value& v) {
  static const json::Fields<SettingDiff> fields{
      "struct SettingDiff",
      {
          {json::required("field"), &SettingDiff::field, read_setting_field},
          {json::required("from"), &SettingDiff::from},
          {json::required("to"), &SettingDiff::to},
      }};
  return fields.read(v);
}

json::Result<std::vector<SettingDiff>> read_setting_diffs(const json::Value& v) {
  // vector_of builds a list reader from the element reader; one bad element fails the whole list.
  return json::vector_of(read_setting_diff)(v);
}

json::OrderedValue to_json(const SettingDiff& diff) {
  json::OrderedValue out = json::OrderedValue::object();
  out["field"] = json_text(diff.field);
  out["from"] = diff.from;
  out["to"] = diff.to;
  return out;
}

json::OrderedValue to_json(const HistoryScenarioOption& option) {
  json::OrderedValue out = json::OrderedValue::object();
  out["scenarioId"] = option.scenarioId;
  out["title"] = option.title;
  out["providerLabel"] = text_or_null(option.providerLabel);
  // Derived from reasonCode, so the two keys cannot contradict each other.
  out["available"] = option.available();
  out["reasonCode"] = text_or_null(option.reasonCode);
  return out;
}

json::OrderedValue to_json(const RetranscribeStarted& started) {
  json::OrderedValue out = json::OrderedValue::object();
  out["jobId"] = started.jobId;
  out["recognitionId"] = started.recognitionId;
  return out;
}

json::OrderedValue to_json(const HistoryJobStarted& started) {
  json::OrderedValue out = json::OrderedValue::object();
  out["jobId"] = started.jobId;
  out["runId"] = started.runId;
  return out;
}

}  // namespace parlix::history_commands
