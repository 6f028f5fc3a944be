// The term coverage of the saved dictionary against the scripted worker: which forms are sent,
// when the worker is left alone, how answers pair with forms, and requests within the channel.

#include "commands/term_coverage.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "parlix_test_paths.hpp"
#include "platform/shell/headless.hpp"
#include "settings/settings.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/testing/fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::commands::models {
namespace term_coverage_test {

namespace fs = std::filesystem;
using parlix::testing::write_file;
using settings::SttTermEntry;
using settings::SttTermFormCoverage;

using Rows = std::vector<SttTermFormCoverage>;

// Gives each test a headless app and a folder of its own. The fake worker is steered by
// fake-worker.conf there and leaves what it received in fake-worker.requests. The constructor
// starts no worker, so a test can rewrite the configuration before it calls start_worker().
class TermCoverage : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration: `assets_` is ready when the context
  // is built from it, and `context_` and `state_` are ready when the app is.
  TermCoverage() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    // "record=1" makes the worker write the lines that checks() reads; "coverage=tft" answers the
    // first three forms of a request with true, false, true.
    write_file(tmp_.path() / "fake-worker.conf", "record=1\ncoverage=tft\n");
  }
  ~TermCoverage() override {
    // Runs before the members are destroyed, so the process is ended while its folder still
    // exists. The supervisor is empty if start_worker() was not called.
    if (state_.supervisor) state_.supervisor->kill_process();
  }

  // A test that waits for a timeout passes a short `reply_timeout`. The shutdown waits are short
  // in every case, so that ending a worker does not hold up the run.
  void start_worker(std::chrono::nanoseconds reply_timeout = std::chrono::seconds(30),
                    const fs::path& executable = PARLIX_FAKE_VOICE_WORKER_BIN) {
    supervisor::SupervisorOptions options;
    options.reply_timeout = reply_timeout;
    options.shutdown_reply_timeout = std::chrono::milliseconds(300);
    options.shutdown_term_pause = std::chrono::milliseconds(100);
    options.worker_executable = executable;
    state_.supervisor = supervisor::VoiceWorkerSupervisor::create(options);
    state_.supervisor->set_app_handle(supervisor::AppHandle{nullptr, std::nullopt, std::nullopt});
  }

  // The model is just an empty folder: the path exists, and the fake worker's answers come from
  // its configuration. With `model` false the selection keeps its default, which the cases without
  // a model rely on.
  settings::Settings with_terms(std::vector<SttTermEntry> entries, bool model = true) {
    settings::Settings s;
    if (model) {
      fs::create_directories(tmp_.path() / "model");
      s.stt_model_path = settings::SttModelSelection::Configured(tmp_.path() / "model");
    }
    s.stt_term_entries = std::move(entries);
    return s;
  }

  // The CheckTermCoverage lines the worker recorded.
  std::vector<std::string> checks() const {
    // A file that does not exist gives an empty list, since the stream fails to open and the loop
    // never runs.
    std::vector<std::string> out;
    std::ifstream in(tmp_.path() / "fake-worker.requests");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("CheckTermCoverage")) out.push_back(line);
    }
    return out;
  }

  parlix::testing::TempDir tmp_;
  supervisor::testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
};

// Each case has to end before the preload. They share one worker and one folder, so the single
// file check at the end covers them all.
TEST_F(TermCoverage, WithoutAnythingToSendTheWorkerIsNotAsked) {
  start_worker();
  struct Case {
    std::string name;
    std::vector<SttTermEntry> entries;
    bool model;
    bool supported;
    Rows rows;
  };
  // A blank display leaves no row, and " бета " comes back trimmed. Forms with a comma, a caret or
  // a line feed are refused for sending but keep their rows. `supported` turns false only where
  // the model is missing.
  const std::vector<Case> cases = {
      {"empty with a model", {}, true, true, {}},
      {"empty without a model", {}, false, false, {}},
      {"blank display", {{"   ", {}}}, true, true, {}},
      {"forms without a model",
       {{"Альфа", {" бета "}}},
       false,
       false,
       {{"Альфа", false}, {"бета", false}}},
      {"every form refused",
       {{"a,b", {"c^d", "e\nf"}}},
       true,
       true,
       {{"a,b", false}, {"c^d", false}, {"e\nf", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_term_coverage(app_, with_terms(c.entries, c.model));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->supported, c.supported);
    EXPECT_EQ(checked->forms, c.rows);
  }
  // A form too long for any request is never sent: the model still counts as supporting hints.
  const auto oversized = check_term_coverage(app_, with_terms({{"Альфа", {}}}, true), 4);
  // The five Cyrillic letters take at least ten bytes, so with quotes and comma the form costs at
  // least 13 against a budget of 4.
  ASSERT_TRUE(oversized) << oversized.error();
  EXPECT_TRUE(oversized->supported);
  EXPECT_EQ(oversized->forms, (Rows{{"Альфа", false}}));
  EXPECT_FALSE(fs::exists(tmp_.path() / "fake-worker.requests"));
}

// Six rows come from three distinct sendable forms: the repeated one shares a single answer, and
// "a,b" is refused before sending.
TEST_F(TermCoverage, AnswersPairWithTheFormsSentOnceEachByPosition) {
  start_worker();
  parlix::testing::LogCapture logs("parlix_lib::commands::models", logging::Level::Info);
  const auto checked = check_term_coverage(
      app_, with_terms({{"Альфа", {"Альфа", "a,b", " бета"}}, {"гамма", {"Альфа"}}}));
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(checked->supported);
  // Sent: Альфа, бета, гамма; answered true, false, true.
  EXPECT_EQ(checked->forms, (Rows{{"Альфа", true},
                                  {"Альфа", true},
                                  {"a,b", false},
                                  {"бета", false},
                                  {"гамма", true},
                                  {"Альфа", true}}));
  // One line with three forms shows that neither the duplicates nor the refused form reached the
  // worker.
  EXPECT_THAT(checks(), ::testing::ElementsAre("CheckTermCoverage forms=3 first=Альфа"));
  // Rows are counted, not distinct forms: three rows of Альфа and one of гамма make 4.
  EXPECT_TRUE(logs.has("STT term coverage: 4 of 6 forms covered"));
}

TEST_F(TermCoverage, ALargeDictionaryGoesInConsecutiveRequestsAnsweredInOrder) {
  // Without a coverage pattern every form sent is answered true, so a single false row would
  // reveal a form that was dropped or lost its answer.
  write_file(tmp_.path() / "fake-worker.conf", "record=1\n");
  start_worker();
  std::vector<SttTermEntry> entries;
  for (int i = 0; i < 20000; ++i) entries.push_back({"термин-номер-" + std::to_string(i), {}});
  const auto checked = check_term_coverage(app_, with_terms(entries));
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_EQ(checked->forms.size(), 20000u);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(checked->forms[i], (SttTermFormCoverage{"термин-номер-" + std::to_string(i), true}));
  }
  // In one request these forms would pass the channel's metadata limit.
  const auto sent = checks();
  ASSERT_GT(sent.size(), 1u);
  // The sum over all requests must equal the number of entries: a form lost or sent twice where
  // one request ends and the next begins would change it.
  std::size_t total = 0;
  for (const auto& line : sent) {
    // The 6 skips "forms=" itself; std::stoul then stops at the blank after the digits.
    total += std::stoul(line.substr(line.find("forms=") + 6));
  }
  EXPECT_EQ(total, 20000u);
  // The forms are numbered from 0, so the count in the first request is also the number of the
  // form that opens the second: after 500 forms, numbers 0 to 499, the next is 500.
  EXPECT_EQ(sent[1].substr(sent[1].find("first=")),
            "first=термин-номер-" +
                std::to_string(std::stoul(sent[0].substr(sent[0].find("forms=") + 6))));

  // A smaller budget per request: the pattern restarts with each request, the pairing does not
  // slip across them.
  write_file(tmp_.path() / "fake-worker.conf", "record=1\ncoverage=tft\n");
  // Ending the process makes the next check start a new one under the changed configuration. The
  // old record is removed so that checks() counts the requests of this run alone.
  state_.supervisor->kill_process();
  fs::remove(tmp_.path() / "fake-worker.requests");
  // Each form costs two letters plus 3, so 15 bytes hold exactly three: a1, a2 and a3 go first, a4
  // and a5 second. They are answered true, false, true and then true, false.
  const auto small =
      check_term_coverage(app_, with_terms({{"a1", {"a2", "a3", "a4", "a5"}}}), 3 * (2 + 3));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->forms,
            (Rows{{"a1", true}, {"a2", false}, {"a3", true}, {"a4", true}, {"a5", false}}));
  EXPECT_EQ(checks().size(), 2u);
}

TEST_F(TermCoverage, AWorkerThatDoesNotAnswerTimesOutAndFreesThePermit) {
  // Only the coverage request hangs; the preload before it is answered, so the timeout strikes
  // while the lease is held.
  write_file(tmp_.path() / "fake-worker.conf", "on_CheckTermCoverage=hang\n");
  start_worker(std::chrono::seconds(2));
  const auto checked = check_term_coverage(app_, with_terms({{"Альфа", {}}}));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "worker request timed out");
  // The lease must end on the error path too. If it did not, this attempt would find the permit
  // taken and return nothing.
  EXPECT_TRUE(state_.supervisor->try_lock_background().has_value());
}

// The check has to queue for the permit instead of failing or going ahead without it.
TEST_F(TermCoverage, WaitsWhileAReTranscriptionHoldsThePermitThenAnswers) {
  start_worker();
  // As a history re-transcription holds it for its pass.
  auto held = state_.supervisor->try_lock_background();
  ASSERT_TRUE(held);
  // Built before the thread starts and kept until it has finished, since the lambda captures it by
  // reference.
  const settings::Settings settings = with_terms({{"Альфа", {"бета", "гамма"}}});
  auto pending =
      std::async(std::launch::async, [&] { return check_term_coverage(app_, settings); });
  // Waiting for the waiter count shows that the call has really reached the lease; a fixed pause
  // could end before the thread got that far.
  ASSERT_TRUE(
      parlix::testing::eventually([&] { return state_.supervisor->background_waiters() == 1; }));
  // Queued, not sent: the worker has had no request yet.
  EXPECT_FALSE(fs::exists(tmp_.path() / "fake-worker.requests"));
  // Has to come before pending.get(): the check cannot finish while this permit is held, so the
  // two would wait for each other.
  held.reset();
  const auto checked = pending.get();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->forms, (Rows{{"Альфа", true}, {"бета", false}, {"гамма", true}}));
  EXPECT_EQ(checks().size(), 1u);
  // The check has given the permit back after success as well.
  EXPECT_TRUE(state_.supervisor->try_lock_background().has_value());
}

// The packed default model on the real worker: its own dictionary decides, and the result is
// logged.
TEST_F(TermCoverage, TheRealWorkerAnswersWithTheDefaultModel) {
  // The worker unpacks the packed model under HOME.
  supervisor::testing::ScopedEnv home("HOME", tmp_.path().string());
  // The long reply timeout leaves room for unpacking and loading a real model.
  start_worker(std::chrono::seconds(120), PARLIX_VOICE_WORKER_BIN);
  parlix::testing::LogCapture logs("parlix_lib::commands::models", logging::Level::Info);
  settings::Settings settings;
  settings.stt_model_path = settings::SttModelSelection::Configured(PARLIX_DEFAULT_STT_MODEL_DIR);
  settings.stt_threads = 2;
  // "weather" stands in both entries, so it is sent once and its answer fills two rows. "zzqxvj"
  // is the form the model is expected not to take, which leaves 3 of 4 covered.
  settings.stt_term_entries = {{"weather", {"zzqxvj"}}, {"good morning", {"weather"}}};
  const auto checked = check_term_coverage(app_, settings);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(checked->supported);
  EXPECT_EQ(
      checked->forms,
      (Rows{{"weather", true}, {"zzqxvj", false}, {"good morning", true}, {"weather", true}}));
  EXPECT_TRUE(logs.has("STT term coverage: 3 of 4 forms covered"));
}

}  // namespace term_coverage_test
}  // namespace parlix::commands::models
