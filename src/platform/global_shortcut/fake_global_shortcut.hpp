#pragma once

// A global-shortcut plugin for unit tests: registrations are records, presses are made by the
// test, and an accelerator can be marked as held by another program.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/global_shortcut/global_shortcut.hpp"

namespace parlix::platform::global_shortcut {

class FakeGlobalShortcut final : public GlobalShortcut {
 public:
  std::expected<void, std::string> register_shortcut(const hotkey::Shortcut& shortcut,
                                                     Handler handler) override;
  std::expected<void, std::string> unregister(const hotkey::Shortcut& shortcut) override;
  bool is_registered(const hotkey::Shortcut& shortcut) const override;

  // Another program holds the accelerator: registering it fails as "already registered".
  void take_elsewhere(const hotkey::Shortcut& shortcut);
  // Every later registration fails with `error` (none: they work again).
  void fail_with(std::optional<std::string> error);

  // Runs the handler on the calling thread; false when nothing is registered under it.
  bool press(const hotkey::Shortcut& shortcut);
  bool release(const hotkey::Shortcut& shortcut);

  // The display texts of what is registered now, in id order.
  std::vector<std::string> registered() const;
  // "register Ctrl+K", "unregister Ctrl+K", in order, failed calls included.
  std::vector<std::string> calls() const;
  void clear_calls();

 private:
  bool fire(const hotkey::Shortcut& shortcut, ShortcutState state);

  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::pair<hotkey::Shortcut, Handler>> registered_;
  std::set<std::uint32_t> elsewhere_;
  std::optional<std::string> failure_;
  std::vector<std::string> calls_;
};

}  // namespace parlix::platform::global_shortcut
