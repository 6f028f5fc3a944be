#pragma once

// Typing keys that tests script: what a source posts is recorded, failures are set by the
// test, and input events pushed here reach the running watch.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard/typing_keys.hpp"

namespace parlix::platform::keyboard {

class ScriptedTypingKeys final : public TypingKeys {
 public:
  // The fake key codes the sources borrow.
  static constexpr std::uint32_t kFirstCode = 240;
  static constexpr std::uint32_t kCodes = 4;

  ScriptedTypingKeys();

  // While set, create_source fails with this text.
  void fail_source(std::optional<std::string> error);
  // Building the press of the character at this index (0-based, over the source's life)
  // fails with the text.
  void fail_key_event_at(std::size_t index, std::string error);
  // Posting the event at this index (0-based, presses and releases) fails with the text.
  void fail_post_at(std::size_t index, std::string error);
  // Runs after every posted event, with the events posted so far.
  void on_post(std::function<void(const std::vector<UnicodeKeyEvent>&)> hook);
  void fail_watch(bool fail);
  void push_input(UserInputEvent event);

  std::vector<UnicodeKeyEvent> posted() const;
  // The characters whose press was posted, in order.
  std::u32string typed() const;
  // Codes pressed and not released; sources alive.
  std::size_t keys_down() const;
  std::size_t sources_alive() const;
  std::size_t watches_alive() const;
  // Input events a watch has handed to its handler.
  std::size_t inputs_handled() const;

  std::expected<std::unique_ptr<TypingSource>, std::string> create_source() override;
  std::expected<std::unique_ptr<InputWatch>, std::string> create_input_watch() override;

  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable input;
    std::optional<std::string> source_error;
    std::optional<std::pair<std::size_t, std::string>> key_event_error;
    std::optional<std::pair<std::size_t, std::string>> post_error;
    std::function<void(const std::vector<UnicodeKeyEvent>&)> post_hook;
    bool watch_fails = false;
    std::deque<UserInputEvent> queue;
    std::vector<UnicodeKeyEvent> posted;
    std::size_t presses_built = 0;
    std::size_t down = 0;
    std::size_t sources = 0;
    std::size_t watches = 0;
    std::size_t handled = 0;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace parlix::platform::keyboard
