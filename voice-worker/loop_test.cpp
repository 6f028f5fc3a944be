// The socket thread in-process, over a real socket pair, with the test in the inference
// thread's place at the other ends of the two channels.
#include "voice-worker/loop.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "voice-worker/testing/worker_process.hpp"
#include "worker-channel/testing/socket_pair.hpp"

namespace parlix::voice_worker::loop_ {
namespace loop_test {

using namespace std::chrono_literals;
using testing::event_of;
using testing::read_outbound;
using testing::response_of;
using testing::write_request;
using worker_channel::testing::header_bytes;
using worker_channel::testing::SocketPair;

// Upper bound for a wait that should succeed: a passing test goes on as soon as the result is
// there, so the length costs time only on failure.
constexpr auto kWait = 30s;

// The fixture holds the peer's socket end and the inference thread's ends of both channels, while
// serve_socket runs on thread_ with the other socket end. The loop works on these members by
// reference, so the thread has to be joined before they are destroyed.
class SocketThread : public ::testing::Test {
 protected:
  SocketThread() {
    auto [request_tx, request_rx] = runtime::channel<msg::RequestEnvelope>();
    auto [outbound_tx, outbound_rx] = outbound_channel();
    request_tx_ = std::move(request_tx);
    request_rx_ = std::move(request_rx);
    outbound_tx_ = std::move(outbound_tx);
    outbound_rx_ = std::move(outbound_rx);
  }

  ~SocketThread() override {
    // The end of input stops a loop that is still serving.
    pair_.close_a();
    if (thread_.joinable()) thread_.join();
  }

  // The default -2 stands for the pair's b end, which leaves -1 free to be passed through as a bad
  // descriptor. The promise moves into the thread, so a test can start the loop once.
  void start(int fd = -2) {
    if (fd == -2) fd = pair_.b();
    thread_ = std::thread([this, fd, done = std::move(done_)]() mutable {
      done.set_value(serve_socket(fd, request_tx_, outbound_rx_, cancel_, stage_, shutdown_));
    });
  }

  // The loop's exit status; nothing when it still runs after the wait.
  std::optional<int> status(std::chrono::milliseconds limit = kWait) {
    // A timed-out call leaves the future intact and may be repeated; get() consumes it, so the
    // status can be taken once.
    if (status_future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return status_future_.get();
  }

  // Ids run from 1 and the one used is returned, for matching against the reply. Any protocol
  // other than the default takes the loop's rejection path.
  std::uint64_t send(const msg::Request& request, std::uint32_t protocol = 2) {
    write_request(pair_.a(), next_id_, request, {}, protocol);
    return next_id_++;
  }

  std::optional<msg::OutboundEnvelope> next(std::chrono::milliseconds limit = kWait) {
    return read_outbound(pair_.a(), limit);
  }

  // The next envelope that is not a heartbeat.
  std::optional<msg::OutboundEnvelope> next_message(std::chrono::milliseconds limit = kWait) {
    // The limit applies to each read, so a skipped heartbeat starts it afresh. A 200 ms limit is
    // well below the one-second heartbeat interval, which lets a drain come to an end.
    for (;;) {
      auto envelope = next(limit);
      if (!envelope || !testing::is_heartbeat(*envelope)) return envelope;
    }
  }

  // Goes through OutboundSender::send, so the wake is raised as well and the loop need not sit out
  // its poll.
  void queue_reply(std::uint64_t id, msg::Response response) {
    outbound_tx_.send(reply_envelope(id, std::move(response)));
  }

  SocketPair pair_;
  RequestSender request_tx_;
  RequestReceiver request_rx_;
  OutboundSender outbound_tx_;
  OutboundReceiver outbound_rx_;
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  StageCell stage_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  ShutdownFlag shutdown_ = std::make_shared<std::atomic<bool>>(false);
  std::promise<int> done_;
  // Has to stay below done_: members are initialised in declaration order, and the future must be
  // taken before start() moves the promise away.
  std::future<int> status_future_ = done_.get_future();
  std::thread thread_;
  std::uint64_t next_id_ = 1;
};

TEST_F(SocketThread, HeartbeatsCountFromOneAndReportTheSharedStage) {
  // 7 is no stage: it reads as Idle.
  stage_->store(7);
  start();
  std::vector<msg::WorkerEvent::Heartbeat> beats;
  std::vector<std::uint64_t> ids;
  // Taken after the thread was started, so the loop's own clock may already be running. The third
  // beat is due three intervals after the loop began; checking for two seconds leaves room for
  // that head start.
  const auto started = std::chrono::steady_clock::now();
  while (beats.size() < 3) {
    auto envelope = next();
    ASSERT_TRUE(envelope);
    const auto* beat = event_of(*envelope)->get_if<msg::WorkerEvent::Heartbeat>();
    ASSERT_NE(beat, nullptr);
    EXPECT_FALSE(envelope->reply_to);
    ids.push_back(envelope->message_id);
    beats.push_back(*beat);
    // Each store has about a second to land before the next beat reads the cell: beat 1 saw 7,
    // beat 2 sees 3 (Decoding), beat 3 sees 1 (Preloading).
    stage_->store(beats.size() == 1 ? 3 : 1);
  }
  // Never two in the same second: three take more than two seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(beats[0], (msg::WorkerEvent::Heartbeat{1, msg::VoiceStage::Idle, 0, 0.0f}));
  EXPECT_EQ(beats[1].stage, msg::VoiceStage::Decoding);
  EXPECT_EQ(beats[2].stage, msg::VoiceStage::Preloading);
}

TEST_F(SocketThread, HandsRequestsOverInOrderAndWritesQueuedRepliesInOrder) {
  start();
  const auto begin = send(msg::Request::Begin{0, "pipeline"});
  const auto end = send(msg::Request::End{});
  for (const auto id : {begin, end}) {
    auto request = request_rx_.recv(std::stop_token{}, kWait);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->message_id, id);
  }
  queue_reply(begin, msg::Response::Accepted{});
  queue_reply(end, msg::Response::Rejected{"no active session", std::nullopt});
  std::vector<std::uint64_t> replies;
  while (replies.size() < 2) {
    auto envelope = next_message();
    ASSERT_TRUE(envelope);
    // Ids start at 1, so the 0 put in for a missing reply_to matches neither request and fails the
    // comparison.
    replies.push_back(envelope->reply_to.value_or(0));
  }
  EXPECT_EQ(replies, (std::vector<std::uint64_t>{begin, end}));
}

// The socket thread's poll wakes for a queued envelope, so replies need not wait out its time-out.
TEST(OutboundChannel, EachQueuedEnvelopeWakesThePollUntilTaken) {
  auto [tx, rx] = outbound_channel();
  ASSERT_GE(rx.wake_fd(), 0);
  // A zero time-out makes this a probe that returns at once, and polling leaves the counter as it
  // is, so probing does not use up a wake.
  const auto readable = [&rx] {
    pollfd p{.fd = rx.wake_fd(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  ASSERT_TRUE(tx.send(reply_envelope(1, msg::Response::UnloadCompleted{})));
  ASSERT_TRUE(tx.send(reply_envelope(2, msg::Response::UnloadCompleted{})));
  EXPECT_TRUE(readable());
  // Two sends raised the counter to 2 and a single read resets it to 0, while both envelopes stay
  // in the channel. One wake can thus stand for several envelopes, which is why the loop drains
  // the channel on every turn.
  rx.clear_wake();
  EXPECT_FALSE(readable());
  EXPECT_EQ(rx.try_recv()->message_id, 1U);
  EXPECT_EQ(rx.try_recv()->message_id, 2U);
}

TEST_F(SocketThread, RaisesTheCancelFlagBeforeTheCancelIsQueued) {
  start();
  send(msg::Request::Cancel{});
  auto request = request_rx_.recv(std::stop_token{}, kWait);
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->body.is<msg::Request::Cancel>());
  // Needs no wait: the flag is stored before the request is sent on, so whoever has received the
  // request can already see it.
  EXPECT_TRUE(cancel_->load());
}

TEST_F(SocketThread, AnotherProtocolGetsOneRejectionAndEndsWithStatusOne) {
  start();
  const auto id = send(msg::Request::Begin{0, "pipeline"}, 3);
  auto envelope = next_message();
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->message_id, id);
  EXPECT_EQ(envelope->reply_to, id);
  // The rejection carries the worker's own protocol number, not the 3 of the request.
  EXPECT_EQ(envelope->protocol, 2u);
  ASSERT_NE(response_of(*envelope), nullptr);
  EXPECT_EQ(*response_of(*envelope),
            msg::Response(msg::Response::Rejected{"protocol version mismatch", std::nullopt}));
  EXPECT_EQ(status(), 1);
  // Nothing reached the inference side, and nothing followed the rejection.
  EXPECT_EQ(request_rx_.try_recv().error(), runtime::RecvError::Empty);
  while (auto more = next(200ms)) EXPECT_TRUE(testing::is_heartbeat(*more));
}

TEST_F(SocketThread, MalformedInputEndsWithStatusOne) {
  // Builds a frame without payload whose lengths are consistent, so that the metadata text is what
  // fails. The total is 4 more than the text: "{not json" has 9 bytes and gives 13 and 9.
  const auto metadata = [](std::string_view text) {
    auto bytes = header_bytes(static_cast<std::uint32_t>(4 + text.size()),
                              static_cast<std::uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  // The length cases sit just past a boundary: 7 bytes of metadata need a total of 11, not 10;
  // 262145 is 256 KiB plus one and 4194305 is 4 MiB plus one.
  std::vector<Case> cases = {
      {"total_len below 4", header_bytes(3, 0)},
      {"metadata_len beyond total_len", header_bytes(10, 7)},
      {"metadata over its limit", header_bytes(4 + 262145, 262145)},
      {"payload over its limit", header_bytes(4 + 2 + 4194305, 2)},
      {"end of input inside a frame", header_bytes(100, 50)},
      {"metadata that is not JSON", metadata("{not json")},
      {"an unknown request", metadata(R"({"protocol":2,"message_id":1,"body":"Dance"})")},
      {"a request of the wrong shape",
       metadata(R"({"protocol":2,"message_id":1,"body":{"Begin":{"session_id":"x"}}})")},
      {"metadata without a message id", metadata(R"({"protocol":2,"body":"End"})")},
  };
  // The loop returns at the first bad frame, so each case gets its own sockets and channels; just
  // the three flags are shared.
  for (auto& c : cases) {
    SocketPair pair;
    auto [request_tx, request_rx] = runtime::channel<msg::RequestEnvelope>();
    auto [outbound_tx, outbound_rx] = outbound_channel();
    // Declared after the pair and the channels it uses by reference, so it is destroyed first; the
    // destructor of a std::async future waits for the loop to finish.
    auto served = std::async(std::launch::async, [&] {
      return serve_socket(pair.b(), request_tx, outbound_rx, cancel_, stage_, shutdown_);
    });
    pair.send_raw(c.bytes);
    // A cut frame is only cut once the peer has finished writing.
    ::shutdown(pair.a(), SHUT_WR);
    ASSERT_EQ(served.wait_for(kWait), std::future_status::ready) << c.name;
    EXPECT_EQ(served.get(), 1) << c.name;
    // Empty rather than closed, because request_tx is still alive here.
    EXPECT_EQ(request_rx.try_recv().error(), runtime::RecvError::Empty) << c.name;
  }
}

TEST_F(SocketThread, EndOfInputBetweenFramesEndsWithStatusZero) {
  start();
  send(msg::Request::Unload{});
  // Once the request has arrived its frame is fully read, so the close that follows falls between
  // two frames and not inside one.
  ASSERT_TRUE(request_rx_.recv(std::stop_token{}, kWait));
  pair_.close_a();
  EXPECT_EQ(status(), 0);
}

TEST_F(SocketThread, ShutdownFlushesEveryQueuedReplyThenEndsWithStatusZero) {
  start();
  const auto id = send(msg::Request::Shutdown{});
  ASSERT_TRUE(request_rx_.recv(std::stop_token{}, kWait));
  // As the inference thread does it: the reply is queued before the flag is set.
  queue_reply(id, msg::Response::UnloadCompleted{});
  queue_reply(id, msg::Response::ShutdownAccepted{});
  shutdown_->store(true);
  // Status 0 comes either from the flush that writes ShutdownAccepted or from the flag check after
  // it, depending on which the loop reaches first.
  EXPECT_EQ(status(), 0);
  std::vector<msg::Response> replies;
  while (auto envelope = next_message(200ms)) replies.push_back(*response_of(*envelope));
  EXPECT_EQ(replies, (std::vector<msg::Response>{msg::Response::UnloadCompleted{},
                                                 msg::Response::ShutdownAccepted{}}));
}

TEST_F(SocketThread, NothingFollowsTheAnswerToShutdownEvenBeforeTheFlagIsSeen) {
  start();
  const auto id = send(msg::Request::Shutdown{});
  ASSERT_TRUE(request_rx_.recv(std::stop_token{}, kWait));
  // The answer is queued, the flag not raised yet: the loop must still end after writing it.
  queue_reply(id, msg::Response::ShutdownAccepted{});
  // The flag stays false throughout, so this status can come only from the flush stopping at
  // ShutdownAccepted.
  EXPECT_EQ(status(), 0);
  std::vector<msg::OutboundEnvelope> written;
  while (auto envelope = next(200ms)) written.push_back(std::move(*envelope));
  // Heartbeats may have gone out before the answer, so the checks look at the last envelope and
  // not at the number of them.
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back().reply_to, id);
  EXPECT_EQ(*response_of(written.back()), msg::Response(msg::Response::ShutdownAccepted{}));
}

TEST_F(SocketThread, NoInferenceThreadToTakeARequestEndsWithStatusOne) {
  { auto gone = std::move(request_rx_); }
  start();
  send(msg::Request::End{});
  // With the receiver destroyed, handing the request over fails. The status is 1 because the
  // shutdown flag is not set; with it set, the same failure would flush and give 0.
  EXPECT_EQ(status(), 1);
}

TEST_F(SocketThread, ADescriptorThatCannotBeDuplicatedEndsWithStatusOne) {
  // dup(-1) fails, so the loop returns before it creates a reader or writer.
  start(-1);
  EXPECT_EQ(status(), 1);
}

}  // namespace loop_test
}  // namespace parlix::voice_worker::loop_
