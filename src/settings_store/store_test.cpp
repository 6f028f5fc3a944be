/*
 * Tests the data directory, the resource lookup, the configuration events and the stored snapshot
 * against a headless application. The fixture points XDG_DATA_HOME at a temporary folder and
 * creates dir_ inside it, so a test that needs another starting state changes the directory or the
 * environment first.
 */
#include "settings_store/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings_store/settings_store.hpp"
#include "settings_store/test_support.hpp"
#include "support/json_values.hpp"

namespace parlix::store {
namespace store_test {

using parlix::testing::value_of;
using scenarios::Scenario;
using settings::Settings;

class Store : public settings_store::testing::StoreTest {};

TEST_F(Store, TheDataDirectoryIsCreatedPrivateOrItsFailureNamed) {
  // The fixture has already made this directory; without removing it the test would not show that
  // ensure_models_dir creates it with mode 0700.
  std::filesystem::remove_all(dir_);
  auto dir = ensure_models_dir(app_);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, dir_);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A regular file as the data root: no directory can be created below it, not even by root.
  parlix::testing::write_file(tmp_ / "file", "");
  ::setenv("XDG_DATA_HOME", (tmp_ / "file").c_str(), 1);
  EXPECT_TRUE(ensure_models_dir(app_).error().starts_with("Failed to create models directory: "));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no base to build the path from, so the lookup fails before
  // any directory is made.
  EXPECT_EQ(ensure_models_dir(app_).error(),
            "Failed to get app data dir: cannot find the home directory: HOME is not set");
}

TEST_F(Store, ModelPathsResolveToFilesOrResourcesBesideTheProgram) {
  const auto existing = tmp_ / "model.gguf";
  parlix::testing::write_file(existing, "");
  EXPECT_EQ(resolve_model_path(app_, existing.string()), existing.string());
  EXPECT_EQ(resolve_model_path(app_, "/no/such/model.gguf"), "/no/such/model.gguf");

  // A resource two directories above the program is found from a relative name.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  // The file lands in the build tree, outside the temporary folder, so the process id keeps
  // parallel runs apart and the test removes it itself.
  const auto name = "parlix-resource-" + std::to_string(::getpid());
  const auto resource = exe.parent_path().parent_path() / name;
  parlix::testing::write_file(resource, "");
  EXPECT_EQ(resolve_resource(app_, name), resource);
  EXPECT_EQ(resolve_model_path(app_, name), resource.string());
  std::filesystem::remove(resource);
  EXPECT_EQ(resolve_resource(app_, name), std::nullopt);
  // With the resource gone, the name comes back unchanged instead of an error.
  EXPECT_EQ(resolve_model_path(app_, name), name);
}

TEST_F(Store, ASavedConfigurationIsAnnouncedInThreeEventsInOrder) {
  Settings settings;
  settings.accent_color = "blue";
  settings.appearance = "dark";
  const auto list = Scenario::defaults();
  emit_runtime_config_events(app_, settings, list);

  const auto events = app_.events().emitted();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "settings-changed");
  EXPECT_EQ(events[0].payload, R"({"accentColor":"blue","appearance":"dark"})");
  EXPECT_EQ(events[1].event, "scenarios-changed");
  // Compared as parsed values, so the layout of the text does not matter.
  EXPECT_EQ(value_of(events[1].payload), json::Value(scenarios::write_scenarios(list)));
  EXPECT_EQ(events[2].event, "config-changed");
  const auto config = value_of(events[2].payload);
  EXPECT_EQ(config, (json::Value{{"appVersion", app_version(app_)},
                                 {"scenarios", json::Value(scenarios::write_scenarios(list))},
                                 {"settings", settings::settings_to_value(settings).value()}}));
  EXPECT_FALSE(app_version(app_).empty());
  // No window named means the event is addressed to all of them.
  for (const auto& e : events) EXPECT_FALSE(e.window.has_value());

  // A window that cannot take an event is no failure of the save.
  app_.events().fail_with("no windows");
  // Nothing is asserted afterwards: the test passes when the call returns normally despite the
  // failing emits.
  emit_runtime_config_events(app_, settings, list);
}

TEST_F(Store, TheSnapshotIsTheStoredConfiguration) {
  ASSERT_TRUE(settings_store::init(app_));
  // Starts from the loaded settings, so only the appearance differs from what init left.
  auto settings = settings_store::load_settings_impl(app_);
  settings.appearance = "dark";
  ASSERT_TRUE(save_configuration_to_store(app_, settings, Scenario::defaults()));
  const auto snapshot = load_runtime_config_snapshot(app_);
  EXPECT_EQ(snapshot.settings, settings);
  EXPECT_EQ(snapshot.scenarios, settings_store::load_scenarios(app_));
  EXPECT_EQ(snapshot.app_version, app_version(app_));
}

}  // namespace store_test
}  // namespace parlix::store
