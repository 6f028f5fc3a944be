/*
 * Plays the keyboard for tests: the backend and the taps it creates work on one shared block of
 * state, guarded by its mutex. A test pushes events, a tap's run_for takes them in order, calls
 * the handler and records each event with its verdict, and wait_for_answers lets the test sleep
 * until enough are recorded. One condition variable serves both sides, which is why changes are
 * announced with notify_all. The block is held by shared_ptr, so a tap may outlive the backend.
 */
#include "platform/keyboard/scripted_backend.hpp"

#include <set>

#include "platform/keyboard/keysyms.hpp"

namespace parlix::platform::keyboard {
namespace {

class ScriptedTap final : public EventTap {
 public:
  ScriptedTap(std::shared_ptr<ScriptedBackend::Shared> shared, bool filtering)
      : shared_(std::move(shared)), filtering_(filtering) {}

  ~ScriptedTap() override {
    std::lock_guard lock(shared_->mutex);
    --shared_->alive;
    shared_->grabs.clear();
    shared_->changed.notify_all();
  }

  bool filtering() const override { return filtering_; }

  // Each round empties the queue first, then looks at the wake flag, then sleeps. Events already
  // queued are thus delivered even when wake was called or the slice is zero, and a wake that came
  // before the call still ends it. The deadline is fixed on entry, so notifications do not prolong
  // the sleep.
  std::expected<void, std::string> run_for(std::chrono::milliseconds slice,
                                           const Handler& handler) override {
    const auto deadline = std::chrono::steady_clock::now() + slice;
    std::unique_lock lock(shared_->mutex);
    for (;;) {
      while (!shared_->queue.empty()) {
        const KeyEvent event = shared_->queue.front();
        shared_->queue.pop_front();
        // The mutex is not recursive: a handler that calls key_held or set_grabs would deadlock if
        // the lock were kept during the call.
        lock.unlock();
        Verdict verdict = handler(event);
        if (!filtering_) {
          verdict = {};
        }
        lock.lock();
        shared_->answers.push_back({event, verdict});
        shared_->changed.notify_all();
      }
      if (shared_->woken) {
        shared_->woken = false;
        return {};
      }
      // A notification may be meant for another waiter, so it only leads to another round. On a
      // timeout the queue is checked again, so an event that arrived right at the deadline is
      // still delivered.
      if (shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
          shared_->queue.empty()) {
        return {};
      }
    }
  }

  bool key_held(std::uint16_t keycode) const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->held.contains(keycode);
  }

  void set_grabs(std::vector<Grab> grabs) override {
    std::lock_guard lock(shared_->mutex);
    shared_->grabs = filtering_ ? std::move(grabs) : std::vector<Grab>{};
    shared_->changed.notify_all();
  }

  void wake() override {
    std::lock_guard lock(shared_->mutex);
    shared_->woken = true;
    shared_->changed.notify_all();
  }

 private:
  std::shared_ptr<ScriptedBackend::Shared> shared_;
  bool filtering_;
};

}  // namespace

ScriptedBackend::ScriptedBackend() : shared_(std::make_shared<Shared>()) {}

void ScriptedBackend::set_trusted(bool trusted) {
  std::lock_guard lock(shared_->mutex);
  shared_->trusted = trusted;
}

// The assignment fills the outer optional even when codes is empty, which keeps "cannot be read"
// apart from "never set" in mapped_keycodes.
void ScriptedBackend::set_mapped_keycodes(std::optional<std::vector<std::uint16_t>> codes) {
  std::lock_guard lock(shared_->mutex);
  shared_->mapped = std::move(codes);
}

void ScriptedBackend::set_monitoring(bool granted) {
  std::lock_guard lock(shared_->mutex);
  shared_->monitoring = granted;
}

void ScriptedBackend::fail_creation(TapKind kind, bool fail) {
  std::lock_guard lock(shared_->mutex);
  (kind == TapKind::Active ? shared_->fail_active : shared_->fail_listen_only) = fail;
}

void ScriptedBackend::push(KeyEvent event) {
  std::lock_guard lock(shared_->mutex);
  shared_->queue.push_back(event);
  shared_->changed.notify_all();
}

void ScriptedBackend::set_held(std::uint16_t keycode, bool held) {
  std::lock_guard lock(shared_->mutex);
  if (held) {
    shared_->held.insert(keycode);
  } else {
    shared_->held.erase(keycode);
  }
}

std::vector<ScriptedBackend::Answer> ScriptedBackend::answers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->answers;
}

// The count covers all answers since the backend was made, not new ones: after 3 answers, a test
// that expects 2 more waits for 5. False means the limit passed first.
bool ScriptedBackend::wait_for_answers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->answers.size() >= count; });
}

std::vector<Grab> ScriptedBackend::grabs() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->grabs;
}

std::size_t ScriptedBackend::taps_created() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->created;
}

std::size_t ScriptedBackend::taps_alive() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->alive;
}

bool ScriptedBackend::accessibility_trusted() {
  std::lock_guard lock(shared_->mutex);
  return shared_->trusted;
}

bool ScriptedBackend::input_monitoring_granted() {
  std::lock_guard lock(shared_->mutex);
  return shared_->monitoring;
}

std::optional<std::vector<std::uint16_t>> ScriptedBackend::mapped_keycodes() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->mapped) return *shared_->mapped;
  // The set drops repeated codes and sorts them: 83 has two rows in the table but appears once in
  // the result.
  std::set<std::uint16_t> codes;
  for (const auto& entry : keysym_table()) codes.insert(entry.keycode);
  return std::vector<std::uint16_t>(codes.begin(), codes.end());
}

// A refused creation changes neither counter. The tap can be built while the mutex is held because
// its constructor takes no lock; its destructor does, and lowers alive again.
std::expected<std::unique_ptr<EventTap>, std::string> ScriptedBackend::create_tap(TapKind kind) {
  std::lock_guard lock(shared_->mutex);
  if (kind == TapKind::Active ? shared_->fail_active : shared_->fail_listen_only) {
    return std::unexpected("scripted tap refused");
  }
  ++shared_->created;
  ++shared_->alive;
  return std::unique_ptr<EventTap>(new ScriptedTap(shared_, kind == TapKind::Active));
}

}  // namespace parlix::platform::keyboard
