#pragma once

#include <sys/stat.h>

#include <filesystem>

// File modes as tests check them.
namespace parlix::testing {

// The permission bits of `path` itself (a link is not followed); -1 when it cannot be read.
inline int mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Sets the process's umask for a test's life, so that the modes a test checks do not depend
// on the umask the tests were started with.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace parlix::testing
