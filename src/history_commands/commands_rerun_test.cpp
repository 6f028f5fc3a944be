// Scenario re-runs and the defaults diff through the command table: stored scenarios and
// providers in a data directory of their own, a real history owner, and a scripted
// chat-completion peer on the loopback interface.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history_commands/commands.hpp"
#include "history_commands/test_commands.hpp"
#include "runtime/runtime.hpp"
#include "scenario_runner/test_support.hpp"
#include "settings_store/settings_store.hpp"
#include "support/eventually.hpp"

namespace parlix::history_commands {
namespace commands_rerun_test {

using namespace std::chrono_literals;
using json::Value;
using parlix::testing::eventually;
using scenario_runner::testing::chat_reply;
using scenario_runner::testing::llm_step;
using scenario_runner::testing::LlmPeer;
using scenario_runner::testing::peer_provider;
using scenario_runner::testing::scenario_of;
using scenarios::PipelineSource;
using testing::fixture_entry;
using testing::kNotFound;

// A selected-text scenario with a voice instruction needs two inputs, the stored selection and a
// recognition. The step list may be empty; such a scenario can be stored but is not offered for a
// re-run.
scenarios::Scenario stored_scenario(std::string id, PipelineSource source,
                                    std::vector<scenarios::LlmStep> steps, bool enabled = true,
                                    bool voice_instruction = false) {
  scenarios::Scenario s = scenario_of(std::move(steps), source);
  s.id = std::move(id);
  s.title = "Сценарий " + s.id;
  s.enabled = enabled;
  s.pipeline.voiceInstruction = voice_instruction;
  return s;
}

// Stores two entries: entry_ has a transcript and no selection, while the one behind selected_ has
// a selection as well. Nothing picks a transcript by default, so a request without "recognitionId"
// has no voice input even though "r1" exists. The owner is started last, after both entries are in
// its store.
class HistoryRerunCommands : public scenario_runner::testing::StepRunnerTest {
 protected:
  HistoryRerunCommands() {
    // The commands find their runtime through the state, so it must point at this fixture's own
    // before the first call.
    state_.runtime = &runtime_;
    // Shares the peer's address but has no key, which is enough to make it count as unavailable.
    auto bare = peer_provider("bare", peer_);
    bare.api_key.clear();
    // A step that names no provider falls back to "cloud". The speech values differ from those
    // recorded in the fixture's recognition, and the defaults diff depends on that.
    configure({peer_provider("cloud", peer_), bare}, [](settings::Settings& s) {
      s.default_provider_id = "cloud";
      s.stt_language = "en";
      s.stt_decode_speed = 1;
      s.stt_decode_mode = settings::SttDecodeMode::Segmented;
      s.stt_hotwords_biasing_enabled = false;
      s.speech_enhancement = "off";
    });
    // Listings keep this order. "off" is disabled and "plain" has no steps, so four of the six can
    // appear.
    const std::vector<scenarios::Scenario> list{
        stored_scenario("voice", PipelineSource::Voice, {llm_step("Исправь: {{input}}")}),
        stored_scenario("sel", PipelineSource::SelectedText, {llm_step("{{input}}")}),
        stored_scenario("selvoice", PipelineSource::SelectedText, {llm_step("{{input}}")}, true,
                        true),
        stored_scenario("off", PipelineSource::Voice, {llm_step("{{input}}")}, false),
        stored_scenario("plain", PipelineSource::Voice, {}),
        stored_scenario("keyless", PipelineSource::Voice, {llm_step("{{input}}", "bare")}),
    };
    // Settings and scenarios are saved in one call, so the settings configured above are loaded
    // and passed back along with the list.
    EXPECT_TRUE(settings_store::save_configuration_to_store_uncached(
        app_, settings_store::load_settings_impl(app_), list));

    // Its transcript "r1", and no stored selection.
    entry_ = fixture_entry(1);
    history_.seed(entry_);
    auto with_selection = fixture_entry(2);
    // The count is in characters, not bytes: the word has 8 letters but takes 16 bytes in UTF-8.
    with_selection.selection = history::SelectionInput{.text = "Выделено", .chars = 8};
    selected_ = with_selection.id.text();
    history_.seed(with_selection);
    history_.start();
  }
  // The runtime goes first, so no command or job is still talking to the owner when it stops.
  ~HistoryRerunCommands() override {
    runtime_.shutdown();
    history_.stop();
  }

  // The reason each listed scenario is given, by id ("" when it is available).
  std::vector<std::pair<std::string, std::string>> reasons(Value args) {
    // A vector of pairs and not a map, so that comparisons cover the order of the listing too.
    std::vector<std::pair<std::string, std::string>> out;
    const Value options = caller_.ok("history_scenarios_for", std::move(args));
    for (const auto& o : options) {
      // The two fields must agree: a scenario is available exactly when it carries no reason.
      EXPECT_EQ(o.at("available"), o.at("reasonCode").is_null());
      out.emplace_back(o.at("scenarioId"),
                       o.at("reasonCode").is_null() ? "" : o.at("reasonCode").get<std::string>());
    }
    return out;
  }
  history::Run finished_run(const std::string& row) {
    // Keeps the run once its status is no longer Running. On a timeout the expectation fails and
    // an empty run is returned, so the caller's checks fail without reading an empty optional.
    std::optional<history::Run> found;
    EXPECT_TRUE(eventually(
        [&] {
          const auto view = history_.handle().entry(entry_.id);
          if (!view) return false;
          for (const auto& r : view->entry.runs) {
            if (r.id == row && r.status != history::RunStatus::Running) found = r;
          }
          return found.has_value();
        },
        60s));
    return found.value_or(history::Run{});
  }

  // Holds a single scripted reply, which covers the one re-run in these tests that reaches the
  // peer.
  LlmPeer peer_{{chat_reply("Исправленный текст")}};
  history::HistoryEntry entry_;
  std::string selected_;
  // Declared before the runtime and the caller, and therefore destroyed after both.
  testing::SeededHistory history_{state_, dir_ / "history"};
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  testing::CommandCaller caller_{runtime_, state_, &app_};
};

TEST_F(HistoryRerunCommands, ListingAndStartingFollowTheSameReasons) {
  const std::string id = entry_.id.text();
  using Reasons = std::vector<std::pair<std::string, std::string>>;
  // Disabled scenarios and those without steps are never listed.
  EXPECT_EQ(reasons({{"entryId", id}, {"recognitionId", "r1"}}),
            (Reasons{{"voice", ""},
                     {"sel", "history.selection_missing"},
                     {"selvoice", "history.selection_missing"},
                     {"keyless", "llm.provider_missing"}}));
  // Without a recognition id "sel" alone has its input. "selvoice" has the selection but lacks the
  // voice part, and "keyless" reports the missing input ahead of its missing provider.
  EXPECT_EQ(reasons({{"entryId", selected_}}), (Reasons{{"voice", "history.input_missing"},
                                                        {"sel", ""},
                                                        {"selvoice", "history.input_missing"},
                                                        {"keyless", "history.input_missing"}}));
  // An unknown recognition is no error for the listing; it counts as missing input. With both the
  // input and the provider wrong, the input reason is the one given.
  EXPECT_EQ(reasons({{"entryId", id}, {"recognitionId", "r9"}, {"providerId", "nope"}}),
            (Reasons{{"voice", "history.input_missing"},
                     {"sel", "history.selection_missing"},
                     {"selvoice", "history.selection_missing"},
                     {"keyless", "history.input_missing"}}));
  // With the input present the bad provider shows. "keyless" changes from "llm.provider_missing"
  // to "history.provider_unavailable", because the requested provider replaces the one its step
  // names.
  EXPECT_EQ(reasons({{"entryId", id}, {"recognitionId", "r1"}, {"providerId", "nope"}}),
            (Reasons{{"voice", "history.provider_unavailable"},
                     {"sel", "history.selection_missing"},
                     {"selvoice", "history.selection_missing"},
                     {"keyless", "history.provider_unavailable"}}));
  const Value labelled = caller_.ok(
      "history_scenarios_for", {{"entryId", id}, {"recognitionId", "r1"}, {"providerId", "cloud"}});
  // Fatal, because the next check indexes the fourth option.
  ASSERT_EQ(labelled.size(), 4u);
  // The usable override makes "keyless" available, and the label names the override, not the
  // step's own "bare".
  EXPECT_EQ(labelled[3], Value({{"scenarioId", "keyless"},
                                {"title", "Сценарий keyless"},
                                {"providerLabel", "Provider cloud"},
                                {"available", true},
                                {"reasonCode", nullptr}}));
  EXPECT_EQ(caller_.run("history_scenarios_for", {{"entryId", "XYZ"}}), kNotFound);

  // Builds the expected refusal from its code and fallback text; several codes share one fallback,
  // so the code is what tells them apart.
  const auto refused = [](std::string_view code, std::string_view fallback) {
    return testing::structured(code, fallback);
  };
  const std::string unavailable = "Selected provider or model is unavailable";
  const std::string not_stored = "Scenario input is not stored";
  struct Case {
    Value args;
    std::string answer;
  };
  // The cases also fix the order of the checks. Several override cases name no recognition and
  // would fail on their input as well, yet they answer with the override's problem, so the
  // override is judged first. A model made of spaces counts as missing.
  for (const auto& [args, answer] : std::vector<Case>{
           {{{"entryId", "018BCFE568012345"}, {"scenarioId", "voice"}}, kNotFound},
           {{{"scenarioId", "missing"}}, refused("history.scenario_missing", "Scenario not found")},
           {{{"scenarioId", "voice"}, {"providerId", "cloud"}},
            refused("history.override_invalid", "Choose both a provider and model")},
           {{{"scenarioId", "voice"}, {"model", "m"}},
            refused("history.override_invalid", "Choose both a provider and model")},
           {{{"scenarioId", "voice"}, {"providerId", "nope"}, {"model", "m"}},
            refused("history.provider_unavailable", unavailable)},
           {{{"scenarioId", "voice"}, {"providerId", "bare"}, {"model", "m"}},
            refused("history.provider_unavailable", unavailable)},
           {{{"scenarioId", "voice"}, {"providerId", "cloud"}, {"model", "   "}},
            refused("history.model_missing", unavailable)},
           {{{"scenarioId", "sel"}, {"recognitionId", "r1"}},
            refused("history.selection_missing", not_stored)},
           {{{"scenarioId", "voice"}, {"recognitionId", "r9"}},
            refused("history.input_missing", not_stored)},
           {{{"scenarioId", "voice"}}, refused("history.input_missing", not_stored)},
       }) {
    Value call = args;
    // A case without an entry id of its own runs against the entry that has "r1" and no selection.
    if (!call.contains("entryId")) call["entryId"] = id;
    EXPECT_EQ(caller_.run("history_run_scenario", call), answer) << call.dump();
  }
  // Nothing was registered or written.
  EXPECT_TRUE(history_.handle().entry(entry_.id)->entry.runs.empty());
  // A refusal must come before any request is sent to the provider.
  EXPECT_EQ(peer_.request_count(), 0u);
}

TEST_F(HistoryRerunCommands, ARerunAnswersItsRunAndEndsWithThePeersText) {
  // Disabled in the list, still run by id; with an override of provider and model.
  EXPECT_EQ(caller_.run("history_run_scenario", {{"entryId", entry_.id.text()},
                                                 {"recognitionId", "r1"},
                                                 {"scenarioId", "off"},
                                                 {"providerId", "cloud"},
                                                 {"model", " m2 "}}),
            R"(ok {"jobId":1,"runId":"u1"})");
  // The command answers as soon as the run is registered; the text arrives later, so the run has
  // to be waited for.
  const history::Run run = finished_run("u1");
  // A successful re-run ends as Previewed.
  EXPECT_EQ(run.status, history::RunStatus::Previewed);
  EXPECT_EQ(run.result, "Исправленный текст");
  EXPECT_EQ(run.recognitionId, "r1");
  EXPECT_EQ(run.scenario.id, "off");
  ASSERT_EQ(run.llm.size(), 1u);
  // The override was sent as " m2 " and is recorded without the spaces around it.
  EXPECT_EQ(run.llm[0].model, "m2");
  const auto requests = peer_.requests();
  // One step makes one request; the check is fatal because the first request is read next.
  ASSERT_EQ(requests.size(), 1u);
  // The prompt is just "{{input}}", so the user text begins with the transcript of "r1" put in its
  // place.
  EXPECT_THAT(scenario_runner::testing::user_text(requests[0]), ::testing::StartsWith("запись 1"));
  // The stored scenario kept its own model.
  for (const auto& s : settings_store::load_scenarios(app_)) {
    if (s.id == "off") {
      // An override holds for its run alone; writing it back would turn "m1" into "m2" here.
      EXPECT_EQ(s.pipeline.processors[0].model, "m1");
    }
  }
}

// "from" is the current setting and "to" the value recorded with the recognition, so the diff
// reads as what adopting it would change. Values are text throughout, numbers and flags included,
// and the model is shown without its "custom-" prefix. The whole answer is compared, so field
// order matters.
TEST_F(HistoryRerunCommands, TheDefaultsDiffListsTheRecordedOptionsInOrder) {
  // The fixture's recognition: custom-ggml-large.bin, ru, speed 2, full buffer, hints on,
  // enhancement "auto"; the settings differ in all six.
  EXPECT_EQ(caller_.run("history_defaults_diff",
                        {{"entryId", entry_.id.text()}, {"recognitionId", "r1"}}),
            "ok "
            R"([{"field":"model","from":"","to":"ggml-large.bin"},)"
            R"({"field":"language","from":"en","to":"ru"},)"
            R"({"field":"speed","from":"1","to":"2"},)"
            R"({"field":"decodeMode","from":"segmented","to":"full_buffer"},)"
            R"({"field":"hints","from":"false","to":"true"},)"
            R"({"field":"enhancement","from":"off","to":"auto"}])");
  // A recognition still being produced has no parameters to adopt yet.
  history::Recognition running = entry_.recognitions[0];
  running.origin = history::Origin::History;
  running.status = history::RecognitionStatus::Running;
  // Registered with the owner directly, with no job body behind it, so "r2" stays Running for as
  // long as the checks below need it.
  ASSERT_EQ(history_.handle().job_start(entry_.id, running)->row_id, "r2");
  // A running row and a row that does not exist get the same answer.
  for (const char* rec : {"r2", "r9"}) {
    EXPECT_EQ(caller_.run("history_defaults_diff",
                          {{"entryId", entry_.id.text()}, {"recognitionId", rec}}),
              kNotFound)
        << rec;
  }
  // A malformed entry id is refused even though the recognition id is a real one.
  EXPECT_EQ(caller_.run("history_defaults_diff", {{"entryId", "0"}, {"recognitionId", "r1"}}),
            kNotFound);
}

}  // namespace commands_rerun_test
}  // namespace parlix::history_commands
