// A configuration save whose write fails, with the providers in a real Secret Service.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "commands/config.hpp"
#include "commands/testing/doubles.hpp"
#include "hotkey_registry/test_support.hpp"
#include "platform/keyring/secret_service.hpp"
#include "providers/keychain.hpp"
#include "providers/store.hpp"
#include "record_bar_placement/controller.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/section.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "settings_store/test_support.hpp"
#include "support/log_capture.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_dir.hpp"
#include "window/overlay.hpp"

namespace parlix::commands::config {
namespace config_keyring_test {

namespace fs = std::filesystem;
namespace rbp = record_bar_placement;
using settings::Settings;

using commands::testing::provider;

// Gives a failing save something to undo in several places: stored sections, the keyring item, a
// window's taskbar flag and a pending bar placement. SetUp builds that state, failing_save() tries
// to change it, and the tests compare what is left with what was there. The members' order
// matters: session_ is built before keys_, and tmp_ before dir_, which is made from its path.
class SaveWithKeyring : public hotkey_registry::testing::HotkeyFixture {
 protected:
  void SetUp() override {
    HotkeyFixture::SetUp();
    ASSERT_TRUE(session_.ok()) << session_.error();
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    fs::create_directories(dir_);
    // The provider store and the fixture share one keyring object, so item() reads the same
    // storage the save writes to.
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(keys_, state_);

    // Two providers with keys, a settings window, and the bar snapped at the bottom.
    ASSERT_TRUE(providers::provider_save_all_with_api_key(
        *keys_, std::vector{provider("p1"), provider("p2")}, std::pair{"p1", "sk-1"},
        state_.providers_cache));
    // Each call carries the key of one provider, so the list is saved a second time to give p2 a
    // key as well.
    ASSERT_TRUE(providers::provider_save_all_with_api_key(
        *keys_, std::vector{provider("p1"), provider("p2")}, std::pair{"p2", "sk-2"},
        state_.providers_cache));
    ASSERT_TRUE(app_.create_configured_windows());
    ASSERT_TRUE(app_.create_window(window::main_window_config()));
    ASSERT_TRUE(app_.set_window_position("main", shell::Point{100, 700}));
    // A first full save puts the sections on disk. Its events are dropped afterwards, so an event
    // seen in a test comes from the save under test.
    ASSERT_TRUE(save(stored()));
    app_.events().clear();

    auto controller = state_.record_bar_placement.lock();
    ASSERT_TRUE(controller);
    (*controller)->bar_size = rbp::BarSize{300, 80};
    earlier_ = rbp::RecordBarPlacement::bottom_default();
    earlier_.mode = rbp::RecordBarMode::Top;
    // Queued after the first save, so it is still pending when a test starts. The token is kept
    // because an equal placement queued again would not prove that the earlier candidate itself
    // came back.
    earlier_token_ = (*controller)->queue_candidate(earlier_).token.value;
  }

  std::expected<json::OrderedValue, std::string> save(Settings s) {
    return save_configuration(
        app_, state_,
        SaveConfigurationPayload{.settings = std::move(s),
                                 .scenarios = settings_store::load_scenarios(app_),
                                 .dirty_settings_keys = std::nullopt,
                                 .scenarios_dirty = false});
  }
  Settings stored() { return settings_store::load_settings_impl(app_); }
  std::string bytes(std::string_view name) { return parlix::testing::read_file(dir_ / name); }
  // An unreadable item answers an empty string, which would also equal another failed read; a test
  // comparing two results has to check first that the item holds something.
  std::string item() {
    return keys_->get_password(providers::kKeychainService, providers::kKeychainAccount)
        .value_or("");
  }

  // A save that hides the taskbar entry, deletes p2 and turns snapping off, failing at the
  // scenarios section.
  std::string failing_save() {
    // A directory with the name of the section's temporary file makes writing scenarios.json fail,
    // whatever the settings hold.
    fs::create_directories(dir_ / "scenarios.json.tmp");
    Settings sent = stored();
    sent.hide_from_dock = true;
    sent.snap_enabled = false;
    std::erase_if(sent.providers, [](const auto& p) { return p.id == "p2"; });
    auto answer = save(sent);
    EXPECT_FALSE(answer);
    // An unexpected success answers a text without the error prefix, so the callers' prefix checks
    // fail as well.
    return answer ? std::string("saved") : answer.error();
  }

  parlix::testing::SecretServiceSession session_;
  std::shared_ptr<keyring::SecretServiceKeyring> keys_ =
      std::make_shared<keyring::SecretServiceKeyring>();
  parlix::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path() / "com.parlix";
  rbp::RecordBarPlacement earlier_;
  std::uint64_t earlier_token_ = 0;
};

TEST_F(SaveWithKeyring, AFailedWritePutsBackSectionsProvidersTaskbarAndPlacement) {
  const std::string settings_before = bytes("settings.json");
  const std::string terms_before = bytes("stt_terms.json");
  const std::string item_before = item();
  // Without p2's key in the item beforehand, the later comparison could not show that deleting p2
  // was undone.
  ASSERT_NE(item_before.find("sk-2"), std::string::npos);
  parlix::testing::LogCapture log("parlix_lib::commands");

  const std::string error = failing_save();
  EXPECT_TRUE(error.starts_with("Store error: scenarios: ")) << error;
  EXPECT_EQ(bytes("settings.json"), settings_before);
  EXPECT_EQ(bytes("stt_terms.json"), terms_before);
  EXPECT_EQ(item(), item_before);
  // The cache is dropped so that the providers are counted from a fresh load and not from a
  // remembered record.
  store::invalidate_settings_cache(app_);
  EXPECT_EQ(settings_store::load_settings_impl(app_).providers.size(), 3u);  // p1, p2, local
  EXPECT_EQ(state_.provider_store->get_api_key("p2"), "sk-2");
  EXPECT_FALSE(app_.window_state("settings")->skip_taskbar);
  const auto controller = **state_.record_bar_placement.lock();
  EXPECT_EQ(controller.pending, earlier_);
  EXPECT_EQ(controller.pending_token, earlier_token_);
  EXPECT_TRUE(log.has("snap.toggle rollback token="));
  EXPECT_TRUE(log.has("discarded=true"));
  EXPECT_TRUE(app_.events().emitted().empty());
}

TEST_F(SaveWithKeyring, APlacementChangeDuringTheSaveIsKept) {
  rbp::RecordBarPlacement newer = rbp::RecordBarPlacement::bottom_default();
  newer.mode = rbp::RecordBarMode::Center;
  // The user moves the bar while the sections are written.
  settings_store::testing::FileHookGuard hook(
      [&](settings_store::FileOp op, const fs::path& path) -> std::optional<std::string> {
        // The candidate arrives at the write of the section that fails, after the save has begun
        // and before its rollback runs.
        if (op == settings_store::FileOp::Write && path.filename() == "scenarios.json") {
          (void)(*state_.record_bar_placement.lock())->queue_candidate(newer);
        }
        return std::nullopt;
      });
  parlix::testing::LogCapture log("parlix_lib::commands");
  const std::string error = failing_save();
  EXPECT_TRUE(error.starts_with("Store error: ")) << error;
  // The rollback takes back the save's own placement but not one queued later, so the newer
  // candidate stays and the log reports discarded=false.
  EXPECT_EQ((*state_.record_bar_placement.lock())->pending, newer);
  EXPECT_TRUE(log.has("discarded=false"));
}

}  // namespace config_keyring_test
}  // namespace parlix::commands::config
