/*
 * Writes small GGUF files into a temporary directory, reads them back through the public functions
 * and compares the resulting shape or the text of the error. ModelFile carries most tests: its
 * constructor writes the file with the keys a callback adds, and shape() or error() reads it on
 * demand. The keys are written with the prefix "arch" to match the architecture name stored by
 * default. The last test needs no file and hands a map straight to the function for the recurrent
 * size.
 */
#include "gguf/model_shape.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace parlix::gguf {
namespace model_shape_test {

using testing::TempDir;
using voice_model_layout::gguf::GgufWriter;

// A model file of architecture "arch" with the keys `add` writes (without the "arch" prefix).
class ModelFile {
 public:
  // The write result is kept and checked in shape(), so a file that could not be written is told
  // apart from one that could not be read.
  explicit ModelFile(std::function<void(GgufWriter&)> add, std::string arch = "arch") {
    GgufWriter w;
    w.add_string("general.architecture", arch);
    // A float that the shape does not use, present in every ModelFile, so each read has to get
    // past it.
    w.add_f32("general.noise", 0.5f);
    add(w);
    written_ = w.write(path());
  }
  std::filesystem::path path() const { return dir_ / "model.gguf"; }
  std::expected<ModelShape, GgufError> shape() const {
    EXPECT_TRUE(written_) << written_.error();
    return read_model_shape(path());
  }
  std::string error() const {
    auto s = shape();
    // A shape read without error gives "ok", which matches no expected error text, so an
    // unexpected success fails the comparison.
    return s ? "ok" : s.error().display();
  }

 private:
  TempDir dir_;
  std::expected<void, std::string> written_;
};

AttnLayer layer(std::uint32_t kv_heads, std::uint32_t key_length, std::uint32_t value_length,
                bool swa = false, std::uint32_t window = 0) {
  return {.swa = swa,
          .window = window,
          .kv_heads = kv_heads,
          .key_length = key_length,
          .value_length = value_length};
}

TEST(ModelShape, DenseModelHasOneAttentionLayerPerBlock) {
  const ModelFile file([](GgufWriter& w) {
    w.add_u32("arch.block_count", 3);
    w.add_u32("arch.context_length", 8192);
    w.add_u32("arch.embedding_length", 4096);
    w.add_u32("arch.attention.head_count", 32);
    w.add_u32("arch.attention.head_count_kv", 8);
    // This key ends in a wanted suffix and so passes the filter of parse(), but its prefix is not
    // the architecture's and the block count stays 3.
    w.add_u32("other.block_count", 99);
  });
  auto shape = file.shape();
  ASSERT_TRUE(shape) << shape.error().display();
  // No lengths are given, so both come from 4096 / 32 = 128.
  const ModelShape expected = {
      .attn_layers = {layer(8, 128, 128), layer(8, 128, 128), layer(8, 128, 128)},
      .context_length = 8192,
      .recurrent_bytes_per_seq = 0,
      .has_sliding_window = false,
  };
  EXPECT_EQ(*shape, expected);
}

TEST(ModelShape, HeadCountStandsInForMissingKvHeadsAndLengthsMayBeGiven) {
  const ModelFile file([](GgufWriter& w) {
    // No embedding length is written: with both lengths given, the head dimension is not computed.
    w.add_u32("arch.block_count", 2);
    w.add_u32("arch.attention.head_count", 16);
    w.add_u32("arch.attention.key_length", 192);
    w.add_u32("arch.attention.value_length", 128);
    // The first value that does not fit 32 bits; it is left out of the shape without an error.
    w.add_u64("arch.context_length", std::uint64_t{1} << 32);
  });
  auto shape = file.shape();
  ASSERT_TRUE(shape) << shape.error().display();
  EXPECT_EQ(shape->attn_layers, (std::vector{layer(16, 192, 128), layer(16, 192, 128)}));
  EXPECT_EQ(shape->context_length, std::nullopt);
}

TEST(ModelShape, HybridModelKeepsEveryKthLayerAndCountsTheRestAsRecurrent) {
  // conv 3 × (4096 + 2 × 1 × 128) + 4096 × 128 = 537,344 elements of 4 bytes per layer.
  const std::uint64_t per_layer = 4 * (3 * (4096 + 2 * 1 * 128) + 4096 * 128);
  struct Case {
    std::string name;
    std::optional<std::uint32_t> nextn;
    std::uint64_t recurrent_layers;
  };
  // Of 40 blocks every fourth keeps a cache, leaving 30 recurrent ones. The last 4 blocks, indexes
  // 36 to 39, hold three of those and one with a cache, so 27 remain; with 40 prediction layers
  // none does.
  for (const Case& c : {Case{"all layers", std::nullopt, 30}, Case{"4 prediction layers", 4, 27},
                        Case{"40 prediction layers", 40, 0}}) {
    const ModelFile file([&](GgufWriter& w) {
      w.add_u32("arch.block_count", 40);
      w.add_u32("arch.embedding_length", 2048);
      w.add_u32("arch.attention.head_count", 16);
      w.add_u32("arch.attention.head_count_kv", 8);
      w.add_u32("arch.full_attention_interval", 4);
      w.add_u32("arch.ssm.conv_kernel", 4);
      w.add_u32("arch.ssm.inner_size", 4096);
      w.add_u32("arch.ssm.state_size", 128);
      w.add_u32("arch.ssm.group_count", 1);
      if (c.nextn) w.add_u32("arch.nextn_predict_layers", *c.nextn);
    });
    auto shape = file.shape();
    ASSERT_TRUE(shape) << shape.error().display();
    // The prediction layers reduce only the recurrent size; the 10 cached layers stay in each
    // case.
    EXPECT_EQ(shape->attn_layers, std::vector<AttnLayer>(10, layer(8, 128, 128))) << c.name;
    EXPECT_EQ(shape->recurrent_bytes_per_seq, c.recurrent_layers * per_layer) << c.name;
  }
}

TEST(ModelShape, HybridLayersAreTheMultiplesOfTheInterval) {
  const ModelFile file([](GgufWriter& w) {
    w.add_u32("arch.block_count", 8);
    w.add_u32("arch.embedding_length", 64);
    w.add_u32("arch.attention.head_count", 1);
    // Per-layer heads tell the layers apart.
    w.add_u64_array("arch.attention.head_count_kv", {1, 2, 3, 4, 5, 6, 7, 8});
    w.add_u32("arch.full_attention_interval", 4);
  });
  auto shape = file.shape();
  ASSERT_TRUE(shape) << shape.error().display();
  EXPECT_EQ(shape->attn_layers, (std::vector{layer(4, 64, 64), layer(8, 64, 64)}));
  // No ".ssm.inner_size": not a state-space model.
  EXPECT_EQ(shape->recurrent_bytes_per_seq, 0u);
}

TEST(ModelShape, SharedKvLayersDropTheLastLayers) {
  struct Case {
    std::uint32_t shared;
    std::size_t layers;
  };
  // 30 is the exact number of blocks and 31 one more; both must leave nothing, and the larger must
  // not reach before the start of the list.
  for (const auto& [shared, layers] : {Case{0, 30}, Case{10, 20}, Case{30, 0}, Case{31, 0}}) {
    const ModelFile file([&](GgufWriter& w) {
      w.add_u32("arch.block_count", 30);
      w.add_u32("arch.embedding_length", 2560);
      w.add_u32("arch.attention.head_count", 8);
      std::vector<std::uint64_t> heads(30);
      // Numbered heads show which layers are left: with 10 shared, a list cut at the front would
      // have the right size but start at 11.
      for (std::size_t i = 0; i < 30; ++i) heads[i] = i + 1;
      w.add_u64_array("arch.attention.head_count_kv", heads);
      w.add_u32("arch.attention.shared_kv_layers", shared);
    });
    auto shape = file.shape();
    ASSERT_TRUE(shape) << shape.error().display();
    ASSERT_EQ(shape->attn_layers.size(), layers) << shared;
    for (std::size_t i = 0; i < layers; ++i) EXPECT_EQ(shape->attn_layers[i].kv_heads, i + 1);
  }
}

TEST(ModelShape, SlidingWindowLayersTakeTheirOwnLengths) {
  const ModelFile file([](GgufWriter& w) {
    w.add_u32("arch.block_count", 4);
    w.add_u32("arch.attention.head_count", 8);
    w.add_u32("arch.attention.head_count_kv", 2);
    w.add_u32("arch.attention.key_length", 512);
    w.add_u32("arch.attention.value_length", 512);
    w.add_u32("arch.attention.key_length_swa", 256);
    w.add_u32("arch.attention.value_length_swa", 128);
    w.add_u32("arch.attention.sliding_window", 1024);
    w.add_u64_array("arch.attention.sliding_window_pattern", {1, 1, 0, 1});
  });
  auto shape = file.shape();
  ASSERT_TRUE(shape) << shape.error().display();
  // The third layer is not marked, so it takes the general 512 and 512, yet it still carries the
  // window of 1024, which is stored in every layer.
  EXPECT_EQ(shape->attn_layers,
            (std::vector{layer(2, 256, 128, true, 1024), layer(2, 256, 128, true, 1024),
                         layer(2, 512, 512, false, 1024), layer(2, 256, 128, true, 1024)}));
  EXPECT_TRUE(shape->has_sliding_window);
}

TEST(ModelShape, WindowWithoutPatternOrTooLargeMarksNoLayer) {
  struct Case {
    std::string name;
    std::function<void(GgufWriter&)> window;
    std::uint32_t expected_window;
  };
  // A window alone is stored in the layer without marking it. The two unusable windows come with a
  // pattern that would mark the layer, so only the window can be the reason it is not marked, and
  // 0 is stored for it.
  const std::vector<Case> cases = {
      {"window without pattern",
       [](GgufWriter& w) { w.add_u32("arch.attention.sliding_window", 512); }, 512},
      {"window of 2^32",
       [](GgufWriter& w) {
         w.add_u64("arch.attention.sliding_window", std::uint64_t{1} << 32);
         w.add_u32("arch.attention.sliding_window_pattern", 1);
       },
       0},
      {"window as text",
       [](GgufWriter& w) {
         w.add_string("arch.attention.sliding_window", "512");
         w.add_u32("arch.attention.sliding_window_pattern", 1);
       },
       0},
  };
  for (const Case& c : cases) {
    const ModelFile file([&](GgufWriter& w) {
      w.add_u32("arch.block_count", 1);
      w.add_u32("arch.embedding_length", 64);
      w.add_u32("arch.attention.head_count", 2);
      c.window(w);
    });
    auto shape = file.shape();
    ASSERT_TRUE(shape) << c.name << ": " << shape.error().display();
    EXPECT_EQ(shape->attn_layers, std::vector{layer(2, 32, 32, false, c.expected_window)})
        << c.name;
    // The flag goes by the presence of the key, so it is set for the unusable windows too.
    EXPECT_TRUE(shape->has_sliding_window) << c.name;
  }
}

// The expected texts have the form kind:reason. Where a file lacks several things, as in the first
// case, which has no embedding length either, the text also pins down which check comes first.
TEST(ModelShape, ReadFailures) {
  struct Case {
    std::string name;
    std::function<void(GgufWriter&)> add;
    std::string expected;
  };
  // Has blocks and an embedding length but no heads, so the cases built on it get as far as the
  // heads and add what they need.
  const auto dense = [](GgufWriter& w) {
    w.add_u32("arch.block_count", 30);
    w.add_u32("arch.embedding_length", 4096);
  };
  const std::vector<Case> cases = {
      {"no block count", [](GgufWriter& w) { w.add_u32("arch.attention.head_count", 1); },
       "missing:block_count"},
      {"block count as text", [](GgufWriter& w) { w.add_string("arch.block_count", "30"); },
       "missing:block_count"},
      {"65537 blocks", [](GgufWriter& w) { w.add_u32("arch.block_count", 65537); },
       "limit:block_count"},
      {"no heads", dense, "missing:head_count_kv"},
      {"31 heads for 30 blocks",
       [&](GgufWriter& w) {
         dense(w);
         w.add_u64_array("arch.attention.head_count_kv", std::vector<std::uint64_t>(31, 8));
       },
       "malformed:per_layer_len"},
      {"heads as text",
       [&](GgufWriter& w) {
         dense(w);
         w.add_string("arch.attention.head_count_kv", "8");
       },
       "malformed:per_layer_type"},
      {"pattern too short",
       [&](GgufWriter& w) {
         dense(w);
         w.add_u32("arch.attention.head_count", 8);
         // A usable window is needed here, or the pattern would not be read at all.
         w.add_u32("arch.attention.sliding_window", 64);
         w.add_u64_array("arch.attention.sliding_window_pattern", {1, 0});
       },
       "malformed:per_layer_len"},
      {"kv heads only, no head count",
       [&](GgufWriter& w) {
         dense(w);
         // The heads per layer are complete, but without explicit lengths the embedding has to be
         // divided by head_count, for which the KV count is no substitute.
         w.add_u32("arch.attention.head_count_kv", 8);
       },
       "missing:head_count"},
      {"head count 0",
       [&](GgufWriter& w) {
         dense(w);
         w.add_u32("arch.attention.head_count_kv", 8);
         w.add_u32("arch.attention.head_count", 0);
       },
       "malformed:head_count"},
      {"no embedding length",
       [](GgufWriter& w) {
         w.add_u32("arch.block_count", 30);
         w.add_u32("arch.attention.head_count", 8);
       },
       "missing:embedding_length"},
      {"head dimension of 2^32",
       [](GgufWriter& w) {
         w.add_u32("arch.block_count", 1);
         // 2^33 split over 2 heads gives 2^32, the first head dimension out of range.
         w.add_u64("arch.embedding_length", std::uint64_t{1} << 33);
         w.add_u32("arch.attention.head_count", 2);
       },
       "malformed:head_dim"},
      {"key length of 2^32",
       [](GgufWriter& w) {
         w.add_u32("arch.block_count", 1);
         w.add_u32("arch.attention.head_count", 2);
         w.add_u64("arch.attention.key_length", std::uint64_t{1} << 32);
         // The second length must be there, or the pair would count as absent and the error would
         // be about the embedding length.
         w.add_u32("arch.attention.value_length", 64);
       },
       "malformed:key_length"},
      {"value length of 2^32 for sliding layers",
       [](GgufWriter& w) {
         w.add_u32("arch.block_count", 1);
         w.add_u32("arch.attention.head_count", 2);
         w.add_u32("arch.attention.key_length_swa", 64);
         // No sliding window is set and the embedding length is missing as well; the sliding
         // lengths are checked regardless and before the embedding, so their error comes out.
         w.add_u64("arch.attention.value_length_swa", std::uint64_t{1} << 32);
       },
       "malformed:value_length_swa"},
      {"2^32 kv heads",
       [&](GgufWriter& w) {
         dense(w);
         w.add_u32("arch.attention.head_count", 8);
         // The number passes as a 64-bit entry per layer and is refused only when the layers are
         // built with 32-bit heads.
         w.add_u64("arch.attention.head_count_kv", std::uint64_t{1} << 32);
       },
       "malformed:head_count_kv"},
      {"negative block count", [](GgufWriter& w) { w.add_i32("arch.block_count", -1); },
       "malformed:negative"},
  };
  for (const Case& c : cases) EXPECT_EQ(ModelFile(c.add).error(), c.expected) << c.name;
}

TEST(ModelShape, ArchitectureAndFileMustBeThere) {
  TempDir dir;
  EXPECT_EQ(read_model_shape(dir / "absent.gguf").error().display(), "io:NotFound");

  GgufWriter no_arch;
  no_arch.add_u32("arch.block_count", 1);
  ASSERT_TRUE(no_arch.write(dir / "a.gguf"));
  EXPECT_EQ(read_model_shape(dir / "a.gguf").error().display(), "missing:general.architecture");

  GgufWriter int_arch;
  // An architecture that is not a string is reported like a missing one.
  int_arch.add_u32("general.architecture", 1);
  ASSERT_TRUE(int_arch.write(dir / "b.gguf"));
  EXPECT_EQ(read_model_shape(dir / "b.gguf").error().display(), "missing:general.architecture");
}

TEST(ModelShape, UnusedKeysAreNeverKept) {
  const ModelFile file([](GgufWriter& w) {
    w.add_u32("arch.block_count", 1);
    w.add_string("tokenizer.ggml.model", "gpt2");
    w.add_u64_array("tokenizer.ggml.token_type", {1, 2, 3});
  });
  auto kvs = parse(file.path());
  ASSERT_TRUE(kvs) << kvs.error().display();
  // Of the five keys in the file two are left; the float added by ModelFile and the two tokenizer
  // keys match no wanted suffix.
  EXPECT_EQ(kvs->size(), 2u);
  EXPECT_TRUE(kvs->contains("general.architecture"));
  EXPECT_TRUE(kvs->contains("arch.block_count"));
}

TEST(RecurrentBytes, SaturatesInsteadOfWrapping) {
  KvMap kvs = {
      {"m.ssm.inner_size", voice_model_layout::gguf::GgufValue::Int(std::uint64_t{1} << 40)},
      {"m.ssm.state_size", voice_model_layout::gguf::GgufValue::Int(std::uint64_t{1} << 40)},
  };
  // 2^40 × 2^40 = 2^80 does not fit 64 bits, so the size reaches the maximum and stays there
  // through the later factors. With heads in both layers nothing is recurrent, and 0 times the
  // maximum is 0. For "other" there is no inner size, and 0 is returned at once.
  EXPECT_EQ(recurrent_bytes_per_seq(kvs, "m", {0, 0}, 2), UINT64_MAX);
  EXPECT_EQ(recurrent_bytes_per_seq(kvs, "m", {8, 8}, 2), 0u);
  EXPECT_EQ(recurrent_bytes_per_seq(kvs, "other", {0, 0}, 2), 0u);
}

}  // namespace model_shape_test
}  // namespace parlix::gguf
