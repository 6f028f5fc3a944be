// Copying a history entry's texts with the real clipboard adapter on a real X server: what
// another program (xclip) pastes is what the entry holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "history/test_entries.hpp"
#include "history_commands/copy.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace parlix::history_copy_desktop_test {

using history_commands::CopyTarget;
using parlix::testing::read_file;
using parlix::testing::run_program;

class HistoryCopyOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<parlix::testing::XSession>();
    ASSERT_TRUE(session_->ok()) << session_->error();
  }

  // The clipboard's text as xclip reads it, byte for byte.
  std::string xclip_out() {
    const auto file = dir_ / "out.txt";
    std::filesystem::remove(file);
    EXPECT_EQ(
        run_program(
            {"sh", "-c", "xclip -selection clipboard -t UTF8_STRING -o > '" + file.string() + "'"}),
        0);
    return read_file(file);
  }

  parlix::testing::TempDir dir_;
  std::unique_ptr<parlix::testing::XSession> session_;
};

TEST_F(HistoryCopyOnX, AnotherProgramPastesTheCopiedTexts) {
  const auto entry = history::testing::full_entry();
  struct Case {
    CopyTarget target;
    std::string pasted;
  };
  for (const auto& [target, pasted] : {
           Case{{CopyTarget::Kind::Run, "u1"}, "Hello, world 20"},
           Case{{CopyTarget::Kind::Recognition, "r1"}, "Привет, мир 20"},
           Case{{CopyTarget::Kind::Diagnostics, ""}, history_commands::diagnostics_text(entry)},
       }) {
    const auto copied = history_commands::copy_entry_to_clipboard(entry, target);
    ASSERT_TRUE(copied.has_value()) << copied.error();
    EXPECT_EQ(xclip_out(), pasted);
  }
}

}  // namespace parlix::history_copy_desktop_test
