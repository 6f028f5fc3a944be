// The health snapshot through the registered command. It runs in the commands' test program:
// the command table links every subsystem, which the health folder's own program need not load.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "health/health.hpp"
#include "health/test_fixture.hpp"
#include "platform/shell/invoke.hpp"
#include "runtime/runtime.hpp"

namespace parlix::health {
namespace health_command_test {

using health_test_support::Health;

// What the front end gets from the registered command.
class HealthCommand : public Health {
 protected:
  std::string call(std::string command) {
    struct Responder : shell::Responder {
      void respond(shell::Answer a) override { answer = std::move(a); }
      std::optional<shell::Answer> answer;
    };
    auto responder = std::make_shared<Responder>();
    shell::Invocation invocation;
    invocation.command = std::move(command);
    invocation.payload = json::Value::object();
    invocation.window = "settings";
    invocation.responder = responder;
    commands::Dispatcher dispatcher(commands::build_command_table(), runtime_, &state_);
    EXPECT_TRUE(dispatcher.dispatch_command(invocation));
    if (!responder->answer) return "no answer";
    if (const auto* ok = std::get_if<shell::AnswerJson>(&*responder->answer)) return ok->text;
    return "error " + std::get<shell::AnswerError>(*responder->answer).value.get<std::string>();
  }

  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 1}};
};

TEST_F(HealthCommand, AnswersTheSnapshotOrTheLockError) {
  set_hotkey_status(emitter_, state_, "recording", HotkeyStatus{HotkeyRegistered{}});
  EXPECT_EQ(
      call("get_health_snapshot"),
      R"({"hotkeys":{"recording":{"status":"registered"}},"statsCorruption":null,"settingsRecovery":[]})");
  poison();
  EXPECT_EQ(call("get_health_snapshot"), "error State lock failed: недоступно health snapshot");
  EXPECT_EQ(call("get_required_permissions"),
            R"(["microphone","accessibility","inputMonitoring"])");
}

}  // namespace health_command_test
}  // namespace parlix::health
