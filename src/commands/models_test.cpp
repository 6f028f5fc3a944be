// The installed speech models under the data directory and the capability map of one model.
#include "commands/models.hpp"

#include <filesystem>
#include <limits>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "model-layout/gguf.hpp"
#include "models_manifest/manifest.hpp"
#include "models_manifest/resolve.hpp"
#include "models_manifest/test_catalogs.hpp"
#include "parlix_test_paths.hpp"
#include "platform/shell/headless.hpp"
#include "supervisor/testing/fixture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::commands::models {
namespace models_test {

namespace fs = std::filesystem;
using model_capabilities::CapabilityState;
using parlix::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kDigits = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

class ModelCapabilitiesDownloaded : public ::testing::Test {
 protected:
  ModelCapabilitiesDownloaded()
      : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
  }
  fs::path stt() const { return tmp_.path() / "com.parlix" / "stt"; }
  fs::path installed(const std::string& id, const std::string& file = "model.gguf") const {
    fs::create_directories(stt() / id);
    write_file(stt() / id / file, "");
    return stt() / id;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const auto list = downloaded_stt_models(app_);
    for (const auto& m : *list) out.push_back(m.id);
    return out;
  }

  parlix::testing::TempDir tmp_;
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
};

TEST_F(ModelCapabilitiesDownloaded, WithoutAnSttFolderTheListIsEmptyAndNothingIsCreated) {
  const auto list = downloaded_stt_models(app_);
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(*list, IsEmpty());
  EXPECT_FALSE(fs::exists(stt()));
}

TEST_F(ModelCapabilitiesDownloaded, OnlyFoldersWithExactlyOneGgufFileAreListedInByteOrder) {
  installed("b");
  installed("a-2");
  installed("a");
  installed(".hidden");
  installed("two");
  write_file(stt() / "two" / "second.gguf", "");
  installed("apple", "._model.gguf");
  installed("extras");
  write_file(stt() / "extras" / "notes.txt", "");
  write_file(stt() / "plain-file.gguf", "");
  EXPECT_THAT(ids(), ElementsAre(".hidden", "a", "a-2", "b", "extras"));
  const auto list = *downloaded_stt_models(app_);
  EXPECT_EQ(list[1].path, (stt() / "a").string());
}

TEST_F(ModelCapabilitiesDownloaded, TheReceiptGivesTheDigestAsReadWithTheOlderNameAsFallback) {
  installed("both");
  write_file(stt() / "both" / ".parlix.sha256", kDigits + "\n");
  write_file(stt() / "both" / ".corvella.sha256", std::string(64, 'e'));
  installed("old");
  write_file(stt() / "old" / ".corvella.sha256", kDigits);
  installed("bad-new");
  write_file(stt() / "bad-new" / ".parlix.sha256", kDigits.substr(1));
  write_file(stt() / "bad-new" / ".corvella.sha256", std::string(64, 'e'));
  installed("none");
  write_file(stt() / "none" / ".parlix.sha256", kDigits + "0");
  const auto list = *downloaded_stt_models(app_);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "bad-new");
  EXPECT_EQ(list[0].installedSha256, std::string(64, 'e'));
  EXPECT_EQ(list[1].installedSha256, kDigits);
  EXPECT_EQ(list[2].installedSha256, std::nullopt);
  EXPECT_EQ(list[3].installedSha256, kDigits);
  EXPECT_EQ(read_model_receipt(stt() / "none" / ".parlix.sha256"), std::nullopt);
  write_file(tmp_.path() / "x.sha256", std::string(63, 'a') + "g");
  EXPECT_EQ(read_model_receipt(tmp_.path() / "x.sha256"), std::nullopt);
  // A huge file is refused without being read whole, however it ends.
  write_file(tmp_.path() / "big.sha256", std::string(1 << 20, ' ') + kDigits);
  EXPECT_EQ(read_model_receipt(tmp_.path() / "big.sha256"), std::nullopt);
}

TEST(ModelCapabilitiesPaths, PathsAreComparedComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const auto& c : {Case{"/d/stt/m", "/d/stt/m", true}, Case{"/d/stt//m", "/d/stt/m", true},
                        Case{"/d/stt/m/", "/d/stt/m", true}, Case{"/d/./stt/m", "/d/stt/m", true},
                        Case{"/d/stt/m", "/d/stt/n", false}, Case{"d/stt/m", "/d/stt/m", false},
                        Case{"/d/stt/../stt/m", "/d/stt/m", false}}) {
    EXPECT_EQ(same_model_path(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

TEST_F(ModelCapabilitiesDownloaded, TheModelAtAPathIsFoundEvenWrittenWithATrailingSeparator) {
  const auto dir = installed("parakeet-ru");
  EXPECT_EQ(downloaded_stt_model_at(app_, dir / "")->id, "parakeet-ru");
  EXPECT_EQ(downloaded_stt_model_at(app_, tmp_.path() / "elsewhere" / "parakeet-ru"), std::nullopt);
}

TEST_F(ModelCapabilitiesDownloaded, ADataDirectoryThatCannotBeMadeIsAnInternalError) {
  write_file(tmp_.path() / "file", "");
  ::setenv("XDG_DATA_HOME", (tmp_.path() / "file").c_str(), 1);
  const auto list = downloaded_stt_models(app_);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), AppError::Kind::Internal);
}

TEST_F(ModelCapabilitiesDownloaded,
       AModelPathIsResolvedFromItsFileAndTheWorkersReportWithoutBoost) {
  const auto dir = installed("parakeet-ru");
  voice_model_layout::gguf::GgufWriter writer;
  writer.add_string("general.architecture", "parakeet");
  ASSERT_TRUE(writer.write(dir / "model.gguf").has_value());
  const auto result = model_capabilities_and_boost_for_path(app_, dir);
  EXPECT_EQ(result.boost, std::nullopt);
  EXPECT_EQ(result.capabilities.size(), 7u);
  EXPECT_EQ(result.capabilities.at("term_hints"), CapabilityState::Supported);
  EXPECT_EQ(result.capabilities.at("decode_speed"), CapabilityState::Unverified);
  EXPECT_EQ(result.capabilities.at("term_hints_greedy"), CapabilityState::Supported);
}

// A fresh speech catalog of these entries in the application state, read as a published file.
void use_catalog(AppState& state, std::vector<json::Value> entries) {
  const auto parsed = models_manifest::parse_catalog<download::SttModel>(
      models_manifest::testing::catalog_text(2, std::move(entries)));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  auto cache = state.stt_manifest_cache.lock();
  (*cache)->entries = *parsed;
  (*cache)->fetched_at = models_manifest::now();
}

json::Value catalog_entry(const std::string& id, const std::string& kind,
                          const std::map<std::string, std::string>& capabilities,
                          std::optional<json::Value> boost = std::nullopt) {
  auto entry = models_manifest::testing::stt_entry(id);
  entry["kind"] = kind;
  for (const auto& [name, state] : capabilities) entry["capabilities"][name] = state;
  if (boost) entry["term_hints_boost"] = *boost;
  return entry;
}

TEST_F(ModelCapabilitiesDownloaded, TheCatalogEntryNamedLikeTheModelFolderGivesKindAndBoost) {
  use_catalog(state_, {catalog_entry("whisper-ru", "whisper", {}),
                       catalog_entry("gigaam-ru", "nemo_ctc", {{"term_hints", "unsupported"}}),
                       catalog_entry("boosted", "nemo_transducer", {{"term_hints", "supported"}},
                                     json::Value(2)),
                       catalog_entry("text-boost", "nemo_transducer", {}, json::Value("2")),
                       catalog_entry("huge-boost", "nemo_transducer", {}, json::Value(1e300))});

  // Not installed: the kind decides what the catalog leaves open.
  const auto whisper = model_capabilities_and_boost_for_path(app_, stt() / "whisper-ru");
  EXPECT_EQ(whisper.capabilities.at("speech_language"), CapabilityState::Supported);
  EXPECT_EQ(whisper.capabilities.at("decode_speed"), CapabilityState::Supported);  // catalog
  EXPECT_EQ(whisper.boost, std::nullopt);

  // A GigaAM file without its head and tokenizer keys supports hints, whatever the catalog says.
  const auto dir = installed("gigaam-ru");
  voice_model_layout::gguf::GgufWriter writer;
  writer.add_string("general.architecture", "gigaam");
  ASSERT_TRUE(writer.write(dir / "model.gguf").has_value());
  const auto gigaam = model_capabilities_and_boost_for_path(app_, dir.string() + "/");
  EXPECT_EQ(gigaam.capabilities.at("term_hints"), CapabilityState::Supported);
  EXPECT_EQ(gigaam.capabilities.at("speech_language"), CapabilityState::Unsupported);  // kind

  EXPECT_EQ(model_capabilities_and_boost_for_path(app_, stt() / "boosted").boost, 2.0f);
  EXPECT_EQ(model_capabilities_and_boost_for_path(app_, stt() / "text-boost").boost, std::nullopt);
  EXPECT_EQ(model_capabilities_and_boost_for_path(app_, stt() / "huge-boost").boost,
            std::numeric_limits<float>::infinity());
  const auto unknown = model_capabilities_and_boost_for_path(app_, stt() / "other");
  EXPECT_EQ(unknown.boost, std::nullopt);
  EXPECT_EQ(unknown.capabilities.at("speech_language"), CapabilityState::Unverified);
}

TEST_F(ModelCapabilitiesDownloaded, TheWorkersVerbsComeBeforeTheCatalog) {
  supervisor::testing::ScopedEnv tmpdir("TMPDIR", tmp_.path().string());
  write_file(tmp_.path() / "fake-worker.conf", "");
  supervisor::SupervisorOptions options;
  // Generous: under load a sanitizer build of the fake starts slowly.
  options.reply_timeout = std::chrono::seconds(30);
  options.shutdown_reply_timeout = std::chrono::milliseconds(300);
  options.shutdown_term_pause = std::chrono::milliseconds(100);
  options.worker_executable = PARLIX_FAKE_VOICE_WORKER_BIN;
  state_.supervisor = supervisor::VoiceWorkerSupervisor::create(options);
  state_.supervisor->set_app_handle(supervisor::AppHandle{nullptr, std::nullopt, std::nullopt});
  msg::PreloadRequest preload;
  preload.model_path = "/models/fake";
  ASSERT_TRUE(state_.supervisor->preload(preload).has_value());
  // The fake reports the parakeet family with beam search.
  ASSERT_THAT(state_.supervisor->stt_runtime_caps(),
              ElementsAre(msg::BackendCaps{"parakeet", {"beam-search"}}));

  use_catalog(state_,
              {catalog_entry("parakeet-ru", "nemo_ctc", {{"decode_speed", "unsupported"}})});
  const auto dir = installed("parakeet-ru");
  voice_model_layout::gguf::GgufWriter writer;
  writer.add_string("general.architecture", "parakeet");
  ASSERT_TRUE(writer.write(dir / "model.gguf").has_value());
  EXPECT_EQ(model_capabilities_and_boost_for_path(app_, dir).capabilities.at("decode_speed"),
            CapabilityState::Supported);
  // Without a model file the family is unknown, so the report says nothing: the catalog decides.
  EXPECT_EQ(model_capabilities_and_boost_for_path(app_, tmp_.path() / "gone" / "parakeet-ru")
                .capabilities.at("decode_speed"),
            CapabilityState::Unsupported);
  state_.supervisor->kill_process();
}

}  // namespace models_test
}  // namespace parlix::commands::models
