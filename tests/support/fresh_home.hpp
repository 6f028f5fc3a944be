#pragma once

// A fresh home for a program started by a test: its own home, data, config, cache and runtime
// folders, as a new user's session would have them.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace parlix::testing {

// Makes "home", "data", "config", "cache" and "runtime" below `root` and points HOME and the
// XDG variables of this process, and so of every program it starts, at them. The runtime folder
// is the user's alone, as the XDG rules require.
inline void use_fresh_home(const std::filesystem::path& root) {
  for (const auto* dir : {"home", "data", "config", "cache", "runtime"}) {
    std::filesystem::create_directories(root / dir);
  }
  ::chmod((root / "runtime").c_str(), 0700);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
}

// How often `needle` stands in `text` (a log, for instance).
inline std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace parlix::testing
