// Our X connections on a private X server: opened from many threads at once as the keyboard,
// typing, clipboard and front-application layers do at start-up, and closed while the server
// goes away.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform/keyboard/x11_display.hpp"
#include "support/x_session.hpp"

namespace parlix::platform::keyboard {
namespace x11_display_desktop_test {

// libXi and libXtst create their per-process extension records on first use without a lock;
// threads whose first extension calls met lost a record, or crashed inside libXext. Each
// child is a fresh process, so each meets that first use again.
TEST(X11DisplayOnX, ThreadsOpeningConnectionsAtOnceAllGetTheExtensions) {
  parlix::testing::XSession x(parlix::testing::XSession::Options{.window_manager = false});
  ASSERT_TRUE(x.ok()) << x.error();
  constexpr int kChildren = 12;
  constexpr int kThreads = 16;
  for (int child = 0; child < kChildren; ++child) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::atomic<int> good{0};
      std::latch start(kThreads);
      {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&] {
            std::atomic<bool> dead{false};
            start.arrive_and_wait();
            auto display = open_display(&dead);
            if (display && xinput2_opcode(display.get()) && has_xtest(display.get())) {
              good.fetch_add(1);
            }
          });
        }
      }
      _exit(good.load() == kThreads ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status))
        << "child " << child << " ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << child;
  }
}

// Closing a connection still talks to the server. A server that went away meanwhile was
// reported to Xlib's own handler, which ended the whole process ("X connection to :N broken")
// instead of only that connection.
TEST(X11DisplayOnX, ClosingAConnectionWhoseServerWentAwayKeepsTheProcess) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto x = std::make_unique<parlix::testing::XSession>(
        parlix::testing::XSession::Options{.window_manager = false});
    if (!x->ok()) _exit(2);
    std::atomic<bool> dead{false};
    auto display = open_display(&dead);
    if (!display) _exit(3);
    XNoOp(display.get());
    x.reset();
    display.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no X server, 3: no connection, 1: Xlib ended it";
}

}  // namespace x11_display_desktop_test
}  // namespace parlix::platform::keyboard
