// A whole dictation on a private desktop: flite speech played into a private PulseAudio pipe
// source is captured from the start of the session, stopped as the advance action stops it,
// recognised by the real parlix-voice-worker with the default speech model, optionally run
// through a one-step scenario on a local chat-completion peer, and typed or pasted into the GTK
// text fixture, with the user's clipboard kept.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow_desktop_fixture.hpp"

namespace parlix::flow {
namespace dictation_desktop_test {

using scenario_runner::testing::chat_reply;
using scenario_runner::testing::llm_step;
using scenario_runner::testing::peer_provider;
using namespace std::chrono_literals;
using parlix::testing::eventually;
using testing::FlowOnX;

constexpr std::string_view kPhrase = "the weather is nice today";
constexpr std::string_view kAnswer = "The weather is nice today.";
constexpr std::string_view kUsersClipboard = "the user's own text, «до диктовки»";

TEST_F(FlowOnX, ASpokenPhraseArrivesInTheFrontApplicationTypedOrPasted) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  struct Case {
    std::string name;
    bool typing;
    bool with_step;
    settings::SttDecodeMode mode;
    history::RunStatus status;
  };
  const std::vector<Case> cases = {
      {"typed", true, false, settings::SttDecodeMode::Segmented, history::RunStatus::Typed},
      {"pasted after a step", false, true, settings::SttDecodeMode::FullBuffer,
       history::RunStatus::Dispatched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario_runner::testing::LlmPeer peer({chat_reply(kAnswer)});
    std::vector<providers::ProviderConfig> providers;
    std::vector<scenarios::LlmStep> steps;
    if (c.with_step) {
      providers.push_back(peer_provider("cloud", peer));
      steps.push_back(llm_step("Fix the punctuation: {{input}}", "cloud"));
    }
    ASSERT_NO_FATAL_FAILURE(configure(c.typing, providers));
    ASSERT_NO_FATAL_FAILURE(start_fixture());
    ASSERT_NO_FATAL_FAILURE(xclip_in("clipboard", std::string(kUsersClipboard)));

    const std::uint64_t id = start_recording(scenario_runner::testing::scenario_of(steps), c.mode);
    ASSERT_NO_FATAL_FAILURE(speak(kPhrase));
    stop(id);

    const std::string expected(c.with_step ? kAnswer : kPhrase);
    ASSERT_TRUE(wait_transcribed()) << "the recording was never transcribed";
    EXPECT_TRUE(fixture_.wait_for_text(expected)) << fixture_.text();
    ASSERT_TRUE(eventually([&] { return !session_active(); }));
    EXPECT_EQ(fixture_.pressed("ctrl+v"), !c.typing);
    if (c.with_step) {
      ASSERT_EQ(peer.request_count(), 1U);
      EXPECT_NE(scenario_runner::testing::user_text(peer.requests()[0]).find(kPhrase),
                std::string::npos);
    }
    // Typing leaves the clipboard alone; a paste gives it back after the paste.
    EXPECT_TRUE(eventually([&] { return xclip_out("clipboard") == kUsersClipboard; }))
        << xclip_out("clipboard");
    EXPECT_TRUE(app_.events().emitted("flow-output-notification").empty());

    const auto entry = history_entry();
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->runs.size(), 1U);
    EXPECT_EQ(entry->runs[0].status, c.status);
    EXPECT_EQ(entry->runs[0].result, expected);
    ASSERT_FALSE(entry->recognitions.empty());
    EXPECT_EQ(entry->recognitions.back().text, kPhrase);

    fixture_.stop();
    ASSERT_TRUE(history_.handle.clear());
    app_.events().clear();
  }
}

}  // namespace dictation_desktop_test
}  // namespace parlix::flow
