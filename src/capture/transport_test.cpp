/*
 * Checks the transport from its capacity limits to the texts of its errors. The ring and writer
 * tests build a connected pair with make and compare what comes out with what went in, using
 * sample values that follow the stream position so that a lost or swapped sample shows. Two tests
 * use real threads: one streams through the ring, the other races to set a failure reason. The
 * health and probe tests work on a bare record without a ring.
 */
#include "capture/transport.hpp"

#include <atomic>
#include <cstdint>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace parlix::capture {
namespace transport_test {

using ::testing::ElementsAreArray;
using ::testing::Optional;

// Needs a capacity that new_transport accepts. The transport is moved out of the result because
// its two ends can't be copied.
Transport make(std::uint32_t capacity) {
  auto t = transport::new_transport(capacity);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// Gives from, from + 1 and so on. Floats hold whole numbers of this size exactly, so the tests can
// compare with plain equality.
std::vector<float> ramp(std::size_t n, float from = 0.0F) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(TransportCapacity, OnlyOneSecondAtARealDeviceRateIsAccepted) {
  struct Case {
    std::uint32_t capacity;
    bool ok;
  };
  // Takes the values on both sides of each limit: 7999 and 8000, 192000 and 192001.
  for (const auto [capacity, ok] : {Case{0, false}, Case{7999, false}, Case{8000, true},
                                    Case{44100, true}, Case{192000, true}, Case{192001, false}}) {
    auto t = transport::new_transport(capacity);
    // Must stop the test on a mismatch, since the lines below read either the value or the error,
    // and only one of them exists.
    ASSERT_EQ(t.has_value(), ok) << capacity;
    if (ok) {
      EXPECT_EQ(t->writer.capacity(), capacity);
      EXPECT_EQ(t->writer.free_slots(), capacity);
      EXPECT_EQ(t->reader.available(), 0U);
    } else {
      EXPECT_EQ(t.error(), CaptureError::ProcessingFailed("invalid ring capacity"));
      EXPECT_EQ(t.error().display(), "audio.capture.processing_failed: invalid ring capacity");
    }
  }
}

TEST(TransportRing, HoldsExactlyItsCapacityAndGivesSamplesBackInOrderAcrossTheWrap) {
  auto [writer, reader] = make(8000);
  const auto first = ramp(8000);
  EXPECT_EQ(writer.push_slice(first), 8000U);
  // The refused sample must leave no trace; the later comparisons would show a -1 in the output.
  EXPECT_FALSE(writer.push(-1.0F));
  EXPECT_EQ(writer.free_slots(), 0U);

  std::vector<float> out(5000);
  ASSERT_EQ(reader.pop(out), 5000U);
  EXPECT_THAT(out, ElementsAreArray(ramp(5000)));

  // 3000 still inside; 6000 more wrap past the end of the storage, only 5000 fit.
  const auto second = ramp(6000, 8000.0F);
  // The ring must notice the space freed by the pop: its cached head still says full, so it
  // reloads the head and finds 5000 free slots.
  EXPECT_EQ(writer.push_slice(second), 5000U);
  std::vector<float> rest(9000);
  // Asks for more than the ring holds and gets 8000: the values 5000 to 7999 left from the first
  // block, then 8000 to 12999 from the second. The read starts at slot 5000, so it takes 3000
  // samples up to the end of the storage and 5000 from its start.
  ASSERT_EQ(reader.pop(rest), 8000U);
  // Drops the 1000 trailing elements that pop did not fill.
  rest.resize(8000);
  EXPECT_THAT(rest, ElementsAreArray(ramp(8000, 5000.0F)));
  EXPECT_EQ(reader.pop(rest), 0U);
}

TEST(TransportRing, OfferCountsEveryFrameAndTheOnesThatDidNotFit) {
  auto [writer, reader] = make(8000);
  writer.offer(std::vector<float>(7990, 0.5F));
  writer.offer(std::vector<float>(25, 0.5F));
  writer.offer(1.0F);
  const CaptureHealth& health = reader.health();
  // 7990 + 25 + 1 frames were delivered. The second call fits 10 and loses 15, the third loses its
  // single frame, so 16 are lost and 8000 stay in the ring.
  EXPECT_EQ(health.captured_frames.load(), 8016U);
  EXPECT_EQ(health.lost_frames.load(), 16U);
  EXPECT_EQ(reader.available(), 8000U);
}

TEST(TransportRing, OneProducerThreadAndOneConsumerThreadLoseAndReorderNothing) {
  auto [writer, reader] = make(8000);
  constexpr std::size_t kTotal = 2'000'000;
  // The thread's lambda owns the writer, so the writer is destroyed when the thread ends. The
  // closed check after the join relies on this.
  std::thread producer([w = std::move(writer)]() mutable {
    std::size_t next = 0;
    while (next < kTotal) {
      // Device-sized callbacks of varying length.
      const std::size_t n = std::min<std::size_t>(97 + next % 300, kTotal - next);
      std::vector<float> block(n);
      // The modulo keeps values below 2^24, up to which a float holds every whole number exactly.
      for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>((next + i) % 16'000'000);
      std::size_t done = 0;
      while (done < n) {
        // A full ring takes only part of the block, so the next try continues after the samples
        // already accepted.
        done += w.push_slice(std::span<const float>(block).subspan(done));
        if (done < n) std::this_thread::yield();
      }
      next += n;
    }
  });
  std::size_t seen = 0;
  bool in_order = true;
  std::vector<float> out(1500);
  while (seen < kTotal) {
    const std::size_t n = reader.pop(out);
    for (std::size_t i = 0; i < n; ++i) {
      // Compares with the position in the whole stream, not in this block, so a gap or a swap
      // between two pops is caught too. Once false, the flag stays false.
      in_order = in_order && out[i] == static_cast<float>((seen + i) % 16'000'000);
    }
    seen += n;
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(seen, kTotal);
  EXPECT_TRUE(reader.health().closed.load());
}

TEST(TransportWriter, ClosesTheHealthRecordWhenDestroyedButNotWhenMovedFrom) {
  auto [writer, reader] = make(8000);
  const CaptureProbe probe(reader.shared_health());
  writer.push(0.25F);
  {
    // The move leaves writer without ring or record. Moving from it again gives an empty writer,
    // whose destruction must not mark the stream closed.
    CaptureWriter moved = std::move(writer);
    { [[maybe_unused]] CaptureWriter moved_from = std::move(writer); }
    EXPECT_FALSE(probe.closed());
    EXPECT_FALSE(reader.health().closed.load());
  }
  // The inner scope has ended and destroyed the writer that really held the record.
  EXPECT_TRUE(probe.closed());
  // What was pushed before the close is still there for the pipeline to drain.
  float last = 0;
  // The reader holds its own reference to the ring, so the sample outlives the writer.
  EXPECT_EQ(reader.pop(std::span<float>(&last, 1)), 1U);
  EXPECT_EQ(last, 0.25F);
}

TEST(TransportWriter, AssigningOverAWriterClosesTheOneItReplaces) {
  auto a = make(8000);
  auto b = make(8000);
  // The assignment closes a's stream first and then takes over b's ring and record, so b's reader
  // still has a live producer.
  a.writer = std::move(b.writer);
  EXPECT_TRUE(a.reader.health().closed.load());
  EXPECT_FALSE(b.reader.health().closed.load());
}

TEST(CaptureHealthFailure, TheFirstReasonStaysAndLaterOnesAreIgnored) {
  CaptureHealth health;
  EXPECT_EQ(health.failure.get(), std::nullopt);
  EXPECT_TRUE(health.failure.set("DeviceNotAvailable"));
  EXPECT_FALSE(health.failure.set("StreamInvalidated"));
  EXPECT_THAT(health.failure.get(), Optional(std::string("DeviceNotAvailable")));
}

TEST(CaptureHealthFailure, ALongReasonIsCutOnACharacterBoundary) {
  CaptureHealth health;
  // 2-byte letters: 255 bytes would end inside one.
  std::string reason;
  for (int i = 0; i < 200; ++i) reason += "ж";
  health.failure.set(reason);
  const auto stored = health.failure.get();
  ASSERT_TRUE(stored.has_value());
  // The text has 400 bytes and byte 255 is the second half of a letter, so the cut moves back to
  // 254 bytes, which is 127 whole letters.
  EXPECT_EQ(stored->size(), 254U);
  EXPECT_EQ(*stored, reason.substr(0, 254));
}

TEST(CaptureHealthFailure, OfManyThreadsSettingAtOnceExactlyOneWins) {
  CaptureHealth health;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Copies i, because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      if (health.failure.set("reason " + std::to_string(i))) winners.fetch_add(1);
    });
  }
  // After the joins the winner has finished writing, so get can't meet a half-written reason.
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_THAT(health.failure.get(), Optional(::testing::StartsWith("reason ")));
}

TEST(CaptureHealthRenderStatus, OnlyTheFirstNonZeroStatusIsStored) {
  CaptureHealth health;
  // Zero is refused and leaves the field empty, so the next status can still be stored.
  EXPECT_FALSE(health.set_render_status(0));
  EXPECT_TRUE(health.set_render_status(-10863));
  EXPECT_FALSE(health.set_render_status(-50));
  EXPECT_EQ(health.render_status.load(), -10863);
}

TEST(CaptureProbe, ReportsTheReasonBeforeTheRenderStatus) {
  auto health = std::make_shared<CaptureHealth>();
  const CaptureProbe probe(health);
  EXPECT_EQ(probe.failure(), std::nullopt);
  health->set_render_status(-50);
  EXPECT_THAT(probe.failure(), Optional(std::string("render OSStatus -50")));
  // The reason arrives after the status and still replaces it in the probe's answer.
  health->failure.set("DeviceNotAvailable");
  EXPECT_THAT(probe.failure(), Optional(std::string("DeviceNotAvailable")));
}

// The status and the lost-frame count travel in number fields of their own, while the other
// payloads are text, so the table covers each way a message is put together.
TEST(CaptureErrorDisplay, EachVariantHasItsFixedText) {
  struct Case {
    CaptureError error;
    std::string_view text;
  };
  const Case cases[] = {
      {CaptureError::VoiceUnavailable("x"), "audio.voice.unavailable: x"},
      {CaptureError::VoiceRouteUnsupported("y"), "audio.voice.route_unsupported: y"},
      {CaptureError::VoiceFormatUnsupported("z"), "audio.voice.format_unsupported: z"},
      {CaptureError::RawUnavailable("Device 'USB' not found"),
       "audio.raw.unavailable: Device 'USB' not found"},
      {CaptureError::StreamFailed(), "Audio stream failed"},
      {CaptureError::RenderFailed(-50), "audio.capture.render_failed: OSStatus -50"},
      {CaptureError::Discontinuity(96001), "audio.capture.discontinuity: lost 96001 frames"},
      {CaptureError::ProcessingFailed("pipeline thread panicked"),
       "audio.capture.processing_failed: pipeline thread panicked"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace transport_test
}  // namespace parlix::capture
