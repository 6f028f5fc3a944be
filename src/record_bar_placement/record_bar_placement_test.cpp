/*
 * Tests the JSON form, the validation rules and the start-up load of the placement record. The
 * first two tests run tables of texts through the parser and need no files. The PlacementStartup
 * tests write section files into the fixture's directory, run the load over a real store and then
 * look at the returned placement, the files, the buffer or the log. Where a save has to fail, the
 * test blocks the temporary file of that section first.
 */
#include "record_bar_placement/record_bar_placement.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings_store/section_buffer.hpp"
#include "settings_store/test_support.hpp"
#include "support/json_values.hpp"

namespace parlix::record_bar_placement {
namespace record_bar_placement_test {

using parlix::testing::compact;
using parlix::testing::value_of;
namespace store_testing = settings_store::testing;

// The canonical default. The JSON test compares it as text, so key order counts there; the
// start-up test compares parsed values.
constexpr std::string_view kDefault =
    R"({"version":"2","mode":"bottom","x":null,"y":null,"monitor":null})";

TEST(RecordBarPlacementJson, ReadsOnlyWholeWellFormedRecords) {
  struct Case {
    std::string_view text;
    // The record written back, or the reader's error.
    std::string outcome;
  };
  // Numbers out of range are refused, not wrapped: 2147483648 is one above the largest int32 and
  // -1 does not fit the unsigned scaleMilli. An unknown key passes at the top level ("extra") but
  // not inside the monitor ("dpi") or its work area ("depth").
  for (
      const auto& [text, outcome] : {
          // The shortest record that reads: the absent x, y and monitor come back as explicit
          // nulls.
          Case{R"({"version": "2", "mode": "bottom"})", std::string(kDefault)},
          Case{R"({"version": "1", "mode": "free", "x": -5, "y": 7, "extra": [1]})",
               R"({"version":"1","mode":"free","x":-5,"y":7,"monitor":null})"},
          Case{
              R"({"version": "2", "mode": "top", "monitor": {"name": null,
                   "workArea": {"x": 0, "y": 25, "width": 1920, "height": 1055},
                   "scaleMilli": 2000}})",
              R"({"version":"2","mode":"top","x":null,"y":null,"monitor":{"name":null,"workArea":{"x":0,"y":25,"width":1920,"height":1055},"scaleMilli":2000}})"},
          Case{R"({"version": 2, "mode": "bottom"})",
               "invalid type: integer `2`, expected variant identifier"},
          Case{R"({"version": "3", "mode": "bottom"})", "unknown variant `3`, expected `1` or `2`"},
          Case{R"({"mode": "bottom"})", "missing field `version`"},
          Case{R"({"version": "2", "mode": "Bottom"})", "(error)"},
          Case{R"({"version": "2", "mode": "free", "x": 1.5, "y": 2})", "(error)"},
          Case{R"({"version": "2", "mode": "free", "x": 2147483648, "y": 2})", "(error)"},
          Case{R"({"version": "2", "mode": "free", "x": "1", "y": 2})", "(error)"},
          Case{R"({"version": "2", "mode": "top", "monitor": {"workArea":
                   {"x": 0, "y": 0, "width": 1, "height": 1, "depth": 1}, "scaleMilli": 1000}})",
               "(error)"},
          Case{R"({"version": "2", "mode": "top", "monitor": {"workArea":
                   {"x": 0, "y": 0, "width": 1, "height": 1}, "scaleMilli": 1000, "dpi": 2}})",
               "(error)"},
          Case{R"({"version": "2", "mode": "top", "monitor": {"workArea":
                   {"x": 0, "y": 0, "width": 1, "height": 1}, "scaleMilli": -1}})",
               "(error)"},
          Case{R"({"version": "2", "mode": "top", "mode": "bottom"})", "(error)"},
          Case{R"(["2", "bottom"])", "(error)"},
      }) {
    // Goes in as text because the case with "mode" given twice can only be told apart before it
    // becomes a value.
    auto read = parse_record_bar_placement(text);
    // "(error)" asks only that the read fails and leaves the message open. Other outcomes are
    // compared in full, so a record that reads when an error message was expected fails in the
    // branch below.
    if (outcome == "(error)") {
      EXPECT_FALSE(read) << text;
    } else if (read) {
      EXPECT_EQ(compact(write_record_bar_placement(*read)), outcome) << text;
    } else {
      EXPECT_EQ(read.error().message, outcome) << text;
    }
  }
}

TEST(RecordBarPlacementCheck, NamesTheFirstRuleBroken) {
  // value() needs a text that reads, so each case has the right shape and types and can break only
  // the rules of validate().
  auto placement = [](std::string_view text) { return parse_record_bar_placement(text).value(); };
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const auto& [text, error] : {
           // Negative and far-off coordinates pass, as no screen bounds are checked. The case with
           // scaleMilli 0 and width 0 breaks two rules and shows that the scale is reported first.
           Case{R"({"version": "2", "mode": "free", "x": -4000, "y": 99999})", ""},
           Case{R"({"version": "2", "mode": "free", "x": 1})",
                "free mode requires both x and y coordinates"},
           Case{R"({"version": "2", "mode": "center", "x": 1})",
                "semantic mode requires x and y to be absent"},
           Case{R"({"version": "2", "mode": "top", "monitor": {"workArea":
                   {"x": 0, "y": 0, "width": 0, "height": 1}, "scaleMilli": 0}})",
                "monitor scaleMilli must be greater than zero"},
           Case{R"({"version": "2", "mode": "top", "monitor": {"workArea":
                   {"x": 0, "y": 0, "width": 10, "height": 0}, "scaleMilli": 1000}})",
                "monitor workArea width and height must be greater than zero"},
       }) {
    const auto broken = placement(text).validate();
    EXPECT_EQ(broken ? display(*broken) : "", error) << text;
  }
}

// The start-up read over real section files.
class PlacementStartup : public store_testing::StoreTest {
 protected:
  // Makes a new store on each call, so nothing buffered by an earlier load carries over and the
  // result depends on the files. Tests that inspect the buffer afterwards build their own store
  // instead.
  error::Result<RecordBarPlacement> load() {
    settings_store::SectionBufferStore store(dir_);
    return load_or_reset_record_bar_placement_from_store(store);
  }
  json::Value stored_placement() { return value_of(read("record_bar_placement.json")); }

  // Collects the warnings that the failed settings clean-up test checks.
  store_testing::LogCapture log_;
};

TEST_F(PlacementStartup, AnUnusableRecordIsReplacedByTheDefaultOnDisk) {
  // The default-constructed view stands for having no file at all. Of the others, some fail in the
  // reader, such as the number 2 as version, and some read but fail in validate(), such as free
  // mode without y.
  for (const std::string_view stored : std::initializer_list<std::string_view>{
           std::string_view(),
           R"({"version": "2", "mode": "free", "x": 10})",
           R"({"version": 2, "mode": "bottom"})",
           R"({"version": "3", "mode": "bottom"})",
           R"({"version": "2", "mode": "Bottom"})",
           R"({"version": "2", "mode": "center", "x": 1, "y": null})",
           R"({"version": "2", "mode": "top", "monitor": {"workArea":
                {"x": 0, "y": 0, "width": 1, "height": 1}, "scaleMilli": 0}})",
           R"({"version": "2", "mode": "top", "monitor": {"workArea":
                {"x": 0, "y": 0, "width": 0, "height": 1}, "scaleMilli": 1000}})",
           R"({"version": "2", "mode": "top", "monitor": {"workArea":
                {"x": 0, "y": 0, "width": 1, "height": 1, "z": 0}, "scaleMilli": 1000}})",
       }) {
    // Each round leaves a default record on disk, so it is removed to let the next one start from
    // its own input. Removing a file that is not there is no error.
    std::filesystem::remove(dir_ / "record_bar_placement.json");
    if (!stored.empty()) write("record_bar_placement.json", stored);
    auto placement = load();
    ASSERT_TRUE(placement) << stored;
    EXPECT_EQ(*placement, RecordBarPlacement::bottom_default()) << stored;
    // The default must reach the disk as well as the caller, or the next start would meet the same
    // unusable record.
    EXPECT_EQ(stored_placement(), value_of(kDefault)) << stored;
  }
}

TEST_F(PlacementStartup, AUsableRecordKeepsItsValuesAndIsRewrittenOnlyWhenNotCanonical) {
  // Usable but not canonical: "note" is skipped by the reader and "monitor" is missing, so the
  // written form differs from the stored one.
  write("record_bar_placement.json",
        R"({"version": "2", "mode": "free", "x": 960, "y": 1040, "note": "extra"})");
  auto placement = load();
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->x, 960);
  EXPECT_EQ(placement->y, 1040);
  EXPECT_EQ(stored_placement(),
            value_of(R"({"version":"2","mode":"free","x":960,"y":1040,"monitor":null})"));

  // A canonical version "1" record stays version "1", and nothing is written at all.
  const std::string v1 = *settings_store::section_text(
      parse_record_bar_placement(R"({"version": "1", "mode": "free", "x": 3, "y": 4})").value());
  // The text comes from section_text, so it is already in stored form and can be compared byte for
  // byte after the load.
  write("record_bar_placement.json", v1);
  // Holds none of the older keys, so the settings clean-up has no reason to write either and the
  // count below can be 0.
  write("settings.json", R"({"appearance": "dark"})");
  // Created after the files are set up, so that it counts the load alone.
  store_testing::FileOpCounter ops;
  placement = load();
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->version, PlacementVersion::PhysicalV1);
  EXPECT_EQ(ops.count(settings_store::FileOp::Write), 0u);
  EXPECT_EQ(read("record_bar_placement.json"), v1);
}

TEST_F(PlacementStartup, OlderPositionKeysLeaveTheSettingsInOneSave) {
  // A canonical placement keeps the first save out of the way, which leaves the settings as the
  // only section to write.
  write("record_bar_placement.json",
        *settings_store::section_text(RecordBarPlacement::bottom_default()));
  // One key in each spelling, camel case and snake case, and both have to go.
  write("settings.json", R"({"appearance": "dark", "windowX": 5, "hud_placement": "top"})");
  store_testing::FileOpCounter ops;
  auto placement = load();
  ASSERT_TRUE(placement);
  // Nothing of the older keys goes into the placement.
  EXPECT_EQ(*placement, RecordBarPlacement::bottom_default());
  EXPECT_EQ(read("settings.json"), "{\n  \"appearance\": \"dark\"\n}");
  // One save of the settings makes two writes, the file and its .lkg neighbour. A save per removed
  // key would list more paths, and a placement rewrite would show up here too.
  EXPECT_EQ(
      ops.paths(settings_store::FileOp::Write),
      (std::vector<std::filesystem::path>{dir_ / "settings.json", dir_ / "settings.json.lkg"}));

  // Settings that are not an object are left alone.
  write("settings.json", R"("windowX")");
  // The settings are now a JSON string that happens to equal an older key name. Only keys of an
  // object are removed, so the load succeeds and the file stays.
  EXPECT_TRUE(load());
  EXPECT_EQ(read("settings.json"), R"("windowX")");
}

TEST_F(PlacementStartup, AFailedPlacementRewriteIsReturnedWithTheBufferAsItWas) {
  // Reads well but fails validate(), since top mode may not have an x, so the load has to rewrite
  // it and runs into the blocked file.
  write("record_bar_placement.json", R"({"version": "2", "mode": "top", "x": 1})");
  write("settings.json", R"({"windowX": 5})");
  block("record_bar_placement.json.tmp");
  settings_store::SectionBufferStore store(dir_);
  auto placement = load_or_reset_record_bar_placement_from_store(store);
  ASSERT_FALSE(placement);
  EXPECT_TRUE(placement.error().display().starts_with(
      "Store error: recordBarPlacement: Write(\"failed to write temporary file "))
      << placement.error().display();
  // The buffer holds the unusable record again and not the default that was set before the save
  // failed.
  EXPECT_EQ(store.get_json(kPlacementKey), value_of(R"({"version": "2", "mode": "top", "x": 1})"));
  // The windowX key was due for removal, but the load returned before reaching the settings, so
  // buffer and file both still have it.
  EXPECT_EQ(store.get_json(kSettingsKey), value_of(R"({"windowX": 5})"));
  EXPECT_EQ(read("settings.json"), R"({"windowX": 5})");
}

TEST_F(PlacementStartup, AFailedSettingsCleanUpStillGivesTheStoredPlacement) {
  // Canonical text, so no placement rewrite is due and the blocked settings save is the only one
  // that can fail.
  const std::string free = *settings_store::section_text(
      parse_record_bar_placement(R"({"version": "2", "mode": "free", "x": 960, "y": 1040})")
          .value());
  write("record_bar_placement.json", free);
  write("settings.json", R"({"windowX": 5})");
  block("settings.json.tmp");
  settings_store::SectionBufferStore store(dir_);
  auto placement = load_or_reset_record_bar_placement_from_store(store);
  ASSERT_TRUE(placement) << placement.error().display();
  EXPECT_EQ(placement->mode, RecordBarMode::Free);
  EXPECT_EQ(placement->x, 960);
  // The cleaned object was taken back out of the buffer, so windowX is there again and the next
  // load finds it.
  EXPECT_EQ(store.get_json(kSettingsKey), value_of(R"({"windowX": 5})"));
  EXPECT_EQ(read("record_bar_placement.json"), free);
  // The failure shows up as exactly one warning, while the caller gets the placement as usual.
  ASSERT_EQ(log_.warnings().size(), 1u);
  EXPECT_TRUE(log_.warnings()[0].starts_with(
      "[record-bar] placement load: older position keys stay in settings: Store error: settings: "
      "Write("))
      << log_.warnings()[0];
}

}  // namespace record_bar_placement_test
}  // namespace parlix::record_bar_placement
