/*
 * Updates the installed program in four steps that the caller runs in order. check reads the feed
 * and returns a record when it offers a newer version; download streams that record's package into
 * a file beside the program folder while a second thread hashes it; verify tests the hash and the
 * version against the record's signature; install unpacks the package beside the folder and
 * exchanges the two. install does not consult the signature, so verify must have succeeded on the
 * same record and package first. Temporary files belong to guard objects that delete them when a
 * step fails.
 */
#include "platform/shell/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "json/json.hpp"
#include "lifecycle/relaunch.hpp"
#include "llm/client.hpp"
#include "llm/http.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "unique_fd.hpp"

namespace parlix::shell {

namespace {

constexpr std::string_view kUpdaterLog = "parlix_lib::shell::updater";

std::string updater_errno_text(int code) {
  return error::io_error_text(std::error_code(code, std::generic_category()));
}

// ---- Feed date ----------------------------------------------------------------------------

std::optional<std::uint32_t> updater_digits(std::string_view text, std::size_t& pos,
                                            std::size_t count) {
  // Reads exactly count digits and moves pos past them on success alone, so "07" with count 2
  // gives 7 and "7-" gives none. Callers ask for at most four digits, which cannot overflow the
  // value.
  if (pos + count > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  pos += count;
  return value;
}

bool updater_expect(std::string_view text, std::size_t& pos, std::string_view chars) {
  // chars is a set of which one character is accepted, not a string to match in full; a mismatch
  // leaves pos where it was.
  if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

bool updater_leap_year(std::int32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// ---- Minisign -----------------------------------------------------------------------------

constexpr std::size_t kMinisignKeyIdBytes = 8;

std::optional<std::string> updater_base64(std::string_view text) {
  // Decoding shrinks the text, four characters giving at most three bytes, so a buffer of the
  // text's size is enough; length receives the real size.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // White space is skipped, since the encoded text may be wrapped. With no end pointer passed,
  // libsodium fails on other trailing characters instead of stopping at them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> updater_lines(std::string_view text) {
  // The views point into text, so the decoded file must outlive them. A final line end adds no
  // empty line: "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Both fields hold raw bytes, not text: 8 bytes of key id and the 32 byte Ed25519 key.
struct MinisignKey {
  std::string key_id;
  std::string public_key;
};

// Base64 is undone twice: the outer layer gives the key file, and that file's second line is
// base64 again. The inner data is the two letters "Ed", the key id and the key, so 2 + 8 + 32 = 42
// bytes; any other length is refused before it is cut up.
std::expected<MinisignKey, std::string> updater_read_key(std::string_view pubkey_base64) {
  const auto file = updater_base64(pubkey_base64);
  if (!file) return std::unexpected("the update key is not base64");
  const auto lines = updater_lines(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected("the update key is not a minisign public-key file");
  }
  const auto key = updater_base64(lines[1]);
  if (!key || key->size() != 2 + kMinisignKeyIdBytes + crypto_sign_PUBLICKEYBYTES ||
      key->substr(0, 2) != "Ed") {
    return std::unexpected("the update key is not an Ed25519 minisign key");
  }
  return MinisignKey{key->substr(2, kMinisignKeyIdBytes), key->substr(2 + kMinisignKeyIdBytes)};
}

// signature covers the package or its hash, depending on algorithm. global_signature covers the
// bytes of signature followed by trusted_comment, which ties the comment to this one signature.
struct MinisignSignature {
  std::string algorithm;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

std::expected<MinisignSignature, std::string> updater_read_signature(
    std::string_view signature_base64) {
  const auto file = updater_base64(signature_base64);
  if (!file) return std::unexpected("the signature is not base64");
  const auto lines = updater_lines(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Four lines are needed: a free comment, the signature, the trusted comment and the global
  // signature. Further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return std::unexpected("the signature is not a minisign signature file");
  }
  const auto signature = updater_base64(lines[1]);
  const auto global = updater_base64(lines[3]);
  // The signature line decodes to 2 + 8 + 64 = 74 bytes and the global one to 64. These checks
  // matter later, because the signature test takes bare pointers without lengths.
  if (!signature || signature->size() != 2 + kMinisignKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return std::unexpected("the signature is not a minisign signature file");
  }
  // The trusted comment is kept without its prefix, since the global signature covers just the
  // text after it.
  return MinisignSignature{signature->substr(0, 2), signature->substr(2, kMinisignKeyIdBytes),
                           signature->substr(2 + kMinisignKeyIdBytes),
                           std::string(lines[2].substr(kTrusted.size())), *global};
}

bool updater_verify_detached(std::string_view signature, std::string_view message,
                             std::string_view public_key) {
  // libsodium reads 64 bytes of signature and 32 of key whatever the views' sizes are, so callers
  // must pass pieces whose length the two readers above have checked.
  return crypto_sign_verify_detached(
             reinterpret_cast<const unsigned char*>(signature.data()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
             reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

// The trusted comment names its version as one blank- or tab-separated "version:<v>" field.
bool updater_comment_names(std::string_view comment, std::string_view version) {
  // Whole fields are compared, so "version:1.2.30" does not count for 1.2.3. Two blanks in a row
  // give an empty field, which matches nothing.
  const std::string wanted = "version:" + std::string(version);
  while (!comment.empty()) {
    const auto end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return false;
}

// ---- Files --------------------------------------------------------------------------------

// Removed when it goes unless released: the pieces of a failed install.
class UpdaterScratch {
 public:
  explicit UpdaterScratch(std::filesystem::path path) : path_(std::move(path)) {}
  ~UpdaterScratch() {
    // An empty path means that release() has handed the file or folder on, and nothing may be
    // deleted.
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec)
      PARLIX_LOG_WARN(kUpdaterLog, "update scratch removal {}: {}", path_.string(), ec.message());
  }
  UpdaterScratch(const UpdaterScratch&) = delete;
  UpdaterScratch& operator=(const UpdaterScratch&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Whoever takes the path also takes over its removal; the guard is left empty and does nothing
  // afterwards.
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

using UpdaterFd = UniqueFd;

bool updater_write_all(int fd, std::string_view bytes) {
  // write may take fewer bytes than offered, so the rest is offered again, and a call interrupted
  // by a signal is repeated. On failure errno is still that of write, and callers put it into
  // their messages.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A name beside the program folder: ".<folder>.<what>-XXXXXX".
std::string updater_sibling_template(const std::filesystem::path& folder, std::string_view what) {
  // For the folder /opt/parlix and "staging" this gives /opt/.parlix.staging-XXXXXX, whose X's are
  // filled in when the file or folder is created. The place beside the folder matters: the final
  // exchange is a rename, which cannot cross file systems.
  return (folder.parent_path() / fmt::format(".{}.{}-XXXXXX", folder.filename().string(), what))
      .string();
}

// The relative path of an archive entry inside the program folder; none when it could leave
// the folder (absolute, "..") or names nothing.
std::optional<std::filesystem::path> updater_entry_path(std::string_view name) {
  // Rebuilds the path part by part, dropping empty and "." parts: "./bin//app" becomes bin/app.
  // "./" gives an empty path and not none, and updater_extract treats that as the staging folder
  // itself.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::filesystem::path path;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    // Refused wherever it occurs, even in "a/../b", which would stay inside the folder.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") path /= std::string(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return path;
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string updater_archive_error(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return fmt::format("{}: {}", what, text != nullptr ? text : "unknown archive error");
}

// Regular files and folders only, each under `staging`; links and device files refused.
std::expected<void, std::string> updater_extract(const std::filesystem::path& package,
                                                 const std::filesystem::path& staging) {
  std::unique_ptr<archive, ArchiveReadDeleter> reader(archive_read_new());
  if (!reader) return std::unexpected("package reader: out of memory");
  // Just gzip and tar are enabled, so a package in another format fails to open or at its first
  // entry.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), package.c_str(), 1 << 16) != ARCHIVE_OK) {
    return std::unexpected(updater_archive_error(reader.get(), "package open"));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    // libarchive's warnings also end the unpacking, since any result but OK or the end of the
    // archive counts as failure.
    if (next != ARCHIVE_OK) {
      return std::unexpected(updater_archive_error(reader.get(), "package entry"));
    }
    const char* raw_name = archive_entry_pathname(entry);
    // An entry without a readable name becomes the empty name, which updater_entry_path refuses.
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto relative = updater_entry_path(name);
    if (!relative)
      return std::unexpected(
          fmt::format("package entry {} leaves the folder", json::debug_quoted(name)));
    // Checked before anything is created for the entry. A link in the staging folder could lead
    // the path of a later entry to a place outside it.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      return std::unexpected(fmt::format("package entry {} is a link", json::debug_quoted(name)));
    }
    const auto type = archive_entry_filetype(entry);
    const auto target = staging / *relative;
    if (type == AE_IFDIR) {
      // The entry for the archive's own root, such as "./", has nothing to create, because the
      // staging folder already exists.
      if (relative->empty()) continue;
      std::error_code ec;
      std::filesystem::create_directories(target, ec);
      if (ec)
        return std::unexpected(
            fmt::format("package folder {}: {}", json::debug_quoted(name), ec.message()));
      continue;
    }
    if (type != AE_IFREG || relative->empty()) {
      return std::unexpected(
          fmt::format("package entry {} is no regular file or folder", json::debug_quoted(name)));
    }
    // An archive may list a file without listing its folder first, so the parent folders are made
    // here too.
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec)
      return std::unexpected(
          fmt::format("package folder {}: {}", json::debug_quoted(name), ec.message()));
    // Owner-writable, never set-id; the executable bits as packed.
    const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first. As for
    // the mode, a packed 04755 becomes 0755 and 0444 becomes 0644; the umask may still take bits
    // away here, and the fchmod after writing restores them.
    UpdaterFd out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (out.get() < 0) {
      return std::unexpected(
          fmt::format("package file {}: {}", json::debug_quoted(name), updater_errno_text(errno)));
    }
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int got = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      if (got != ARCHIVE_OK) {
        return std::unexpected(updater_archive_error(reader.get(), "package data"));
      }
      // Each block carries its own offset, because libarchive may skip the holes of a sparse file;
      // seeking there leaves the gap as zeros instead of shifting the data.
      if (::lseek(out.get(), static_cast<off_t>(offset), SEEK_SET) < 0 ||
          !updater_write_all(out.get(), {static_cast<const char*>(block), size})) {
        return std::unexpected(fmt::format("package file {}: {}", json::debug_quoted(name),
                                           updater_errno_text(errno)));
      }
    }
    // On disk before the exchange makes it the program: a crash after it must not leave
    // empty files behind.
    if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0 || !out.close()) {
      return std::unexpected(
          fmt::format("package file {}: {}", json::debug_quoted(name), updater_errno_text(errno)));
    }
  }
  return {};
}

// BLAKE2b-512 of the package file on a thread of its own, reading behind the download what is
// already written (from the page cache), so hashing overlaps the transfer instead of following
// it; it holds one block, whatever the package's size.
class UpdaterHasher {
 public:
  // Opens the file by name for a descriptor of its own, so the file must exist already and the
  // writer's position is not disturbed. If the open fails no thread starts, and finish() reports
  // it.
  explicit UpdaterHasher(const std::string& file)
      : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
    // The thread starts after the state is initialised, and thread_ is the last member, so
    // everything run() uses has been built by then.
    if (fd_.get() >= 0) thread_ = std::thread([this] { run(); });
  }
  ~UpdaterHasher() { stop(); }
  UpdaterHasher(const UpdaterHasher&) = delete;
  UpdaterHasher& operator=(const UpdaterHasher&) = delete;

  // Bytes of the file that are written from now on.
  void advance(std::uint64_t written) {
    {
      // written is a running total and not an increment. It may be raised only after the bytes are
      // in the file, because the thread treats a read that comes up short of it as a failure.
      const std::lock_guard lock(mutex_);
      written_ = written;
    }
    changed_.notify_one();
  }

  // The digest of the first `written` bytes, once all of them are hashed.
  std::expected<std::vector<std::uint8_t>, std::string> finish() {
    // Joining first is what allows failed_ and state_ to be read here without the lock. The call
    // closes the hash state, so it can be made once per hasher.
    stop();
    if (fd_.get() < 0 || failed_) return std::unexpected("package file: cannot read it back");
    std::vector<std::uint8_t> digest(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state_, digest.data(), digest.size());
    return digest;
  }

 private:
  // Asks the thread to end and waits for it. Bytes already announced are still hashed first, so an
  // aborted download also waits for them. A second call does nothing more, which matters because
  // finish() and the destructor both call it.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    std::vector<unsigned char> block(std::size_t{1} << 20);
    std::uint64_t hashed = 0;
    for (;;) {
      std::uint64_t target = 0;
      bool done = false;
      {
        std::unique_lock lock(mutex_);
        // The condition is tested under the lock, so an advance or stop that happens before the
        // wait begins is not missed.
        changed_.wait(lock, [&] { return done_ || written_ > hashed; });
        target = written_;
        done = done_;
      }
      // Works towards a copy of the total without holding the lock, so the download is not held up
      // by hashing. With 2.5 MiB waiting it reads 1, 1 and 0.5 MiB.
      while (hashed < target) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), target - hashed));
        const ssize_t n = ::pread(fd_.get(), block.data(), want, static_cast<off_t>(hashed));
        if (n < 0 && errno == EINTR) continue;
        // Reading nothing before the target means that the file is shorter than advance() said,
        // which counts as a failure just like a read error.
        if (n <= 0) {
          failed_ = true;
          return;
        }
        crypto_generichash_update(&state_, block.data(), static_cast<std::size_t>(n));
        hashed += static_cast<std::uint64_t>(n);
      }
      if (done) {
        // The total may have grown since it was copied; in that case another round hashes the rest
        // before the thread ends.
        const std::lock_guard lock(mutex_);
        if (written_ <= hashed) return;
      }
    }
  }

  UpdaterFd fd_;
  crypto_generichash_state state_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;
  bool done_ = false;
  // Written by the thread before it ends, read after the join.
  bool failed_ = false;
  std::thread thread_;
};

// Accepts the characters HTTP allows in a header name, so a blank, a colon or a line end is
// refused, and so is an empty name.
bool updater_header_token(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool updater_https(std::string_view url) {
  const auto parsed = llm::parse_absolute_url(url);
  return parsed && parsed->scheme == "https" && !parsed->host.empty();
}

// The feed is one small document with a deadline for the whole exchange; the package may take
// long, so only silence ends it.
std::unique_ptr<llm::HttpsClient> updater_client(const UpdaterSettings& settings, bool feed) {
  llm::HttpsClient::Options options;
  const auto& config = settings.config;
  options.connect_timeout = config.connect_timeout;
  if (feed) {
    options.request_timeout = config.request_timeout;
  } else {
    options.read_timeout = config.stall_timeout;
  }
  options.ca_file = config.ca_file;
  options.follow_https_redirects = true;
  options.max_redirects = kUpdaterMaxRedirects;
  return std::make_unique<llm::HttpsClient>(std::move(options));
}

std::vector<llm::HttpHeader> updater_request_headers(const std::vector<UpdateHeader>& headers) {
  std::vector<llm::HttpHeader> out;
  out.reserve(headers.size());
  for (const auto& h : headers) out.push_back({h.name, h.value});
  return out;
}

// The feed document's package for this platform: "platforms" keyed by target, else "url" and
// "signature" at the top level.
std::expected<std::pair<std::string, std::string>, std::string> updater_package_of(
    const json::Value& document) {
  // Once "platforms" is present it decides alone: a missing entry for this target is an error, and
  // "url" and "signature" at the top level are not tried.
  const json::Value* holder = &document;
  if (const auto platforms = document.find("platforms"); platforms != document.end()) {
    if (!platforms->is_object()) return std::unexpected("the feed's platforms are no object");
    const auto target = platforms->find(std::string(kUpdaterTarget));
    if (target == platforms->end() || !target->is_object()) {
      return std::unexpected(fmt::format("the feed offers no package for {}", kUpdaterTarget));
    }
    holder = &*target;
  }
  const auto url = holder->find("url");
  const auto signature = holder->find("signature");
  if (url == holder->end() || !url->is_string() || signature == holder->end() ||
      !signature->is_string()) {
    return std::unexpected(fmt::format("the feed offers no package for {}", kUpdaterTarget));
  }
  return std::pair{url->get<std::string>(), signature->get<std::string>()};
}

}  // namespace

// ---- Feed date ----------------------------------------------------------------------------

std::optional<FeedDate> parse_feed_date(std::string_view text) {
  // The parts are read from left to right with pos as the shared position, and any mismatch gives
  // none. Syntax comes first; the ranges of the numbers are checked after the whole text has been
  // read.
  std::size_t pos = 0;
  FeedDate date;
  const auto year = updater_digits(text, pos, 4);
  if (!year || !updater_expect(text, pos, "-")) return std::nullopt;
  const auto month = updater_digits(text, pos, 2);
  if (!month || !updater_expect(text, pos, "-")) return std::nullopt;
  const auto day = updater_digits(text, pos, 2);
  if (!day || !updater_expect(text, pos, "Tt ")) return std::nullopt;
  const auto hour = updater_digits(text, pos, 2);
  if (!hour || !updater_expect(text, pos, ":")) return std::nullopt;
  const auto minute = updater_digits(text, pos, 2);
  if (!minute || !updater_expect(text, pos, ":")) return std::nullopt;
  const auto second = updater_digits(text, pos, 2);
  if (!second) return std::nullopt;
  std::uint32_t nanosecond = 0;
  // The fraction is scaled to nine digits: ".25" reads as 25 with two digits, and seven
  // multiplications by ten make it 250000000. A dot without digits is refused.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below a nanosecond.
      if (digits < 9) nanosecond = nanosecond * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanosecond *= 10;
  }
  std::int32_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else {
    // The offset is required; a text that ends after the seconds is refused instead of being taken
    // as UTC.
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const bool negative = text[pos] == '-';
    ++pos;
    const auto offset_hours = updater_digits(text, pos, 2);
    if (!offset_hours || !updater_expect(text, pos, ":")) return std::nullopt;
    const auto offset_minutes = updater_digits(text, pos, 2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, then -19800. Hours and minutes were limited just
    // before, so the value stays within a day.
    offset = static_cast<std::int32_t>(*offset_hours * 3600 + *offset_minutes * 60);
    if (negative) offset = -offset;
  }
  if (pos != text.size()) return std::nullopt;
  static constexpr std::uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays below. Second 60 is accepted for leap
  // seconds.
  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::uint32_t month_days =
      kDays[*month - 1] +
      (*month == 2 && updater_leap_year(static_cast<std::int32_t>(*year)) ? 1u : 0u);
  // A 29th of February passes in 2000 and 2024 but not in 1900 or 2023.
  if (*day > month_days) return std::nullopt;
  date.year = static_cast<std::int32_t>(*year);
  date.month = static_cast<std::uint8_t>(*month);
  date.day = static_cast<std::uint8_t>(*day);
  date.hour = static_cast<std::uint8_t>(*hour);
  date.minute = static_cast<std::uint8_t>(*minute);
  date.second = static_cast<std::uint8_t>(*second);
  date.nanosecond = nanosecond;
  date.offset_seconds = offset;
  return date;
}

// ---- Downloaded package ---------------------------------------------------------------------

DownloadedPackage::DownloadedPackage(std::filesystem::path file, std::vector<std::uint8_t> prehash,
                                     std::uint64_t size)
    : file_(std::move(file)), prehash_(std::move(prehash)), size_(size) {}

// Deletes the package file when the object goes, whether or not it was installed. An error is
// ignored, and an object that was moved from has an empty path and deletes nothing.
DownloadedPackage::~DownloadedPackage() {
  if (file_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

// The source's path is emptied explicitly, because a moved-from path has no guaranteed value; if
// it kept the name, its destructor would delete the file the new object owns.
DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : file_(std::exchange(other.file_, {})),
      prehash_(std::move(other.prehash_)),
      size_(other.size_) {}

// ---- Builder ------------------------------------------------------------------------------

Updater::Builder::Builder(UpdaterSettings settings) : settings_(std::move(settings)) {}

std::expected<void, std::string> Updater::Builder::header(std::string_view name,
                                                          std::string_view value) {
  if (!updater_header_token(name)) {
    return std::unexpected(fmt::format("invalid HTTP header name {}", json::debug_quoted(name)));
  }
  // Control characters other than tab are refused. A line end in particular would end the header
  // early and start another one in the request.
  if (std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
      })) {
    return std::unexpected(fmt::format("invalid HTTP header value for {}", name));
  }
  headers_.push_back({std::string(name), std::string(value)});
  return {};
}

std::expected<void, std::string> Updater::Builder::endpoints(std::vector<std::string> urls) {
  if (urls.empty()) return std::unexpected("no update endpoint");
  // All addresses are tested before any is stored, so a failed call leaves the earlier list as it
  // was. A successful call replaces that list and does not add to it.
  for (const auto& url : urls) {
    if (!updater_https(url)) return std::unexpected(fmt::format("not an https address: {}", url));
  }
  endpoints_ = std::move(urls);
  return {};
}

std::expected<Updater, std::string> Updater::Builder::build() {
  if (endpoints_.empty()) return std::unexpected("no update endpoint");
  // The key is read here just to report an unusable one early; verify reads it again from the
  // settings.
  if (auto key = updater_read_key(settings_.config.pubkey); !key)
    return std::unexpected(key.error());
  // The hashing in download and the signature tests in verify rely on libsodium having been
  // started here.
  if (sodium_init() < 0) return std::unexpected("the signature library could not start");
  // The builder's values are copied, so it stays usable and later changes to it do not reach this
  // updater.
  return Updater(settings_, headers_, endpoints_);
}

Updater::Updater(UpdaterSettings settings, std::vector<UpdateHeader> headers,
                 std::vector<std::string> endpoints)
    : settings_(std::move(settings)),
      headers_(std::move(headers)),
      endpoints_(std::move(endpoints)) {}

Updater::Builder updater_builder(App& app) {
  const auto& context = app.context();
  UpdaterSettings settings{context.package_info.version, context.config.updater};
  // A program path from the configuration wins over the path of the running program.
  if (!settings.config.program) settings.config.program = lifecycle::program_path();
  return Updater::Builder(std::move(settings));
}

// ---- Feed document --------------------------------------------------------------------

std::expected<std::optional<UpdateRecord>, std::string> read_feed_document(
    std::string_view body, const app_context::SemVer& current_version) {
  const auto document = json::parse(body);
  if (!document) return std::unexpected(fmt::format("feed document: {}", document.error().message));
  if (!document->is_object()) return std::unexpected("feed document: not an object");
  auto version_key = document->find("version");
  // "name" stands in when "version" is absent. A "version" that is present but no string is an
  // error and does not fall back.
  if (version_key == document->end()) version_key = document->find("name");
  if (version_key == document->end() || !version_key->is_string()) {
    return std::unexpected("feed document: missing field `version`");
  }
  std::string version_text = version_key->get<std::string>();
  // "v1.2.3" becomes "1.2.3". The stripped text goes into the record, and verify later looks for
  // exactly that text in the signature's trusted comment.
  if (version_text.starts_with('v')) version_text.erase(0, 1);
  const auto offered = app_context::parse_semver(version_text);
  if (!offered) return std::unexpected(fmt::format("feed document: {}", offered.error()));
  // Only a newer version: a feed never talks the program into a downgrade.
  if (app_context::precedence(*offered, current_version) != std::strong_ordering::greater) {
    return std::nullopt;
  }
  UpdateRecord record;
  record.current_version = app_context::to_string(current_version);
  record.version = version_text;
  // Notes of another type are dropped quietly, while a date that cannot be parsed fails the whole
  // document; a null date counts as absent.
  if (const auto notes = document->find("notes"); notes != document->end() && notes->is_string()) {
    record.notes = notes->get<std::string>();
  }
  if (const auto date = document->find("pub_date"); date != document->end() && !date->is_null()) {
    const auto parsed =
        date->is_string() ? parse_feed_date(date->get<std::string>()) : std::nullopt;
    if (!parsed) return std::unexpected("feed document: invalid `pub_date`");
    record.date = *parsed;
  }
  auto package = updater_package_of(*document);
  if (!package) return std::unexpected(std::move(package.error()));
  record.download_url = std::move(package->first);
  record.signature = std::move(package->second);
  return record;
}

// ---- Check --------------------------------------------------------------------------------

std::expected<std::optional<UpdateRecord>, std::string> Updater::check() const {
  const auto client = updater_client(settings_, true);
  llm::HttpRequest request;
  request.url = endpoints_.front();
  request.headers = updater_request_headers(headers_);
  request.headers.push_back({"Accept", "application/json"});
  const auto reply = client->send(request);
  if (!reply) return std::unexpected(fmt::format("feed request: {}", reply.error().message));
  // Status 204 is the feed's way of saying that there is no update, so it has to be handled before
  // the body is parsed.
  if (reply->status == 204) return std::nullopt;
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(fmt::format("the feed answered {}", llm::status_text(reply->status)));
  }
  // A reply can have a good status and still break off in its body; parsing the part received
  // would give a misleading error.
  if (reply->body_error) {
    return std::unexpected(fmt::format("feed body: {}", reply->body_error->message));
  }
  auto record = read_feed_document(reply->body, settings_.current_version);
  // The outer test is for success, the inner one for an offered update. The record carries the
  // headers along because download sends those of the record and not its own.
  if (record && *record) (*record)->headers = headers_;
  return record;
}

// ---- Install ------------------------------------------------------------------------------

std::expected<std::filesystem::path, std::string> Updater::program_folder() const {
  if (!settings_.config.program) return std::unexpected("the running program's path is unknown");
  std::error_code ec;
  const auto& program = *settings_.config.program;
  // The development-build test of the relaunch: an installed program is an executable file.
  if (!std::filesystem::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) {
    return std::unexpected(
        fmt::format("{} is no installed program (a development build)", program.string()));
  }
  auto folder = program.parent_path();
  // A program directly under the root, such as /app, is refused, since its folder would be the
  // root itself and could not be exchanged.
  if (folder.empty() || folder == folder.root_path()) {
    return std::unexpected(fmt::format("{} has no program folder of its own", program.string()));
  }
  return folder;
}

bool Updater::package_managed() const {
  // An unknown program path, like one that cannot be resolved below, is reported as not package
  // managed.
  if (!settings_.config.program) return false;
  // Compared as the file system resolves them, so a link to or inside a prefix counts as what
  // it leads to.
  std::error_code ec;
  const auto folder =
      std::filesystem::weakly_canonical(settings_.config.program->parent_path(), ec);
  if (ec) return false;
  for (const auto& prefix : settings_.config.package_manager_prefixes) {
    auto base = std::filesystem::weakly_canonical(prefix, ec);
    if (ec) continue;
    // For the folder /usr/lib/app the prefix /usr gives lib/app and counts, while /opt gives
    // ../usr/lib/app and does not. Whole path parts are compared, so /usr does not match /usr2.
    // The prefix folder itself gives "." and counts.
    const auto relative = folder.lexically_relative(base);
    if (!relative.empty() && *relative.begin() != "..") return true;
  }
  return false;
}

std::expected<void, std::string> Updater::ready_to_install() const {
  auto folder = program_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The parent needs write access because the temporary files are created and the exchange takes
  // place there; the folder itself needs it because its old contents are deleted afterwards.
  for (const auto& dir : {*folder, folder->parent_path()}) {
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      return std::unexpected(fmt::format("the program folder cannot be replaced: {}: {}",
                                         dir.string(), updater_errno_text(errno)));
    }
  }
  return {};
}

std::expected<DownloadedPackage, std::string> Updater::download(
    const UpdateRecord& update, const ChunkCallback& on_chunk,
    const FinishCallback& on_finish) const {
  if (!updater_https(update.download_url)) {
    return std::unexpected(
        fmt::format("the package address is not https: {}", update.download_url));
  }
  auto folder = program_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::string name = updater_sibling_template(*folder, "download");
  // mkostemp writes the real name into the buffer, so name may be used as a path just after this
  // call.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(fmt::format("package file: {}", updater_errno_text(errno)));
  }
  UpdaterFd file(fd);
  // Declared before the hasher, so on an early return the hashing thread is joined first and the
  // file removed after it.
  UpdaterScratch scratch{std::filesystem::path(name)};

  UpdaterHasher hasher(name);
  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  std::optional<std::string> failure;
  const std::uint64_t cap = settings_.config.max_package_bytes;

  llm::BodySink sink;
  // Returning false from either callback ends the transfer; failure then holds the reason.
  sink.on_head = [&](const llm::HttpReply& head) {
    if (head.status < 200 || head.status > 299) {
      failure =
          fmt::format("`Download request failed with status: {}`", llm::status_text(head.status));
      return false;
    }
    announced = head.content_length();
    // Refuses an oversized package before any of it is written. Without an announced length the
    // limit is enforced chunk by chunk below.
    if (announced && *announced > cap) {
      failure =
          fmt::format("the package announces {} bytes, more than the limit of {}", *announced, cap);
      return false;
    }
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    // Compares with the room left instead of adding, so the sum cannot overflow; received does not
    // exceed cap, so the subtraction cannot wrap. With a cap of 100 and 90 received, a chunk of 11
    // is refused.
    if (chunk.size() > cap - received) {
      failure = fmt::format("the package grew past the limit of {} bytes", cap);
      return false;
    }
    if (announced && chunk.size() > *announced - received) {
      failure = fmt::format("the package sent more than the {} bytes it announced", *announced);
      return false;
    }
    if (!updater_write_all(file.get(), chunk)) {
      failure = fmt::format("package file: {}", updater_errno_text(errno));
      return false;
    }
    // This comes after the write, because the hasher may read everything up to the new total at
    // once. on_chunk gets the size of this chunk, not the total.
    received += chunk.size();
    hasher.advance(received);
    if (on_chunk) on_chunk(chunk.size(), announced);
    return true;
  };

  const auto client = updater_client(settings_, false);
  llm::HttpRequest request;
  request.url = update.download_url;
  request.headers = updater_request_headers(update.headers);
  request.headers.push_back({"Accept", "application/octet-stream"});
  // Counted bytes must be the file's own.
  request.headers.push_back({"Accept-Encoding", "identity"});
  const auto reply = client->stream(request, sink);
  // Tested before the reply, since a transfer stopped by a callback has its real reason here and
  // not in the client's own result.
  if (failure) return std::unexpected(std::move(*failure));
  if (!reply) return std::unexpected(fmt::format("package request: {}", reply.error().message));
  if (reply->body_error) {
    return std::unexpected(fmt::format("package download: {}", reply->body_error->message));
  }
  // A body that ends early without a transport error is caught by comparing it with the announced
  // length.
  if (announced && received != *announced) {
    return std::unexpected(
        fmt::format("the package ended after {} of {} bytes", received, *announced));
  }
  // Closing can report a write error that was delayed until now, so its result decides as well.
  if (!file.close())
    return std::unexpected(fmt::format("package file: {}", updater_errno_text(errno)));
  // Waits until the thread has hashed the remaining bytes; on_finish is therefore called when the
  // digest is complete, but before any signature check.
  auto digest = hasher.finish();
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (on_finish) on_finish();
  // Removal of the file passes from the scratch guard to the returned object.
  return DownloadedPackage(scratch.release(), std::move(*digest), received);
}

std::expected<void, std::string> Updater::verify(const UpdateRecord& update,
                                                 const DownloadedPackage& package) const {
  auto key = updater_read_key(settings_.config.pubkey);
  if (!key) return std::unexpected(std::move(key.error()));
  auto signature = updater_read_signature(update.signature);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // The legacy "Ed" form signs the whole file in memory; only the prehashed one is taken.
  if (signature->algorithm != "ED") {
    return std::unexpected("the signature is not of the prehashed minisign form");
  }
  // The id is a label that allows a clearer message; the proof is the signature check that
  // follows.
  if (signature->key_id != key->key_id) {
    return std::unexpected("the package was signed with another key");
  }
  const std::string_view prehash(reinterpret_cast<const char*>(package.prehash().data()),
                                 package.prehash().size());
  // The signature was made over the 64 byte hash, so the hash from the download is the message
  // here and the file is not read again.
  if (!updater_verify_detached(signature->signature, prehash, key->public_key)) {
    return std::unexpected("the package signature does not match");
  }
  // This has to pass before the comment is used: until then its version field is just text from
  // the feed.
  if (!updater_verify_detached(signature->global_signature,
                               signature->signature + signature->trusted_comment,
                               key->public_key)) {
    return std::unexpected("the signature's trusted comment does not match");
  }
  // Ties the package to the offered version: a correctly signed package of another release passes
  // the checks above and fails here.
  if (!updater_comment_names(signature->trusted_comment, update.version)) {
    return std::unexpected(fmt::format("the signature is not for version {}", update.version));
  }
  return {};
}

std::expected<void, std::string> Updater::install(const DownloadedPackage& package) const {
  auto folder = program_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::string name = updater_sibling_template(*folder, "staging");
  if (::mkdtemp(name.data()) == nullptr) {
    return std::unexpected(fmt::format("staging folder: {}", updater_errno_text(errno)));
  }
  UpdaterScratch staging{std::filesystem::path(name)};
  // mkdtemp makes the folder accessible to its owner alone. As it becomes the program folder,
  // other users must be able to enter it.
  if (::chmod(name.c_str(), 0755) != 0) {
    return std::unexpected(fmt::format("staging folder: {}", updater_errno_text(errno)));
  }
  if (auto extracted = updater_extract(package.file(), staging.path()); !extracted) {
    return std::unexpected(std::move(extracted.error()));
  }
  // The program must lie at the top of the package under its present file name, because the path
  // of the installed program stays the same after the exchange. This is checked while the old
  // folder is still in place.
  const auto program = staging.path() / settings_.config.program->filename();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) {
    return std::unexpected(fmt::format("the package holds no program {}",
                                       settings_.config.program->filename().string()));
  }
  // One exchange: the folder is either the old tree or the new one, never a mixture.
  if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, folder->c_str(), RENAME_EXCHANGE) !=
      0) {
    return std::unexpected(fmt::format("program folder swap: {}", updater_errno_text(errno)));
  }
  // Syncing the parent folder puts the exchange itself on disk. An error here is not reported,
  // because the new program is already in place.
  if (const int parent = ::open(folder->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      parent >= 0) {
    ::fsync(parent);
    ::close(parent);
  }
  PARLIX_LOG_INFO(kUpdaterLog, "update installed into {}", folder->string());
  // The staging path now holds the old tree, which the scratch guard removes.
  return {};
}

}  // namespace parlix::shell
