// The memory estimates: the size grid, the KV cache rule, and whole snapshots from /proc
// fixtures, GGUF files written by the model packer's writer and the test server's real process.
#include "engine_memory/engine_memory.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_engine/testing/engine_harness.hpp"
#include "model-layout/gguf.hpp"
#include "support/log_capture.hpp"

namespace parlix::engine_memory {
namespace engine_memory_test {

using gguf::AttnLayer;
using gguf::ModelShape;
using local_engine::testing::EngineHarness;
using parlix::testing::LogCapture;
using ::testing::ElementsAre;
using voice_model_layout::gguf::GgufWriter;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(EngineMemoryGrid, OffersTheStandardSizesUpToTheModelsMaximum) {
  struct Case {
    std::uint32_t max;
    std::vector<std::uint32_t> sizes;
  };
  for (const auto& c : {
           Case{70000, {2048, 4096, 6144, 8192, 12288, 16384, 20480, 24576, 28672, 32768, 65536}},
           Case{1000, {1000}},
           Case{2048, {2048}},
           Case{131072,
                {2048, 4096, 6144, 8192, 12288, 16384, 20480, 24576, 28672, 32768, 65536, 131072}},
       }) {
    EXPECT_EQ(grid(c.max), c.sizes) << c.max;
  }
  // Ten sizes up to 32768, then the sixteen powers of two from 2^16 to 2^31. This also proves that
  // the doubling loop ends at the largest `max`.
  const auto all = grid(std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(all.back(), std::uint32_t{1} << 31);
  EXPECT_EQ(all.size(), 10u + 16u);
}

// Key and value get the same length, so a layer holds heads × 2 × length elements per token.
AttnLayer layer(std::uint32_t heads, std::uint32_t length, bool swa = false,
                std::uint32_t window = 0) {
  return {.swa = swa,
          .window = window,
          .kv_heads = heads,
          .key_length = length,
          .value_length = length};
}

// The expected byte counts are written as bytes per token times the tokens kept, so a failure
// shows which of the two rules broke: the 8.5 bits or the window.
TEST(EngineMemoryKv, CountsEachLayersTokensAtEightAndAHalfBits) {
  struct Case {
    std::vector<AttnLayer> layers;
    std::uint32_t context;
    std::uint64_t bytes;  // before rounding up to MiB
  };
  for (const auto& c : {
           // 8 heads × 128 + 128 per token: 2048 elements, 2176 bytes.
           Case{{layer(8, 128)}, 8192, 2176ull * 8192},
           // A 1024-token window keeps min(c, 4608) tokens.
           Case{{layer(8, 128, true, 1024)}, 8192, 2176ull * 4608},
           Case{{layer(8, 128, true, 1024)}, 4000, 2176ull * 4000},
           // 4 × 1000 + 512 = 4512 rounds up to 4608 as well.
           Case{{layer(8, 128, true, 1000)}, 65536, 2176ull * 4608},
           Case{{layer(8, 128), layer(8, 128, true, 1024)}, 65536, 2176ull * (65536 + 4608)},
           Case{{}, 65536, 0},
       }) {
    ModelShape shape;
    shape.attn_layers = c.layers;
    EXPECT_EQ(kv_mib(shape, c.context), (c.bytes + kMiB - 1) / kMiB) << c.context;
  }
  // Four layers of about 2^32 heads, 2^32 tokens and 2^31 elements come to about 2^97 elements.
  // That is far beyond 64 bits, so a narrower product would wrap instead of stopping at the u32
  // maximum.
  ModelShape huge;
  huge.attn_layers.assign(4, layer(std::numeric_limits<std::uint32_t>::max(), 1u << 30));
  EXPECT_EQ(kv_mib(huge, std::numeric_limits<std::uint32_t>::max()),
            std::numeric_limits<std::uint32_t>::max());
}

TEST(EngineMemoryKv, WeightsAndOverheadRoundUp) {
  EXPECT_EQ(weights_mib(0), 0u);
  EXPECT_EQ(weights_mib(1), 1u);
  EXPECT_EQ(weights_mib(kMiB), 1u);
  EXPECT_EQ(weights_mib(kMiB + 1), 2u);
  ModelShape shape;
  EXPECT_EQ(overhead_mib(shape), 320u);
  // Four sequences of this size are kMiB + 4 bytes, which rounds up to 2 MiB on top of the 320.
  shape.recurrent_bytes_per_seq = kMiB / 4 + 1;
  EXPECT_EQ(overhead_mib(shape), 322u);
  // Four times the largest 64-bit value must saturate; a 64-bit multiplication would wrap before
  // the rounding.
  shape.recurrent_bytes_per_seq = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(overhead_mib(shape), std::numeric_limits<std::uint32_t>::max());
}

// A model of `blocks` layers, 8 KV heads of 128 and the given trained context.
void write_model(const std::filesystem::path& file, std::uint32_t blocks,
                 std::optional<std::uint32_t> context) {
  // An embedding of 4096 over 32 heads gives a head length of 128. With 8 KV heads that is 2048
  // elements, or 2176 bytes, per token and layer, the figure the snapshot tests calculate with.
  GgufWriter w;
  w.add_string("general.architecture", "llama");
  w.add_u32("llama.block_count", blocks);
  // Without a context the key is left out, not written as zero.
  if (context) w.add_u32("llama.context_length", *context);
  w.add_u32("llama.embedding_length", 4096);
  w.add_u32("llama.attention.head_count", 32);
  w.add_u32("llama.attention.head_count_kv", 8);
  // The small tensor keeps the file below one MiB, so its weights count as 1 in the totals below.
  w.add_tensor("weights", std::string(1000, 'w'));
  // A failed assertion here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(w.write(file));
}

// Machine memory comes from a temporary folder laid out like /proc, so totals and verdicts do not
// depend on the host. The model files and the server belong to the harness.
class EngineMemorySnapshotTest : public ::testing::Test {
 protected:
  // `proc_` has to be declared before `memory_`, which takes its path. The files are written after
  // `memory_` is built, and tests rewrite them later, so this relies on the values being read at
  // each query.
  EngineMemorySnapshotTest() : memory_(proc_.path()) {
    // 16 GiB, 6 GiB of it available: 10240 MiB used.
    parlix::testing::write_file(proc_ / "meminfo",
                                "MemTotal:       16777216 kB\nMemAvailable:    6291456 kB\n");
    std::filesystem::create_directories(proc_ / "pressure");
    // The first snapshot test expects this content to be reported as Warn.
    parlix::testing::write_file(proc_ / "pressure" / "memory",
                                "some avg10=12.00 avg60=1.00 avg300=0.50 total=1\n");
  }

  EngineHarness h_;
  parlix::testing::TempDir proc_;
  proc::ProcMemory memory_;
};

// Selecting one model while another runs keeps the two halves of the snapshot apart: different
// block counts and context sizes make any mix-up show in the numbers.
TEST_F(EngineMemorySnapshotTest, TheRunningModelAndTheSelectedOneAreDescribedApart) {
  write_model(h_.llm_dir() / "model-a.gguf", 2, 70000);
  write_model(h_.llm_dir() / "model-b.gguf", 1, 32768);
  // 10000 is not a grid size, so it must turn up as the custom option.
  h_.settings_with("model-a", 10000);
  // The server runs at 4096, not at the configured 10000; its KV figure must follow the size it
  // was started with.
  const auto endpoint = h_.engine->ensure_ready(h_.app, "model-b", 4096);
  ASSERT_TRUE(endpoint) << endpoint.error();
  const auto running = h_.engine->running();
  ASSERT_TRUE(running);

  const LogCapture logs;
  const auto snapshot = collect(h_.app, memory_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->system,
            (SystemMemory{16384, 10240, std::nullopt, proc::MemoryPressure::Warn}));
  // The line is logged once per process, so this holds only while no earlier call in the same
  // process has asked for the GPU limit.
  EXPECT_TRUE(logs.has("engine-memory: no Metal device, gpu limit unknown"));

  // Model B at its own size: one layer, 2176 bytes per token.
  ASSERT_TRUE(snapshot->engine);
  const auto& engine = *snapshot->engine;
  EXPECT_EQ(engine.model_id, "model-b");
  EXPECT_EQ(engine.context_size, 4096u);
  EXPECT_EQ(engine.weights_mib, 1u);
  EXPECT_EQ(engine.kv_mib, 9u);  // 8.5 MiB
  const auto footprint = static_cast<std::uint32_t>(running->footprint_bytes / kMiB);
  // Only the KV part is taken out of the footprint; the weights are added beside it in the total.
  EXPECT_EQ(engine.other_mib, footprint > 9 ? footprint - 9 : 0);
  EXPECT_EQ(engine.total_mib, engine.weights_mib + engine.kv_mib + engine.other_mib);

  // Model A at the configured 10000: two layers, 4352 bytes per token.
  ASSERT_TRUE(snapshot->target);
  const auto& target = *snapshot->target;
  EXPECT_EQ(target.model_id, "model-a");
  EXPECT_EQ(target.context_size, 10000u);
  EXPECT_EQ(target.weights_mib, 1u);
  // 4352 × 10000 is 43520000 bytes, just over 41.5 MiB, and the estimate rounds up.
  EXPECT_EQ(target.kv_mib, 42u);  // 41.5 MiB
  EXPECT_EQ(target.overhead_mib, 320u);
  EXPECT_EQ(target.total_mib, 363u);
  // Even with all 10240 used MiB counted as others, 363 more stay far below 16384, so the verdict
  // does not depend on the size of the running server.
  EXPECT_EQ(target.verdict, MemoryVerdict::Fits);
  // 65536 tokens take 1 + 272 + 320 MiB, well within the 16 GiB.
  EXPECT_EQ(target.max_context, 65536u);

  std::vector<std::uint32_t> tokens;
  for (const auto& option : snapshot->context_options) {
    tokens.push_back(option.tokens);
    // Only the size added from the settings is marked; the grid sizes are not.
    EXPECT_EQ(option.custom, option.tokens == 10000) << option.tokens;
    EXPECT_EQ(option.verdict, MemoryVerdict::Fits) << option.tokens;
  }
  EXPECT_THAT(tokens, ElementsAre(2048, 4096, 6144, 8192, 10000, 12288, 16384, 20480, 24576, 28672,
                                  32768, 65536));
  // Two layers at 2048 tokens take the same 8.5 MiB as one layer at 4096, rounded up to 9.
  EXPECT_EQ(snapshot->context_options.front().total_mib, 1u + 9u + 320u);

  const auto json = to_json(*snapshot);
  EXPECT_EQ(json["system"].dump(),
            R"({"totalMib":16384,"usedMib":10240,"gpuLimitMib":null,"pressure":"warn"})");
  EXPECT_EQ(json["target"].dump(),
            R"({"modelId":"model-a","contextSize":10000,"totalMib":363,"weightsMib":1,)"
            R"("kvMib":42,"overheadMib":320,"verdict":"fits","maxContext":65536})");
  // Index 4 is the custom size, after the four sizes from 2048 to 8192.
  EXPECT_EQ(json["contextOptions"][4].dump(),
            R"({"tokens":10000,"custom":true,"totalMib":363,"verdict":"fits"})");
  // Walks the keys in output order. "program" is missing here because the command adds it, not
  // `to_json`.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("system", "engine", "target", "contextOptions"));
}

TEST_F(EngineMemorySnapshotTest, AModelTooLargeForTheMachineIsTight) {
  // 12 GiB in use, 4 GiB left: 96 layers at 65536 tokens need 12.75 GiB of cache alone.
  parlix::testing::write_file(proc_ / "meminfo",
                              "MemTotal:       16777216 kB\nMemAvailable:    4194304 kB\n");
  // Each layer takes 136 MiB at 65536 tokens, so 96 of them need 13056 MiB.
  write_model(h_.llm_dir() / "big.gguf", 96, 65536);
  h_.settings_with("big", 65536);
  const auto snapshot = collect(h_.app, memory_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  // No server was started, so nothing is taken off the 12288 MiB in use and exactly 4096 remain
  // for the model.
  EXPECT_EQ(snapshot->engine, std::nullopt);
  ASSERT_TRUE(snapshot->target);
  EXPECT_EQ(snapshot->target->verdict, MemoryVerdict::Tight);
  // 16384 tokens: 1 + 3264 + 320 MiB fit into the 4096 left; 20480 (1 + 4080 + 320) do not.
  EXPECT_EQ(snapshot->target->max_context, 16384u);
  for (const auto& option : snapshot->context_options) {
    // The verdict of each option has to change at the same size that `max_context` names, as both
    // rest on the same budget.
    EXPECT_EQ(option.verdict, option.tokens <= 16384 ? MemoryVerdict::Fits : MemoryVerdict::Tight)
        << option.tokens;
    // Without a GPU limit a model larger than the free memory is still only Tight.
    EXPECT_NE(option.verdict, MemoryVerdict::DoesNotFit);
  }
}

TEST_F(EngineMemorySnapshotTest, AnUnreadableModelHasNoTargetAndIsWarnedAboutOncePerVersion) {
  parlix::testing::write_file(h_.llm_dir() / "broken.gguf", "not a model file");
  h_.settings_with("broken", 8192);
  const LogCapture logs;
  // The second round finds the file unchanged and takes the remembered empty shape, so it must not
  // warn again.
  for (int i = 0; i < 2; ++i) {
    const auto snapshot = collect(h_.app, memory_);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->target, std::nullopt);
    // The sizes are still offered for an unreadable model, only without totals and verdicts.
    ASSERT_FALSE(snapshot->context_options.empty());
    for (const auto& option : snapshot->context_options) {
      EXPECT_EQ(option.total_mib, std::nullopt);
      EXPECT_EQ(option.verdict, std::nullopt);
    }
  }
  EXPECT_EQ(logs.count("engine-memory: gguf unreadable ("), 1u);
  // The new text has another length, so the cache misses even if both writes get the same
  // modification time.
  parlix::testing::write_file(h_.llm_dir() / "broken.gguf", "still not a model, but longer");
  ASSERT_TRUE(collect(h_.app, memory_));
  EXPECT_EQ(logs.count("engine-memory: gguf unreadable ("), 2u);
}

TEST_F(EngineMemorySnapshotTest, WithoutASelectedModelOnlyTheDefaultGridIsOffered) {
  // 8192 is on the grid, so no custom option may be added.
  h_.settings_with(std::nullopt, 8192);
  const auto snapshot = collect(h_.app, memory_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->engine, std::nullopt);
  EXPECT_EQ(snapshot->target, std::nullopt);
  // The ten sizes up to 32768 plus 65536 and 131072.
  EXPECT_EQ(snapshot->context_options.size(), 12u);  // up to 131072
  EXPECT_FALSE(std::ranges::any_of(snapshot->context_options, &ContextOption::custom));
}

TEST_F(EngineMemorySnapshotTest, UnreadableSystemMemoryFailsTheSnapshot) {
  h_.settings_with(std::nullopt);
  std::filesystem::remove(proc_ / "meminfo");
  // The total is asked for first, so with the whole file gone the error names MemTotal.
  EXPECT_EQ(collect(h_.app, memory_),
            std::unexpected(std::string("/proc/meminfo MemTotal unavailable")));
  // With the total present, the snapshot gets as far as the used memory, which needs MemAvailable.
  parlix::testing::write_file(proc_ / "meminfo", "MemTotal: 1024 kB\n");
  EXPECT_EQ(collect(h_.app, memory_),
            std::unexpected(std::string("/proc/meminfo MemAvailable unavailable")));
}

}  // namespace engine_memory_test
}  // namespace parlix::engine_memory
