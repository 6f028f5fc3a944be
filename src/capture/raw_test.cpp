/*
 * Drives the raw back end's helpers directly, with no device: sample blocks go through push_frames
 * into a small transport ring and come back out of its reader. The tests fix how a channel choice
 * is resolved, how frames are mixed and converted to float, how loss is counted when the ring is
 * full, and which stream errors count as failures. Tests that only compare values use `pushed`;
 * those that also read the health counters build the transport themselves.
 */
#include "capture/raw.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/audio/audio.hpp"

namespace parlix::capture {
namespace raw_test {

namespace pa = platform::audio;

// The values the writer got, read back out of the ring.
std::vector<float> drained(CaptureReader& reader) {
  std::vector<float> out(reader.available());
  // Trimmed to the count pop returns, so a short read leaves no zeros at the end that a test could
  // take for samples.
  out.resize(reader.pop(out));
  return out;
}

// `choice` goes to push_frames as it is, without passing through channel_choice, so callers give
// an already resolved value: 0 for the mean, or a channel counted from 1.
template <class T>
std::vector<float> pushed(const std::vector<T>& interleaved, std::uint16_t channels,
                          std::uint32_t choice) {
  auto transport = transport::new_transport(8000);
  EXPECT_TRUE(transport.has_value());
  raw::push_frames<T>(std::as_bytes(std::span(interleaved)), channels, choice, transport->writer);
  return drained(transport->reader);
}

TEST(RawBackendChannel, AChoiceAboveTheChannelCountMeansTheMean) {
  struct Case {
    std::uint32_t input_channel;
    std::uint16_t channels;
    std::uint32_t choice;
  };
  // A choice within the count stays, as 2 of 2 does; one above it, such as 3 of 2, becomes 0.
  for (auto [input, channels, choice] :
       {Case{0, 2, 0}, Case{1, 2, 1}, Case{2, 2, 2}, Case{3, 2, 0}, Case{2, 1, 0}, Case{1, 1, 1},
        Case{4, 4, 4}, Case{std::numeric_limits<std::uint32_t>::max(), 8, 0}}) {
    EXPECT_EQ(raw::channel_choice(input, channels), choice) << input << " of " << channels;
  }
}

TEST(RawBackendFrames, KeepsTheChosenChannelOrTheMeanOfAll) {
  const std::vector<float> stereo = {0.1F, -0.5F, 0.2F, -0.6F};
  // The frames are (0.1, -0.5) and (0.2, -0.6). A chosen channel is copied without arithmetic, so
  // exact comparison holds.
  EXPECT_EQ(pushed(stereo, 2, 2), (std::vector<float>{-0.5F, -0.6F}));
  EXPECT_EQ(pushed(stereo, 2, 1), (std::vector<float>{0.1F, 0.2F}));

  const std::vector<float> four = {0.1F, 0.2F, 0.3F, 0.4F, -1.0F, 1.0F, 0.5F, 0.5F};
  const auto mean = pushed(four, 4, 0);
  ASSERT_EQ(mean.size(), 2u);
  EXPECT_FLOAT_EQ(mean[0], (0.1F + 0.2F + 0.3F + 0.4F) / 4.0F);
  // (-1.0 + 1.0 + 0.5 + 0.5) / 4 = 0.25.
  EXPECT_FLOAT_EQ(mean[1], 0.25F);
}

TEST(RawBackendFrames, ConvertsIntegerSamplesToFloat) {
  // Signed samples are divided by 32768: 16384 gives 0.5, and 32767 stays just below 1.
  EXPECT_EQ(pushed(std::vector<std::int16_t>{-32768, 0, 16384, 32767}, 1, 0),
            (std::vector<float>{-1.0F, 0.0F, 0.5F, 32767.0F / 32768.0F}));
  // Unsigned samples are centred on 32768 first: (49152 - 32768) / 32768 = 0.5.
  EXPECT_EQ(pushed(std::vector<std::uint16_t>{32768, 0, 49152, 65535}, 1, 0),
            (std::vector<float>{0.0F, -1.0F, 0.5F, 32767.0F / 32768.0F}));
  // The mean is taken of the converted values, so signed sums cannot overflow.
  EXPECT_EQ(pushed(std::vector<std::int16_t>{32767, 32767, -32768, -32768}, 2, 0),
            (std::vector<float>{32767.0F / 32768.0F, -1.0F}));
}

TEST(RawBackendFrames, IgnoresAnIncompleteTrailingFrameAndReadsUnalignedBuffers) {
  auto transport = transport::new_transport(8000);
  ASSERT_TRUE(transport.has_value());
  // Two stereo float frames and half a frame, starting one byte into the buffer.
  std::array<std::byte, 1 + 2 * 8 + 4> bytes{};
  // The 9.0 is the first half of a third frame, so using it would add a third output value. The
  // means of the whole frames are 0.5 and -0.5.
  const std::array<float, 5> values = {0.25F, 0.75F, -0.25F, -0.75F, 9.0F};
  // Copied bytewise, because an address one past the array's start need not be aligned for a
  // float.
  std::memcpy(bytes.data() + 1, values.data(), sizeof values);
  raw::push_frames<float>(std::span(bytes).subspan(1), 2, 0, transport->writer);
  EXPECT_EQ(drained(transport->reader), (std::vector<float>{0.5F, -0.5F}));
  EXPECT_EQ(transport->writer.health().captured_frames.load(), 2u);
}

TEST(RawBackendFrames, AFullRingCountsTheDroppedFramesAsLost) {
  auto transport = transport::new_transport(8000);
  ASSERT_TRUE(transport.has_value());
  const std::vector<float> mono(8000 + 300, 0.5F);
  raw::push_frames<float>(std::as_bytes(std::span(mono)), 1, 0, transport->writer);
  const CaptureHealth& health = transport->writer.health();
  // Lost frames count as captured too: 8000 stored plus 300 dropped make 8300.
  EXPECT_EQ(health.captured_frames.load(), 8300u);
  EXPECT_EQ(health.lost_frames.load(), 300u);
  EXPECT_EQ(drained(transport->reader).size(), 8000u);

  // A gap raises both counters by its length: 8300 + 120 = 8420 and 300 + 120 = 420.
  raw::push_gap(120, transport->writer);
  EXPECT_EQ(health.captured_frames.load(), 8420u);
  EXPECT_EQ(health.lost_frames.load(), 420u);
}

TEST(RawBackendErrors, TheFirstFailureStaysAndRunningEventsOnlyCountXruns) {
  struct Case {
    pa::ErrorKind kind;
    const char* failure;
  };
  for (auto [kind, failure] :
       {Case{pa::ErrorKind::DeviceBusy, "DeviceBusy"},
        Case{pa::ErrorKind::DeviceNotAvailable, "DeviceNotAvailable"},
        Case{pa::ErrorKind::HostUnavailable, "HostUnavailable"},
        Case{pa::ErrorKind::InvalidInput, "InvalidInput"},
        Case{pa::ErrorKind::PermissionDenied, "PermissionDenied"},
        Case{pa::ErrorKind::ResourceExhausted, "ResourceExhausted"},
        Case{pa::ErrorKind::StreamInvalidated, "StreamInvalidated"},
        Case{pa::ErrorKind::UnsupportedConfig, "UnsupportedConfig"},
        Case{pa::ErrorKind::UnsupportedOperation, "UnsupportedOperation"},
        Case{pa::ErrorKind::BackendError, "BackendError"}, Case{pa::ErrorKind::Other, "Other"}}) {
    CaptureHealth health;
    raw::record_stream_error(kind, health);
    // The second error must not replace the first. The DeviceBusy case cannot show this by itself,
    // the other kinds do.
    raw::record_stream_error(pa::ErrorKind::DeviceBusy, health);
    EXPECT_EQ(health.failure.get(), std::optional<std::string>(failure));
    EXPECT_EQ(health.xruns.load(), 0u);
  }

  CaptureHealth health;
  for (auto kind :
       {pa::ErrorKind::RouteChanged, pa::ErrorKind::RealtimeDenied, pa::ErrorKind::BufferXrun}) {
    // One record collects the three kinds, so a count of 3 means that each of them added one.
    raw::record_stream_error(kind, health);
  }
  EXPECT_EQ(health.xruns.load(), 3u);
  EXPECT_FALSE(health.failure.is_set());
}

}  // namespace raw_test
}  // namespace parlix::capture
