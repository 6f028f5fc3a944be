// Copying a history entry's texts with the real clipboard adapter on a real X server, directly
// and through the history_copy command: what another program (xclip) pastes is what the entry
// holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "history/test_entries.hpp"
#include "history_commands/copy.hpp"
#include "history_commands/test_commands.hpp"
#include "runtime/runtime.hpp"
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

// The command itself, with the entry read from a real owner over a temporary store.
class HistoryCopyCommandOnX : public HistoryCopyOnX {
 protected:
  void SetUp() override {
    HistoryCopyOnX::SetUp();
    state_.runtime = &runtime_;
  }
  void TearDown() override {
    runtime_.shutdown();
    history_.stop();
  }

  app_state::AppState state_;
  history_commands::testing::SeededHistory history_{state_, dir_.path() / "history"};
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  history_commands::testing::CommandCaller caller_{runtime_, state_, nullptr};
};

TEST_F(HistoryCopyCommandOnX, TheDiagnosticsOfAnEntryAreItsEightLines) {
  // One recognition and one run.
  const auto entry = history::testing::full_entry();
  history_.seed(entry, std::vector<float>(800, 0.1f));
  history_.start();
  EXPECT_EQ(caller_.run("history_copy",
                        {{"entryId", entry.id.text()}, {"target", {{"kind", "diagnostics"}}}}),
            "ok null");
  const std::string pasted = xclip_out();
  EXPECT_EQ(std::count(pasted.begin(), pasted.end(), '\n'), 8);
  EXPECT_EQ(pasted, history_commands::diagnostics_text(history_.handle().entry(entry.id)->entry));
  EXPECT_EQ(caller_.run("history_copy", {{"entryId", entry.id.text()},
                                         {"target", {{"kind", "rawRecognition"}, {"id", "r1"}}}}),
            "ok null");
  EXPECT_EQ(xclip_out(), "привет мир двадцать");
}

}  // namespace parlix::history_copy_desktop_test
