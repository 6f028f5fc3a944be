#pragma once

#include <filesystem>
#include <string>

namespace parlix::testing {

// A fresh directory under the system temporary directory, removed with everything in it
// when the fixture goes away.
class TempDir {
 public:
  TempDir();
  // Under `parent` instead.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Whole content of a file, or the empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace parlix::testing
