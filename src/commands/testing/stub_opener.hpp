#pragma once

// A stub xdg-open first on PATH for the folder commands' tests: it appends each argument, one
// a line, to a file and exits with the status it is given. PATH is put back when it goes.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace parlix::commands::testing {

class StubOpener {
 public:
  explicit StubOpener(const std::filesystem::path& dir)
      : bin_(dir / "bin"), record_(dir / "opened") {
    std::filesystem::create_directories(bin_);
    if (const char* path = std::getenv("PATH")) previous_path_ = path;
    ::setenv("PATH", (bin_.string() + ":" + previous_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~StubOpener() {
    if (previous_path_) {
      ::setenv("PATH", previous_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  StubOpener(const StubOpener&) = delete;
  StubOpener& operator=(const StubOpener&) = delete;

  // From now on the stub exits with `status`.
  void exit_with(int status) const {
    parlix::testing::write_file(bin_ / "xdg-open",
                                "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; "
                                "done >> '" +
                                    record_.string() + "'\nexit " + std::to_string(status) + "\n");
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
  }
  // Every argument received so far, each followed by a line feed.
  std::string opened() const {
    return std::filesystem::exists(record_) ? parlix::testing::read_file(record_) : "";
  }

 private:
  std::filesystem::path bin_;
  std::filesystem::path record_;
  std::optional<std::string> previous_path_;
};

}  // namespace parlix::commands::testing
