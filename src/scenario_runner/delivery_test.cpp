/*
 * Checks how back-end answers turn into outcomes and how outcomes turn into reports, history
 * statuses, usage counts and warnings. Scripted back ends stand in for real delivery, so no
 * application, flow or clipboard is involved. The first two tests cover deliver_with_fallback and
 * the stop messages; the last one runs the outcome mappings over a table and then checks the
 * warning order.
 */
#include "scenario_runner/delivery.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scenario_runner/scenario_runner.hpp"
#include "support/log_capture.hpp"

namespace parlix::scenario_runner {
namespace delivery_test {

using text_delivery::DeliveryError;
using text_delivery::StopCause;

// A back end that answers as told and keeps what it was given.
class AnsweringDelivery final : public text_delivery::TextDelivery {
 public:
  explicit AnsweringDelivery(std::expected<void, DeliveryError> answer)
      : answer_(std::move(answer)) {}
  std::optional<text_delivery::UnavailableReason> unavailable() override { return std::nullopt; }
  std::expected<void, DeliveryError> deliver(std::string_view text) override {
    given.emplace_back(text);
    // Returns a copy, so the same answer can be given again on a further call.
    return answer_;
  }
  // Holds owned strings, because the views passed to deliver need not outlive the call.
  std::vector<std::string> given;

 private:
  std::expected<void, DeliveryError> answer_;
};

// Parses without throwing: a missing error gives a null value, and text that is not JSON gives a
// discarded one. The tests use the discarded value to recognise plain-text errors.
nlohmann::json parsed(const std::optional<std::string>& error) {
  return error ? nlohmann::json::parse(*error, nullptr, false) : nlohmann::json();
}

// The first back end refuses in each case, so the result depends on the second one's answer alone.
TEST(DeliverWithFallback, TheSecondBackEndsAnswerBecomesWhatTheUserIsTold) {
  struct Case {
    std::string name;
    // An empty initializer here is the expected's success state, not an error.
    std::expected<void, DeliveryError> second;
    std::string outcome;
    // The code of the report's error; "" for a plain text, none without an error.
    std::optional<std::string> code;
    // Null means that the parameters are not compared, as in the cases whose error has none or is
    // plain text.
    nlohmann::json params;
  };
  // The stops are chosen around two boundaries: nothing typed against something typed, and part of
  // the text against all of it. User stops at 0, 3 and 10 of 10 give a failure, a stop with a
  // total and a stop with an empty total.
  const std::vector<Case> cases = {
      {"success", {}, "paste_dispatched", std::nullopt, {}},
      {"unsupported",
       std::unexpected(DeliveryError{text_delivery::Unsupported{}}),
       "failed",
       "",
       {}},
      {"failed",
       std::unexpected(DeliveryError{text_delivery::Failed{"no paste"}}),
       "failed",
       "",
       {}},
      {"user stop after 3 of 10",
       std::unexpected(DeliveryError{text_delivery::Stopped{3, 10, StopCause::user()}}),
       "typing_stopped",
       "output.typing_stopped",
       {{"typed", "3"}, {"total", "10"}}},
      {"user stop after all 10",
       std::unexpected(DeliveryError{text_delivery::Stopped{10, 10, StopCause::user()}}),
       "typing_stopped",
       "output.typing_stopped",
       {{"typed", "10"}, {"total", ""}}},
      {"dismissed before the first",
       std::unexpected(DeliveryError{text_delivery::Stopped{0, 10, StopCause::dismissed()}}),
       "typing_stopped",
       "output.typing_stopped",
       {{"typed", "0"}, {"total", "10"}}},
      {"user stop before the first",
       std::unexpected(DeliveryError{text_delivery::Stopped{0, 10, StopCause::user()}}),
       "failed",
       "output.typing_cancelled",
       {}},
      {"secure input before the first",
       std::unexpected(DeliveryError{text_delivery::Stopped{0, 4, StopCause::secure_input()}}),
       "failed",
       "output.typing_secure_input",
       {}},
      {"secure input after some",
       std::unexpected(DeliveryError{text_delivery::Stopped{2, 4, StopCause::secure_input()}}),
       "typing_stopped",
       "output.typing_stopped_secure_input",
       {{"typed", "2"}, {"total", "4"}}},
      {"failure before the first",
       std::unexpected(DeliveryError{text_delivery::Stopped{0, 4, StopCause::failed("x gone")}}),
       "failed",
       "output.typing_failed",
       {{"detail", "x gone"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Info is the level at which the fallback line is logged; capturing from a higher level would
    // miss it.
    parlix::testing::LogCapture logs(std::string(LOG_TARGET), logging::Level::Info);
    AnsweringDelivery first(std::unexpected(DeliveryError{text_delivery::Unsupported{}}));
    AnsweringDelivery second(c.second);
    const InsertOutcome outcome =
        deliver_with_fallback(first, second, "привет", {InsertOutcome::PasteDispatched{}});
    // Both back ends must receive the full text, once each: the second starts from the beginning,
    // not from where the first gave up.
    EXPECT_EQ(first.given, std::vector<std::string>{"привет"});
    EXPECT_EQ(second.given, std::vector<std::string>{"привет"});
    EXPECT_TRUE(
        logs.has("insert_text: AX delivery unavailable (Unsupported), falling back to paste"));
    const auto report = outcome.report();
    EXPECT_EQ(report.outcome, c.outcome);
    // A success ends here. The checks below need an error and dereference it.
    if (!c.code) {
      EXPECT_EQ(report.error, std::nullopt);
      continue;
    }
    ASSERT_TRUE(report.error);
    const nlohmann::json error = parsed(report.error);
    // An empty code stands for a plain message, so failing to parse is the expected result. The
    // raw text is printed if it parses after all.
    if (c.code->empty()) {
      EXPECT_TRUE(error.is_discarded()) << *report.error;
      continue;
    }
    EXPECT_EQ(error.value("code", ""), *c.code);
    if (!c.params.is_null()) {
      EXPECT_EQ(error.at("params"), c.params);
    }
  }
}

// With everything typed, the message drops the "of total" part: 3 of 10 names both numbers, 10 of
// 10 names only the one.
TEST(DeliverWithFallback, AStopMessageCountsWhatWasTyped) {
  const InsertOutcome part{InsertOutcome::TypingStopped{StopCause::user(), 3, 10}};
  const InsertOutcome whole{InsertOutcome::TypingStopped{StopCause::user(), 10, 10}};
  EXPECT_EQ(parsed(part.report().error).at("fallback"), "Остановлено: напечатано 3 из 10");
  EXPECT_EQ(parsed(whole.report().error).at("fallback"), "Остановлено: напечатано 10 символов");
}

// Compares what the history and the statistics make of the same outcome. They differ on purpose in
// places: typed text keeps its own status but is counted as dispatched, and a dismissed stop keeps
// the stopped status but is counted as cancelled.
TEST(InsertOutcomeRecords, StatusUsageAndWarningFollowTheOutcome) {
  using history::RunStatus;
  using Usage = scenario_usage_stats::ScenarioUsageOutcome;
  struct Case {
    InsertOutcome outcome;
    // Empty for a failed delivery, which has no run status of its own.
    std::optional<RunStatus> status;
    std::optional<std::string> code;
    Usage usage;
  };
  const std::vector<Case> cases = {
      {{InsertOutcome::Inserted{}}, RunStatus::Inserted, std::nullopt, Usage::Inserted},
      {{InsertOutcome::PasteDispatched{}}, RunStatus::Dispatched, std::nullopt, Usage::Dispatched},
      {{InsertOutcome::Typed{}}, RunStatus::Typed, std::nullopt, Usage::Dispatched},
      {{InsertOutcome::TypingStopped{StopCause::dismissed(), 1, 2}},
       RunStatus::TypingStopped,
       std::nullopt,
       Usage::Cancelled},
      {{InsertOutcome::TypingStopped{StopCause::failed("x"), 1, 2}},
       RunStatus::TypingStopped,
       "output.typing_stopped",
       Usage::Failed},
      {{InsertOutcome::ClipboardFallback{false}},
       RunStatus::ClipboardFallback,
       std::nullopt,
       Usage::ClipboardFallback},
      {{InsertOutcome::Failed{"x"}}, std::nullopt, std::nullopt, Usage::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome.report().outcome);
    const auto status = insert_run_status(c.outcome);
    // Presence is compared first, so a status missing on one side fails here and the guarded block
    // below never dereferences an empty optional.
    EXPECT_EQ(status.has_value(), c.status.has_value());
    if (status && c.status) {
      EXPECT_EQ(status->status, *c.status);
      EXPECT_EQ(status->error_code, c.code);
    }
    EXPECT_EQ(insert_outcome_usage(c.outcome), c.usage);
  }
  // The flags are dropped one at a time from the front, which shows the precedence and not merely
  // that each flag has a name.
  EXPECT_EQ(delivery_warning(true, true, true), "capture_interrupted");
  EXPECT_EQ(delivery_warning(false, true, true), "llm_unprocessed");
  EXPECT_EQ(delivery_warning(false, false, true), "llm_guard_warned");
  EXPECT_EQ(delivery_warning(false, false, false), std::nullopt);
  // The table holds the clipboard fallback with false; this covers the secure-input side and its
  // code.
  EXPECT_EQ(parsed(InsertOutcome{InsertOutcome::ClipboardFallback{true}}.report().error)
                .value("code", ""),
            "output.secure_input_active");
}

}  // namespace delivery_test
}  // namespace parlix::scenario_runner
