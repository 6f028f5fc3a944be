/*
 * Checks the two halves of the owner call: the mapping of owner errors to JSON texts, and the way
 * `call` runs an operation on the runtime and reports its outcome. The outcomes covered are an
 * owner that was never started, an operation that throws, a started owner that answers with a
 * value or an error, and a state without a runtime. Expected errors are compared as literal JSON,
 * so key order and spacing count as well.
 */
#include "history_commands/owner_call.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "history/test_entries.hpp"
#include "history/test_owner.hpp"
#include "support/temp_dir.hpp"

namespace parlix::history_commands {
namespace owner_call_test {

using history::HistoryError;
using history::HistoryHandle;

// Both Io rows matter: a count of 0 must still produce params, and the count must be text, not a
// JSON number. Unavailable has the same code as Io but no params.
TEST(HistoryErrorMapping, EveryOwnerErrorBecomesItsStructuredError) {
  struct Case {
    HistoryError error;
    std::string text;
  };
  for (
      const auto& [error, text] : {
          Case{HistoryError::Disabled(),
               R"({"code":"history.disabled","fallback":"History is disabled"})"},
          Case{HistoryError::NotFound(),
               R"({"code":"history.not_found","fallback":"History entry not found"})"},
          Case{HistoryError::AudioMissing(),
               R"({"code":"history.audio_missing","fallback":"History audio not found"})"},
          Case{
              HistoryError::AudioFormat(),
              R"({"code":"history.audio_format","fallback":"History audio format is not supported"})"},
          Case{
              HistoryError::Io(3),
              R"({"code":"history.io","params":{"count":"3"},"fallback":"History storage failure"})"},
          Case{
              HistoryError::Io(0),
              R"({"code":"history.io","params":{"count":"0"},"fallback":"History storage failure"})"},
          Case{HistoryError::Unavailable(),
               R"({"code":"history.io","fallback":"History is unavailable"})"},
      }) {
    EXPECT_EQ(to_ipc(error), text);
  }
}

// `runtime_` is declared before `state_`, so it is destroyed after it and the pointer held in the
// state stays valid for as long as the state exists.
class HistoryOwnerCall : public ::testing::Test {
 protected:
  HistoryOwnerCall() { state_.runtime = &runtime_; }

  runtime::Runtime runtime_;
  app_state::AppState state_;
};

TEST_F(HistoryOwnerCall, AnOwnerThatIsNotThereIsUnavailable) {
  // The state's handle was never started, as without a data directory.
  const auto status = call(state_, [](const HistoryHandle& h) { return h.status(); });
  EXPECT_EQ(status.error(), R"({"code":"history.io","fallback":"History is unavailable"})");
}

TEST_F(HistoryOwnerCall, ATaskThatThrowsIsATaskFailure) {
  // The return type has to be spelled out: the body only throws, so it would be deduced as void,
  // which has no value_type for `call` to use.
  const auto thrown = call(state_, [](const HistoryHandle&) -> history::HistoryResult<int> {
    throw std::runtime_error("owner call broke");
  });
  EXPECT_EQ(thrown.error(),
            R"({"code":"history.io","fallback":"History task failed: owner call broke"})");
}

TEST_F(HistoryOwnerCall, RunsOnABlockingThreadAndHandsOnValueAndOwnerError) {
  parlix::testing::TempDir dir;
  history::testing::RunningOwner owner;
  const history::HistoryPolicy policy{
      .enabled = true, .mode = settings::HistoryMode::TextAndVoice, .retention_days = 30};
  // The owner must be started before the calls below; without this they would end as in the
  // unavailable case.
  owner.handle.start(dir / "history", policy.word(), {}, owner.options());
  const auto caller = std::this_thread::get_id();
  // Written by the task and read here without a lock. That works because `call` joins the task
  // before it returns, which also keeps the captured reference valid.
  std::thread::id ran_on;
  const auto status = call(runtime_, owner.handle, [&](const HistoryHandle& h) {
    ran_on = std::this_thread::get_id();
    return h.status();
  });
  // Stops the test on an error, since `status` is dereferenced next.
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->indexReady);
  EXPECT_NE(ran_on, caller);

  // Nothing was stored in the new directory, so deleting a well-formed id must bring back the
  // owner's own error through to_ipc.
  const auto deleted = call(runtime_, owner.handle, [](const HistoryHandle& h) {
    return h.delete_entry(history::testing::test_id());
  });
  EXPECT_EQ(deleted.error(),
            R"({"code":"history.not_found","fallback":"History entry not found"})");
}

TEST_F(HistoryOwnerCall, WithoutARuntimeNothingRuns) {
  // Undoes what the fixture's constructor set, so `call` returns before it takes the handle or
  // spawns a task.
  state_.runtime = nullptr;
  bool ran = false;
  const auto status = call(state_, [&](const HistoryHandle& h) {
    ran = true;
    return h.status();
  });
  EXPECT_FALSE(ran);
  // Compares the start of the text only, which leaves the wording of the reason free to change.
  EXPECT_TRUE(
      status.error().starts_with(R"({"code":"history.io","fallback":"History task failed: )"))
      << status.error();
}

}  // namespace owner_call_test
}  // namespace parlix::history_commands
