#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "providers/guard_profile.hpp"

// The entries of the two model catalogs: speech-recognition models (`SttModel`) and language
// models for the local model server (`LlmModel`), as a catalog file holds them and as the front
// end receives them. Validity rules live with the catalog reader (models_manifest).
namespace parlix::download {

// How a speech model treats foreign words or other languages; written by its snake-case name.
enum class SttOutputBehavior : std::uint8_t {
  PreservesLanguages,
  TransliteratesForeignToCyrillic,
  TranslatesToEnglish,
  Unverified,
};

// "preserves_languages", "transliterates_foreign_to_cyrillic", "translates_to_english",
// "unverified".
std::string_view name(SttOutputBehavior behavior);

// One speech-model entry. Fields in the order they are written.
struct SttModel {
  std::string id;
  std::string name;
  std::string description;
  // MiB, to one decimal place.
  double size_mb = 0;
  std::optional<std::uint64_t> size_bytes;
  // Legacy model ids this entry supersedes.
  std::optional<std::vector<std::string>> replaces;
  std::optional<std::string> license;
  // The single GGUF artifact.
  std::string url;
  // Family or architecture label; the capability map derives defaults from it.
  std::optional<std::string> kind;
  std::optional<std::vector<std::string>> languages;
  // "fp16" or "int8" in a valid entry.
  std::optional<std::string> quantization;
  std::optional<bool> recommended;
  // Editorial scores, 0 to 10 in a valid entry, relative to `reference_model`.
  std::optional<std::uint8_t> accuracy;
  std::optional<std::uint8_t> speed;
  std::optional<std::string> metrics_url;
  std::optional<std::string> reference_model;
  std::optional<SttOutputBehavior> output_behavior;
  std::optional<std::string> language_count_label;
  // 64 lowercase hexadecimal digits in a valid entry.
  std::optional<std::string> sha256;
  std::optional<std::uint32_t> artifact_revision;
  // Capability name to "supported", "unsupported" or "unverified"; kept sorted by name.
  std::optional<std::map<std::string, std::string>> capabilities;
  // Any JSON value as published; only a number counts as a boost.
  std::optional<json::Value> term_hints_boost;

  friend bool operator==(const SttModel&, const SttModel&) = default;
};

// One language-model entry. Fields in the order they are written.
struct LlmModel {
  // Also the file name stem of the installed model.
  std::string id;
  std::string name;
  std::string description;
  double size_mb = 0;
  std::string url;
  std::optional<std::string> sha256;
  std::optional<bool> recommended;
  std::optional<std::uint32_t> context_length;
  std::optional<double> min_ram_gb;
  // The answer-guard profile recommended for this model.
  std::optional<providers::LlmGuardProfile> guardrails;

  friend bool operator==(const LlmModel&, const LlmModel&) = default;
};

// ---- JSON ------------------------------------------------------------------------------
// Readers: unknown keys skipped, a missing or null optional key leaves the field absent, a
// missing required key, a repeated key, a wrong type or an out-of-range value fails.

json::Result<SttOutputBehavior> read_stt_output_behavior(const json::Value& v);
json::Result<SttModel> read_stt_model(const json::Value& v);
json::Result<LlmModel> read_llm_model(const json::Value& v);

// Writers: keys in declaration order, absent fields left out, `size_mb` and `min_ram_gb` as
// floating-point numbers, `capabilities` in byte order.
json::OrderedValue write_stt_model(const SttModel& model);
json::OrderedValue write_llm_model(const LlmModel& model);
json::OrderedValue write_stt_models(const std::vector<SttModel>& models);
json::OrderedValue write_llm_models(const std::vector<LlmModel>& models);

}  // namespace parlix::download
