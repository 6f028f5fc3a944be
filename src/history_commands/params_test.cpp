/*
 * Tests the link between a recorded recognition and the speech settings in three parts: the rows
 * of differences, the adoption of recorded parameters, and the lookup of model files. The first
 * two work on values in memory, starting from the shared test recognition and changing single
 * fields. The lookup tests need real files, so their fixture builds a data directory and custom
 * model folders in a temporary directory and puts the settings into the state's cache. Tables of
 * named cases print the name when a case fails.
 */
#include "history_commands/params.hpp"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "history/test_entries.hpp"
#include "platform/shell/headless.hpp"
#include "support/temp_dir.hpp"

namespace parlix::history_commands {
namespace params_test {

namespace fs = std::filesystem;
using parlix::testing::write_file;
using settings::SttDecodeMode;

// Settings that match the recorded parameters in every compared field.
settings::Settings matching_settings() {
  settings::Settings s;
  // The recorded id is "custom-ggml-large.bin". The folder plays no part in the comparison, only
  // the file name.
  s.stt_model_path = settings::SttModelSelection::Configured("/models/own/ggml-large.bin");
  s.stt_language = "ru";
  s.stt_decode_speed = 2;
  s.stt_decode_mode = SttDecodeMode::FullBuffer;
  s.stt_hotwords_biasing_enabled = true;
  s.speech_enhancement = "auto";
  return s;
}

// Renders the rows as compact JSON, so one string comparison covers the number of rows, their
// order, the field names and both values.
std::string rows(const std::vector<SettingDiff>& diffs) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& d : diffs) out.push_back(to_json(d));
  return json::dump_compact(out).value();
}

TEST(HistoryDefaultsDiff, OneRowForEachSettingTheRecognitionWasMadeWithDifferently) {
  using Settings = settings::Settings;
  using Params = history::SttParams;
  // The two functions change a matching pair of settings and parameters, so the expected rows come
  // from that change alone.
  struct Case {
    const char* name;
    std::function<void(Settings&)> settings;
    std::function<void(Params&)> params;
    std::string expected;
  };
  // Generic so that it fits both function types; leaves its argument untouched.
  const auto same = [](auto&) {};
  const std::vector<Case> cases{
      {"equal", same, same, "[]"},
      {"other custom file", same, [](Params& p) { p.modelId = "custom-other.bin"; },
       R"([{"field":"model","from":"ggml-large.bin","to":"other.bin"}])"},
      {"no model configured, none recorded",
       [](Settings& s) { s.stt_model_path = settings::SttModelSelection::NotConfigured(); },
       [](Params& p) { p.modelId = ""; }, "[]"},
      {"no model configured",
       [](Settings& s) { s.stt_model_path = settings::SttModelSelection::NotConfigured(); }, same,
       R"([{"field":"model","from":"","to":"ggml-large.bin"}])"},
      {"catalog id", same, [](Params& p) { p.modelId = "whisper-small"; },
       R"([{"field":"model","from":"ggml-large.bin","to":"whisper-small"}])"},
      {"language", [](Settings& s) { s.stt_language = "auto"; }, same,
       R"([{"field":"language","from":"auto","to":"ru"}])"},
      {"speed", same, [](Params& p) { p.decodeSpeed = 3; },
       R"([{"field":"speed","from":"2","to":"3"}])"},
      {"decode mode", [](Settings& s) { s.stt_decode_mode = SttDecodeMode::Segmented; }, same,
       R"([{"field":"decodeMode","from":"segmented","to":"full_buffer"}])"},
      {"no decode mode recorded", [](Settings& s) { s.stt_decode_mode = SttDecodeMode::Segmented; },
       [](Params& p) { p.decodeMode.reset(); }, "[]"},
      {"hints", [](Settings& s) { s.stt_hotwords_biasing_enabled = false; }, same,
       R"([{"field":"hints","from":"false","to":"true"}])"},
      {"flag on, no mode, against on", [](Settings& s) { s.speech_enhancement = "on"; },
       [](Params& p) { p.enhancementMode.reset(); }, "[]"},
      {"flag on, no mode, against auto", same, [](Params& p) { p.enhancementMode.reset(); },
       R"([{"field":"enhancement","from":"auto","to":"on"}])"},
      {"flag off, no mode", same,
       [](Params& p) {
         // The mode must be removed as well, because a recorded mode would hide the flag.
         p.enhancementMode.reset();
         p.enhancement = false;
       },
       R"([{"field":"enhancement","from":"auto","to":"off"}])"},
      {"all six, in order",
       [](Settings& s) {
         // Moves all six compared settings away from the recorded values, so a missing or
         // misplaced row shows up in the expected text.
         s.stt_model_path = settings::SttModelSelection::NotConfigured();
         s.stt_language = "en";
         s.stt_decode_speed = 0;
         s.stt_decode_mode = SttDecodeMode::Segmented;
         s.stt_hotwords_biasing_enabled = false;
         s.speech_enhancement = "off";
       },
       same,
       R"([{"field":"model","from":"","to":"ggml-large.bin"},)"
       R"({"field":"language","from":"en","to":"ru"},{"field":"speed","from":"0","to":"2"},)"
       R"({"field":"decodeMode","from":"segmented","to":"full_buffer"},)"
       R"({"field":"hints","from":"false","to":"true"},)"
       R"({"field":"enhancement","from":"off","to":"auto"}])"},
  };
  for (const auto& c : cases) {
    // Settings and parameters are built anew for each case, so a change cannot leak into the next
    // one.
    auto settings = matching_settings();
    auto params = history::testing::test_recognition().params;
    c.settings(settings);
    c.params(params);
    EXPECT_EQ(rows(defaults_diff_for(settings, params)), c.expected) << c.name;
  }
}

// Ties with_params to defaults_diff_for: a field compared by one but not adopted by the other
// would leave an extra row here. The model row is expected to remain until with_model is applied
// too.
TEST(HistoryDefaultsDiff, AdoptingTheRecordedParametersLeavesNothingToDiffBeyondTheModel) {
  settings::Settings current;
  current.stt_model_path = settings::SttModelSelection::Configured("/m/a.bin");
  current.stt_decode_mode = SttDecodeMode::Segmented;
  // Not part of the recorded parameters, so it must come through the adoption unchanged.
  current.stt_threads = 6;
  auto params = history::testing::test_recognition().params;

  auto adopted = with_params(current, params);
  EXPECT_EQ(adopted.stt_language, "ru");
  EXPECT_EQ(adopted.stt_decode_speed, 2);
  EXPECT_EQ(adopted.stt_decode_mode, SttDecodeMode::FullBuffer);
  EXPECT_TRUE(adopted.stt_hotwords_biasing_enabled);
  EXPECT_EQ(adopted.speech_enhancement, "auto");
  EXPECT_EQ(adopted.stt_model_path, current.stt_model_path) << "the model is with_model's";
  EXPECT_EQ(adopted.stt_threads, 6);
  EXPECT_EQ(rows(defaults_diff_for(adopted, params)),
            R"([{"field":"model","from":"a.bin","to":"ggml-large.bin"}])");
  // The folder differs from the one in matching_settings, yet no row is left, since the file name
  // alone is compared.
  EXPECT_EQ(rows(defaults_diff_for(with_model(adopted, "/own/ggml-large.bin"), params)), "[]");

  // Without a recorded mode the decode mode stays; the flag stands in for the enhancement mode.
  params.decodeMode.reset();
  // With the mode gone and the flag off, recorded_enhancement must give "off" instead of "auto".
  params.enhancementMode.reset();
  params.enhancement = false;
  // Starts again from `current`, whose decode mode is Segmented. `adopted` already holds
  // FullBuffer and would keep it.
  adopted = with_params(current, params);
  EXPECT_EQ(adopted.stt_decode_mode, SttDecodeMode::Segmented);
  EXPECT_EQ(adopted.speech_enhancement, "off");
}

// Two recognitions share the id "r2", the running one first, so a lookup that stopped at the first
// matching id would fail here.
TEST(HistoryRecognitionParams, PickTheFirstFinishedRecognitionOfThatId) {
  auto running = history::testing::test_recognition();
  running.id = "r2";
  running.status = history::RecognitionStatus::Running;
  // Copied after the id and status were set, so it keeps the id "r2" and needs a new status.
  // Failed is chosen to show that finished does not have to mean successful.
  auto finished = running;
  finished.status = history::RecognitionStatus::Failed;
  // Tells this recognition apart from the running one, which keeps the language "ru".
  finished.params.language = "en";
  const std::vector<history::Recognition> recognitions{history::testing::test_recognition(),
                                                       running, finished};
  EXPECT_EQ(recognition_params(recognitions, "r1").value(),
            history::testing::test_recognition().params);
  EXPECT_EQ(recognition_params(recognitions, "r2").value().language, "en");
  const std::string not_found =
      R"({"code":"history.not_found","fallback":"History entry not found"})";
  // The span covers the first two elements and leaves out the finished "r2", so just the running
  // one matches the id.
  EXPECT_EQ(recognition_params({recognitions.data(), 2}, "r2").error(), not_found)
      << "still running";
  // Ids are compared exactly, including case.
  EXPECT_EQ(recognition_params(recognitions, "R1").error(), not_found);
  EXPECT_EQ(recognition_params({}, "r1").error(), not_found);
}

// Installed models under a data directory of the test's own, custom files beside it.
class HistoryModelPath : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, not in the order written here: `assets_` is
  // ready before the context is built from it, and `state_` before `app_` receives it.
  HistoryModelPath() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
  }

  // Creates an installed model and returns its directory, which is the path the lookup reports,
  // not the file inside. An empty model.gguf is enough for the listing to include it.
  fs::path installed(const std::string& id) {
    const auto dir = tmp_.path() / "com.parlix" / "stt" / id;
    fs::create_directories(dir);
    write_file(dir / "model.gguf", "");
    return dir;
  }
  // `folder` makes it possible to have the same file name in several places, which the ambiguity
  // cases rely on.
  fs::path own_file(const std::string& folder, const std::string& name) {
    const auto path = tmp_.path() / "own" / folder / name;
    fs::create_directories(path.parent_path());
    write_file(path, "");
    return path;
  }
  // Replaces the cached settings, from which model_path_for then gets its values through
  // load_settings_impl. The assertion ends this helper only, not the test that called it.
  void use(settings::Settings settings) {
    ASSERT_TRUE(state_.settings_cache.write([&](auto& cache) { cache = std::move(settings); }));
  }

  // Declared first and so destroyed last: the directory is still there while the other members are
  // torn down.
  parlix::testing::TempDir tmp_;
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  app_state::AppState state_;
  shell::HeadlessApp app_;
};

// A catalog id and a custom file may carry the same name, so the prefix alone decides where to
// look. "whisper-base" exists here as a custom file but is not installed.
TEST_F(HistoryModelPath, CatalogIdsNameInstalledModelsOnly) {
  const auto small = installed("whisper-small");
  settings::Settings s;
  s.stt_custom_model_paths = {own_file("a", "whisper-base")};
  use(s);
  EXPECT_EQ(model_path_for(app_, "whisper-small"), small);
  EXPECT_EQ(model_path_for(app_, "whisper-base"), std::nullopt)
      << "a custom file is found only through the custom- form";
  EXPECT_EQ(model_path_for(app_, "custom-whisper-base"), s.stt_custom_model_paths[0]);
  // One letter short of an installed id: the match must be exact, not by prefix.
  EXPECT_EQ(model_path_for(app_, "whisper-smal"), std::nullopt);
}

TEST_F(HistoryModelPath, CustomNamesMustBeUnambiguous) {
  // The id doubles as a directory name, so this catalog model's path ends in the same name as the
  // custom files `a` and `b`. That lets the cases below show that it is left out of the search.
  const auto catalog = installed("ggml-large.bin");
  const auto a = own_file("a", "ggml-large.bin");
  const auto b = own_file("b", "ggml-large.bin");
  const auto c = own_file("c", "tiny.bin");
  // `configured` stays empty where the case needs no configured model; `custom` is the list in the
  // order it is searched.
  struct Case {
    const char* name;
    std::optional<fs::path> configured;
    std::vector<fs::path> custom;
    std::string id;
    std::optional<fs::path> expected;
  };
  // In the first case `a` is found first, `c` is passed over by name, and `b` has the same name at
  // another path, so nothing is returned. In the second the last entry is `a` again, spelled with
  // an extra "." folder, so `a` is returned. The configured file follows the same rule: `b` beside
  // a listed `a` is ambiguous, while `a` beside itself is not.
  const std::vector<Case> cases{
      {"two locations", std::nullopt, {a, c, b}, "custom-ggml-large.bin", std::nullopt},
      {"one path listed twice",
       std::nullopt,
       {a, c, a.parent_path() / "." / a.filename()},
       "custom-ggml-large.bin",
       a},
      {"the configured file", c, {a}, "custom-tiny.bin", c},
      {"configured elsewhere", b, {a}, "custom-ggml-large.bin", std::nullopt},
      {"configured is the same file", a, {a}, "custom-ggml-large.bin", a},
      {"a catalog model is no custom file", catalog, {}, "custom-ggml-large.bin", std::nullopt},
      {"a catalog model does not make it ambiguous", catalog, {a}, "custom-ggml-large.bin", a},
      {"an empty name", a, {a}, "custom-", std::nullopt},
  };
  for (const auto& test : cases) {
    // Fresh settings for each case; `use` overwrites the whole cache, so no configured path or
    // custom list survives from the case before.
    settings::Settings s;
    if (test.configured)
      s.stt_model_path = settings::SttModelSelection::Configured(*test.configured);
    s.stt_custom_model_paths = test.custom;
    use(s);
    EXPECT_EQ(model_path_for(app_, test.id), test.expected) << test.name;
  }
}

}  // namespace params_test
}  // namespace parlix::history_commands
