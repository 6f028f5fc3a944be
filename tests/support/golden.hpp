#pragma once

// Compares a text with a golden file; PARLIX_UPDATE_GOLDEN=1 rewrites the file first, after a
// deliberate change. A failure names the first line that differs, since whole texts are too long
// to read in a failure.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace parlix::testing {

inline void expect_golden(const std::filesystem::path& path, const std::string& actual) {
  if (const char* update = std::getenv("PARLIX_UPDATE_GOLDEN"); update && *update == '1') {
    write_file(path, actual);
  }
  const std::string expected = read_file(path);
  if (actual == expected) return;
  std::size_t line = 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i < std::min(actual.size(), expected.size()) && actual[i] == expected[i];
       ++i) {
    if (actual[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  const auto line_of = [&](const std::string& text) {
    return start < text.size() ? text.substr(start, text.find('\n', start) - start) : "";
  };
  ADD_FAILURE() << path << " differs at line " << line << "\n  actual:   " << line_of(actual)
                << "\n  expected: " << line_of(expected);
}

}  // namespace parlix::testing
