/*
 * Simulates typing for tests without a display: sources turn characters into key events and record
 * what is posted, and watches hand scripted user input to a handler. ScriptedTypingKeys, its
 * sources and its watches share one state block, through which a test sets failures in advance and
 * reads counts and posted events afterwards. A press goes through key_event, which assigns a code,
 * and then post, which records it. Handlers and hooks run without the shared mutex, so they may
 * call back into these objects.
 */
#include "platform/keyboard/scripted_typing.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace parlix::platform::keyboard {
namespace {

using Shared = ScriptedTypingKeys::Shared;

class ScriptedSource final : public TypingSource {
 public:
  // The claim results are kept so that the destructor gives back only the codes this source really
  // obtained.
  explicit ScriptedSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    for (std::uint32_t i = 0; i < ScriptedTypingKeys::kCodes; ++i) {
      claimed_[i] = detail::claim_typing_keycode(ScriptedTypingKeys::kFirstCode + i);
    }
    std::lock_guard lock(shared_->mutex);
    ++shared_->sources;
  }

  ~ScriptedSource() override {
    // As the real source: nothing stays down.
    std::vector<UnicodeKeyEvent> releases;
    for (std::uint32_t i = 0; i < down_.size(); ++i) {
      if (down_[i]) releases.push_back({ScriptedTypingKeys::kFirstCode + i, mapped_[i], false});
    }
    // The releases go through post, so they show up in posted() and run the hook. They come before
    // the source count drops: a test that sees sources_alive() at 0 finds them already recorded.
    for (const auto& release : releases) (void)post(release);
    for (std::uint32_t i = 0; i < ScriptedTypingKeys::kCodes; ++i) {
      if (claimed_[i]) detail::release_typing_keycode(ScriptedTypingKeys::kFirstCode + i);
    }
    std::lock_guard lock(shared_->mutex);
    --shared_->sources;
  }

  // A press reuses the code that already carries the character, otherwise it takes the next slot
  // in rotation. With four codes, a, b, c and d get 240 to 243 and e then overwrites 240; a
  // release of a now finds no code and fails. A release never assigns a code.
  std::expected<UnicodeKeyEvent, std::string> key_event(char32_t character, bool press) override {
    auto it = std::find(mapped_.begin(), mapped_.end(), character);
    if (!press) {
      if (it == mapped_.end()) return std::unexpected("typing: keyboard event not created");
      return UnicodeKeyEvent{code_of(it), character, false};
    }
    {
      std::lock_guard lock(shared_->mutex);
      // The counter is shared and also advances on a failing build, so the scripted index matches
      // once and a second try passes. The error returns before a slot is assigned, which leaves
      // the mapping untouched.
      const auto index = shared_->presses_built++;
      if (shared_->key_event_error && shared_->key_event_error->first == index) {
        return std::unexpected(shared_->key_event_error->second);
      }
    }
    if (it == mapped_.end()) {
      it = mapped_.begin() + static_cast<std::ptrdiff_t>(next_);
      next_ = (next_ + 1) % mapped_.size();
      *it = character;
    }
    return UnicodeKeyEvent{code_of(it), character, true};
  }

  std::expected<void, std::string> post(const UnicodeKeyEvent& event) override {
    std::function<void(const std::vector<UnicodeKeyEvent>&)> hook;
    std::vector<UnicodeKeyEvent> posted;
    {
      std::lock_guard lock(shared_->mutex);
      // The index is the number of events recorded so far, and a failed post records nothing. The
      // error is therefore cleared once used; otherwise the size would stay the same and every
      // later post would fail too. With index 2, two events pass, the third fails, and its repeat
      // is recorded.
      if (shared_->post_error && shared_->post_error->first == shared_->posted.size()) {
        auto error = shared_->post_error->second;
        shared_->post_error.reset();
        return std::unexpected(error);
      }
      shared_->posted.push_back(event);
      const auto slot = event.x_keycode - ScriptedTypingKeys::kFirstCode;
      // A code below kFirstCode becomes a huge number in this unsigned comparison and is skipped
      // like one past the end. Only a change of state moves the count, so a repeated press counts
      // once and a stray release cannot take it below zero.
      if (slot < down_.size() && down_[slot] != event.press) {
        down_[slot] = event.press;
        if (event.press) {
          ++shared_->down;
        } else {
          --shared_->down;
        }
      }
      // Hook and events are copied under the lock and used after it is released, so the hook can
      // call posted() or fail_post_at without a deadlock.
      hook = shared_->post_hook;
      posted = shared_->posted;
    }
    if (hook) hook(posted);
    return {};
  }

 private:
  std::uint32_t code_of(std::array<char32_t, ScriptedTypingKeys::kCodes>::iterator it) {
    return ScriptedTypingKeys::kFirstCode + static_cast<std::uint32_t>(it - mapped_.begin());
  }

  std::shared_ptr<Shared> shared_;
  // mapped_ and next_ are used outside the mutex, so a source must not be called from two threads
  // at once.
  std::array<char32_t, ScriptedTypingKeys::kCodes> mapped_{};
  std::array<bool, ScriptedTypingKeys::kCodes> down_{};
  std::array<bool, ScriptedTypingKeys::kCodes> claimed_{};
  std::size_t next_ = 0;
};

class ScriptedWatch final : public InputWatch {
 public:
  explicit ScriptedWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->watches;
  }
  ~ScriptedWatch() override {
    std::lock_guard lock(shared_->mutex);
    --shared_->watches;
  }

  // Sleeps until input is queued or the slice ends, then takes the whole queue in one swap. Input
  // pushed while the handlers run waits for the next call. A slice without input is a success, not
  // an error.
  std::expected<void, std::string> run_for(std::chrono::milliseconds slice,
                                           const Handler& handler) override {
    std::deque<UserInputEvent> events;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->input.wait_for(lock, slice, [&] { return !shared_->queue.empty(); });
      events.swap(shared_->queue);
    }
    for (const auto& event : events) {
      handler(event);
      // Counted after the handler has returned, so a test that reads n from inputs_handled knows
      // that n calls are complete.
      std::lock_guard lock(shared_->mutex);
      ++shared_->handled;
    }
    return {};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

ScriptedTypingKeys::ScriptedTypingKeys() : shared_(std::make_shared<Shared>()) {}

void ScriptedTypingKeys::fail_source(std::optional<std::string> error) {
  std::lock_guard lock(shared_->mutex);
  shared_->source_error = std::move(error);
}

void ScriptedTypingKeys::fail_key_event_at(std::size_t index, std::string error) {
  std::lock_guard lock(shared_->mutex);
  shared_->key_event_error = std::pair{index, std::move(error)};
}

void ScriptedTypingKeys::fail_post_at(std::size_t index, std::string error) {
  std::lock_guard lock(shared_->mutex);
  shared_->post_error = std::pair{index, std::move(error)};
}

void ScriptedTypingKeys::on_post(std::function<void(const std::vector<UnicodeKeyEvent>&)> hook) {
  std::lock_guard lock(shared_->mutex);
  shared_->post_hook = std::move(hook);
}

void ScriptedTypingKeys::fail_watch(bool fail) {
  std::lock_guard lock(shared_->mutex);
  shared_->watch_fails = fail;
}

void ScriptedTypingKeys::push_input(UserInputEvent event) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(event);
  }
  shared_->input.notify_all();
}

std::vector<UnicodeKeyEvent> ScriptedTypingKeys::posted() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->posted;
}

// Built from recorded events only, so a character whose press failed to build or post is absent.
std::u32string ScriptedTypingKeys::typed() const {
  std::lock_guard lock(shared_->mutex);
  std::u32string text;
  for (const auto& event : shared_->posted) {
    if (event.press) text.push_back(event.character);
  }
  return text;
}

std::size_t ScriptedTypingKeys::keys_down() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->down;
}

std::size_t ScriptedTypingKeys::sources_alive() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sources;
}

std::size_t ScriptedTypingKeys::watches_alive() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->watches;
}

std::size_t ScriptedTypingKeys::inputs_handled() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->handled;
}

// The inner block releases the mutex before the source is made, because the ScriptedSource
// constructor locks the same mutex and would deadlock. create_input_watch keeps to the same order
// for its watch.
std::expected<std::unique_ptr<TypingSource>, std::string> ScriptedTypingKeys::create_source() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->source_error) return std::unexpected(*shared_->source_error);
  }
  return std::unique_ptr<TypingSource>(std::make_unique<ScriptedSource>(shared_));
}

std::expected<std::unique_ptr<InputWatch>, std::string> ScriptedTypingKeys::create_input_watch() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->watch_fails) return std::unexpected("scripted input watch refused");
  }
  return std::unique_ptr<InputWatch>(std::make_unique<ScriptedWatch>(shared_));
}

}  // namespace parlix::platform::keyboard
