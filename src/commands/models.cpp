#include "commands/models.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "json/json.hpp"
#include "model-layout/gguf.hpp"
#include "models_manifest/resolve.hpp"
#include "platform/shell/app.hpp"
#include "settings_store/store.hpp"

namespace parlix::commands::models {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReceiptReadLimit = 4096;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::string> receipt_of(const fs::path& model_dir) {
  if (auto digest = read_model_receipt(model_dir / ".parlix.sha256")) return digest;
  return read_model_receipt(model_dir / ".corvella.sha256");
}

}  // namespace

json::OrderedValue to_json(const DownloadedSttModel& model) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = model.id;
  out["path"] = model.path;
  if (model.installedSha256) out["installedSha256"] = *model.installedSha256;
  return out;
}

std::optional<std::string> read_model_receipt(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // A digest with some white space is far shorter: a larger file is never read whole.
  std::string text(kReceiptReadLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || in.gcount() > static_cast<std::streamsize>(kReceiptReadLimit)) {
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!json::is_utf8(text)) return std::nullopt;
  const auto digest = json::trim_white_space(text);
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_hex_digit)) {
    return std::nullopt;
  }
  return std::string(digest);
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
    out.push_back({name, json::utf8_lossy(path.string()), receipt_of(path)});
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
