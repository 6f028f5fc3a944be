// The settings screen's local-engine check, through its command row, against the test server.
#include "local_engine/verify.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "commands/testing/recording_call.hpp"
#include "error.hpp"
#include "local_engine/local_engine.hpp"
#include "local_engine/testing/engine_harness.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace parlix::local_engine {
namespace verify_test {

using parlix::testing::eventually;
using parlix::testing::LogCapture;
using testing::EngineHarness;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Drives the command through a real dispatcher and runtime, with the harness supplying the app,
// the state, the settings and the test server. Only "model-a" is installed, so another name makes
// the start fail. `runtime_` is declared after `h_` and is therefore destroyed first, while the
// state that points to it still exists.
class VerifyLocalEngine : public ::testing::Test {
 protected:
  VerifyLocalEngine() {
    h_.install_model("model-a");
    h_.state.runtime = &runtime_;
  }
  // Runs before any member is destroyed, so the runtime is shut down while the harness its tasks
  // may use is still whole.
  ~VerifyLocalEngine() override { runtime_.shutdown(); }

  // The command as the front end calls it: the answer shown as "ok <json>" or "error <text>".
  std::string run() {
    // Built anew for each call, since the dispatcher takes the table by move; engine and settings
    // persist in `h_` between calls.
    commands::CommandTable table;
    register_commands(table);
    commands::Dispatcher dispatcher(std::move(table), runtime_, &h_.state);
    auto call = commands::testing::make_call("verify_local_engine_cmd", json::Value::object(),
                                             "settings", &h_.app);
    EXPECT_TRUE(dispatcher.dispatch_command(call->invocation));
    return commands::testing::show(call->responder->wait());
  }

  EngineHarness h_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
};

// An unset model and an empty one must give the same error, and the empty start list shows that
// the command returned before asking the engine for a server.
TEST_F(VerifyLocalEngine, WithoutALocalModelNothingIsStarted) {
  for (const std::optional<std::string>& model :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    h_.settings_with(model);
    EXPECT_EQ(run(), "error " + error::err_structured("engine.model_missing",
                                                      "No local engine model is selected"));
  }
  EXPECT_THAT(h_.starts(), IsEmpty());
}

TEST_F(VerifyLocalEngine, ASuccessfulCheckAnswersTheModelAndUnloadsWhenIdle) {
  // 6144 is the context size, expected again in the server's start arguments below; 0 is the idle
  // time in seconds.
  h_.settings_with("model-a", 6144, 0);
  EXPECT_EQ(run(), "ok \"model-a\"");
  ASSERT_THAT(h_.starts(), SizeIs(1));
  EXPECT_EQ(h_.starts().front().ctx, "6144");
  // The command appends only "/models", so this path also shows that the engine's base URL ends in
  // "/v1".
  EXPECT_TRUE(std::ranges::any_of(h_.requests(), [](const auto& r) {
    return r.method == "GET" && r.path == "/v1/models" && r.authorised;
  }));
  // Idle time 0 and no dictation: the server goes right after the check.
  EXPECT_TRUE(eventually([&] { return h_.count_lines("sigterm") == 1; }));
  // Polled because the unload runs on the runtime and may finish after the command has answered.
  EXPECT_TRUE(eventually([&] { return h_.engine->status() == EngineStatus::Stopped; }));
}

TEST_F(VerifyLocalEngine, ARefusedModelListIsReportedWithItsStatus) {
  h_.script("refuse_models=1\n");
  // An unload is scheduled after a refused request too; 3600 seconds keep it from falling due
  // before the status is read below.
  h_.settings_with("model-a", 4096, 3600);
  EXPECT_EQ(run(),
            "error " + error::err_structured("engine.not_ready",
                                             "Local engine answered with HTTP 401 Unauthorized"));
  // The server stays for the idle time.
  EXPECT_EQ(h_.engine->status(), EngineStatus::Ready);
}

// The error code is the same as for an empty selection, so the text is what shows that this one
// came from the engine's start.
TEST_F(VerifyLocalEngine, AStartFailureIsReturnedUnchanged) {
  h_.settings_with("model-b");
  EXPECT_EQ(run(), "error " + error::err_structured("engine.model_missing",
                                                    "Model 'model-b' is not installed"));
}

TEST_F(VerifyLocalEngine, DuringADictationNoUnloadIsScheduled) {
  {
    // The inner scope releases the controller before `run()`, because the command locks it itself
    // to look for an active session.
    auto flow = h_.state.flow_controller.lock();
    ASSERT_TRUE(flow);
    ASSERT_TRUE((*flow)->start_session({}, flow::FlowPhase::ScenarioRunning, std::nullopt));
  }
  // With an idle time of 0, an unload scheduled by mistake would be due at once rather than go
  // unnoticed.
  h_.settings_with("model-a", 4096, 0);
  const LogCapture logs;
  EXPECT_EQ(run(), "ok \"model-a\"");
  // Must be checked before the second run, which writes this very line into the same capture.
  EXPECT_FALSE(logs.has("local-engine: unload scheduled"));
  EXPECT_EQ(h_.engine->status(), EngineStatus::Ready);
  {
    auto flow = h_.state.flow_controller.lock();
    ASSERT_TRUE(flow);
    (*flow)->clear_session();
  }
  // The same settings with the session cleared: the active dictation alone decided whether the
  // unload was scheduled.
  EXPECT_EQ(run(), "ok \"model-a\"");
  EXPECT_TRUE(logs.has("local-engine: unload scheduled after 0 s"));
  EXPECT_TRUE(eventually([&] { return h_.engine->status() == EngineStatus::Stopped; }));
}

}  // namespace verify_test
}  // namespace parlix::local_engine
