// The capability map of a speech model from the worker's report, the model file, the catalog
// entry and its kind, in that order of precedence.
#include "model_capabilities/model_capabilities.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model-layout/gguf.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::model_capabilities {
namespace model_capabilities_test {

namespace fs = std::filesystem;
using ::testing::Contains;

constexpr CapabilityState kSupported = CapabilityState::Supported;
constexpr CapabilityState kUnsupported = CapabilityState::Unsupported;
constexpr CapabilityState kUnverified = CapabilityState::Unverified;

class ModelCapabilities : public ::testing::Test {
 protected:
  // An installed model folder whose one GGUF file has `architecture` and the given texts.
  fs::path model(const std::string& architecture,
                 const std::vector<std::pair<std::string, std::string>>& texts = {}) {
    // The running number gives each call its own folder: a second model("gigaam") in one test goes
    // to gigaam/2 instead of overwriting the model.gguf in gigaam/1. Tables of cases build all
    // their folders before the first check, so with a shared folder every case of one architecture
    // would read the file written last.
    const fs::path dir = tmp_.path() / architecture / std::to_string(++models_);
    fs::create_directories(dir);
    voice_model_layout::gguf::GgufWriter writer;
    writer.add_string("general.architecture", architecture);
    for (const auto& [key, value] : texts) writer.add_string(key, value);
    // An ASSERT macro cannot be used in a function that returns a value, so after a failed write
    // the test is marked failed but carries on with the folder.
    EXPECT_TRUE(writer.write(dir / "model.gguf").has_value());
    return dir;
  }

  parlix::testing::TempDir tmp_;
  int models_ = 0;
};

const std::vector<msg::BackendCaps> kNoBackends;

TEST_F(ModelCapabilities, TheKindDecidesForACatalogModelThatIsNotInstalled) {
  struct Case {
    std::optional<std::string> kind;
    CapabilityState language, speed, hints;
  };
  // An unlisted kind and a missing kind differ only in speech_language: "other" denies it, while
  // no kind at all leaves it unverified.
  const Case cases[] = {
      {"whisper", kSupported, kUnsupported, kUnsupported},
      {"nemo_transducer", kUnsupported, kSupported, kSupported},
      {"nemo_ctc", kUnsupported, kUnsupported, kUnsupported},
      {"other", kUnsupported, kUnverified, kUnverified},
      {std::nullopt, kUnverified, kUnverified, kUnverified},
  };
  for (const auto& c : cases) {
    const auto map = resolve(c.kind, std::nullopt, CatalogCapabilities{}, kNoBackends);
    EXPECT_EQ(map.at("speech_language"), c.language) << c.kind.value_or("none");
    EXPECT_EQ(map.at("decode_speed"), c.speed) << c.kind.value_or("none");
    EXPECT_EQ(map.at("term_hints"), c.hints) << c.kind.value_or("none");
    // No kind in the table settles these two, not even whisper, which does support
    // speech_language.
    EXPECT_EQ(map.at("digit_normalization"), kUnverified);
    EXPECT_EQ(map.at("speech_language_auto"), kUnverified);
    // Without its own catalog answer, greedy hints follow the hints.
    EXPECT_EQ(map.at("term_hints_greedy"), c.hints);
    // Six names are read above, and at() throws if one is missing. The count covers the seventh
    // and catches an unexpected extra name.
    EXPECT_EQ(map.size(), 7u);
  }
  // resolve() hands back states only, so the source has to be asked of resolve_one(). Here the
  // catalog is absent rather than empty, and the kind decides just the same.
  EXPECT_EQ(
      resolve_one("speech_language", "whisper", std::nullopt, std::nullopt, kNoBackends).source,
      "kind");
}

TEST_F(ModelCapabilities, CatalogTextsOtherThanTheTwoStatesAreUnverified) {
  // Two entries hold the exact state words and two do not count as either: an unknown word and the
  // literal "unverified" must come out alike.
  const CatalogCapabilities catalog{{"term_hints", "supported"},
                                    {"decode_speed", "unsupported"},
                                    {"digit_normalization", "maybe"},
                                    {"speech_language", "unverified"}};
  EXPECT_EQ(catalog_state("term_hints", catalog), kSupported);
  EXPECT_EQ(catalog_state("decode_speed", catalog), kUnsupported);
  EXPECT_EQ(catalog_state("digit_normalization", catalog), kUnverified);
  EXPECT_EQ(catalog_state("speech_language", catalog), kUnverified);
  // A name the catalog lacks, or no catalog at all, gives no value rather than Unverified. That
  // keeps "the catalog is silent" apart from "the catalog says unverified".
  EXPECT_EQ(catalog_state("long_audio_chunking", catalog), std::nullopt);
  EXPECT_EQ(catalog_state("term_hints", std::nullopt), std::nullopt);
  // The catalog comes before the kind.
  EXPECT_EQ(resolve("whisper", std::nullopt, catalog, kNoBackends).at("term_hints"), kSupported);
}

TEST_F(ModelCapabilities, TheModelFileDecidesTermHintsBeforeTheCatalog) {
  // The catalog contradicts the files in the supported cases. In the unsupported ones both agree
  // on the state, so only the check of the source shows that the file decided.
  const CatalogCapabilities says_no{{"term_hints", "unsupported"}};
  struct Case {
    fs::path dir;
    CapabilityState hints;
  };
  // For gigaam a bare file is enough for support, and a single text can take it away: head type
  // "ctc" or tokenizer type "char", each tested without the other.
  const Case cases[] = {
      {model("gigaam"), kSupported},
      {model("gigaam", {{"gigaam.head_type", "rnnt"}, {"gigaam.tokenizer_type", "spm"}}),
       kSupported},
      {model("gigaam", {{"gigaam.head_type", "ctc"}}), kUnsupported},
      {model("gigaam", {{"gigaam.tokenizer_type", "char"}}), kUnsupported},
      {model("parakeet"), kSupported},
      {model("nemotron"), kSupported},
      {model("qwen3asr"), kUnsupported},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_one("term_hints", std::nullopt, c.dir, says_no, kNoBackends);
    EXPECT_EQ(resolved.state, c.hints) << c.dir;
    EXPECT_EQ(resolved.source, "files") << c.dir;
  }
  // A file whose family cannot be read leaves the answer to the catalog.
  EXPECT_EQ(resolve_one("term_hints", std::nullopt, model("llama"), says_no, kNoBackends).source,
            "catalog");
}

TEST_F(ModelCapabilities, TheWorkersReportDecidesBeamSearchForItsFamilyOnly) {
  const auto dir = model("parakeet");
  const CatalogCapabilities catalog{{"decode_speed", "unsupported"}};
  // The gigaam report stands first and has no verbs, so taking the first report instead of the one
  // for the model's family would give unsupported here.
  const std::vector<msg::BackendCaps> beam{{"gigaam", {}}, {"parakeet", {"beam-search"}}};
  EXPECT_EQ(resolve_one("decode_speed", std::nullopt, dir, catalog, beam).state, kSupported);
  EXPECT_EQ(resolve_one("decode_speed", std::nullopt, dir, catalog, beam).source, "runtime");

  // For decode_speed a missing verb is itself an answer: once the family has reported without
  // "beam-search", the state is unsupported even though the catalog says supported.
  const std::vector<msg::BackendCaps> plain{{"parakeet", {"internal-chunking"}}};
  const CatalogCapabilities says_yes{{"decode_speed", "supported"}};
  EXPECT_EQ(resolve_one("decode_speed", std::nullopt, dir, says_yes, plain).state, kUnsupported);
  // No report yet: the catalog, then the kind.
  EXPECT_EQ(resolve_one("decode_speed", std::nullopt, dir, says_yes, kNoBackends).state,
            kSupported);
  EXPECT_EQ(resolve_one("decode_speed", "nemo_ctc", dir, std::nullopt, kNoBackends).state,
            kUnsupported);
  // A report of another family says nothing about this model.
  const std::vector<msg::BackendCaps> other{{"gigaam", {"beam-search"}}};
  // The kind is the last resort, so it is named as the source even when no kind was passed.
  EXPECT_EQ(resolve_one("decode_speed", std::nullopt, dir, std::nullopt, other).source, "kind");
}

TEST_F(ModelCapabilities, AReportWithoutHintBiasingOverridesTheFilesForItsFamilyOnly) {
  const auto dir = model("parakeet");
  // "no-term-hints" works the opposite way to "beam-search": its presence denies, and its absence
  // leaves the question to the files. A parakeet file alone would give supported, so the
  // unsupported state must come from the report.
  const std::vector<msg::BackendCaps> ignores{{"parakeet", {"beam-search", "no-term-hints"}}};
  const auto resolved = resolve_one("term_hints", std::nullopt, dir, std::nullopt, ignores);
  EXPECT_EQ(resolved.state, kUnsupported);
  EXPECT_EQ(resolved.source, "runtime");
  // term_hints_greedy has no catalog answer here, so the denial of term_hints must carry over to
  // it.
  const auto map = resolve(std::nullopt, dir, std::nullopt, ignores);
  EXPECT_EQ(map.at("term_hints_greedy"), kUnsupported);
  // Without the word, or for another family, the files still decide.
  const std::vector<msg::BackendCaps> silent{{"parakeet", {"beam-search"}},
                                             {"gigaam", {"no-term-hints"}}};
  const auto files = resolve_one("term_hints", std::nullopt, dir, std::nullopt, silent);
  EXPECT_EQ(files.state, kSupported);
  EXPECT_EQ(files.source, "files");
}

TEST_F(ModelCapabilities, LongAudioChunkingIsNeverSupportedByTheReport) {
  const auto dir = model("parakeet");
  const CatalogCapabilities says_yes{{"long_audio_chunking", "supported"}};
  // Either verb alone is enough to override the catalog's "supported".
  for (const auto& verbs : {std::vector<std::string>{"internal-chunking"},
                            std::vector<std::string>{"unbounded-input"}}) {
    const std::vector<msg::BackendCaps> caps{{"parakeet", verbs}};
    EXPECT_EQ(resolve_one("long_audio_chunking", std::nullopt, dir, says_yes, caps).state,
              kUnsupported);
  }
  // A report with neither verb gives no answer, so the catalog is asked next. This differs from
  // decode_speed, where a report that lacks the verb already means unsupported.
  const std::vector<msg::BackendCaps> beam{{"parakeet", {"beam-search"}}};
  const auto open = resolve_one("long_audio_chunking", std::nullopt, dir, says_yes, beam);
  EXPECT_EQ(open.state, kSupported);
  EXPECT_EQ(open.source, "catalog");
}

TEST_F(ModelCapabilities, EachAnswerIsLoggedWithItsSource) {
  // The capture has to exist before resolve() runs, and its text has to equal LOG_TARGET, or the
  // messages checked below would not be collected.
  parlix::testing::LogCapture logs("parlix_lib::model_capabilities");
  (void)resolve("whisper", std::nullopt, std::nullopt, kNoBackends);
  // One message for each of the seven names, whatever its state.
  EXPECT_EQ(logs.messages().size(), 7u);
  EXPECT_THAT(logs.messages(),
              Contains("[capabilities] capability=speech_language state=supported source=kind"));
  // The whisper kind denies term_hints, and the greedy entry takes that state over. Its source
  // reads "inherited" rather than "kind", so the log shows that it was not decided by itself.
  EXPECT_THAT(logs.messages(),
              Contains("[capabilities] capability=term_hints_greedy state=unsupported "
                       "source=inherited"));
}

TEST(ModelCapabilitiesHints, GreedyHintsNeedTheirOwnSupportUnlessBeamSearchRuns) {
  // Hints are supported in general but denied for greedy decoding, so the outcome depends on
  // whether beam search really runs.
  const CapabilityMap greedy_no{{"term_hints", kSupported},
                                {"decode_speed", kSupported},
                                {"term_hints_greedy", kUnsupported}};
  EXPECT_FALSE(term_hints_apply(greedy_no, false));
  EXPECT_TRUE(term_hints_apply(greedy_no, true));

  // Asking for beam search is not enough: with decode_speed unsupported it cannot run, so the
  // greedy entry decides again and its denial holds.
  CapabilityMap no_beam = greedy_no;
  no_beam["decode_speed"] = kUnsupported;
  EXPECT_FALSE(term_hints_apply(no_beam, true));
  // Unverified counts as permission; only an explicit unsupported holds the hints back.
  no_beam["term_hints_greedy"] = kUnverified;
  EXPECT_TRUE(term_hints_apply(no_beam, true));

  // A denied term_hints settles the matter even with beam search requested. In an empty map
  // nothing is denied, so missing names behave like unverified ones and the hints go through.
  EXPECT_FALSE(term_hints_apply({{"term_hints", kUnsupported}}, true));
  EXPECT_TRUE(term_hints_apply({}, false));
  EXPECT_TRUE(term_hints_apply({}, true));
}

}  // namespace model_capabilities_test
}  // namespace parlix::model_capabilities
