// The catalog entry records as the front end and the catalog events receive them.
#include "download/catalog_entries.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace parlix::download {
namespace catalog_entries_test {

std::string compact(const json::OrderedValue& v) { return json::dump_compact(v).value(); }

// Sets every field of the record, since the round-trip test relies on it: a field left empty here
// would compare equal even if the reader or writer forgot it. Give a new field a value here as
// well.
SttModel full_stt_model() {
  SttModel m;
  m.id = "gigaam-v4-ru";
  m.name = "GigaAM v4";
  m.description = "Русская речь";
  m.size_mb = 50;
  // 50 * 1024 * 1024, the same size as the 50 MiB above.
  m.size_bytes = 52428800;
  m.replaces = std::vector<std::string>{"gigaam-v3-ru"};
  m.license = "MIT";
  m.url = "https://objectstore.parlix.test/parlix-models/gguf/gigaam-v4-ru.gguf";
  m.kind = "nemo_transducer";
  m.languages = std::vector<std::string>{"ru"};
  m.quantization = "fp16";
  m.recommended = true;
  m.accuracy = 9;
  m.speed = 7;
  m.metrics_url = "https://example.org/metrics";
  m.reference_model = "whisper-large-v3";
  m.output_behavior = SttOutputBehavior::TransliteratesForeignToCyrillic;
  m.language_count_label = "1 язык";
  m.sha256 = std::string(64, 'a');
  m.artifact_revision = 2;
  // Inserted out of order: the writer still lists them by name.
  m.capabilities = std::map<std::string, std::string>{{"term_hints", "supported"},
                                                      {"decode_speed", "supported"},
                                                      {"digit_normalization", "unverified"}};
  // An integer on purpose: the expected text ends in 2, which shows that the writer does not turn
  // it into a floating-point number.
  m.term_hints_boost = json::Value(2);
  return m;
}

TEST(CatalogEntryWriters, ASpeechEntryKeepsTheDeclaredKeyOrder) {
  // Comparing the whole text checks key order, number format and unescaped Cyrillic at once.
  EXPECT_EQ(
      compact(write_stt_model(full_stt_model())),
      R"({"id":"gigaam-v4-ru","name":"GigaAM v4","description":"Русская речь","size_mb":50.0,)"
      R"("size_bytes":52428800,"replaces":["gigaam-v3-ru"],"license":"MIT",)"
      R"("url":"https://objectstore.parlix.test/parlix-models/gguf/gigaam-v4-ru.gguf",)"
      R"("kind":"nemo_transducer","languages":["ru"],"quantization":"fp16","recommended":true,)"
      R"("accuracy":9,"speed":7,"metrics_url":"https://example.org/metrics",)"
      R"("reference_model":"whisper-large-v3",)"
      R"("output_behavior":"transliterates_foreign_to_cyrillic","language_count_label":"1 язык",)"
      R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("artifact_revision":2,"capabilities":{"decode_speed":"supported",)"
      R"("digit_normalization":"unverified","term_hints":"supported"},"term_hints_boost":2})");
}

TEST(CatalogEntryWriters, AbsentFieldsAreLeftOutAndSizesStayFloatingPoint) {
  SttModel stt;
  stt.id = "m";
  stt.name = "M";
  // An empty required string is not an absent field: the key must still be written, with "".
  stt.description = "";
  stt.size_mb = 50;
  stt.url = "https://h/m.gguf";
  EXPECT_EQ(compact(write_stt_model(stt)),
            R"({"id":"m","name":"M","description":"","size_mb":50.0,"url":"https://h/m.gguf"})");

  LlmModel llm;
  llm.id = "q";
  llm.name = "Q";
  llm.description = "d";
  llm.size_mb = 2048;
  llm.url = "https://h/q.gguf";
  // Assigned from an integer but stored as a double, hence 8.0 in the expected text.
  llm.min_ram_gb = 8;
  EXPECT_EQ(compact(write_llm_model(llm)),
            R"({"id":"q","name":"Q","description":"d","size_mb":2048.0,"url":"https://h/q.gguf",)"
            R"("min_ram_gb":8.0})");
  EXPECT_EQ(compact(write_llm_models({})), "[]");
}

TEST(CatalogEntryWriters, AGuardrailsProfileSurvivesTheRoundTrip) {
  LlmModel llm;
  llm.id = "qwen3-4b";
  llm.name = "Qwen3 4B";
  llm.description = "Local";
  // 2500.5 has an exact binary form, so both the text and the later equality check are exact.
  llm.size_mb = 2500.5;
  llm.url = "https://h/qwen3-4b.gguf";
  llm.sha256 = std::string(64, 'b');
  // Present but false: the key must appear, which a check of the value instead of its presence
  // would break.
  llm.recommended = false;
  llm.context_length = 32768;
  llm.guardrails = providers::LlmGuardProfile{true, providers::GuardCheckMode::Warn};
  const std::string text = compact(write_llm_models({llm}));
  EXPECT_EQ(text, R"([{"id":"qwen3-4b","name":"Qwen3 4B","description":"Local","size_mb":2500.5,)"
                  R"("url":"https://h/qwen3-4b.gguf",)"
                  R"("sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
                  R"("recommended":false,"context_length":32768,)"
                  R"("guardrails":{"fewShot":true,"outputCheck":"warn"}}])");
  // The list writer produced an array while the reader takes one entry, hence `at(0)`. The parsed
  // temporary lives until the end of this statement, long enough for the read.
  const auto back = read_llm_model(json::parse_strict(text)->at(0));
  // Stops the test on a failed read; the dereference in the next line needs a value.
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, llm);

  // Two separate calls build equal records, so the second serves as the expected value for what
  // comes back from the text.
  const auto speech =
      read_stt_model(json::parse_strict(compact(write_stt_model(full_stt_model()))).value());
  ASSERT_TRUE(speech.has_value()) << speech.error().message;
  EXPECT_EQ(*speech, full_stt_model());
}

TEST(CatalogEntryReaders, AGuardrailsProfileIsReadStrictly) {
  // Puts the argument as raw JSON into an otherwise complete entry, so a failure can come only
  // from the guardrails. The integer 1 for `size_mb` also shows that a double field takes a whole
  // number.
  const auto read = [](std::string_view guardrails) {
    return read_llm_model(
        json::parse_strict(std::string(R"({"id":"q","name":"Q","description":"","size_mb":1,)"
                                       R"("url":"u","guardrails":)") +
                           std::string(guardrails) + "}")
            .value());
  };
  EXPECT_EQ(read("null")->guardrails, std::nullopt);
  // The array form assigns by position, few-shot first. The unknown mode "loud" is no error but
  // reads as `Block`.
  EXPECT_EQ(read(R"([false, "loud"])")->guardrails,
            (providers::LlmGuardProfile{false, providers::GuardCheckMode::Block}));
  // The message of the nested reader comes through the model reader unchanged.
  EXPECT_EQ(read(R"({"fewShot": true})").error().message, "missing field `outputCheck`");
  // The number 1 is not taken for `true`.
  EXPECT_FALSE(read(R"({"fewShot": 1, "outputCheck": "off"})").has_value());
}

}  // namespace catalog_entries_test
}  // namespace parlix::download
