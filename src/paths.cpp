#include "paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "error.hpp"
#include "unique_fd.hpp"

namespace parlix::paths {
namespace {

// An absolute XDG variable, else `fallback` under the home directory.
std::expected<std::filesystem::path, std::string> base_dir(const char* variable,
                                                           const std::filesystem::path& fallback) {
  if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return std::unexpected("cannot find the home directory: HOME is not set");
  }
  return std::filesystem::path(home) / fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() {
  auto base = base_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
  if (!base) return std::unexpected(base.error());
  return *base / std::string(kBundleIdentifier);
}

std::expected<std::filesystem::path, std::string> app_cache_dir() {
  auto base = base_dir("XDG_CACHE_HOME", ".cache");
  if (!base) return std::unexpected(base.error());
  return *base / std::string(kBundleIdentifier);
}

std::error_code make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_private_dirs(dir.parent_path())) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  if (!std::filesystem::is_directory(dir, ec)) return {ENOTDIR, std::generic_category()};
  return {};
}

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir) {
  const auto ec = make_private_dirs(dir);
  if (!ec) return {};
  if (ec.value() == ENOTDIR) {
    return std::unexpected(fmt::format("{} exists but is not a directory", dir));
  }
  return std::unexpected(
      fmt::format("failed to create directory {}: {}", dir, error::io_error_text(ec)));
}

namespace {

// The private mode of a folder or a regular file of mode `mode`; other kinds are left alone.
std::optional<mode_t> private_mode(mode_t mode) {
  if (S_ISDIR(mode)) return 0700;
  if (S_ISREG(mode)) return static_cast<mode_t>(0600 | (mode & S_IXUSR));
  return std::nullopt;
}

std::string tree_failure(const std::filesystem::path& path, int err) {
  return fmt::format("{}: {}", path, error::io_error_text({err, std::generic_category()}));
}

// fchmod refuses the O_PATH descriptor an entry is held by (one that needs no read permission,
// so a folder the owner cannot list is still reached). Its /proc/self/fd name resolves to the
// inode the descriptor holds, never to a name looked up again, so the change lands on the very
// entry that was checked.
int change_mode(int fd, mode_t mode) {
  const std::string held = fmt::format("/proc/self/fd/{}", fd);
  return ::chmod(held.c_str(), mode) == 0 ? 0 : errno;
}

// Makes the entry `name` of the folder `parent` private and, for a folder, walks its entries
// through its own descriptor. Each entry is opened as itself (O_NOFOLLOW) and checked on that
// descriptor, so a name swapped for a link meanwhile is found as the link and left alone: no
// mode is changed, and no folder entered, through a link. Only the root follows one.
void tighten_entry(int parent, const char* name, const std::filesystem::path& path, bool is_root,
                   PrivateTreeReport& report) {
  const UniqueFd entry(::openat(parent, name, O_PATH | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW)));
  if (entry.get() < 0) {
    if (errno != ENOENT) report.failures.push_back(tree_failure(path, errno));  // ENOENT: gone
    return;
  }
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) {
    report.failures.push_back(tree_failure(path, errno));
    return;
  }
  const auto wanted = private_mode(st.st_mode);
  if (wanted && (st.st_mode & 07777) != *wanted) {
    if (const int err = change_mode(entry.get(), *wanted); err != 0) {
      report.failures.push_back(tree_failure(path, err));
    } else {
      ++report.tightened;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    if (is_root) report.failures.push_back(tree_failure(path, ENOTDIR));
    return;
  }
  // Changed before it is listed, so a folder the owner could not read opens.
  const int listing = ::openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    if (errno != EACCES && errno != ENOENT) report.failures.push_back(tree_failure(path, errno));
    return;
  }
  DIR* folder = ::fdopendir(listing);
  if (folder == nullptr) {
    report.failures.push_back(tree_failure(path, errno));
    ::close(listing);
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* child = ::readdir(folder);
    if (child == nullptr) {
      if (errno != 0) report.failures.push_back(tree_failure(path, errno));
      break;
    }
    const std::string_view child_name(child->d_name);
    if (child_name == "." || child_name == "..") continue;
    tighten_entry(::dirfd(folder), child->d_name, path / child_name, false, report);
  }
  ::closedir(folder);
}

}  // namespace

PrivateTreeReport tighten_private_tree(const std::filesystem::path& root) {
  PrivateTreeReport report;
  // The root may be a link the user made to another disk: its folder is the tree.
  tighten_entry(AT_FDCWD, root.c_str(), root, true, report);
  return report;
}

std::expected<std::filesystem::path, std::string> ensure_app_data_dir() {
  auto dir = app_data_dir();
  if (!dir) return dir;
  if (auto made = create_private_dir(*dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<std::filesystem::path, std::string> log_dir() {
  auto dir = app_data_dir();
  if (!dir) return dir;
  return *dir / "logs";
}

std::expected<std::filesystem::path, std::string> ensure_log_dir() {
  auto dir = ensure_app_data_dir();
  if (!dir) return dir;
  auto logs = *dir / "logs";
  if (auto made = create_private_dir(logs); !made) return std::unexpected(made.error());
  return logs;
}

std::optional<std::filesystem::path> find_on_path(std::string_view program,
                                                  std::string_view search_path) {
  std::size_t begin = 0;
  while (begin <= search_path.size()) {
    auto end = search_path.find(':', begin);
    if (end == std::string_view::npos) end = search_path.size();
    const std::filesystem::path dir(search_path.substr(begin, end - begin));
    begin = end + 1;
    if (dir.empty() || dir.is_relative()) continue;
    auto candidate = dir / program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  return find_on_path(program, path != nullptr ? std::string_view(path) : std::string_view());
}

}  // namespace parlix::paths
