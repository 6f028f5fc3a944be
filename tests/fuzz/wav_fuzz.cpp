// libFuzzer target for the reading of stored history audio: the bytes of an entry's
// "audio.wav" as the re-transcription and the replay read them. Only the canonical 16 kHz mono
// 16-bit file may decode; anything else must be refused with the audio-format error, never
// crash or allocate past what the bytes hold.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mic_preview/mic_preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mic = parlix::mic_preview;
  const std::span<const std::uint8_t> bytes(data, size);
  auto samples = mic::decode_wav_i16(bytes);
  if (!samples) return 0;
  // One sample per two bytes after the header, each within full scale.
  if (size < mic::kWavHeaderBytes || samples->size() != (size - mic::kWavHeaderBytes) / 2) {
    std::abort();
  }
  for (const float s : *samples) {
    if (!(std::fabs(s) <= 32768.0F / 32767.0F)) std::abort();
  }
  // What is played or re-transcribed is written again as the same clip.
  auto written = mic::encode_wav_i16(*samples, mic::kWavSampleRate);
  if (!written) std::abort();
  auto again = mic::decode_wav_i16(*written);
  if (!again || again->size() != samples->size()) std::abort();
  for (std::size_t i = 0; i < samples->size(); ++i) {
    if (std::fabs((*again)[i] - (*samples)[i]) > 1.5F / 32767.0F) std::abort();
  }
  return 0;
}
