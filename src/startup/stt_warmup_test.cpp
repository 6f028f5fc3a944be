/*
 * Checks the two decisions behind the start-up load that need no running app: whether memory
 * allows it, and how large a model is. The first test feeds fixed memory figures to the refusal
 * and compares its whole text; the second builds real files in a temporary folder.
 */
#include "startup/stt_warmup.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/proc/fixed_memory.hpp"
#include "support/temp_dir.hpp"

namespace parlix::startup {
namespace stt_warmup_test {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

using proc::FixedMemory;

TEST(StartupPreload, LoadsOnlyWhatTheMachineHasRoomFor) {
  using P = proc::MemoryPressure;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> model;
    FixedMemory memory;
    std::optional<std::string> refusal;
  };
  // A 100 MiB model needs 712 MiB. 1712 - 1000 leaves just that and passes, also with the pressure
  // unknown; 1711 - 1000 leaves 711 and is refused.
  const Case cases[] = {
      {"room to spare", 100 * kMiB, {8192 * kMiB, 2048 * kMiB, P::Normal}, std::nullopt},
      {"exactly twice the model and the headroom",
       100 * kMiB,
       {1712 * kMiB, 1000 * kMiB, P::Unknown},
       std::nullopt},
      {"a MiB short",
       100 * kMiB,
       {1711 * kMiB, 1000 * kMiB, P::Normal},
       "711 MiB available, 712 MiB needed"},
      {"all memory used",
       100 * kMiB,
       {1024 * kMiB, 1024 * kMiB, P::Normal},
       "0 MiB available, 712 MiB needed"},
      {"no model files",
       std::nullopt,
       {8192 * kMiB, 0, P::Normal},
       "the model's files were not found"},
      {"memory under pressure", 100 * kMiB, {8192 * kMiB, 0, P::Warn}, "memory pressure is warn"},
      {"memory figures unreadable",
       100 * kMiB,
       {8192 * kMiB, std::nullopt, P::Normal},
       "/proc/meminfo MemAvailable unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startup_preload_refusal(c.model, c.memory), c.refusal) << c.name;
  }
}

TEST(StartupPreload, AModelsSizeIsItsFileOrTheFilesOfItsFolderWithoutLinks) {
  parlix::testing::TempDir tmp;
  parlix::testing::write_file(tmp / "model.gguf", std::string(1000, 'm'));
  EXPECT_EQ(model_bytes(tmp / "model.gguf"), 1000u);

  const fs::path folder = tmp / "stt";
  fs::create_directories(folder / "inner");
  parlix::testing::write_file(folder / "model.gguf", std::string(300, 'm'));
  parlix::testing::write_file(folder / "inner" / "part", std::string(20, 'p'));
  // The link points to the 1000-byte file outside the folder. Were it followed, the sum would be
  // 1320 instead of 300 + 20.
  fs::create_symlink(tmp / "model.gguf", folder / "linked.gguf");
  EXPECT_EQ(model_bytes(folder), 320u);

  // An empty folder sums to 0 bytes, which counts as no model, just like a path that does not
  // exist.
  fs::create_directories(tmp / "empty");
  EXPECT_EQ(model_bytes(tmp / "empty"), std::nullopt);
  EXPECT_EQ(model_bytes(tmp / "absent"), std::nullopt);
}

}  // namespace stt_warmup_test
}  // namespace parlix::startup
