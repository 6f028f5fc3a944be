/*
 * Exercises the one-shot and many-to-one channels across real threads: delivery, order, closing,
 * cancelling and time-outs. A test that needs a blocked receiver runs recv() through std::async,
 * then sends, drops or stops from its own thread; the receive may begin before or after that step,
 * and both orders must give the same result. An end is dropped on purpose by moving it into a
 * local of a small block.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace parlix::runtime {
namespace channel_test {

using namespace std::chrono_literals;

// Bounds waits that are expected to end much sooner; the tests that want a time-out pass 10ms
// instead.
constexpr auto kPatience = 30s;

// Expects a future from std::launch::async; a deferred one would count as not ready.
template <class T>
bool ready(const std::future<T>& f) {
  return f.wait_for(kPatience) == std::future_status::ready;
}

TEST(Oneshot, DeliversTheValueSentFromAnotherThread) {
  auto [tx, rx] = oneshot<std::unique_ptr<std::string>>();
  std::jthread sender([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(std::make_unique<std::string>("готово")));
  });
  auto got = rx.recv(std::stop_token{}, kPatience);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, "готово");
  // The value is handed over once.
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
}

TEST(Oneshot, DroppingTheSenderUnsentWakesTheReceiverWithClosed) {
  auto [tx, rx] = oneshot<int>();
  auto waiting = std::async(std::launch::async, [&rx] { return rx.recv(); });
  { auto gone = std::move(tx); }
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get().error(), RecvError::Closed);
}

TEST(Oneshot, TellsACancelledWaitFromATimeOut) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv(std::stop_token{}, 10ms).error(), RecvError::TimedOut);

  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return rx.recv(stop.get_token()); });
  stop.request_stop();
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get().error(), RecvError::Cancelled);

  // Neither ended the exchange.
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Oneshot, SendingFailsOnceTheReceiverIsGoneOrAValueWasSent) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));

  auto [tx2, rx2] = oneshot<int>();
  EXPECT_TRUE(tx2.send(1));
  // The first send() moved the state out of tx2, so the second fails without touching the stored
  // 1.
  EXPECT_FALSE(tx2.send(2));
  EXPECT_EQ(rx2.recv(), 1);
}

TEST(Channel, DeliversEveryMessageOfEveryProducerInItsOrderThenCloses) {
  constexpr int kProducers = 4;
  constexpr int kMessages = 500;
  auto [tx, rx] = channel<std::pair<int, int>>();
  {
    // The jthreads join at the end of this block, so all 4 * 500 = 2000 messages are queued before
    // the first receive.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      // Each copy is made on this thread, so the sender count already includes it when our own
      // sender goes.
      producers.emplace_back([tx = tx, p] {
        for (int i = 0; i < kMessages; ++i) {
          EXPECT_TRUE(tx.send({p, i}));
        }
      });
    }
    { auto last_of_ours = std::move(tx); }
  }
  // next[p] is the index due from producer p; producers may interleave, but the indices of each
  // must run from 0 to 499 without a gap.
  std::vector<int> next(kProducers, 0);
  for (int received = 0; received < kProducers * kMessages; ++received) {
    auto message = rx.recv(std::stop_token{}, kPatience);
    ASSERT_TRUE(message.has_value());
    auto [producer, index] = *message;
    EXPECT_EQ(index, next[producer]++);
  }
  EXPECT_EQ(rx.recv(std::stop_token{}, kPatience).error(), RecvError::Closed);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Channel, ClosingWithTheLastSenderWakesAWaitingReceiver) {
  auto [tx, rx] = channel<int>();
  // Two senders now: dropping tx leaves the queue open, and the 8 is still received ahead of
  // Closed.
  auto copy = tx;
  auto waiting = std::async(std::launch::async, [&rx] { return rx.recv(); });
  { auto gone = std::move(tx); }
  EXPECT_TRUE(copy.send(8));
  { auto gone = std::move(copy); }
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get(), 8);
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
}

TEST(Channel, AWaitEndsOnCancelOrTimeOutWithTheQueueStillOpen) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv(std::stop_token{}, 10ms).error(), RecvError::TimedOut);
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return rx.recv(stop.get_token()); });
  stop.request_stop();
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get().error(), RecvError::Cancelled);
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_recv(), 1);
}

// A request carrying its reply channel, as an owner thread receives them.
struct Request {
  int value;
  OneshotSender<int> reply;
};

TEST(Channel, DroppingTheReceiverFailsSendsAndClosesQueuedReplies) {
  auto [tx, rx] = channel<Request>();
  auto [reply_tx, reply_rx] = oneshot<int>();
  ASSERT_TRUE(tx.send(Request{1, std::move(reply_tx)}));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(Request{2, {}}));
  // Dropping the receiver destroyed the queued Request, whose reply sender closed the one-shot
  // from its destructor.
  EXPECT_EQ(reply_rx.recv(std::stop_token{}, kPatience).error(), RecvError::Closed);
}

// A queued value that holds a sender of the same queue is dropped without deadlock.
struct Loop {
  ChannelSender<Loop> back;
};

TEST(Channel, DropsQueuedValuesThatHoldItsOwnSenders) {
  auto [tx, rx] = channel<Loop>();
  // The queued copy raises the sender count to 2 and keeps the queue's state alive from inside it
  // until the receiver goes.
  ASSERT_TRUE(tx.send(Loop{tx}));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(Loop{}));
}

TEST(Channel, AnEmptySenderSendsNothing) {
  ChannelSender<int> nobody;
  EXPECT_TRUE(nobody.is_closed());
  EXPECT_FALSE(nobody.send(1));
  ChannelReceiver<int> nothing;
  EXPECT_EQ(nothing.recv().error(), RecvError::Closed);
}

}  // namespace channel_test
}  // namespace parlix::runtime
