#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "download/catalog_entries.hpp"
#include "error.hpp"
#include "json/json.hpp"
#include "model_capabilities/model_capabilities.hpp"
#include "settings/settings.hpp"
#include "stt_validation/stt_validation.hpp"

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
// The scan of one "stt" directory. A download's staging folder (".<id>.<n>.staging") and a
// backup left by a failed removal (".<id>.<n>.backup") hold a model file too but vanish or
// are stale: they are never listed; other dot-names are.
std::vector<DownloadedSttModel> downloaded_stt_models_in(const std::filesystem::path& stt_dir);

// The speech models shipped with the program ("resources/models/stt", one directory per model
// as a download installs them), scanned like "<data>/stt"; none when nothing is shipped.
std::vector<DownloadedSttModel> packed_stt_models(shell::App& app);
// What the front end lists as installed: the downloaded models and each packed one whose id
// no downloaded model has, sorted by id, so that a fresh install offers the packed model.
error::Result<std::vector<DownloadedSttModel>> installed_stt_models(shell::App& app);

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

// Model key (catalog id, installed folder name or a custom path's file name) → capabilities.
using SttCapabilityMap = std::map<std::string, model_capabilities::CapabilityMap>;

// Every catalog model under its id (with the installed copy's path when there is one), then
// the installed models outside the catalog under their folder names, then each custom path
// (resolved like a configured model) under its file name unless that key is taken. Installed
// models that cannot be listed are left out. Never fails; reads files, so run it off the GTK
// thread.
SttCapabilityMap stt_model_capabilities(shell::App& app,
                                        std::span<const download::SttModel> catalog,
                                        std::span<const std::string> custom_paths);
// {"<key>": {"<capability>": "<state>", ...}, ...}, both levels in byte order.
json::OrderedValue to_json(const SttCapabilityMap& map);

// The ONNX refusal as its structured error (the message as fallback), anything else as the
// Speech-to-text error of the message.
AppError model_validation_error(const stt_validation::ValidationError& error);

// Loads the model at `model_path` (resolved like a configured model) once in a worker of its
// own: "STT model OK: <resolved path>", or the display text of model_validation_error. Blocks
// until the worker ends or its time limit passes.
std::expected<std::string, std::string> validate_stt_model_path(
    shell::App& app, std::string_view model_path, const stt_validation::ValidationRun& run = {});
// validate_stt_model_path of the configured model; without one the structured
// "scenario.unavailable" error at once, and no worker starts.
std::expected<std::string, std::string> test_stt_model(
    shell::App& app, const settings::Settings& settings,
    const stt_validation::ValidationRun& run = {});

// One row per heard form, in order: inserted only when the worker found the form and the form
// is one the worker may be sent at all.
std::vector<settings::SttTermFormCoverage> term_form_coverage(
    std::span<const std::string> forms, const std::map<std::string, bool, std::less<>>& found);

// Downloads and installs the catalog's speech model, then (on success) rebuilds the tray menu
// under the configuration-save lock so the model can be chosen there, then sends
// "download-completed" whatever the outcome. The installed folder as an absolute path, so that
// activating the answer never depends on the working or resource directory; or the download's
// error text. Changes no setting. Blocks; run it on the blocking pool.
std::expected<std::string, std::string> download_stt_model_cmd(shell::App& app,
                                                               std::string_view model_id,
                                                               std::stop_token stop = {});

enum class ModelsDirKind : std::uint8_t { Stt, Llm };
// "stt" or "llm", or a one-key object of either with a null value.
json::Result<ModelsDirKind> read_models_dir_kind(const json::Value& v);

// The folder the listing of that kind reads, created when missing: "<data>/stt", or the
// language-model directory. The error text of the data directory or of the creation.
std::expected<std::filesystem::path, std::string> ensure_models_dir_of(shell::App& app,
                                                                       ModelsDirKind kind);

}  // namespace parlix::commands::models
