/*
 * Reads the head of a GGUF model file into memory and maps a model directory to the speech backend
 * its file needs. A move-only Reader hands out bytes in file order to the header, key/value and
 * tensor-entry parsers; it cannot go back, so they must run in exactly that order. Failures travel
 * up as GgufError, which the directory and architecture functions wrap in GgufLayoutError.
 * stt_backend chains the whole path: find the single file, read its architecture string, look the
 * backend up.
 */
#include "model-layout/gguf.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "json/json.hpp"
#include "model-layout/files.hpp"

namespace parlix::voice_model_layout::gguf {
namespace {

// Size in bytes of a fixed-size value type; 0 for string and array.
constexpr std::uint64_t fixed_size(std::uint32_t type) {
  // Indexed by type code, so the caller must have checked type <= kTypeMax. The 0 entries tell
  // skip_elements that the elements vary in length.
  constexpr std::array<std::uint64_t, kTypeMax + 1> kSizes = {1, 1, 2, 2, 4, 4, 4,
                                                              1, 0, 0, 8, 8, 8};
  return kSizes[type];
}

constexpr bool is_int_type(std::uint32_t type) {
  // kTypeF32 (6) is excluded, so a float is skipped even when the filter keeps its key.
  return type <= 5 || type == kTypeBool || type == 10 || type == 11;
}

constexpr bool is_signed_type(std::uint32_t type) {
  // The types for which read_int tests the sign bit; is_int_type accepts each of them.
  return type == 1 || type == 3 || type == 5 || type == 11;
}

template <class T>
using Result = std::expected<T, GgufError>;

// Shared by refill and the limit checks, so a caller cannot tell a truncated file from one whose
// head passes the limit.
GgufError unexpected_eof() { return GgufError::Io(IoErrorKind::UnexpectedEof); }

// Streams a file through a fixed buffer and never reads past kReadLimitBytes of it, so a
// position past the limit looks like the end of the file.
class Reader {
 public:
  static Result<Reader> open(const std::filesystem::path& file) {
    int fd = -1;
    // A signal can interrupt open, which says nothing about the file, so the call is repeated.
    do {
      fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(GgufError::Io(io_error_kind_from_errno(errno)));
    return Reader(fd);
  }

  // Ownership of the descriptor moves: the source is left with -1, so its destructor does not
  // close the file this object still reads. open() relies on this when it returns a Reader inside
  // a Result.
  Reader(Reader&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        buffer_(std::move(other.buffer_)),
        begin_(other.begin_),
        end_(other.end_),
        fetched_(other.fetched_) {}
  Reader& operator=(Reader&&) = delete;
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Bytes consumed so far.
  std::uint64_t position() const { return fetched_ - (end_ - begin_); }

  // Copies exactly n bytes, refilling as often as needed. A failure part way leaves the earlier
  // bytes consumed, so callers give up the parse on any error.
  Result<void> read(void* out, std::uint64_t n) {
    // refill caps fetched_, so position() never exceeds the limit and the subtraction cannot wrap.
    // With 10 bytes left to the limit, a request for 11 fails here before anything is consumed.
    if (n > kReadLimitBytes - position()) return std::unexpected(unexpected_eof());
    auto* dest = static_cast<char*>(out);
    while (n > 0) {
      if (begin_ == end_) {
        if (auto ok = refill(); !ok) return ok;
      }
      const std::size_t take = std::min<std::uint64_t>(n, end_ - begin_);
      std::memcpy(dest, buffer_.get() + begin_, take);
      dest += take;
      begin_ += take;
      n -= take;
    }
    return {};
  }

  // Reads through the buffer instead of seeking, because a seek past the end of a file succeeds
  // and a truncated value would go unnoticed.
  Result<void> skip(std::uint64_t n) {
    if (n > kReadLimitBytes - position()) return std::unexpected(unexpected_eof());
    while (n > 0) {
      if (begin_ == end_) {
        if (auto ok = refill(); !ok) return ok;
      }
      const std::size_t take = std::min<std::uint64_t>(n, end_ - begin_);
      begin_ += take;
      n -= take;
    }
    return {};
  }

  Result<std::uint32_t> u32() {
    std::array<unsigned char, 4> b{};
    if (auto ok = read(b.data(), b.size()); !ok) return std::unexpected(ok.error());
    std::uint32_t v = 0;
    // Assembling from the last byte down gives little-endian order on any host: hex bytes 20 00 00
    // 00 become 32.
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  }

  Result<std::uint64_t> u64() {
    std::array<unsigned char, 8> b{};
    if (auto ok = read(b.data(), b.size()); !ok) return std::unexpected(ok.error());
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  }

  // Kept and skipped strings both get their length here, so they share one limit; a length of
  // exactly kMaxStringLen passes.
  Result<std::uint64_t> string_len() {
    auto len = u64();
    if (len && *len > kMaxStringLen) return std::unexpected(GgufError::Limit("string_len"));
    return len;
  }

  Result<std::string> string() {
    auto len = string_len();
    if (!len) return std::unexpected(len.error());
    // Grown one buffer at a time as the bytes arrive, so a length the file cannot back costs
    // no more than what was read of it.
    std::string text;
    // A length of 20000 is read in steps of 8192, 8192 and 3616 bytes. A length of 0 never enters
    // the loop and yields an empty string.
    while (text.size() < *len) {
      const std::size_t done = text.size();
      const std::size_t take = std::min<std::uint64_t>(*len - done, kReadBufferBytes);
      text.resize(done + take);
      if (auto ok = read(text.data() + done, take); !ok) return std::unexpected(ok.error());
    }
    // Tested on the whole text, because a multi-byte character may straddle two steps of the loop.
    // Skipped string values do not get this test.
    if (!json::is_utf8(text)) return std::unexpected(GgufError::Malformed("utf8"));
    return text;
  }

  // A value of an integer or bool type as u64; negative signed values are refused.
  Result<std::uint64_t> read_int(std::uint32_t type) {
    // The caller must have passed type through is_int_type: those sizes run from 1 to 8, which
    // fits b and keeps b[size - 1] in range.
    const std::uint64_t size = fixed_size(type);
    std::array<unsigned char, 8> b{};
    if (auto ok = read(b.data(), size); !ok) return std::unexpected(ok.error());
    std::uint64_t v = 0;
    for (int i = static_cast<int>(size) - 1; i >= 0; --i) v = (v << 8) | b[i];
    // In little-endian order the last byte holds the sign bit. An i32 stored as hex FF FF FF FF is
    // refused here; v alone would read as 4294967295.
    if (is_signed_type(type) && (b[size - 1] & 0x80) != 0) {
      return std::unexpected(GgufError::Malformed("negative"));
    }
    return v;
  }

  // Consumes a value that is not kept. `depth` is the number of arrays around it.
  Result<void> skip_value(std::uint32_t type, std::size_t depth) {
    // Comes first because fixed_size below indexes its table with type.
    if (type > kTypeMax) return std::unexpected(GgufError::UnknownType(type));
    if (type == kTypeString) {
      auto len = string_len();
      if (!len) return std::unexpected(len.error());
      return skip(*len);
    }
    if (type != kTypeArray) return skip(fixed_size(type));
    // A key's own array has depth 0, so eight nested arrays pass and a ninth fails. This bounds
    // the recursion between skip_value and skip_elements.
    if (depth >= kMaxArrayDepth) return std::unexpected(GgufError::Malformed("array_depth"));
    auto header = array_header();
    if (!header) return std::unexpected(header.error());
    const auto [element_type, count] = *header;
    return skip_elements(element_type, count, depth + 1);
  }

  Result<void> skip_elements(std::uint32_t element_type, std::uint64_t count, std::size_t depth) {
    if (element_type > kTypeMax) return std::unexpected(GgufError::UnknownType(element_type));
    // array_header caps count at 16777216, so with 8-byte elements the product is at most
    // 134217728 and cannot overflow; skip then refuses whatever passes the read limit.
    if (const std::uint64_t size = fixed_size(element_type); size != 0) return skip(count * size);
    // Strings and nested arrays carry their own lengths, so each one must be parsed to find the
    // next.
    for (std::uint64_t i = 0; i < count; ++i) {
      if (auto ok = skip_value(element_type, depth); !ok) return ok;
    }
    return {};
  }

  // Only the count is checked here; the element type is compared with kTypeMax where it is used.
  Result<std::pair<std::uint32_t, std::uint64_t>> array_header() {
    auto element_type = u32();
    if (!element_type) return std::unexpected(element_type.error());
    auto count = u64();
    if (!count) return std::unexpected(count.error());
    if (*count > kMaxArrayLen) return std::unexpected(GgufError::Limit("array_len"));
    return std::pair{*element_type, *count};
  }

 private:
  explicit Reader(int fd) : fd_(fd), buffer_(std::make_unique<char[]>(kReadBufferBytes)) {}

  // Call it only when the buffer is used up, as it overwrites the contents from the start. The
  // system may return fewer bytes than asked for; the loops in read and skip then call again.
  Result<void> refill() {
    // Near the limit the request shrinks: with 100 bytes left, room is 100 rather than 8192, so
    // fetched_ never passes kReadLimitBytes.
    const std::uint64_t room =
        std::min<std::uint64_t>(kReadBufferBytes, kReadLimitBytes - fetched_);
    if (room == 0) return std::unexpected(unexpected_eof());
    ssize_t n = 0;
    do {
      n = ::read(fd_, buffer_.get(), room);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(GgufError::Io(io_error_kind_from_errno(errno)));
    if (n == 0) return std::unexpected(unexpected_eof());
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    fetched_ += static_cast<std::uint64_t>(n);
    return {};
  }

  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  // The unread bytes of buffer_ are [begin_, end_); when the two are equal, the next read or skip
  // has to refill.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t fetched_ = 0;  // bytes read from the file
};

struct Header {
  std::uint32_t version = 0;
  std::uint64_t tensor_count = 0;
  std::uint64_t kv_count = 0;
};

// Leaves the reader at the first key. tensor_count is passed on unchecked, as read_kvs has no use
// for it; read_file_layout applies the limit.
Result<Header> read_header(Reader& in) {
  std::array<char, 4> magic{};
  if (auto ok = in.read(magic.data(), magic.size()); !ok) return std::unexpected(ok.error());
  if (std::string_view(magic.data(), magic.size()) != "GGUF") {
    return std::unexpected(GgufError::BadMagic());
  }
  Header h;
  auto version = in.u32();
  if (!version) return std::unexpected(version.error());
  // Version 1 stored counts and lengths in 32 bits, so the 64-bit reads below would misread it.
  if (*version != 2 && *version != 3) {
    return std::unexpected(GgufError::UnsupportedVersion(*version));
  }
  h.version = *version;
  auto tensor_count = in.u64();
  if (!tensor_count) return std::unexpected(tensor_count.error());
  h.tensor_count = *tensor_count;
  auto kv_count = in.u64();
  if (!kv_count) return std::unexpected(kv_count.error());
  if (*kv_count > kMaxKvCount) return std::unexpected(GgufError::Limit("kv_count"));
  h.kv_count = *kv_count;
  return h;
}

// Each round consumes one whole pair, kept or not; bytes left behind would make the next key start
// inside a value. On failure kvs holds the pairs read so far, and both callers discard it.
Result<void> read_kv_pairs(Reader& in, std::uint64_t count, const KeyFilter& keep, KvMap& kvs) {
  for (std::uint64_t i = 0; i < count; ++i) {
    auto key = in.string();
    if (!key) return std::unexpected(key.error());
    auto type = in.u32();
    if (!type) return std::unexpected(type.error());
    // Asked before the key is moved into the map below. A true answer still does not keep a type
    // that GgufValue cannot hold.
    const bool kept = keep(*key);

    if (kept && *type <= kTypeMax && is_int_type(*type)) {
      auto v = in.read_int(*type);
      if (!v) return std::unexpected(v.error());
      kvs.insert_or_assign(std::move(*key), GgufValue::Int(*v));
    } else if (kept && *type == kTypeString) {
      auto text = in.string();
      if (!text) return std::unexpected(text.error());
      kvs.insert_or_assign(std::move(*key), GgufValue::Str(std::move(*text)));
    } else if (kept && *type == kTypeArray) {
      auto header = in.array_header();
      if (!header) return std::unexpected(header.error());
      const auto [element_type, count] = *header;
      // An unknown element type fails this test and is then reported by skip_elements, even for an
      // empty array. The depth of 1 passed there counts this array.
      if (element_type <= kTypeMax && is_int_type(element_type)) {
        // Grown as elements actually arrive, so an announced count costs nothing by itself.
        std::vector<std::uint64_t> values;
        for (std::uint64_t j = 0; j < count; ++j) {
          auto v = in.read_int(element_type);
          if (!v) return std::unexpected(v.error());
          values.push_back(*v);
        }
        kvs.insert_or_assign(std::move(*key), GgufValue::IntArray(std::move(values)));
      } else if (auto ok = in.skip_elements(element_type, count, 1); !ok) {
        return ok;
      }
    } else if (auto ok = in.skip_value(*type, 0); !ok) {
      return ok;
    }
  }
  return {};
}

// The offset is only stored here: its rules depend on the alignment and data_offset, which
// read_file_layout applies after the last entry.
Result<TensorInfo> read_tensor_info(Reader& in) {
  TensorInfo t;
  auto name = in.string();
  if (!name) return std::unexpected(name.error());
  t.name = std::move(*name);
  auto n_dims = in.u32();
  if (!n_dims) return std::unexpected(n_dims.error());
  // Zero dimensions pass and leave dims empty; too many fail before the first one is read.
  if (*n_dims > kMaxTensorDims) return std::unexpected(GgufError::Malformed("n_dims"));
  for (std::uint32_t d = 0; d < *n_dims; ++d) {
    auto dim = in.u64();
    if (!dim) return std::unexpected(dim.error());
    t.dims.push_back(*dim);
  }
  auto type = in.u32();
  if (!type) return std::unexpected(type.error());
  t.type = *type;
  auto offset = in.u64();
  if (!offset) return std::unexpected(offset.error());
  t.offset = *offset;
  return t;
}

// Keeps the reader's error whole inside Header, so its text follows "header:" in the message.
std::expected<KvMap, GgufLayoutError> read_layout_kvs(const std::filesystem::path& file,
                                                      const KeyFilter& keep) {
  auto kvs = read_kvs(file, keep);
  if (!kvs) return std::unexpected(GgufLayoutError::Header(std::move(kvs.error())));
  return std::move(*kvs);
}

}  // namespace

// There is no default case, so a compiler that checks enum switches can point out a kind added
// without a name. The last return covers a value outside the enumerators.
std::string_view name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::NotADirectory:
      return "NotADirectory";
    case IoErrorKind::IsADirectory:
      return "IsADirectory";
    case IoErrorKind::FilesystemLoop:
      return "FilesystemLoop";
    case IoErrorKind::InvalidFilename:
      return "InvalidFilename";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::ResourceBusy:
      return "ResourceBusy";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::Other:
      return "Other";
  }
  return "Other";
}

// Codes without a case become Other. UnexpectedEof never comes from here: read reports the end of
// a file as 0 bytes, not through errno, so the Reader builds that error itself.
IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ELOOP:
      return IoErrorKind::FilesystemLoop;
    case ENAMETOOLONG:
      return IoErrorKind::InvalidFilename;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    default:
      return IoErrorKind::Other;
  }
}

// The part after the colon comes from the one field the kind uses: UnknownType(13) gives
// "unknown_type:13".
std::string GgufError::display() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("io:{}", name(io_kind_));
    case Kind::BadMagic:
      return "bad_magic";
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported_version:{}", number_);
    case Kind::Limit:
      return fmt::format("limit:{}", detail_);
    case Kind::UnknownType:
      return fmt::format("unknown_type:{}", number_);
    case Kind::Missing:
      return fmt::format("missing:{}", detail_);
    case Kind::Malformed:
      return fmt::format("malformed:{}", detail_);
  }
  return {};
}

IoErrorKind GgufLayoutError::io_kind() const {
  const auto* kind = std::get_if<IoErrorKind>(&detail_);
  return kind != nullptr ? *kind : IoErrorKind::Other;
}

const GgufError* GgufLayoutError::header() const { return std::get_if<GgufError>(&detail_); }

// The view points into this object's own string, so it must not outlive the error.
std::string_view GgufLayoutError::architecture() const {
  const auto* text = std::get_if<std::string>(&detail_);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

std::string GgufLayoutError::display() const {
  switch (kind_) {
    case Kind::NoGguf:
      return "no_gguf";
    case Kind::ManyGguf:
      return "many_gguf";
    case Kind::Dir:
      return fmt::format("dir:{}", name(io_kind()));
    case Kind::Header:
      // header() is not null here, because this kind is set only by the Header factory, which
      // stores a GgufError.
      return fmt::format("header:{}", header()->display());
    case Kind::UnsupportedArchitecture:
      return fmt::format("unsupported_architecture:{}", architecture());
  }
  return {};
}

// Stops after the last pair, so a damaged tensor directory does not make it fail. An error part
// way returns no partial map.
std::expected<KvMap, GgufError> read_kvs(const std::filesystem::path& file, const KeyFilter& keep) {
  auto in = Reader::open(file);
  if (!in) return std::unexpected(in.error());
  auto header = read_header(*in);
  if (!header) return std::unexpected(header.error());
  KvMap kvs;
  if (auto ok = read_kv_pairs(*in, header->kv_count, keep, kvs); !ok) {
    return std::unexpected(ok.error());
  }
  return kvs;
}

// The steps depend on each other: the pairs give the alignment, the end of the tensor entries then
// gives data_offset, and only after that can the tensor offsets be checked.
std::expected<FileLayout, GgufError> read_file_layout(const std::filesystem::path& file,
                                                      const KeyFilter& keep) {
  auto in = Reader::open(file);
  if (!in) return std::unexpected(in.error());
  auto header = read_header(*in);
  if (!header) return std::unexpected(header.error());
  if (header->tensor_count > kMaxTensorCount) {
    return std::unexpected(GgufError::Limit("tensor_count"));
  }

  static constexpr std::string_view kAlignmentKey = "general.alignment";
  bool alignment_kept = false;
  // The alignment is needed even when the caller does not want its key, so the value is read
  // either way and the caller's answer is remembered for the clean-up below.
  const KeyFilter filter = [&](std::string_view key) {
    if (key == kAlignmentKey) {
      alignment_kept = keep(key);
      return true;
    }
    return keep(key);
  };
  FileLayout layout;
  if (auto ok = read_kv_pairs(*in, header->kv_count, filter, layout.kvs); !ok) {
    return std::unexpected(ok.error());
  }
  if (const auto it = layout.kvs.find(std::string(kAlignmentKey)); it != layout.kvs.end()) {
    // Offsets are rounded up to the alignment, so it must be a power of two.
    const std::uint64_t* v = it->second.as_int();
    // A power of two shares no bit with the number below it: 64 & 63 is 0 and passes, 48 & 47 is
    // 32 and fails. Zero would slip through that test, so it has its own. 0x80000000 is the
    // largest power of two that fits 32 bits. A null v means the value is not a single integer.
    if (v == nullptr || *v == 0 || *v > 0x80000000u || (*v & (*v - 1)) != 0) {
      return std::unexpected(GgufError::Malformed("alignment"));
    }
    layout.alignment = static_cast<std::uint32_t>(*v);
    // Must follow the copy into layout.alignment, since v points into the entry being erased.
    if (!alignment_kept) layout.kvs.erase(it);
  }

  // Grown as entries arrive, like every list the reader keeps.
  std::unordered_set<std::string> names;
  for (std::uint64_t i = 0; i < header->tensor_count; ++i) {
    auto t = read_tensor_info(*in);
    if (!t) return std::unexpected(t.error());
    // The set takes a copy of the name, so this has to happen before the entry is moved into the
    // list.
    if (!names.insert(t->name).second) {
      return std::unexpected(GgufError::Malformed("duplicate_tensor"));
    }
    layout.tensors.push_back(std::move(*t));
  }

  const std::uint64_t end = in->position();
  // Rounds up to a multiple of the alignment: with 32, an end of 100 gives 131 / 32 * 32 = 128,
  // and an end of 128 stays 128.
  layout.data_offset = (end + layout.alignment - 1) / layout.alignment * layout.alignment;
  for (const TensorInfo& t : layout.tensors) {
    // The second test ensures that data_offset + offset cannot wrap around.
    if (t.offset % layout.alignment != 0 || t.offset > UINT64_MAX - layout.data_offset) {
      return std::unexpected(GgufError::Malformed("tensor_offset"));
    }
  }
  return layout;
}

// One pass over the file gathers the requested keys; the loop over keys then restores their order,
// which the unordered map does not have. A key asked for twice yields two entries.
std::expected<std::vector<std::optional<std::string>>, GgufLayoutError> gguf_string_kvs(
    const std::filesystem::path& file, const std::vector<std::string>& keys) {
  auto kvs = read_layout_kvs(file, [&](std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  });
  if (!kvs) return std::unexpected(std::move(kvs.error()));
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    const auto it = kvs->find(key);
    // A requested key that holds a float also ends up here, because the reader skips such values.
    if (it == kvs->end()) {
      out.emplace_back();
    } else if (const std::string* text = it->second.as_str()) {
      out.emplace_back(*text);
    } else {
      return std::unexpected(GgufLayoutError::Header(GgufError::Malformed("not_string")));
    }
  }
  return out;
}

std::expected<std::string, GgufLayoutError> gguf_architecture(const std::filesystem::path& file) {
  static constexpr std::string_view kKey = "general.architecture";
  auto values = gguf_string_kvs(file, {std::string(kKey)});
  if (!values) return std::unexpected(std::move(values.error()));
  // One key was asked for, so values has exactly one entry and front() is valid.
  if (!values->front()) {
    return std::unexpected(GgufLayoutError::Header(GgufError::Missing(std::string(kKey))));
  }
  return std::move(*values->front());
}

std::expected<std::filesystem::path, GgufLayoutError> find_gguf_file(
    const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(GgufLayoutError::Dir(io_error_kind_from_errno(ec.value())));
  std::optional<std::filesystem::path> found;
  // An entry that fails to read ends the listing: the iterator cannot step past it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string file_name = it->path().filename().string();
    if (files::is_hidden_companion(file_name) || files::extension_of(file_name) != "gguf") {
      continue;
    }
    std::error_code status_ec;
    // Drops a directory named "model.gguf" or a link whose target is missing. status_ec is
    // separate from ec, so such an entry does not disturb the listing.
    if (!it->is_regular_file(status_ec) || status_ec) continue;
    // Fails at the second match, so the order of the listing never decides which model is used.
    if (found) return std::unexpected(GgufLayoutError::ManyGguf());
    found = it->path();
  }
  if (!found) return std::unexpected(GgufLayoutError::NoGguf());
  return std::move(*found);
}

// Also false for several matches or an unreadable directory; find_gguf_file tells these apart.
bool is_gguf_model_dir(const std::filesystem::path& dir) { return find_gguf_file(dir).has_value(); }

std::string_view name(SttBackend backend) {
  switch (backend) {
    case SttBackend::Parakeet:
      return "parakeet";
    case SttBackend::GigaAm:
      return "gigaam";
    case SttBackend::Qwen3:
      return "qwen3";
    case SttBackend::Nemotron:
      return "nemotron";
  }
  return {};
}

// The comparison is exact and case-sensitive. It takes the file's architecture text, not the
// output of name(): "qwen3asr" gives Qwen3, while "qwen3" gives nothing.
std::optional<SttBackend> stt_backend_from_architecture(std::string_view architecture) {
  if (architecture == "parakeet") return SttBackend::Parakeet;
  if (architecture == "gigaam") return SttBackend::GigaAm;
  if (architecture == "qwen3asr") return SttBackend::Qwen3;
  if (architecture == "nemotron") return SttBackend::Nemotron;
  return std::nullopt;
}

std::expected<SttBackend, GgufLayoutError> stt_backend_of_file(const std::filesystem::path& file) {
  auto architecture = gguf_architecture(file);
  if (!architecture) return std::unexpected(std::move(architecture.error()));
  if (auto backend = stt_backend_from_architecture(*architecture)) return *backend;
  // The text is moved only after the lookup has failed, so the error can show what the file said.
  return std::unexpected(GgufLayoutError::UnsupportedArchitecture(std::move(*architecture)));
}

// Returns before opening a file when the choice of file fails, so NoGguf, ManyGguf and Dir
// describe the directory and the other kinds describe the file.
std::expected<SttBackend, GgufLayoutError> stt_backend(const std::filesystem::path& dir) {
  auto file = find_gguf_file(dir);
  if (!file) return std::unexpected(std::move(file.error()));
  return stt_backend_of_file(*file);
}

}  // namespace parlix::voice_model_layout::gguf
