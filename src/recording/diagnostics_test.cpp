// The debug line that describes a finished recording and how it is going to be recognised.
#include "recording/diagnostics.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/pcm_stats.hpp"
#include "recording/test_support.hpp"

namespace parlix::recording {
namespace diagnostics_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Uses the shared recording fixture as it is; the tests need its app and temporary folder but no
// worker.
class Diagnostics : public testing::RecordingTest {};

TEST_F(Diagnostics, TheLineDescribesTheSamplesTheInputAndTheOptions) {
  std::vector<float> samples(8000, 0.0f);
  // Every second sample is 0.5, which gives a peak of exactly 0.5 with nothing clipped, so those
  // two fields can be written out by hand.
  for (std::size_t i = 0; i < samples.size(); i += 2) samples[i] = 0.5f;
  auto s = settings_for("/models/custom-model");
  s.stt_provider = "auto";
  s.speech_enhancement = "auto";
  s.stt_decode_speed = 1;
  const InputStats input{0.75f, 0.25f, 0.0125f, InputStats::Stage::PostPlatform};
  // The remaining level figures are taken from the same function the line uses; the test checks
  // their place and rounding, not the measurement.
  const auto out = capture::pcm_stats(samples);
  // The duration follows from 8000 samples at 16 kHz, which is 500 ms. The model folder is not an
  // installed one, hence model=custom.
  EXPECT_EQ(recording_diagnostics_line(app_, samples, input, s),
            fmt::format("[stt] recording diag: duration_ms=500 stage=post_platform "
                        "input_peak=0.750 input_rms=0.250 input_clipped_ratio=0.0125 "
                        "out_samples=8000 out_peak=0.500 out_rms={:.3f} out_clipped_ratio=0.0000 "
                        "snr_db={:.1f} high_band_db={:.1f} model=custom provider=auto "
                        "decode=beam_search(beam=2) enhancement=auto chunking=false "
                        "hotwords=false",
                        out.rms, out.snr_db, out.high_band_db));
}

TEST_F(Diagnostics, WithoutInputStatisticsTheyAreUnknownAndAnInstalledModelIsNamed) {
  const auto dir = tmp_.path() / "data" / "com.parlix" / "stt" / "parakeet-ru";
  std::filesystem::create_directories(dir);
  // An empty file is enough for the folder to count as an installed model, and the folder's name
  // becomes the label.
  parlix::testing::write_file(dir / "model.gguf", "");
  // Compared component by component: the doubled separator names the same folder.
  auto s = settings_for(tmp_.path() / "data" / "com.parlix" / "stt//parakeet-ru");
  // Speed 0 selects greedy decoding, in contrast to the beam of 2 that speed 1 gives in the test
  // above.
  s.stt_decode_speed = 0;
  s.stt_chunk_long_audio_mode = settings::SttAutoMode::On;
  // Biasing is switched on together with the dictionary and one entry, so that the hotword list is
  // not empty and the line says hotwords=true.
  s.stt_hotwords_biasing_enabled = true;
  s.stt_term_dictionary_enabled = true;
  s.stt_term_entries = {{"Parlix", {}}};
  const auto line =
      recording_diagnostics_line(app_, std::vector<float>(1600, 0.0f), std::nullopt, s);
  EXPECT_THAT(line, StartsWith("[stt] recording diag: duration_ms=100 stage=unknown "
                               "input_peak=unknown input_rms=unknown "
                               "input_clipped_ratio=unknown out_samples=1600 "));
  EXPECT_THAT(line, HasSubstr(" model=parakeet-ru provider=auto decode=greedy enhancement=off "
                              "chunking=true hotwords=true"));
}

TEST_F(Diagnostics, TheLineIsWrittenAtDebugLevel) {
  const std::vector<float> samples(160, 0.0f);
  {
    // Lives in its own block so that it is gone before the debug recorder is set up.
    testing::LogRecorder info(logging::Level::Info);
    log_recording_diagnostics(app_, samples, std::nullopt, settings::Settings{});
    EXPECT_TRUE(info.messages("parlix_lib::recording").empty());
  }
  testing::LogRecorder debug(logging::Level::Debug);
  log_recording_diagnostics(app_, samples, std::nullopt, settings::Settings{});
  // Exactly one message is expected, equal to the text built directly from the same arguments.
  EXPECT_THAT(
      debug.messages("parlix_lib::recording"),
      ElementsAre(recording_diagnostics_line(app_, samples, std::nullopt, settings::Settings{})));
}

}  // namespace diagnostics_test
}  // namespace parlix::recording
