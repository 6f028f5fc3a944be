/*
 * Runs the buffer against real section files and counts the file operations, so the tests show
 * which files a save touches as well as what they hold afterwards. The cases follow the change
 * marks: set by an edit or a deletion, cleared by a successful save, kept by a failed one. The
 * last test goes through the application object instead of a directory given by hand.
 */
#include "settings_store/section_buffer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings_store/test_support.hpp"
#include "support/json_values.hpp"

namespace parlix::settings_store {
namespace section_buffer_test {

using parlix::testing::value_of;
using record_bar_placement::kPlacementKey;
using record_bar_placement::kSettingsKey;

class SectionBuffer : public testing::StoreTest {};

TEST_F(SectionBuffer, AMissingPlacementIsNullAndItsDeletionTouchesNoFile) {
  SectionBufferStore store(dir_);
  // The missing file was loaded as JSON null, which is a value; an unknown key has none at all.
  EXPECT_EQ(store.get_json(kPlacementKey), json::Value(nullptr));
  EXPECT_EQ(store.get_json("elsewhere"), std::nullopt);

  testing::FileOpCounter ops;
  // The loaded null counts as a value, so the first deletion returns true; the second finds the
  // slot already empty.
  EXPECT_TRUE(store.delete_json(kPlacementKey));
  EXPECT_FALSE(store.delete_json(kPlacementKey));
  EXPECT_EQ(store.get_json(kPlacementKey), std::nullopt);
  ASSERT_TRUE(store.save_json());
  EXPECT_EQ(ops.count(FileOp::Write) + ops.count(FileOp::Remove), 0u);
  EXPECT_FALSE(exists("record_bar_placement.json"));
}

TEST_F(SectionBuffer, OnlyChangedKnownKeysAreWrittenAndOnlyOnce) {
  write("settings.json", R"({"appearance": "dark"})");
  SectionBufferStore store(dir_);
  store.set_json(kSettingsKey, value_of(R"({"appearance": "light"})"));
  store.set_json("notASection", value_of("1"));
  {
    testing::FileOpCounter ops;
    ASSERT_TRUE(store.save_json());
    // One save of one section is two writes, the file and then its copy, and the unknown key adds
    // none.
    EXPECT_EQ(ops.paths(FileOp::Write), (std::vector<std::filesystem::path>{
                                            dir_ / "settings.json", dir_ / "settings.json.lkg"}));
  }
  EXPECT_EQ(read("settings.json"), "{\n  \"appearance\": \"light\"\n}");
  EXPECT_FALSE(exists("record_bar_placement.json"));

  testing::FileOpCounter ops;
  // Nothing was edited since the last save cleared the mark, so this one has no work.
  ASSERT_TRUE(store.save_json());
  EXPECT_EQ(ops.count(FileOp::Write), 0u);
}

TEST_F(SectionBuffer, AnInvalidPlacementStopsTheSaveBeforeTheSettings) {
  SectionBufferStore store(dir_);
  // The reader refuses version "9" before any section is written, so the valid settings value does
  // not reach its file either.
  store.set_json(kPlacementKey, value_of(R"({"version": "9", "mode": "top"})"));
  store.set_json(kSettingsKey, value_of("{}"));
  auto saved = store.save_json();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(),
            "Store error: recordBarPlacement: unknown variant `9`, expected `1` or `2`");
  EXPECT_EQ(testing::file_names(dir_), std::set<std::string>{});
}

TEST_F(SectionBuffer, AFailedKeyStaysMarkedUntilASaveGetsItThrough) {
  // The "scenarios" key makes this file count as the older store, which blocks the settings save.
  write("settings.json", R"({"scenarios": []})");
  SectionBufferStore store(dir_);
  store.set_json(kPlacementKey, value_of(R"({"version": "2", "mode": "center"})"));
  store.set_json(kSettingsKey, value_of(R"({"appearance": "dark"})"));
  auto saved = store.save_json();
  ASSERT_FALSE(saved);
  // The older single-file store is never overwritten; the placement before it is saved.
  EXPECT_EQ(saved.error().display(), "Store error: settings: Blocked");
  EXPECT_TRUE(exists("record_bar_placement.json"));

  write("settings.json", "{}");
  testing::FileOpCounter ops;
  // The same buffer still holds the "dark" value and its mark, so no second set_json is needed.
  // The placement's mark was cleared by the first attempt, so only the settings files are written.
  ASSERT_TRUE(store.save_json());
  EXPECT_EQ(ops.paths(FileOp::Write), (std::vector<std::filesystem::path>{
                                          dir_ / "settings.json", dir_ / "settings.json.lkg"}));
  EXPECT_EQ(read("settings.json"), "{\n  \"appearance\": \"dark\"\n}");
}

TEST_F(SectionBuffer, TheStartUpReadGoesThroughTheApplicationsDataDirectory) {
  // The start-up read is expected to drop "windowY" from the settings and to store the default
  // placement, so both sections change.
  write("settings.json", R"({"appearance": "dark", "windowY": 1})");
  auto placement = load_or_reset_record_bar_placement(app_);
  ASSERT_TRUE(placement);
  EXPECT_EQ(*placement, record_bar_placement::RecordBarPlacement::bottom_default());
  EXPECT_EQ(read("settings.json"), "{\n  \"appearance\": \"dark\"\n}");
  EXPECT_EQ(read("record_bar_placement.json"),
            *section_text(record_bar_placement::RecordBarPlacement::bottom_default()));

  // A data home that is a file leaves no directory to use.
  testing::LogCapture log;
  parlix::testing::write_file(tmp_ / "file", "");
  ::setenv("XDG_DATA_HOME", (tmp_ / "file").c_str(), 1);
  auto failed = load_or_reset_record_bar_placement(app_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().display().starts_with("Store error: Failed to create models directory: "))
      << failed.error().display();
}

}  // namespace section_buffer_test
}  // namespace parlix::settings_store
