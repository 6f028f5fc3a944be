// Post-processing of a worker transcript: number words by mode and model, the term dictionary
// after them, and the unsure words that survive.
#include "recording/postprocess.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model_capabilities/model_capabilities.hpp"
#include "recording/test_support.hpp"

namespace parlix::recording {
namespace postprocess_test {

using model_capabilities::CapabilityState;
using settings::SttAutoMode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lends each test the fixture's app and state, which postprocess uses only to find the model's
// capabilities, so the settings alone decide what a test sees.
class PostprocessTest : public testing::RecordingTest {
 protected:
  // `words` is a vector taken by value so that a test can pass a braced list. The span that
  // postprocess receives points into this parameter and stays valid for the whole call.
  PostprocessResult run(const settings::Settings& s, std::string_view text,
                        std::vector<std::string> words = {}) {
    return postprocess(app_, state_, s, text, words);
  }
  // A model file whose capabilities cannot be read from it: "digit_normalization" is
  // "unverified".
  settings::Settings with_model() const {
    const auto model = tmp_.path() / "model.gguf";
    parlix::testing::write_file(model, "not a gguf file");
    return settings_for(model);
  }
};

// The mode is not set here, so the outcome turns on the model path alone: without one the number
// words stay, with one they are converted.
TEST_F(PostprocessTest, AutoModeConvertsNumberWordsOnlyWithASelectedModel) {
  settings::Settings no_model;
  EXPECT_EQ(run(no_model, "двадцать пять минут"),
            (PostprocessResult{"двадцать пять минут", {}, false, false}));
  // The result lists text, surviving words, itn_applied and dictionary_applied, in that order.
  EXPECT_EQ(run(with_model(), "двадцать пять минут"),
            (PostprocessResult{"25 минут", {}, true, false}));
  // A selected model that is not there is not known to lack the capability.
  EXPECT_EQ(run(settings_for(tmp_.path() / "missing.gguf"), "три").text, "3");
}

TEST_F(PostprocessTest, OnAndOffModesDecideWithoutTheModel) {
  settings::Settings on;
  on.stt_itn_mode = SttAutoMode::On;
  // The three words form one number, 123, not 100, 20 and 3.
  EXPECT_EQ(run(on, "сто двадцать три"), (PostprocessResult{"123", {}, true, false}));
  // Converting reports itself even when nothing was found.
  EXPECT_EQ(run(on, "без чисел"), (PostprocessResult{"без чисел", {}, true, false}));

  // Starts from settings that convert in the test above, so Off must be what stops the conversion
  // here.
  auto off = with_model();
  off.stt_itn_mode = SttAutoMode::Off;
  EXPECT_EQ(run(off, "сто двадцать три"),
            (PostprocessResult{"сто двадцать три", {}, false, false}));
}

// Asks the decision directly, because a model file in this fixture reads only as Unverified. An
// empty `digits` stands for no model path, which stops Auto but not On.
TEST(PostprocessNumbers, OnlyAModelWithoutDigitsStopsAutoAndOnOverridesIt) {
  struct Case {
    SttAutoMode mode;
    std::optional<CapabilityState> digits;
    bool converts;
  };
  for (const auto& c : {
           Case{SttAutoMode::Auto, std::nullopt, false},
           Case{SttAutoMode::Auto, CapabilityState::Supported, true},
           Case{SttAutoMode::Auto, CapabilityState::Unverified, true},
           Case{SttAutoMode::Auto, CapabilityState::Unsupported, false},
           Case{SttAutoMode::On, std::nullopt, true},
           Case{SttAutoMode::On, CapabilityState::Unsupported, true},
           Case{SttAutoMode::Off, std::nullopt, false},
           Case{SttAutoMode::Off, CapabilityState::Supported, false},
       }) {
    EXPECT_EQ(detail::converts_numbers(c.mode, c.digits), c.converts)
        << static_cast<int>(c.mode) << " "
        << (c.digits ? model_capabilities::name(*c.digits) : "no model");
  }
}

// The flag tells whether the dictionary took part, so it follows the switch and the entry count
// and not the outcome: "пришли файл" stays unchanged and still reports true.
TEST_F(PostprocessTest, TheDictionaryCountsAsAppliedWhenEnabledWithEntries) {
  const std::vector<settings::SttTermEntry> entries{{"JSON", {"джейсон"}}};
  struct Case {
    bool enabled;
    std::vector<settings::SttTermEntry> entries;
    std::string text;
    std::string expected;
    bool applied;
  };
  // In the fourth case "Джейсон" matches the form "джейсон", so letter case does not matter. In
  // the last case the forms are the display text itself and an empty one, so "json" is left in
  // lower case.
  for (const auto& c : {
           Case{false, entries, "пришли джейсон", "пришли джейсон", false},
           Case{true, {}, "пришли джейсон", "пришли джейсон", false},
           Case{true, entries, "пришли файл", "пришли файл", true},
           Case{true, entries, "пришли Джейсон", "пришли JSON", true},
           // Entries whose every form is dropped still count.
           Case{true, {{"JSON", {"JSON", ""}}}, "json", "json", true},
       }) {
    settings::Settings s;
    s.stt_term_dictionary_enabled = c.enabled;
    s.stt_term_entries = c.entries;
    const auto r = run(s, c.text);
    EXPECT_EQ(r.text, c.expected) << c.text;
    EXPECT_EQ(r.dictionary_applied, c.applied) << c.text;
    EXPECT_FALSE(r.itn_applied);
  }
}

// Fixes the order of the two steps. "двадцать пять кадров" first becomes "25 кадров", which the
// dictionary then turns into "25fps". "пятьсот" is already "500" by then, so its own entry finds
// nothing.
TEST_F(PostprocessTest, HeardFormsMatchTheTextAfterNumberConversion) {
  settings::Settings s;
  s.stt_itn_mode = SttAutoMode::On;
  s.stt_term_dictionary_enabled = true;
  s.stt_term_entries = {{"25fps", {"25 кадров"}}, {"пятьсот", {"пятьсот"}}};
  EXPECT_EQ(run(s, "двадцать пять кадров, пятьсот").text, "25fps, 500");
  // Without conversion the text never contains "25 кадров", so the same entry no longer matches.
  s.stt_itn_mode = SttAutoMode::Off;
  EXPECT_EQ(run(s, "двадцать пять кадров").text, "двадцать пять кадров");
}

// "двадцать" and "пять" went into 25, and "джейсон" became JSON, so none of them survives.
// "завтра," matches "Завтра" despite its case and comma, and comes back as it was given. JSON is
// given twice but stands once in the text and is returned once.
TEST_F(PostprocessTest, OnlyUnsureWordsStillInTheFinalTextSurviveAsGiven) {
  settings::Settings s;
  s.stt_itn_mode = SttAutoMode::On;
  s.stt_term_dictionary_enabled = true;
  s.stt_term_entries = {{"JSON", {"джейсон"}}};
  const auto r = run(s, "Завтра двадцать пять джейсон",
                     {"завтра,", "двадцать", "джейсон", "JSON", "JSON", "...", "пять"});
  EXPECT_EQ(r.text, "Завтра 25 JSON");
  EXPECT_THAT(r.surviving_words, ElementsAre("завтра,", "JSON"));

  // In an empty text nothing survives, not even an empty word.
  const auto empty = run(s, "", {"слово", ""});
  EXPECT_EQ(empty.text, "");
  EXPECT_THAT(empty.surviving_words, IsEmpty());
}

}  // namespace postprocess_test
}  // namespace parlix::recording
