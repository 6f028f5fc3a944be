#include "support/hang.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace parlix::testing {

void expect_call_hangs(const std::function<void()>& prepare, const std::function<void()>& call,
                       std::chrono::milliseconds wait) {
  // The child writes 'S' just before the call and 'R' if it ever returns.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    prepare();
    (void)!write(fds[1], "S", 1);
    call();
    (void)!write(fds[1], "R", 1);
    _exit(0);
  }
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'S');
  std::this_thread::sleep_for(wait);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the call returned";
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  EXPECT_NE(read(fds[0], &c, 1), 1);
  close(fds[0]);
}

}  // namespace parlix::testing
