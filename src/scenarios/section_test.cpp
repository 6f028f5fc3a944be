/*
 * Checks that a stored scenario list survives being read, loaded and written. Fixtures go through
 * read_fixture and, in some tests, load; pretty turns the result back into text, which is compared
 * with a golden file. Later tests feed the golden texts back in, so both the parsed and the loaded
 * form have to be stable. The last test holds the built-in list to the same rules.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parlix_test_paths.hpp"
#include "scenarios/scenarios.hpp"
#include "support/golden.hpp"
#include "support/temp_dir.hpp"

// A stored "scenarios" section that mixes older flat scenarios, current ones and the positional
// forms, read and written back as the settings store does. The golden files are the expected
// section texts; PARLIX_UPDATE_GOLDEN=1 rewrites them after a deliberate change.
namespace parlix::scenarios {
namespace section_test {

const std::filesystem::path kTestData = PARLIX_SCENARIOS_TESTDATA;
// The built-in list as the front end imports it; it must stay equal to Scenario::defaults().
const std::filesystem::path kBuiltinList = PARLIX_BUILTIN_SCENARIOS_JSON;

// The added line break is part of the compared text, so the golden files must end with one.
std::string pretty(std::span<const Scenario> list) {
  return json::dump_pretty(write_scenarios(list)).value() + "\n";
}

// Normalising returns a new list, and the two later steps edit that list in place.
std::vector<Scenario> load(std::vector<Scenario> list) {
  list = normalize_scenarios(std::move(list));
  upgrade_builtin_prompts(list);
  lift_legacy_preset_token_caps(list);
  return list;
}

std::vector<Scenario> read_fixture(const std::filesystem::path& name) {
  const std::string text = testing::read_file(kTestData / name);
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which this function
  // cannot do. After a failed parse the caller gets an empty list.
  EXPECT_FALSE(text.empty()) << kTestData / name;
  auto list = parse_scenarios(text);
  EXPECT_TRUE(list.has_value()) << name << ": " << list.error().message;
  return list.value_or(std::vector<Scenario>{});
}

void expect_golden(const std::filesystem::path& name, const std::string& actual) {
  testing::expect_golden(kTestData / name, actual);
}

// The pointer leads into `list`, so it holds only while that vector lives unchanged. Null when no
// scenario has the id.
const Scenario* find(const std::vector<Scenario>& list, std::string_view id) {
  for (const auto& s : list) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

TEST(ScenariosSection, ReadsEveryFormAndWritesTheCurrentOne) {
  const auto list = read_fixture("scenarios_section.json");
  ASSERT_EQ(list.size(), 11u);
  expect_golden("scenarios_section.read.golden.json", pretty(list));
}

TEST(ScenariosSection, LoadNormalisesAndUpgrades) {
  const auto list = load(read_fixture("scenarios_section.json"));
  expect_golden("scenarios_section.loaded.golden.json", pretty(list));

  const Scenario* translate = find(list, "translate-en");
  ASSERT_NE(translate, nullptr);
  EXPECT_EQ(translate->pipeline.processors.at(0).promptTemplate, *builtin_prompt("translate-en"));
  EXPECT_EQ(translate->pipeline.processors.at(0).maxTokens, 0u);
  const Scenario* cleanup = find(list, "dictation-cleanup");
  ASSERT_NE(cleanup, nullptr);
  EXPECT_EQ(cleanup->pipeline.processors.at(0).promptTemplate,
            *builtin_prompt("dictation-cleanup"));
  const Scenario* split = find(list, "voice-assistant-llm");
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->hotkey, "Alt+Space");
  for (const auto& s : list) EXPECT_TRUE(s.pipeline.validate()) << s.id;
}

TEST(ScenariosSection, GoldenTextsReadBackToThemselves) {
  for (const char* name :
       {"scenarios_section.read.golden.json", "scenarios_section.loaded.golden.json"}) {
    // A field that is written but not read back the same shows up here as a difference in the
    // text.
    const auto list = read_fixture(name);
    EXPECT_EQ(pretty(list), testing::read_file(kTestData / name)) << name;
  }
}

TEST(ScenariosSection, LoadingALoadedSectionChangesNothing) {
  const auto once = load(read_fixture("scenarios_section.json"));
  // The first check loads the in-memory result again; the second starts from its stored text, so
  // it also covers writing and parsing.
  EXPECT_EQ(load(once), once);
  EXPECT_EQ(load(read_fixture("scenarios_section.loaded.golden.json")), once);
}

TEST(ScenariosSection, DefaultsAsASection) {
  // An absolute name replaces the test-data folder.
  expect_golden(kBuiltinList, pretty(Scenario::defaults()));
  EXPECT_EQ(read_fixture(kBuiltinList), Scenario::defaults());
  // The defaults must already be in loaded form, or the first load would change them.
  EXPECT_EQ(load(Scenario::defaults()), Scenario::defaults());
}

}  // namespace section_test
}  // namespace parlix::scenarios
