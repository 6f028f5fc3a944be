/*
 * Checks the microphone preview from the outside: the WAV clip format in both directions, Base64,
 * spectrum shares, frame analysis and merging, the whole preview, and its JSON. Inputs are mostly
 * synthetic signals whose levels can be worked out by hand, so many expectations are written as
 * the formula and not as a copied result. A hand-built header, libsndfile and the shell bridge's
 * Base64 decoder serve as independent references, so that an encoder and decoder sharing one
 * mistake would still be caught. The tests share helper functions but no mutable state, so they
 * can run in any order.
 */
#include "mic_preview/mic_preview.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/shell/bridge.hpp"
#include "support/speech_audio.hpp"

namespace parlix::mic_preview {
namespace mic_preview_test {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::Le;

// Must stay equal to the rate decode_wav_i16 accepts, because the round-trip tests encode with it
// and expect the clip to decode.
constexpr std::uint32_t kRate = 16000;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The phase starts at zero, so sample 0 is 0 whatever the frequency; tests that need a real value
// look at a later index.
std::vector<float> sine(std::size_t n, float hz, float amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * std::sin(2.0F * std::numbers::pi_v<float> * hz * static_cast<float>(i) /
                                  static_cast<float>(kRate));
  }
  return out;
}

// A WAV header written by hand, for files the encoder would never make.
std::vector<std::uint8_t> header(std::uint32_t rate, std::uint16_t channels,
                                 std::uint32_t data_size) {
  std::vector<std::uint8_t> h;
  const auto tag = [&](std::string_view t) { h.insert(h.end(), t.begin(), t.end()); };
  // The shifts write the low byte first, the order RIFF requires, whatever the byte order of the
  // host. 16000 is 0x3E80 and becomes 80 3E 00 00.
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto u16 = [&](std::uint16_t v) {
    h.push_back(static_cast<std::uint8_t>(v));
    h.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  tag("RIFF");
  // The RIFF size leaves out the tag and the size field itself, so it is the file length less 8:
  // 44 − 8 = 36 plus the data. For three samples that is 36 + 6 = 42.
  u32(36 + data_size);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  // Bytes per second, two per sample and channel: 16000 × 2 × 1 = 32000 for mono. The next field
  // is the size of one sample across all channels, 2 for mono and 4 for stereo.
  u32(rate * 2 * channels);
  u16(static_cast<std::uint16_t>(2 * channels));
  u16(16);
  tag("data");
  u32(data_size);
  // Only the 44 header bytes are returned, even when data_size is above 0; the caller appends the
  // data it announced.
  return h;
}

// ---- WAV -------------------------------------------------------------------------------

TEST(MicPreviewWav, SamplesBecome16BitByTruncationWithClampAndNanAsZero) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // Scaling is by 32767 on both sides, so −1.0 gives −32767 and −32768 is reached only by
  // clamping, as with −1.5 × 32767 = −49150.5. 0.5 gives 16383.5 and loses its fraction toward
  // zero, as does −0.5, so rounding down or to nearest would fail here.
  const std::vector<Case> cases = {
      {0.0F, 0},
      {0.5F, 16383},
      {-0.5F, -16383},
      {1.0F, 32767},
      {-1.0F, -32767},
      {1.5F, 32767},
      {-1.5F, -32768},
      {1e-5F, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-1e30F, -32768},
      {std::numeric_limits<float>::infinity(), 32767},
  };
  std::vector<float> samples;
  for (const auto& c : cases) samples.push_back(c.in);
  const auto bytes = encode_wav_i16(samples, kRate).value();
  ASSERT_EQ(bytes.size(), 44 + 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The sample is copied out and not read through a cast pointer, which would break the aliasing
    // rules of C++.
    std::int16_t got = 0;
    std::memcpy(&got, bytes.data() + 44 + 2 * i, 2);
    EXPECT_EQ(got, cases[i].out) << cases[i].in;
  }
}

TEST(MicPreviewWav, CanonicalHeaderIsWritten) {
  const auto bytes = encode_wav_i16(std::vector<float>(3, 0.25F), kRate).value();
  const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 44);
  // Three samples of two bytes each make the data size 6.
  EXPECT_EQ(head, header(kRate, 1, 6));
  // No samples is valid input: the result is the bare header with a data size of 0, not an error.
  EXPECT_EQ(encode_wav_i16({}, kRate).value(), header(kRate, 1, 0));
}

TEST(MicPreviewWav, LibsndfileReadsTheClipAs16kMonoWithEveryFrame) {
  const std::vector<float> samples = sine(4000, 440.0F, 0.5F);
  auto bytes = encode_wav_i16(samples, kRate).value();

  // A read cursor over the encoded bytes, handed to each callback as its user pointer. It lets
  // libsndfile open the clip without a temporary file. Both the struct and the vector it points to
  // have to outlive the open handle.
  struct Memory {
    std::vector<std::uint8_t>* bytes;
    sf_count_t at = 0;
  } memory{&bytes};
  SF_VIRTUAL_IO io{};
  // The callbacks capture nothing, because only a lambda without captures converts to the plain
  // function pointers of SF_VIRTUAL_IO; their state comes in through the void pointer.
  io.get_filelen = [](void* u) {
    return static_cast<sf_count_t>(static_cast<Memory*>(u)->bytes->size());
  };
  io.seek = [](sf_count_t offset, int whence, void* u) {
    auto* m = static_cast<Memory*>(u);
    const sf_count_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? m->at
                                                 : static_cast<sf_count_t>(m->bytes->size());
    m->at = base + offset;
    return m->at;
  };
  io.read = [](void* out, sf_count_t count, void* u) {
    auto* m = static_cast<Memory*>(u);
    // Reads are cut to what is left and never go below 0, so a cursor moved past the end yields 0
    // bytes and not a huge count once cast to size_t.
    const sf_count_t n =
        std::max<sf_count_t>(0, std::min(count, static_cast<sf_count_t>(m->bytes->size()) - m->at));
    std::memcpy(out, m->bytes->data() + m->at, static_cast<std::size_t>(n));
    m->at += n;
    return n;
  };
  // The file is opened for reading only, so this just reports that nothing was written.
  io.write = [](const void*, sf_count_t, void*) { return sf_count_t{0}; };
  io.tell = [](void* u) { return static_cast<Memory*>(u)->at; };

  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
  // Without a handle there is no file to ask, so the null argument fetches the error of the failed
  // open. The assertion ends the test here, before the null handle could be used.
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.frames, 4000);
  std::vector<short> pcm(4000);
  EXPECT_EQ(sf_readf_short(file, pcm.data(), 4000), 4000);
  sf_close(file);
  // Sample 1 is the first that is not 0. The cast truncates just as the encoder does, so equality
  // is exact.
  EXPECT_EQ(pcm[1], static_cast<short>(samples[1] * 32767.0F));
}

TEST(MicPreviewWav, DecodingGivesEachValueOver32767) {
  const std::vector<float> samples = {0.0F, 1.0F, -1.0F, 0.5F, -2.0F};
  const auto decoded = decode_wav_i16(encode_wav_i16(samples, kRate).value()).value();
  // The decoder divides by 32767, so full scale comes back as exactly 1.0, while the clamped −2.0
  // is stored as −32768 and comes back slightly below −1.0. Callers can't assume decoded samples
  // stay within −1…1.
  const std::vector<float> expected = {0.0F, 1.0F, -1.0F, 16383.0F / 32767.0F,
                                       -32768.0F / 32767.0F};
  EXPECT_EQ(decoded, expected);
}

TEST(MicPreviewWav, AHeaderOnlyFileDecodesToNoSamples) {
  const auto decoded = decode_wav_i16(header(kRate, 1, 0));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_TRUE(decoded->empty());
  EXPECT_TRUE(decode_wav_i16(encode_wav_i16({}, kRate).value()).value().empty());
}

TEST(MicPreviewWav, OnlyTheCanonical16kMonoFileDecodes) {
  // The valid base of most cases: 44 header bytes and 8 samples, 60 bytes in all. Each variant
  // departs from it, or from a hand-made header, so that a rejection can be traced to its label.
  const auto good = encode_wav_i16(std::vector<float>(8, 0.1F), kRate).value();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // Overwrites bytes in place and keeps the length, so the size fields still match the file. The
  // offsets follow the header layout: 0 and 8 are tags, 16 the format chunk's size, 20 the sample
  // format, 34 the bits per sample. Patching one byte is enough, since the low byte comes first.
  auto with = [&](std::size_t at, std::vector<std::uint8_t> patch) {
    auto b = good;
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  auto odd = good;
  odd.push_back(0);
  auto longer = good;
  // Adds a whole sample, so the length stays even and only the size field gives the file away: it
  // says 16 while 18 bytes follow.
  longer.insert(longer.end(), {0, 0});
  // A LIST chunk between the format and the data, as other writers make.
  auto extra_chunk = header(kRate, 1, 16);
  // Cuts the header off just before its data tag; the tag and its size are put back after the
  // extra chunk.
  extra_chunk.resize(36);
  // The explicit length of 12 is needed because the text contains zero bytes; built from the
  // pointer alone, the view would stop after the fifth character.
  for (const char c : std::string_view("LIST\x04\0\0\0INFO", 12)) {
    extra_chunk.push_back(static_cast<std::uint8_t>(c));
  }
  const auto data = header(kRate, 1, 16);
  extra_chunk.insert(extra_chunk.end(), data.begin() + 36, data.end());
  extra_chunk.resize(extra_chunk.size() + 16, 0);
  auto stereo = header(kRate, 2, 16);
  stereo.resize(stereo.size() + 16, 0);
  auto cd_rate = header(44100, 1, 16);
  cd_rate.resize(cd_rate.size() + 16, 0);

  const std::vector<Case> cases = {
      {"shorter than a header", std::vector<std::uint8_t>(good.begin(), good.begin() + 43)},
      {"empty", {}},
      {"odd length", odd},
      {"data size not the rest", longer},
      {"not RIFF", with(0, {'R', 'I', 'F', 'X'})},
      {"not WAVE", with(8, {'A', 'V', 'I', ' '})},
      {"format chunk of 18 bytes", with(16, {18})},
      {"float format", with(20, {3})},
      {"two channels", stereo},
      {"44.1 kHz", cd_rate},
      {"44.1 kHz from the encoder", encode_wav_i16(std::vector<float>(8, 0.1F), 44100).value()},
      {"8 bits", with(34, {8})},
      {"another chunk before the data", extra_chunk},
  };
  for (const auto& c : cases) {
    // Compares the error text as well as the failure, so each kind of bad file must give the same
    // kAudioFormatError.
    EXPECT_EQ(decode_wav_i16(c.bytes), std::unexpected(std::string(kAudioFormatError))) << c.what;
  }
}

// ---- Base64 ----------------------------------------------------------------------------

TEST(MicPreviewBase64, IsStandardBase64WithPadding) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The lengths 3, 2, 1 and 0 cover each padding case. The last input has bits 111110 111111 1111,
  // which are 62, 63 and, filled with two zero bits, 60: the characters + and / that the URL
  // variant replaces, then 8.
  for (const auto& [in, out] : {Case{"abc", "YWJj"}, Case{"ab", "YWI="}, Case{"a", "YQ=="},
                                Case{"", ""}, Case{"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(encode_base64(bytes_of(in)), out) << in;
  }
  const auto wav = encode_wav_i16(std::vector<float>(5, 0.3F), kRate).value();
  EXPECT_EQ(shell::bridge::base64_decode(encode_base64(wav)), wav);
}

// ---- Spectrum shares -------------------------------------------------------------------

TEST(MicPreviewSpectrumRatios, SharesOfTheBandAmplitudes) {
  // Starts from a silent spectrum, so any band not listed adds no energy to the shares.
  const auto with_bands = [](std::initializer_list<std::pair<std::size_t, float>> bands) {
    audio::Spectrum s = audio::silent_spectrum();
    for (const auto& [band, db] : bands) s[band] = db;
    return s;
  };
  struct Case {
    const char* what;
    audio::Spectrum spectrum;
    SpectrumRatios ratios;
  };
  // Shares are taken on amplitudes, not decibels: −20 dB is 10^(−20 ÷ 20) = 0.1 against 1.0 at 0
  // dB, hence 0.1 ÷ 1.1 = 1/11 and 10/11. The edge bands 0, 4, 5, 15, 22 and 31 are used to pin
  // both ends of each range.
  const std::vector<Case> cases = {
      {"silence", audio::silent_spectrum(), {0, 0, 0}},
      {"only rumble", with_bands({{0, 0.0F}, {4, 0.0F}}), {1, 0, 0}},
      {"only voice", with_bands({{5, -20.0F}, {15, -20.0F}}), {0, 1, 0}},
      {"only hiss", with_bands({{22, -6.0F}, {31, -6.0F}}), {0, 0, 1}},
      {"bands 16 to 21 belong to none", with_bands({{16, 0.0F}, {21, 0.0F}}), {0, 0, 0}},
      {"-119.5 dB is silent", with_bands({{0, -119.5F}, {10, -119.5F}}), {0, 0, 0}},
      {"equal rumble and voice", with_bands({{2, 0.0F}, {10, 0.0F}}), {0.5F, 0.5F, 0}},
      {"20 dB louder voice", with_bands({{2, -20.0F}, {10, 0.0F}}), {1 / 11.0F, 10 / 11.0F, 0}},
  };
  for (const auto& c : cases) {
    const SpectrumRatios r = spectrum_ratios(c.spectrum);
    EXPECT_NEAR(r.low_rumble, c.ratios.low_rumble, 1e-6) << c.what;
    EXPECT_NEAR(r.voice_band, c.ratios.voice_band, 1e-6) << c.what;
    EXPECT_NEAR(r.high_noise, c.ratios.high_noise, 1e-6) << c.what;
  }
}

// ---- Frames ----------------------------------------------------------------------------

TEST(MicPreviewFrames, TheLastFrameIsTheFirstThatReachesTheEnd) {
  struct Case {
    std::size_t samples;
    std::size_t frames;
  };
  // Above 1024 samples the count is 1 + ⌈(n − 1024) ÷ 512⌉. For 1536 that is 2, with the second
  // window ending exactly on the last sample; one more sample needs a third. For 16000 it is 1 +
  // ⌈29.25⌉ = 31.
  for (const auto& [samples, frames] :
       {Case{0, 0}, Case{1, 1}, Case{1000, 1}, Case{1024, 1}, Case{1025, 2}, Case{1536, 2},
        Case{1537, 3}, Case{16000, 31}}) {
    EXPECT_EQ(analyse_frames(std::vector<float>(samples, 0.1F), kRate).size(), frames) << samples;
  }
}

TEST(MicPreviewFrames, EachFrameHasItsWindowsLevelsTimeAndRate) {
  // 0.5 for the first 512 samples, then 0.25: the second window holds only the quieter half
  // and the zero padding.
  std::vector<float> samples(512, 0.5F);
  // The resize keeps the first 512 values and fills only the 768 new ones.
  samples.resize(1280, 0.25F);
  const auto frames = analyse_frames(samples, kRate);
  ASSERT_EQ(frames.size(), 2U);

  EXPECT_EQ(frames[0].captured_ms, 0U);
  EXPECT_EQ(frames[1].captured_ms, 32U);  // 512 × 1000 ÷ 16000
  EXPECT_NEAR(frames[0].peak_dbfs, 20 * std::log10(0.5), 1e-4);
  // The mean square is (128 + 32) ÷ 1024 = 0.15625, about −8.06 dBFS.
  EXPECT_NEAR(frames[0].rms_dbfs, 20 * std::log10(std::sqrt((512 * 0.25 + 512 * 0.0625) / 1024)),
              1e-4);
  EXPECT_NEAR(frames[0].dc_offset, (512 * 0.5 + 512 * 0.25) / 1024, 1e-6);
  // 768 samples of 0.25, then 256 zeros of padding.
  EXPECT_NEAR(frames[1].rms_dbfs, 20 * std::log10(std::sqrt(768 * 0.0625 / 1024)), 1e-4);
  // The padding counts in the divisor: 192 ÷ 1024 = 0.1875, not the 0.25 of the real samples. A
  // padded last frame therefore reads quieter than its sound.
  EXPECT_NEAR(frames[1].dc_offset, 768 * 0.25 / 1024, 1e-6);
  for (const auto& f : frames) {
    EXPECT_EQ(f.sample_rate, kRate);
    EXPECT_FALSE(f.stalled);
    EXPECT_EQ(f.clipped_ratio, 0.0F);
  }
  // With the rate taken as 1, the second frame lies at 512 × 1000 ÷ 1 ms, so a zero rate never
  // reaches the division.
  EXPECT_EQ(analyse_frames(samples, 0)[1].captured_ms, 512000U) << "a rate of 0 counts as 1";
}

TEST(MicPreviewFrames, SixtyFiveFramesBecomeThirtyThreeAndSixtyFourStay) {
  std::vector<audio::MicDiagnosticFrame> frames(65);
  // Each field gets its own slope so that mean, maximum and first value differ within a group. The
  // peak rises with the index, so the largest of a pair is the second one and can't be mistaken
  // for the first frame's.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto& f = frames[i];
    f.rms_dbfs = -static_cast<float>(i);
    f.peak_dbfs = -static_cast<float>(100 - i);
    f.clipped_ratio = i % 2 == 0 ? 0.5F : 0.0F;
    f.dc_offset = static_cast<float>(i) / 100.0F;
    f.spectrum.fill(-static_cast<float>(2 * i));
    f.captured_ms = 32 * i;
    f.sample_rate = kRate;
    f.stalled = true;
  }
  const auto kept = std::vector(frames.begin(), frames.begin() + 64);
  // 64 is still within the limit, so the list passes through untouched.
  EXPECT_EQ(downsample_frames(kept), kept);

  const auto merged = downsample_frames(frames);
  // ⌈65 ÷ 64⌉ = 2 frames per group gives 32 pairs and a single frame left over.
  ASSERT_EQ(merged.size(), 33U);
  // Frames 0 and 1 merge: levels 0 and −1 average to −0.5, bands 0 and −2 to −1, while the peak is
  // the larger of −100 and −99. The clipped ratio stays 0.5, where a mean would give 0.25.
  EXPECT_FLOAT_EQ(merged[0].rms_dbfs, -0.5F);
  EXPECT_FLOAT_EQ(merged[0].dc_offset, 0.005F);
  EXPECT_THAT(merged[0].spectrum, Each(-1.0F));
  EXPECT_EQ(merged[0].peak_dbfs, -99.0F);
  EXPECT_EQ(merged[0].clipped_ratio, 0.5F);
  EXPECT_EQ(merged[1].captured_ms, 64U);
  EXPECT_EQ(merged[1].sample_rate, kRate);
  // Every input frame was marked stalled, yet a merged one is not: the flag isn't carried over,
  // not even by the group of one at the end.
  EXPECT_FALSE(merged[1].stalled);
  // The single last frame is itself.
  EXPECT_EQ(merged[32].rms_dbfs, -64.0F);
  EXPECT_EQ(merged[32].captured_ms, 32U * 64);
  EXPECT_FALSE(merged[32].stalled);

  // A long check: 130 frames in groups of three, the last one of a single frame.
  EXPECT_EQ(downsample_frames(std::vector<audio::MicDiagnosticFrame>(130)).size(), 44U);
}

// ---- The whole preview -----------------------------------------------------------------

TEST(MicPreviewBuild, OneSecondOfSilenceHasEveryLevelAtTheFloorAndNoBandShares) {
  const auto result =
      build_preview(std::vector<float>(16000, 0.0F), kRate, std::nullopt, std::nullopt).value();
  ASSERT_EQ(result.frames.size(), 31U);
  for (const auto& f : result.frames) {
    EXPECT_EQ(f.rms_dbfs, -120.0F);
    EXPECT_EQ(f.peak_dbfs, -120.0F);
    EXPECT_THAT(f.spectrum, Each(-120.0F));
  }
  // The fields in order are noise floor, clipped, rumble, voice, hiss, RMS and peak. Exact
  // comparison works because silence gives the constant −120 and not a computed logarithm.
  EXPECT_EQ(result.metrics, (MicPreviewMetrics{-120, 0, 0, 0, 0, -120, -120}));
  EXPECT_EQ(result.sample_rate, kRate);
  EXPECT_EQ(shell::bridge::base64_decode(result.wav)->size(), 44U + 32000U);
}

TEST(MicPreviewBuild, NoSamplesGiveNoFramesAnEmptyClipAndFloorMetrics) {
  const MicInputStream input{-120, -120, 0, "device"};
  // The stream levels are passed through as given, even when there is nothing to analyse.
  const auto result = build_preview({}, kRate, input, std::nullopt).value();
  EXPECT_TRUE(result.frames.empty());
  EXPECT_EQ(result.wav, encode_base64(header(kRate, 1, 0)));
  EXPECT_EQ(result.metrics, (MicPreviewMetrics{-120, 0, 0, 0, 0, -120, -120}));
  EXPECT_EQ(result.input, input);
}

TEST(MicPreviewBuild, AFullScaleSquareWaveIsAllClippedAtZeroDbfs) {
  std::vector<float> square(8000);
  // The sign flips every 20 samples, so each sample has magnitude 1 and both peak and RMS are
  // exactly 1.0, or 0 dBFS.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 20) % 2 == 0 ? 1.0F : -1.0F;
  const auto result = build_preview(square, kRate, std::nullopt, std::nullopt).value();
  EXPECT_EQ(result.metrics.clipped_ratio, 1.0F);
  EXPECT_EQ(result.metrics.peak_dbfs, 0.0F);
  EXPECT_EQ(result.metrics.rms_dbfs, 0.0F);
  EXPECT_EQ(result.frames.front().clipped_ratio, 1.0F);
  EXPECT_EQ(result.frames.front().peak_dbfs, 0.0F);
}

TEST(MicPreviewBuild, ASampleOfExactly0999CountsAsClippedAnd09989DoesNot) {
  // The clipping limit applies to the magnitude and includes 0.999 itself, so the first and third
  // samples count.
  const std::vector<float> samples = {0.999F, 0.9989F, -0.999F, -0.9989F};
  const auto result = build_preview(samples, kRate, std::nullopt, std::nullopt).value();
  EXPECT_EQ(result.metrics.clipped_ratio, 0.5F);
  ASSERT_EQ(result.frames.size(), 1U);
  // The same two samples give 2 ÷ 4 in the metrics but 2 ÷ 1024 in the frame: the overall ratio is
  // over the real samples, the frame's over its whole padded window.
  EXPECT_EQ(result.frames[0].clipped_ratio, 2.0F / 1024);
}

TEST(MicPreviewBuild, TheNoiseFloorIsTheMeanOfTheQuietestTenthOfTheFrames) {
  // Frames of their own level: each 1024-sample frame holds one constant.
  const auto steps = [](std::vector<float> levels) {
    std::vector<float> samples;
    for (const float l : levels) samples.insert(samples.end(), 512, l);
    return samples;
  };
  // 5 frames: k = 1, the quietest frame alone.
  auto five = build_preview(steps({0.5F, 0.5F, 0.01F, 0.01F, 0.5F, 0.5F}), kRate, std::nullopt,
                            std::nullopt)
                  .value();
  auto frames = analyse_frames(steps({0.5F, 0.5F, 0.01F, 0.01F, 0.5F, 0.5F}), kRate);
  ASSERT_EQ(frames.size(), 5U);
  const float quietest =
      std::min_element(frames.begin(), frames.end(), [](const auto& a, const auto& b) {
        return a.rms_dbfs < b.rms_dbfs;
      })->rms_dbfs;
  EXPECT_NEAR(quietest, 20 * std::log10(0.01), 1e-3);
  // A tenth of 5 frames rounds down to 0 and is raised to 1. The mean of one value is that value,
  // so equality can be exact.
  EXPECT_EQ(five.metrics.noise_floor_dbfs, quietest);

  // 21 frames: k = 2, the mean of the two quietest.
  std::vector<float> levels(22, 0.5F);
  // Equal pairs make frame 3 about −20 dBFS and frame 10 about −40 dBFS. The frames that mix them
  // with 0.5 stay near −9, so these two are the quietest, and the floor is the mean of their
  // decibel values, about −30.
  levels[3] = levels[4] = 0.1F;
  levels[10] = levels[11] = 0.01F;
  frames = analyse_frames(steps(levels), kRate);
  ASSERT_EQ(frames.size(), 21U);
  std::vector<float> sorted;
  for (const auto& f : frames) sorted.push_back(f.rms_dbfs);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_FLOAT_EQ(
      build_preview(steps(levels), kRate, std::nullopt, std::nullopt)->metrics.noise_floor_dbfs,
      (sorted[0] + sorted[1]) / 2);
}

TEST(MicPreviewBuild, BandSharesComeFromFramesAboveTheVoiceGate) {
  // A quiet hum, then a loud tone: the quiet frames set the floor and stay below the gate,
  // so only the tone's frames count.
  const auto after_hum = [](float hz) {
    // The hum's RMS is about −63 dBFS and the tone's about −13.5. Two seconds make 62 frames, so
    // the quietest tenth is 6 frames, all from the hum.
    std::vector<float> samples = sine(16000, 60.0F, 0.001F);
    const auto loud = sine(16000, hz, 0.3F);
    samples.insert(samples.end(), loud.begin(), loud.end());
    return build_preview(samples, kRate, std::nullopt, std::nullopt).value().metrics;
  };
  // 300 Hz falls into the voice bands and 4000 Hz into the hiss bands. The limits of 0.8 and 0.1
  // leave room for energy that spreads into neighbouring bands.
  const MicPreviewMetrics voice = after_hum(300.0F);
  EXPECT_GT(voice.voice_band_ratio, 0.8F);
  EXPECT_LT(voice.low_rumble_ratio, 0.1F);
  const MicPreviewMetrics whistle = after_hum(4000.0F);
  EXPECT_GT(whistle.high_noise_ratio, 0.8F);
  EXPECT_LT(whistle.voice_band_ratio, 0.1F);

  // A steady tone is its own noise floor: no frame rises above the gate.
  const auto steady = build_preview(sine(16000, 300.0F, 0.3F), kRate, std::nullopt, std::nullopt);
  EXPECT_EQ(steady->metrics.voice_band_ratio, 0.0F);

  // Speech: shares of one whole, each between 0 and 1.
  const std::vector<float> speech = parlix::testing::speech("the weather is nice today");
  // Stops here if the helper gives no audio; an empty clip would leave every ratio at 0 and only
  // fail later with a less helpful message.
  ASSERT_FALSE(speech.empty());
  const auto spoken = build_preview(speech, kRate, std::nullopt, std::nullopt).value();
  const auto& m = spoken.metrics;
  EXPECT_THAT((std::vector{m.low_rumble_ratio, m.voice_band_ratio, m.high_noise_ratio}),
              Each(::testing::AllOf(Ge(0.0F), Le(1.0F))));
  // The small excess over 1 allows for float rounding in the three divisions.
  EXPECT_LE(m.low_rumble_ratio + m.voice_band_ratio + m.high_noise_ratio, 1.0001F);
  EXPECT_GT(m.voice_band_ratio, 0.0F);
  EXPECT_LE(spoken.frames.size(), 64U);
  EXPECT_GT(m.rms_dbfs, m.noise_floor_dbfs);
}

TEST(MicPreviewBuild, TheClipHoldsEverySampleAndNanSamplesAreSilence) {
  std::vector<float> samples = sine(3000, 440.0F, 0.5F);
  // One bad sample must not spread: a NaN in a sum would turn the whole window's RMS, and the
  // overall one, into NaN.
  samples[10] = std::numeric_limits<float>::quiet_NaN();
  const auto result = build_preview(samples, kRate, std::nullopt, std::nullopt).value();
  const auto wav = shell::bridge::base64_decode(result.wav).value();
  const auto decoded = decode_wav_i16(wav).value();
  ASSERT_EQ(decoded.size(), samples.size());
  EXPECT_EQ(decoded[10], 0.0F);
  // Truncation loses less than one 16-bit step, so 1 ÷ 32767 bounds the error.
  EXPECT_NEAR(decoded[100], samples[100], 1.0F / 32767);
  for (const auto& f : result.frames) EXPECT_TRUE(std::isfinite(f.rms_dbfs));
  EXPECT_TRUE(std::isfinite(result.metrics.rms_dbfs));
}

// ---- JSON ------------------------------------------------------------------------------

std::vector<std::string> keys(const json::OrderedValue& v) {
  std::vector<std::string> out;
  for (const auto& item : v.items()) out.push_back(item.key());
  return out;
}

TEST(MicPreviewJson, EveryKeyIsWrittenInItsOrder) {
  // 1500 samples make two frames. The result isn't const because the optional parts are filled in
  // below, after the check with both absent.
  auto result =
      build_preview(std::vector<float>(1500, 0.25F), kRate, std::nullopt, std::nullopt).value();
  const json::OrderedValue bare = to_json(result);
  EXPECT_THAT(keys(bare),
              ElementsAre("frames", "wav", "metrics", "input", "platform", "sampleRate"));
  EXPECT_TRUE(bare["input"].is_null());
  EXPECT_TRUE(bare["platform"].is_null());
  EXPECT_EQ(bare["sampleRate"], 16000);
  EXPECT_EQ(bare["wav"], result.wav);
  ASSERT_EQ(bare["frames"].size(), 2U);
  EXPECT_EQ(bare["frames"][1], audio::to_json(result.frames[1]));
  EXPECT_THAT(keys(bare["metrics"]),
              ElementsAre("noiseFloorDbfs", "clippedRatio", "lowRumbleRatio", "voiceBandRatio",
                          "highNoiseRatio", "rmsDbfs", "peakDbfs"));

  result.input = MicInputStream{-6.0F, -20.5F, 0.25F, "post_platform"};
  result.platform = capture::PlatformProcessing{true, false, std::nullopt};
  const json::OrderedValue full = to_json(result);
  // The text is compared whole, which pins key order and number format. −20.5 and 0.25 are exact
  // in binary, so no rounding digits can appear.
  EXPECT_EQ(json::dump_compact(full["input"]).value(),
            R"({"peakDbfs":-6.0,"rmsDbfs":-20.5,"clippedRatio":0.25,"stage":"post_platform"})");
  EXPECT_EQ(full["platform"], capture::to_json(*result.platform));
}

TEST(MicPreviewJson, NonFiniteNumbersAreWrittenAsNull) {
  // JSON has no NaN or infinity. The fields left alone show their defaults, and 0.7 must be
  // written as the short float form, without the extra digits of its widening to double.
  MicPreviewMetrics metrics;
  metrics.noise_floor_dbfs = std::numeric_limits<float>::quiet_NaN();
  metrics.peak_dbfs = -std::numeric_limits<float>::infinity();
  metrics.voice_band_ratio = 0.7F;
  EXPECT_EQ(
      json::dump_compact(to_json(metrics)).value(),
      R"({"noiseFloorDbfs":null,"clippedRatio":0.0,"lowRumbleRatio":0.0,"voiceBandRatio":0.7,"highNoiseRatio":0.0,"rmsDbfs":-120.0,"peakDbfs":null})");
}

}  // namespace mic_preview_test
}  // namespace parlix::mic_preview
