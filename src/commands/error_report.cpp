/*
 * Turns a failure description received as JSON into a short plain-text report and puts it on the
 * clipboard. The reader yields an ErrorReport, the formatter lays it out under the application
 * version, and the copy functions write the result and turn a clipboard failure into a message for
 * the user.
 */
#include "commands/error_report.hpp"

#include <fmt/format.h>

#include "adapters/adapters.hpp"
#include "settings_store/store.hpp"

namespace parlix::commands::error_report {

json::Result<ErrorReport> read_error_report(const json::Value& v) {
  using R = ErrorReport;
  // Built on the first call and reused afterwards. Only `retryable` and `processorCount` are
  // marked as required.
  static const json::Fields<R> fields{"struct ErrorReport",
                                      {
                                          {"errorCode", &R::errorCode},
                                          {json::required("retryable"), &R::retryable},
                                          {"scenarioId", &R::scenarioId},
                                          {"scenarioKind", &R::scenarioKind},
                                          {"processorIndex", &R::processorIndex},
                                          {json::required("processorCount"), &R::processorCount},
                                      }};
  return fields.read(v);
}

std::string format_error_report(const ErrorReport& report, std::string_view version) {
  // The view points into the report's own string, so it must not outlive the report; here it is
  // used up by the format call below.
  const auto or_unknown = [](const std::optional<std::string>& text) -> std::string_view {
    return text ? std::string_view(*text) : std::string_view("unknown");
  };
  // The bar counts steps from one; only a missing index shows as "-".
  const std::string step = report.processorIndex
                               ? fmt::format("{}", std::uint64_t{*report.processorIndex} + 1)
                               : std::string("-");
  // Index 0 of 3 gives "step: 1/3", and no index gives "step: -/3". The index is widened to 64
  // bits before the addition, so the top value of a narrower type does not wrap to 0.
  return fmt::format("Parlix {}\ncode: {}\nretryable: {}\nscenario: {}\nkind: {}\nstep: {}/{}",
                     version, or_unknown(report.errorCode), report.retryable ? "true" : "false",
                     or_unknown(report.scenarioId), or_unknown(report.scenarioKind), step,
                     report.processorCount);
}

std::string build_error_report(shell::App& app, const ErrorReport& report) {
  return format_error_report(report, store::app_version(app));
}

// Taking the clipboard as a parameter lets a caller substitute its own; the overload below
// supplies the shell's.
std::expected<void, std::string> copy_error_report(shell::App& app, const ErrorReport& report,
                                                   const adapters::ClipboardLike& clipboard) {
  if (auto written = clipboard.write_text(build_error_report(app, report)); !written) {
    return std::unexpected("Не удалось скопировать отчёт: " + written.error().display());
  }
  return {};
}

std::expected<void, std::string> copy_error_report(shell::App& app, const ErrorReport& report) {
  return copy_error_report(app, report, adapters::ShellClipboard{});
}

}  // namespace parlix::commands::error_report
