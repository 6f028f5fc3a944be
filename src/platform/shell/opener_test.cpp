/*
 * Runs the opener functions against a real script in a temporary directory and reads back the
 * arguments it received. Since the functions return before the program ends, the tests poll for
 * the script's output file. Refused input is checked by the error text and, for an address, by the
 * absence of that file.
 */
#include "platform/shell/opener.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace parlix::shell {
namespace opener_test {

// A stand-in for xdg-open that writes its arguments, one per line, to a file.
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_ / "fake-open";
    // The script writes to a temporary name and renames it at the end, so a poll that finds the
    // output file reads it complete.
    parlix::testing::write_file(
        program_,
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.out.tmp\"\n"
        "mv \"$0.out.tmp\" \"$0.out\"\n");
    chmod(program_.c_str(), 0755);
  }

  std::string wait_for_output() {
    const auto out = program_.string() + ".out";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(out)) return parlix::testing::read_file(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "<no output>";
  }

  parlix::testing::TempDir dir_;
  std::filesystem::path program_;
};

TEST_F(FakeOpener, ReceivesTheAddressAsItsOnlyArgumentWithoutAShell) {
  // A shell would expand the substitutions and split at the semicolon; the script must get the
  // text unchanged as one argument.
  const std::string url = "https://example.test/a?b=$(touch${IFS}pwned)&c=`id`;d";
  ASSERT_TRUE(open_url_with(program_.string(), url));
  EXPECT_EQ(wait_for_output(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
}

TEST_F(FakeOpener, IsNeverStartedForAnAddressThatIsNotHttps) {
  auto refused = open_url_with(program_.string(), "file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("only https:// addresses are opened"), std::string::npos);
  // Gives a wrongly started script time to write its output before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(program_.string() + ".out"));
}

TEST_F(FakeOpener, AFolderOpenerGetsOnlyAnAbsolutePath) {
  EXPECT_EQ(open_folder_with(program_.string(), "relative/dir", "test").error(),
            "not an absolute path: relative/dir");
  ASSERT_TRUE(open_folder_with(program_.string(), dir_.path(), "test"));
  EXPECT_EQ(wait_for_output(), dir_.path().string() + "\n");
}

TEST(ProgramStart, FailsClearlyWhenTheProgramIsMissing) {
  auto started = spawn_detached({"/nonexistent/parlix-opener"});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("cannot start /nonexistent/parlix-opener"), std::string::npos);
  // An empty argument list is an error too, not a start.
  EXPECT_FALSE(spawn_detached({}));
}

}  // namespace opener_test
}  // namespace parlix::shell
