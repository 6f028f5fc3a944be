// The audio tab's input sub-tab in the settings window of the real shell over the built front
// end and the application's command table: the microphone check started with the pointer runs
// the real capture against a private PulseAudio whose default microphone plays flite speech,
// judges it in the page, and plays its clip on that sound server through WebKit's GStreamer.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "desktop/frontend/settings_on_x.hpp"
#include "support/pulse_session.hpp"

namespace parlix::shell::settings_on_x {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;

// Stereo frames of silence.
std::vector<std::int16_t> silence(double seconds) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * kRate) * 2, 0);
}

class AudioInputOnX : public SettingsWindowOnX {
 protected:
  // The phrase spoken over and over for about `seconds`, its loudest sample at `peak_dbfs`.
  static std::vector<std::int16_t> speech(double seconds, double peak_dbfs) {
    auto once = parlix::testing::speech_s16(
        "today I am checking my microphone for dictation, speaking at a normal volume", kRate, 2);
    EXPECT_TRUE(once.has_value()) << once.error();
    if (!once || once->empty()) return {};
    int loudest = 1;
    for (const std::int16_t s : *once) loudest = std::max(loudest, std::abs(static_cast<int>(s)));
    const double gain = 32767.0 * std::pow(10.0, peak_dbfs / 20.0) / loudest;
    std::vector<std::int16_t> out;
    while (out.size() < static_cast<std::size_t>(seconds * kRate) * 2) {
      for (const std::int16_t s : *once)
        out.push_back(static_cast<std::int16_t>(std::lround(s * gain)));
    }
    return out;
  }

  std::size_t sink_inputs() {
    std::string out;
    if (pulse_.pactl({"list", "short", "sink-inputs"}, &out) != 0) return 0;
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  }

  std::string check_attribute(const std::string& name) {
    auto value = page_eval("settings", fmt::format("(() => {{ const e = document.querySelector("
                                                   "'[data-testid=audio-input-mic-check]');"
                                                   " return e ? (e.dataset.{} || '') : ''; }})()",
                                                   name));
    return value ? *value : std::string();
  }

  void open_input_sub_tab() {
    open();
    if (HasFatalFailure()) return;
    click("settings-tab-audio");
    ASSERT_TRUE(
        page_until("document.querySelector('[data-testid=audio-subtab-input]') ? 'y' : ''", "y"))
        << "the audio tab never showed its sub-tabs";
    click("audio-subtab-input");
    ASSERT_TRUE(
        page_until("document.querySelector('[data-testid=audio-input-mic-start]') ? 'y' : ''", "y"))
        << "the input sub-tab never showed";
  }

  parlix::testing::PulseSession pulse_;
};

TEST_F(AudioInputOnX, TheCheckHearsSpeechInTheDictationZoneAndItsClipPlaysOnTheSoundServer) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  open_input_sub_tab();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=audio-input-device] select')"
                 ".options[0].textContent.includes('Parlix Test Microphone') ? 'y' : ''",
                 "y"))
      << "the private server's microphone is the default device";
  shoot("audio-input-idle");

  // The room stays quiet for the first seconds, then the user reads the phrase; the source goes
  // on with silence so that the capture never stalls before the check ends.
  std::vector<std::int16_t> frames = silence(4.0);
  const auto voice = speech(10.0, -12.0);
  ASSERT_FALSE(voice.empty());
  frames.insert(frames.end(), voice.begin(), voice.end());
  const auto tail = silence(6.0);
  frames.insert(frames.end(), tail.begin(), tail.end());
  pulse_.feed("parlix_mic", std::move(frames));
  click("audio-input-mic-start");

  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=audio-input-mic-check]')"
                 ".dataset.state === 'speech' ? 'y' : ''",
                 "y", 20s))
      << "the check never heard the voice: " << check_attribute("state");
  shoot("audio-input-speech");
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=audio-input-mic-check]')"
                 ".dataset.state === 'report' ? 'y' : ''",
                 "y", 30s))
      << "the check never reported: " << check_attribute("state") << " "
      << check_attribute("error");
  EXPECT_EQ(check_attribute("recommendation"), "ok");
  EXPECT_EQ(page_eval("settings",
                      "document.querySelector("
                      "'[data-testid=audio-input-mic-stage]') ? 'y' : ''"),
            Result<std::string>("y"))
      << "the preview measured the input";
  shoot("audio-input-report");

  const std::size_t before = sink_inputs();
  click("audio-input-mic-play-processed");
  EXPECT_TRUE(until([&] { return sink_inputs() > before; }, 15s))
      << "the clip never reached the sound server";
  EXPECT_EQ(page_eval("settings",
                      "document.querySelector("
                      "'[data-testid=audio-input-mic-play-failed]') ? 'failed' : ''"),
            Result<std::string>(""));
  shoot("audio-input-preview");
}

}  // namespace
}  // namespace parlix::shell::settings_on_x
