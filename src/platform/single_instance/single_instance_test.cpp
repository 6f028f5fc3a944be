/*
 * Tests claim() with real locks and sockets in temporary directories. An flock belongs to an open
 * file and not to a process, so a second open of the lock file in this process competes for it as
 * another program would, and no test needs a child process.
 */
#include "platform/single_instance/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace parlix::platform::single_instance {
namespace single_instance_test {

using namespace std::chrono_literals;

TEST(SingleInstance, ASecondStartAsksTheFirstToReopen) {
  parlix::testing::TempDir dir;
  auto first = claim(dir.path());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->start, Start::First);
  std::atomic<int> reopened{0};
  set_reopen_handler(*first->instance, [&] { ++reopened; });

  struct stat info {};
  ASSERT_EQ(::stat((dir / "parlix.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  for (int i = 1; i <= 2; ++i) {
    auto second = claim(dir.path());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->start, Start::HandedOver);
    // No waiting is needed: the listener replies after the handler has returned, so the count is
    // already raised.
    EXPECT_EQ(reopened.load(), i);
  }
}

// A start by the relaunch waits for the exiting process to let go of the lock.
TEST(SingleInstance, ARelaunchedStartWaitsForTheLock) {
  parlix::testing::TempDir dir;
  const int held = ::open((dir / "parlix.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::thread release([held] {
    std::this_thread::sleep_for(200ms);
    ::close(held);
  });
  // The lock is tried every 50 ms and comes free after about 200 ms, far inside the limit.
  auto claimed = claim(dir.path(), 10s);
  release.join();
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(claimed->start, Start::First);
}

TEST(SingleInstance, ALockHeldByAProcessThatDoesNotAnswerIsAnError) {
  parlix::testing::TempDir dir;
  const int held = ::open((dir / "parlix.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Nobody listens on the socket here, so the handover fails at connect.
  EXPECT_FALSE(claim(dir.path()));
  ::close(held);
}

}  // namespace single_instance_test
}  // namespace parlix::platform::single_instance
