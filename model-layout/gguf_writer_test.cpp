/*
 * Exercises GgufWriter by writing files into a temporary directory and looking at what is on disk
 * afterwards. Entries are queued with the add calls, and the tests look for errors in the result
 * of write. The first tests read the file back through the reader, so the two sides are checked
 * against each other; the later ones make write fail and check what is left in the directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "model-layout/gguf.hpp"
#include "support/temp_dir.hpp"

namespace parlix::voice_model_layout::gguf {
namespace gguf_writer_test {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Accepts every key, so an entry absent from a result was dropped by the writer or the reader and
// not by the filter.
const KeyFilter kAll = [](std::string_view) { return true; };

TEST(GgufWriter, ValuesReadBackAsTheReaderKeepsThem) {
  TempDir dir;
  GgufWriter w;
  w.add_string("general.architecture", "sphinx");
  w.add_u32("sphinx.sample_rate", 16000);
  w.add_i32("sphinx.offset", 12);
  w.add_u64("sphinx.big", 1ull << 40);
  // Written but absent from the expected map. The whole maps are compared, so the test passes only
  // while the reader leaves float values out.
  w.add_f32("sphinx.beam", 1e-4f);
  w.add_bool("sphinx.allphone", true);
  // Zero and the largest 64-bit value show that elements are neither dropped nor narrowed on the
  // way.
  w.add_u64_array("sphinx.dims", {3, 0, ~0ull});
  ASSERT_TRUE(w.write(dir / "m.gguf"));

  auto kvs = read_kvs(dir / "m.gguf", kAll);
  ASSERT_TRUE(kvs) << kvs.error().display();
  const KvMap expected = {
      {"general.architecture", GgufValue::Str("sphinx")},
      {"sphinx.sample_rate", GgufValue::Int(16000)},
      {"sphinx.offset", GgufValue::Int(12)},
      {"sphinx.big", GgufValue::Int(1ull << 40)},
      {"sphinx.allphone", GgufValue::Int(1)},
      {"sphinx.dims", GgufValue::IntArray({3, 0, ~0ull})},
  };
  EXPECT_EQ(*kvs, expected);

  // The writer takes a negative i32 and write succeeds; it is the reader that refuses the file.
  GgufWriter negative;
  negative.add_i32("k", -1);
  ASSERT_TRUE(negative.write(dir / "n.gguf"));
  EXPECT_EQ(read_kvs(dir / "n.gguf", kAll).error().display(), "malformed:negative");
}

TEST(GgufWriter, TensorsLandAlignedWhereTheDirectorySays) {
  TempDir dir;
  // The sizes are 3, 0, 33 and 17 bytes. Those of 3 and 33 end off a multiple of 32, so what
  // follows is aligned only if padding was written. The first needs its explicit length because it
  // starts with a zero byte.
  const std::vector<std::pair<std::string, std::string>> tensors = {
      {"acoustic/mdef", std::string("\0\1\2", 3)},
      {"empty", ""},
      {"acoustic/means", std::string(33, 'm')},
      {"dict", "hello HH AH L OW\n"},
  };
  GgufWriter w;
  w.add_string("general.architecture", "sphinx");
  for (const auto& [name, bytes] : tensors) w.add_tensor(name, bytes);
  ASSERT_TRUE(w.write(dir / "m.gguf"));

  auto layout = read_file_layout(dir / "m.gguf", kAll);
  ASSERT_TRUE(layout) << layout.error().display();
  EXPECT_EQ(layout->alignment, 32u);
  EXPECT_EQ(layout->data_offset % 32, 0u);
  ASSERT_EQ(layout->tensors.size(), tensors.size());
  const std::string file = read_file(dir / "m.gguf");
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const TensorInfo& t = layout->tensors[i];
    EXPECT_EQ(t.name, tensors[i].first);
    EXPECT_EQ(t.type, kTensorTypeI8);
    EXPECT_EQ(t.dims, std::vector<std::uint64_t>{tensors[i].second.size()});
    EXPECT_EQ(t.offset % 32, 0u) << t.name;
    // Stops the test before substr, which throws when the start lies past the end and silently
    // shortens a range that runs over it.
    ASSERT_LE(layout->data_offset + t.offset + t.dims[0], file.size()) << t.name;
    EXPECT_EQ(file.substr(layout->data_offset + t.offset, t.dims[0]), tensors[i].second) << t.name;
  }
  // The last tensor has 17 bytes, so this holds only if padding follows it as well.
  EXPECT_EQ(file.size() % 32, 0u);
}

TEST(GgufWriter, ReplacesTheFileWholeAndLeavesNoTemporary) {
  TempDir dir;
  write_file(dir / "m.gguf", "old content");
  GgufWriter w;
  w.add_string("general.architecture", "parakeet");
  ASSERT_TRUE(w.write(dir / "m.gguf"));
  EXPECT_EQ(gguf_architecture(dir / "m.gguf").value_or("?"), "parakeet");
  // Counting the entries catches a leftover temporary under whatever name it was given.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(GgufWriter, RefusesWhatTheReaderWouldRefuse) {
  TempDir dir;
  struct Case {
    std::string name;
    GgufWriter writer;
    std::string reason;
  };
  std::vector<Case> cases(6);
  cases[0].name = "value";
  // 0x100001 is 1048577, one byte over the limit named in the reason.
  cases[0].writer.add_string("k", std::string(0x100001, 'x'));
  cases[0].reason = "value of k longer than 1048576 bytes";
  cases[1].name = "key";
  cases[1].writer.add_u32(std::string(0x100001, 'k'), 1);
  cases[1].reason = "key longer than 1048576 bytes";
  cases[2].name = "tensor name";
  cases[2].writer.add_tensor("\xff", "x");
  cases[2].reason = "tensor name is not UTF-8";
  cases[3].name = "missing directory";
  cases[3].writer.add_u32("k", 1);
  cases[3].reason = "No such file or directory (os error 2)";
  cases[4].name = "metadata past 64 MiB";
  // Each value is exactly at the limit for a single value, so none is refused alone. Together they
  // fill 64 MiB, and the keys push the total over.
  for (int i = 0; i < 64; ++i)
    cases[4].writer.add_string(fmt::format("k{}", i), std::string(0x100000, 'x'));
  cases[4].reason = "metadata larger than 64 MiB";
  cases[5].name = "65537 keys";
  // The same key each time: the limit counts added entries, not distinct keys.
  for (int i = 0; i < 65537; ++i) cases[5].writer.add_bool("k", true);
  cases[5].reason = "too many keys";
  for (const Case& c : cases) {
    const auto target = c.name == "missing directory" ? dir / "absent" / "m.gguf" : dir / "m.gguf";
    auto written = c.writer.write(target);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error(), target.string() + ": " + c.reason);
    EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
  }
  // All cases share this directory, so a temporary left by any of them shows up here.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(GgufWriter, FailedRenameKeepsTheOldFile) {
  TempDir dir;
  // A directory that is not empty cannot be replaced by renaming a file onto it, so write fails at
  // its last step.
  std::filesystem::create_directory(dir / "m.gguf");
  write_file(dir / "m.gguf" / "inside", "kept");
  GgufWriter w;
  w.add_u32("k", 1);
  auto written = w.write(dir / "m.gguf");
  ASSERT_FALSE(written);
  EXPECT_EQ(read_file(dir / "m.gguf" / "inside"), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir / "m.gguf.tmp"));
}

}  // namespace gguf_writer_test
}  // namespace parlix::voice_model_layout::gguf
