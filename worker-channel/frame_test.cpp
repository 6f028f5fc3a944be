/*
 * Runs the frame codec over connected sockets: tests that need a stream write on end a of a
 * SocketPair, through a FrameWriter or as raw bytes, and read on end b, through a FrameReader or
 * raw. Raw bytes pin down the wire layout and let broken headers or cut streams reach the reader,
 * which Frame::make would never produce. Errors are mostly compared by their display text, so a
 * change of wording fails here too. Where the data may outgrow the socket buffer, one side runs in
 * std::async, since a single thread would block in its write before reaching its read.
 */
#include "worker-channel/frame.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "support/allocation_probe.hpp"
#include "worker-channel/testing/socket_pair.hpp"

namespace parlix::worker_channel::frame {
namespace frame_test {

using testing::header_bytes;
using testing::SocketPair;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Both blocks must be inside the limits, as the result is dereferenced whether or not the
// expectation holds.
Frame make_frame(Bytes metadata, Bytes payload) {
  auto f = Frame::make(std::move(metadata), std::move(payload));
  EXPECT_TRUE(f.has_value());
  return std::move(*f);
}

// Reads one frame from end b of the pair, on the calling thread.
std::expected<std::optional<Frame>, FrameError> read_one(const SocketPair& pair) {
  // A reader made for one call loses nothing: it takes exactly one frame's bytes from the stream
  // and leaves the descriptor open for the pair.
  FrameReader reader(pair.b());
  return reader.read_frame();
}

// "no error" stands for a frame as well as for a clean end of stream, so a test that waits for an
// error text fails on both.
std::string error_text(const std::expected<std::optional<Frame>, FrameError>& r) {
  return r ? std::string("no error") : r.error().display();
}

TEST(ChannelFrame, EmptyFrameIsEightBytesAndReadsWithoutBody) {
  SocketPair pair;
  const Frame empty = make_frame({}, {});
  const auto encoded = empty.encode();
  ASSERT_TRUE(encoded);
  // total_len counts the metadata_len field behind it, so an empty frame announces 4 rather than 0
  // or 8.
  EXPECT_EQ(*encoded, header_bytes(4, 0));

  FrameWriter writer(pair.a());
  ASSERT_TRUE(writer.write_frame(empty));
  // Bytes already queued survive the close, so the first read still gets the frame and only the
  // second one meets the end of the stream.
  pair.close_a();
  FrameReader reader(pair.b());
  const auto first = reader.read_frame();
  ASSERT_TRUE(first && *first) << error_text(first);
  EXPECT_TRUE((*first)->metadata().empty());
  EXPECT_TRUE((*first)->payload().empty());
  const auto end = reader.read_frame();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value()) << "a close between frames is a clean end";
}

TEST(ChannelFrame, WriterPutsTheEncodedBytesOnTheWire) {
  SocketPair pair;
  const Frame f = make_frame(bytes_of("{\"a\":1}"), Bytes{1, 2, 3, 4, 5});
  FrameWriter writer(pair.a());
  ASSERT_TRUE(writer.write_frame(f));
  const auto wire = pair.receive_raw(8 + 7 + 5);
  const auto encoded = f.encode();
  ASSERT_TRUE(encoded);
  // The wire is compared with encode() and then with a frame put together by hand, because a
  // layout mistake shared by writer and encode() would pass the first check. Here total_len is 4 +
  // 7 + 5 = 16, for 20 bytes in all.
  EXPECT_EQ(wire, *encoded);
  Bytes expected = header_bytes(16, 7);
  expected.insert(expected.end(), f.metadata().begin(), f.metadata().end());
  expected.insert(expected.end(), f.payload().begin(), f.payload().end());
  EXPECT_EQ(wire, expected);
}

TEST(ChannelFrame, MakeChecksMetadataBeforePayload) {
  struct Case {
    std::size_t metadata;
    std::size_t payload;
    std::string error;  // empty: accepted
  };
  for (const auto& c : {
           // The first case sits on both limits and passes, since they are inclusive; the last
           // breaks both, and the metadata error must win.
           Case{MAX_METADATA_BYTES, MAX_PAYLOAD_BYTES, ""},
           Case{MAX_METADATA_BYTES + 1, 0, "metadata too large: 262145 bytes (limit 262144)"},
           Case{0, MAX_PAYLOAD_BYTES + 1, "payload too large: 4194305 bytes (limit 4194304)"},
           Case{MAX_METADATA_BYTES + 1, MAX_PAYLOAD_BYTES + 1,
                "metadata too large: 262145 bytes (limit 262144)"},
       }) {
    const auto f = Frame::make(Bytes(c.metadata, 'x'), Bytes(c.payload, 0));
    if (c.error.empty()) {
      EXPECT_TRUE(f.has_value()) << c.metadata << "/" << c.payload;
    } else {
      ASSERT_FALSE(f.has_value()) << c.metadata << "/" << c.payload;
      EXPECT_EQ(f.error().display(), c.error);
    }
  }
}

TEST(ChannelFrame, LargestFrameCrossesTheSocket) {
  SocketPair pair;
  Bytes metadata(MAX_METADATA_BYTES);
  Bytes payload(MAX_PAYLOAD_BYTES);
  // Odd factors make each pattern run through all 256 byte values before it repeats, and 7 and 13
  // keep the two blocks different, so swapped blocks or a small shift show up in the comparison.
  for (std::size_t i = 0; i < metadata.size(); ++i) metadata[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  const Frame sent = make_frame(metadata, payload);
  // The frame is larger than the socket buffer, so the writer needs a reader at the same time.
  auto writing = std::async(std::launch::async, [&] {
    FrameWriter writer(pair.a());
    return writer.write_frame(sent);
  });
  const auto got = read_one(pair);
  // The result is asked for after the read: the writer can finish only once end b has been
  // drained.
  ASSERT_TRUE(writing.get());
  ASSERT_TRUE(got && *got) << error_text(got);
  EXPECT_EQ(**got, sent);
}

// Headers that break a rule are refused before any body byte is read: none is ever sent.
TEST(ChannelFrame, ReaderChecksHeaderInOrderBeforeReadingTheBody) {
  struct Case {
    std::uint32_t total_len;
    std::uint32_t metadata_len;
    std::string error;
  };
  for (const auto& c : {
           // Headers that break two rules fix the order of the checks: 2/99 reports total_len, and
           // the last case reports metadata_len against the total before its own limit. The
           // payload length is total_len - 4 - metadata_len, so 0xFFFFFFFF/0 gives 4294967291. In
           // the last case a 32-bit 4 + metadata_len would wrap to 3 and seem to fit.
           Case{2, 99, "invalid total_len: 2 (must be >= 4)"},
           Case{0, 0, "invalid total_len: 0 (must be >= 4)"},
           Case{8, 10, "metadata_len 10 exceeds frame total_len 8"},
           Case{4 + 262145, 262145, "metadata too large: 262145 bytes (limit 262144)"},
           Case{4 + 4194305, 0, "payload too large: 4194305 bytes (limit 4194304)"},
           Case{0xFFFFFFFF, 0, "payload too large: 4294967291 bytes (limit 4194304)"},
           Case{0xFFFFFFFF, 0xFFFFFFFB, "metadata too large: 4294967291 bytes (limit 262144)"},
           Case{0xFFFFFFFF, 0xFFFFFFFF,
                "metadata_len 4294967295 exceeds frame total_len 4294967295"},
       }) {
    SocketPair pair;
    // End a stays open, so a reader that went on to wait for the body would hang here instead of
    // returning the header's error.
    pair.send_raw(header_bytes(c.total_len, c.metadata_len));
    const auto r = read_one(pair);
    EXPECT_EQ(error_text(r), c.error) << c.total_len << "/" << c.metadata_len;
  }
}

TEST(ChannelFrame, ReaderAcceptsLimitsExactlyInTheHeader) {
  SocketPair pair;
  auto writing = std::async(std::launch::async, [&] {
    pair.send_raw(header_bytes(4 + MAX_METADATA_BYTES + MAX_PAYLOAD_BYTES, MAX_METADATA_BYTES));
    pair.send_raw(Bytes(MAX_METADATA_BYTES + MAX_PAYLOAD_BYTES, 0x5a));
  });
  const auto r = read_one(pair);
  writing.get();
  ASSERT_TRUE(r && *r) << error_text(r);
  EXPECT_EQ((*r)->metadata().size(), MAX_METADATA_BYTES);
  EXPECT_EQ((*r)->payload().size(), MAX_PAYLOAD_BYTES);
}

TEST(ChannelFrame, StreamCutInsideAFrameIsUnexpectedEof) {
  const Bytes full = [] {
    // total_len is 11 and the whole frame 15 bytes, so the longest cut below, 14, lacks just the
    // last payload byte.
    Bytes b = header_bytes(4 + 3 + 4, 3);
    for (const int x : {int{'a'}, int{'b'}, int{'c'}, 1, 2, 3, 4})
      b.push_back(static_cast<std::uint8_t>(x));
    return b;
  }();
  // Bytes sent before the close: inside the header, before the body, inside the metadata,
  // inside the payload.
  for (const std::size_t cut : {1u, 3u, 7u, 8u, 9u, 11u, 14u}) {
    SocketPair pair;
    pair.send_raw(std::span(full).first(cut));
    pair.close_a();
    EXPECT_EQ(error_text(read_one(pair)), "unexpected EOF mid-frame") << "cut after " << cut;
  }
  SocketPair pair;
  pair.send_raw(full);
  pair.close_a();
  const auto whole = read_one(pair);
  ASSERT_TRUE(whole && *whole) << error_text(whole);
  EXPECT_EQ((*whole)->metadata(), bytes_of("abc"));
  EXPECT_EQ((*whole)->payload(), (Bytes{1, 2, 3, 4}));
}

// A peer that announces the largest frame and then sends a few bytes costs the reader about
// what it sent, not the 4 MiB it claimed.
TEST(ChannelFrame, AnnouncedLengthsAreNotAllocatedBeforeTheBytesArrive) {
  struct Case {
    std::string name;
    std::uint32_t metadata_len;
    std::uint32_t payload_len;
    std::size_t sent;  // body bytes before the close
  };
  const std::vector<Case> cases = {
      {"metadata", MAX_METADATA_BYTES, 0, 10},
      {"payload", 2, MAX_PAYLOAD_BYTES, 2 + 10},
      {"payload past the read-ahead", 2, MAX_PAYLOAD_BYTES, 2 + 100000},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    auto writing = std::async(std::launch::async, [&] {
      pair.send_raw(header_bytes(4 + c.metadata_len + c.payload_len, c.metadata_len));
      pair.send_raw(Bytes(c.sent, 0x5a));
      pair.close_a();
    });
    std::string error;
    const auto largest =
        parlix::testing::largest_allocation([&] { error = error_text(read_one(pair)); });
    writing.get();
    EXPECT_EQ(error, "unexpected EOF mid-frame") << c.name;
    if (!largest) GTEST_SKIP() << "needs the address sanitizer's allocator";
    // The first two cases send so little that the 64 KiB floor applies; the third sends 100002
    // body bytes and may cost up to 200004, still far below the 4194304 announced.
    EXPECT_LE(*largest, std::max<std::size_t>(65536, 2 * c.sent)) << c.name;
  }
}

TEST(ChannelFrame, ReadExactTellsCleanEndFromCutBuffer) {
  struct Case {
    std::string sent;
    std::string outcome;
  };
  // The buffer holds four bytes: "ab" ends inside it, while "abcdef" fills it and leaves "ef"
  // unread, which is no error.
  for (const auto& c : {Case{"", "eof"}, Case{"ab", "unexpected EOF mid-frame"},
                        Case{"abcd", "full"}, Case{"abcdef", "full"}}) {
    SocketPair pair;
    pair.send_raw(c.sent);
    pair.close_a();
    std::uint8_t buffer[4];
    const auto r = read_exact_or_eof(pair.b(), buffer);
    const std::string outcome = !r ? r.error().display() : *r ? "full" : "eof";
    EXPECT_EQ(outcome, c.outcome) << c.sent;
  }
}

TEST(ChannelFrame, ReadOnABadDescriptorIsAnIoError) {
  std::uint8_t buffer[4];
  const auto r = read_exact_or_eof(-1, buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FrameError::Kind::Io);
  EXPECT_EQ(r.error().display(), "io error: Bad file descriptor (os error 9)");
}

TEST(ChannelFrame, WriteToAClosedPeerIsAnIoErrorNotASignal) {
  SocketPair pair;
  pair.close_b();
  FrameWriter writer(pair.a());
  // Without the writer's guard against SIGPIPE, the signal's default action would end the whole
  // test process here.
  const auto r = writer.write_frame(make_frame(bytes_of("{}"), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io error: Broken pipe (os error 32)");
}

TEST(ChannelFrame, BorrowedBlocksOverTheLimitsAreRefusedBeforeAnyByteIsWritten) {
  SocketPair pair;
  FrameWriter writer(pair.a());
  const Bytes big_meta(MAX_METADATA_BYTES + 1);
  const Bytes big_payload(MAX_PAYLOAD_BYTES + 1);
  auto r = writer.write_frame(big_meta, big_payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "metadata too large: 262145 bytes (limit 262144)");
  r = writer.write_frame(Bytes(2), big_payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "payload too large: 4194305 bytes (limit 4194304)");
  const Bytes meta = bytes_of("{}");
  // A refusal comes before any byte is sent, so the stream is still at a frame boundary and the
  // same writer can go on. The header's 7 is 4 + 2 + 1.
  ASSERT_TRUE(writer.write_frame(meta, Bytes{9}));
  // Closing end a lets the request for 100 bytes below end with the 11 that were written.
  pair.close_a();
  EXPECT_EQ(pair.receive_raw(100), (Bytes{7, 0, 0, 0, 2, 0, 0, 0, '{', '}', 9}))
      << "only the valid frame reached the peer";
}

TEST(ChannelFrame, RecycledBufferTakesTheNextPayloadWhenItFits) {
  SocketPair pair;
  FrameWriter writer(pair.a());
  // All four frames are small enough to wait in the socket buffer, so one thread can write them
  // before reading. Each payload is filled with its own size cut to a byte, which makes 400 come
  // out as 144.
  for (const std::size_t n : {100u, 50u, 0u, 400u}) {
    ASSERT_TRUE(
        writer.write_frame(make_frame(bytes_of("m"), Bytes(n, static_cast<std::uint8_t>(n)))));
  }
  FrameReader reader(pair.b());
  Bytes spare(200);
  // Moving a vector hands over its storage, so this address identifies the spare buffer through
  // recycle, read_frame and take_payload.
  const std::uint8_t* storage = spare.data();
  reader.recycle(std::move(spare));
  auto first = reader.read_frame();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->payload().data(), storage);
  EXPECT_EQ((*first)->payload(), Bytes(100, 100));

  reader.recycle(std::move(**first).take_payload());
  auto second = reader.read_frame();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->payload().data(), storage);
  EXPECT_EQ((*second)->payload(), Bytes(50, 50));

  reader.recycle(std::move(**second).take_payload());
  auto empty = reader.read_frame();
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->payload().empty()) << "an empty payload leaves the spare buffer alone";
  // Nothing was recycled after the empty frame, so the reader still holds the spare from the
  // second one, and 400 bytes do not fit into its 200.
  auto larger = reader.read_frame();
  ASSERT_TRUE(larger && *larger);
  EXPECT_EQ((*larger)->payload(), Bytes(400, 144)) << "too small a spare is not used";
}

TEST(ChannelFrame, StopTokenEndsABlockedRead) {
  SocketPair pair;
  std::stop_source stop;
  auto reading = std::async(std::launch::async, [&] {
    FrameReader reader(pair.b(), stop.get_token());
    return reader.read_frame();
  });
  // Part of a header, so the reader is inside a frame and would wait for the rest forever.
  pair.send_raw(Bytes{9, 0});
  // A timeout is the wanted result: the read is still waiting after two of eight header bytes, so
  // the stop request has to wake it.
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, ECANCELED);
}

TEST(ChannelFrame, StopTokenEndsAWriteThatTheReaderDoesNotTake) {
  SocketPair pair;
  std::stop_source stop;
  // Nobody reads end b, so a 4 MiB payload fills the socket buffer and leaves the writer stuck
  // partway through the frame.
  const Frame big = make_frame({}, Bytes(MAX_PAYLOAD_BYTES, 1));
  auto writing = std::async(std::launch::async, [&] {
    FrameWriter writer(pair.a(), stop.get_token());
    return writer.write_frame(big);
  });
  EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto r = writing.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, ECANCELED);
}

TEST(ChannelFrame, StoppableReaderAndWriterCarryFramesAsUsual) {
  SocketPair pair;
  std::stop_source stop;
  Bytes payload(MAX_PAYLOAD_BYTES);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  const Frame sent = make_frame(bytes_of("{\"k\":true}"), payload);
  auto writing = std::async(std::launch::async, [&] {
    // The token never fires here; reader and writer must then behave as they do without one, also
    // while waiting on a full or empty socket. Three frames in a row show that the boundaries
    // hold.
    FrameWriter writer(pair.a(), stop.get_token());
    for (int i = 0; i < 3; ++i) {
      if (auto r = writer.write_frame(sent); !r) return r;
    }
    // The type is spelled out because both returns of the lambda must deduce to the same one.
    return std::expected<void, FrameError>();
  });
  FrameReader reader(pair.b(), stop.get_token());
  for (int i = 0; i < 3; ++i) {
    const auto got = reader.read_frame();
    ASSERT_TRUE(got && *got) << error_text(got);
    EXPECT_EQ(**got, sent);
  }
  EXPECT_TRUE(writing.get());
}

}  // namespace frame_test
}  // namespace parlix::worker_channel::frame
