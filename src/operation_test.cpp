/*
 * Checks the printed forms of ids, the log line written on cancel, and how cancellation travels
 * between copies, threads, parents and children. The waiting tests use real threads and short real
 * delays, and their expected results hold whichever thread gets ahead. The logging test starts and
 * stops the global logger itself.
 */
#include "operation.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "support/temp_dir.hpp"

namespace parlix::operation {
namespace operation_test {

using namespace std::chrono_literals;

TEST(OperationId, LabelAndDebugForms) {
  struct Case {
    OperationId id;
    std::string label;
    std::string debug;
  };
  // The id with a quote, backslash and newline shows that only the debug form escapes, and the
  // Cyrillic id that non-ASCII text passes through both forms unchanged.
  const Case cases[] = {
      {OperationId::flow(12), "flow:12", "Flow(12)"},
      {OperationId::history_job(3), "history:3", "HistoryJob(3)"},
      {OperationId::model_download("base"), "download:base", "ModelDownload(\"base\")"},
      {OperationId::model_download("a\"b\\c\n"), "download:a\"b\\c\n",
       "ModelDownload(\"a\\\"b\\\\c\\n\")"},
      {OperationId::model_download("модель"), "download:модель", "ModelDownload(\"модель\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.label(), c.label);
    EXPECT_EQ(c.id.debug(), c.debug);
  }
}

// Three cancels give two lines: the first happens below the debug level, and the repeats are still
// logged though the context is already cancelled.
TEST(OperationContext, CancelLogsTheIdAtDebugEachTime) {
  testing::TempDir dir;
  std::vector<std::string> lines;
  logging::Config config;
  config.log_dir = dir.path();
  config.console = false;
  config.observer = [&](logging::Level, std::string_view, std::string_view line) {
    lines.emplace_back(line);
  };
  ASSERT_TRUE(logging::init(config).has_value());

  OperationContext ctx(OperationId::model_download("q\"8"));
  ctx.cancel();  // at info the debug line is not written
  logging::set_level(logging::Level::Debug);
  ctx.cancel();
  ctx.cancel();
  // The observer refers to the local `lines`, so logging ends before that vector goes away.
  logging::shutdown();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_TRUE(
        line.ends_with("[DEBUG][parlix_lib::operation] operation cancelled: "
                       "ModelDownload(\"q\\\"8\")"))
        << line;
  }
}

TEST(OperationContext, CancelledReturnsAtOnceWhenAlreadyCancelled) {
  OperationContext ctx(OperationId::flow(1));
  ctx.cancel();
  ctx.cancel();  // repeating is harmless
  EXPECT_TRUE(ctx.is_cancelled());
  EXPECT_TRUE(ctx.cancelled());
}

TEST(OperationContext, CancellingOneCopyWakesAWaiterOnAnotherThread) {
  OperationContext ctx(OperationId::model_download("base"));
  const OperationContext copy = ctx;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    // No timeout: only the cancellation can end this wait.
    woke = copy.cancelled();
  });
  // Gives the waiter time to block; if it is slower than this, cancelled() returns true from its
  // early check and the test still passes.
  std::this_thread::sleep_for(20ms);
  ctx.cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(copy.token().stop_requested());
}

TEST(OperationContext, WaitEndsWithoutCancellationWhenCallerStopsOrTimeRunsOut) {
  OperationContext ctx(OperationId::flow(2));
  std::stop_source caller;
  // The stop may land before or during the wait, and both must give false.
  std::thread stopper([&] { caller.request_stop(); });
  EXPECT_FALSE(ctx.cancelled(caller.get_token()));
  stopper.join();
  // An empty token can never fire, so only the timeout ends this wait.
  EXPECT_FALSE(ctx.cancelled({}, 1ms));
  EXPECT_FALSE(ctx.is_cancelled());
}

TEST(OperationContext, ChildFollowsParentButNotTheOtherWay) {
  OperationContext parent(OperationId::flow(5));
  OperationContext child = parent.child(OperationId::history_job(9));
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());

  // The first child was cancelled by itself, so a fresh one is needed to show that the parent's
  // cancel reaches down.
  OperationContext second = parent.child(OperationId::history_job(10));
  parent.cancel();
  EXPECT_TRUE(second.is_cancelled());

  // A child of a context that is already cancelled starts cancelled.
  EXPECT_TRUE(parent.child(OperationId::flow(6)).is_cancelled());
}

TEST(OperationContext, DroppingTheLastCopyDoesNotCancelChildren) {
  // The optional lets the test destroy the parent's only copy early, while the child is still
  // linked to its token.
  std::optional<OperationContext> parent(std::in_place, OperationId::flow(7));
  OperationContext child = parent->child(OperationId::flow(8));
  parent.reset();
  EXPECT_FALSE(child.is_cancelled());
}

}  // namespace operation_test
}  // namespace parlix::operation
