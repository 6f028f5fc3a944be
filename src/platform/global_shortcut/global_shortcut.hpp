#pragma once

// System-wide accelerators ("Ctrl+Shift+K"): while one is registered its key press is taken from
// the whole desktop and handed to its handler instead of the focused application.
//
// The handler runs on the plugin's own event thread, once for the press and once for the
// release; auto-repeats of a held accelerator are not reported. It must not block: the hotkey
// roles hand their work to tasks.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "hotkey/shortcut.hpp"

namespace parlix::platform::global_shortcut {

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
  hotkey::Shortcut shortcut;
  ShortcutState state = ShortcutState::Pressed;
};

using Handler = std::function<void(const ShortcutEvent&)>;

class GlobalShortcut {
 public:
  virtual ~GlobalShortcut() = default;

  // Blocks until the desktop has answered. Fails with already_registered() when this plugin or
  // another program holds the accelerator; then nothing stays registered.
  virtual std::expected<void, std::string> register_shortcut(const hotkey::Shortcut& shortcut,
                                                             Handler handler) = 0;
  // Fails when the accelerator is not registered here.
  virtual std::expected<void, std::string> unregister(const hotkey::Shortcut& shortcut) = 0;
  virtual bool is_registered(const hotkey::Shortcut& shortcut) const = 0;
};

// "Ctrl+Alt+Shift+Super+K": the modifiers in that order, then the key's name.
std::string display(const hotkey::Shortcut& shortcut);
// "HotKey already registered: Ctrl+K". The health snapshot reads "already registered" as a
// conflict, so the words are fixed.
std::string already_registered(const hotkey::Shortcut& shortcut);
// "HotKey not registered: Ctrl+K"
std::string not_registered(const hotkey::Shortcut& shortcut);

// The process-wide plugin: the X11 one unless another was installed.
std::shared_ptr<GlobalShortcut> plugin();
// Replaces the process-wide plugin; nullptr brings back a fresh X11 one on the next plugin().
void install(std::shared_ptr<GlobalShortcut> replacement);

}  // namespace parlix::platform::global_shortcut
