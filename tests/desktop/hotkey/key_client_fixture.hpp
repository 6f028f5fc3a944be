#pragma once

// A private X server with the key-reporting window of this folder: keys are typed with xdotool
// (an independent XTest client, as a user's keyboard is seen), and the window, which has the
// focus, writes one line per key event that reached it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parlix_test_paths.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace parlix::testing {

class KeyClientTest : public ::testing::Test {
 protected:
  void start_x(XSession::Options options) {
    session_ = std::make_unique<XSession>(std::move(options));
    ASSERT_TRUE(session_->ok()) << session_->error();
  }

  void start_key_client() {
    output_ = dir_.path() / "keys.txt";
    client_ = start_program({PARLIX_KEY_CLIENT, output_.string()});
    ASSERT_GT(client_, 0);
    ASSERT_TRUE(eventually([&] { return count("ready") == 1; }))
        << "the key client never got ready";
  }

  void stop_key_client_and_x() {
    stop_program(client_);
    client_ = -1;
    session_.reset();
  }

  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(run_program(args), 0);
  }

  // What reached the window, one line per key event.
  std::vector<std::string> lines() const {
    std::ifstream in(output_);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  int count(std::string_view line) const {
    const auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }

  // Everything typed before has reached the window once it reports an "x" typed after it.
  void client_settle() {
    const int before = count("release x");
    xdotool({"key", "x"});
    ASSERT_TRUE(eventually([&] { return count("release x") == before + 1; }));
  }

  TempDir dir_;
  std::unique_ptr<XSession> session_;
  std::filesystem::path output_;
  pid_t client_ = -1;
};

}  // namespace parlix::testing
