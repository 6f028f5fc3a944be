/*
 * Turns one piece of a history entry into text and puts it on a clipboard. The target's kind and
 * id select the text first, and only a text that exists reaches the clipboard, so a failed lookup
 * leaves the clipboard as it was. Both failures come back as error strings: a missing text through
 * `entry_not_found`, a refused write as a structured "history.io" error. The overload without a
 * clipboard argument differs only in supplying the shell clipboard.
 */
#include "history_commands/copy.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "adapters/adapters.hpp"
#include "error.hpp"
#include "history_commands/owner_call.hpp"

namespace parlix::history_commands {

namespace {

std::string_view code_or_dash(const std::optional<std::string>& code) {
  return code ? std::string_view(*code) : std::string_view("-");
}

// Ids are compared exactly, case included, and the first match wins. The pointer refers into
// `rows`, so it is good only while that vector lives unchanged.
template <class Row>
const Row* row_with_id(const std::vector<Row>& rows, std::string_view id) {
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == id; });
  return it == rows.end() ? nullptr : &*it;
}

// An empty optional covers both a row that is not there and a row whose text is absent, so the
// caller reports them alike. An empty string is still a present text.
std::optional<std::string> chosen_text(const history::HistoryEntry& entry,
                                       const CopyTarget& target) {
  switch (target.kind) {
    case CopyTarget::Kind::Recognition:
      if (const auto* r = row_with_id(entry.recognitions, target.id)) return r->text;
      return std::nullopt;
    case CopyTarget::Kind::RawRecognition:
      if (const auto* r = row_with_id(entry.recognitions, target.id)) return r->rawText;
      return std::nullopt;
    case CopyTarget::Kind::Run:
      if (const auto* r = row_with_id(entry.runs, target.id)) return r->result;
      return std::nullopt;
    case CopyTarget::Kind::Diagnostics:
      return diagnostics_text(entry);
  }
  // Reached only by a kind that no case handles, which then ends as not found.
  return std::nullopt;
}

}  // namespace

std::string diagnostics_text(const history::HistoryEntry& entry) {
  // `json_text` gives the status without quotes, so the format strings add them.
  std::string out =
      fmt::format("entry {}\nstatus \"{}\"\nduration_ms {}\napp_version {}\n", entry.id.text(),
                  history::json_text(entry.live.status), entry.durationMs, entry.appVersion);
  for (const auto& r : entry.recognitions) {
    out += fmt::format("recognition {} status=\"{}\" model={} code={} stt_ms={}\n", r.id,
                       history::json_text(r.status), r.params.modelId, code_or_dash(r.errorCode),
                       r.metrics.sttMs);
  }
  for (const auto& run : entry.runs) {
    out += fmt::format("run {}\n scenario={} status=\"{}\" code={}\n attempts={}\n", run.id,
                       run.scenario.id, history::json_text(run.status), code_or_dash(run.errorCode),
                       run.attempts);
  }
  return out;
}

std::expected<void, std::string> copy_entry_to_clipboard(const history::HistoryEntry& entry,
                                                         const CopyTarget& target) {
  // Lives on this stack frame until the call below has finished with it.
  const adapters::ShellClipboard clipboard;
  return copy_entry_to_clipboard(entry, target, clipboard);
}

std::expected<void, std::string> copy_entry_to_clipboard(const history::HistoryEntry& entry,
                                                         const CopyTarget& target,
                                                         const adapters::ClipboardLike& clipboard) {
  const auto text = chosen_text(entry, target);
  if (!text) return std::unexpected(entry_not_found());
  if (auto written = clipboard.write_text(*text); !written) {
    return std::unexpected(error::err_structured(
        "history.io", fmt::format("Clipboard write failed: {}", written.error().display())));
  }
  return {};
}

}  // namespace parlix::history_commands
