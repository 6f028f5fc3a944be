/*
 * Runs the call log through its public functions: first the JSON form of single records, then the
 * log itself on files in temporary directories. Most log tests prepare a file, call init, add
 * records, and compare the list in memory with what the file then holds. The log belongs to the
 * process and no test resets it, so a check made before init needs a process in which no earlier
 * test has loaded one. Timestamps serve as record identities, which turns order and trimming into
 * comparisons of plain numbers.
 */
#include "llm_stats/llm_stats.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::llm_stats {
namespace llm_stats_test {

using parlix::testing::read_file;
using parlix::testing::TempDir;
using parlix::testing::write_file;

// Only the timestamp and the outcome vary, so two calls with the same arguments compare equal. A
// success carries token counts and no error tag, a failure the reverse, so each kind leaves other
// optional fields empty.
LlmCallRecord call_record(std::int64_t timestamp, bool success = true) {
  LlmCallRecord r;
  r.timestamp = timestamp;
  r.providerId = "cloud";
  r.providerName = "Cloud";
  r.model = "m1";
  r.scenarioId = "fix-grammar";
  r.scenarioTitle = "Исправить";
  if (success) {
    r.promptTokens = 12;
    r.completionTokens = 3;
  } else {
    r.errorTag = "5xx";
  }
  r.durationMs = 40;
  r.success = success;
  return r;
}

// Keeps the order of the list, so one comparison checks both which records are present and how
// they are sorted.
std::vector<std::int64_t> stamps(const std::vector<LlmCallRecord>& records) {
  std::vector<std::int64_t> out;
  for (const auto& r : records) out.push_back(r.timestamp);
  return out;
}

TEST(LlmCallRecordJson, EveryKeyIsWrittenInOrderAndAbsentValuesAsNull) {
  EXPECT_EQ(json::dump_compact(to_json(call_record(7, false))).value(),
            R"({"timestamp":7,"providerId":"cloud","providerName":"Cloud","model":"m1",)"
            R"("scenarioId":"fix-grammar","scenarioTitle":"Исправить","promptTokens":null,)"
            R"("completionTokens":null,"durationMs":40,"success":false,"errorTag":"5xx"})");
  // The round trip uses a successful record, whose null is the error tag; the failed one above has
  // null token counts. Together they show each of these three fields both filled and absent.
  const auto text = json::dump_compact(to_json(call_record(8))).value();
  EXPECT_EQ(read_llm_call_record(json::parse(text).value()).value(), call_record(8));
}

TEST(LlmCallRecordJson, ReadsOptionalKeysAsNullAndRefusesBadRecords) {
  const std::string head = R"({"timestamp":1,"providerId":"p","providerName":"P",)";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Each text completes the shared head. The token count 5000000000 is a valid JSON number but
  // exceeds 4294967295, the largest 32-bit unsigned value, so it must be refused and not wrapped.
  for (const auto& c : {
           Case{head + R"("model":"m","durationMs":2,"success":true})", ""},
           Case{head + R"("model":"m","durationMs":2,"success":true,"foo":[1]})", ""},
           Case{head + R"("durationMs":2,"success":true})", "missing field `model`"},
           Case{head + R"("model":"m","model":"n","durationMs":2,"success":true})",
                "duplicate field `model`"},
           Case{head + R"("model":"m","durationMs":2,"success":true,"promptTokens":5000000000})",
                "u32"},
           Case{"[1]", "struct LlmCallRecord"},
       }) {
    // Wrapped in an array because parse_records reads the content of a whole file; a single bad
    // element must fail all of it.
    const auto read = parse_records("[" + c.text + "]");
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
      ASSERT_EQ(read->size(), 1u);
      EXPECT_EQ((*read)[0].scenarioId, std::nullopt);
      EXPECT_EQ((*read)[0].errorTag, std::nullopt);
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      // Only a fragment is compared, so the message may carry more around it.
      EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    }
  }
}

TEST(LlmCallLog, RecordsBeforeTheLogIsLoadedAreDropped) {
  TempDir dir;
  // Holds only while no init has run in this process; after one, the record would be kept.
  record_call(call_record(1));
  EXPECT_TRUE(get_records().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / FILE_NAME));
}

TEST(LlmCallLog, TheThousandAndFirstCallPushesOutTheOldest) {
  TempDir dir;
  std::vector<LlmCallRecord> stored;
  // Timestamps 0 to 999 fill the log exactly to its limit, so loading trims nothing and the next
  // record must push out timestamp 0, leaving 1 in front.
  for (int i = 0; i < 1000; ++i) stored.push_back(call_record(i));
  write_file(dir / FILE_NAME, json::dump_pretty(to_json(stored)).value());
  ASSERT_EQ(init(dir.path()), std::nullopt);

  record_call(call_record(1000, false));
  const auto records = get_records();
  ASSERT_EQ(records.size(), MAX_RECORDS);
  EXPECT_EQ(records.front().timestamp, 1);
  EXPECT_EQ(records.back(), call_record(1000, false));
  // Byte for byte what the pretty writer makes of the whole list.
  EXPECT_EQ(read_file(dir / FILE_NAME), json::dump_pretty(to_json(records)).value());
  // The snapshot reverses the stored order: 1000 comes first and 1 last, while get_records starts
  // with 1.
  const auto newest_first = get_llm_stats().records;
  ASSERT_EQ(newest_first.size(), MAX_RECORDS);
  EXPECT_EQ(newest_first.front().timestamp, 1000);
  EXPECT_EQ(newest_first.back().timestamp, 1);
}

TEST(LlmCallLog, ALongerFileLoadsWholeAndIsTrimmedAtTheNextCall) {
  TempDir dir;
  // Written by other means: more than the log ever writes.
  json::OrderedValue stored = json::OrderedValue::array();
  // Timestamps 0 to 1199. The record added below makes 1201, so the oldest 201 (0 to 200) go and
  // 201 becomes the first.
  for (int i = 0; i < 1200; ++i) stored.push_back(to_json(call_record(i)));
  write_file(dir / FILE_NAME, json::dump_pretty(stored).value());
  EXPECT_EQ(init(dir.path()), std::nullopt);
  EXPECT_EQ(get_llm_stats().records.size(), 1200u);

  record_call(call_record(5000, false));
  const auto records = get_records();
  ASSERT_EQ(records.size(), MAX_RECORDS);
  EXPECT_EQ(records.front().timestamp, 201);
  EXPECT_EQ(records.back(), call_record(5000, false));
  EXPECT_EQ(parse_records(read_file(dir / FILE_NAME)).value(), records);
}

TEST(LlmCallLog, AnEmptyLogAnswersAnEmptyList) {
  // Asked before init and again after loading a directory without a file: both give an empty
  // array, not null, and the missing file is not reported as corruption.
  EXPECT_EQ(json::dump_compact(to_json(get_llm_stats())).value(), R"({"records":[]})");
  TempDir dir;
  ASSERT_EQ(init(dir.path()), std::nullopt);
  EXPECT_EQ(json::dump_compact(to_json(get_llm_stats())).value(), R"({"records":[]})");
}

TEST(LlmCallLog, RecordsWrittenAfterARestartKeepTheEarlierOnes) {
  TempDir dir;
  EXPECT_EQ(init(dir.path()), std::nullopt);
  record_call(call_record(1));
  record_call(call_record(2, false));
  // The next run of the program loads the file again.
  EXPECT_EQ(init(dir.path()), std::nullopt);
  // Init replaces the list in memory, so 1 and 2 can precede this record only if they were read
  // back from the file.
  record_call(call_record(3));
  EXPECT_EQ(stamps(get_records()), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(stamps(parse_records(read_file(dir / FILE_NAME)).value()),
            (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(LlmCallLog, ADamagedFileIsMovedAsideAndTheLogStartsEmpty) {
  const std::string head = R"({"timestamp":1,"providerId":"p","providerName":"P",)";
  // Three kinds of damage: valid JSON that is not an array, a record without its model, and a
  // token count beyond 32 bits.
  for (const std::string& content :
       {std::string("{}"), "[" + head + R"("durationMs":2,"success":true}])",
        "[" + head + R"("model":"m","durationMs":2,"success":true,"promptTokens":5000000000}])"}) {
    // A new directory for each content, so no backup or log file of the previous round is present.
    TempDir dir;
    write_file(dir / FILE_NAME, content);
    const auto corruption = init(dir.path());
    ASSERT_TRUE(corruption.has_value()) << content;
    EXPECT_EQ(corruption->source, "llm_stats");
    // The backup must hold the damaged bytes unchanged, since the original path is overwritten
    // with an empty array.
    EXPECT_EQ(read_file(corruption->backup_path), content);
    EXPECT_TRUE(get_records().empty());
    EXPECT_EQ(read_file(dir / FILE_NAME), "[]") << "replaced by the empty log";
    record_call(call_record(9));
    EXPECT_EQ(stamps(parse_records(read_file(dir / FILE_NAME)).value()),
              std::vector<std::int64_t>{9});
  }
}

TEST(LlmCallLog, AFailedWriteIsLoggedAndTheRecordKeptInMemory) {
  parlix::testing::LogCapture logs("parlix_lib::llm_stats");
  TempDir dir;
  ASSERT_EQ(init(dir.path()), std::nullopt);
  // A directory where the temporary file goes fails the write, also as root.
  std::filesystem::create_directories(dir / "llm_stats.json.tmp" / "x");
  record_call(call_record(1));
  record_call(call_record(2));
  EXPECT_EQ(stamps(get_records()), (std::vector<std::int64_t>{1, 2}));
  // One message for each of the two calls: a failed write does not stop the next call from trying
  // again.
  EXPECT_EQ(logs.count("llm_stats: failed to persist: failed to write temporary file "), 2u);
  EXPECT_EQ(logs.count("(in-memory record kept only for this session)"), 2u);
  // The failure hits the temporary file, so the real file is not even created.
  EXPECT_FALSE(std::filesystem::exists(dir / FILE_NAME));

  // Once the way is free, the next write holds the records kept in memory.
  std::filesystem::remove_all(dir / "llm_stats.json.tmp");
  record_call(call_record(3));
  EXPECT_EQ(stamps(parse_records(read_file(dir / FILE_NAME)).value()),
            (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(LlmCallLog, AFileThatCouldNotBeReadIsNeverOverwritten) {
  parlix::testing::LogCapture logs("parlix_lib::llm_stats");
  TempDir dir;
  // Well-formed content, so the corruption reported below comes from the failing reader alone.
  const std::string earlier = json::dump_pretty(to_json(std::vector{call_record(1)})).value();
  write_file(dir / FILE_NAME, earlier);
  stats_file::detail::set_file_reader(
      [](const std::filesystem::path&) -> std::expected<std::string, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::io_error));
      });
  const auto corruption = init(dir.path());
  // Reset right after init, so the injected error covers that one read.
  stats_file::detail::set_file_reader(nullptr);
  ASSERT_TRUE(corruption.has_value());
  EXPECT_EQ(corruption->backup_path, "");

  record_call(call_record(2));
  EXPECT_EQ(stamps(get_records()), std::vector<std::int64_t>{2});
  // The new record exists in memory only; writing it would have replaced a file whose content was
  // never seen.
  EXPECT_EQ(read_file(dir / FILE_NAME), earlier);
  EXPECT_EQ(logs.count("llm_stats: failed to persist: "), 1u);
}

}  // namespace llm_stats_test
}  // namespace parlix::llm_stats
