/*
 * Pins down the GGUF reader byte by byte: header, key/value pairs, tensor directory, size limits,
 * and the choice of a speech backend from a model file or directory. Bytes assembles a file in
 * memory, the GgufFile fixture writes it into a temporary directory, and the result of a read
 * function is compared with an expected value or error text. Many tests are tables of cases that
 * fold success into a plain string such as "ok". Counts passed to Bytes::header are not checked
 * against what follows, so adding or dropping a pair in a test means changing them too.
 */
#include "model-layout/gguf.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/allocation_probe.hpp"
#include "support/temp_dir.hpp"

namespace parlix::voice_model_layout::gguf {
namespace gguf_test {

using testing::TempDir;
using testing::write_file;

// On-disk type tags as literals, independent of the constants the reader uses, so a changed
// constant there shows up as a failing test.
constexpr std::uint32_t U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, BOOL = 7,
                        STRING = 8, ARRAY = 9, U64 = 10, I64 = 11, F64 = 12;

// Raw GGUF bytes, for the files the writer would never produce.
struct Bytes {
  std::string data;

  // Appends without a length prefix and returns the same object, so calls chain in file order.
  Bytes& raw(std::string_view s) {
    data.append(s);
    return *this;
  }
  // Emits the low `width` bytes of v, least significant first, whatever the host's byte order:
  // le(300, 2) gives 0x2c 0x01. Higher bits are dropped silently.
  Bytes& le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  Bytes& u8(std::uint8_t v) { return le(v, 1); }
  Bytes& u32(std::uint32_t v) { return le(v, 4); }
  Bytes& u64(std::uint64_t v) { return le(v, 8); }
  // A GGUF string is a 64-bit byte count and then the bytes, with no terminator: str("k") is 9
  // bytes.
  Bytes& str(std::string_view s) { return u64(s.size()).raw(s); }
  // The parameters put the pair count first because most tests need only that, but in the file the
  // tensor count comes before it. The header takes 4 + 4 + 8 + 8 = 24 bytes, a figure the limit
  // tests rely on.
  Bytes& header(std::uint64_t kv_count, std::uint64_t tensor_count = 0, std::uint32_t version = 3) {
    return raw("GGUF").u32(version).u64(tensor_count).u64(kv_count);
  }
  // Key and value type; the value follows.
  Bytes& key(std::string_view k, std::uint32_t type) { return str(k).u32(type); }
  // Writes the ARRAY tag itself, so it follows str(name) rather than key(name, ARRAY), which would
  // write the tag twice. The elements are left to the caller.
  Bytes& array(std::uint32_t element_type, std::uint64_t count) {
    return u32(ARRAY).u32(element_type).u64(count);
  }
};

// The two extremes of the filter. Running the same bytes through both shows which checks apply
// even to a pair whose value is thrown away.
const KeyFilter kAll = [](std::string_view) { return true; };
const KeyFilter kNone = [](std::string_view) { return false; };

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by
// another.
class GgufFile : public ::testing::Test {
 protected:
  // With the default name a second call in the same test targets the same path, so a path returned
  // earlier then refers to the newer bytes. Tests that need several files at once pass names or
  // use write_file.
  std::filesystem::path write(const Bytes& b, std::string_view name = "m.gguf") {
    const auto path = dir_ / std::string(name);
    write_file(path, b.data);
    return path;
  }
  // Folds success and failure into one string so that a table can hold either outcome. The values
  // that were read are lost; tests that care about them call read_kvs directly.
  std::string error_of(const Bytes& b, const KeyFilter& keep) {
    auto kvs = read_kvs(write(b), keep);
    return kvs ? "ok" : kvs.error().display();
  }

  TempDir dir_;
};

// Truncation and limits are told apart by the counts: 65537 pairs are refused by the limit, while
// 65536 pass it and fail only when the first key is not there. A huge tensor count does not matter
// here because read_kvs has no use for the tensor directory.
TEST_F(GgufFile, HeaderIsCheckedBeforeAnyPair) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty file", Bytes{}, "io:UnexpectedEof"},
      {"other magic", Bytes{}.raw("GGML").u32(3).u64(0).u64(0), "bad_magic"},
      {"lowercase magic", Bytes{}.raw("gguf").u32(3).u64(0).u64(0), "bad_magic"},
      {"version 1", Bytes{}.header(0, 0, 1), "unsupported_version:1"},
      {"version 4", Bytes{}.header(0, 0, 4), "unsupported_version:4"},
      {"version 2", Bytes{}.header(0, 0, 2), "ok"},
      {"version 3", Bytes{}.header(0, 0, 3), "ok"},
      {"cut in the version", Bytes{}.raw("GGUF").raw("\3"), "io:UnexpectedEof"},
      {"cut in the kv count", Bytes{}.raw("GGUF").u32(3).u64(0).u32(0), "io:UnexpectedEof"},
      {"kv count 65537", Bytes{}.header(65537), "limit:kv_count"},
      {"kv count 65536 with no pairs", Bytes{}.header(65536), "io:UnexpectedEof"},
      {"tensor count is ignored", Bytes{}.header(0, ~0ull), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes, kAll), c.expected) << c.name;
}

// Of the 15 pairs, 10 entries remain: the filter drops u16, the two floats and the string array
// are skipped without an error, and the two "ints" pairs collapse into one.
TEST_F(GgufFile, KeepsIntegersStringsAndIntegerArraysOfKeptKeys) {
  Bytes b;
  // Counts pairs, not distinct keys, so the repeated "ints" counts twice.
  b.header(15);
  b.key("u8", U8).u8(200);
  b.key("i8", I8).u8(7);
  b.key("u16", U16).le(65535, 2);
  b.key("i16", I16).le(300, 2);
  b.key("u32", U32).u32(4000000000u);
  b.key("i32", I32).u32(2147483647u);
  b.key("bool", BOOL).u8(1);
  b.key("u64", U64).u64(~0ull);
  b.key("i64", I64).u64(0x7fffffffffffffffull);
  b.key("f32", F32).u32(0x3f800000u);
  b.key("f64", F64).u64(0);
  b.key("text", STRING).str("привет");
  b.key("ints", I16).le(1, 2);  // replaced by the array below: the last value wins
  // The value changes from a scalar to an array under the same key, so the later pair must replace
  // the type as well as the number.
  b.str("ints").array(I16, 3).le(1, 2).le(2, 2).le(3, 2);
  b.str("texts").array(STRING, 2).str("a").str("b");
  // Filtering out u16 shows that a rejected key leaves no entry, although its type is one the
  // reader would otherwise store.
  auto kvs = read_kvs(write(b), [](std::string_view key) { return key != "u16"; });
  ASSERT_TRUE(kvs) << kvs.error().display();

  const KvMap expected = {
      {"u8", GgufValue::Int(200)},          {"i8", GgufValue::Int(7)},
      {"i16", GgufValue::Int(300)},         {"u32", GgufValue::Int(4000000000u)},
      {"i32", GgufValue::Int(2147483647u)}, {"bool", GgufValue::Int(1)},
      {"u64", GgufValue::Int(~0ull)},       {"i64", GgufValue::Int(0x7fffffffffffffffull)},
      {"text", GgufValue::Str("привет")},   {"ints", GgufValue::IntArray({1, 2, 3})},
  };
  EXPECT_EQ(*kvs, expected);
}

// Structural errors (length limits, truncation, unknown types) are reported either way, because
// the reader must know a value's size to get past it. Errors about content (bad UTF-8, negative
// integers) matter only for kept keys.
TEST_F(GgufFile, ValueErrorsDependOnWhetherTheKeyIsKept) {
  struct Case {
    std::string name;
    Bytes value;  // type and value of the one key "k"
    std::string kept;
    std::string skipped;
  };
  // 0x100000 is 1,048,576, so these two strings sit one byte over the limit and exactly on it.
  const std::string too_long(0x100001, 'x');
  const std::string longest(0x100000, 'x');
  // The oversized array carries no elements, and still gives a limit error rather than an
  // end-of-file error: the count is checked before elements are read. An unknown element type is
  // refused even with a count of zero.
  const std::vector<Case> cases = {
      {"string of 1,048,577 bytes", Bytes{}.u32(STRING).str(too_long), "limit:string_len",
       "limit:string_len"},
      {"string of 1,048,576 bytes", Bytes{}.u32(STRING).str(longest), "ok", "ok"},
      {"string cut short", Bytes{}.u32(STRING).u64(10).raw("abc"), "io:UnexpectedEof",
       "io:UnexpectedEof"},
      {"invalid UTF-8 value", Bytes{}.u32(STRING).str("\xc3\x28"), "malformed:utf8", "ok"},
      {"negative i8", Bytes{}.u32(I8).u8(0xff), "malformed:negative", "ok"},
      {"negative i16", Bytes{}.u32(I16).le(0x8000, 2), "malformed:negative", "ok"},
      {"negative i32", Bytes{}.u32(I32).u32(0xffffffffu), "malformed:negative", "ok"},
      {"negative i64", Bytes{}.u32(I64).u64(~0ull), "malformed:negative", "ok"},
      {"i32 array with -1", Bytes{}.array(I32, 3).u32(1).u32(0xffffffffu).u32(2),
       "malformed:negative", "ok"},
      {"f32 array", Bytes{}.array(F32, 2).u32(0).u32(0), "ok", "ok"},
      {"array of 16,777,217", Bytes{}.array(U8, 0x1000001), "limit:array_len", "limit:array_len"},
      {"array cut short", Bytes{}.array(U32, 4).u32(1), "io:UnexpectedEof", "io:UnexpectedEof"},
      {"value type 13", Bytes{}.u32(13).u64(0), "unknown_type:13", "unknown_type:13"},
      {"element type 13", Bytes{}.array(13, 0), "unknown_type:13", "unknown_type:13"},
      {"u64 cut short", Bytes{}.u32(U64).u32(1), "io:UnexpectedEof", "io:UnexpectedEof"},
  };
  for (const Case& c : cases) {
    // A file cut short ends with the value; otherwise a second pair shows the reader went on
    // at the right place.
    const bool cut = c.kept == "io:UnexpectedEof";
    Bytes b;
    // The value bytes already begin with their type tag, so the key is written with str() and not
    // key().
    b.header(cut ? 1 : 2).str("k").raw(c.value.data);
    if (!cut) b.key("after", U8).u8(1);
    EXPECT_EQ(error_of(b, kAll), c.kept) << c.name;
    EXPECT_EQ(error_of(b, kNone), c.skipped) << c.name;
  }
}

// The filter needs the key's text, so keys are checked for length and UTF-8 even when it would
// reject them. The last case announces two pairs and holds one, and so fails on reading the second
// key.
TEST_F(GgufFile, KeysAreStringsWithTheSameRules) {
  EXPECT_EQ(error_of(Bytes{}.header(1).str(std::string(0x100001, 'k')).u32(U8).u8(0), kNone),
            "limit:string_len");
  EXPECT_EQ(error_of(Bytes{}.header(1).str("\xff").u32(U8).u8(0), kNone), "malformed:utf8");
  EXPECT_EQ(error_of(Bytes{}.header(2).key("a", U8).u8(0), kNone), "io:UnexpectedEof");
}

// A file of a few dozen bytes that announces a megabyte costs what it holds, not what it claims.
TEST_F(GgufFile, ClaimedLengthsAreNotAllocatedBeforeTheBytesArrive) {
  // The claims equal the limits instead of exceeding them; a larger claim would be turned away by
  // the limit check and never reach the code that allocates.
  const std::uint64_t claimed = kMaxStringLen;
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"key", Bytes{}.header(1).u64(claimed).raw("abc")},
      {"kept string value", Bytes{}.header(1).key("k", STRING).u64(claimed).raw("abc")},
      {"kept integer array", Bytes{}.header(1).key("k", ARRAY).u32(U64).u64(kMaxArrayLen).u64(1)},
      {"tensor count", Bytes{}.header(0, kMaxTensorCount).str("t").u32(1).u64(1)},
      {"tensor name", Bytes{}.header(0, 1).u64(claimed).raw("abc")},
  };
  for (const auto& [name, bytes] : cases) {
    const auto path = write(bytes);
    // Measures the largest single allocation made while the callback runs. The file is written
    // beforehand so that its own buffers do not count.
    const auto largest = parlix::testing::largest_allocation([&] {
      // The tensor cases announce zero pairs, so read_kvs would succeed on them; only
      // read_file_layout reaches the truncated part.
      if (!name.starts_with("tensor")) EXPECT_FALSE(read_kvs(path, kAll)) << name;
      EXPECT_FALSE(read_file_layout(path, kAll)) << name;
    });
    // An empty result means the probe could not measure in this build, so the test is skipped
    // instead of passing without evidence.
    if (!largest) GTEST_SKIP() << "needs the address sanitizer's allocator";
    // 64 KiB leaves room for ordinary read buffers while staying far below the announced megabyte.
    EXPECT_LT(*largest, 64u * 1024) << name;
  }
}

// Depth is limited for kept and skipped keys alike, since both have to be walked to find where the
// value ends.
TEST_F(GgufFile, ArraysNestEightDeepAtMost) {
  // `levels` arrays inside each other, the innermost holding one u8.
  const auto nested = [](int levels) {
    Bytes b;
    b.header(2).str("nested").u32(ARRAY);
    // Each round adds one array whose single element is another array. For levels = 3 the loop
    // runs twice, and the u8 array after it is the third level.
    for (int i = 1; i < levels; ++i) b.u32(ARRAY).u64(1);
    b.u32(U8).u64(1).u8(5);
    b.key("after", U8).u8(9);
    return b;
  };
  struct Case {
    int levels;
    std::string expected;
  };
  for (const auto& [levels, expected] :
       {Case{1, "ok"}, Case{3, "ok"}, Case{8, "ok"}, Case{9, "malformed:array_depth"}}) {
    EXPECT_EQ(error_of(nested(levels), kAll), expected) << levels;
    EXPECT_EQ(error_of(nested(levels), kNone), expected) << levels;
  }
  // A nested array is walked but not stored, even when its key is kept. Finding "after" with the
  // value 9 proves that the walk ended on the right byte.
  auto kvs = read_kvs(write(nested(3)), kAll);
  ASSERT_TRUE(kvs);
  EXPECT_FALSE(kvs->contains("nested"));
  EXPECT_EQ(kvs->at("after"), GgufValue::Int(9));
}

// The limit applies to skipped data too: 8,388,601 × 8 + 56 = 67,108,864 bytes, exactly 64 MiB,
// and one more element passes it by 8 bytes.
TEST_F(GgufFile, NothingPastTheFirst64MiBIsRead) {
  // One u64 array under an 8-byte key: 56 bytes of header, key and array header, then the
  // elements. 8,388,601 elements end the metadata exactly at 64 MiB.
  const auto file_with = [&](std::uint64_t elements) {
    Bytes b;
    b.header(1).str("skipme!!").array(U64, elements);
    // The element counts below are derived from this size; if the key or header changes length,
    // they have to change with it.
    EXPECT_EQ(b.data.size(), 56u);
    const auto path = write(b);
    // The file extends 1 MiB past the limit, so an end-of-file error can come only from the limit
    // and not from the real end of the file.
    std::filesystem::resize_file(path, kReadLimitBytes + 1024 * 1024);  // sparse zeros
    return path;
  };
  auto fits = read_kvs(file_with(8388601), kNone);
  EXPECT_TRUE(fits) << fits.error().display();
  auto past = read_kvs(file_with(8388602), kNone);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "io:UnexpectedEof");
  auto kept_past = read_kvs(file_with(8388602), kAll);
  ASSERT_FALSE(kept_past);
  EXPECT_EQ(kept_past.error().display(), "io:UnexpectedEof");
}

// On POSIX systems opening a directory read-only can succeed and only the read fails, yet the
// caller must still get the directory error and not a generic one.
TEST_F(GgufFile, OpenFailuresKeepTheirKind) {
  auto missing = read_kvs(dir_ / "absent.gguf", kAll);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), GgufError::Io(IoErrorKind::NotFound));
  EXPECT_EQ(missing.error().display(), "io:NotFound");

  std::filesystem::create_directory(dir_ / "dir.gguf");
  auto directory = read_kvs(dir_ / "dir.gguf", kAll);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().display(), "io:IsADirectory");
}

// Results line up with the requested keys, not with the order in the file, and an absent key gives
// an empty slot. A key that is present with a non-string value fails the whole call.
TEST_F(GgufFile, StringKvsAnswerEachKeyInOrder) {
  Bytes b;
  b.header(3).key("general.architecture", STRING).str("parakeet");
  b.key("general.name", STRING).str("tiny").key("general.count", U32).u32(3);
  const auto path = write(b);

  auto values = gguf_string_kvs(path, {"general.name", "absent", "general.architecture"});
  ASSERT_TRUE(values) << values.error().display();
  EXPECT_EQ(*values, (std::vector<std::optional<std::string>>{"tiny", std::nullopt, "parakeet"}));

  auto integer = gguf_string_kvs(path, {"general.name", "general.count"});
  ASSERT_FALSE(integer);
  EXPECT_EQ(integer.error().display(), "header:malformed:not_string");
}

// A float is skipped by the reader before its type can be judged, so it comes out as missing,
// whereas an integer or integer array is stored and then refused as not a string. Reader errors
// gain a "header:" prefix.
TEST_F(GgufFile, ArchitectureMustBeAString) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"string", Bytes{}.header(1).key("general.architecture", STRING).str("gigaam"), "gigaam"},
      {"integer", Bytes{}.header(1).key("general.architecture", U32).u32(7),
       "header:malformed:not_string"},
      {"integer array", Bytes{}.header(1).str("general.architecture").array(U8, 1).u8(1),
       "header:malformed:not_string"},
      {"float is skipped, so absent", Bytes{}.header(1).key("general.architecture", F32).u32(0),
       "header:missing:general.architecture"},
      {"absent", Bytes{}.header(0), "header:missing:general.architecture"},
      {"cut in the magic", Bytes{}.raw("GGU"), "header:io:UnexpectedEof"},
      {"bad magic", Bytes{}.raw("GGUX").u32(3).u64(0).u64(0), "header:bad_magic"},
  };
  for (const Case& c : cases) {
    auto arch = gguf_architecture(write(c.bytes));
    EXPECT_EQ(arch ? *arch : arch.error().display(), c.expected) << c.name;
  }
}

// The chained calls return an lvalue reference to the temporary, so std::move is what turns the
// return into a move instead of a copy.
Bytes with_architecture(std::string_view arch) {
  return std::move(Bytes{}.header(1).key("general.architecture", STRING).str(arch));
}

// The string in the file and the backend's name can differ: "qwen3asr" selects qwen3, while
// "qwen3" itself is refused. Matching is case-sensitive, and the error repeats the string as
// found.
TEST_F(GgufFile, ArchitectureNamesTheSpeechBackend) {
  struct Case {
    std::string arch;
    std::string expected;
  };
  for (const auto& [arch, expected] : {
           Case{"parakeet", "parakeet"},
           Case{"gigaam", "gigaam"},
           Case{"qwen3asr", "qwen3"},
           Case{"nemotron", "nemotron"},
           Case{"qwen3", "unsupported_architecture:qwen3"},
           Case{"whisper", "unsupported_architecture:whisper"},
           Case{"Parakeet", "unsupported_architecture:Parakeet"},
       }) {
    auto backend = stt_backend_of_file(write(with_architecture(arch)));
    EXPECT_EQ(backend ? std::string(name(*backend)) : backend.error().display(), expected) << arch;
  }
}

// The "._" companion has the right extension but invalid contents, so it must not be counted or
// opened. Once a second visible file appears the call fails, although either file alone would do.
TEST_F(GgufFile, BackendOfADirectoryReadsItsOneModelFile) {
  const auto model = dir_ / "model";
  std::filesystem::create_directory(model);
  write_file(model / "weights.gguf", with_architecture("qwen3asr").data);
  write_file(model / "._weights.gguf", "AppleDouble junk");
  auto backend = stt_backend(model);
  ASSERT_TRUE(backend) << backend.error().display();
  EXPECT_EQ(*backend, SttBackend::Qwen3);

  write_file(model / "other.gguf", with_architecture("parakeet").data);
  EXPECT_EQ(stt_backend(model).error(), GgufLayoutError::ManyGguf());
  EXPECT_EQ(stt_backend(dir_ / "absent").error().display(), "dir:NotFound");
}

// Selection goes by name and file kind, not by contents: the files hold just "x" and are still
// found.
TEST_F(GgufFile, ModelDirectoryHoldsExactlyOneVisibleGgufFile) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string expected;  // the file found, or the error
  };
  const std::vector<Case> cases = {
      {"one file", {"model.gguf", "README.md"}, {}, "model.gguf"},
      {"AppleDouble companion", {"model.gguf", "._model.gguf", ".DS_Store"}, {}, "model.gguf"},
      {"only a companion", {"._model.gguf"}, {}, "no_gguf"},
      {"two files", {"a.gguf", "b.gguf"}, {}, "many_gguf"},
      {"capital extension", {"MODEL.GGUF"}, {}, "no_gguf"},
      {"mixed case extension", {"model.Gguf"}, {}, "no_gguf"},
      {"name that is only the extension", {".gguf"}, {}, "no_gguf"},
      {"download leftovers", {".m.1.gguf.part", "model.gguf.tmp"}, {}, "no_gguf"},
      {"a directory named like a model", {}, {"sub.gguf"}, "no_gguf"},
      {"directory beside the file", {"model.gguf"}, {"sub.gguf"}, "model.gguf"},
      {"empty", {}, {}, "no_gguf"},
  };
  for (const Case& c : cases) {
    // A separate directory per case keeps the files of earlier cases from adding to the count.
    TempDir dir;
    for (const auto& f : c.files) write_file(dir / f, "x");
    for (const auto& d : c.dirs) std::filesystem::create_directory(dir / d);
    auto found = find_gguf_file(dir.path());
    EXPECT_EQ(found ? found->filename().string() : found.error().display(), c.expected) << c.name;
    // The yes/no check must agree with the search in each case, including the one with two files.
    EXPECT_EQ(is_gguf_model_dir(dir.path()), found.has_value()) << c.name;
  }
}

// The link to an existing file counts and keeps its own name in the result, though its target
// lacks the extension. The dangling link must not count, or the answer would be many_gguf.
TEST_F(GgufFile, SymbolicLinksAreFollowed) {
  write_file(dir_ / "target.bin", "x");
  const auto model = dir_ / "model";
  std::filesystem::create_directory(model);
  std::filesystem::create_symlink(dir_ / "target.bin", model / "link.gguf");
  std::filesystem::create_symlink(dir_ / "gone.bin", model / "dangling.gguf");
  auto found = find_gguf_file(model);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->filename(), "link.gguf");
}

// The search reports why a directory can't be listed, while is_gguf_model_dir reduces the same
// failure to false.
TEST_F(GgufFile, UnlistableDirectoryGivesItsKind) {
  write_file(dir_ / "plain", "x");
  EXPECT_EQ(find_gguf_file(dir_ / "absent").error(), GgufLayoutError::Dir(IoErrorKind::NotFound));
  EXPECT_EQ(find_gguf_file(dir_ / "plain").error().display(), "dir:NotADirectory");
  EXPECT_FALSE(is_gguf_model_dir(dir_ / "absent"));
}

// ---- Tensor directory ---------------------------------------------------------------------

// `tensors` tensor infos, each given as its raw bytes after the name.
Bytes with_tensors(std::vector<std::pair<std::string, Bytes>> tensors, Bytes kvs = {},
                   std::uint64_t kv_count = 0) {
  Bytes b;
  b.header(kv_count, tensors.size()).raw(kvs.data);
  for (const auto& [name, info] : tensors) b.str(name).raw(info.data);
  return b;
}

// The part of a tensor info after its name: number of dimensions, size, type and offset, 4 + 8 + 4
// + 8 = 24 bytes.
Bytes one_dim(std::uint64_t size, std::uint64_t offset) {
  return std::move(Bytes{}.u32(1).u64(size).u32(kTensorTypeI8).u64(offset));
}

// The alignment takes effect even though the filter rejects its key; it shows up in the returned
// pairs only when the filter keeps it.
TEST_F(GgufFile, TensorDirectoryFollowsTheMetadata) {
  Bytes kvs;
  kvs.key("general.alignment", U32).u32(64).key("speech.engine", STRING).str("sphinx");
  Bytes matrix;
  matrix.u32(2).u64(3).u64(4).u32(0).u64(64);
  const auto path = write(with_tensors({{"mdef", one_dim(10, 0)}, {"means", matrix}}, kvs, 2));

  auto layout = read_file_layout(path, [](std::string_view key) { return key == "speech.engine"; });
  ASSERT_TRUE(layout) << layout.error().display();
  EXPECT_EQ(layout->alignment, 64u);
  EXPECT_EQ(layout->kvs, (KvMap{{"speech.engine", GgufValue::Str("sphinx")}}));
  const std::vector<TensorInfo> expected = {
      {.name = "mdef", .dims = {10}, .type = kTensorTypeI8, .offset = 0},
      {.name = "means", .dims = {3, 4}, .type = 0, .offset = 64},
  };
  EXPECT_EQ(layout->tensors, expected);
  const std::uint64_t end = std::filesystem::file_size(path);
  // The directory ends at byte 181, so with an alignment of 64 the data starts at 192. That lies
  // past the end of this file, which the reader accepts.
  EXPECT_EQ(layout->data_offset, (end + 63) / 64 * 64);

  auto kept = read_file_layout(path, kAll);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kvs.at("general.alignment"), GgufValue::Int(64));
}

// Run with a filter that keeps nothing, so a bad alignment must be caught even when its pair is
// not returned. 0 and 48, neither a power of two, are refused, while 16 passes.
TEST_F(GgufFile, TensorDirectoryErrors) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string expected;
  };
  Bytes nine_dims;
  nine_dims.u32(9);
  for (int i = 0; i < 9; ++i) nine_dims.u64(1);
  nine_dims.u32(0).u64(0);
  Bytes eight_dims;
  eight_dims.u32(8);
  for (int i = 0; i < 8; ++i) eight_dims.u64(1);
  eight_dims.u32(0).u64(0);
  const auto alignment = [](std::uint32_t v) {
    return with_tensors({}, std::move(Bytes{}.key("general.alignment", U32).u32(v)), 1);
  };
  // The overflowing offset is 2^64 − 32, a multiple of 32, so it gets past an alignment check and
  // has to be caught when it is added to the start of the data.
  const std::vector<Case> cases = {
      {"eight dimensions", with_tensors({{"t", eight_dims}}), "ok"},
      {"nine dimensions", with_tensors({{"t", nine_dims}}), "malformed:n_dims"},
      {"65537 tensors", Bytes{}.header(0, 65537), "limit:tensor_count"},
      {"65536 announced, none there", Bytes{}.header(0, 65536), "io:UnexpectedEof"},
      {"same name twice", with_tensors({{"t", one_dim(1, 0)}, {"t", one_dim(1, 32)}}),
       "malformed:duplicate_tensor"},
      {"offset off the alignment", with_tensors({{"t", one_dim(1, 8)}}), "malformed:tensor_offset"},
      {"offset overflowing the file", with_tensors({{"t", one_dim(1, ~0ull - 31)}}),
       "malformed:tensor_offset"},
      {"info cut short", with_tensors({{"t", Bytes{}.u32(1).u64(4)}}), "io:UnexpectedEof"},
      {"invalid UTF-8 name", with_tensors({{"\xff", one_dim(1, 0)}}), "malformed:utf8"},
      {"alignment 16", alignment(16), "ok"},
      {"alignment 0", alignment(0), "malformed:alignment"},
      {"alignment 48", alignment(48), "malformed:alignment"},
      {"alignment as text",
       with_tensors({}, std::move(Bytes{}.key("general.alignment", STRING).str("32")), 1),
       "malformed:alignment"},
      {"version 1", Bytes{}.header(0, 0, 1), "unsupported_version:1"},
  };
  for (const Case& c : cases) {
    auto layout = read_file_layout(write(c.bytes), kNone);
    EXPECT_EQ(layout ? "ok" : layout.error().display(), c.expected) << c.name;
  }
}

// 56 + 8,388,600 × 8 is 8 bytes short of 64 MiB. The name length, read as zero, just fits, and the
// number of dimensions after it does not. read_kvs stops before that point and so succeeds.
TEST_F(GgufFile, TensorDirectoryCountsAgainstThe64MiBLimit) {
  // The metadata alone ends 8 bytes before the limit; the tensor info does not fit.
  Bytes b;
  b.header(1, 1).str("skipme!!").array(U64, 8388600);
  const auto path = write(b);
  std::filesystem::resize_file(path, kReadLimitBytes + 1024 * 1024);
  auto kvs = read_kvs(path, kNone);
  EXPECT_TRUE(kvs) << kvs.error().display();
  auto layout = read_file_layout(path, kNone);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().display(), "io:UnexpectedEof");
}

// These texts are compared as strings throughout the tables above. A nested error keeps its own
// text after the outer prefix, as in "header:io:UnexpectedEof".
TEST(GgufErrors, DisplayTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  for (const auto& [text, expected] : {
           Case{GgufError::Io(IoErrorKind::UnexpectedEof).display(), "io:UnexpectedEof"},
           Case{GgufError::BadMagic().display(), "bad_magic"},
           Case{GgufError::UnsupportedVersion(1).display(), "unsupported_version:1"},
           Case{GgufError::Limit("kv_count").display(), "limit:kv_count"},
           Case{GgufError::UnknownType(13).display(), "unknown_type:13"},
           Case{GgufError::Missing("block_count").display(), "missing:block_count"},
           Case{GgufError::Malformed("utf8").display(), "malformed:utf8"},
           Case{GgufLayoutError::NoGguf().display(), "no_gguf"},
           Case{GgufLayoutError::ManyGguf().display(), "many_gguf"},
           Case{GgufLayoutError::Dir(IoErrorKind::PermissionDenied).display(),
                "dir:PermissionDenied"},
           Case{GgufLayoutError::Header(GgufError::Io(IoErrorKind::UnexpectedEof)).display(),
                "header:io:UnexpectedEof"},
           Case{GgufLayoutError::UnsupportedArchitecture("whisper").display(),
                "unsupported_architecture:whisper"},
       }) {
    EXPECT_EQ(text, expected);
  }
}

}  // namespace gguf_test
}  // namespace parlix::voice_model_layout::gguf
