#pragma once

// The plain-text report of a failed dictation that the record bar shows and copies for
// support: six fixed lines with the running version.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace parlix::adapters {
class ClipboardLike;
}  // namespace parlix::adapters

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::commands::error_report {

// What the record bar knows of the failure.
struct ErrorReport {
  std::optional<std::string> errorCode;
  bool retryable = false;
  std::optional<std::string> scenarioId;
  std::optional<std::string> scenarioKind;
  // Zero-based index of the language-model step that failed.
  std::optional<std::uint32_t> processorIndex;
  std::uint32_t processorCount = 0;
};

// The object (unknown keys skipped, a key given twice refused) or the array of six values;
// `retryable` and `processorCount` are required, null reads as absent for the others.
json::Result<ErrorReport> read_error_report(const json::Value& v);

// "Parlix <version>", "code: …", "retryable: …", "scenario: …", "kind: …", "step: N/M" joined
// by line feeds, nothing after the last; absent texts read "unknown", an absent step "-".
std::string format_error_report(const ErrorReport& report, std::string_view version);

// "build_error_report": the text with the running package's version.
std::string build_error_report(shell::App& app, const ErrorReport& report);

// "copy_error_report": the same text onto the clipboard; a refusal answers
// "Не удалось скопировать отчёт: " and the clipboard's error.
std::expected<void, std::string> copy_error_report(shell::App& app, const ErrorReport& report);
std::expected<void, std::string> copy_error_report(shell::App& app, const ErrorReport& report,
                                                   const adapters::ClipboardLike& clipboard);

}  // namespace parlix::commands::error_report
