#pragma once

// The selected text of the front application, read when a scenario asks for it, and which
// application was in front.
//
// On X11 the selected text of the front window is already the PRIMARY selection. When
// PRIMARY's owner belongs to the front application, the text is read from there: nothing is
// copied and the clipboard is never touched. Otherwise (or when PRIMARY holds no text) a
// clipboard probe reads it: the clipboard is saved, a unique sentinel is written, the copy
// shortcut goes to the front application (Ctrl+Shift+C in a terminal), the clipboard is read
// back and the saved content is restored, unless someone changed the clipboard after what the
// probe saw. A PRIMARY owned by another application is stale and never used.
//
// `prepare_flow_snapshot` blocks its thread (about 200 ms per probe attempt, three at most):
// run it where blocking is allowed. It takes no lock of the flow controller.

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "adapters/adapters.hpp"
#include "flow/state.hpp"

namespace parlix::selection {

inline constexpr std::string_view kLogTarget = "parlix_lib::selection";

// The snapshot, or a structured error text: "flow.frontmost_unknown",
// "permission.accessibility_missing" and "output.secure_input_active" before the clipboard is
// touched; "clipboard.read_error", "clipboard.write_error", "clipboard.restore_error" from the
// probe. `label` names the caller in log lines and error texts. A stop ends the waits early
// with what was found so far (no selection).
std::expected<flow::FlowSelectionSnapshot, std::string> prepare_flow_snapshot(
    const adapters::ClipboardLike& clipboard, const adapters::PlatformLike& platform,
    std::string_view label, std::stop_token stop = {});

// The text with the front target's bundle id and name, no window title, and now.
flow::FlowSelectionSnapshot build_selection_snapshot(std::string text,
                                                     const adapters::PlatformLike& platform);

// The clipboard's snapshot, or "clipboard.read_error" with the step label.
std::expected<adapters::ClipboardSnapshot, std::string> clipboard_snapshot(
    const adapters::ClipboardLike& clipboard, std::string_view step_label);

// Puts `saved` back only while the clipboard still holds what the probe last saw: the
// sentinel (`expected_change` of its write) or, after a read, the content of that read.
std::expected<void, std::string> restore_probe(const adapters::ClipboardLike& clipboard,
                                               const adapters::ClipboardSnapshot& saved,
                                               std::optional<std::int64_t> expected_change,
                                               std::string_view label);

// Not empty, not the sentinel, not only line breaks, and not a single line followed by line
// breaks (what a terminal or editor copies for "the current line" without a selection).
bool clipboard_probe_looks_like_selection(std::string_view text, std::string_view sentinel);

// Whether two texts differ once their trailing line breaks are ignored.
bool selection_text_changed(std::string_view a, std::string_view b);

}  // namespace parlix::selection
