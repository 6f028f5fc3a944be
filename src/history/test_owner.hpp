#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "history/handle.hpp"
#include "history/store.hpp"

// A history owner thread for tests, and the store's file hook set for the length of a scope.
namespace parlix::history::testing {

// A handle whose owner the test starts; stopping drops the handle and waits for the owner
// thread to end, so nothing of the test outlives it.
class RunningOwner {
 public:
  RunningOwner() = default;
  RunningOwner(const RunningOwner&) = delete;
  RunningOwner& operator=(const RunningOwner&) = delete;
  ~RunningOwner() { stop(); }

  // The options of the one start: `clock` and the exit signal `stop` waits for.
  OwnerOptions options(Clock clock = [] { return std::int64_t{1'700'000'000'000}; }) {
    OwnerOptions o;
    o.clock = std::move(clock);
    o.on_exit = [this] { exited_.set_value(); };
    started_ = true;
    return o;
  }

  // Starts an owner that ends at once, as one whose thread failed: its handle's channel is
  // closed, so every request answers Unavailable and every send is dropped.
  void start_stopped(const std::filesystem::path& root) {
    OwnerOptions o = options([]() -> std::int64_t { throw std::runtime_error("clock gone"); });
    const HistoryPolicy on{
        .enabled = true, .mode = settings::HistoryMode::TextAndVoice, .retention_days = 30};
    handle.start(root, on.word(), {}, std::move(o));
    EXPECT_EQ(exit_.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "owner thread did not end";
  }

  void stop() {
    handle = HistoryHandle();
    if (std::exchange(started_, false)) {
      EXPECT_EQ(exit_.wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "owner thread did not end";
    }
  }

  HistoryHandle handle;

 private:
  std::promise<void> exited_;
  std::future<void> exit_ = exited_.get_future();
  bool started_ = false;
};

// The create request of an entry from a text editor, without selection, stopped two seconds
// after `started_at_ms`, with `samples` as its audio when given.
inline CreateSnapshot entry_snapshot(const EntryId& id, std::int64_t started_at_ms,
                                     std::shared_ptr<const std::vector<float>> samples = nullptr) {
  return CreateSnapshot{
      .id = id,
      .app = SourceApp{.name = "Text Editor", .bundleId = "org.gnome.TextEditor"},
      .capture = CaptureInfo{.interrupted = false, .backend = CaptureBackend::Voice, .policy = {}},
      .selection = std::nullopt,
      .startedAtMs = started_at_ms,
      .stoppedAtMs = started_at_ms + 2000,
      .samples = std::move(samples)};
}

// What the change callback was told, in order. Called on the owner thread.
class ChangeRecorder {
 public:
  ChangeCallback callback() {
    return [this](const std::optional<EntryId>& id) {
      std::lock_guard lock(mutex_);
      calls_.push_back(id);
    };
  }
  // The calls since the last take.
  std::vector<std::optional<EntryId>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::optional<EntryId>> calls_;
};

// The hook is process-wide and asked on the owner thread: whatever it captures must outlive
// the guard and be safe to read from there.
struct HookGuard {
  explicit HookGuard(store::detail::FileHook hook) {
    store::detail::set_file_hook(std::move(hook));
  }
  HookGuard(const HookGuard&) = delete;
  HookGuard& operator=(const HookGuard&) = delete;
  ~HookGuard() { store::detail::set_file_hook({}); }
};

}  // namespace parlix::history::testing
