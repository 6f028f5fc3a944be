/*
 * Checks two settings steps that run when a save picks another speech model. Each test builds a
 * stored state and a next state, runs one step on the pair and examines what it wrote into next.
 * The first group covers the registration of custom model folders and conflicts of folder names;
 * its custom paths have nothing created behind them. The second covers the language, decode speed
 * and voice-activity values kept per model under the folder's name, and uses folders that hold a
 * minimal GGUF file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/config.hpp"
#include "model-layout/gguf.hpp"
#include "settings/settings.hpp"
#include "settings_store/test_support.hpp"

namespace parlix::commands::config {
namespace model_profiles_test {

namespace fs = std::filesystem;
using settings::Settings;
using settings::SttModelProfile;
using settings::SttModelSelection;

// A model folder holding one GGUF file of the given architecture.
fs::path model_folder(const fs::path& dir, std::string_view architecture = "parakeet") {
  fs::create_directories(dir);
  voice_model_layout::gguf::GgufWriter writer;
  writer.add_string("general.architecture", std::string(architecture));
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns one; a failed write is reported and the path still comes
  // back.
  EXPECT_TRUE(writer.write(dir / "model.gguf"));
  return dir;
}

// Takes the settings by value, so the caller's object stays as it was and the result differs from
// it in the selected model alone.
Settings with_model(Settings s, const fs::path& path) {
  s.stt_model_path = SttModelSelection::Configured(path);
  return s;
}

class CustomModelPaths : public settings_store::testing::StoreTest {
 protected:
  // The structured error's text, or "ok".
  std::string prepare(const Settings& stored, Settings& next) {
    auto done = prepare_custom_model_paths(app_, stored, next);
    return done ? "ok" : done.error().display();
  }
  fs::path root() const { return tmp_.path(); }
};

TEST_F(CustomModelPaths, ASecondFolderOfARegisteredNameConflicts) {
  Settings stored;
  stored.stt_custom_model_paths = {root() / "a" / "whisper-small"};
  Settings next = with_model(stored, root() / "b" / "whisper-small");
  const Settings before = next;
  // The whole serialized text is compared, so the code, the parameter and the order of the keys
  // are all fixed by this test.
  EXPECT_EQ(prepare(stored, next),
            R"({"code":"stt.model_path_conflict","params":{"name":"whisper-small"},)"
            R"("fallback":"Модели с именем каталога «whisper-small» уже зарегистрированы в двух )"
            R"(папках"})");
  // A refused save leaves next exactly as it came in: the conflicting path is not registered.
  EXPECT_EQ(next, before);
}

TEST_F(CustomModelPaths, PathsAddedInOneSaveConflictOnlyByNameAcrossFolders) {
  struct Case {
    std::string name;
    std::vector<fs::path> added;
    bool conflict;
  };
  // The second row differs by a trailing separator alone, so a/m and a/m/ count as one folder; the
  // first has equal last components under different parents, which is the conflict.
  const std::vector<Case> cases{
      {"two folders of one name", {root() / "a" / "m", root() / "b" / "m"}, true},
      {"one path twice", {root() / "a" / "m", root() / "a" / "m/"}, false},
      {"two names", {root() / "a" / "m", root() / "b" / "n"}, false},
  };
  for (const auto& c : cases) {
    // stored stays empty, so every path of the row counts as added by this save.
    Settings stored;
    Settings next;
    next.stt_custom_model_paths = c.added;
    EXPECT_EQ(prepare(stored, next) != "ok", c.conflict) << c.name;
  }
}

TEST_F(CustomModelPaths, ARegisteredPathIsNotCheckedAgain) {
  Settings stored;
  stored.stt_custom_model_paths = {root() / "a" / "m"};
  // Nothing exists at a/m, yet choosing it succeeds because the stored list already has it; the
  // list must not gain a second copy.
  Settings next = with_model(stored, root() / "a" / "m");
  EXPECT_EQ(prepare(stored, next), "ok");
  EXPECT_EQ(next.stt_custom_model_paths, stored.stt_custom_model_paths);
}

TEST_F(CustomModelPaths, SwitchingToAnInstalledModelKeepsTheCustomFolderOnly) {
  const fs::path installed = model_folder(dir_ / "stt" / "catalog-model");
  const fs::path custom = root() / "mine" / "custom-model";
  Settings stored = with_model(Settings{}, custom);
  // In stored the custom folder is selected but not listed. Moving away from it puts it in the
  // list, while the installed folder under stt stays out.
  Settings next = with_model(stored, installed);
  EXPECT_EQ(prepare(stored, next), "ok");
  EXPECT_EQ(next.stt_custom_model_paths, std::vector<fs::path>{custom});

  // A folder named like an installed one, elsewhere, is the conflict.
  Settings other = with_model(stored, root() / "x" / "catalog-model");
  EXPECT_NE(prepare(stored, other), "ok");
}

// Members are initialized in declaration order and the three folders are built from tmp_, so tmp_
// has to come first. The third folder is named nemo but declares the architecture nemotron, which
// keeps the profile key and the architecture apart.
class ModelProfiles : public ::testing::Test {
 protected:
  parlix::testing::TempDir tmp_;
  const fs::path a_ = model_folder(tmp_.path() / "model-a");
  const fs::path b_ = model_folder(tmp_.path() / "model-b");
  const fs::path nemotron_ = model_folder(tmp_.path() / "nemo", "nemotron");
};

TEST_F(ModelProfiles, SwitchingSavesTheOldModelsValuesAndRestoresTheNewOnes) {
  Settings stored = with_model(Settings{}, a_);
  stored.stt_language = "ru";
  stored.stt_decode_speed = 2;
  // Set before next is copied from stored, so both sides know the profile of model-b.
  stored.stt_model_profiles["model-b"] = SttModelProfile{"en", 3};
  Settings next = with_model(stored, b_);
  transfer_model_profile(stored, next);
  EXPECT_EQ(next.stt_model_profiles["model-a"], (SttModelProfile{"ru", 2}));
  EXPECT_EQ(next.stt_language, "en");
  EXPECT_EQ(next.stt_decode_speed, 3);
}

TEST_F(ModelProfiles, AModelWithoutProfileKeepsTheValuesAndGetsThemAsItsProfile) {
  Settings stored = with_model(Settings{}, a_);
  stored.stt_language = "ru";
  stored.stt_decode_speed = 1;
  Settings next = with_model(stored, b_);
  transfer_model_profile(stored, next);
  EXPECT_EQ(next.stt_language, "ru");
  EXPECT_EQ(next.stt_model_profiles["model-b"], (SttModelProfile{"ru", 1}));
}

TEST_F(ModelProfiles, ANemotronModelTakesOnlyItsLanguagesOnAModelChange) {
  struct Case {
    std::string language;
    std::string after;
  };
  // kk becomes auto, while de and auto pass through; the profile saved under nemo must hold the
  // value after that replacement.
  for (const auto& c : {Case{"kk", "auto"}, Case{"de", "de"}, Case{"auto", "auto"}}) {
    Settings stored = with_model(Settings{}, a_);
    stored.stt_language = c.language;
    Settings next = with_model(stored, nemotron_);
    transfer_model_profile(stored, next);
    EXPECT_EQ(next.stt_language, c.after) << c.language;
    EXPECT_EQ(next.stt_model_profiles["nemo"].language, c.after) << c.language;
  }
  // The same model kept: the user's language stays.
  Settings stored = with_model(Settings{}, nemotron_);
  Settings next = stored;
  next.stt_language = "kk";
  transfer_model_profile(stored, next);
  EXPECT_EQ(next.stt_language, "kk");
  EXPECT_EQ(next.stt_model_profiles["nemo"].language, "kk");
}

TEST_F(ModelProfiles, ANewModelGetsTheDefaultVoiceActivityProfileAndClearingAddsNone) {
  Settings stored = with_model(Settings{}, a_);
  stored.stt_vad_profiles["model-b"] = settings::SttVadProfile{0.5f, 10, 20, 30};
  Settings to_b = with_model(stored, b_);
  transfer_model_profile(stored, to_b);
  EXPECT_EQ(to_b.stt_vad_profiles["model-b"], (settings::SttVadProfile{0.5f, 10, 20, 30}));

  // nemo has no entry in stored, so it receives 0.35, 80, 500 and 300, whereas model-b above kept
  // its own numbers.
  Settings to_nemo = with_model(stored, nemotron_);
  transfer_model_profile(stored, to_nemo);
  EXPECT_EQ(to_nemo.stt_vad_profiles["nemo"], (settings::SttVadProfile{0.35f, 80, 500, 300}));

  stored.stt_language = "ru";
  Settings cleared = stored;
  cleared.stt_model_path = SttModelSelection::NotConfigured();
  // Copied before the transfer, so the comparison below shows that clearing the selection adds no
  // voice-activity entry, although the language of model-a is still saved.
  const auto vad_before = cleared.stt_vad_profiles;
  transfer_model_profile(stored, cleared);
  EXPECT_EQ(cleared.stt_model_profiles["model-a"].language, "ru");
  EXPECT_EQ(cleared.stt_vad_profiles, vad_before);
}

}  // namespace model_profiles_test
}  // namespace parlix::commands::config
