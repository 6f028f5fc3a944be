/*
 * Turns the two kinds of catalog entry into JSON and back. Reading goes through a static table per
 * record that pairs each JSON key with a member and, where the type needs it, a reader of its own;
 * writing is spelled out key by key into an order-keeping JSON object. Nothing ties the two
 * directions together, so a new field needs both a table row and a line in the writer, or it is
 * lost on a round trip. The list writers only wrap the single-entry writers in an array.
 */
#include "download/catalog_entries.hpp"

#include <utility>

namespace parlix::download {

namespace {

// Tests presence, not the value: a present `false`, 0 or empty string is still written, while an
// empty optional adds no key at all, not even a null. Keys appear in the text in the order of
// these calls, so moving a call in a writer changes the output.
template <class T>
void put_optional(json::OrderedValue& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// Reader for a field that accepts JSON of any type, so it has no failing path. An explicit null
// becomes the empty optional, the same as a missing key; 2, "x" or [1] would be kept as they came,
// and judging them is left to whoever uses the field.
json::Result<std::optional<json::Value>> read_any(const json::Value& v) {
  if (v.is_null()) return std::optional<json::Value>();
  return std::optional<json::Value>(v);
}

}  // namespace

// The spellings must match the table in `read_stt_output_behavior`, or a written entry could not
// be read back. The views point at string literals, so they stay valid for the whole run.
std::string_view name(SttOutputBehavior behavior) {
  switch (behavior) {
    case SttOutputBehavior::PreservesLanguages:
      return "preserves_languages";
    case SttOutputBehavior::TransliteratesForeignToCyrillic:
      return "transliterates_foreign_to_cyrillic";
    case SttOutputBehavior::TranslatesToEnglish:
      return "translates_to_english";
    case SttOutputBehavior::Unverified:
      return "unverified";
  }
  // Reached only by a value that equals no enumerator, such as a cast from a larger integer. With
  // no `default` in the switch, a compiler can still warn when a new enumerator has no case.
  return "unverified";
}

json::Result<SttOutputBehavior> read_stt_output_behavior(const json::Value& v) {
  // Built on the first call and shared by later ones; the language makes that first initialization
  // happen once even when several threads arrive together.
  static const json::Variants<SttOutputBehavior> variants{
      {"preserves_languages", SttOutputBehavior::PreservesLanguages},
      {"transliterates_foreign_to_cyrillic", SttOutputBehavior::TransliteratesForeignToCyrillic},
      {"translates_to_english", SttOutputBehavior::TranslatesToEnglish},
      {"unverified", SttOutputBehavior::Unverified},
  };
  return variants.read(v);
}

json::Result<SttModel> read_stt_model(const json::Value& v) {
  // A key wrapped in `json::required` must be present, a bare key may be missing. The optional
  // third element replaces the reader for that member: the enum needs its name table, lifted to an
  // optional, and the boost needs `read_any` because its type is not fixed.
  static const json::Fields<SttModel> fields{
      "struct SttModel",
      {
          {json::required("id"), &SttModel::id},
          {json::required("name"), &SttModel::name},
          {json::required("description"), &SttModel::description},
          {json::required("size_mb"), &SttModel::size_mb},
          {"size_bytes", &SttModel::size_bytes},
          {"replaces", &SttModel::replaces},
          {"license", &SttModel::license},
          {json::required("url"), &SttModel::url},
          {"kind", &SttModel::kind},
          {"languages", &SttModel::languages},
          {"quantization", &SttModel::quantization},
          {"recommended", &SttModel::recommended},
          {"accuracy", &SttModel::accuracy},
          {"speed", &SttModel::speed},
          {"metrics_url", &SttModel::metrics_url},
          {"reference_model", &SttModel::reference_model},
          {"output_behavior", &SttModel::output_behavior,
           json::optional_of(read_stt_output_behavior)},
          {"language_count_label", &SttModel::language_count_label},
          {"sha256", &SttModel::sha256},
          {"artifact_revision", &SttModel::artifact_revision},
          {"capabilities", &SttModel::capabilities},
          {"term_hints_boost", &SttModel::term_hints_boost, read_any},
      }};
  return fields.read(v);
}

json::Result<LlmModel> read_llm_model(const json::Value& v) {
  // The guard profile has its own reader, and an error inside it fails the whole model entry: a
  // `guardrails` object without `outputCheck` gives no model, rather than a model without
  // guardrails.
  static const json::Fields<LlmModel> fields{
      "struct LlmModel",
      {
          {json::required("id"), &LlmModel::id},
          {json::required("name"), &LlmModel::name},
          {json::required("description"), &LlmModel::description},
          {json::required("size_mb"), &LlmModel::size_mb},
          {json::required("url"), &LlmModel::url},
          {"sha256", &LlmModel::sha256},
          {"recommended", &LlmModel::recommended},
          {"context_length", &LlmModel::context_length},
          {"min_ram_gb", &LlmModel::min_ram_gb},
          {"guardrails", &LlmModel::guardrails, providers::read_optional_llm_guard_profile},
      }};
  return fields.read(v);
}

json::OrderedValue write_stt_model(const SttModel& m) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = m.id;
  out["name"] = m.name;
  out["description"] = m.description;
  // A double stays a floating-point number in the text: 50 is written "50.0".
  out["size_mb"] = m.size_mb;
  put_optional(out, "size_bytes", m.size_bytes);
  put_optional(out, "replaces", m.replaces);
  put_optional(out, "license", m.license);
  out["url"] = m.url;
  put_optional(out, "kind", m.kind);
  put_optional(out, "languages", m.languages);
  put_optional(out, "quantization", m.quantization);
  put_optional(out, "recommended", m.recommended);
  put_optional(out, "accuracy", m.accuracy);
  put_optional(out, "speed", m.speed);
  put_optional(out, "metrics_url", m.metrics_url);
  put_optional(out, "reference_model", m.reference_model);
  // The enum goes out as its name, so it cannot use `put_optional`; the view is copied into a
  // string for the JSON value to own.
  if (m.output_behavior) out["output_behavior"] = std::string(name(*m.output_behavior));
  put_optional(out, "language_count_label", m.language_count_label);
  put_optional(out, "sha256", m.sha256);
  put_optional(out, "artifact_revision", m.artifact_revision);
  // Starting from an explicit object makes a present but empty map come out as {}, which differs
  // from an absent map, whose key is left out.
  if (m.capabilities) {
    // A std::map iterates in byte order of its keys.
    json::OrderedValue capabilities = json::OrderedValue::object();
    for (const auto& [capability, state] : *m.capabilities) capabilities[capability] = state;
    out["capabilities"] = std::move(capabilities);
  }
  // The stored value has the other JSON type and is converted explicitly. Its number kind is kept:
  // an integer 2 is written 2, not 2.0 as `size_mb` would be.
  if (m.term_hints_boost) out["term_hints_boost"] = json::OrderedValue(*m.term_hints_boost);
  return out;
}

json::OrderedValue write_llm_model(const LlmModel& m) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = m.id;
  out["name"] = m.name;
  out["description"] = m.description;
  out["size_mb"] = m.size_mb;
  out["url"] = m.url;
  put_optional(out, "sha256", m.sha256);
  put_optional(out, "recommended", m.recommended);
  put_optional(out, "context_length", m.context_length);
  put_optional(out, "min_ram_gb", m.min_ram_gb);
  if (m.guardrails) out["guardrails"] = providers::write_llm_guard_profile(*m.guardrails);
  return out;
}

json::OrderedValue write_stt_models(const std::vector<SttModel>& models) {
  // Created as an array before the loop, so that an empty list is written as [] and not as null.
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& m : models) out.push_back(write_stt_model(m));
  return out;
}

json::OrderedValue write_llm_models(const std::vector<LlmModel>& models) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& m : models) out.push_back(write_llm_model(m));
  return out;
}

}  // namespace parlix::download
