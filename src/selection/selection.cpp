/*
 * Finds out what text the front application has selected and packs it with the application's
 * identity. prepare_flow_snapshot first runs its refusal checks, then asks the platform for the
 * front selection, and only without an answer there starts the clipboard probe. Each probe round
 * saves nothing new: it writes a sentinel, sends the copy shortcut, reads the clipboard and puts
 * back the one snapshot taken before the loop. Both successful paths end in
 * build_selection_snapshot, and failures leave as structured error texts.
 */
#include "selection/selection.hpp"

#include <fmt/format.h>

#include <chrono>

#include "error.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "runtime/wait.hpp"

namespace parlix::selection {
namespace {

// The waits alone add up to 3 * (35 + 90) + 2 * 75 = 525 ms when no attempt finds a selection,
// since the last attempt has no pause after it.
constexpr int kAttempts = 3;
constexpr auto kAfterSentinel = std::chrono::milliseconds(35);
constexpr auto kAfterCopy = std::chrono::milliseconds(90);
constexpr auto kBetweenAttempts = std::chrono::milliseconds(75);

std::uint64_t unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Returns a view into the caller's text, so it must not outlive that text. Text made only of line
// breaks becomes empty.
std::string_view without_trailing_breaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// True when the whole delay passed. A stopped probe finds no selection.
bool wait(std::chrono::milliseconds delay, const std::stop_token& stop) {
  return runtime::sleep_for(delay, stop);
}

std::string clipboard_text(const adapters::ClipboardError& error) { return error.display(); }

}  // namespace

flow::FlowSelectionSnapshot build_selection_snapshot(std::string text,
                                                     const adapters::PlatformLike& platform) {
  // The target is asked for here, after any probe has run, so the recorded application is the one
  // in front at that moment and not necessarily the one prepare_flow_snapshot checked at its
  // start.
  auto target = platform.get_frontmost_target();
  flow::FlowSelectionSnapshot snapshot;
  snapshot.text = std::move(text);
  snapshot.appBundleId = std::move(target.bundle_id);
  snapshot.appName = std::move(target.name);
  snapshot.windowTitle = std::nullopt;
  snapshot.timestamp = unix_millis();
  return snapshot;
}

std::expected<adapters::ClipboardSnapshot, std::string> clipboard_snapshot(
    const adapters::ClipboardLike& clipboard, std::string_view step_label) {
  auto snapshot = clipboard.snapshot();
  if (!snapshot) {
    return std::unexpected(error::err_structured(
        "clipboard.read_error", fmt::format("Не удалось прочитать буфер обмена ({}): {}",
                                            step_label, clipboard_text(snapshot.error()))));
  }
  return std::move(*snapshot);
}

std::expected<void, std::string> restore_probe(const adapters::ClipboardLike& clipboard,
                                               const adapters::ClipboardSnapshot& saved,
                                               std::optional<std::int64_t> expected_change,
                                               std::string_view label) {
  auto restored = clipboard.restore_if_current(saved, expected_change);
  if (!restored) {
    return std::unexpected(error::err_structured(
        "clipboard.restore_error", fmt::format("Не удалось восстановить буфер обмена ({}): {}",
                                               label, clipboard_text(restored.error()))));
  }
  // Both skipped outcomes count as success: they are logged, and the caller goes on with the text
  // it has read.
  if (*restored == adapters::RestoreOutcome::Skipped) {
    PARLIX_LOG_DEBUG(kLogTarget, "{}: clipboard restore skipped because generation changed", label);
  } else if (*restored == adapters::RestoreOutcome::SkippedNotWhole) {
    PARLIX_LOG_INFO(kLogTarget, "{}: clipboard restore skipped, the saved clipboard was not whole",
                    label);
  }
  return {};
}

bool clipboard_probe_looks_like_selection(std::string_view text, std::string_view sentinel) {
  if (text.empty() || text == sentinel) return false;
  // "abc\n" shrinks to "abc", which has no break inside, so it is refused as a copied line.
  // "a\nb\n" shrinks to "a\nb", whose inner break makes it a selection. Text without trailing
  // breaks is accepted by the size comparison.
  const auto body = without_trailing_breaks(text);
  if (body.empty()) return false;
  if (body.size() == text.size()) return true;
  return body.find_first_of("\r\n") != std::string_view::npos;
}

bool selection_text_changed(std::string_view a, std::string_view b) {
  return without_trailing_breaks(a) != without_trailing_breaks(b);
}

std::expected<flow::FlowSelectionSnapshot, std::string> prepare_flow_snapshot(
    const adapters::ClipboardLike& clipboard, const adapters::PlatformLike& platform,
    std::string_view label, std::stop_token stop) {
  const auto app = platform.get_frontmost_app();
  PARLIX_LOG_DEBUG(kLogTarget, "{}: frontmost app = '{}'", label, app);
  // Trimming makes a name of blanks count as unknown, like an empty one.
  if (json::trim_white_space(app).empty()) {
    PARLIX_LOG_WARN(kLogTarget, "{}: frontmost app is unknown", label);
    return std::unexpected(
        error::err_structured("flow.frontmost_unknown", "Could not detect the active app"));
  }
  if (!platform.check_accessibility()) {
    return std::unexpected(error::err_structured(
        "permission.accessibility_missing",
        "Нет доступа к вводу X11 — Parlix не может прочитать выделение. Запустите Parlix в "
        "сеансе X11 с расширениями XTest и XInput 2."));
  }
  if (platform.secure_input_active()) {
    return std::unexpected(error::err_structured(
        "output.secure_input_active",
        "Активен защищённый ввод macOS (открыто поле пароля) — синтетические нажатия клавиш "
        "заблокированы. Закройте поле пароля и повторите."));
  }

  // PRIMARY already holds what the front application has selected: no key, no clipboard.
  if (auto primary = platform.front_selection_text(); !primary) {
    // An error here is not final: it is logged and the probe takes over. An answer without text
    // falls through to the probe as well, without a log line.
    PARLIX_LOG_INFO(kLogTarget, "{}: PRIMARY not readable ({}), probing the clipboard", label,
                    primary.error());
  } else if (*primary) {
    PARLIX_LOG_INFO(kLogTarget, "{}: PRIMARY of the front app -> selection ({} chars)", label,
                    (*primary)->size());
    return build_selection_snapshot(std::move(**primary), platform);
  }

  // Taken once, before the first sentinel, because every round restores this same snapshot. A
  // failure here ends the call with nothing written.
  auto saved = clipboard_snapshot(clipboard, fmt::format("{}: original clipboard", label));
  if (!saved) return std::unexpected(saved.error());

  std::string selected;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // If the copy shortcut changes nothing, the read returns this exact text, which is how
    // "nothing copied" is told from a real copy. The attempt number keeps sentinels apart even
    // within one millisecond.
    const auto sentinel = fmt::format("__parlix_selection_probe_{}_{}__", unix_millis(), attempt);
    auto written = clipboard.write_text(sentinel);
    if (!written) {
      return std::unexpected(error::err_structured(
          "clipboard.write_error", fmt::format("Не удалось записать sentinel в буфер обмена: {}",
                                               clipboard_text(written.error()))));
    }
    // A stop during this wait only suppresses the copy shortcut. The read and the restore below
    // still run, because the sentinel is already in the clipboard and has to be taken out again.
    const bool stopped = !wait(kAfterSentinel, stop);
    if (!stopped) {
      platform.cg_copy();
      (void)wait(kAfterCopy, stop);
    }
    auto read = clipboard_snapshot(clipboard, fmt::format("{}: clipboard after Cmd+C", label));
    // What the probe saw last: the content of this read, or the sentinel when the read
    // failed. A copied selection is replaced by the saved content too, unless someone wrote
    // the clipboard after the read.
    const auto seen = read ? read->change_count : std::optional<std::int64_t>(*written);
    // The restore comes before the read error is looked at, so a failed read does not leave the
    // sentinel behind. If both fail, the restore error is the one returned.
    if (auto restored = restore_probe(clipboard, *saved, seen, label); !restored) {
      return std::unexpected(restored.error());
    }
    if (!read) return std::unexpected(read.error());
    if (clipboard_probe_looks_like_selection(read->text, sentinel)) {
      PARLIX_LOG_INFO(kLogTarget, "{}: clipboard probe {}/{} -> selection ({} chars)", label,
                      attempt, kAttempts, read->text.size());
      selected = std::move(read->text);
      break;
    }
    PARLIX_LOG_DEBUG(kLogTarget, "{}: clipboard probe {}/{} -> no selection", label, attempt,
                     kAttempts);
    if (stopped) break;
    // No pause follows the last attempt, so that one goes on to the "exhausted" line below, while
    // a stop during a pause leaves without it.
    if (attempt < kAttempts && !wait(kBetweenAttempts, stop)) break;
    if (attempt == kAttempts) {
      PARLIX_LOG_INFO(kLogTarget, "{}: clipboard probe exhausted -> no selection", label);
    }
  }
  // Finding no selection is a success with empty text, not an error; callers have to test the
  // text.
  return build_selection_snapshot(std::move(selected), platform);
}

}  // namespace parlix::selection
