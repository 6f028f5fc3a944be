/*
 * Builds a GGUF file from pairs and byte tensors collected in memory. The add_ methods encode each
 * value at once into its on-disk form, and write() checks limits, lays out header, pairs and
 * tensor directory in one buffer, then writes that and the padded tensor data. Everything goes to
 * a temporary file that is renamed over the target only after it is synced and closed, so a
 * failure before the rename leaves an existing target untouched.
 */
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "json/json.hpp"
#include "model-layout/gguf.hpp"

namespace parlix::voice_model_layout::gguf {
namespace {

constexpr std::uint32_t kVersion = 3;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_string(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

// Rounds n up to a multiple of a nonzero alignment: with 32, 10 becomes 32, while 0 and 64 stay as
// they are.
std::uint64_t align_up(std::uint64_t n, std::uint64_t alignment) {
  return (n + alignment - 1) / alignment * alignment;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

// Closes the descriptor on every early return; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write() may take only part of the bytes. On false errno is set, which callers rely
// on; a zero-byte write sets none, so EIO stands in.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, std::string> check_text(std::string_view what, std::string_view text) {
  if (text.size() > kMaxStringLen) {
    return std::unexpected(fmt::format("{} longer than {} bytes", what, kMaxStringLen));
  }
  if (!json::is_utf8(text)) return std::unexpected(fmt::format("{} is not UTF-8", what));
  return {};
}

}  // namespace

void GgufWriter::add_string(std::string key, std::string value) {
  std::string encoded;
  put_string(encoded, value);
  kvs_.push_back({std::move(key), kTypeString, std::move(encoded)});
}

void GgufWriter::add_u32(std::string key, std::uint32_t v) {
  std::string encoded;
  put_u32(encoded, v);
  kvs_.push_back({std::move(key), kTypeU32, std::move(encoded)});
}

// Keeps the two's complement bits, so -1 is stored as 0xffffffff.
void GgufWriter::add_i32(std::string key, std::int32_t v) {
  std::string encoded;
  put_u32(encoded, static_cast<std::uint32_t>(v));
  kvs_.push_back({std::move(key), kTypeI32, std::move(encoded)});
}

void GgufWriter::add_u64(std::string key, std::uint64_t v) {
  std::string encoded;
  put_u64(encoded, v);
  kvs_.push_back({std::move(key), kTypeU64, std::move(encoded)});
}

void GgufWriter::add_f32(std::string key, float v) {
  std::string encoded;
  put_u32(encoded, std::bit_cast<std::uint32_t>(v));
  kvs_.push_back({std::move(key), kTypeF32, std::move(encoded)});
}

void GgufWriter::add_bool(std::string key, bool v) {
  kvs_.push_back({std::move(key), kTypeBool, std::string(1, v ? '\1' : '\0')});
}

// The 12 bytes before the elements (4 for the element type, 8 for the count) are what write()
// subtracts to recover the length.
void GgufWriter::add_u64_array(std::string key, std::vector<std::uint64_t> v) {
  std::string encoded;
  put_u32(encoded, kTypeU64);
  put_u64(encoded, v.size());
  for (const std::uint64_t x : v) put_u64(encoded, x);
  kvs_.push_back({std::move(key), kTypeArray, std::move(encoded)});
}

void GgufWriter::add_tensor(std::string name, std::string bytes) {
  tensors_.push_back({std::move(name), std::move(bytes)});
}

std::expected<void, std::string> GgufWriter::write(const std::filesystem::path& file) const {
  const auto fail = [&](std::string reason) {
    return std::unexpected(fmt::format("{}: {}", file.string(), reason));
  };

  if (kvs_.size() > kMaxKvCount) return fail("too many keys");
  if (tensors_.size() > kMaxTensorCount) return fail("too many tensors");
  for (const Kv& kv : kvs_) {
    if (auto ok = check_text("key", kv.key); !ok) return fail(ok.error());
    if (kv.type == kTypeString) {
      // The encoded string starts with its 8-byte length; only the text after it is checked.
      if (auto ok = check_text("value of " + kv.key, std::string_view(kv.encoded).substr(8)); !ok) {
        return fail(ok.error());
      }
    }
    if (kv.type == kTypeArray && (kv.encoded.size() - 12) / 8 > kMaxArrayLen) {
      return fail(fmt::format("array {} longer than {} elements", kv.key, kMaxArrayLen));
    }
  }
  for (const Tensor& t : tensors_) {
    if (auto ok = check_text("tensor name", t.name); !ok) return fail(ok.error());
  }

  // Must match byte for byte what is appended below: 24 for the fixed header, and for each tensor
  // its name plus 32. The reader's limit covers all of it.
  std::uint64_t head_size = 24;
  for (const Kv& kv : kvs_) head_size += 8 + kv.key.size() + 4 + kv.encoded.size();
  for (const Tensor& t : tensors_) head_size += 8 + t.name.size() + 4 + 8 + 4 + 8;
  if (head_size > kReadLimitBytes) return fail("metadata larger than 64 MiB");

  std::string head;
  head.reserve(align_up(head_size, kDefaultAlignment));
  head.append("GGUF");
  put_u32(head, kVersion);
  put_u64(head, tensors_.size());
  put_u64(head, kvs_.size());
  for (const Kv& kv : kvs_) {
    put_string(head, kv.key);
    put_u32(head, kv.type);
    head.append(kv.encoded);
  }
  // Offsets count from the start of the data section and must advance exactly as the padded writes
  // do. With an alignment of 32, a 10-byte tensor at 0 puts the next at 32.
  std::uint64_t offset = 0;
  for (const Tensor& t : tensors_) {
    put_string(head, t.name);
    put_u32(head, 1);
    put_u64(head, t.bytes.size());
    put_u32(head, kTensorTypeI8);
    put_u64(head, offset);
    offset = align_up(offset + t.bytes.size(), kDefaultAlignment);
  }
  head.resize(align_up(head.size(), kDefaultAlignment), '\0');

  std::filesystem::path temporary = file;
  temporary += ".tmp";
  Fd out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) return fail(os_error_text(errno));
  // Takes the error code as an argument because unlink may overwrite errno before the message is
  // built.
  const auto abandon = [&](int err) {
    ::unlink(temporary.c_str());
    return fail(os_error_text(err));
  };

  if (!write_all(out.fd, head)) return abandon(errno);
  static constexpr char kZeros[kDefaultAlignment] = {};
  for (const Tensor& t : tensors_) {
    // The padding is always shorter than one alignment unit, so kZeros is long enough.
    const std::size_t pad = align_up(t.bytes.size(), kDefaultAlignment) - t.bytes.size();
    if (!write_all(out.fd, t.bytes) || !write_all(out.fd, std::string_view(kZeros, pad))) {
      return abandon(errno);
    }
  }
  // Contents must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(out.fd) != 0) return abandon(errno);
  const int fd = out.fd;
  // Cleared first so that the destructor does not close the same descriptor again; closing by hand
  // lets its error be reported.
  out.fd = -1;
  if (::close(fd) != 0) return abandon(errno);
  if (::rename(temporary.c_str(), file.c_str()) != 0) return abandon(errno);

  // Without this the rename itself may be lost in a crash; the file is complete either way.
  const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : ".";
  Fd dir{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Best effort: a directory that can't be opened or synced does not turn a finished write into a
  // failure.
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

}  // namespace parlix::voice_model_layout::gguf
