/*
 * Compares the speech status as exact JSON text, first by calling the status function and then
 * through the command dispatcher. One test runs a supervisor on a fake worker program, preloads a
 * model and kills the process, to tell the fields that follow the process from those that outlive
 * it. The dispatcher test passes in an Answer, which keeps the reply under a mutex until the test
 * thread collects it.
 */
#include "stt/status.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/dispatch.hpp"
#include "parlix_test_paths.hpp"
#include "platform/shell/invoke.hpp"
#include "runtime/runtime.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/testing/fixture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::stt {
namespace status_test {

using namespace std::chrono_literals;

std::string status_json(app_state::AppState& state) {
  return *json::dump_compact(health::to_json(get_stt_status_cmd(state)));
}

class Answer : public shell::Responder {
 public:
  void respond(shell::Answer answer) override {
    std::lock_guard lock(mutex_);
    // The first answer stays; a later one is dropped.
    if (!answer_) answer_ = std::move(answer);
    ready_.notify_all();
  }
  std::string text() {
    std::unique_lock lock(mutex_);
    // The condition also covers an answer that came before the wait began. After ten seconds the
    // text becomes "no answer", so a lost reply fails the comparison instead of hanging the test.
    ready_.wait_for(lock, 10s, [&] { return answer_.has_value(); });
    if (!answer_) return "no answer";
    if (const auto* ok = std::get_if<shell::AnswerJson>(&*answer_)) return ok->text;
    return "error";
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<shell::Answer> answer_;
};

TEST(SttStatus, WithoutAWorkerReportTheEngineIsCrispAsrWithNoDevice) {
  app_state::AppState state;
  EXPECT_EQ(status_json(state), R"({"loaded":false,"sttEngineVersion":"CrispASR","device":null})");
  // Forces the branch for a null supervisor, which must give the same text as the state just
  // constructed.
  state.supervisor.reset();
  EXPECT_EQ(status_json(state), R"({"loaded":false,"sttEngineVersion":"CrispASR","device":null})");
}

TEST(SttStatus, FollowsTheLoadedModelAndTheWorkersLastReport) {
  const parlix::testing::TempDir dir;
  // Set before the supervisor exists. Locals go in reverse order, so `state` is destroyed before
  // this override and the directory it names.
  const supervisor::testing::ScopedEnv tmpdir("TMPDIR", dir.path().string());
  app_state::AppState state;
  supervisor::SupervisorOptions options;
  options.worker_executable = PARLIX_FAKE_VOICE_WORKER_BIN;
  state.supervisor = supervisor::VoiceWorkerSupervisor::create(options);
  msg::PreloadRequest config;
  config.model_path = "/models/fake";
  ASSERT_TRUE(state.supervisor->preload(config).has_value());
  EXPECT_EQ(status_json(state),
            R"({"loaded":true,"sttEngineVersion":"CrispASR ca-0.8.49.1","device":"cpu"})");
  // Without a worker nothing is loaded; the last report still names the engine.
  state.supervisor->kill_process();
  EXPECT_EQ(status_json(state),
            R"({"loaded":false,"sttEngineVersion":"CrispASR ca-0.8.49.1","device":"cpu"})");
}

TEST(SttStatus, IsTheAnswerOfItsCommand) {
  commands::CommandTable table;
  register_commands(table);
  // The table's names and form are checked first because the table is moved into the dispatcher
  // below.
  EXPECT_THAT(table.names(), ::testing::ElementsAre("get_stt_status_cmd"));
  EXPECT_EQ(table.form_of("get_stt_status_cmd"), commands::Form::Sync);

  runtime::Runtime runtime{runtime::RuntimeOptions{.workers = 1}};
  app_state::AppState state;
  // Declared after the runtime and the state it is given, so it is destroyed before them.
  commands::Dispatcher dispatcher(std::move(table), runtime, &state);
  auto answer = std::make_shared<Answer>();
  shell::Invocation call;
  call.command = "get_stt_status_cmd";
  call.payload = json::Value::object();
  call.window = "settings";
  call.responder = answer;
  ASSERT_TRUE(dispatcher.dispatch_command(call));
  EXPECT_EQ(answer->text(), R"({"loaded":false,"sttEngineVersion":"CrispASR","device":null})");
}

}  // namespace status_test
}  // namespace parlix::stt
