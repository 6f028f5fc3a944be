#pragma once

// Starts and reads the receiving application of the text-output tests (`parlix-text-fixture`,
// see support/text_fixture.cpp) under the current X session: a GTK text view that has the
// focus, whose text and key presses the test reads from files.

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "parlix_test_paths.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace parlix::testing {

class TextFixture {
 public:
  struct Options {
    std::string text;
    // Characters selected once focused (0-based, end exclusive); start == end selects nothing.
    int select_start = 0;
    int select_end = 0;
    // The WM_CLASS program name, to stand in for another program ("kitty", "xterm").
    std::string program_class;
    std::string app_id;
  };

  TextFixture() = default;
  TextFixture(const TextFixture&) = delete;
  TextFixture& operator=(const TextFixture&) = delete;
  ~TextFixture() { stop(); }

  // Starts it and waits until it has the focus and announced itself; false when it never did.
  bool start(const Options& options) {
    std::vector<std::string> argv = {
        PARLIX_TEXT_FIXTURE,  "--text",    options.text,      "--text-file",
        text_file().string(), "--key-log", key_log().string()};
    if (options.select_end > options.select_start) {
      argv.insert(argv.end(), {"--select", std::to_string(options.select_start),
                               std::to_string(options.select_end)});
    }
    if (!options.program_class.empty()) argv.insert(argv.end(), {"--class", options.program_class});
    if (!options.app_id.empty()) argv.insert(argv.end(), {"--app-id", options.app_id});
    pid_ = start_program(argv);
    if (pid_ <= 0) return false;
    return eventually([&] { return ready(); });
  }

  void stop() {
    if (pid_ > 0) stop_program(pid_);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

  // The view's whole text as last written.
  std::string text() const { return read_file(text_file()); }

  // Waits until the text is `expected`; false when it never became that.
  bool wait_for_text(std::string_view expected) const {
    return eventually([&] { return text() == expected; });
  }

  // The key log, one entry per line ("ready <pid>", "press ctrl+v", "focus out", …).
  std::vector<std::string> log() const {
    std::ifstream in(key_log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Key presses only, without the "press " prefix.
  std::vector<std::string> presses() const {
    std::vector<std::string> keys;
    for (const auto& line : log()) {
      if (line.rfind("press ", 0) == 0) keys.push_back(line.substr(6));
    }
    return keys;
  }

  bool pressed(std::string_view key) const {
    const auto keys = presses();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  std::filesystem::path text_file() const { return dir_ / "text.txt"; }
  std::filesystem::path key_log() const { return dir_ / "keys.log"; }

  bool ready() const {
    const std::string line = "ready " + std::to_string(pid_);
    const auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace parlix::testing
