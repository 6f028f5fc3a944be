#pragma once

// A keyboard that tests script: events pushed here reach the tap's handler on the tap's own
// thread, and every verdict is recorded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/keyboard/keyboard.hpp"

namespace parlix::platform::keyboard {

class ScriptedBackend final : public Backend {
 public:
  struct Answer {
    KeyEvent event;
    // What the tap did: a listen-only tap never consumes or replays.
    Verdict verdict;
  };

  ScriptedBackend();

  void set_trusted(bool trusted);
  void set_monitoring(bool granted);
  // The keyboard map's key codes from now on; none: the map cannot be read. Until set, every
  // key of the hotkey tables is on the map.
  void set_mapped_keycodes(std::optional<std::vector<std::uint16_t>> codes);
  // While set, create_tap fails for this kind.
  void fail_creation(TapKind kind, bool fail);

  // Delivered, in order, by the running tap's run_for.
  void push(KeyEvent event);
  void set_held(std::uint16_t keycode, bool held);

  std::vector<Answer> answers() const;
  // Waits until at least `count` events were answered.
  bool wait_for_answers(std::size_t count, std::chrono::milliseconds limit) const;
  std::vector<Grab> grabs() const;
  std::size_t taps_created() const;
  std::size_t taps_alive() const;

  bool accessibility_trusted() override;
  bool input_monitoring_granted() override;
  std::expected<std::unique_ptr<EventTap>, std::string> create_tap(TapKind kind) override;
  std::optional<std::vector<std::uint16_t>> mapped_keycodes() override;

  struct Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool trusted = true;
    bool monitoring = true;
    bool fail_active = false;
    bool fail_listen_only = false;
    std::deque<KeyEvent> queue;
    std::set<std::uint16_t> held;
    std::vector<Answer> answers;
    std::vector<Grab> grabs;
    std::size_t created = 0;
    std::size_t alive = 0;
    bool woken = false;
    std::optional<std::optional<std::vector<std::uint16_t>>> mapped;
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace parlix::platform::keyboard
