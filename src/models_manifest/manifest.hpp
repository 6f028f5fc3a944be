#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "download/catalog_entries.hpp"

// Reading the two model catalogs: the envelope {"schema_version", "models"}, the entry validity
// rules that decide which entries survive, and the object-storage host that every catalog and
// artifact address must point at. Nothing here logs; callers decide what a refusal means.
namespace parlix::models_manifest {

inline constexpr std::string_view LOG_TARGET = "parlix_lib::models_manifest";

// ---- The object-storage endpoint -------------------------------------------------------

// Where the published catalogs and model artifacts live. One setting for the whole process.
struct ObjectStorage {
  // "https://" and the host, optionally a port; no trailing path.
  std::string endpoint;
  // Certificates trusted instead of the system's; tests trust their loopback server this way.
  std::optional<std::filesystem::path> ca_file;
};

// The current setting; app_context::kObjectStorageEndpoint without a CA file until changed.
ObjectStorage object_storage();
// Replaces the setting for every later call, from any thread.
void set_object_storage(ObjectStorage storage);
// The host of the current endpoint, lower-cased; empty when the endpoint does not parse.
std::string object_storage_host();

// ---- Entry kinds ---------------------------------------------------------------------

// The legacy speech-model ids: the only ids a `replaces` list may name, and the configured
// models the outdated-model lookup recognises. Matched exactly.
inline constexpr std::array<std::string_view, 13> kLegacySttModelIds = {
    "gigaam-v3-ru",
    "whisper-turbo",
    "gigaam-v3-fp16",
    "gigaam-v3-int8",
    "parakeet-tdt-0.6b-v3",
    "parakeet-ultra-0.6b-fp16",
    "parakeet-tdt-0.6b-v3-fp16",
    "whisper-distil-large-v3.5",
    "gigaam-multilingual-ctc-fp16",
    "gigaam-multilingual-large-fp16",
    "gigaam-multilingual-large-ctc-fp16",
    "nemo-fast-conformer-ctc-multilingual",
    "whisper-large-v3-turbo-ru-codeswitch-fp16",
};
bool is_legacy_stt_model_id(std::string_view id);

// What each entry record brings to the shared reading procedure.
template <class Entry>
struct CatalogEntry;

template <>
struct CatalogEntry<download::SttModel> {
  static constexpr std::uint32_t kSchemaVersion = 2;
  static json::Result<download::SttModel> read(const json::Value& v) {
    return download::read_stt_model(v);
  }
  static bool extra_valid(const download::SttModel& entry);
  static std::span<const std::string> replaces(const download::SttModel& entry);
};

template <>
struct CatalogEntry<download::LlmModel> {
  static constexpr std::uint32_t kSchemaVersion = 1;
  static json::Result<download::LlmModel> read(const json::Value& v) {
    return download::read_llm_model(v);
  }
  static bool extra_valid(const download::LlmModel&) { return true; }
  static std::span<const std::string> replaces(const download::LlmModel&) { return {}; }
};

// ---- Reading -------------------------------------------------------------------------

// The surviving entries of a catalog text, in file order, or the error:
// "invalid manifest JSON: <reader's message>" for text that is not one well-formed envelope of
// well-typed entries (a repeated or missing key included), "unsupported manifest
// schema_version <found> (expected <expected>)" for the wrong version. Invalid entries, and a
// speech entry that names a legacy id an earlier kept entry already claimed, are dropped
// without a word; the list may be empty.
template <class Entry>
std::expected<std::vector<Entry>, std::string> parse_catalog(std::string_view text);

// Whether one entry is usable: a safe id, a positive size, an allowed ".gguf" address, a
// 64-digit lowercase digest, then the kind's own rules.
template <class Entry>
bool is_valid_entry(const Entry& entry);

// Usable as a catalog id and as a file or directory name: ASCII letters, digits, ".", "-" and
// "_" only, and neither empty, "." nor "..".
bool is_safe_model_id(std::string_view id);

// Whether `url` is an absolute https address on the object-storage host whose path (query and
// fragment cut off) ends in `suffix`, case-sensitively. Port and user information do not
// matter.
bool is_allowed_model_url(std::string_view url, std::string_view suffix);

// True when `quantization` is absent, "fp16" or "int8".
bool validate_quantization(const download::SttModel& entry);

// The last component of a path as UTF-8, read the way a configured model path is: extra or
// trailing separators and inner "." do not count; none for a root, "..", an empty path or a
// name that is not valid UTF-8.
std::optional<std::string> path_file_name(const std::filesystem::path& path);

}  // namespace parlix::models_manifest
