/*
 * Checks the cutting of thread names on a table of strings, then on live threads whose names are
 * read back through pthreads.
 */
#include "runtime/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <string>
#include <string_view>

#include "runtime/wait.hpp"

namespace parlix::runtime {
namespace thread_name_test {

using namespace std::string_view_literals;

TEST(CutThreadName, KeepsAtMostFifteenBytesAndWholeCharacters) {
  struct Case {
    std::string_view name;
    std::string_view cut;
  };
  // The last case needs its sv literal: a plain literal would already end at the NUL when turned
  // into a string_view.
  for (auto [name, cut] : {
           Case{"", ""}, Case{"parlix-rt-0", "parlix-rt-0"},
           Case{"parlix-blocking", "parlix-blocking"},   // exactly 15 bytes
           Case{"parlix-blocking!", "parlix-blocking"},  // 16 bytes
           Case{"record-bar-exit-flush", "record-bar-exit"},
           Case{"запись-звука", "запись-з"},           // 15 bytes, ends on a boundary
           Case{"абвгдежз", "абвгдеж"},                // 16 bytes: the 8th letter would split
           Case{"0123456789abc€", "0123456789abc"},    // a 3-byte character at the cut
           Case{"0123456789ab🎙x", "0123456789ab"},  // a 4-byte character at the cut
           Case{"ab\0cd"sv, "ab"},                     // the kernel stops at a NUL
       }) {
    EXPECT_EQ(cut_thread_name(name), cut) << name;
  }
}

std::string current_thread_name() {
  // Room for 15 bytes and the NUL; as it starts zeroed, a failed read gives an empty string.
  std::array<char, 16> buffer{};
  pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
  return buffer.data();
}

TEST(SpawnThread, NamesTheThreadBeforeItRuns) {
  std::string seen;
  // Six two-byte letters, the hyphen and one more letter make 12 + 1 + 2 = 15 bytes. join() comes
  // before `seen` is read.
  spawn_thread("запись-звука-длинное", [&] { seen = current_thread_name(); }).join();
  EXPECT_EQ(seen, "запись-з");
}

TEST(SpawnThread, HandsTheThreadItsStopToken) {
  bool stopped = false;
  {
    std::jthread thread =
        spawn_thread("stop-watcher", [&](std::stop_token stop) { stopped = wait_for_stop(stop); });
    // May come before the wait begins, which must still return true. The end of the scope joins
    // the thread, so `stopped` is final when checked.
    thread.request_stop();
  }
  EXPECT_TRUE(stopped);
}

TEST(SetCurrentThreadName, CutsNamesTheKernelWouldRefuse) {
  spawn_thread("x", [] {
    // Passed on uncut, this name would be refused by pthread_setname_np and the thread would still
    // be called "x".
    set_current_thread_name("a-name-far-longer-than-fifteen-bytes");
    EXPECT_EQ(current_thread_name(), "a-name-far-long");
  }).join();
}

}  // namespace thread_name_test
}  // namespace parlix::runtime
