/*
 * Produces and converts test audio by running flite and sox on files in temporary directories and
 * reading the results back as raw floats. Speech goes from flite's WAV through read_audio_16k() to
 * read_f32(), and phrase_recording() strings such phrases together with pauses. Two function-local
 * caches, each behind its own mutex, keep the slow programs from running again for the same
 * request. The remaining functions work on samples or words in memory, apart from write_wav_16k(),
 * which takes the opposite way from samples to a file.
 */
#include "support/speech_audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace parlix::testing {
namespace {

std::expected<std::vector<float>, std::string> read_f32(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops an incomplete sample at the end: 10 bytes give 2 floats, and only 8 bytes
  // are copied.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// sox writes raw little-endian floats, which is the host order here. It seeds its
// noise and dither from the clock; -R makes every run hear the same audio.
std::vector<std::string> sox_to_raw(const std::string& in, const std::string& out) {
  // Options before the output name describe the output; the input's format is left for sox to find
  // out from the file itself.
  return {"sox", "-q",  "-R", in, "-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point",
          "-t",  "raw", out};
}

}  // namespace

std::expected<std::vector<float>, std::string> read_audio_16k(const std::filesystem::path& file) {
  TempDir dir;
  const std::string raw = (dir / "audio.f32").string();
  if (run_program(sox_to_raw(file.string(), raw)) != 0) {
    return std::unexpected("sox could not convert " + file.string());
  }
  return read_f32(raw);
}

std::expected<std::vector<float>, std::string> synthesize_speech(std::string_view text,
                                                                 std::string_view voice) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::vector<float>> cache;
  const std::pair key{std::string(text), std::string(voice)};
  {
    // The lock is released while flite and sox run, so other phrases need not wait. Two threads
    // may then make the same phrase at once; emplace() keeps the first result. Failures are not
    // stored, so the next call tries again.
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  TempDir dir;
  const std::string wav = (dir / "speech.wav").string();
  if (run_program({"flite", "-voice", key.second, "-t", key.first, "-o", wav}) != 0) {
    return std::unexpected("flite failed for \"" + key.first + "\"");
  }
  auto samples = read_audio_16k(wav);
  if (!samples) return samples;
  std::lock_guard lock(mutex);
  cache.emplace(key, *samples);
  return samples;
}

std::expected<std::vector<float>, std::string> sox_silence(double seconds) {
  // sox reads a zero length as "without end" and would fill the disk; fewer samples than one
  // are none at all.
  if (!(seconds * 16000 >= 1)) return std::vector<float>{};
  TempDir dir;
  const std::string raw = (dir / "silence.f32").string();
  std::vector<std::string> argv = {"sox",
                                   "-q",
                                   "-R",
                                   "-n",
                                   "-r",
                                   "16000",
                                   "-c",
                                   "1",
                                   "-b",
                                   "32",
                                   "-e",
                                   "floating-point",
                                   "-t",
                                   "raw",
                                   raw,
                                   "synth",
                                   std::to_string(seconds),
                                   "whitenoise",
                                   "vol",
                                   "0.0005"};
  if (run_program(argv) != 0) return std::unexpected("sox could not make silence");
  return read_f32(raw);
}

std::vector<float> speech(std::string_view text, std::string_view voice) {
  auto samples = synthesize_speech(text, voice);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. The error text is only read when the check fails.
  EXPECT_TRUE(samples.has_value()) << samples.error();
  return samples.value_or(std::vector<float>{});
}

std::vector<float> silence(double seconds) {
  auto samples = sox_silence(seconds);
  EXPECT_TRUE(samples.has_value()) << samples.error();
  return samples.value_or(std::vector<float>{});
}

const std::vector<float>& phrase_recording(std::size_t samples) {
  static std::mutex mutex;
  static std::map<std::size_t, std::vector<float>> made;
  // Held for the whole making, so a second caller with the same length waits for the finished
  // recording instead of getting a half-filled one. References into a std::map survive later
  // insertions, which makes returning one possible.
  std::lock_guard lock(mutex);
  auto [it, inserted] = made.try_emplace(samples);
  if (!inserted) return it->second;
  const char* phrases[] = {"the weather is nice today", "please call me tomorrow morning",
                           "we will meet at the station at noon",
                           "the quick brown fox jumps over the lazy dog"};
  // The fallback has the same length: 0.6 s at 16000 Hz is 9600 samples.
  const auto pause = sox_silence(0.6).value_or(std::vector<float>(9600, 0.0f));
  std::vector<float>& out = it->second;
  for (std::size_t i = 0; out.size() < samples; ++i) {
    auto phrase = synthesize_speech(phrases[i % 4]);
    if (!phrase) break;
    out.insert(out.end(), phrase->begin(), phrase->end());
    out.insert(out.end(), pause.begin(), pause.end());
  }
  // Cuts the last phrase or pause to length. If a phrase could not be made, the rest is filled
  // with zeros, so the size is exact either way.
  out.resize(samples, 0.0f);
  return out;
}

std::vector<float> take_of(const std::vector<float>& samples, std::size_t take) {
  // Takes 0 to 3 get the gains 1, 0.9995, 0.999 and 0.9985; take 4 is the same as take 0 again.
  const float gain = 1.0f - 0.0005f * static_cast<float>(take % 4);
  std::vector<float> out(samples);
  for (float& x : out) x *= gain;
  return out;
}

std::expected<void, std::string> write_wav_16k(const std::filesystem::path& file,
                                               const std::vector<float>& samples) {
  TempDir dir;
  const auto raw = dir / "in.f32";
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (!out) return std::unexpected("cannot write " + raw.string());
  }
  // Raw data has no header, so its format is spelled out before the input name; the second -b
  // applies to the output.
  if (run_program({"sox", "-q", "-R", "-t", "raw", "-r", "16000", "-c", "1", "-b", "32", "-e",
                   "floating-point", raw.string(), "-b", "16", file.string()}) != 0) {
    return std::unexpected("sox could not write " + file.string());
  }
  return {};
}

std::vector<std::int16_t> as_int16(const std::vector<float>& samples) {
  std::vector<std::int16_t> out(samples.size());
  std::ranges::transform(samples, out.begin(), [](float x) {
    // Clamping comes first because a larger value would not fit 16 bits. The scale is symmetric:
    // 1.0 gives 32767, -1.0 and anything below give -32767.
    return static_cast<std::int16_t>(std::lrint(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
  });
  return out;
}

std::size_t word_errors(const std::vector<std::string>& heard,
                        const std::vector<std::string>& said) {
  // Edit distance with a single row: after round i, row[j] is the cost of matching the first i
  // heard words with the first j said ones. Hearing "a c" for "a b c" takes the row from 0 1 2 3
  // to 1 0 1 2 and then 2 1 1 1, so the result is 1.
  std::vector<std::size_t> row(said.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= heard.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= said.size(); ++j) {
      // `diagonal` keeps the previous round's row[j - 1], which has already been overwritten when
      // row[j] needs it.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (heard[i - 1] != said[j - 1])});
      diagonal = above;
    }
  }
  return row.back();
}

}  // namespace parlix::testing
