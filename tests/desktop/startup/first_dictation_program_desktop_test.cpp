// The first dictation after a fresh start of the real program, as a user makes it a while after
// the start: the hotkey opens the bar and then starts the recording, flite speech plays into the
// private PulseAudio source, the hotkey stops it, and the text is pasted into the front
// application. The worker the start-up loaded the model in carries the recording's live session
// to its end, so the text comes from it and not from a batch pass over the whole recording.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "parlix_test_paths.hpp"
#include "program_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/speech_audio.hpp"
#include "support/text_fixture.hpp"

namespace parlix::startup {
namespace first_dictation_program_desktop_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using desktop_testing::ProgramOnDesktop;

constexpr std::string_view kPhrase = "please call the bank tomorrow morning";

TEST_F(ProgramOnDesktop, TheFirstDictationAfterAStartIsFinishedFromItsLiveSession) {
  parlix::testing::TextFixture front;
  ASSERT_TRUE(front.start({}));
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "onboarding.json") << "true";
  json::Value settings = json::Value::object();
  settings["recordingHotkey"] = "Ctrl+Alt+R";
  settings["sttModelPath"] = std::string(PARLIX_DEFAULT_STT_MODEL_DIR);
  settings["audioBackend"] = "raw";
  settings["selectedAudioDevice"] = "Parlix Test Microphone";
  settings["autoUpdateCheckEnabled"] = false;
  store_settings(settings);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_log("voice-worker: start-up preload done in", 120s)) << log();
  ASSERT_TRUE(
      parlix::testing::eventually([&] { return log_count("[init] attachConsole") >= 3; }, 60s))
      << log();
  // The user comes to dictate after the idle unloader's first look (5 s after the start-up).
  std::this_thread::sleep_for(6s);

  ASSERT_EQ(parlix::testing::run_program({"xdotool", "key", "ctrl+alt+r"}), 0);
  ASSERT_TRUE(wait_log("main overlay: shown", 30s)) << log();
  ASSERT_EQ(parlix::testing::run_program({"xdotool", "key", "ctrl+alt+r"}), 0);
  ASSERT_TRUE(wait_log("ensure_capture_started: capture started after", 30s)) << log();
  auto frames = parlix::testing::spoken_frames(kPhrase);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  pulse_.feed("parlix_mic", std::move(*frames));
  ASSERT_TRUE(pulse_.wait_fed(60s));
  // A moment of silence after the last word, as a dictation ends.
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(parlix::testing::run_program({"xdotool", "key", "ctrl+alt+r"}), 0);

  ASSERT_TRUE(wait_log("stop_and_transcribe: done", 180s)) << log();
  EXPECT_TRUE(parlix::testing::eventually(
      [&] { return front.text().find("tomorrow") != std::string::npos; }, 30s))
      << front.text() << "\n"
      << log();
  const std::string seen = log();
  EXPECT_EQ(parlix::testing::occurrences(seen, "откат к батчу"), 0u) << seen;
  EXPECT_EQ(parlix::testing::occurrences(seen, "voice-worker unloaded"), 0u) << seen;
  EXPECT_EQ(parlix::testing::occurrences(seen, "voice-worker: started on fd"), 1u)
      << "the dictation did not record into the worker the start-up loaded\n"
      << seen;
  front.stop();
}

}  // namespace first_dictation_program_desktop_test
}  // namespace parlix::startup
