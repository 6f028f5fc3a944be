#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "json/json.hpp"
#include "model_capabilities/model_capabilities.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

// The installed speech models and the capability map of one model, as recognition and
// post-processing ask for them.
namespace parlix::commands::models {

// One installed speech model: a directory under "<data>/stt" holding one GGUF file.
struct DownloadedSttModel {
  std::string id;
  // The model directory, invalid UTF-8 replaced.
  std::string path;
  // The receipt digest; absent without a readable receipt.
  std::optional<std::string> installedSha256;

  friend bool operator==(const DownloadedSttModel&, const DownloadedSttModel&) = default;
};

// {"id", "path", "installedSha256"} in this order; the digest left out when there is none.
json::OrderedValue to_json(const DownloadedSttModel& model);

// Sorted by id, byte for byte. An unreadable or missing "stt" directory gives an empty list
// (nothing is created there); a data directory that cannot be made is an Internal error.
error::Result<std::vector<DownloadedSttModel>> downloaded_stt_models(shell::App& app);
// The scan of one "stt" directory.
std::vector<DownloadedSttModel> downloaded_stt_models_in(const std::filesystem::path& stt_dir);

// One installed language model: "<data>/llm/<id>.gguf".
struct DownloadedLlmModel {
  std::string id;
  // The model file, invalid UTF-8 replaced.
  std::string path;
  // The digest of "<id>.sha256" beside it; absent without a readable receipt.
  std::optional<std::string> installedSha256;
  // 0 when the entry's size cannot be read.
  std::uint64_t sizeBytes = 0;

  friend bool operator==(const DownloadedLlmModel&, const DownloadedLlmModel&) = default;
};

// {"id", "path", "installedSha256", "sizeBytes"} in this order; no digest key without one.
json::OrderedValue to_json(const DownloadedLlmModel& model);

// The regular files (links to one included) named "<safe model id>.gguf" of the language-model
// directory, which is created when missing (an Internal error when it cannot be), sorted by id
// byte for byte; an unreadable directory gives an empty list. Part and backup files of a
// download never match.
error::Result<std::vector<DownloadedLlmModel>> downloaded_llm_models(shell::App& app);
// The scan of one "llm" directory.
std::vector<DownloadedLlmModel> downloaded_llm_models_in(const std::filesystem::path& llm_dir);

// Whether two paths name the same file, compared component by component: a doubled or trailing
// separator and an inner "." make no difference.
bool same_model_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The installed speech model whose folder is `path`; none when no listed model has it.
std::optional<DownloadedSttModel> downloaded_stt_model_at(shell::App& app,
                                                          const std::filesystem::path& path);

struct CapabilitiesAndBoost {
  model_capabilities::CapabilityMap capabilities;
  // The catalog's term-hints boost for this model.
  std::optional<float> boost;

  friend bool operator==(const CapabilitiesAndBoost&, const CapabilitiesAndBoost&) = default;
};

// The capability map of the model at `model_path`: the speech catalog entry whose id is the
// path's file name gives its kind and capabilities (through the list answered at once, which
// may start a catalog refresh), the files and the worker's backend capabilities do the rest.
// The boost is the entry's `term_hints_boost` when that is a JSON number. Never fails.
CapabilitiesAndBoost model_capabilities_and_boost_for_path(shell::App& app,
                                                           const std::filesystem::path& model_path);

}  // namespace parlix::commands::models
