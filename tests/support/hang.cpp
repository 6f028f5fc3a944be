#include "support/hang.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace parlix::testing {

void expect_call_hangs(const std::function<void()>& prepare, const std::function<void()>& call,
                       std::chrono::milliseconds wait) {
  // The child writes 'S' just before the call.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    prepare();
    (void)!write(fds[1], "S", 1);
    call();
    _exit(0);
  }
  close(fds[1]);
  char c = 0;
  const bool started = read(fds[0], &c, 1) == 1 && c == 'S';
  int status = 0;
  bool reaped = false;
  if (started) {
    std::this_thread::sleep_for(wait);
    reaped = waitpid(child, &status, WNOHANG) == child;
    EXPECT_FALSE(reaped) << "the call returned";
  }
  // Reaped in every case, also when the child died before it got to the call.
  if (!reaped) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  close(fds[0]);
  ASSERT_TRUE(started) << "the child ended before the call (exit status " << status << ")";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace parlix::testing
