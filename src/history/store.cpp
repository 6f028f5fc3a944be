#include "history/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "stats_file.hpp"

namespace parlix::history::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreLog = "parlix_lib::history::store";
// A meta.json is a few kilobytes; a far larger file is not ours and is not read into memory.
constexpr std::uint64_t kMaxMetaBytes = 64ull << 20;
// Over nine hours of 16 kHz audio; a larger file is not read into memory.
constexpr std::uint64_t kMaxAudioBytes = 1ull << 30;
// Entry directories are two levels below the trash; a deeper tree is not the store's.
constexpr int kMaxRemoveDepth = 64;

std::error_code errno_code(int err) { return {err, std::system_category()}; }

// ---- File-operation hook (tests only) -------------------------------------------------

std::mutex hook_mutex;
std::shared_ptr<const detail::FileHook> file_hook;

std::optional<std::error_code> ask_hook(detail::FileOp op, const fs::path& path) {
  std::shared_ptr<const detail::FileHook> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = file_hook;
  }
  if (!hook || !*hook) return std::nullopt;
  return (*hook)(op, path);
}

// ---- Primitives -----------------------------------------------------------------------

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string io_err_text(std::string_view operation, const fs::path& path, std::string_view text) {
  return fmt::format("{} {}: {}", operation, path.string(), text);
}

std::error_code make_dirs(const fs::path& dir) {
  if (auto refused = ask_hook(detail::FileOp::Create, dir)) return *refused;
  return paths::make_private_dirs(dir);
}

std::error_code rename_path(detail::FileOp op, const fs::path& from, const fs::path& to) {
  if (auto refused = ask_hook(op, from)) return *refused;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_code(errno);
  return {};
}

// Removes one directory entry that is not a directory; a link goes as a link.
std::error_code unlink_path(const fs::path& path) {
  if (auto refused = ask_hook(detail::FileOp::Remove, path)) return *refused;
  if (::unlink(path.c_str()) != 0) return errno_code(errno);
  return {};
}

// The whole content of a regular file. A symbolic link, a directory or a special file (a FIFO
// would block the owner thread) is refused instead of being followed or read.
std::expected<std::string, std::error_code> read_regular(const fs::path& path,
                                                         std::uint64_t max_bytes) {
  if (auto refused = ask_hook(detail::FileOp::Read, path)) return std::unexpected(*refused);
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return std::unexpected(errno_code(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(errno_code(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_code(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(errno_code(EINVAL));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(errno_code(EFBIG));
  }
  // The size fstat gave: only the owner thread writes these files, so nothing grows meanwhile.
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(file.fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_code(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

// Written whole and flushed to disk, so a later rename never exposes half a file.
std::error_code write_synced(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (auto refused = ask_hook(detail::FileOp::Write, path)) return *refused;
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.fd < 0) return errno_code(errno);
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(file.fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errno_code(n < 0 ? errno : EIO);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd) != 0) return errno_code(errno);
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return errno_code(errno);
  return {};
}

bool is_directory_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// One item of a directory, with its type as the item itself has it (a link is a link).
struct Listed {
  std::string name;
  fs::file_type type = fs::file_type::unknown;
};

fs::file_type type_at(int dir_fd, const dirent& item) {
  switch (item.d_type) {
    case DT_DIR:
      return fs::file_type::directory;
    case DT_REG:
      return fs::file_type::regular;
    case DT_LNK:
      return fs::file_type::symlink;
    case DT_FIFO:
      return fs::file_type::fifo;
    case DT_SOCK:
      return fs::file_type::socket;
    case DT_CHR:
      return fs::file_type::character;
    case DT_BLK:
      return fs::file_type::block;
    default:
      break;
  }
  struct stat st {};
  if (::fstatat(dir_fd, item.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fs::file_type::unknown;
  if (S_ISDIR(st.st_mode)) return fs::file_type::directory;
  if (S_ISREG(st.st_mode)) return fs::file_type::regular;
  if (S_ISLNK(st.st_mode)) return fs::file_type::symlink;
  return fs::file_type::unknown;
}

// The items of a directory, read whole before anything in it is changed. A listing that
// cannot be opened is an error; an item that cannot be read ends it.
std::expected<std::vector<Listed>, std::error_code> list_dir(const fs::path& dir) {
  if (auto refused = ask_hook(detail::FileOp::Read, dir)) return std::unexpected(*refused);
  Dir stream(::opendir(dir.c_str()));
  if (!stream) return std::unexpected(errno_code(errno));
  std::vector<Listed> items;
  errno = 0;
  while (const dirent* item = ::readdir(stream.get())) {
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    items.push_back(Listed{.name = item->d_name, .type = type_at(::dirfd(stream.get()), *item)});
  }
  return items;
}

const Listed* find_listed(const std::vector<Listed>& items, std::string_view name) {
  const auto it = std::find_if(items.begin(), items.end(),
                               [&](const Listed& item) { return item.name == name; });
  return it == items.end() ? nullptr : &*it;
}

// errno of removing `name` inside `dir_fd`, 0 on success or when it is already gone.
int remove_at(int dir_fd, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  const auto unlink_entry = [&] {
    return ::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  };
  if (!S_ISDIR(st.st_mode)) return unlink_entry();
  if (depth >= kMaxRemoveDepth) return ENAMETOOLONG;
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Swapped for a link or a file since the stat: that goes as itself.
    if (err == ELOOP || err == ENOTDIR) return unlink_entry();
    return err == ENOENT ? 0 : err;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* item = ::readdir(dir)) {
    if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
      names.emplace_back(item->d_name);
    }
  }
  int first_error = errno;
  for (const auto& child : names) {
    const int err = remove_at(::dirfd(dir), child.c_str(), depth + 1);
    if (first_error == 0) first_error = err;
  }
  ::closedir(dir);
  if (first_error != 0) return first_error;
  return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// The trash, made when missing. Everything in it gets deleted, so it must be a directory of
// the store's own, never a link to one elsewhere.
std::error_code make_trash(const fs::path& trash) {
  if (auto ec = make_dirs(trash)) return ec;
  if (!is_directory_no_follow(trash)) return errno_code(ENOTDIR);
  return {};
}

std::expected<void, std::string> write_meta_file(const fs::path& dir, const HistoryEntry& entry) {
  const fs::path meta = dir / "meta.json";
  if (auto refused = ask_hook(detail::FileOp::Write, meta)) {
    return std::unexpected(io_err("write", meta, *refused));
  }
  return stats_file::write_json_atomically(meta, write_history_entry(entry));
}

}  // namespace

// ---- Layout ---------------------------------------------------------------------------

fs::path entries_dir(const fs::path& root) { return root / "entries"; }
fs::path trash_dir(const fs::path& root) { return root / "trash"; }
fs::path entry_dir(const fs::path& root, const EntryId& id) {
  return entries_dir(root) / id.text();
}

std::string io_err(std::string_view operation, const fs::path& path, const std::error_code& error) {
  return io_err_text(operation, path, error::io_error_text(error));
}

// ---- Operations -----------------------------------------------------------------------

std::expected<void, std::string> create(const fs::path& root, HistoryEntry& entry,
                                        std::optional<std::span<const float>> samples) {
  const fs::path dir = entry_dir(root, entry.id);
  if (auto ec = make_dirs(dir)) return std::unexpected(io_err("create", dir, ec));
  // A link standing in the entry's place is not the entry's directory: nothing is written
  // through it, and it is not removed either.
  if (!is_directory_no_follow(dir))
    return std::unexpected(io_err("create", dir, errno_code(ENOTDIR)));
  const std::optional<AudioRef> audio_before = entry.audio;
  const auto fail = [&](std::string error) -> std::expected<void, std::string> {
    entry.audio = audio_before;
    if (auto ec = detail::remove_tree(dir)) {
      PARLIX_LOG_WARN(kStoreLog, "[history] cleanup of {} failed: {}", dir.string(),
                      error::io_error_text(ec));
    }
    return std::unexpected(std::move(error));
  };
  if (samples && entry.stored.audio) {
    const fs::path tmp = dir / "audio.wav.tmp";
    const fs::path wav = dir / "audio.wav";
    auto bytes = mic_preview::encode_wav_i16(*samples, kSampleRate);
    if (!bytes) return fail(io_err_text("write", tmp, bytes.error()));
    if (auto ec = write_synced(tmp, *bytes)) return fail(io_err("write", tmp, ec));
    if (auto ec = rename_path(detail::FileOp::Rename, tmp, wav)) {
      return fail(io_err("rename", wav, ec));
    }
    entry.audio = AudioRef::wav_16k(samples->size());
  }
  if (auto written = write_meta_file(dir, entry); !written) return fail(written.error());
  return {};
}

std::expected<void, std::string> write_meta(const fs::path& root, const HistoryEntry& entry) {
  const fs::path dir = entry_dir(root, entry.id);
  if (!is_directory_no_follow(dir)) return std::unexpected(std::string(kEntryNotFound));
  return write_meta_file(dir, entry);
}

std::expected<std::vector<std::uint8_t>, std::string> read_audio(const fs::path& root,
                                                                 const EntryId& id) {
  const fs::path wav = entry_dir(root, id) / "audio.wav";
  auto content = read_regular(wav, kMaxAudioBytes);
  if (!content) return std::unexpected(io_err("read", wav, content.error()));
  return std::vector<std::uint8_t>(content->begin(), content->end());
}

std::expected<void, std::string> delete_audio(const fs::path& root, const EntryId& id) {
  const fs::path wav = entry_dir(root, id) / "audio.wav";
  if (auto ec = unlink_path(wav); ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_err("remove", wav, ec));
  }
  return {};
}

std::expected<void, std::string> delete_entry(const fs::path& root, const EntryId& id) {
  const fs::path trash = trash_dir(root);
  if (auto ec = make_trash(trash)) return std::unexpected(io_err("create", trash, ec));
  const fs::path dir = entry_dir(root, id);
  if (auto ec = rename_path(detail::FileOp::Trash, dir, trash / id.text())) {
    return std::unexpected(io_err("trash", dir, ec));
  }
  return {};
}

std::expected<void, std::string> clear(const fs::path& root) {
  const fs::path trash = trash_dir(root);
  if (auto ec = make_trash(trash)) return std::unexpected(io_err("create", trash, ec));
  const fs::path entries = entries_dir(root);
  if (exists_no_follow(entries)) {
    // Two clears within one millisecond must not meet at the same name.
    const std::string stamp = fmt::format("entries-{}", stats_file::now_ms());
    fs::path target = trash / stamp;
    for (unsigned n = 1; exists_no_follow(target); ++n) {
      target = trash / fmt::format("{}-{}", stamp, n);
    }
    if (auto ec = rename_path(detail::FileOp::Trash, entries, target)) {
      return std::unexpected(io_err("trash", entries, ec));
    }
  }
  if (auto ec = make_dirs(entries)) return std::unexpected(io_err("create", entries, ec));
  return {};
}

void purge_trash(const fs::path& root) {
  const fs::path trash = trash_dir(root);
  std::error_code missing;
  const fs::file_status status = fs::symlink_status(trash, missing);
  if (missing || !fs::exists(status)) return;
  if (!fs::is_directory(status)) {
    // A link in the trash's place would have everything it points to deleted.
    PARLIX_LOG_WARN(kStoreLog, "[history] purge {} failed: {}", trash.string(),
                    error::io_error_text(errno_code(ENOTDIR)));
    return;
  }
  auto items = list_dir(trash);
  if (!items) return;
  for (const auto& item : *items) {
    if (auto ec = detail::remove_tree(trash / item.name)) {
      PARLIX_LOG_WARN(kStoreLog, "[history] purge {} failed: {}", (trash / item.name).string(),
                      error::io_error_text(ec));
    }
  }
}

namespace {

// Temporary files an interrupted write left in an entry directory.
void remove_leftovers(const fs::path& dir, const std::vector<Listed>& items) {
  for (const auto& item : items) {
    const fs::path path = dir / item.name;
    if (path.extension() != ".tmp") continue;
    if (auto ec = unlink_path(path)) {
      PARLIX_LOG_WARN(kStoreLog, "[history] remove tmp {} failed: {}", path.string(),
                      error::io_error_text(ec));
    }
  }
}

enum class Verdict { Good, Orphan, Unreadable, Newer, Damaged };

struct Reading {
  Verdict verdict = Verdict::Damaged;
  std::optional<HistoryEntry> entry;
};

// `items`: the directory's listing, when it could be read.
Reading read_entry_dir(const fs::path& dir, const std::string& name,
                       const std::optional<std::vector<Listed>>& items) {
  const fs::path meta = dir / "meta.json";
  auto text = read_regular(meta, kMaxMetaBytes);
  if (!text && text.error() == std::errc::no_such_file_or_directory) return {Verdict::Orphan, {}};
  const auto unreadable = [&](const std::error_code& ec) -> Reading {
    PARLIX_LOG_ERROR(kStoreLog, "[history] read {} failed: {}", meta.string(),
                     error::io_error_text(ec));
    return {Verdict::Unreadable, {}};
  };
  if (!text) return unreadable(text.error());
  auto document = json::parse_strict(*text);
  // The parser checks every string, so only a text it refused needs the UTF-8 check.
  if (!document && !json::is_utf8(*text)) return unreadable(errno_code(EILSEQ));
  // A newer version's document is never judged by this version's rules, not even its syntax.
  const bool newer = document ? has_newer_schema(*document) : [&] {
    auto lenient = json::parse(*text);
    return lenient && has_newer_schema(*lenient);
  }();
  if (newer) {
    PARLIX_LOG_WARN(kStoreLog, "[history] entry {} has newer schema, skipped", name);
    return {Verdict::Newer, {}};
  }
  if (document) {
    auto entry = read_history_entry(*document);
    if (entry && entry->id.text() == name) {
      if (entry->audio) {
        const Listed* audio = items ? find_listed(*items, "audio.wav") : nullptr;
        std::error_code ec;
        const bool regular = items ? audio != nullptr && audio->type == fs::file_type::regular
                                   : fs::is_regular_file(fs::symlink_status(dir / "audio.wav", ec));
        entry->audio->missing = !regular;
      }
      return {Verdict::Good, std::move(*entry)};
    }
  }
  const bool backed_up = items ? find_listed(*items, "meta.json.corrupted") != nullptr
                               : exists_no_follow(dir / "meta.json.corrupted");
  if (!backed_up) stats_file::backup_corrupted_file(meta, *text, "history");
  return {Verdict::Damaged, {}};
}

}  // namespace

std::expected<Scan, std::string> recover_and_scan(const fs::path& root) {
  const fs::path entries = entries_dir(root);
  if (auto ec = make_dirs(entries)) return std::unexpected(io_err("create", entries, ec));
  purge_trash(root);
  auto items = list_dir(entries);
  if (!items) return std::unexpected(io_err("read", entries, items.error()));
  Scan scan;
  for (const auto& item : *items) {
    const fs::path dir = entries / item.name;
    if (!json::is_utf8(item.name) || !EntryId::parse(item.name) ||
        item.type == fs::file_type::symlink) {
      // A link named like an entry is not the store's either: it is never followed.
      PARLIX_LOG_WARN(kStoreLog, "[history] foreign item in entries: {}", dir.string());
      continue;
    }
    if (item.type != fs::file_type::directory) continue;
    std::optional<std::vector<Listed>> listing;
    if (auto listed = list_dir(dir)) listing = std::move(*listed);
    if (listing) remove_leftovers(dir, *listing);
    Reading reading = read_entry_dir(dir, item.name, listing);
    switch (reading.verdict) {
      case Verdict::Orphan:
        if (auto removed = detail::remove_tree(dir)) {
          PARLIX_LOG_WARN(kStoreLog, "[history] remove orphan {} failed: {}", dir.string(),
                          error::io_error_text(removed));
        }
        break;
      case Verdict::Unreadable:
      case Verdict::Damaged:
        ++scan.corrupted;
        break;
      case Verdict::Newer:
        ++scan.skipped_newer;
        break;
      case Verdict::Good:
        scan.entries.push_back(std::move(*reading.entry));
        break;
    }
  }
  return scan;
}

// ---- Removal and the hook -------------------------------------------------------------

namespace detail {

std::error_code remove_tree(const fs::path& path) {
  if (auto refused = ask_hook(FileOp::Remove, path)) return *refused;
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return errno_code(EINVAL);
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return errno_code(errno);
  if (const int err = remove_at(dir.fd, name.c_str(), 0); err != 0) return errno_code(err);
  return {};
}

void set_file_hook(FileHook hook) {
  auto shared = hook ? std::make_shared<const FileHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex);
  file_hook = std::move(shared);
}

}  // namespace detail

}  // namespace parlix::history::store
