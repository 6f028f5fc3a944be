/*
 * Checks the text of a dictation failure report and the two commands that produce it. The text
 * tests feed raw JSON through parsing, reading and formatting in one go, so a row ties input
 * directly to the six lines or to the refusal. The fixture test builds the report from a headless
 * app instead, then copies it to a fake clipboard that can be told to refuse.
 */
#include "commands/error_report.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "adapters/adapters.hpp"
#include "adapters/testing/doubles.hpp"
#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "platform/shell/headless.hpp"

namespace parlix::commands::error_report {
namespace error_report_test {

// The prefix names the stage that refused: "parse: " for malformed JSON, "read: " for JSON that is
// not a report. The version is fixed here so that the expected texts do not change with the
// package.
std::string format_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "parse: " + value.error().message;
  auto report = read_error_report(*value);
  if (!report) return "read: " + report.error().message;
  return format_error_report(*report, "1.55.0");
}

TEST(ErrorReportText, SixLinesFromWhatTheBarSent) {
  struct Case {
    std::string_view json;
    std::string_view text;
  };
  // The step adds one to the zero-based index, so index 1 of 2 reads "2/2". The last row holds the
  // largest 32-bit index: it must read 4294967296, where a 32-bit sum would wrap to 0.
  const Case cases[] = {
      // Only the required keys.
      {R"({"retryable":false,"processorCount":0})",
       "Parlix 1.55.0\ncode: unknown\nretryable: false\nscenario: unknown\nkind: unknown\n"
       "step: -/0"},
      // Null reads as absent; unknown keys are skipped.
      {R"({"errorCode":null,"retryable":false,"processorCount":0,"extra":[1]})",
       "Parlix 1.55.0\ncode: unknown\nretryable: false\nscenario: unknown\nkind: unknown\n"
       "step: -/0"},
      // Only absence is replaced: an empty code stays empty.
      {R"({"errorCode":"","retryable":true,"scenarioId":"s1","processorCount":2})",
       "Parlix 1.55.0\ncode: \nretryable: true\nscenario: s1\nkind: unknown\nstep: -/2"},
      // The second of two steps, counted from one.
      {R"({"errorCode":"llm.timeout","retryable":true,"scenarioId":"s1","scenarioKind":"llm",)"
       R"("processorIndex":1,"processorCount":2})",
       "Parlix 1.55.0\ncode: llm.timeout\nretryable: true\nscenario: s1\nkind: llm\nstep: 2/2"},
      // The array form, in the order of the record.
      {R"(["stt.failed",false,null,"voice",0,1])",
       "Parlix 1.55.0\ncode: stt.failed\nretryable: false\nscenario: unknown\nkind: voice\n"
       "step: 1/1"},
      {R"({"processorIndex":4294967295,"retryable":false,"processorCount":4294967295})",
       "Parlix 1.55.0\ncode: unknown\nretryable: false\nscenario: unknown\nkind: unknown\n"
       "step: 4294967296/4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json(c.json), c.text) << c.json;
}

// Missing fields are compared in full because the message must name the key. The other refusals
// pin only the start of the message and leave the rest of the wording free.
TEST(ErrorReportText, UnreadableReportsAreRefused) {
  EXPECT_EQ(format_json(R"({"retryable":false})"), "read: missing field `processorCount`");
  EXPECT_EQ(format_json(R"({"processorCount":1})"), "read: missing field `retryable`");
  EXPECT_TRUE(
      format_json(R"({"retryable":"no","processorCount":1})").starts_with("read: invalid type"));
  EXPECT_TRUE(
      format_json(R"({"retryable":false,"processorCount":-1})").starts_with("read: invalid"));
  EXPECT_TRUE(format_json(R"(["x",false,null,null,null])").starts_with("read: invalid length 5"));
  // The repeated key is refused by the strict parse itself, before there is a value to read a
  // report from.
  auto twice = json::parse_strict(R"({"retryable":false,"retryable":true,"processorCount":0})");
  EXPECT_FALSE(twice.has_value());
}

class ErrorReportCommands : public ::testing::Test {
 protected:
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_ = *app_context::build_app_context(assets_);
  app_state::AppState state_;
  shell::HeadlessApp app_{context_, state_};
};

TEST_F(ErrorReportCommands, TheRunningVersionAndTheClipboardsRefusal) {
  ErrorReport report;
  report.errorCode = "llm.timeout";
  // Taken from the context rather than written out, so a new package version does not break the
  // test.
  const std::string version = app_context::to_string(context_.package_info.version);
  const std::string text = build_error_report(app_, report);
  EXPECT_TRUE(text.starts_with("Parlix " + version + "\ncode: llm.timeout\n")) << text;

  // Starts with other text, so the equality below shows that the copy replaced it.
  adapters::testing::FakeClipboard clipboard("before");
  ASSERT_TRUE(copy_error_report(app_, report, clipboard));
  EXPECT_EQ(clipboard.text(), text);
  clipboard.fail_writes(adapters::ClipboardError::unavailable("no display"));
  EXPECT_EQ(copy_error_report(app_, report, clipboard).error(),
            "Не удалось скопировать отчёт: clipboard unavailable: no display");
}

}  // namespace error_report_test
}  // namespace parlix::commands::error_report
