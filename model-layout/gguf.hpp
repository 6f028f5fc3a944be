#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

// Reading and writing GGUF model files. The application and the speech worker only ever read
// the metadata at the head of a file; the speech library stand-in also reads the tensor
// directory; the model packer writes whole files.
//
// Every reader streams the file through an 8192-byte buffer and never reads past its first
// 64 MiB: reading past that limit fails like reading past the end of the file. Every length
// and count is checked before it is used, so a hostile file costs no more than the limits.
namespace parlix::voice_model_layout::gguf {

// Value type codes of the GGUF format, shared by the reader and the writer.
inline constexpr std::uint32_t kTypeU32 = 4;
inline constexpr std::uint32_t kTypeI32 = 5;
inline constexpr std::uint32_t kTypeF32 = 6;
inline constexpr std::uint32_t kTypeBool = 7;
inline constexpr std::uint32_t kTypeString = 8;
inline constexpr std::uint32_t kTypeArray = 9;
inline constexpr std::uint32_t kTypeU64 = 10;
inline constexpr std::uint32_t kTypeMax = 12;

inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::uint64_t kReadLimitBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxKvCount = 65536;
inline constexpr std::uint64_t kMaxStringLen = 0x100000;
inline constexpr std::uint64_t kMaxArrayLen = 0x1000000;
inline constexpr std::uint64_t kMaxTensorCount = 65536;
inline constexpr std::uint32_t kMaxTensorDims = 8;
inline constexpr std::size_t kMaxArrayDepth = 8;
inline constexpr std::uint32_t kDefaultAlignment = 32;
// The tensor type of raw bytes, the only one the writer produces.
inline constexpr std::uint32_t kTensorTypeI8 = 24;

// The kind of an operating-system I/O failure, named as the worker and the application
// display it ("io:NotFound", "dir:PermissionDenied").
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  FilesystemLoop,
  InvalidFilename,
  InvalidInput,
  InvalidData,
  Interrupted,
  OutOfMemory,
  ResourceBusy,
  TimedOut,
  Unsupported,
  UnexpectedEof,
  Other,
};
std::string_view name(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int err);

// A failure of the GGUF reader; display() is the text the callers embed in their messages.
class GgufError {
 public:
  enum class Kind : std::uint8_t {
    Io,                  // io_kind()
    BadMagic,            //
    UnsupportedVersion,  // number(): the version
    Limit,               // detail(): the limit's name
    UnknownType,         // number(): the value type
    Missing,             // detail(): key suffix or name
    Malformed,           // detail(): the reason
  };

  static GgufError Io(IoErrorKind kind) { return {Kind::Io, kind, 0, {}}; }
  static GgufError BadMagic() { return {Kind::BadMagic, IoErrorKind::Other, 0, {}}; }
  static GgufError UnsupportedVersion(std::uint32_t version) {
    return {Kind::UnsupportedVersion, IoErrorKind::Other, version, {}};
  }
  static GgufError Limit(std::string name) {
    return {Kind::Limit, IoErrorKind::Other, 0, std::move(name)};
  }
  static GgufError UnknownType(std::uint32_t type) {
    return {Kind::UnknownType, IoErrorKind::Other, type, {}};
  }
  static GgufError Missing(std::string what) {
    return {Kind::Missing, IoErrorKind::Other, 0, std::move(what)};
  }
  static GgufError Malformed(std::string reason) {
    return {Kind::Malformed, IoErrorKind::Other, 0, std::move(reason)};
  }

  Kind kind() const { return kind_; }
  IoErrorKind io_kind() const { return io_kind_; }
  std::uint32_t number() const { return number_; }
  const std::string& detail() const { return detail_; }

  // "io:UnexpectedEof", "bad_magic", "unsupported_version:1", "limit:kv_count",
  // "unknown_type:13", "missing:general.architecture", "malformed:negative".
  std::string display() const;

  friend bool operator==(const GgufError&, const GgufError&) = default;

 private:
  GgufError(Kind kind, IoErrorKind io_kind, std::uint32_t number, std::string detail)
      : kind_(kind), io_kind_(io_kind), number_(number), detail_(std::move(detail)) {}

  Kind kind_;
  IoErrorKind io_kind_;
  std::uint32_t number_;
  std::string detail_;
};

// A failure of the model-directory functions.
class GgufLayoutError {
 public:
  enum class Kind : std::uint8_t {
    NoGguf,
    ManyGguf,
    Dir,                      // io_kind(): the directory could not be listed
    Header,                   // header(): the file's metadata could not be read
    UnsupportedArchitecture,  // architecture()
  };

  static GgufLayoutError NoGguf() { return GgufLayoutError(Kind::NoGguf, {}); }
  static GgufLayoutError ManyGguf() { return GgufLayoutError(Kind::ManyGguf, {}); }
  static GgufLayoutError Dir(IoErrorKind kind) { return GgufLayoutError(Kind::Dir, kind); }
  static GgufLayoutError Header(GgufError error) {
    return GgufLayoutError(Kind::Header, std::move(error));
  }
  static GgufLayoutError UnsupportedArchitecture(std::string architecture) {
    return GgufLayoutError(Kind::UnsupportedArchitecture, std::move(architecture));
  }

  Kind kind() const { return kind_; }
  // IoErrorKind::Other unless kind() is Dir.
  IoErrorKind io_kind() const;
  // Null unless kind() is Header.
  const GgufError* header() const;
  // Empty unless kind() is UnsupportedArchitecture.
  std::string_view architecture() const;

  // "no_gguf", "many_gguf", "dir:NotFound", "header:io:UnexpectedEof",
  // "unsupported_architecture:whisper".
  std::string display() const;

  friend bool operator==(const GgufLayoutError&, const GgufLayoutError&) = default;

 private:
  using Detail = std::variant<std::monostate, IoErrorKind, GgufError, std::string>;
  GgufLayoutError(Kind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  Detail detail_;
};

// What the readers keep of a metadata value: integers and bools (as u64), arrays of them,
// and strings. Floats and arrays of anything else are skipped, never kept.
class GgufValue {
 public:
  enum class Kind : std::uint8_t { Int, IntArray, Str };

  static GgufValue Int(std::uint64_t v) { return GgufValue(v); }
  static GgufValue IntArray(std::vector<std::uint64_t> v) { return GgufValue(std::move(v)); }
  static GgufValue Str(std::string v) { return GgufValue(std::move(v)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // Null when the value is of another kind.
  const std::uint64_t* as_int() const { return std::get_if<0>(&value_); }
  const std::vector<std::uint64_t>* as_int_array() const { return std::get_if<1>(&value_); }
  const std::string* as_str() const { return std::get_if<2>(&value_); }

  friend bool operator==(const GgufValue&, const GgufValue&) = default;

 private:
  using Storage = std::variant<std::uint64_t, std::vector<std::uint64_t>, std::string>;
  explicit GgufValue(Storage v) : value_(std::move(v)) {}

  Storage value_;
};

using KvMap = std::unordered_map<std::string, GgufValue>;
// Asked once per key, in file order, before its value is read: true keeps the value.
using KeyFilter = std::function<bool(std::string_view key)>;

// The key/value pass: opens the file, checks the header and keeps the values of the keys the
// filter accepts. A key that occurs twice keeps its last value. Signed integers must not be
// negative ("malformed:negative"), also inside a kept array.
std::expected<KvMap, GgufError> read_kvs(const std::filesystem::path& file, const KeyFilter& keep);

// One entry per requested key, in the order given: its text, or nothing when the key is
// absent. A requested key that holds an integer fails with Header(Malformed "not_string").
std::expected<std::vector<std::optional<std::string>>, GgufLayoutError> gguf_string_kvs(
    const std::filesystem::path& file, const std::vector<std::string>& keys);

// "general.architecture"; absent is Header(Missing "general.architecture").
std::expected<std::string, GgufLayoutError> gguf_architecture(const std::filesystem::path& file);

// The directory's single model file: a regular file (symbolic links followed) whose extension
// is exactly "gguf", leaving out AppleDouble companions ("._…") and ".DS_Store". Never reads
// the file.
std::expected<std::filesystem::path, GgufLayoutError> find_gguf_file(
    const std::filesystem::path& dir);
bool is_gguf_model_dir(const std::filesystem::path& dir);

// The speech engine family a model needs.
enum class SttBackend : std::uint8_t { Parakeet, GigaAm, Qwen3, Nemotron };
// "parakeet", "gigaam", "qwen3", "nemotron".
std::string_view name(SttBackend backend);
// "parakeet", "gigaam", "qwen3asr", "nemotron"; nothing for any other architecture.
std::optional<SttBackend> stt_backend_from_architecture(std::string_view architecture);
std::expected<SttBackend, GgufLayoutError> stt_backend_of_file(const std::filesystem::path& file);
// find_gguf_file, then stt_backend_of_file.
std::expected<SttBackend, GgufLayoutError> stt_backend(const std::filesystem::path& dir);

// The tensor directory, for the speech library stand-in.
struct TensorInfo {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint32_t type = 0;
  // Relative to FileLayout::data_offset; a multiple of the alignment.
  std::uint64_t offset = 0;

  friend bool operator==(const TensorInfo&, const TensorInfo&) = default;
};

struct FileLayout {
  KvMap kvs;                                    // the values the filter kept
  std::vector<TensorInfo> tensors;              // in file order, names unique
  std::uint32_t alignment = kDefaultAlignment;  // "general.alignment", else 32
  std::uint64_t data_offset = 0;                // absolute start of tensor data, aligned
};

// The metadata and the tensor directory, read with the rules and limits of read_kvs; both
// count against the 64 MiB limit, the tensor data (which is not read) does not. At most
// 65536 tensors ("limit:tensor_count") of at most 8 dimensions ("malformed:n_dims").
std::expected<FileLayout, GgufError> read_file_layout(const std::filesystem::path& file,
                                                      const KeyFilter& keep);

// Builds a GGUF v3 file (little-endian, alignment 32) in memory and writes it at once.
// Keys and tensors are written in the order they were added.
class GgufWriter {
 public:
  void add_string(std::string key, std::string value);
  void add_u32(std::string key, std::uint32_t v);
  void add_i32(std::string key, std::int32_t v);
  void add_u64(std::string key, std::uint64_t v);
  void add_f32(std::string key, float v);
  void add_bool(std::string key, bool v);
  void add_u64_array(std::string key, std::vector<std::uint64_t> v);
  // A 1-D tensor of raw bytes (type i8).
  void add_tensor(std::string name, std::string bytes);

  // Replaces the file through a sibling temporary file and a rename, so a reader never sees
  // a half-written model. Refuses what the readers would refuse (over-long strings, too many
  // keys or tensors, metadata past 64 MiB). The error is "<path>: <reason>".
  // The temporary file is the target's name plus ".tmp"; callers serialise writes of one file.
  std::expected<void, std::string> write(const std::filesystem::path& file) const;

 private:
  struct Kv {
    std::string key;
    std::uint32_t type;
    std::string encoded;  // the value's bytes as they appear after the type
  };
  struct Tensor {
    std::string name;
    std::string bytes;
  };
  std::vector<Kv> kvs_;
  std::vector<Tensor> tensors_;
};

}  // namespace parlix::voice_model_layout::gguf
