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
#include "download/receipts.hpp"
#include "model-layout/gguf.hpp"
#include "models_manifest/manifest.hpp"
#include "models_manifest/resolve.hpp"
#include "models_manifest/test_catalogs.hpp"
#include "parlix_test_paths.hpp"
#include "platform/shell/headless.hpp"
#include "supervisor/testing/fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::commands::models {
namespace models_test {

namespace fs = std::filesystem;
using model_capabilities::CapabilityState;
using parlix::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sixty-four hex digits, the length of a SHA-256 digest, with the second sixteen in capitals, so a
// test that expects this string back also shows that a receipt's letter case is kept.
const std::string kDigits = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// Gives each test its own data directory and a headless application over real listing code. Tests
// put models on disk through installed() or write_file, then call the commands with app_. The
// environment variable set here belongs to the whole process and is not put back; the next fixture
// overwrites it.
class ModelCapabilitiesDownloaded : public ::testing::Test {
 protected:
  // The variable is set after the members are built, which is early enough because the listings
  // look it up when they are called: a test below changes it later and gets another answer.
  ModelCapabilitiesDownloaded()
      : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
  }
  fs::path stt() const { return tmp_.path() / "com.parlix" / "stt"; }
  // Makes the folder of one model with a single file in it and returns the folder, not the file.
  // The listing goes by the file's name here; tests that need an architecture write a real GGUF
  // over it.
  fs::path installed(const std::string& id, const std::string& file = "model.gguf") const {
    fs::create_directories(stt() / id);
    write_file(stt() / id / file, "");
    return stt() / id;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    // Kept in a named variable so that the models live as long as the loop that reads them.
    const auto list = downloaded_stt_models(app_);
    for (const auto& m : *list) out.push_back(m.id);
    return out;
  }

  parlix::testing::TempDir tmp_;
  // Members are built in the order they are declared: context_ needs assets_, and app_ needs both
  // context_ and state_, so app_ has to stay last.
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
};

TEST_F(ModelCapabilitiesDownloaded, WithoutAnSttFolderTheListIsEmptyAndNothingIsCreated) {
  const auto list = downloaded_stt_models(app_);
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(*list, IsEmpty());
  // Listing speech models leaves the disk as it was. The language model listing differs: it
  // creates its folder, as a later test expects.
  EXPECT_FALSE(fs::exists(stt()));
}

TEST_F(ModelCapabilitiesDownloaded, OnlyFoldersWithExactlyOneGgufFileAreListedInByteOrder) {
  installed("b");
  installed("a-2");
  installed("a");
  installed(".hidden");
  // Two model files leave open which one to load, so the folder is left out rather than one being
  // picked.
  installed("two");
  write_file(stt() / "two" / "second.gguf", "");
  // A name starting with "._" is what macOS gives its companion files; it does not count as a
  // model, so this folder has none and is left out.
  installed("apple", "._model.gguf");
  // Other files beside the one model do no harm: "extras" is listed.
  installed("extras");
  write_file(stt() / "extras" / "notes.txt", "");
  // A model file directly under the root is not in a folder of its own and gives no entry.
  write_file(stt() / "plain-file.gguf", "");
  // What a download leaves: its filled staging folder, with receipt, and a backup that could
  // not be removed. Names merely like them stay listed.
  installed(".b.3.staging");
  // With one model file and a valid receipt this folder looks complete, so its name alone has to
  // keep it out of the list.
  write_file(stt() / ".b.3.staging" / ".parlix.sha256", kDigits);
  installed(".b.4.backup");
  // The id before the number may contain dots: this reads as id "v1.2", number 17, and is left
  // out. The next three miss a part of the pattern and stay: "x" is no number, ".b.staging" has
  // none, and "b.3.staging" lacks the leading dot.
  installed(".v1.2.17.staging");
  installed(".b.x.staging");
  installed(".b.staging");
  installed("b.3.staging");
  EXPECT_THAT(ids(), ElementsAre(".b.staging", ".b.x.staging", ".hidden", "a", "a-2", "b",
                                 "b.3.staging", "extras"));
  const auto list = *downloaded_stt_models(app_);
  // Index 3 because three names starting with a dot sort before "a" in byte order.
  EXPECT_EQ(list[3].path, (stt() / "a").string());
}

// Each folder is one case of choosing between two receipt names. The list comes back in byte
// order, so the indices below stand for "bad-new", "both", "none" and "old".
TEST_F(ModelCapabilitiesDownloaded, TheReceiptGivesTheDigestAsReadWithTheOlderNameAsFallback) {
  installed("both");
  // The line break after the digest is accepted and is not part of the answer. The older receipt
  // holds another digest, so a wrong preference would show.
  write_file(stt() / "both" / ".parlix.sha256", kDigits + "\n");
  write_file(stt() / "both" / ".corvella.sha256", std::string(64, 'e'));
  installed("old");
  write_file(stt() / "old" / ".corvella.sha256", kDigits);
  installed("bad-new");
  // Sixty-three digits are no digest. A malformed newer receipt counts as absent, and the older
  // one is used instead of giving up.
  write_file(stt() / "bad-new" / ".parlix.sha256", kDigits.substr(1));
  write_file(stt() / "bad-new" / ".corvella.sha256", std::string(64, 'e'));
  installed("none");
  // Sixty-five digits are refused too, not cut to 64. With no older receipt beside it the model is
  // still listed, just without a digest.
  write_file(stt() / "none" / ".parlix.sha256", kDigits + "0");
  const auto list = *downloaded_stt_models(app_);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "bad-new");
  EXPECT_EQ(list[0].installedSha256, std::string(64, 'e'));
  EXPECT_EQ(list[1].installedSha256, kDigits);
  EXPECT_EQ(list[2].installedSha256, std::nullopt);
  EXPECT_EQ(list[3].installedSha256, kDigits);
  EXPECT_EQ(download::read_model_receipt(stt() / "none" / ".parlix.sha256"), std::nullopt);
  // The length is right but "g" is no hex digit, so the characters are checked as well as the
  // count.
  write_file(tmp_.path() / "x.sha256", std::string(63, 'a') + "g");
  EXPECT_EQ(download::read_model_receipt(tmp_.path() / "x.sha256"), std::nullopt);
  // A huge file is refused without being read whole, however it ends.
  write_file(tmp_.path() / "big.sha256", std::string(1 << 20, ' ') + kDigits);
  // The file is a mebibyte of spaces followed by a valid digest, so trimming the whole text before
  // checking its length would wrongly accept it.
  EXPECT_EQ(download::read_model_receipt(tmp_.path() / "big.sha256"), std::nullopt);
}

// A language model is a single file whose id is the name without ".gguf", with its receipt beside
// it as "<id>.sha256". Speech models instead have a folder each, with the receipt inside.
TEST_F(ModelCapabilitiesDownloaded, LanguageModelsAreSafeIdGgufFilesInByteOrderWithReceiptsById) {
  const fs::path llm = tmp_.path() / "com.parlix" / "llm";
  // The first call runs before the folder exists, gives an empty list and leaves the folder
  // behind.
  EXPECT_THAT(*downloaded_llm_models(app_), IsEmpty());
  EXPECT_TRUE(fs::is_directory(llm));
  // Each file contains its own id, so the size of "a" is known to be one byte when sizeBytes is
  // checked below.
  for (const char* id : {"b", "a2", "a", "B"}) write_file(llm / (std::string(id) + ".gguf"), id);
  write_file(llm / "a.sha256", kDigits + "\n");
  // Named after the file, not the id: never read.
  write_file(llm / "b.gguf.sha256", kDigits);
  // Not models: what a download leaves while it runs, other files and unsafe names.
  write_file(llm / ".a.3.gguf.part", "");
  write_file(llm / ".a.4.gguf.backup", "");
  write_file(llm / "notes.txt", "");
  write_file(llm / "with space.gguf", "");
  write_file(llm / ".gguf", "");
  // A directory is not a model, even with the right ending.
  fs::create_directories(llm / "dir.gguf");
  // The link is followed to a regular file and listed under its own name, "link", beside the "a2"
  // it points to.
  fs::create_symlink(llm / "a2.gguf", llm / "link.gguf");
  const auto list = *downloaded_llm_models(app_);
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.id);
  // Byte order puts capitals first: "B" is 0x42 and "a" is 0x61. Index 1 is therefore "a", which
  // has a receipt, and index 3 is "b", which has none that counts.
  EXPECT_THAT(ids, ElementsAre("B", "a", "a2", "b", "link"));
  EXPECT_EQ(list[1].installedSha256, kDigits);
  EXPECT_EQ(list[1].path, (llm / "a.gguf").string());
  EXPECT_EQ(list[1].sizeBytes, 1u);
  EXPECT_EQ(list[3].installedSha256, std::nullopt);
  EXPECT_EQ(json::dump_compact(to_json(list[1])).value(),
            R"({"id":"a","path":")" + (llm / "a.gguf").string() + R"(","installedSha256":")" +
                kDigits + R"(","sizeBytes":1})");
  // A model without a digest leaves the key out of its JSON altogether instead of writing null.
  EXPECT_EQ(json::dump_compact(to_json(list[3])).value(),
            R"({"id":"b","path":")" + (llm / "b.gguf").string() + R"(","sizeBytes":1})");
}

// Doubled or trailing separators and "." components make no difference. A ".." is not folded away,
// so "/d/stt/../stt/m" does not equal "/d/stt/m", and a relative path never equals an absolute
// one.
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
    // The pair is printed on failure because the cases share this one check.
    EXPECT_EQ(same_model_path(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

TEST_F(ModelCapabilitiesDownloaded, TheModelAtAPathIsFoundEvenWrittenWithATrailingSeparator) {
  const auto dir = installed("parakeet-ru");
  EXPECT_EQ(downloaded_stt_model_at(app_, dir / "")->id, "parakeet-ru");
  // The whole path has to match: a folder of the same name under another parent is not the
  // installed model.
  EXPECT_EQ(downloaded_stt_model_at(app_, tmp_.path() / "elsewhere" / "parakeet-ru"), std::nullopt);
}

// With a plain file where the data directory should be, no folder can be made below it. That is
// reported as an error, unlike a missing speech folder, which is just an empty list.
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
  // Replaces the file made by installed() with a GGUF that names its architecture; the model
  // family is read from there.
  ASSERT_TRUE(writer.write(dir / "model.gguf").has_value());
  const auto result = model_capabilities_and_boost_for_path(app_, dir);
  EXPECT_EQ(result.boost, std::nullopt);
  // The map holds all seven names even when little is known; what nothing decides is Unverified.
  // Here the parakeet architecture settles the hints, while decode speed stays open because no
  // worker has reported.
  EXPECT_EQ(result.capabilities.size(), 7u);
  EXPECT_EQ(result.capabilities.at("term_hints"), CapabilityState::Supported);
  EXPECT_EQ(result.capabilities.at("decode_speed"), CapabilityState::Unverified);
  EXPECT_EQ(result.capabilities.at("term_hints_greedy"), CapabilityState::Supported);
}

// A fresh speech catalog of these entries in the application state, read as a published file.
void use_catalog(AppState& state, std::vector<json::Value> entries) {
  // The entries are turned into catalog text and parsed again, so tests go through the parser that
  // published catalogs use. A failed assertion returns from this helper only; the calling test
  // runs on.
  const auto parsed = models_manifest::parse_catalog<download::SttModel>(
      models_manifest::testing::catalog_text(2, std::move(entries)));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // The guard is held until the helper returns, so the entries and their fetch time change
  // together.
  auto cache = state.stt_manifest_cache.lock();
  (*cache)->entries = *parsed;
  (*cache)->fetched_at = models_manifest::now();
}

// Starts from the shared test entry and overrides parts of it. Capabilities are merged by name, so
// those the test entry brings along and the caller does not name stay in force.
json::Value catalog_entry(const std::string& id, const std::string& kind,
                          const std::map<std::string, std::string>& capabilities,
                          std::optional<json::Value> boost = std::nullopt) {
  auto entry = models_manifest::testing::stt_entry(id);
  entry["kind"] = kind;
  for (const auto& [name, state] : capabilities) entry["capabilities"][name] = state;
  // The boost is a raw JSON value so that a test can give one of the wrong type; without it the
  // entry's key is left untouched.
  if (boost) entry["term_hints_boost"] = *boost;
  return entry;
}

TEST_F(ModelCapabilitiesDownloaded, TheCatalogEntryNamedLikeTheModelFolderGivesKindAndBoost) {
  // Five entries, each for one rule: the kind decides, the file beats the catalog, a usable boost,
  // a boost of the wrong type, and a boost too large for a float.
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
  // The trailing separator must not hide the folder name by which the catalog entry is found.
  const auto gigaam = model_capabilities_and_boost_for_path(app_, dir.string() + "/");
  EXPECT_EQ(gigaam.capabilities.at("term_hints"), CapabilityState::Supported);
  EXPECT_EQ(gigaam.capabilities.at("speech_language"), CapabilityState::Unsupported);  // kind

  // The boost comes from the catalog by folder name alone: none of these three folders exists on
  // disk.
  EXPECT_EQ(model_capabilities_and_boost_for_path(app_, stt() / "boosted").boost, 2.0f);
  // Text is not converted: the string "2" counts as no boost, while the number 2 gives 2.0.
  EXPECT_EQ(model_capabilities_and_boost_for_path(app_, stt() / "text-boost").boost, std::nullopt);
  // The largest float is about 3.4e38, so 1e300 becomes infinity when narrowed and is passed on as
  // such, neither dropped nor clamped.
  EXPECT_EQ(model_capabilities_and_boost_for_path(app_, stt() / "huge-boost").boost,
            std::numeric_limits<float>::infinity());
  const auto unknown = model_capabilities_and_boost_for_path(app_, stt() / "other");
  EXPECT_EQ(unknown.boost, std::nullopt);
  EXPECT_EQ(unknown.capabilities.at("speech_language"), CapabilityState::Unverified);
}

TEST_F(ModelCapabilitiesDownloaded, TheWorkersVerbsComeBeforeTheCatalog) {
  // Set, with the configuration file in place, before the worker starts, since a child process
  // receives the environment as it is at that moment.
  supervisor::testing::ScopedEnv tmpdir("TMPDIR", tmp_.path().string());
  write_file(tmp_.path() / "fake-worker.conf", "");
  supervisor::SupervisorOptions options;
  // Generous: under load a sanitizer build of the fake starts slowly.
  options.reply_timeout = std::chrono::seconds(30);
  // The limits for stopping are short, in contrast to the reply limit, so that ending the fake
  // does not hold up the test.
  options.shutdown_reply_timeout = std::chrono::milliseconds(300);
  options.shutdown_term_pause = std::chrono::milliseconds(100);
  options.worker_executable = PARLIX_FAKE_VOICE_WORKER_BIN;
  state_.supervisor = supervisor::VoiceWorkerSupervisor::create(options);
  state_.supervisor->set_app_handle(supervisor::AppHandle{nullptr, std::nullopt, std::nullopt});
  msg::PreloadRequest preload;
  preload.model_path = "/models/fake";
  // The preload has to succeed before the runtime report is read; the path need not exist, as the
  // fake does not load a real model.
  ASSERT_TRUE(state_.supervisor->preload(preload).has_value());
  // The fake reports the parakeet family with beam search.
  ASSERT_THAT(state_.supervisor->stt_runtime_caps(),
              ElementsAre(msg::BackendCaps{"parakeet", {"beam-search"}}));

  use_catalog(state_,
              {catalog_entry("parakeet-ru", "nemo_ctc", {{"decode_speed", "unsupported"}})});
  // The file's architecture, "parakeet", ties this model to the family in the worker's report.
  // Beam search then makes decode speed Supported, although the catalog entry says unsupported.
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
  // Ends the fake process before the fixture and its temporary folder go away.
  state_.supervisor->kill_process();
}

// Three sources are merged under one key per model, the last folder name of its path. The case
// covers a model in several sources, one in a single source, and a path that has no name.
TEST_F(ModelCapabilitiesDownloaded, TheMapHoldsCatalogThenInstalledThenCustomModelsOnceEach) {
  parlix::testing::LogCapture logs("parlix_lib::commands::models");
  const auto dir = installed("parakeet-ru");
  voice_model_layout::gguf::GgufWriter writer;
  writer.add_string("general.architecture", "parakeet");
  ASSERT_TRUE(writer.write(dir / "model.gguf").has_value());
  installed("local-only");
  const auto catalog =
      *models_manifest::parse_catalog<download::SttModel>(models_manifest::testing::catalog_text(
          2, {catalog_entry("parakeet-ru", "nemo_ctc", {{"term_hints", "unsupported"}}),
              catalog_entry("whisper-ru", "whisper", {})}));
  // The first path repeats an installed model and adds nothing. The relative and the absolute path
  // give "custom-m" and "abs-m", and "/" has no last component, so it gives no key.
  const std::vector<std::string> custom{(stt() / "parakeet-ru").string(), "elsewhere/custom-m",
                                        (tmp_.path() / "abs-m").string(), "/"};
  const auto map = stt_model_capabilities(app_, catalog, custom);

  std::vector<std::string> keys;
  for (const auto& [key, _] : map) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("abs-m", "custom-m", "local-only", "parakeet-ru", "whisper-ru"));
  // Installed: the file says parakeet, which supports hints whatever the catalog says.
  EXPECT_EQ(map.at("parakeet-ru").at("term_hints"), CapabilityState::Supported);
  // Not installed: the kind decides.
  EXPECT_EQ(map.at("whisper-ru").at("speech_language"), CapabilityState::Supported);
  EXPECT_EQ(map.at("local-only").at("speech_language"), CapabilityState::Unverified);
  // A custom path that does not exist still gets the full set of seven names.
  EXPECT_EQ(map.at("custom-m").size(), 7u);
  // Exactly three lines: "parakeet-ru" is resolved once although three sources name it, and the
  // custom paths write no line. The next check names the models without fixing their order.
  EXPECT_THAT(logs.messages(), ElementsAre(::testing::_, ::testing::_, ::testing::_));
  EXPECT_THAT(logs.messages(),
              ::testing::IsSupersetOf({"[capabilities] resolve model=parakeet-ru",
                                       "[capabilities] resolve model=whisper-ru",
                                       "[capabilities] resolve model=local-only"}));
  const std::string json = json::dump_compact(to_json(map)).value();
  // The test entry's own capabilities decide speed and hints; the kind gives the language.
  EXPECT_THAT(json, ::testing::HasSubstr(
                        R"("whisper-ru":{"decode_speed":"supported","digit_normalization":)"
                        R"("unverified","long_audio_chunking":"unverified","speech_language":)"
                        R"("supported","speech_language_auto":"unverified","term_hints":)"
                        R"("unverified","term_hints_greedy":"unverified"}})"));

  // Without a models root only the catalog and the custom paths are left.
  write_file(tmp_.path() / "file", "");
  ::setenv("XDG_DATA_HOME", (tmp_.path() / "file").c_str(), 1);
  // The second call passes no custom paths, so the two keys left come from the catalog; the root
  // that cannot be made costs the installed models but is no failure.
  keys.clear();
  for (const auto& [key, _] : stt_model_capabilities(app_, catalog, {})) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("parakeet-ru", "whisper-ru"));
}

TEST(ModelTermForms, AFormIsInsertedOnlyWhenSendableAndFoundTrue) {
  const std::vector<std::string> forms{"кубер", "a,b", "", "x^y", "line\nfeed", "missing", "no"};
  // "a,b" and "x^y" are marked found and must still be refused for their characters, while
  // "missing" has no entry at all, which counts as not found.
  const std::map<std::string, bool, std::less<>> found{
      {"кубер", true}, {"a,b", true}, {"", true}, {"x^y", true}, {"no", false}};
  std::vector<std::string> inserted;
  const auto rows = term_form_coverage(forms, found);
  ASSERT_EQ(rows.size(), forms.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // There is one row for each form, in the order given, refused forms included, so a caller can
    // match rows by index.
    EXPECT_EQ(rows[i].form, forms[i]);
    if (rows[i].inserted) inserted.push_back(rows[i].form);
  }
  EXPECT_THAT(inserted, ElementsAre("кубер", ""));
  // Tested apart because "line\nfeed" above is not in the map and would be refused anyway; here
  // the form is found, so the line break alone decides.
  EXPECT_EQ(term_form_coverage(std::vector<std::string>{"a\nb"}, {{"a\nb", true}})[0].inserted,
            false);
}

// The ONNX error becomes JSON text that carries its code and a fallback message. Any other code is
// dropped, and the message gets the speech prefix exactly as if there were no code.
TEST(ModelValidationErrors, OnlyTheOnnxCodeIsStructured) {
  const AppError onnx =
      model_validation_error({"ONNX не поддерживается", "stt.model_onnx_unsupported"});
  EXPECT_EQ(onnx.display(),
            R"({"code":"stt.model_onnx_unsupported","fallback":"ONNX не поддерживается"})");
  for (const auto& other : {stt_validation::ValidationError{"exit code 3", "stt.other"},
                            stt_validation::ValidationError{"exit code 3", std::nullopt}}) {
    EXPECT_EQ(model_validation_error(other).display(), "Speech-to-text: exit code 3");
  }
}

// Runs validation with the real voice worker instead of the fake. The base fixture is built first,
// so tmp_ exists when HOME is pointed at it.
class ModelValidation : public ModelCapabilitiesDownloaded {
 protected:
  ModelValidation() {
    // The worker unpacks the packed model under HOME.
    ::setenv("HOME", tmp_.path().c_str(), 1);
    run_.worker = PARLIX_VOICE_WORKER_BIN;
  }
  stt_validation::ValidationRun run_;
};

// The path command and the settings command must give the same answer for the same model.
TEST_F(ModelValidation, ThePackedModelLoadsAndItsResolvedPathIsAnswered) {
  const std::string model = PARLIX_DEFAULT_STT_MODEL_DIR;
  EXPECT_EQ(validate_stt_model_path(app_, model, run_), "STT model OK: " + model);
  settings::Settings settings;
  settings.stt_model_path = settings::SttModelSelection::Configured(model);
  EXPECT_EQ(test_stt_model(app_, settings, run_), "STT model OK: " + model);
}

TEST_F(ModelValidation, FailuresAreTheSpeechErrorOrTheStructuredOnnxError) {
  const auto missing = validate_stt_model_path(app_, (tmp_.path() / "gone").string(), run_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), ::testing::StartsWith("Speech-to-text: "));
  // A configured but missing model is the validation's failure, not "not configured".
  settings::Settings settings;
  settings.stt_model_path = settings::SttModelSelection::Configured(tmp_.path() / "gone");
  // Compares the whole results, so both commands have to fail with the same text for the same
  // path.
  EXPECT_EQ(test_stt_model(app_, settings, run_), missing);

  // A folder with an ONNX model exists and is not empty, so it is refused for its format, not as
  // missing.
  fs::create_directories(tmp_.path() / "onnx");
  write_file(tmp_.path() / "onnx" / "model.onnx", "onnx");
  const auto onnx = validate_stt_model_path(app_, (tmp_.path() / "onnx").string(), run_);
  ASSERT_FALSE(onnx.has_value());
  EXPECT_THAT(onnx.error(), ::testing::StartsWith(R"({"code":"stt.model_onnx_unsupported",)"));

  // Nothing configured: refused before any worker is looked for.
  stt_validation::ValidationRun no_worker;
  // Were the worker needed first, this path would give a different error from the one expected
  // below.
  no_worker.worker = tmp_.path() / "no-such-worker";
  EXPECT_EQ(test_stt_model(app_, settings::Settings{}, no_worker),
            std::unexpected(error::err_structured(
                "scenario.unavailable",
                "Модель распознавания речи не настроена. Откройте Settings → Models.")));
}

}  // namespace models_test
}  // namespace parlix::commands::models
