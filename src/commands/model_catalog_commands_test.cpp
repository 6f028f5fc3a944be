// The model screens' commands through the real dispatcher: the catalogs against a loopback
// object-storage host, the installed listings, the capability report, the replacement of an
// outdated model, the memory report and the models folder with a stub opener on PATH.
#include "commands/model_catalog_commands.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "commands/command_table.hpp"
#include "commands/testing/recording_call.hpp"
#include "commands/testing/stub_opener.hpp"
#include "models_manifest/manifest.hpp"
#include "models_manifest/resolve.hpp"
#include "models_manifest/test_catalogs.hpp"
#include "platform/shell/headless.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "support/catalog_peer.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::commands::models {
namespace model_catalog_commands_test {

namespace fs = std::filesystem;
namespace catalogs = models_manifest::testing;
using json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Path under which the peer publishes the speech catalog and counts its requests. The 2 in it is
// the schema number the tests pass to catalog() for speech lists.
constexpr std::string_view kSttCatalogPath = "/parlix-models/catalog/2/models.json";
constexpr std::string_view kLlmCatalogPath = "/parlix-models/catalog/1/llm-models.json";
const std::string kEntryOrigin = "https://127.0.0.1";

std::string catalog(int schema, std::vector<Value> models) {
  return catalogs::catalog_text(schema, std::move(models));
}

// Builds a speech entry. The "replaces" key is added only for a non-empty list, so a plain entry
// keeps the shape catalogs::stt_entry gives it.
Value speech(const std::string& id, std::vector<std::string> replaces = {}) {
  auto entry = catalogs::stt_entry(id, kEntryOrigin);
  if (!replaces.empty()) entry["replaces"] = replaces;
  return entry;
}

// The ids of an answered list, in order.
std::vector<std::string> ids(const std::string& answer) {
  std::vector<std::string> out;
  // An error answer yields an empty list, so a failed command shows up as a mismatch of ids and
  // not as a parse error. The 3 below is the length of "ok ".
  if (!answer.starts_with("ok ")) return out;
  for (const auto& entry : Value::parse(answer.substr(3)))
    out.push_back(entry.at("id").get<std::string>());
  return out;
}

// Fixture that runs commands through the real dispatcher, with the resource finder, the object
// storage and the clock of models_manifest replaced. These three are process-wide settings, so the
// destructor has to put them back for the next test. Two catalogs are shipped in a temporary
// bundle; in the speech one, "successor" replaces "gigaam-v3-ru".
class ModelCatalogCommands : public ::testing::Test {
 protected:
  ModelCatalogCommands()
      : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
    fs::create_directories(bundle_ / "resources");
    parlix::testing::write_file(
        bundle_ / models_manifest::kSttManifestResource,
        catalog(2, {speech("shipped-stt"), speech("successor", {"gigaam-v3-ru"})}));
    parlix::testing::write_file(bundle_ / models_manifest::kLlmManifestResource,
                                catalog(1, {catalogs::llm_entry("shipped-llm", kEntryOrigin)}));
    // The bundle path is captured by copy, so the finder does not depend on the fixture member. A
    // file missing from the bundle is reported as none.
    models_manifest::set_resource_finder([root = bundle_](shell::App&, const fs::path& relative) {
      std::error_code ec;
      return fs::exists(root / relative, ec) ? std::optional<fs::path>(root / relative)
                                             : std::nullopt;
    });
    // previous_storage_ was filled by its member initializer, before this body ran, so the earlier
    // setting is already saved when it is replaced here.
    models_manifest::set_object_storage({peer_.origin(), peer_.ca_file()});
    // Time stands still at start_ until a test changes seconds_. The counter is atomic because
    // background refreshes may read the clock on another thread. The lambda holds the fixture, so
    // the clock must be reset before the fixture goes away.
    models_manifest::set_clock([this] { return start_ + std::chrono::seconds(seconds_.load()); });
    state_.runtime = &runtime_;
  }
  ~ModelCatalogCommands() override {
    // Refreshes end before the host, the state and the seams they use.
    runtime_.shutdown();
    models_manifest::set_object_storage(previous_storage_);
    models_manifest::set_clock(nullptr);
    models_manifest::set_resource_finder(nullptr);
  }

  // Runs one command and returns its answer as text, starting with "ok " or "error ". When `kept`
  // is given it receives the call, through which a test can see the thread that answered.
  std::string run(const std::string& command, Value args = Value::object(),
                  testing::Call** kept = nullptr) {
    return testing::run_command(dispatcher_, app_, calls_, command, std::move(args), kept);
  }
  std::size_t emitted(std::string_view event) const { return app_.events().emitted(event).size(); }

  parlix::testing::TempDir tmp_;
  fs::path bundle_ = tmp_.path() / "bundle";
  fs::path data_ = tmp_.path() / "data" / "com.parlix";
  parlix::testing::CatalogPeer peer_;
  models_manifest::ObjectStorage previous_storage_ = models_manifest::object_storage();
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> seconds_{0};
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  // Keeps the calls alive until the fixture ends, so a pointer handed out through `kept` stays
  // usable for the rest of the test.
  std::vector<std::unique_ptr<testing::Call>> calls_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  // Declared after runtime_ because it is built with it; destruction in reverse order then removes
  // the dispatcher first.
  Dispatcher dispatcher_{build_command_table(), runtime_, &state_};
};

// The first call answers from the bundle and starts a refresh; the second, one second short of an
// hour later, answers with the refreshed list and sends nothing.
TEST_F(ModelCatalogCommands, TwoSpeechCatalogCallsWithinAnHourMakeOneRequest) {
  parlix::testing::PeerReply published;
  published.body = catalog(2, {speech("published-stt")});
  peer_.serve(std::string(kSttCatalogPath), published);

  // Nothing cached: the shipped list at once, in the catalog writer's key order.
  const std::string first = run("get_stt_models_cmd");
  EXPECT_THAT(ids(first), ElementsAre("shipped-stt", "successor"));
  EXPECT_THAT(first, StartsWith(R"(ok [{"id":"shipped-stt","name":"Model shipped-stt",)"));
  // Waits until the refresh has announced its list. Moving the clock or calling again earlier
  // would race with the download.
  ASSERT_TRUE(parlix::testing::eventually(
      [&] { return emitted(models_manifest::kSttModelsUpdated) == 1; }));

  // 3599 seconds is the last whole second inside the hour of 3600.
  seconds_ = 3599;
  EXPECT_THAT(ids(run("get_stt_models_cmd")), ElementsAre("published-stt"));
  // The runtime ends before the requests are counted, so a refresh wrongly started by the second
  // call cannot slip in after the check.
  runtime_.shutdown();
  EXPECT_EQ(peer_.request_count(kSttCatalogPath), 1u);
  // The total equals the count for the speech path, so no other path was requested either.
  EXPECT_EQ(peer_.request_count(), 1u);
}

TEST_F(ModelCatalogCommands, WithoutNetworkTheShippedLanguageCatalogStaysAndNothingIsAnnounced) {
  parlix::testing::LogCapture logs("parlix_lib::models_manifest");
  parlix::testing::RefusingPort refusing;
  // Points the storage at a port that refuses connections. The destructor still restores the
  // setting saved before the fixture's own.
  models_manifest::set_object_storage(
      {"https://127.0.0.1:" + std::to_string(refusing.port()), peer_.ca_file()});

  const std::string answer = run("get_llm_models_cmd");
  EXPECT_THAT(ids(answer), ElementsAre("shipped-llm"));
  EXPECT_THAT(answer, StartsWith(R"(ok [{"id":"shipped-llm","name":"Model shipped-llm",)"));
  // The refresh has failed once it warned; only then is "no event" a finding.
  ASSERT_TRUE(parlix::testing::eventually([&] { return !logs.warnings().empty(); }));
  runtime_.shutdown();
  EXPECT_THAT(logs.warnings().front(), StartsWith("background llm manifest refresh failed"));
  EXPECT_EQ(emitted(models_manifest::kLlmModelsUpdated), 0u);
  // The peer saw nothing, which confirms that the refresh went to the refusing port and did not
  // fall back to another host.
  EXPECT_EQ(peer_.request_count(), 0u);
}

// The data folder does not exist at this point, and that counts as an empty list, not as an error.
TEST_F(ModelCatalogCommands, NoInstalledModelsAnswerEmptyListings) {
  EXPECT_EQ(run("get_stt_downloaded_models_cmd"), "ok []");
  EXPECT_EQ(run("get_llm_downloaded_models_cmd"), "ok []");
}

// The same folder is stored twice, as the selected model and as a custom path with a trailing
// slash, and must appear under one key. The two shipped catalog entries are reported as well.
TEST_F(ModelCatalogCommands, TheCapabilityReportNamesEachModelOnceInKeyOrder) {
  const fs::path custom = tmp_.path() / "models" / "custom-model";
  fs::create_directories(data_);
  // The settings are written before the command runs, because the report loads them during the
  // call.
  parlix::testing::write_file(data_ / "settings.json",
                              Value{{"sttModelPath", custom.string()},
                                    {"sttCustomModelPaths", Value::array({custom.string() + "/"})}}
                                  .dump());
  testing::Call* call = nullptr;
  const std::string answer = run("get_stt_model_capabilities_cmd", Value::object(), &call);
  ASSERT_THAT(answer, StartsWith("ok "));
  // The answer must come from another thread than the test's, since the report blocks while it
  // joins its pool task.
  EXPECT_NE(call->responder->thread(), std::this_thread::get_id());
  std::vector<std::string> keys;
  // Parsed with the ordered type so that the keys are compared in the order in which the answer
  // lists them.
  const auto report = json::OrderedValue::parse(answer.substr(3));
  for (const auto& [key, capabilities] : report.items()) {
    keys.push_back(key);
    EXPECT_TRUE(capabilities.contains("term_hints")) << key;
  }
  EXPECT_THAT(keys, ElementsAre("custom-model", "shipped-stt", "successor"));
}

TEST_F(ModelCatalogCommands, AnOutdatedModelNamesItsSuccessorAndACurrentOneNone) {
  // The path ends in a slash and its folder need not exist: the model is matched by the folder's
  // name, "gigaam-v3-ru", which "successor" lists in its "replaces".
  EXPECT_EQ(run("get_stt_model_replacement_cmd", {{"modelPath", "/m/stt/gigaam-v3-ru/"}}),
            R"(ok "successor")");
  EXPECT_EQ(run("get_stt_model_replacement_cmd", {{"modelPath", "/m/stt/shipped-stt"}}), "ok null");
  // An empty path names no model and answers null, the same as a current model.
  EXPECT_EQ(run("get_stt_model_replacement_cmd", {{"modelPath", ""}}), "ok null");
}

// Checks only what holds on any machine: the total memory is above zero and the fields that depend
// on a server are null.
TEST_F(ModelCatalogCommands, TheMemoryReportDescribesThisMachine) {
  testing::Call* call = nullptr;
  const std::string answer = run("get_engine_memory_cmd", Value::object(), &call);
  ASSERT_THAT(answer, StartsWith(R"(ok {"system":{"totalMib":)"));
  EXPECT_NE(call->responder->thread(), std::this_thread::get_id());
  const auto snapshot = Value::parse(answer.substr(3));
  EXPECT_GT(snapshot.at("system").at("totalMib").get<std::uint64_t>(), 0u);
  // No server runs and no local model is configured.
  EXPECT_TRUE(snapshot.at("engine").is_null());
  EXPECT_TRUE(snapshot.at("contextOptions").is_array());
  // The test program has no server beside it, and PATH holds none.
  EXPECT_TRUE(snapshot.at("program").is_null());
}

TEST_F(ModelCatalogCommands, TheLanguageModelsFolderIsCreatedThenOpenedAndAnotherKindIsRefused) {
  testing::StubOpener opener(tmp_.path());
  opener.exit_with(0);
  EXPECT_THAT(run("open_models_dir_cmd", {{"kind", "models"}}),
              HasSubstr("error invalid argument `kind` of command `open_models_dir_cmd`"));
  // Not even the data root exists, so the bad kind was refused before any folder work began.
  EXPECT_FALSE(fs::exists(tmp_.path() / "data"));
  EXPECT_EQ(opener.opened(), "");

  EXPECT_EQ(run("open_models_dir_cmd", {{"kind", "llm"}}), "ok null");
  EXPECT_TRUE(fs::is_directory(data_ / "llm"));
  // The record holds one absolute path followed by a newline, so a second start of the opener
  // would show as an extra line.
  EXPECT_EQ(opener.opened_as((data_ / "llm").string() + "\n"), (data_ / "llm").string() + "\n");
}

// Each row gives the custom paths, the configured path and the expected list. Spellings such as
// "/m//a", "/m/./a" and "/m/a/" count as the same model as "/m/a", and the custom spelling is the
// one kept. "/m/A" and "/m/a" differ in case and so both stay.
TEST(CapabilityModelPaths, TheConfiguredModelFollowsTheCustomPathsUnlessOneNamesIt) {
  struct Case {
    std::vector<std::string> custom;
    std::optional<std::string> configured;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {{}, std::nullopt, {}},
      {{}, "/m/a", {"/m/a"}},
      {{"/m/b", "/m/c"}, std::nullopt, {"/m/b", "/m/c"}},
      {{"/m/b"}, "/m/a", {"/m/b", "/m/a"}},
      {{"/m/a/"}, "/m/a", {"/m/a/"}},
      {{"/m//a"}, "/m/a/", {"/m//a"}},
      {{"/m/b", "/m/./a"}, "/m/a", {"/m/b", "/m/./a"}},
      {{"/m/A"}, "/m/a", {"/m/A", "/m/a"}},
  };
  for (const auto& c : cases) {
    // Fresh settings for each row, so no path carries over from the row before.
    settings::Settings settings;
    for (const auto& p : c.custom) settings.stt_custom_model_paths.emplace_back(p);
    if (c.configured)
      settings.stt_model_path = settings::SttModelSelection::Configured(*c.configured);
    EXPECT_EQ(capability_model_paths(settings), c.paths) << c.configured.value_or("none");
  }
}

}  // namespace model_catalog_commands_test
}  // namespace parlix::commands::models
