/*
 * Keeps shortcut registrations in memory and lets a test fire them by hand. Registering stores the
 * shortcut and its handler under the shortcut's id, and press() or release() looks that id up and
 * calls the handler on the caller's thread. One lock guards all the state, including the log of
 * calls.
 */
#include "platform/global_shortcut/fake_global_shortcut.hpp"

namespace parlix::platform::global_shortcut {

std::expected<void, std::string> FakeGlobalShortcut::register_shortcut(
    const hotkey::Shortcut& shortcut, Handler handler) {
  std::lock_guard lock(mutex_);
  // Logged before any check, so refused attempts show up in calls() too.
  calls_.push_back("register " + display(shortcut));
  // A set failure wins over the duplicate check and stays in force until fail_with() is given
  // nullopt.
  if (failure_) {
    return std::unexpected(*failure_);
  }
  if (registered_.contains(shortcut.id) || elsewhere_.contains(shortcut.id)) {
    return std::unexpected(already_registered(shortcut));
  }
  registered_.emplace(shortcut.id, std::make_pair(shortcut, std::move(handler)));
  return {};
}

std::expected<void, std::string> FakeGlobalShortcut::unregister(const hotkey::Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  calls_.push_back("unregister " + display(shortcut));
  // A shortcut that is only marked as taken elsewhere is not ours, so removing it fails.
  if (registered_.erase(shortcut.id) == 0) {
    return std::unexpected(not_registered(shortcut));
  }
  return {};
}

bool FakeGlobalShortcut::is_registered(const hotkey::Shortcut& shortcut) const {
  std::lock_guard lock(mutex_);
  return registered_.contains(shortcut.id);
}

void FakeGlobalShortcut::take_elsewhere(const hotkey::Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  elsewhere_.insert(shortcut.id);
}

void FakeGlobalShortcut::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

bool FakeGlobalShortcut::press(const hotkey::Shortcut& shortcut) {
  return fire(shortcut, ShortcutState::Pressed);
}

bool FakeGlobalShortcut::release(const hotkey::Shortcut& shortcut) {
  return fire(shortcut, ShortcutState::Released);
}

bool FakeGlobalShortcut::fire(const hotkey::Shortcut& shortcut, ShortcutState state) {
  Handler handler;
  hotkey::Shortcut registered;
  {
    // Shortcut and handler are copied under the lock and the handler runs after it is released, so
    // it may register or unregister shortcuts itself.
    std::lock_guard lock(mutex_);
    const auto it = registered_.find(shortcut.id);
    if (it == registered_.end()) {
      return false;
    }
    registered = it->second.first;
    handler = it->second.second;
  }
  if (handler) {
    // The event carries the shortcut as it was registered, not the caller's, which need only share
    // its id.
    handler(ShortcutEvent{registered, state});
  }
  // True means the id was registered, even if its handler is empty and nothing ran.
  return true;
}

std::vector<std::string> FakeGlobalShortcut::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : registered_) {
    out.push_back(display(entry.first));
  }
  return out;
}

std::vector<std::string> FakeGlobalShortcut::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeGlobalShortcut::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace parlix::platform::global_shortcut
