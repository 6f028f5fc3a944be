// The narrow face of the local model server that the application state holds: what a scenario
// step, the flow's preload and the idle unload ask of it. The server itself implements it;
// tests use `ScriptedLocalEngine` below.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_engine/endpoint.hpp"

namespace parlix::local_engine {

// Shared by every caller (held as a shared pointer); each operation may be called from any
// thread. Both block the calling thread: run them on a runtime task, never on the GTK thread.
class LocalEngineLike {
 public:
  virtual ~LocalEngineLike() = default;

  // Starts the server with `model` and `context_size` when it is not already serving them (or
  // switches it) and returns where it answers. The error is the engine's text (a structured
  // error or plain text). `stop` is the runtime's shutdown: a start in progress gives up when
  // it fires.
  virtual std::expected<Endpoint, std::string> ensure_ready(std::string_view model,
                                                            std::uint32_t context_size,
                                                            std::stop_token stop) = 0;

  // Spawned after a scenario that used the server and never waited for: stops the server once
  // it has stayed idle for `idle` and was not used again since `activity_stamp` was taken.
  // Returns early, stopping nothing, when `stop` fires.
  virtual void unload_after_scenario(std::chrono::seconds idle, std::uint64_t activity_stamp,
                                     std::stop_token stop) = 0;

  // The stamp to schedule an unload with: it moves on with every `ensure_ready`.
  virtual std::uint64_t activity_stamp() const = 0;
};

// Test double: hands out a fixed endpoint (a scripted loopback server's) or a fixed error, and
// keeps every call in order. Thread-safe.
class ScriptedLocalEngine : public LocalEngineLike {
 public:
  struct ReadyCall {
    std::string model;
    std::uint32_t context_size = 0;
  };
  struct UnloadCall {
    std::chrono::seconds idle{0};
    std::uint64_t activity_stamp = 0;
  };

  explicit ScriptedLocalEngine(std::expected<Endpoint, std::string> answer)
      : answer_(std::move(answer)) {}

  std::expected<Endpoint, std::string> ensure_ready(std::string_view model,
                                                    std::uint32_t context_size,
                                                    std::stop_token) override {
    std::lock_guard lock(mutex_);
    ready_calls_.push_back(ReadyCall{std::string(model), context_size});
    return answer_;
  }

  void unload_after_scenario(std::chrono::seconds idle, std::uint64_t activity_stamp,
                             std::stop_token) override {
    std::lock_guard lock(mutex_);
    unload_calls_.push_back(UnloadCall{idle, activity_stamp});
  }

  // The number of `ensure_ready` calls so far.
  std::uint64_t activity_stamp() const override {
    std::lock_guard lock(mutex_);
    return ready_calls_.size();
  }

  void set_answer(std::expected<Endpoint, std::string> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<ReadyCall> ready_calls() const {
    std::lock_guard lock(mutex_);
    return ready_calls_;
  }
  std::vector<UnloadCall> unload_calls() const {
    std::lock_guard lock(mutex_);
    return unload_calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::expected<Endpoint, std::string> answer_;
  std::vector<ReadyCall> ready_calls_;
  std::vector<UnloadCall> unload_calls_;
};

}  // namespace parlix::local_engine
