/*
 * Finds the front window and sends it the copy or paste keys that suit its kind. `front` looks the
 * window up anew for each call and `terminal_of` sorts it into xterm family, other terminal or
 * ordinary application; the shortcut follows from that. In the xterm family, copying reads PRIMARY
 * without sending a key, and pasting moves the clipboard into PRIMARY before the key goes out. The
 * clipboard must therefore hold the text before `cg_paste` is called, and the restore it returns
 * is the caller's to carry out.
 */
#include "text_handler/text_handler.hpp"

#include <X11/keysym.h>

#include <array>

#include "logging.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/front_app/front_app.hpp"
#include "platform/keyboard/keyboard.hpp"

namespace parlix::text_handler::macos {
namespace {

constexpr std::string_view kTarget = "parlix_lib::text_handler::macos";
constexpr std::chrono::milliseconds kHold{15};

using platform::clipboard::Selection;
using platform::front_app::TerminalKind;

// A failed lookup costs only a debug line and becomes nullopt, so callers have a single case for
// having no window.
std::optional<platform::front_app::FrontWindow> front() {
  auto window = platform::front_app::front_window();
  if (!window) {
    PARLIX_LOG_DEBUG(kTarget, "front window unknown: {}", window.error());
    return std::nullopt;
  }
  return *window;
}

TerminalKind terminal_of(const std::optional<platform::front_app::FrontWindow>& window) {
  // An unknown window gets the ordinary shortcuts. It also means that a terminal kind implies a
  // window, which is why the Xterm case of `cg_copy` may dereference it.
  if (!window) return TerminalKind::NotTerminal;
  return platform::front_app::terminal_kind(window->instance, window->wm_class);
}

// PRIMARY's text when its owner is the front application's.
std::expected<std::optional<std::string>, std::string> primary_of(
    const platform::front_app::FrontWindow& window) {
  auto clipboard = platform::clipboard::system_clipboard();
  auto owner = clipboard->owner(Selection::Primary);
  if (!owner) return std::unexpected(owner.error());
  // A selection made in another application is not an error; it counts as none for this window.
  if (!*owner || !platform::front_app::belongs_to(**owner, window)) {
    return std::optional<std::string>{};
  }
  auto text = clipboard->read_text(Selection::Primary);
  if (!text) return std::unexpected(text.error());
  // Owned but without text gives an empty string, which stays distinct from nullopt for a
  // selection that is not the window's.
  return std::optional<std::string>{text->value_or("")};
}

// Shift+Insert pastes PRIMARY in the xterm family: it gets what the clipboard holds, every
// target of it (the transient marker included). Returns PRIMARY's change count after the write.
std::expected<std::int64_t, std::string> clipboard_into_primary() {
  auto clipboard = platform::clipboard::system_clipboard();
  auto captured = clipboard->capture(Selection::Clipboard, platform::clipboard::CaptureLimits{});
  if (!captured) return std::unexpected(captured.error());
  // Shift+Insert would paste whatever was selected last.
  if (!captured->text) return std::unexpected(std::string("the clipboard holds no text"));
  return clipboard->write(Selection::Primary, std::move(captured->contents));
}

// The paste of the xterm family. PRIMARY is the user's middle-click selection: it is noted as
// the clipboard is before the result goes there, and given back as the clipboard is.
std::expected<std::optional<adapters::PrimaryRestore>, std::string> paste_through_primary() {
  const adapters::ShellClipboard primary(Selection::Primary);
  auto before = primary.snapshot();
  // A failed snapshot costs only the restore; the paste still goes ahead.
  if (!before) {
    PARLIX_LOG_WARN(kTarget,
                    "cg_paste: PRIMARY snapshot before the paste failed, restore disabled: {}",
                    before.error().display());
  }
  auto mirrored = clipboard_into_primary();
  if (!mirrored) {
    return std::unexpected("cg_paste: не удалось передать текст в PRIMARY: " + mirrored.error());
  }
  std::optional<adapters::PrimaryRestore> restore;
  // The count taken right after our write goes with the snapshot, so that a later change by
  // someone else can be told from ours. A snapshot without a count gives no restore.
  if (before && before->change_count)
    restore = adapters::PrimaryRestore{std::move(*before), *mirrored};
  const std::array<std::uint32_t, 2> keys{XK_Shift_L, XK_Insert};
  if (auto sent = platform::front_app::post_chord(keys, kHold); !sent) {
    // The shortcut failed, so there is no read to wait for and PRIMARY can go back at once.
    if (restore) adapters::restore_primary(*restore);
    return std::unexpected("cg_paste: не удалось отправить нажатие вставки: " + sent.error());
  }
  // Not restored here on success: the terminal reads PRIMARY only after the key arrives and could
  // get the old selection.
  return restore;
}

}  // namespace

adapters::AppTarget get_frontmost_target() {
  adapters::AppTarget target;
  auto window = front();
  if (!window) return target;
  target.name = !window->wm_class.empty() ? window->wm_class : window->command;
  if (window->application_id) {
    target.bundle_id = window->application_id;
  } else if (!window->wm_class.empty()) {
    // With neither an application id nor a class the id stays unset, even though the name falls
    // back to the command.
    target.bundle_id = window->wm_class;
  }
  target.pid = window->pid;
  return target;
}

std::string get_frontmost_app() { return get_frontmost_target().name; }

bool check_accessibility() { return platform::keyboard::backend()->accessibility_trusted(); }

void cg_copy() {
  PARLIX_LOG_DEBUG(kTarget, "cg_copy: Cmd+C");
  const auto window = front();
  switch (terminal_of(window)) {
    case TerminalKind::Xterm: {
      // Selecting is copying there, and no key copies to the clipboard by default.
      auto text = primary_of(*window);
      if (!text) {
        PARLIX_LOG_WARN(kTarget, "cg_copy: cannot read the terminal's selection: {}", text.error());
      } else if (*text) {
        auto written = platform::clipboard::system_clipboard()->write(
            Selection::Clipboard, platform::clipboard::text_contents(**text, false));
        if (!written) PARLIX_LOG_WARN(kTarget, "cg_copy: {}", written.error());
      }
      // A break here would lead to the Ctrl+C below, which interrupts the program in the terminal.
      return;
    }
    case TerminalKind::ControlShift: {
      PARLIX_LOG_DEBUG(kTarget, "cg_copy: terminal, Ctrl+Shift+C");
      const std::array<std::uint32_t, 3> keys{XK_Control_L, XK_Shift_L, XK_c};
      if (auto sent = platform::front_app::post_chord(keys, kHold); !sent) {
        PARLIX_LOG_ERROR(kTarget, "cg_copy: {}", sent.error());
      }
      return;
    }
    case TerminalKind::NotTerminal:
      break;
  }
  const std::array<std::uint32_t, 2> keys{XK_Control_L, XK_c};
  if (auto sent = platform::front_app::post_chord(keys, kHold); !sent) {
    PARLIX_LOG_ERROR(kTarget, "cg_copy: {}", sent.error());
  }
}

std::expected<std::optional<adapters::PrimaryRestore>, std::string> cg_paste() {
  PARLIX_LOG_DEBUG(kTarget, "cg_paste: Cmd+V");
  const auto window = front();
  // Starts out as success; each case that does not return overwrites it, and the check after the
  // switch serves them both.
  std::expected<void, std::string> sent;
  switch (terminal_of(window)) {
    case TerminalKind::Xterm:
      PARLIX_LOG_DEBUG(kTarget, "cg_paste: xterm family, Shift+Insert from PRIMARY");
      // Returns directly, since this path words its own errors and may bring a PRIMARY to put
      // back.
      return paste_through_primary();
    case TerminalKind::ControlShift: {
      PARLIX_LOG_DEBUG(kTarget, "cg_paste: terminal, Ctrl+Shift+V");
      const std::array<std::uint32_t, 3> keys{XK_Control_L, XK_Shift_L, XK_v};
      sent = platform::front_app::post_chord(keys, kHold);
      break;
    }
    case TerminalKind::NotTerminal: {
      const std::array<std::uint32_t, 2> keys{XK_Control_L, XK_v};
      sent = platform::front_app::post_chord(keys, kHold);
      break;
    }
  }
  if (!sent)
    return std::unexpected("cg_paste: не удалось отправить нажатие вставки: " + sent.error());
  // The other two shortcuts do not write PRIMARY, so there is nothing to put back.
  return std::nullopt;
}

std::uint64_t modifier_flags() { return platform::front_app::modifier_flags(); }

std::expected<std::optional<std::string>, std::string> front_selection_text() {
  const auto window = front();
  // No known front window reads as no selection; only a failing clipboard call becomes an error.
  if (!window) return std::optional<std::string>{};
  return primary_of(*window);
}

}  // namespace parlix::text_handler::macos
