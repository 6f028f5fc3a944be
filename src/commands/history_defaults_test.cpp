// A recognition's options made the defaults over a real data directory: the check against the
// rows the user was shown, the missing model, and the save of the recognition options.

#include "commands/history_defaults.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "history_commands/params.hpp"
#include "hotkey_registry/test_support.hpp"
#include "parlix_test_paths.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "settings_store/test_support.hpp"
#include "supervisor/supervisor.hpp"
#include "support/temp_dir.hpp"

namespace parlix::commands::history_defaults {
namespace history_defaults_test {

namespace fs = std::filesystem;
using history_commands::SettingDiff;
using history_commands::SettingField;

// Gives each test its own data directory and a recognition that differs from the stored settings
// in its options but not in its model. Tests that need a model row change `params_.modelId`
// themselves.
class ApplyAsDefaults : public hotkey_registry::testing::HotkeyFixture {
 protected:
  void SetUp() override {
    HotkeyFixture::SetUp();
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    fs::create_directories(dir_);
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(
        std::make_shared<keyring::MemoryKeyring>(), state_);
    // The active model's own id, so the comparison yields no model row and one save is enough.
    params_.modelId = settings_store::load_settings_impl(app_).active_model_id();
    params_.language = "de";
    params_.decodeSpeed = 3;
    params_.hints = true;
    params_.enhancement = false;
  }

  // Compared afresh on each call, so after a save it shows what still differs.
  std::vector<SettingDiff> rows() {
    return history_commands::defaults_diff_for(settings_store::load_settings_impl(app_), params_);
  }
  // A missing file reads as "none", so a before and after comparison also notices a settings file
  // that was created in between.
  std::string settings_bytes() {
    return fs::exists(dir_ / "settings.json") ? parlix::testing::read_file(dir_ / "settings.json")
                                              : "none";
  }

  parlix::testing::TempDir tmp_;
  // Initialised from `tmp_`, which therefore has to be declared first.
  const fs::path dir_ = tmp_.path() / "com.parlix";
  history::SttParams params_;
};

TEST_F(ApplyAsDefaults, RowsThatNoLongerMatchAreStaleAndNothingIsSaved) {
  auto shown = rows();
  ASSERT_GE(shown.size(), 2u);
  const std::string before = settings_bytes();
  // The same rows in another order: the content still matches, yet the list is refused.
  std::swap(shown[0], shown[1]);
  const auto reordered = apply_params_as_defaults(app_, state_, params_, shown);
  ASSERT_FALSE(reordered);
  EXPECT_NE(reordered.error().find(R"("code":"history.defaults_stale")"), std::string::npos)
      << reordered.error();
  // One row short as well, which must be refused like the reordering.
  shown.pop_back();
  EXPECT_FALSE(apply_params_as_defaults(app_, state_, params_, shown));
  EXPECT_EQ(settings_bytes(), before);
}

TEST_F(ApplyAsDefaults, AModelThatIsNotInstalledSavesNothing) {
  // An id that matches no installed model. It produces a model row, and the rows shown are
  // current, so the call passes the stale check and fails on the path lookup.
  params_.modelId = "ggml-missing.bin";
  const auto shown = rows();
  ASSERT_EQ(shown.front().field, SettingField::Model);
  const std::string before = settings_bytes();
  const auto failed = apply_params_as_defaults(app_, state_, params_, shown);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(R"("code":"history.model_unavailable")"), std::string::npos)
      << failed.error();
  EXPECT_EQ(settings_bytes(), before);
  EXPECT_TRUE(app_.events().emitted("config-changed").empty());
}

TEST_F(ApplyAsDefaults, NoRowsAnswersTheSnapshotAndTheOptionsAreSavedOnce) {
  const auto shown = rows();
  ASSERT_FALSE(shown.empty());
  const auto saved = apply_params_as_defaults(app_, state_, params_, shown);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["settings"]["sttLanguage"], "de");
  const auto stored = settings_store::load_settings_impl(app_);
  EXPECT_EQ(stored.stt_language, "de");
  EXPECT_EQ(stored.stt_decode_speed, 3);
  EXPECT_TRUE(stored.stt_hotwords_biasing_enabled);
  // One event means one save: without a model row the first save is skipped.
  EXPECT_EQ(app_.events().emitted("config-changed").size(), 1u);

  // Now nothing differs: the snapshot comes back and nothing is emitted again.
  ASSERT_TRUE(rows().empty());
  // The empty list equals the empty comparison, so the call is not stale and returns before any
  // save.
  const auto again = apply_params_as_defaults(app_, state_, params_, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["settings"]["sttLanguage"], "de");
  EXPECT_EQ(app_.events().emitted("config-changed").size(), 1u);
}

// The recognition's model is a folder the user added: the first save chooses it (the worker
// validates it), the second writes the other options; each emits the configuration events.
class ApplyAsDefaultsWithAModel : public ApplyAsDefaults {
 protected:
  void SetUp() override {
    ApplyAsDefaults::SetUp();
    // Choosing the model needs a real worker, so the supervisor is pointed at the built
    // executable.
    supervisor::SupervisorOptions options;
    options.worker_executable = fs::path(PARLIX_VOICE_WORKER_BIN);
    state_.supervisor = supervisor::VoiceWorkerSupervisor::create(options);
    auto settings = settings_store::load_settings_impl(app_);
    // Registers the folder as a custom model without selecting it, so that its id resolves to a
    // path while the active model stays another one.
    settings.stt_custom_model_paths = {packed_};
    ASSERT_TRUE(settings_store::save_configuration_to_store_uncached(
        app_, settings, settings_store::load_scenarios(app_)));
    // The settings were written straight to the store, so the cache is dropped to make later reads
    // see the added folder.
    store::invalidate_settings_cache(app_);
    // A custom model's id is "custom-" and the folder's name: a folder "abc" gives "custom-abc".
    params_.modelId = "custom-" + packed_.filename().string();
    // Without a model row these tests would quietly exercise the single-save path.
    ASSERT_EQ(rows().front().field, SettingField::Model);
  }

  const fs::path packed_ = PARLIX_DEFAULT_STT_MODEL_DIR;
};

TEST_F(ApplyAsDefaultsWithAModel, TwoSavesAndTheirEventsTwice) {
  const auto saved = apply_params_as_defaults(app_, state_, params_, rows());
  ASSERT_TRUE(saved) << saved.error();
  const auto stored = settings_store::load_settings_impl(app_);
  EXPECT_EQ(stored.stt_model_path, settings::SttModelSelection::Configured(packed_));
  EXPECT_EQ(stored.stt_language, "de");
  EXPECT_EQ(app_.events().emitted("config-changed").size(), 2u);
  EXPECT_EQ(app_.events().emitted("settings-changed").size(), 2u);
  EXPECT_TRUE(rows().empty());
}

TEST_F(ApplyAsDefaultsWithAModel, AFailingSecondSaveKeepsTheFirst) {
  // Counts only writes of settings.json, because the increment is the last operand of the
  // condition. The model save is write 1 and passes; the options save is write 2 and gets the
  // error.
  int settings_writes = 0;
  settings_store::testing::FileHookGuard hook(
      [&](settings_store::FileOp op, const fs::path& path) -> std::optional<std::string> {
        if (op == settings_store::FileOp::Write && path.filename() == "settings.json" &&
            ++settings_writes == 2) {
          return "disk full";
        }
        // No value lets the operation go ahead.
        return std::nullopt;
      });
  const auto failed = apply_params_as_defaults(app_, state_, params_, rows());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Store error: ")) << failed.error();
  // Makes the next read come from the file and not from a cached copy.
  store::invalidate_settings_cache(app_);
  const auto stored = settings_store::load_settings_impl(app_);
  EXPECT_EQ(stored.stt_model_path, settings::SttModelSelection::Configured(packed_));
  // The model of the first save stays while no option of the second one arrived.
  EXPECT_NE(stored.stt_language, "de");
  EXPECT_EQ(app_.events().emitted("config-changed").size(), 1u);
}

}  // namespace history_defaults_test
}  // namespace parlix::commands::history_defaults
