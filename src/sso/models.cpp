/*
 * Decides which OpenAI models the subscription may use and keeps that answer for an hour. A call
 * to resolve_models returns the cached list while it is fresh; otherwise it downloads the
 * catalogue, filters the entries by name, family and version, and stores the names together with
 * their effort levels. When the download fails or the filter leaves nothing, the caller gets the
 * built-in list and the cache stays as it was, so the next call asks again.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "llm/client.hpp"
#include "logging.hpp"
#include "providers/records.hpp"
#include "sso/sso.hpp"

namespace parlix::sso {

namespace {

constexpr std::string_view kModelsLog = "parlix_lib::sso";
constexpr auto kCacheLifetime = std::chrono::seconds(3600);
constexpr float kVersionThreshold = 5.4f;

std::vector<std::string> fallback_models() {
  return {kFallbackModels.begin(), kFallbackModels.end()};
}

// Digits with at most one "." among them, at least one digit: what a decimal parser takes.
std::optional<float> parse_version(std::string_view text) {
  // A second point makes the text no number, so "5.5.1" is refused instead of being cut to 5.5.
  const auto dot = text.find('.');
  if (dot != std::string_view::npos && text.find('.', dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  if (text.empty() || text == ".") return std::nullopt;
  float value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size()) {
    // from_chars wants a digit before the point; ".5" is still a number.
    if (text.front() == '.') return parse_version("0" + std::string(text));
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string model_version(std::string_view id) {
  if (!id.starts_with("gpt-")) return {};
  const std::string_view rest = id.substr(4);
  std::size_t n = 0;
  while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
  return std::string(rest.substr(0, n));
}

bool is_allowed_model(std::string_view id, const json::Value& entry) {
  static constexpr std::array<std::string_view, 6> kAllowed = {
      "gpt-5.5", "gpt-5.4", "gpt-5.4-mini", "gpt-5.3-codex-spark", "gpt-6-sol", "gpt-6-luna"};
  // The list goes first because a name on it wins over everything below: "gpt-6-sol" passes even
  // when its family is "gpt-pro".
  if (std::find(kAllowed.begin(), kAllowed.end(), id) != kAllowed.end()) return true;
  // Whole names only: "gpt-5.6" stops here, while "gpt-5.6-mini" goes on and passes as 5.6.
  if (id == "gpt-5.6" || id == "gpt-5.5-pro") return false;
  if (id.ends_with("-pro")) return false;
  if (entry.is_object()) {
    const auto family = entry.find("family");
    if (family != entry.end() && family->is_string() &&
        family->get_ref<const std::string&>() == "gpt-pro") {
      return false;
    }
  }
  if (id.size() < 4) return false;
  if (!id.starts_with("gpt-")) return false;
  const auto version = parse_version(model_version(id));
  // Strictly above: "gpt-5.4-codex" gives 5.4 and fails. The version is a decimal fraction, so
  // "gpt-5.10" counts as 5.1.
  return version && *version > kVersionThreshold;
}

std::expected<ModelsCatalog, std::string> read_models_catalog(std::string_view body) {
  auto document = json::parse(body);
  if (!document) return std::unexpected("model catalogue is not JSON: " + document.error().message);
  // Points into `document`, which must outlive the loop; it stays null when a step of the path is
  // absent or not an object.
  const json::Value* models = nullptr;
  if (document->is_object()) {
    const auto openai = document->find("openai");
    if (openai != document->end() && openai->is_object()) {
      const auto found = openai->find("models");
      if (found != openai->end() && found->is_object()) models = &*found;
    }
  }
  if (models == nullptr) return std::unexpected("model catalogue: missing openai.models");
  ModelsCatalog catalog;
  // Object members come in ascending byte order of their keys.
  for (const auto& [id, entry] : models->items()) {
    if (!is_allowed_model(id, entry)) continue;
    catalog.models.push_back(id);
    catalog.efforts[id] = providers::effort_levels(entry);
  }
  std::stable_sort(catalog.models.begin(), catalog.models.end());
  return catalog;
}

std::expected<ModelsCatalog, std::string> OpenAiSso::fetch_catalog_allowed_models() const {
  const llm::HttpsClient client(std::chrono::seconds(15), std::chrono::seconds(10));
  llm::HttpRequest request;
  request.url = endpoints_.catalogue_origin + "/api.json";
  auto sent = client.send(request);
  if (!sent) return std::unexpected("model catalogue request failed: " + sent.error().message);
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected("model catalogue answered " + llm::status_text(sent->status));
  }
  if (sent->body_error) {
    return std::unexpected("model catalogue request failed: " + sent->body_error->message);
  }
  return read_models_catalog(sent->body);
}

std::vector<std::string> OpenAiSso::resolve_models() {
  {
    // Released before the download, so a slow catalogue does not block effort_levels_of; two
    // callers that both find the cache stale may each download.
    std::lock_guard lock(models_mutex_);
    if (models_.fetched_at && now() - *models_.fetched_at < kCacheLifetime) return models_.models;
  }
  auto catalog = fetch_catalog_allowed_models();
  if (!catalog) {
    PARLIX_LOG_WARN(kModelsLog, "[sso] model catalogue fetch failed, using the built-in list: {}",
                    catalog.error());
    return fallback_models();
  }
  if (catalog->models.empty()) {
    PARLIX_LOG_WARN(
        kModelsLog,
        "[sso] model catalogue offers no allowed OpenAI model, using the built-in list");
    return fallback_models();
  }
  std::lock_guard lock(models_mutex_);
  // Copied, since the same list is moved out as the return value below.
  models_.models = catalog->models;
  models_.efforts = std::move(catalog->efforts);
  models_.fetched_at = now();
  return std::move(catalog->models);
}

std::optional<std::vector<std::string>> OpenAiSso::effort_levels_of(std::string_view model) const {
  std::lock_guard lock(models_mutex_);
  // Age is not checked: levels outlive the hour until the next successful read replaces them. An
  // empty list means a known model without levels.
  const auto it = models_.efforts.find(std::string(model));
  if (it == models_.efforts.end()) return std::nullopt;
  return it->second;
}

}  // namespace parlix::sso
