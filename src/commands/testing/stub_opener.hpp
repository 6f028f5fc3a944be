#pragma once

// A stub xdg-open first on PATH for the folder commands' tests: it appends each argument, one
// a line, to a file and exits with the status it is given, or stays running as a file manager
// that keeps its opener may. PATH is put back and a stub still running is ended when it goes.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/eventually.hpp"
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
    if (const auto running = hanging_pid()) ::kill(*running, SIGKILL);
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
  // From now on the stub records its arguments and its process id, then sleeps.
  void hang() const {
    parlix::testing::write_file(bin_ / "xdg-open",
                                "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> '" +
                                    record_.string() + "'\necho $$ > '" + pid_file().string() +
                                    ".tmp'\nmv '" + pid_file().string() + ".tmp' '" +
                                    pid_file().string() + "'\nexec sleep 300\n");
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
  }
  // The hanging stub's process id once it has started (waits up to 20 s), else none.
  std::optional<pid_t> wait_for_hanging() const {
    parlix::testing::eventually([&] { return hanging_pid().has_value(); });
    return hanging_pid();
  }
  // The record once it reads `expected` (the stub runs on its own), or as it is after 20 s.
  std::string opened_as(const std::string& expected) const {
    parlix::testing::eventually([&] { return opened() == expected; });
    return opened();
  }
  // Every argument received so far, each followed by a line feed.
  std::string opened() const {
    return std::filesystem::exists(record_) ? parlix::testing::read_file(record_) : "";
  }

 private:
  std::filesystem::path pid_file() const { return record_.string() + ".pid"; }
  std::optional<pid_t> hanging_pid() const {
    if (!std::filesystem::exists(pid_file())) return std::nullopt;
    return static_cast<pid_t>(std::stol(parlix::testing::read_file(pid_file())));
  }

  std::filesystem::path bin_;
  std::filesystem::path record_;
  std::optional<std::string> previous_path_;
};

}  // namespace parlix::commands::testing
