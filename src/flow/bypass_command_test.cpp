// The record bar's unprocessed insert as the front end calls it: through the command table, on
// a real flow controller, delivering into the platform and clipboard doubles.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "commands/testing/recording_call.hpp"
#include "flow/session.hpp"
#include "flow/testing/drive_fixture.hpp"
#include "scenario_runner/test_support.hpp"

namespace parlix::flow {
namespace bypass_command_test {

class UnprocessedInsertCommand : public testing::DriveFlow {
 protected:
  // No task outlives the calls it answers.
  ~UnprocessedInsertCommand() override { runtime_.shutdown(); }

  std::string insert(std::uint64_t session_id) {
    calls_.push_back(commands::testing::make_call("insert_transcription_without_processing",
                                                  json::Value{{"sessionId", session_id}}, "main",
                                                  &app_));
    auto& call = *calls_.back();
    EXPECT_TRUE(dispatcher_.dispatch_command(call.invocation));
    return commands::testing::show(call.responder->wait());
  }

  std::vector<std::unique_ptr<commands::testing::Call>> calls_;
  commands::Dispatcher dispatcher_{commands::build_command_table(), runtime_, &state_};
};

TEST_F(UnprocessedInsertCommand, AnswersTheFlowViewOrNamesTheSessionsItExpected) {
  EXPECT_EQ(insert(7),
            "error Flow session is no longer active for insert_transcription_without_processing: "
            "expected #7, but no active session remains");

  const std::uint64_t id = running_step("сырой текст");
  EXPECT_EQ(insert(id + 1),
            "error Flow session is no longer active for insert_transcription_without_processing: "
            "expected #" +
                std::to_string(id + 1) + ", active #" + std::to_string(id));
  EXPECT_TRUE(output_->written().empty());

  const std::string answer = insert(id);
  EXPECT_THAT(answer, ::testing::StartsWith("ok {"));
  EXPECT_EQ(output_->written(), std::vector<std::string>{"сырой текст"});
  EXPECT_FALSE(session_active());
  EXPECT_EQ(notifications().size(), 1U);

  // The session has ended: the same id is now the no-session text.
  EXPECT_THAT(insert(id), ::testing::HasSubstr("but no active session remains"));
}

}  // namespace bypass_command_test
}  // namespace parlix::flow
