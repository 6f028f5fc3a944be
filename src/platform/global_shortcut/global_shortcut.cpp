/*
 * Builds the accelerator texts and keeps one plugin shared by the whole process. plugin() creates
 * the X11 plugin when the slot is empty and install() swaps the slot, both under one mutex.
 * Callers get a shared_ptr, so a replaced plugin lives until its last user lets go.
 */
#include "platform/global_shortcut/global_shortcut.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "platform/global_shortcut/x11_global_shortcut.hpp"

namespace parlix::platform::global_shortcut {
namespace {

std::mutex& plugin_mutex() {
  // Never deleted, like the slot below, so static destructors can still call plugin() at exit.
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<GlobalShortcut>& installed() {
  static auto* plugin = new std::shared_ptr<GlobalShortcut>();
  return *plugin;
}

}  // namespace

std::string display(const hotkey::Shortcut& shortcut) {
  std::string text;
  const auto add = [&](std::uint8_t bit, std::string_view name) {
    if ((shortcut.modifiers & bit) != 0) {
      text += name;
      text += '+';
    }
  };
  add(hotkey::kModControl, "Ctrl");
  add(hotkey::kModAlt, "Alt");
  add(hotkey::kModShift, "Shift");
  add(hotkey::kModSuper, "Super");
  text += shortcut.key.name;
  return text;
}

std::string already_registered(const hotkey::Shortcut& shortcut) {
  return fmt::format("HotKey already registered: {}", display(shortcut));
}

std::string not_registered(const hotkey::Shortcut& shortcut) {
  return fmt::format("HotKey not registered: {}", display(shortcut));
}

std::shared_ptr<GlobalShortcut> plugin() {
  std::lock_guard lock(plugin_mutex());
  auto& current = installed();
  if (!current) {
    current = make_x11_global_shortcut();
  }
  return current;
}

void install(std::shared_ptr<GlobalShortcut> replacement) {
  // Declared outside the locked block so it is released after unlocking: the X11 plugin's
  // destructor joins its event thread, where a handler may be waiting in plugin() for this mutex.
  std::shared_ptr<GlobalShortcut> previous;
  {
    std::lock_guard lock(plugin_mutex());
    previous = std::exchange(installed(), std::move(replacement));
  }
  // The old plugin (and its thread) goes away outside the lock.
}

}  // namespace parlix::platform::global_shortcut
