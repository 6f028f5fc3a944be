/*
 * Turns one GGUF file into a folder of plain files that pocketsphinx can open by path, kept in a
 * cache of the user's own. prepare_model has read_plan check the metadata and list the tensors,
 * then hashes the whole file and names the folder after the hash, so a changed model gets a folder
 * of its own. A folder that usable accepts is returned as it stands; otherwise unpack extracts
 * into a temporary sibling and renames it, so the final name appears only with complete contents.
 * Errors travel up as text in std::expected, and the first one ends the call.
 */
#include "model_store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal.hpp"
#include "model-layout/gguf.hpp"

namespace parlix::speech_lib {
namespace {

namespace fs = std::filesystem;
namespace gguf = parlix::voice_model_layout::gguf;

// Buffer size for both hashing and extraction, so memory use does not grow with the model.
constexpr size_t kIoChunk = 1 << 20;
constexpr size_t kMaxNameBytes = 1024;
// Younger leftovers are spared because another process may still be filling them.
constexpr auto kStaleAge = std::chrono::hours(1);

// Owns a descriptor and closes it on every return path. A negative value is allowed, so the result
// of open can be wrapped first and checked afterwards. Copying is disabled because two owners
// would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Failures are sticky: once a call fails, ok_ stays false, later updates do nothing and hex
// reports it. Callers therefore check only the final text. hex finishes the digest, so it is
// called once, after the last update.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(const void* data, size_t n) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1;
  }
  // Lowercase hex, or "" when OpenSSL failed.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &n) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      // High four bits first: the byte 0xa7 becomes "a7", and the 32-byte digest gives 64
      // characters.
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
  bool ok_ = false;
};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Tensor names become paths below the cache directory: only plain relative names.
bool safe_relative_name(std::string_view name) {
  // The name is checked part by part between slashes. "a//b" and "a/" fail on an empty part and
  // "a/../b" on "..", so a name that passes cannot climb out of the folder it is appended to.
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const auto part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == ".." || part.size() > 255) return false;
    for (char c : part) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // names would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The returned pointer refers into the layout and is valid only as long as that lives.
const std::string* string_kv(const gguf::FileLayout& layout, const char* key) {
  const auto it = layout.kvs.find(key);
  return it == layout.kvs.end() ? nullptr : it->second.as_str();
}

struct Entry {
  std::string name;
  uint64_t offset = 0;  // absolute
  uint64_t size = 0;
  // Text from the checksum list, compared character by character with Sha256::hex, so only
  // lowercase digits can match.
  std::string sha256;
};

struct Plan {
  std::vector<Entry> entries;
  // Names relative to the unpacked folder; dict and lm are files, hmm is a folder holding several.
  std::string hmm, dict, lm;
};

std::expected<Plan, std::string> read_plan(const fs::path& model, uint64_t file_size) {
  // Only these keys are kept from the metadata. A lookup added below for a key outside this filter
  // would find nothing until the filter is widened.
  auto layout = gguf::read_file_layout(model, [](std::string_view key) {
    return key == kArchitectureKey || key.starts_with("crispasr.");
  });
  if (!layout)
    return std::unexpected("not a readable GGUF file (" + layout.error().display() + ")");
  const std::string* engine = string_kv(*layout, kEngineKey);
  if (engine == nullptr || *engine != kEngine) {
    std::string why = "engine 'pocketsphinx' not found in GGUF metadata";
    if (engine != nullptr) why += " (it names '" + *engine + "')";
    return std::unexpected(why +
                           "; this build of the speech library runs only pocketsphinx models");
  }
  const auto format = layout->kvs.find(kFormatKey);
  if (format == layout->kvs.end() || format->second.as_int() == nullptr ||
      *format->second.as_int() != kFormat) {
    return std::unexpected(std::string("unsupported pocketsphinx model format (") + kFormatKey +
                           " must be 1)");
  }
  Plan plan;
  // Pairs each key with the field it fills. The values are checked like tensor names because
  // prepare_model appends them to the cache path.
  for (auto [key, out] : {std::pair{kHmmKey, &plan.hmm}, std::pair{kDictKey, &plan.dict},
                          std::pair{kLmKey, &plan.lm}}) {
    const std::string* value = string_kv(*layout, key);
    if (value == nullptr || !safe_relative_name(*value)) {
      return std::unexpected(std::string("metadata key ") + key + " is missing or not a file name");
    }
    *out = *value;
  }
  const std::string* sums = string_kv(*layout, kChecksumsKey);
  if (sums == nullptr)
    return std::unexpected(std::string("metadata key ") + kChecksumsKey + " is missing");
  std::map<std::string, std::string, std::less<>> checksums;
  // Takes one line per turn. The newline after the last line is optional, but an empty line in
  // between fails the length check.
  for (std::string_view rest = *sums; !rest.empty();) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    // 64 characters of checksum, a space and at least one character of name make 66. The digits
    // themselves are not checked here; wrong ones fail the comparison in extract_entry.
    if (line.size() < 66 || line[64] != ' ') return std::unexpected("malformed checksum list");
    checksums.emplace(std::string(line.substr(65)), std::string(line.substr(0, 64)));
  }

  const uint64_t data_end = file_size;
  for (const auto& t : layout->tensors) {
    if (!safe_relative_name(t.name))
      return std::unexpected("tensor name '" + t.name + "' is not a file name");
    if (t.type != gguf::kTensorTypeI8 || t.dims.size() != 1) {
      return std::unexpected("tensor '" + t.name + "' is not a byte tensor");
    }
    const uint64_t size = t.dims[0];
    // Tensor offsets count from the start of the data section; adding its position gives the place
    // in the file.
    const uint64_t start = layout->data_offset + t.offset;
    // The first test catches a sum that wrapped around. The second must precede the third, whose
    // subtraction would otherwise wrap; adding size to start instead could overflow. In a file of
    // 1000 bytes with start 900, size 100 passes and 101 is refused.
    if (start < layout->data_offset || start > data_end || size > data_end - start) {
      return std::unexpected("tensor '" + t.name +
                             "' lies beyond the end of the file (truncated?)");
    }
    const auto sum = checksums.find(t.name);
    if (sum == checksums.end()) return std::unexpected("tensor '" + t.name + "' has no checksum");
    plan.entries.push_back(Entry{t.name, start, size, sum->second});
  }
  // Every tensor has found its checksum by now, so differing counts mean a line without a tensor,
  // or a tensor name used twice.
  if (checksums.size() != plan.entries.size()) {
    return std::unexpected("the checksum list names tensors the file does not hold");
  }
  auto has = [&](const std::string& name) {
    for (const auto& e : plan.entries) {
      if (e.name == name) return true;
    }
    return false;
  };
  // hmm is a folder and has no tensor of its own, so its mdef file stands for it.
  for (const auto& name : {plan.dict, plan.lm, plan.hmm + "/mdef"}) {
    if (!has(name)) return std::unexpected("tensor '" + name + "' is missing");
  }
  return plan;
}

std::expected<std::string, std::string> file_sha256(int fd) {
  Sha256 sha;
  std::vector<char> buffer(kIoChunk);
  // pread takes its position explicitly and leaves the descriptor's own offset alone, so
  // extract_entry can use the same descriptor later. An interrupted read is repeated at the same
  // position.
  for (off_t pos = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read the file: " + errno_text(errno));
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<size_t>(n));
    pos += n;
  }
  std::string hex = sha.hex();
  if (hex.empty()) return std::unexpected("SHA-256 is not available");
  return hex;
}

// Owned by this user and a plain directory, not a link to one.
bool own_directory(const fs::path& path, bool private_mode) {
  // lstat reports a link itself instead of its target. The mask 077 covers all group and other
  // permissions: mode 0700 passes as private, 0750 does not.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (!private_mode || (st.st_mode & 077) == 0);
}

// An unpacked directory is used only when it and every folder in it are private directories
// of ours (no symbolic links anywhere below the cache folder) and every file has its size.
// Its content is not hashed again: nobody else can write there.
bool usable(const fs::path& dir, const Plan& plan) {
  // Only the top folder must be closed to others; that already bars them from the folders inside,
  // which are checked for type and owner alone.
  if (!own_directory(dir, true)) return false;
  std::set<std::string, std::less<>> folders;
  for (const auto& e : plan.entries) {
    // Visits every parent of the file: "a/b/c" gives "a" and then "a/b". The set keeps folders
    // shared by several files from being checked again.
    for (size_t slash = e.name.find('/'); slash != std::string::npos;
         slash = e.name.find('/', slash + 1)) {
      const std::string folder = e.name.substr(0, slash);
      if (folders.insert(folder).second && !own_directory(dir / folder, false)) return false;
    }
    struct stat fst {};
    if (::lstat((dir / e.name).c_str(), &fst) != 0 || !S_ISREG(fst.st_mode) ||
        fst.st_uid != ::geteuid() || static_cast<uint64_t>(fst.st_size) != e.size) {
      return false;
    }
  }
  return true;
}

std::expected<void, std::string> make_private_dirs(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    // Creates the path from the top down, one prefix at a time: "/", "/home" and so on. Existing
    // prefixes are accepted with their mode unchanged; a file among them makes the next mkdir
    // fail.
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot create " + current.string() + ": " + errno_text(errno));
    }
  }
  return {};
}

bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    // write may take fewer bytes than offered, so the loop goes on with the rest. A result of 0
    // counts as failure, since repeating it might never end.
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::expected<void, std::string> extract_entry(int model_fd, const Entry& e, const fs::path& root) {
  const fs::path target = root / e.name;
  if (auto made = make_private_dirs(target.parent_path()); !made) return made;
  // O_EXCL refuses a name that already exists, links included, so each entry must create its own
  // file.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0)
    return std::unexpected("cannot create " + target.string() + ": " + errno_text(errno));
  Sha256 sha;
  std::vector<char> buffer(kIoChunk);
  // An entry of size 0 skips the loop but still leaves an empty file, and its checksum is compared
  // like the others.
  for (uint64_t done = 0; done < e.size;) {
    // The last read is cut to the entry's end: 2.5 MiB are read as 1, 1 and 0.5 MiB at most, never
    // running into the next tensor.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), e.size - done));
    const ssize_t n = ::pread(model_fd, buffer.data(), want, static_cast<off_t>(e.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("tensor '" + e.name + "' cannot be read (truncated file?)");
    sha.update(buffer.data(), static_cast<size_t>(n));
    if (!write_all(out.fd, buffer.data(), static_cast<size_t>(n))) {
      return std::unexpected("cannot write " + target.string() + ": " + errno_text(errno));
    }
    done += static_cast<uint64_t>(n);
  }
  // The bytes are already on disk at this point, but still in the temporary folder, which unpack
  // deletes on any error.
  if (sha.hex() != e.sha256)
    return std::unexpected("tensor '" + e.name + "' is damaged (checksum mismatch)");
  // Later opens compare only file sizes, so the contents are forced to disk before the folder can
  // get its final name.
  if (::fsync(out.fd) != 0)
    return std::unexpected("cannot write " + target.string() + ": " + errno_text(errno));
  return {};
}

// The cache folders of the library itself ("parlix", "speech-models"): created private, and
// refused when a symbolic link, a file or another user's folder stands in their place, since
// whoever controls them controls the files pocketsphinx loads. A folder of ours that is
// open to others is made private again.
std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create the cache folder " + dir.string() + ": " +
                           errno_text(errno));
  }
  // The checks and the mode change below go through this descriptor, so they concern one and the
  // same folder even if the path is changed meanwhile.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return std::unexpected("the cache folder " + dir.string() +
                             " is not a directory (a symbolic link or a file stands there); "
                             "remove it");
    }
    return std::unexpected("cannot open the cache folder " + dir.string() + ": " + errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) {
    return std::unexpected("cannot read the cache folder " + dir.string() + ": " +
                           errno_text(errno));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected("the cache folder " + dir.string() + " belongs to another user (uid " +
                           std::to_string(st.st_uid) + "); remove it");
  }
  // Comes after the owner check, so only a folder of ours has its mode changed.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.fd, 0700) != 0) {
    return std::unexpected("cannot make the cache folder " + dir.string() +
                           " private: " + errno_text(errno));
  }
  return {};
}

// Errors are dropped: a failed cleanup must not replace the result or the error the caller is
// about to return.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Leftovers of extractions that were interrupted (a crash, a killed worker).
void remove_stale_leftovers(const fs::path& root) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // If the folder cannot be opened, ec makes this an empty range and nothing is removed.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    // These prefixes must stay the same as those unpack passes to make_temp_dir, or leftovers
    // would pile up.
    if (!name.starts_with(".tmp-") && !name.starts_with(".trash-")) continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(entry.path(), time_ec);
    if (!time_ec && now - written > kStaleAge) remove_quietly(entry.path());
  }
}

std::expected<fs::path, std::string> make_temp_dir(const fs::path& root,
                                                   const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so the string must be writable and holds the
  // real name afterwards. Creating the folder inside root keeps it on the file system of its
  // destination, which rename requires.
  std::string templ = (root / (prefix + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return std::unexpected("cannot create a directory in " + root.string() + ": " +
                           errno_text(errno));
  }
  return fs::path(templ);
}

std::expected<void, std::string> unpack(int model_fd, const Plan& plan, const fs::path& root,
                                        const fs::path& dir, const std::string& sha) {
  auto temp = make_temp_dir(root, ".tmp-" + sha + "-");
  if (!temp) return std::unexpected(temp.error());
  for (const auto& e : plan.entries) {
    if (auto done = extract_entry(model_fd, e, *temp); !done) {
      remove_quietly(*temp);
      return done;
    }
  }
  // This succeeds when nothing, or only an empty folder, stands at dir. A folder with contents
  // makes it fail and leads to the cases below.
  if (::rename(temp->c_str(), dir.c_str()) == 0) return {};
  const int err = errno;
  // ENOTDIR: a file or a symbolic link stands where the folder belongs.
  if (err != EEXIST && err != ENOTEMPTY && err != ENOTDIR) {
    remove_quietly(*temp);
    return std::unexpected("cannot move the unpacked model to " + dir.string() + ": " +
                           errno_text(err));
  }
  // Another extraction got there first; keep its result when it is whole.
  if (usable(dir, plan)) {
    remove_quietly(*temp);
    return {};
  }
  // Whatever stands there instead (a damaged folder, a planted link or file) is moved into a
  // fresh folder of ours, which takes any kind of entry, and removed without following links.
  auto trash = make_temp_dir(root, ".trash-" + sha + "-");
  // The order matters: the old entry is moved away first, because rename cannot replace a folder
  // with contents, and only then does the new one take its name. Between the two steps dir does
  // not exist.
  if (!trash || ::rename(dir.c_str(), (*trash / "old").c_str()) != 0 ||
      ::rename(temp->c_str(), dir.c_str()) != 0) {
    if (trash) remove_quietly(*trash);
    remove_quietly(*temp);
    return std::unexpected("cannot replace the damaged unpacked model in " + dir.string());
  }
  remove_quietly(*trash);
  return {};
}

fs::path cache_base() {
  // A relative value is skipped like an unset one, so the cache never depends on the working
  // directory. The password entry is the last resort, and an empty path means that no place was
  // found.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".cache";
  }
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir) / ".cache";
  }
  return {};
}

}  // namespace

fs::path model_cache_root() {
  const fs::path base = cache_base();
  // An empty base is passed on as it is; appending to it would give a relative path.
  return base.empty() ? base : base / "parlix" / "speech-models";
}

std::expected<ModelFiles, std::string> prepare_model(const fs::path& model) {
  // Non-blocking, so that a FIFO given as the model does not hang the open; it is refused
  // below like anything else that is not a regular file.
  Fd fd(::open(model.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected("cannot open the file: " + errno_text(errno));
  struct stat st {};
  // Looks at the opened descriptor, so the size handed to read_plan belongs to the file that is
  // hashed and extracted below.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("not a regular file");
  auto plan = read_plan(model, static_cast<uint64_t>(st.st_size));
  if (!plan) return std::unexpected(plan.error());
  // The whole file is read on every open, even when the unpacked folder exists, because the hash
  // is what finds that folder.
  auto sha = file_sha256(fd.fd);
  if (!sha) return std::unexpected(sha.error());

  const fs::path base = cache_base();
  if (base.empty())
    return std::unexpected("no cache directory (neither XDG_CACHE_HOME nor HOME is set)");
  const fs::path root = model_cache_root();
  // Checked on every open, also when the files are already there: a reused folder is only as
  // trustworthy as the folders above it.
  if (auto made = make_private_dirs(base); !made) return std::unexpected(made.error());
  // The outer folder comes first, since root lies inside it. base is shared with other programs
  // and is only created when absent, not made private.
  for (const auto& folder : {root.parent_path(), root}) {
    if (auto ok = ensure_private_dir(folder); !ok) return std::unexpected(ok.error());
  }
  const fs::path dir = root / *sha;
  if (usable(dir, *plan)) {
    log_message(LogLevel::Debug, "model " + model.string() + ": using " + dir.string() + "\n");
  } else {
    // Old leftovers are looked for only when something has to be unpacked, which spares ordinary
    // opens the scan.
    remove_stale_leftovers(root);
    if (auto done = unpack(fd.fd, *plan, root, dir, *sha); !done)
      return std::unexpected(done.error());
    log_message(LogLevel::Info, "model " + model.string() + ": unpacked to " + dir.string() + "\n");
  }
  // Only paths are returned; the files stay in the cache for later opens.
  return ModelFiles{dir / plan->hmm, dir / plan->dict, dir / plan->lm};
}

}  // namespace parlix::speech_lib
