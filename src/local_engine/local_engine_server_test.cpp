// The engine against the test server as its real child: reuse, restarts, readiness, failed
// starts, the stderr drain, the idle unload, the quit, and a chat through the endpoint.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error.hpp"
#include "llm/client.hpp"
#include "local_engine/local_engine.hpp"
#include "local_engine/testing/engine_harness.hpp"
#include "operation.hpp"
#include "settings/settings.hpp"
#include "settings/views.hpp"
#include "settings_store/test_support.hpp"
#include "support/eventually.hpp"
#include "support/llm_peer.hpp"
#include "support/log_capture.hpp"

namespace parlix::local_engine {
namespace local_engine_server_test {

using parlix::testing::eventually;
using parlix::testing::LogCapture;
using testing::EngineHarness;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::process_exists;
using ::testing::SizeIs;

// The tests compare the whole error with this text, so a change of the code or of the prefix in
// the engine shows up in the three tests of failing starts.
std::string failed_to_start(std::string_view why) {
  return error::err_structured("engine.start_failed",
                               fmt::format("Local engine failed to start: {}", why));
}

// Each test gets a fixture of its own with just "model-a" installed, so asking for another model
// id takes the path for a missing model file.
class LocalEngineServer : public ::testing::Test {
 protected:
  LocalEngineServer() { h_.install_model("model-a"); }

  // GET under the endpoint's base with its token.
  std::uint16_t get(const Endpoint& endpoint, std::string_view path) {
    const llm::HttpsClient client(std::chrono::seconds(10), std::chrono::seconds(5));
    llm::HttpRequest request;
    request.url = endpoint.base_url + std::string(path);
    request.headers.push_back({"Authorization", "Bearer " + endpoint.token});
    const auto reply = client.send(request);
    // 0 stands for an exchange that brought no reply at all; it is no HTTP status, so a comparison
    // with 200 fails instead of reading an empty result.
    return reply ? reply->status : 0;
  }

  EngineHarness h_;
};

TEST_F(LocalEngineServer, TheSameModelAndSizeTwiceStartsOnceWithoutASecondHealthCheck) {
  const auto first = h_.engine->ensure_ready(h_.app, "model-a", 4096);
  ASSERT_TRUE(first) << first.error();
  const auto second = h_.engine->ensure_ready(h_.app, "model-a", 4096);
  ASSERT_TRUE(second) << second.error();
  // A start draws a new random token, so equal endpoints mean that the second call was answered by
  // the server of the first.
  EXPECT_EQ(*first, *second);
  ASSERT_THAT(h_.starts(), SizeIs(1));
  const auto start = h_.starts().front();
  EXPECT_EQ(first->base_url, fmt::format("http://127.0.0.1:{}/v1", start.port));
  EXPECT_THAT(first->token, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(start.alias, "model-a");
  EXPECT_EQ(start.ctx, "4096");
  // The server answers its first check, and the reuse sends none; a second request here would mean
  // that the reuse waited for readiness again.
  EXPECT_EQ(h_.health_requests(), 1u);
  for (const auto& request : h_.requests()) EXPECT_TRUE(request.authorised) << request.path;
  // The exact text matters because the orphan clean-up of the next start-up reads the pid and the
  // port back from this file.
  EXPECT_EQ(parlix::testing::read_file(h_.pid_file()),
            fmt::format("{} {}\n", start.pid, start.port));
  EXPECT_EQ(h_.engine->status(), EngineStatus::Ready);
  // The counter goes up for the reuse as well as for the start, which is what lets a pending idle
  // unload notice either one.
  EXPECT_EQ(h_.engine->use_generation(), 2u);
  EXPECT_EQ(get(*first, "/models"), 200);
}

TEST_F(LocalEngineServer, AnotherContextSizeStopsTheServerAndStartsANewOne) {
  const auto first = h_.engine->ensure_ready(h_.app, "model-a", 4096);
  ASSERT_TRUE(first) << first.error();
  // The clock starts after the first server is ready, so only the stop and the second start are
  // measured.
  const auto before = std::chrono::steady_clock::now();
  const auto second = h_.engine->ensure_ready(h_.app, "model-a", 8192);
  ASSERT_TRUE(second) << second.error();
  // The grace between SIGTERM and SIGKILL is waited in full even when the server exits at once, so
  // a restart can't take less than that second.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  const auto starts = h_.starts();
  ASSERT_THAT(starts, SizeIs(2));
  EXPECT_NE(starts[0].port, starts[1].port);
  EXPECT_EQ(starts[1].ctx, "8192");
  EXPECT_NE(first->token, second->token);
  EXPECT_NE(first->base_url, second->base_url);
  EXPECT_EQ(h_.count_lines("sigterm"), 1u);
  EXPECT_FALSE(process_exists(starts[0].pid));
  EXPECT_EQ(get(*second, "/models"), 200);
}

// The running server is stopped before the new model's file is looked for, so a request that fails
// still costs the old server. The caller is left with no engine, not with the wrong model.
TEST_F(LocalEngineServer, AModelThatIsNotInstalledStopsTheRunningServerFirst) {
  ASSERT_TRUE(h_.engine->ensure_ready(h_.app, "model-a", 4096));
  const auto pid = h_.starts().front().pid;
  EXPECT_EQ(h_.engine->ensure_ready(h_.app, "model-b", 4096),
            std::unexpected(
                error::err_structured("engine.model_missing", "Model 'model-b' is not installed")));
  EXPECT_EQ(h_.count_lines("sigterm"), 1u);
  EXPECT_FALSE(process_exists(pid));
  // An orderly stop removes the pid file; a start that fails by itself leaves it behind.
  EXPECT_FALSE(std::filesystem::exists(h_.pid_file()));
  EXPECT_EQ(h_.engine->status(), EngineStatus::Stopped);
  EXPECT_EQ(h_.engine->running(), std::nullopt);
}

TEST_F(LocalEngineServer, AServerStillLoadingBecomesReadyOnceHealthAnswers) {
  // For two seconds the server answers 503, which counts as "still loading" and not as a failed
  // attempt. With a poll every 250 ms that is roughly 2000 / 250 = 8 refused checks within a
  // single start.
  h_.script("health_503_ms=2000\n");
  const auto endpoint = h_.engine->ensure_ready(h_.app, "model-a", 4096);
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_THAT(h_.starts(), SizeIs(1));
  // Only a lower bound is checked, since the number of polls depends on the machine's timing.
  EXPECT_GT(h_.health_requests(), 1u);
  EXPECT_EQ(h_.engine->status(), EngineStatus::Ready);
}

TEST_F(LocalEngineServer, AServerThatExitsAtOnceFailsThreeAttempts) {
  // The script applies to every server started from here on, so all three attempts meet the same
  // early exit.
  h_.script("exit_at_start=1\n");
  const LogCapture logs;
  EXPECT_EQ(h_.engine->ensure_ready(h_.app, "model-a", 4096),
            std::unexpected(failed_to_start("engine process exited during startup")));
  EXPECT_THAT(h_.starts(), SizeIs(3));
  // Attempts are numbered from 1 in the log, and each failure gets its own line; the caller sees
  // only the error after the last one.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(logs.has(fmt::format(
        "local-engine: start attempt {} failed: engine process exited during startup", attempt)));
  }
  EXPECT_EQ(h_.engine->status(), EngineStatus::Stopped);
  // The last attempt's pid file stays until the next stop or start-up.
  EXPECT_TRUE(std::filesystem::exists(h_.pid_file()));
}

TEST_F(LocalEngineServer, AHealthCheckThatNeverAnswersTimesOut) {
  h_.script("hang=1\n");
  auto options = h_.options();
  // The deadline holds for one attempt, so three attempts take about 3 x 700 = 2100 ms plus the
  // stops. The request limit of 200 ms is below it, so a hung request ends early and several fit
  // into one attempt.
  options.health_deadline = std::chrono::milliseconds(700);
  options.health_request_timeout = std::chrono::milliseconds(200);
  h_.use_engine(std::move(options));
  EXPECT_EQ(h_.engine->ensure_ready(h_.app, "model-a", 4096),
            std::unexpected(failed_to_start("health wait timed out after 700 ms")));
  EXPECT_THAT(h_.starts(), SizeIs(3));
  // Every attempt has to remove its own process before the next one starts, or hung servers would
  // pile up with their models loaded.
  for (const auto& start : h_.starts()) EXPECT_FALSE(process_exists(start.pid));
}

TEST_F(LocalEngineServer, AFloodOfStderrIsLoggedOnceAndTheServerKeepsRunning) {
  // 300000 bytes are over four times the 65536 after which the engine logs its line, and more than
  // a Linux pipe holds by default. If nobody read the pipe, the server would block while writing.
  h_.script("stderr_flood=300000\n");
  const LogCapture logs;
  const auto endpoint = h_.engine->ensure_ready(h_.app, "model-a", 4096);
  ASSERT_TRUE(endpoint) << endpoint.error();
  // The pipe is drained on a thread of its own, so the line may appear only after the start has
  // returned.
  EXPECT_TRUE(eventually([&] { return logs.has("local-engine stderr exceeded"); }));
  EXPECT_EQ(logs.count("local-engine stderr exceeded 65536 bytes; dropping rest"), 1u);
  EXPECT_FALSE(h_.engine->child_exited());
  EXPECT_EQ(get(*endpoint, "/models"), 200);
}

TEST_F(LocalEngineServer, AServerThatDiedWhileReadyIsStartedAgain) {
  h_.script("crash_after_ready_ms=50\n");
  const auto first = h_.engine->ensure_ready(h_.app, "model-a", 4096);
  ASSERT_TRUE(first) << first.error();
  // The crash comes 50 ms after readiness. Without this wait the next call could still find the
  // process alive and reuse it.
  ASSERT_TRUE(eventually([&] { return h_.engine->child_exited(); }));
  EXPECT_EQ(h_.engine->running(), std::nullopt);
  // The script is cleared so that the second server doesn't crash as well before the last request
  // reaches it.
  h_.script("");
  const auto second = h_.engine->ensure_ready(h_.app, "model-a", 4096);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_THAT(h_.starts(), SizeIs(2));
  EXPECT_EQ(get(*second, "/models"), 200);
}

TEST_F(LocalEngineServer, AModelFileReplacedWhileTheServerRunsStartsItAgainAtTheNextUse) {
  LogCapture log("parlix_lib::local_engine", logging::Level::Info);
  const auto model = h_.llm_dir() / "model-a.gguf";
  struct Case {
    const char* name;
    // Changes the model file under the running server.
    std::function<void()> replace;
  };
  // The two cases change different things: the rename puts another file under the same path, while
  // the rewrite changes the length of the content, from 16 to 26 bytes.
  const Case cases[] = {
      {"renamed over, as a download installs it",
       [&] {
         parlix::testing::write_file(h_.llm_dir() / ".model-a.7.gguf.part", "GGUF new weights");
         std::filesystem::rename(h_.llm_dir() / ".model-a.7.gguf.part", model);
       }},
      {"rewritten in place with another length",
       [&] { parlix::testing::write_file(model, "GGUF newer weights, longer"); }},
  };
  auto previous = h_.engine->ensure_ready(h_.app, "model-a", 4096);
  ASSERT_TRUE(previous) << previous.error();
  std::size_t starts = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.replace();
    const auto next = h_.engine->ensure_ready(h_.app, "model-a", 4096);
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(*next, *previous);
    // The count is raised inside the check. In the first case it goes from 1 to 2, so the index
    // `starts - 2` below is 0, the server that was just replaced; in the second case it is 1.
    ASSERT_THAT(h_.starts(), SizeIs(++starts));
    EXPECT_FALSE(process_exists(h_.starts()[starts - 2].pid));
    // The file stays as it is now: the new server is reused.
    const auto again = h_.engine->ensure_ready(h_.app, "model-a", 4096);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *next);
    EXPECT_THAT(h_.starts(), SizeIs(starts));
    EXPECT_EQ(get(*next, "/models"), 200);
    // The next case must differ from the server started in this one, not from the very first.
    previous = next;
  }
  // One line for each replacement; the calls that reuse the new server must not report a change.
  EXPECT_EQ(log.count("model file of model=\"model-a\" changed since the server started"), 2u);
}

TEST_F(LocalEngineServer, AnotherListenerOnThePortNeverSeesTheToken) {
  parlix::testing::LlmPeer squatter({parlix::testing::PeerReply{}});
  auto options = h_.options();
  // Every attempt is given the squatter's port, so a retry can't escape to a free one.
  options.free_port = [port = squatter.port()]() -> std::expected<std::uint16_t, std::string> {
    return static_cast<std::uint16_t>(port);
  };
  options.health_deadline = std::chrono::milliseconds(600);
  h_.use_engine(std::move(options));
  const LogCapture logs;
  // Both listen with SO_REUSEPORT, so the server binds beside the squatter; while the port is
  // shared, no request with the token goes out.
  EXPECT_EQ(h_.engine->ensure_ready(h_.app, "model-a", 4096),
            std::unexpected(failed_to_start("health wait timed out after 600 ms")));
  // Counted by the engine's own account: on a loaded machine a server may be stopped at the
  // deadline before it has written down its start.
  EXPECT_EQ(logs.count("local-engine: start attempt"), 3u);
  // The check for a shared port comes before the first health request, so not even the engine's
  // own server hears from it.
  EXPECT_EQ(h_.health_requests(), 0u);
  for (const auto& request : squatter.requests()) {
    EXPECT_EQ(request.header("Authorization"), "") << request.path;
  }
  for (const auto& request : h_.requests()) EXPECT_TRUE(request.authorised);
}

TEST_F(LocalEngineServer, AServerIgnoringSigtermIsKilledAndNotSignalledAgain) {
  h_.script("ignore_term=1\n");
  ASSERT_TRUE(h_.engine->ensure_ready(h_.app, "model-a", 4096));
  const auto pid = h_.starts().front().pid;
  h_.engine->shutdown();
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(h_.count_lines("sigterm"), 1u);
  EXPECT_EQ(h_.engine->status(), EngineStatus::Stopped);
  EXPECT_FALSE(std::filesystem::exists(h_.pid_file()));
  // No process is stored any more, so the second call sends no signal; a pid kept from before
  // could by now belong to another process.
  h_.engine->shutdown();
  EXPECT_EQ(h_.count_lines("sigterm"), 1u);
}

TEST_F(LocalEngineServer, AQuitDuringAStartLeavesNoProcessAndStartsNoOther) {
  // Ten minutes of 503 outlast the health deadline of one attempt, so the prompt end of the start
  // comes from the quit.
  h_.script("health_503_ms=600000\n");
  auto starting = std::async(std::launch::async,
                             [&] { return h_.engine->ensure_ready(h_.app, "model-a", 4096); });
  // A health request proves that the server was spawned and that the start is now waiting for it;
  // only then is there a pid to read.
  ASSERT_TRUE(eventually([&] { return h_.health_requests() > 0; }));
  const auto pid = h_.starts().front().pid;
  // The start on the other thread holds the start lock throughout, so the quit has to work without
  // taking it.
  h_.engine->quit();
  const auto stopped = error::err_structured("engine.stopped", "Local engine is shutting down");
  EXPECT_EQ(starting.get(), std::unexpected(stopped));
  EXPECT_FALSE(process_exists(pid));
  // The refusal is permanent: after a quit, later calls get the same error and spawn nothing.
  EXPECT_EQ(h_.engine->ensure_ready(h_.app, "model-a", 4096), std::unexpected(stopped));
  EXPECT_THAT(h_.starts(), SizeIs(1));
  EXPECT_EQ(h_.engine->status(), EngineStatus::Stopped);
}

TEST_F(LocalEngineServer, TheStepsInterfaceStartsForTheAttachedApplication) {
  // Through the interface only the overload without an application can be called, so the engine
  // depends on `attach` having been called.
  const std::shared_ptr<LocalEngineLike> port = h_.engine;
  EXPECT_EQ(
      port->ensure_ready("model-a", 4096, {}),
      std::unexpected(error::err_structured("engine.not_ready", "Local engine is not running")));
  h_.engine->attach(h_.app);
  const auto endpoint = port->ensure_ready("model-a", 4096, {});
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_EQ(get(*endpoint, "/models"), 200);
  // Every call counts as use, the refused one too.
  EXPECT_EQ(h_.engine->use_generation(), 2u);
  // The generation is read right before the call and the idle time is zero, so nothing can count
  // as a use in between and the stop goes ahead.
  port->unload_after_scenario(std::chrono::seconds(0), h_.engine->use_generation(), {});
  EXPECT_EQ(h_.engine->status(), EngineStatus::Stopped);
}

TEST_F(LocalEngineServer, TheCallersStopEndsAStartAndLeavesNoProcess) {
  h_.script("health_503_ms=600000\n");
  // This stop belongs to one call, unlike the quit, which ends the engine for good.
  std::stop_source stop;
  auto starting = std::async(std::launch::async, [&] {
    return h_.engine->ensure_ready(h_.app, "model-a", 4096, stop.get_token());
  });
  ASSERT_TRUE(eventually([&] { return h_.health_requests() > 0; }));
  const auto pid = h_.starts().front().pid;
  stop.request_stop();
  EXPECT_EQ(starting.get(), std::unexpected(error::err_structured(
                                "engine.stopped", "Local engine is shutting down")));
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(h_.engine->status(), EngineStatus::Stopped);
  // Only that call ended: the engine starts again for the next one.
  h_.script("");
  EXPECT_TRUE(h_.engine->ensure_ready(h_.app, "model-a", 4096));
}

TEST_F(LocalEngineServer, AnIdleUnloadStopsTheServerUnlessItWasUsedMeanwhile) {
  ASSERT_TRUE(h_.engine->ensure_ready(h_.app, "model-a", 4096));
  // The value read here is 1; the reuse below raises the counter to 2, so the unload that carries
  // 1 finds a mismatch and leaves the server running.
  const auto stale = h_.engine->use_generation();
  // A reuse counts as use.
  ASSERT_TRUE(h_.engine->ensure_ready(h_.app, "model-a", 4096));
  h_.engine->unload_after_scenario(std::chrono::seconds(0), stale, {});
  EXPECT_EQ(h_.engine->status(), EngineStatus::Ready);
  EXPECT_EQ(h_.count_lines("sigterm"), 0u);

  // The capture begins after the skipped unload, so the line found below comes from the one that
  // stops the server.
  const LogCapture logs;
  h_.engine->unload_after_scenario(std::chrono::seconds(0), h_.engine->use_generation(), {});
  EXPECT_EQ(h_.engine->status(), EngineStatus::Stopped);
  EXPECT_EQ(h_.count_lines("sigterm"), 1u);
  EXPECT_TRUE(logs.has("local-engine: scenario idle 0 s \u2014 stopping"));
}

TEST_F(LocalEngineServer, RunningReportsTheModelItsFootprintAndSize) {
  EXPECT_EQ(h_.engine->running(), std::nullopt);
  ASSERT_TRUE(h_.engine->ensure_ready(h_.app, "model-a", 6144));
  const auto running = h_.engine->running();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->model_id, "model-a");
  EXPECT_EQ(running->context_size, 6144u);
  // The amount differs from run to run, so only a value above zero can be expected.
  EXPECT_GT(running->footprint_bytes, 0u);
}

TEST_F(LocalEngineServer, TheLlmClientCompletesAChatThroughTheEndpoint) {
  const auto endpoint = h_.engine->ensure_ready(h_.app, "model-a", 4096);
  ASSERT_TRUE(endpoint) << endpoint.error();
  settings::Settings s;
  providers::Provider local;
  local.id = "local-engine";
  local.name = "Local engine";
  local.api_kind = providers::ApiKind::LocalEngine;
  local.default_model = "model-a";
  s.providers.push_back(local);
  settings_store::testing::FakeProviderStore store;
  auto resolved = s.resolve_llm_client("local-engine", "", store, *endpoint);
  ASSERT_TRUE(resolved) << resolved.error().display();
  const OperationContext context(operation::OperationId::flow(1));
  const auto answer = resolved->client.complete(context, "Be brief.", "hello from the test",
                                                resolved->model, settings::LlmRequestOptions{});
  ASSERT_TRUE(answer) << answer.error();
  // The test server sends the user's message back as its answer, which shows that the prompt went
  // through the client unchanged.
  EXPECT_EQ(answer->text, "hello from the test");
  ASSERT_TRUE(answer->usage.has_value());
  // The figures fit one token per word: four in the answer, and two of "Be brief." plus four of
  // the message make six in the prompt.
  EXPECT_EQ(answer->usage->completion_tokens, 4u);
  EXPECT_EQ(answer->usage->prompt_tokens, 6u);
  const auto chats = h_.requests();
  // The list also holds the health check and its order is of no interest, so one authorised chat
  // request anywhere in it is enough.
  EXPECT_TRUE(std::ranges::any_of(
      chats, [](const auto& r) { return r.path == "/v1/chat/completions" && r.authorised; }));
}

}  // namespace local_engine_server_test
}  // namespace parlix::local_engine
