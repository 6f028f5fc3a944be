// Reading a model catalog: the envelope, the entry rules that drop one entry, the faults that
// refuse the whole file, and the safe ids and allowed addresses every entry needs.
#include "models_manifest/manifest.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models_manifest/test_catalogs.hpp"

namespace parlix::models_manifest {
namespace manifest_test {

using download::LlmModel;
using download::SttModel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The host that the language-model case further down builds its address on; it has to match the
// object-storage host in force, or that entry would be dropped for its host and the case would
// prove nothing.
const std::string kHost = "https://objectstore.parlix.test";

// The fixtures build entries that pass every rule, so a test changes one key and any loss of the
// entry comes from that key alone.
json::Value stt_entry(const std::string& id = "gigaam-v4-ru") { return testing::stt_entry(id); }
json::Value llm_entry(const std::string& id = "qwen3-4b") { return testing::llm_entry(id); }
std::string catalog(int version, std::vector<json::Value> models) {
  return testing::catalog_text(version, std::move(models));
}

// The ids that survived parsing, in catalog order. A refused file is recorded as a test failure
// here, so an IsEmpty() expectation can only pass when the file was accepted and its entries were
// dropped.
template <class Entry>
std::vector<std::string> ids(const std::expected<std::vector<Entry>, std::string>& parsed) {
  std::vector<std::string> out;
  if (!parsed) {
    // ADD_FAILURE is used because the ASSERT macros return without a value and so do not compile
    // in a function that returns a list.
    ADD_FAILURE() << parsed.error();
    return out;
  }
  for (const auto& e : *parsed) out.push_back(e.id);
  return out;
}

// Speech catalogs carry version 2 and language catalogs version 1, and each kind is offered the
// other's number first. The last line shows that a catalog with no entries is still a valid parse;
// treating an empty list as a failure is left to the code that fetches it.
TEST(ParseCatalog, TheSchemaVersionMustBeTheKindsOwn) {
  EXPECT_EQ(parse_catalog<SttModel>(catalog(1, {stt_entry()})).error(),
            "unsupported manifest schema_version 1 (expected 2)");
  EXPECT_EQ(parse_catalog<LlmModel>(catalog(2, {llm_entry()})).error(),
            "unsupported manifest schema_version 2 (expected 1)");
  EXPECT_THAT(ids(parse_catalog<SttModel>(catalog(2, {stt_entry()}))), ElementsAre("gigaam-v4-ru"));
  EXPECT_THAT(ids(parse_catalog<LlmModel>(catalog(1, {llm_entry()}))), ElementsAre("qwen3-4b"));
  EXPECT_THAT(ids(parse_catalog<SttModel>(catalog(2, {}))), IsEmpty());
}

TEST(ParseCatalog, TextThatIsNoWellFormedCatalogRefusesTheWholeFile) {
  struct Case {
    std::string text;
    // Looked for inside the error text. An empty message matches everything, so those cases check
    // only the common prefix.
    std::string message;
  };
  // A repeated key refuses the file at both levels, in the envelope and inside one entry, so the
  // parser cannot quietly keep one of the two values.
  const Case cases[] = {
      {R"({"schema_version": 2})", "missing field `models`"},
      {R"({"models": []})", "missing field `schema_version`"},
      {R"({"schema_version": 2, "models": [{"id": "a", "id": "b"}]})", "duplicate field `id`"},
      {R"({"schema_version": 2, "schema_version": 2, "models": []})",
       "duplicate field `schema_version`"},
      {R"({"schema_version": 2, "models": []} x)", ""},
      {R"({"schema_version": -2, "models": []})", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_catalog<SttModel>(c.text);
    // The assertion has to stop the test here, because error() may only be read when the parse
    // holds no value.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_THAT(parsed.error(), StartsWith("invalid manifest JSON: ")) << c.text;
    EXPECT_THAT(parsed.error(), HasSubstr(c.message)) << c.text;
  }
  // Keys the envelope does not know are ignored.
  EXPECT_TRUE(parse_catalog<LlmModel>(R"({"schema_version": 1, "models": [], "x": 1})"));
}

// Two kinds of fault are told apart. A value that cannot be read into its field at all, such as
// accuracy 300, 9.5 or -1, refuses the whole file; a value that reads well but breaks a rule, such
// as accuracy 11, costs only its own entry.
TEST(ParseCatalog, AValueOfTheWrongTypeOrRangeRefusesTheFileWhileARuleBreachDropsTheEntry) {
  struct Case {
    std::string key;
    json::Value value;
    // true: the file is refused; false: only this entry is dropped.
    bool refused;
  };
  const Case cases[] = {
      {"accuracy", 11, false},
      {"speed", 11, false},
      {"accuracy", 300, true},
      {"accuracy", 9.5, true},
      {"accuracy", -1, true},
      {"size_bytes", -5, true},
      {"output_behavior", "speaks_klingon", true},
      {"capabilities", {{"decode_speed", 1}, {"term_hints", "unverified"}}, true},
      {"recommended", "yes", true},
      {"name", nullptr, true},
      {"quantization", "q4", false},
      {"license", "", false},
  };
  for (const auto& c : cases) {
    // The faulty entry is placed after a good one, so a dropped entry must leave exactly
    // "gigaam-v4-ru", and a refused file is seen to take the good entry down with it.
    auto bad = stt_entry("bad");
    bad[c.key] = c.value;
    const auto parsed = parse_catalog<SttModel>(catalog(2, {stt_entry(), bad}));
    if (c.refused) {
      ASSERT_FALSE(parsed.has_value()) << c.key << "=" << c.value.dump();
      EXPECT_THAT(parsed.error(), StartsWith("invalid manifest JSON: ")) << c.key;
    } else {
      EXPECT_THAT(ids(parsed), ElementsAre("gigaam-v4-ru")) << c.key << "=" << c.value.dump();
    }
  }
  // An optional key given as null is simply absent.
  auto with_nulls = stt_entry();
  // Null is accepted for these keys because they are optional; the required key "name" refuses the
  // file when it is null, as the table above shows.
  with_nulls["accuracy"] = nullptr;
  with_nulls["output_behavior"] = nullptr;
  with_nulls["term_hints_boost"] = nullptr;
  const auto parsed = parse_catalog<SttModel>(catalog(2, {with_nulls}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->front().accuracy, std::nullopt);
  EXPECT_EQ(parsed->front().term_hints_boost, std::nullopt);
}

// None of these faults refuses the file. The parse must succeed each time, and the list size of 1
// or 0 tells whether the entry was kept.
TEST(ParseCatalog, AddressAndDigestFaultsDropTheEntry) {
  struct Case {
    std::string key;
    std::string value;
    bool kept;
  };
  // A path that satisfies the speech rules. It is shared by the cases that vary only the scheme,
  // the host, the port, the user part or what follows the path.
  const std::string path = "/parlix-models/gguf/m.gguf";
  // A digest is exactly 64 lowercase hex digits, so 63, 65, capitals and "g" all fail. In an
  // address the scheme and host are compared without regard to case, and the port, user part,
  // query and fragment do not count against it. The file extension is case-sensitive, and the
  // speech file must sit in a suitable folder: "catalog/m.gguf" and a bare "gguf.gguf" are both
  // dropped.
  const Case cases[] = {
      {"sha256", std::string(64, 'A'), false},
      {"sha256", std::string(63, 'a'), false},
      {"sha256", std::string(65, 'a'), false},
      {"sha256", std::string(63, 'a') + "g", false},
      {"url", "http://objectstore.parlix.test" + path, false},
      {"url", "https://objectstore.parlix.example" + path, false},
      {"url", "https://objectstore.parlix.test/parlix-models/gguf/m.GGUF", false},
      {"url", "https://objectstore.parlix.test/parlix-models/catalog/m.gguf", false},
      {"url", "https://objectstore.parlix.test/parlix-models/gguf.gguf", false},
      {"url", "objectstore.parlix.test" + path, false},
      {"url", "https://objectstore.parlix.test" + path + "?v=2#top", true},
      {"url", "HTTPS://ObjectStore.Parlix.Test:8443" + path, true},
      {"url", "https://user@objectstore.parlix.test" + path, true},
      {"id", "", false},
      {"id", "../m", false},
  };
  for (const auto& c : cases) {
    auto entry = stt_entry();
    entry[c.key] = c.value;
    const auto parsed = parse_catalog<SttModel>(catalog(2, {entry}));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->size(), c.kept ? 1u : 0u) << c.key << "=" << c.value;
  }
  // The speech path rule is the speech kind's own: a language model may live elsewhere.
  auto llm = llm_entry();
  // The same "catalog" folder that costs a speech entry its place is accepted here.
  llm["url"] = kHost + "/parlix-models/catalog/x.gguf";
  EXPECT_THAT(ids(parse_catalog<LlmModel>(catalog(1, {llm}))), ElementsAre("qwen3-4b"));
  // A null digest drops the language entry but does not refuse the file; ids() would report a
  // failure if it did.
  llm["sha256"] = nullptr;
  EXPECT_THAT(ids(parse_catalog<LlmModel>(catalog(1, {llm}))), IsEmpty());
}

TEST(ParseCatalog, TheSizeInMibMustBeTheByteCountToOneDecimal) {
  struct Case {
    // Both sizes are JSON values so that the table can hold the integer 50, the decimal 50.0 and
    // null as separate inputs.
    json::Value size_mb;
    json::Value size_bytes;
    bool kept;
  };
  // One MiB is 1048576 bytes. 52428800 bytes are exactly 50.0 MiB, so 50 and 50.0 hold while 50.05
  // and 50.1 do not; 1500000000 bytes are about 1430.51 MiB, which rounds to 1430.5 and not to
  // 1430.6. A null byte count drops the entry without refusing the file.
  const Case cases[] = {
      {50, 52428800, true},
      {50.0, 52428800, true},
      {50.05, 52428800, false},
      {50.1, 52428800, false},
      {1430.5, 1500000000, true},
      {1430.6, 1500000000, false},
      // Rounds to 0.0 MiB: the size must be above zero, so it can never hold.
      {0.0, 1000, false},
      {0.1, 1000, false},
      {50, nullptr, false},
  };
  for (const auto& c : cases) {
    auto entry = stt_entry();
    entry["size_mb"] = c.size_mb;
    entry["size_bytes"] = c.size_bytes;
    const auto parsed = parse_catalog<SttModel>(catalog(2, {entry}));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->size(), c.kept ? 1u : 0u) << c.size_mb.dump() << " " << c.size_bytes.dump();
  }
}

TEST(ParseCatalog, SupportedTermHintsNeedANumericBoostFromOneToTen) {
  struct Case {
    std::string hints;
    // No value leaves the boost key of the fixture entry untouched.
    std::optional<json::Value> boost;
    bool kept;
  };
  // The boost is judged only when the hints are "supported": the text "3" is harmless beside
  // "unsupported" but drops a "supported" entry. Both ends of the range, 1 and 10, are included.
  // An unknown word such as "maybe" also costs just the entry, not the file.
  const Case cases[] = {
      {"unverified", std::nullopt, true},
      {"unsupported", "3", true},
      {"supported", 1, true},
      {"supported", 10, true},
      {"supported", 2.5, true},
      {"supported", 0.5, false},
      {"supported", 10.5, false},
      {"supported", "3", false},
      {"supported", std::nullopt, false},
      {"maybe", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto entry = stt_entry();
    entry["capabilities"]["term_hints"] = c.hints;
    if (c.boost) entry["term_hints_boost"] = *c.boost;
    const auto parsed = parse_catalog<SttModel>(catalog(2, {entry}));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->size(), c.kept ? 1u : 0u)
        << c.hints << " " << (c.boost ? c.boost->dump() : "absent");
  }
  // Three ways to lack the decoding speed: the key alone is gone, the capabilities object is
  // empty, or the object itself is missing. Each drops its entry while the file is still accepted.
  auto no_speed = stt_entry();
  no_speed["capabilities"].erase("decode_speed");
  auto empty = stt_entry();
  empty["capabilities"] = json::Value::object();
  auto missing = stt_entry();
  missing.erase("capabilities");
  EXPECT_THAT(ids(parse_catalog<SttModel>(catalog(2, {no_speed, empty, missing}))), IsEmpty());
}

TEST(ParseCatalog, ALegacyIdIsClaimedByTheFirstKeptEntryOnly) {
  auto first = stt_entry("first");
  first["replaces"] = {"gigaam-v3-ru"};
  auto invalid = stt_entry("invalid");
  invalid["replaces"] = {"whisper-turbo"};
  // A readable text that breaks the digest rule, so this entry is dropped and its claim must not
  // count.
  invalid["sha256"] = "short";
  auto second = stt_entry("second");
  second["replaces"] = {"whisper-turbo", "gigaam-v3-ru"};
  auto third = stt_entry("third");
  third["replaces"] = {"whisper-turbo"};
  auto twice = stt_entry("twice");
  // Naming the same legacy id twice within one entry drops that entry, although nobody else claims
  // the id.
  twice["replaces"] = {"gigaam-v3-int8", "gigaam-v3-int8"};
  auto unknown = stt_entry("unknown");
  // Legacy ids are matched with their case, so this spelling is unknown and the entry is dropped.
  unknown["replaces"] = {"GigaAM-v3-ru"};
  auto none = stt_entry("none");
  // An empty list claims nothing and is allowed.
  none["replaces"] = json::Value::array();
  // The invalid entry claims nothing, so "third" may still take "whisper-turbo"; "second"
  // loses whole because "gigaam-v3-ru" is taken.
  EXPECT_THAT(ids(parse_catalog<SttModel>(
                  catalog(2, {first, invalid, second, third, twice, unknown, none}))),
              ElementsAre("first", "third", "none"));
  // Two valid entries with one id are both kept.
  EXPECT_THAT(ids(parse_catalog<SttModel>(catalog(2, {stt_entry("a"), stt_entry("a")}))),
              ElementsAre("a", "a"));
}

// Letters, digits, "-", "_" and "." are accepted in ids. Dots are refused only when the whole id
// is "." or "..", so "..." and "a..b" pass.
TEST(ModelIds, OnlyPlainAsciiNamesThatAreNoDirectoryStepsAreSafe) {
  struct Case {
    std::string id;
    bool safe;
  };
  // The NUL case gives its length of 3 explicitly; built from the bare literal, the string would
  // end at the NUL and become "a", which is a valid id.
  const Case cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {"a..b", true},
      {"gigaam-v3_ru.1", true},
      {"-_.", true},
      {"a/b", false},
      {"a b", false},
      {"модель", false},
      {"a\\b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"ABC-123", true},
  };
  // The id is quoted in the failure text so that an empty id or one with control characters can
  // still be recognised.
  for (const auto& c : cases) EXPECT_EQ(is_safe_model_id(c.id), c.safe) << json::debug_quoted(c.id);
}

// The same address is refused before the setting names its host and accepted afterwards. Its port
// 5000 differs from the setting's 4443, which shows that only the host is compared.
TEST(ModelUrls, TheHostComesFromTheObjectStorageSetting) {
  const std::string url = "https://127.0.0.1:5000/parlix-models/gguf/m.gguf";
  EXPECT_FALSE(is_allowed_model_url(url, ".gguf"));
  // The setting holds the endpoint and an optional CA file; the address check needs only the
  // first.
  set_object_storage({"https://127.0.0.1:4443", std::nullopt});
  EXPECT_TRUE(is_allowed_model_url(url, ".gguf"));
  EXPECT_FALSE(is_allowed_model_url(url, ".bin"));
  EXPECT_FALSE(is_allowed_model_url("https://127.0.0.2/parlix-models/gguf/m.gguf", ".gguf"));
  EXPECT_EQ(object_storage_host(), "127.0.0.1");
}

// Trailing separators and a final "." are skipped before the name is taken. A path that ends in
// "..", has no component at all, or ends in bytes that are not valid UTF-8 gives no name.
TEST(ModelPaths, TheLastComponentIsReadWithoutTrailingSeparators) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/models/stt/gigaam-v3-ru", "gigaam-v3-ru"},
      {"/models/stt/gigaam-v3-ru/", "gigaam-v3-ru"},
      {"/models/stt/gigaam-v3-ru//.", "gigaam-v3-ru"},
      {"gigaam-v3-ru", "gigaam-v3-ru"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/models/..", std::nullopt},
      {"/models/\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
}

}  // namespace manifest_test
}  // namespace parlix::models_manifest
