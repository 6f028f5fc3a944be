// The first dictation after a fresh start, with the speech worker the start-up warmed up: its
// recording shows live text as every later one does, and it records into the worker the start-up
// loaded the model in, which the default idle unload keeps for it.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "flow/session.hpp"
#include "flow_desktop_fixture.hpp"
#include "logging.hpp"
#include "platform/proc/fixed_memory.hpp"
#include "settings_store/settings_store.hpp"
#include "startup/idle_unloader.hpp"
#include "startup/stt_warmup.hpp"
#include "support/log_capture.hpp"

namespace parlix::flow {
namespace first_dictation_desktop_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;
using testing::FlowOnX;

constexpr std::string_view kPhrase = "the weather is nice today";

TEST_F(FlowOnX, TheFirstDictationAfterTheStartShowsLiveText) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  parlix::testing::LogCapture log("parlix_lib::startup", logging::Level::Info);
  // A new user's cache: the speech library has never unpacked the model.
  const std::filesystem::path home = tmp_.path() / "home";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");
  ASSERT_NO_FATAL_FAILURE(configure(true));
  const settings::Settings settings = settings_store::load_settings_impl(app_);
  ASSERT_EQ(settings.stt_idle_unload_secs, 0u);

  // A loaded machine's memory stalls would turn the start-up load down; the case is about the
  // dictation after it, so the machine it sees has room.
  startup::spawn_stt_startup_preload(
      app_, settings, std::make_shared<proc::FixedMemory>(proc::FixedMemory::roomy()));
  ASSERT_TRUE(eventually([&] { return log.has("voice-worker: start-up preload done in"); },
                         testing::kFlowWorkerReplyLimit))
      << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(
      log.has("voice-worker: start-up preload of \"" + std::string(PARLIX_DEFAULT_STT_MODEL_DIR)));
  // The default idle unload (0 s) keeps the worker the start-up loaded for the first dictation.
  const auto warmed = state_.supervisor->worker_pid();
  ASSERT_TRUE(warmed);
  EXPECT_EQ(startup::stt_idle_poll(app_, settings.stt_idle_unload_secs),
            startup::IdlePollOutcome::Busy);

  ASSERT_NO_FATAL_FAILURE(start_fixture());
  const std::uint64_t id = start_recording(scenario_runner::testing::scenario_of({}),
                                           settings::SttDecodeMode::Segmented);
  ASSERT_NO_FATAL_FAILURE(speak(kPhrase));
  EXPECT_TRUE(eventually([&] {
    const auto view = current_flow_view(state_);
    return view && view->partialTranscription &&
           view->partialTranscription->find("weather") != std::string::npos;
  })) << "no live text while recording";
  EXPECT_EQ(state_.supervisor->worker_pid(), warmed)
      << "the first dictation loaded the model again";
  stop(id);
  ASSERT_TRUE(wait_transcribed()) << "the recording was never transcribed";
  EXPECT_TRUE(fixture_.wait_for_text(kPhrase)) << fixture_.text();
  ASSERT_TRUE(eventually([&] { return !session_active(); }));
  fixture_.stop();
}

}  // namespace first_dictation_desktop_test
}  // namespace parlix::flow
