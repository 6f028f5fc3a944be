/*
 * Turns the text of a model catalog into a list of usable entries and keeps the process-wide
 * storage endpoint that their addresses are checked against. Parsing runs from strict JSON to the
 * envelope and its version, then sends each entry through the shared checks and last through the
 * rules of its kind. A fault in the envelope rejects the whole text, while an entry that breaks a
 * validity rule is dropped alone. The endpoint is read anew for each address check, so a changed
 * host must be set before a catalog is parsed. Entry order matters, because an earlier kept entry
 * holds its claim on a legacy id against later ones.
 */
#include "models_manifest/manifest.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "llm/http.hpp"

namespace parlix::models_manifest {

namespace {

using download::LlmModel;
using download::SttModel;

constexpr std::string_view kGgufSuffix = ".gguf";
constexpr std::string_view kSttArtifactPrefix = "/parlix-models/gguf/";
constexpr double kBytesPerMib = 1024.0 * 1024.0;

struct StorageSetting {
  std::mutex mutex;
  ObjectStorage value{std::string(app_context::kObjectStorageEndpoint), std::nullopt};
};

// The local static is built on the first call, and the language makes that safe across threads, so
// the setting is ready however early it is asked for.
StorageSetting& storage_setting() {
  static StorageSetting setting;
  return setting;
}

// Empty text passes, so a caller that needs a digest must check the length as well.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_capability_state(std::string_view state) {
  return state == "supported" || state == "unverified" || state == "unsupported";
}

// `size_bytes` in MiB to the nearest tenth, halves away from zero.
double mib_to_tenth(std::uint64_t bytes) {
  // Scaling by ten before rounding keeps one decimal: 100000000 bytes are about 95.367 MiB, which
  // becomes 953.67, rounds to 954 and gives 95.4.
  return std::round(static_cast<double>(bytes) / kBytesPerMib * 10.0) / 10.0;
}

template <class Entry>
struct Manifest {
  std::uint32_t schema_version = 0;
  std::vector<Entry> models;
};

template <class Entry>
json::Result<Manifest<Entry>> read_manifest(const json::Value& v) {
  // The field table is built once for each entry type and reused by later calls.
  static const json::Fields<Manifest<Entry>> fields{
      "struct Manifest",
      {
          {json::required("schema_version"), &Manifest<Entry>::schema_version},
          {json::required("models"), &Manifest<Entry>::models,
           json::vector_of(&CatalogEntry<Entry>::read)},
      }};
  return fields.read(v);
}

}  // namespace

ObjectStorage object_storage() {
  auto& setting = storage_setting();
  std::lock_guard lock(setting.mutex);
  // The copy is made while the lock is held, so a caller's value stays intact when another thread
  // replaces the setting.
  return setting.value;
}

void set_object_storage(ObjectStorage storage) {
  auto& setting = storage_setting();
  std::lock_guard lock(setting.mutex);
  setting.value = std::move(storage);
}

std::string object_storage_host() {
  const auto parsed = llm::parse_absolute_url(object_storage().endpoint);
  return parsed ? parsed->host : std::string();
}

bool is_legacy_stt_model_id(std::string_view id) {
  return std::find(kLegacySttModelIds.begin(), kLegacySttModelIds.end(), id) !=
         kLegacySttModelIds.end();
}

bool is_safe_model_id(std::string_view id) {
  // The two dot names consist of allowed characters, so the check below would let them through.
  // Separators are not allowed at all, which keeps an id to a single path component.
  if (id.empty() || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

bool is_allowed_model_url(std::string_view url, std::string_view suffix) {
  const auto parsed = llm::parse_absolute_url(url);
  if (!parsed || parsed->scheme != "https") return false;
  const std::string host = object_storage_host();
  // An endpoint that does not parse yields an empty host. Without the emptiness checks it would
  // equal the empty host of an address, and such an address would pass.
  if (parsed->host.empty() || host.empty() || parsed->host != host) return false;
  return parsed->path.ends_with(suffix);
}

bool validate_quantization(const SttModel& entry) {
  return !entry.quantization || *entry.quantization == "fp16" || *entry.quantization == "int8";
}

bool CatalogEntry<SttModel>::extra_valid(const SttModel& e) {
  // The comparison is exact, so a catalog must carry size_mb already rounded to a tenth; for
  // 100000000 bytes a value of 95.37 is refused.
  if (!e.size_bytes || e.size_mb != mib_to_tenth(*e.size_bytes)) return false;
  if (!e.license || e.license->empty()) return false;
  if (e.replaces) {
    std::set<std::string_view> seen;
    for (const auto& id : *e.replaces) {
      // insert() reports false for an id already seen, so a list naming the same legacy id twice
      // is refused. An empty list passes.
      if (!is_legacy_stt_model_id(id) || !seen.insert(id).second) return false;
    }
  }
  if (!e.capabilities || e.capabilities->empty()) return false;
  // The returned view points into the entry's own map. No value means the name is absent, which
  // refuses the entry for both capabilities asked below.
  const auto state_of = [&](std::string_view capability) -> std::optional<std::string_view> {
    const auto it = e.capabilities->find(std::string(capability));
    if (it == e.capabilities->end()) return std::nullopt;
    return std::string_view(it->second);
  };
  const auto speed = state_of("decode_speed");
  if (!speed || !is_capability_state(*speed)) return false;
  const auto hints = state_of("term_hints");
  if (!hints || !is_capability_state(*hints)) return false;
  if (*hints == "supported") {
    if (!e.term_hints_boost || !e.term_hints_boost->is_number()) return false;
    const double boost = e.term_hints_boost->get<double>();
    // NaN compares false with both bounds and would slip past them, hence the separate finiteness
    // test. Exactly 1.0 and 10.0 are allowed. The boost is checked only when hints are supported.
    if (!std::isfinite(boost) || boost < 1.0 || boost > 10.0) return false;
  }
  const auto parsed = llm::parse_absolute_url(e.url);
  if (!parsed || parsed->path.size() < kSttArtifactPrefix.size() ||
      !parsed->path.starts_with(kSttArtifactPrefix)) {
    return false;
  }
  if (e.accuracy && *e.accuracy > 10) return false;
  if (e.speed && *e.speed > 10) return false;
  return validate_quantization(e);
}

// The span refers to the entry's own list, so it must not be used once the entry has been moved
// from or destroyed.
std::span<const std::string> CatalogEntry<SttModel>::replaces(const SttModel& entry) {
  if (!entry.replaces) return {};
  return *entry.replaces;
}

template <class Entry>
bool is_valid_entry(const Entry& entry) {
  if (!is_safe_model_id(entry.id)) return false;
  // Written as a negation so that NaN is refused along with zero and negative sizes.
  if (!(entry.size_mb > 0)) return false;
  if (!is_allowed_model_url(entry.url, kGgufSuffix)) return false;
  if (!entry.sha256 || entry.sha256->size() != 64 || !is_lower_hex(*entry.sha256)) return false;
  return CatalogEntry<Entry>::extra_valid(entry);
}

template <class Entry>
std::expected<std::vector<Entry>, std::string> parse_catalog(std::string_view text) {
  const auto value = json::parse_strict(text);
  // A syntax error and a badly shaped envelope end in the same message, and the reader runs only
  // on text that parsed.
  auto manifest = value ? read_manifest<Entry>(*value)
                        : json::Result<Manifest<Entry>>(std::unexpected(value.error()));
  if (!manifest) {
    return std::unexpected(fmt::format("invalid manifest JSON: {}", manifest.error().message));
  }
  constexpr std::uint32_t expected = CatalogEntry<Entry>::kSchemaVersion;
  // The version is compared after the entries have been read, so a text of another version whose
  // entries do not fit these types is reported as invalid JSON instead.
  if (manifest->schema_version != expected) {
    return std::unexpected(fmt::format("unsupported manifest schema_version {} (expected {})",
                                       manifest->schema_version, expected));
  }
  std::vector<Entry> kept;
  std::set<std::string, std::less<>> claimed;
  for (auto& entry : manifest->models) {
    // Skipped before its claims are recorded, so an invalid entry cannot block a later valid one.
    if (!is_valid_entry(entry)) continue;
    const auto replaces = CatalogEntry<Entry>::replaces(entry);
    // One shared id drops the whole entry, and its other ids stay free: after a kept entry claims
    // A, one naming A and B is dropped, and a third naming only B is kept.
    const bool taken = std::any_of(replaces.begin(), replaces.end(),
                                   [&](const std::string& id) { return claimed.contains(id); });
    if (taken) continue;
    // The ids are copied before the entry is moved on the next line, because the span still points
    // into it.
    claimed.insert(replaces.begin(), replaces.end());
    kept.push_back(std::move(entry));
  }
  return kept;
}

// The header only declares these templates, so other files link against the instances made here; a
// further entry kind needs its own pair.
template bool is_valid_entry<SttModel>(const SttModel&);
template bool is_valid_entry<LlmModel>(const LlmModel&);
template std::expected<std::vector<SttModel>, std::string> parse_catalog<SttModel>(
    std::string_view);
template std::expected<std::vector<LlmModel>, std::string> parse_catalog<LlmModel>(
    std::string_view);

std::optional<std::string> path_file_name(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> last;
  bool first = true;
  for (const auto& part : path) {
    // A trailing separator shows up as an empty last part: "models/a/" yields "models", "a" and an
    // empty part, and the name stays "a".
    if (part.empty()) continue;
    // A "." counts only at the start, where it stands for the current directory.
    if (part == "." && !first) continue;
    last = part;
    first = false;
  }
  if (!last) return std::nullopt;
  std::string name = last->string();
  // A root ("/") has no name, nor has a path that ends going up.
  if (name == "." || name == ".." || name == "/" || !json::is_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace parlix::models_manifest
