/*
 * Lists the speech and language models found on disk, works out what each speech model can do, and
 * carries out the commands that validate, test and download one. The directory scans are the base:
 * the installed list merges the downloaded and packed scans, and the capability map joins the
 * downloaded scan with the catalog and the custom paths. A model is matched across these sources
 * by its id, which for a speech model on disk is its folder name. Scans skip entries they cannot
 * use, while failures to prepare a data directory are returned to the caller. No state is kept
 * here between calls; the worker's backend capabilities are read afresh from the application
 * state.
 */
#include "commands/models.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "download/install.hpp"
#include "download/receipts.hpp"
#include "download/registry.hpp"
#include "json/json.hpp"
#include "local_engine/local_engine.hpp"
#include "logging.hpp"
#include "model-layout/gguf.hpp"
#include "models_manifest/manifest.hpp"
#include "models_manifest/resolve.hpp"
#include "paths.hpp"
#include "platform/shell/app.hpp"
#include "settings_store/store.hpp"
#include "tray/tray.hpp"
#include "voice-protocol/msg.hpp"

namespace parlix::commands::models {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModelsCommandsLog = "parlix_lib::commands::models";

// A speech-model download's staging folder, or the folder it moves an older copy to.
bool is_download_artifact_dir_name(std::string_view name) {
  return download::artifact_model_id(name, ".staging") ||
         download::artifact_model_id(name, ".backup");
}

}  // namespace

json::OrderedValue to_json(const DownloadedSttModel& model) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = model.id;
  out["path"] = model.path;
  if (model.installedSha256) out["installedSha256"] = *model.installedSha256;
  return out;
}

// Uses the error_code overloads for the directory walk, so a file-system error there does not
// throw. A directory that cannot be opened gives an empty list; a failure while advancing ends the
// walk, and the models gathered so far are still sorted and returned.
std::vector<DownloadedSttModel> downloaded_stt_models_in(const fs::path& stt_dir) {
  std::vector<DownloadedSttModel> out;
  std::error_code ec;
  fs::directory_iterator it(stt_dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::error_code entry_ec;
    // The check follows links, so a link to a model directory is listed too. An entry whose type
    // cannot be read is skipped without ending the scan.
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    const std::string name = path.filename().string();
    // The name becomes the id unchanged, and JSON text must be UTF-8, so a name that is not UTF-8
    // is dropped rather than altered: an altered id would no longer match the folder. These name
    // checks come before the look into the folder.
    if (!json::is_utf8(name) || is_download_artifact_dir_name(name)) continue;
    if (!voice_model_layout::gguf::is_gguf_model_dir(path)) continue;
    // The name has passed the UTF-8 check, but a parent directory may not, hence the lossy
    // conversion of the full path.
    out.push_back({name, json::utf8_lossy(path.string()), download::read_stt_model_receipt(path)});
  }
  // Bytes are compared, not letters of a language, so "Zeta" comes before "alpha".
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

error::Result<std::vector<DownloadedSttModel>> downloaded_stt_models(shell::App& app) {
  auto root = store::ensure_models_dir(app);
  if (!root) return std::unexpected(AppError::Internal(root.error()));
  // Only the root is created here; a missing "stt" folder simply scans as empty.
  return downloaded_stt_models_in(*root / "stt");
}

std::vector<DownloadedSttModel> packed_stt_models(shell::App& app) {
  const auto dir = store::resolve_resource(app, "resources/models/stt");
  if (!dir) return {};
  return downloaded_stt_models_in(*dir);
}

// A downloaded copy hides the packed one of the same id. With b downloaded and a and b packed, the
// result is the packed a followed by the downloaded b.
error::Result<std::vector<DownloadedSttModel>> installed_stt_models(shell::App& app) {
  auto installed = downloaded_stt_models(app);
  if (!installed) return installed;
  for (auto& packed : packed_stt_models(app)) {
    const bool downloaded = std::any_of(installed->begin(), installed->end(),
                                        [&](const auto& model) { return model.id == packed.id; });
    if (!downloaded) installed->push_back(std::move(packed));
  }
  // Packed models were appended at the end, so the order has to be restored. A plain sort is
  // enough: folder names are unique within a directory and shared ids were dropped above, so no
  // two ids are equal.
  std::sort(installed->begin(), installed->end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return installed;
}

json::OrderedValue to_json(const DownloadedLlmModel& model) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = model.id;
  out["path"] = model.path;
  if (model.installedSha256) out["installedSha256"] = *model.installedSha256;
  out["sizeBytes"] = model.sizeBytes;
  return out;
}

std::vector<DownloadedLlmModel> downloaded_llm_models_in(const fs::path& llm_dir) {
  constexpr std::string_view kModelSuffix = ".gguf";
  std::vector<DownloadedLlmModel> out;
  std::error_code ec;
  fs::directory_iterator it(llm_dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::error_code entry_ec;
    // A link to a regular file counts: the status follows links.
    if (!fs::is_regular_file(path, entry_ec) || entry_ec) continue;
    const std::string name = path.filename().string();
    // The suffix match is case-sensitive and must hold before the subtraction below, which would
    // otherwise wrap around for names shorter than the suffix. "tiny.gguf" has 9 characters, less
    // 5 for the suffix, which leaves the id "tiny".
    if (!json::is_utf8(name) || !name.ends_with(kModelSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kModelSuffix.size());
    // The id is used to build the receipt path below, so an unsafe one has to be rejected first.
    if (!models_manifest::is_safe_model_id(id)) continue;
    // A separate error code keeps a model in the list when its size alone cannot be read;
    // file_size then returns the largest value of its type, which is replaced by 0 below.
    std::error_code size_ec;
    const std::uintmax_t size = it->file_size(size_ec);
    out.push_back({id, json::utf8_lossy(path.string()),
                   download::read_model_receipt(download::llm_receipt_path(llm_dir, id)),
                   size_ec ? 0 : static_cast<std::uint64_t>(size)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

error::Result<std::vector<DownloadedLlmModel>> downloaded_llm_models(shell::App& app) {
  auto dir = local_engine::llm_dir(app);
  if (!dir) return std::unexpected(AppError::Internal(dir.error()));
  return downloaded_llm_models_in(*dir);
}

namespace {

// The components of a path without the empty ones of extra separators and without "."
// anywhere but at the start.
std::vector<fs::path> path_components(const fs::path& path) {
  // A trailing separator shows up as an empty last component, so "a/m/" and "a/m" both give a, m.
  // A leading "." is kept, so "./m" differs from "m", and ".." is not resolved.
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (part.empty()) continue;
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

// Compares the text of the paths alone: no file is read and no link followed, so two links to one
// folder count as different.
bool same_model_path(const fs::path& a, const fs::path& b) {
  return path_components(a) == path_components(b);
}

std::optional<DownloadedSttModel> downloaded_stt_model_at(shell::App& app, const fs::path& path) {
  auto installed = downloaded_stt_models(app);
  // A failed listing is answered like a model that is not there; the caller cannot tell the two
  // apart.
  if (!installed) return std::nullopt;
  for (auto& model : *installed) {
    if (same_model_path(model.path, path)) return std::move(model);
  }
  return std::nullopt;
}

namespace {

std::vector<msg::BackendCaps> reported_backends(shell::App& app) {
  // Without a supervisor there is no worker to ask, and the empty list stands for no reported
  // backends.
  if (auto& supervisor = app.state().supervisor) return supervisor->stt_runtime_caps();
  return {};
}

std::optional<model_capabilities::CatalogCapabilities> catalog_capabilities_of(
    const download::SttModel& entry) {
  // An entry without capabilities gives no value, which stays distinct from an entry whose list is
  // present but empty.
  if (!entry.capabilities) return std::nullopt;
  return model_capabilities::CatalogCapabilities(entry.capabilities->begin(),
                                                 entry.capabilities->end());
}

}  // namespace

CapabilitiesAndBoost model_capabilities_and_boost_for_path(shell::App& app,
                                                           const fs::path& model_path) {
  const std::string name = models_manifest::path_file_name(model_path).value_or("");
  const auto catalog = models_manifest::resolve_models_immediate_sync(app);
  const auto backends = reported_backends(app);
  // Points into the local catalog list, which must therefore stay alive and unchanged until the
  // last use of the entry.
  const download::SttModel* entry = nullptr;
  for (const auto& candidate : catalog) {
    if (candidate.id == name) {
      entry = &candidate;
      break;
    }
  }
  // Outside the catalog there is no kind, no listed capabilities and no boost; the resolver is
  // left with the path and the backends.
  if (entry == nullptr) {
    return {model_capabilities::resolve(std::nullopt, model_path, std::nullopt, backends),
            std::nullopt};
  }
  std::optional<float> boost;
  if (entry->term_hints_boost && entry->term_hints_boost->is_number()) {
    const double value = entry->term_hints_boost->get<double>();
    // A published number beyond the float range becomes an infinity, never a float overflow.
    constexpr double kLargest = std::numeric_limits<float>::max();
    // A published 1e39 exceeds the largest float, about 3.4e38, and becomes infinity; 1.5 takes
    // the last branch and is converted as usual.
    if (value > kLargest) {
      boost = std::numeric_limits<float>::infinity();
    } else if (value < -kLargest) {
      boost = -std::numeric_limits<float>::infinity();
    } else {
      boost = static_cast<float>(value);
    }
  }
  return {model_capabilities::resolve(entry->kind, model_path, catalog_capabilities_of(*entry),
                                      backends),
          boost};
}

SttCapabilityMap stt_model_capabilities(shell::App& app,
                                        std::span<const download::SttModel> catalog,
                                        std::span<const std::string> custom_paths) {
  // When the listing fails, the catalog entries are still resolved, just without a path.
  const auto installed = downloaded_stt_models(app).value_or(std::vector<DownloadedSttModel>{});
  const auto backends = reported_backends(app);
  SttCapabilityMap out;
  // The order of the three loops sets the precedence: the catalog writes its keys unconditionally,
  // and the later two skip a key that is already taken.
  for (const auto& entry : catalog) {
    std::optional<fs::path> path;
    for (const auto& model : installed) {
      if (model.id == entry.id) {
        path = model.path;
        break;
      }
    }
    PARLIX_LOG_DEBUG(kModelsCommandsLog, "[capabilities] resolve model={}", entry.id);
    out[entry.id] =
        model_capabilities::resolve(entry.kind, path, catalog_capabilities_of(entry), backends);
  }
  for (const auto& model : installed) {
    if (out.contains(model.id)) continue;
    PARLIX_LOG_DEBUG(kModelsCommandsLog, "[capabilities] resolve model={}", model.id);
    out[model.id] =
        model_capabilities::resolve(std::nullopt, fs::path(model.path), std::nullopt, backends);
  }
  for (const auto& custom : custom_paths) {
    // The key comes from the resolved path, not from the text as configured. Of two custom paths
    // /a/m and /b/m, the first keeps the key "m" and the second is skipped.
    const fs::path resolved(store::resolve_model_path(app, custom));
    const auto name = models_manifest::path_file_name(resolved);
    if (!name || name->empty() || out.contains(*name)) continue;
    out[*name] = model_capabilities::resolve(std::nullopt, resolved, std::nullopt, backends);
  }
  return out;
}

json::OrderedValue to_json(const SttCapabilityMap& map) {
  json::OrderedValue out = json::OrderedValue::object();
  for (const auto& [key, capabilities] : map) {
    json::OrderedValue inner = json::OrderedValue::object();
    for (const auto& [name, state] : capabilities) {
      inner[name] = std::string(model_capabilities::name(state));
    }
    out[key] = std::move(inner);
  }
  return out;
}

AppError model_validation_error(const stt_validation::ValidationError& error) {
  // The callback hands the message back unchanged, so the error carries the validator's own text.
  return error.into_app_error([](std::string_view message) { return std::string(message); });
}

std::expected<std::string, std::string> validate_stt_model_path(
    shell::App& app, std::string_view model_path, const stt_validation::ValidationRun& run) {
  const std::string resolved = store::resolve_model_path(app, model_path);
  // The caller's run is constant, so a copy is completed. The resource directory is filled in only
  // when the caller gave none, which lets a caller choose its own.
  stt_validation::ValidationRun found = run;
  if (!found.resource_dir) found.resource_dir = store::resolve_resource(app, "resources");
  auto validated =
      stt_validation::validate_model_in_subprocess(resolved, msg::SttTranscribeOptions{}, found);
  if (!validated) return std::unexpected(model_validation_error(validated.error()).display());
  return "STT model OK: " + resolved;
}

std::expected<std::string, std::string> test_stt_model(shell::App& app,
                                                       const settings::Settings& settings,
                                                       const stt_validation::ValidationRun& run) {
  const auto& configured = settings.stt_model_path.configured_path();
  if (!configured) {
    return std::unexpected(error::err_structured(
        "scenario.unavailable",
        "Модель распознавания речи не настроена. Откройте Settings → Models."));
  }
  return validate_stt_model_path(app, json::utf8_lossy(configured->string()), run);
}

std::vector<settings::SttTermFormCoverage> term_form_coverage(
    std::span<const std::string> forms, const std::map<std::string, bool, std::less<>>& found) {
  std::vector<settings::SttTermFormCoverage> out;
  out.reserve(forms.size());
  for (const auto& form : forms) {
    const auto it = found.find(form);
    // All three conditions are needed: a rejected form counts as not inserted even if the map says
    // true, and a form missing from the map counts like one marked false. With a found as true and
    // b absent, the rows are a true, b false.
    const bool inserted = !msg::form_is_rejected(form) && it != found.end() && it->second;
    out.push_back({form, inserted});
  }
  return out;
}

std::expected<std::string, std::string> download_stt_model_cmd(shell::App& app,
                                                               std::string_view model_id,
                                                               std::stop_token stop) {
  auto result = download::download_stt_model(app, model_id, std::move(stop));
  if (result) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(*result), ec);
    // With the working directory /w, "data/stt/m" becomes "/w/data/stt/m". If the absolute path
    // cannot be formed, the path stays as the download returned it and the command still succeeds.
    if (!ec) result = json::utf8_lossy(absolute.lexically_normal().string());
    // Called before the completion event is sent, so that a listener reacting to the event comes
    // after the menu refresh.
    tray::refresh_tray_menu(app);
  }
  // Sent for failures too, with the error text copied because the result itself is still returned
  // below.
  download::emit_download_completed(
      app, download::DownloadCompleted{
               download::DownloadKind::Stt, std::string(model_id), result.has_value(),
               result ? std::nullopt : std::optional<std::string>(result.error())});
  return result;
}

json::Result<ModelsDirKind> read_models_dir_kind(const json::Value& v) {
  // Built on the first call and shared by later ones; initialization of a local static is
  // thread-safe.
  static const json::Variants<ModelsDirKind> variants{
      {"stt", ModelsDirKind::Stt},
      {"llm", ModelsDirKind::Llm},
  };
  return variants.read(v);
}

std::expected<fs::path, std::string> ensure_models_dir_of(shell::App& app, ModelsDirKind kind) {
  if (kind == ModelsDirKind::Llm) return local_engine::llm_dir(app);
  auto root = store::ensure_models_dir(app);
  if (!root) return std::unexpected(std::move(root.error()));
  const fs::path dir = *root / "stt";
  // Unlike the listing, this creates the "stt" folder itself, so a caller can use the returned
  // path at once. A non-zero code means failure and is turned into text.
  if (const auto ec = paths::make_private_dirs(dir)) {
    return std::unexpected("Failed to create models directory: " + error::io_error_text(ec));
  }
  return dir;
}

}  // namespace parlix::commands::models
