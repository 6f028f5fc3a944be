/*
 * Works out which layers of a language model keep a KV cache, with which sizes, and how many bytes
 * of recurrent state one sequence needs. The metadata is first read through a key filter, then the
 * architecture's name picks the keys, and a list of KV heads per layer is built and adjusted. In
 * that list 0 means that the layer has no cache of its own; the attention layers and the recurrent
 * size are both taken from it after the adjustments. The first missing or unusable required value
 * ends the work with an error.
 */
#include "gguf/model_shape.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "runtime/saturating.hpp"

namespace parlix::gguf {
namespace {

using voice_model_layout::gguf::GgufValue;

constexpr std::string_view kArchitectureKey = "general.architecture";
// The bound is checked before vectors with one entry per block are allocated: 65536 passes, 65537
// is refused.
constexpr std::uint64_t kMaxBlockCount = 65536;
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

// A key has to be listed here to survive parse(); one that is looked up below but not listed would
// seem absent even when the file has it.
constexpr std::array<std::string_view, 18> kShapeSuffixes = {
    ".block_count",
    ".context_length",
    ".embedding_length",
    ".full_attention_interval",
    ".nextn_predict_layers",
    ".attention.head_count",
    ".attention.head_count_kv",
    ".attention.key_length",
    ".attention.value_length",
    ".attention.key_length_swa",
    ".attention.value_length_swa",
    ".attention.sliding_window",
    ".attention.sliding_window_pattern",
    ".attention.shared_kv_layers",
    ".ssm.conv_kernel",
    ".ssm.state_size",
    ".ssm.inner_size",
    ".ssm.group_count",
};

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                : product;
}

// The architecture's keys: "<arch><suffix>".
class ArchKeys {
 public:
  // Keeps a reference and a view, so the map and the architecture name must outlive this object.
  ArchKeys(const KvMap& kvs, std::string_view arch) : kvs_(kvs), arch_(arch) {}

  const GgufValue* find(std::string_view suffix) const {
    std::string key(arch_);
    key.append(suffix);
    const auto it = kvs_.find(key);
    return it == kvs_.end() ? nullptr : &it->second;
  }

  // Only an `Int` counts.
  std::optional<std::uint64_t> integer(std::string_view suffix) const {
    // A value of another type gives the same empty result as an absent key, so a block count
    // stored as the text "30" is reported missing.
    const GgufValue* v = find(suffix);
    const std::uint64_t* i = v != nullptr ? v->as_int() : nullptr;
    return i != nullptr ? std::optional(*i) : std::nullopt;
  }

 private:
  const KvMap& kvs_;
  std::string_view arch_;
};

// A per-layer value: one integer for every layer, or one entry per layer.
std::expected<std::vector<std::uint64_t>, GgufError> per_layer(const GgufValue& v,
                                                               std::uint64_t n) {
  if (const std::uint64_t* i = v.as_int()) return std::vector<std::uint64_t>(n, *i);
  if (const auto* list = v.as_int_array()) {
    // A list is never cut or padded: 31 entries for 30 blocks is an error.
    if (list->size() != n) return std::unexpected(GgufError::Malformed("per_layer_len"));
    return *list;
  }
  return std::unexpected(GgufError::Malformed("per_layer_type"));
}

struct Lengths {
  std::uint32_t key = 0;
  std::uint32_t value = 0;
};

// Both lengths when both keys hold integers; each must fit 32 bits.
std::expected<std::optional<Lengths>, GgufError> explicit_lengths(const ArchKeys& keys,
                                                                  std::string_view key_suffix,
                                                                  std::string_view value_suffix,
                                                                  std::string_view key_reason,
                                                                  std::string_view value_reason) {
  const auto k = keys.integer(key_suffix);
  const auto v = keys.integer(value_suffix);
  // One length without the other counts as no pair, and the one present is then not range-checked.
  if (!k || !v) return std::nullopt;
  if (*k >= kU32Limit) return std::unexpected(GgufError::Malformed(std::string(key_reason)));
  if (*v >= kU32Limit) return std::unexpected(GgufError::Malformed(std::string(value_reason)));
  return Lengths{static_cast<std::uint32_t>(*k), static_cast<std::uint32_t>(*v)};
}

std::expected<ModelShape, GgufError> shape_of(const KvMap& kvs) {
  const auto arch_it = kvs.find(std::string(kArchitectureKey));
  const std::string* arch = arch_it != kvs.end() ? arch_it->second.as_str() : nullptr;
  if (arch == nullptr) return std::unexpected(GgufError::Missing(std::string(kArchitectureKey)));
  const ArchKeys keys(kvs, *arch);

  const auto n = keys.integer(".block_count");
  if (!n) return std::unexpected(GgufError::Missing("block_count"));
  if (*n > kMaxBlockCount) return std::unexpected(GgufError::Limit("block_count"));

  // The fallback depends on the key being absent, not on its type: a head_count_kv stored as text
  // is an error even when head_count is usable.
  const GgufValue* heads_value = keys.find(".attention.head_count_kv");
  if (heads_value == nullptr) heads_value = keys.find(".attention.head_count");
  if (heads_value == nullptr) return std::unexpected(GgufError::Missing("head_count_kv"));
  auto heads = per_layer(*heads_value, *n);
  if (!heads) return std::unexpected(heads.error());

  // Hybrid models: only every k-th layer keeps a KV cache.
  if (const auto k = keys.integer(".full_attention_interval"); k && *k != 0) {
    for (std::uint64_t i = 0; i < *n; ++i) {
      if ((i + 1) % *k != 0) (*heads)[i] = 0;
    }
  }
  // The last s layers reuse the caches of earlier ones.
  if (const auto s = keys.integer(".attention.shared_kv_layers")) {
    // The cap at n keeps the start of the range inside the vector: 31 shared layers of 30 clear
    // all, 10 clear indexes 20 to 29.
    std::fill(heads->end() - static_cast<std::ptrdiff_t>(std::min(*s, *n)), heads->end(), 0);
  }

  const auto sliding_window = keys.integer(".attention.sliding_window");
  const bool window_known = sliding_window && *sliding_window < kU32Limit;
  const auto window = window_known ? static_cast<std::uint32_t>(*sliding_window) : 0u;
  std::vector<std::uint64_t> swa_flags(*n, 0);
  // The pattern is read only beside a usable window; without one no layer is marked and the
  // pattern's type and length are not checked.
  if (const GgufValue* pattern = keys.find(".attention.sliding_window_pattern");
      window_known && pattern != nullptr) {
    auto flags = per_layer(*pattern, *n);
    if (!flags) return std::unexpected(flags.error());
    swa_flags = std::move(*flags);
  }

  auto swa_lengths =
      explicit_lengths(keys, ".attention.key_length_swa", ".attention.value_length_swa",
                       "key_length_swa", "value_length_swa");
  if (!swa_lengths) return std::unexpected(swa_lengths.error());
  auto lengths = explicit_lengths(keys, ".attention.key_length", ".attention.value_length",
                                  "key_length", "value_length");
  if (!lengths) return std::unexpected(lengths.error());
  // Without an explicit pair both lengths are the embedding split over the heads, 4096 / 32 = 128,
  // rounded down. head_count must be a single integer here; a per-layer list is reported as
  // missing.
  if (!*lengths) {
    const auto e = keys.integer(".embedding_length");
    if (!e) return std::unexpected(GgufError::Missing("embedding_length"));
    const auto h = keys.integer(".attention.head_count");
    if (!h) return std::unexpected(GgufError::Missing("head_count"));
    if (*h == 0) return std::unexpected(GgufError::Malformed("head_count"));
    const std::uint64_t head_dim = *e / *h;
    if (head_dim >= kU32Limit) return std::unexpected(GgufError::Malformed("head_dim"));
    *lengths = Lengths{static_cast<std::uint32_t>(head_dim), static_cast<std::uint32_t>(head_dim)};
  }

  ModelShape shape;
  // Needs the adjusted heads: before the steps above, layers without a cache of their own would
  // still show heads and not be counted.
  shape.recurrent_bytes_per_seq = recurrent_bytes_per_seq(kvs, *arch, *heads, *n);
  for (std::uint64_t i = 0; i < *n; ++i) {
    const std::uint64_t kv_heads = (*heads)[i];
    // Skipped layers leave no gap, so an index into attn_layers is not a block number.
    if (kv_heads == 0) continue;
    if (kv_heads >= kU32Limit) return std::unexpected(GgufError::Malformed("head_count_kv"));
    const bool swa = window_known && swa_flags[i] != 0;
    // A sliding layer falls back to the general lengths when the pair for sliding layers is not
    // complete.
    const Lengths& l = swa && *swa_lengths ? **swa_lengths : **lengths;
    shape.attn_layers.push_back({
        .swa = swa,
        .window = window,
        .kv_heads = static_cast<std::uint32_t>(kv_heads),
        .key_length = l.key,
        .value_length = l.value,
    });
  }
  if (const auto c = keys.integer(".context_length"); c && *c < kU32Limit) {
    shape.context_length = static_cast<std::uint32_t>(*c);
  }
  shape.has_sliding_window = keys.find(".attention.sliding_window") != nullptr;
  return shape;
}

}  // namespace

std::expected<KvMap, GgufError> parse(const std::filesystem::path& file) {
  // The filter goes by suffix alone, so a key such as "other.block_count" is kept too; ArchKeys
  // later passes over it because it looks up full names.
  return voice_model_layout::gguf::read_kvs(file, [](std::string_view key) {
    return key == kArchitectureKey ||
           std::any_of(kShapeSuffixes.begin(), kShapeSuffixes.end(),
                       [&](std::string_view suffix) { return key.ends_with(suffix); });
  });
}

std::expected<ModelShape, GgufError> read_model_shape(const std::filesystem::path& file) {
  auto kvs = parse(file);
  if (!kvs) return std::unexpected(kvs.error());
  return shape_of(*kvs);
}

std::uint64_t recurrent_bytes_per_seq(const KvMap& kvs, std::string_view arch,
                                      const std::vector<std::uint64_t>& heads, std::uint64_t n) {
  using runtime::saturating_add;
  const ArchKeys keys(kvs, arch);
  const auto inner = keys.integer(".ssm.inner_size");
  if (!inner) return 0;
  const std::uint64_t conv_kernel = keys.integer(".ssm.conv_kernel").value_or(0);
  // Guarded because 0 - 1 would wrap to a huge unsigned number; the prediction layers below are
  // subtracted with the same care.
  const std::uint64_t conv = conv_kernel == 0 ? 0 : conv_kernel - 1;
  const std::uint64_t state = keys.integer(".ssm.state_size").value_or(0);
  const std::uint64_t groups = keys.integer(".ssm.group_count").value_or(0);

  // Multi-token prediction layers at the end carry no recurrent state of their own.
  std::uint64_t counted = n;
  if (const auto nextn = keys.integer(".nextn_predict_layers")) {
    counted = *nextn >= n ? 0 : n - *nextn;
  }
  // A caller may pass an n larger than the vector; the cap keeps the end iterator valid.
  counted = std::min<std::uint64_t>(counted, heads.size());
  const auto recurrent_layers = static_cast<std::uint64_t>(
      std::count(heads.begin(), heads.begin() + static_cast<std::ptrdiff_t>(counted), 0));

  // Each step saturates, since one wrapped product would look like a small valid size. With kernel
  // 4, inner size 4096, state 128 and 1 group: 3 × 4352 + 524,288 = 537,344 elements, or 2,149,376
  // bytes per layer.
  const std::uint64_t conv_bytes = saturating_mul(
      conv, saturating_add(*inner, saturating_mul(2, saturating_mul(groups, state))));
  const std::uint64_t per_layer =
      saturating_mul(4, saturating_add(conv_bytes, saturating_mul(*inner, state)));
  return saturating_mul(recurrent_layers, per_layer);
}

}  // namespace parlix::gguf
