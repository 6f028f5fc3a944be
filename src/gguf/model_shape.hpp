#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "model-layout/gguf.hpp"

// The attention and recurrent-state shape of a language model, read from its GGUF metadata
// for the memory estimates. Only the metadata at the head of the file is read.
namespace parlix::gguf {

using voice_model_layout::gguf::GgufError;
using voice_model_layout::gguf::KvMap;

// One layer that keeps its own KV cache.
struct AttnLayer {
  bool swa = false;  // sliding-window layer
  std::uint32_t window = 0;
  std::uint32_t kv_heads = 0;
  std::uint32_t key_length = 0;
  std::uint32_t value_length = 0;

  friend bool operator==(const AttnLayer&, const AttnLayer&) = default;
};

struct ModelShape {
  std::vector<AttnLayer> attn_layers;  // in layer order
  // The architecture's ".context_length" when it is an integer below 2^32.
  std::optional<std::uint32_t> context_length;
  // State-space state of one sequence; 0 for pure attention models.
  std::uint64_t recurrent_bytes_per_seq = 0;
  // ".attention.sliding_window" is present.
  bool has_sliding_window = false;

  friend bool operator==(const ModelShape&, const ModelShape&) = default;
};

// The key/value pass with the keys the shape is derived from: "general.architecture" and the
// architecture's block, context, attention and state-space keys.
std::expected<KvMap, GgufError> parse(const std::filesystem::path& file);

std::expected<ModelShape, GgufError> read_model_shape(const std::filesystem::path& file);

// Recurrent state bytes of one sequence: every layer without KV heads among the first
// n − ".nextn_predict_layers" counts. `heads` holds the per-layer KV heads after the
// full-attention interval and the shared layers are applied. Saturates at the largest u64.
std::uint64_t recurrent_bytes_per_seq(const KvMap& kvs, std::string_view arch,
                                      const std::vector<std::uint64_t>& heads, std::uint64_t n);

}  // namespace parlix::gguf
