#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::testing {

// Real speech for recognition tests: the phrase spoken by flite's voice ("slt", "rms", "awb"),
// converted by sox to 16 kHz mono 32-bit float samples. pocketsphinx recognises these voices
// word for word. Results are cached per (text, voice) for the life of the test process.
std::expected<std::vector<float>, std::string> synthesize_speech(std::string_view text,
                                                                 std::string_view voice = "slt");

// Silence made by sox at 16 kHz: `seconds` of it, with a faint dither so that it is not
// digital zero.
std::expected<std::vector<float>, std::string> sox_silence(double seconds);

// The same for tests: a failure to make the audio fails the test and gives no samples.
std::vector<float> speech(std::string_view text, std::string_view voice = "slt");
std::vector<float> silence(double seconds);

// A long recording for speed measurements: four phrases spoken in turn with 0.6 s pauses,
// cut to exactly `samples` samples at 16 kHz. Made once per length and process.
const std::vector<float>& phrase_recording(std::size_t samples);

// The recording at one of four levels a twentieth of a percent apart, by `take`: speed
// measurements give each pass another take, because a recogniser handed the buffer it has just
// decoded only decodes what is new, which there is nothing.
std::vector<float> take_of(const std::vector<float>& samples, std::size_t take);

// Any audio file sox can read, as 16 kHz mono 32-bit float samples.
std::expected<std::vector<float>, std::string> read_audio_16k(const std::filesystem::path& file);

// Writes samples as 16 kHz mono 16-bit WAV through sox (for tests that need a file).
std::expected<void, std::string> write_wav_16k(const std::filesystem::path& file,
                                               const std::vector<float>& samples);

// Samples as the 16-bit PCM pocketsphinx takes, clipped to full scale.
std::vector<std::int16_t> as_int16(const std::vector<float>& samples);

// Words to substitute, insert or delete to turn one transcript into the other (the word error
// count of a word error rate).
std::size_t word_errors(const std::vector<std::string>& heard,
                        const std::vector<std::string>& said);

}  // namespace parlix::testing
