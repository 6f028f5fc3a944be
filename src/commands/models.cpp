#include "commands/models.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "download/receipts.hpp"
#include "json/json.hpp"
#include "local_engine/local_engine.hpp"
#include "model-layout/gguf.hpp"
#include "models_manifest/manifest.hpp"
#include "models_manifest/resolve.hpp"
#include "platform/shell/app.hpp"
#include "settings_store/store.hpp"

namespace parlix::commands::models {

namespace fs = std::filesystem;

json::OrderedValue to_json(const DownloadedSttModel& model) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = model.id;
  out["path"] = model.path;
  if (model.installedSha256) out["installedSha256"] = *model.installedSha256;
  return out;
}

std::vector<DownloadedSttModel> downloaded_stt_models_in(const fs::path& stt_dir) {
  std::vector<DownloadedSttModel> out;
  std::error_code ec;
  fs::directory_iterator it(stt_dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    const std::string name = path.filename().string();
    if (!json::is_utf8(name)) continue;
    if (!voice_model_layout::gguf::is_gguf_model_dir(path)) continue;
    out.push_back({name, json::utf8_lossy(path.string()), download::read_stt_model_receipt(path)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

error::Result<std::vector<DownloadedSttModel>> downloaded_stt_models(shell::App& app) {
  auto root = store::ensure_models_dir(app);
  if (!root) return std::unexpected(AppError::Internal(root.error()));
  return downloaded_stt_models_in(*root / "stt");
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
    if (!json::is_utf8(name) || !name.ends_with(kModelSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kModelSuffix.size());
    if (!models_manifest::is_safe_model_id(id)) continue;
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
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (part.empty()) continue;
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

bool same_model_path(const fs::path& a, const fs::path& b) {
  return path_components(a) == path_components(b);
}

std::optional<DownloadedSttModel> downloaded_stt_model_at(shell::App& app, const fs::path& path) {
  auto installed = downloaded_stt_models(app);
  if (!installed) return std::nullopt;
  for (auto& model : *installed) {
    if (same_model_path(model.path, path)) return std::move(model);
  }
  return std::nullopt;
}

CapabilitiesAndBoost model_capabilities_and_boost_for_path(shell::App& app,
                                                           const fs::path& model_path) {
  const std::string name = models_manifest::path_file_name(model_path).value_or("");
  const auto catalog = models_manifest::resolve_models_immediate_sync(app);
  std::vector<msg::BackendCaps> backends;
  if (auto& supervisor = app.state().supervisor) backends = supervisor->stt_runtime_caps();
  const download::SttModel* entry = nullptr;
  for (const auto& candidate : catalog) {
    if (candidate.id == name) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) {
    return {model_capabilities::resolve(std::nullopt, model_path, std::nullopt, backends),
            std::nullopt};
  }
  std::optional<float> boost;
  if (entry->term_hints_boost && entry->term_hints_boost->is_number()) {
    const double value = entry->term_hints_boost->get<double>();
    // A published number beyond the float range becomes an infinity, never a float overflow.
    constexpr double kLargest = std::numeric_limits<float>::max();
    if (value > kLargest) {
      boost = std::numeric_limits<float>::infinity();
    } else if (value < -kLargest) {
      boost = -std::numeric_limits<float>::infinity();
    } else {
      boost = static_cast<float>(value);
    }
  }
  std::optional<model_capabilities::CatalogCapabilities> catalog_capabilities;
  if (entry->capabilities) {
    catalog_capabilities.emplace(entry->capabilities->begin(), entry->capabilities->end());
  }
  return {model_capabilities::resolve(entry->kind, model_path, catalog_capabilities, backends),
          boost};
}

}  // namespace parlix::commands::models
