#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/wait.hpp"

namespace parlix::runtime {

struct JoinError {
  enum class Kind {
    // An exception escaped the task; `message` is its what() text.
    Panicked,
    // The runtime refused the task (it is shutting down); the task never ran.
    Cancelled,
    // The stop token given to join() fired first; the task runs on and can still be joined.
    Interrupted,
    // The handle holds no task: made empty, moved from, or already joined.
    NoTask,
  };
  Kind kind;
  std::string message;
};

namespace detail {

class Core;
struct Timer;

// Tasks that take a std::stop_token get the runtime's, which fires when shutdown begins.
template <class F>
decltype(auto) invoke_task(F& f, std::stop_token stop) {
  if constexpr (std::is_invocable_v<F&, std::stop_token>) {
    return std::invoke(f, std::move(stop));
  } else {
    return std::invoke(f);
  }
}

// At least 1 ms, and short of overflowing the clock (a hundred years).
template <class Rep, class Period>
Clock::duration timer_period(std::chrono::duration<Rep, Period> period) {
  constexpr Clock::duration kShortest = std::chrono::milliseconds(1);
  constexpr Clock::duration kLongest = std::chrono::hours(24 * 365 * 100);
  const std::chrono::duration<double> wanted = period;
  if (!(wanted > std::chrono::duration<double>(kShortest))) {
    return kShortest;
  }
  if (wanted > std::chrono::duration<double>(kLongest)) {
    return kLongest;
  }
  return std::chrono::ceil<Clock::duration>(period);
}

template <class F>
using task_result_t = std::remove_cvref_t<decltype(invoke_task(std::declval<std::decay_t<F>&>(),
                                                               std::declval<std::stop_token>()))>;

// Shared by the job that runs a task and the Task handle that joins it.
template <class R>
class TaskState {
 public:
  void finish(std::expected<R, JoinError> result) {
    {
      std::lock_guard lock(mutex_);
      result_.emplace(std::move(result));
    }
    done_.notify_all();
  }

  bool wait(std::stop_token stop, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return wait_on(done_, lock, std::move(stop), deadline, [&] { return result_.has_value(); });
  }

  bool finished() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }

  // Only after wait() returned true.
  std::expected<R, JoinError> take() {
    std::lock_guard lock(mutex_);
    return std::move(*result_);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any done_;
  std::optional<std::expected<R, JoinError>> result_;
};

template <class R, class F>
void run_task(TaskState<R>& state, F& f, std::stop_token stop) {
  try {
    if constexpr (std::is_void_v<R>) {
      invoke_task(f, std::move(stop));
      state.finish({});
    } else {
      state.finish(invoke_task(f, std::move(stop)));
    }
  } catch (const std::exception& e) {
    state.finish(std::unexpected(JoinError{JoinError::Kind::Panicked, e.what()}));
  } catch (...) {
    state.finish(std::unexpected(JoinError{JoinError::Kind::Panicked, "unknown exception"}));
  }
}

}  // namespace detail

// Join handle of a task. Dropping it detaches the task: the task still runs to its end and its
// result is dropped. To stop a task, give it a stop token it watches.
// One thread uses a handle at a time; the task itself runs elsewhere.
template <class R>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  // Blocks until the task has ended and hands over its result; the handle is empty afterwards.
  std::expected<R, JoinError> join() { return join(std::stop_token{}); }

  // As join(), but gives up with Interrupted when `stop` fires first; the handle stays joinable.
  std::expected<R, JoinError> join(std::stop_token stop) {
    if (!state_) {
      return std::unexpected(JoinError{JoinError::Kind::NoTask, "no task to join"});
    }
    if (!state_->wait(std::move(stop), Clock::time_point::max())) {
      return std::unexpected(JoinError{JoinError::Kind::Interrupted, "join interrupted"});
    }
    auto result = state_->take();
    state_.reset();
    return result;
  }

  // True when the task has ended (join() then returns at once), false when `stop` fired or the
  // time-out passed first.
  bool wait(std::stop_token stop, Timeout timeout = std::nullopt) const {
    return state_ && state_->wait(std::move(stop), deadline_after(timeout));
  }

  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return state_ && state_->wait(std::stop_token{}, deadline_after(timeout));
  }

  bool is_finished() const { return state_ && state_->finished(); }
  bool valid() const { return state_ != nullptr; }

 private:
  friend class Runtime;
  explicit Task(std::shared_ptr<detail::TaskState<R>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<R>> state_;
};

// Handle of a timer. Dropping it does not cancel the timer; cancel() does. Copies share the
// timer.
class TimerHandle {
 public:
  TimerHandle() = default;

  // The callback does not start after this returns; a run already under way finishes.
  void cancel() const;

 private:
  friend class Runtime;
  TimerHandle(std::weak_ptr<detail::Core> core, std::shared_ptr<detail::Timer> timer);

  std::weak_ptr<detail::Core> core_;
  std::shared_ptr<detail::Timer> timer_;
};

struct RuntimeOptions {
  // Threads for short tasks; 0 means one per hardware thread.
  std::size_t workers = 0;
  // The blocking pool grows on demand up to this many threads.
  std::size_t max_blocking_threads = 512;
  // A blocking thread with no work for this long ends.
  std::chrono::milliseconds blocking_idle_timeout = std::chrono::seconds(10);
};

// Worker threads ("parlix-rt-N") for short tasks, a blocking pool ("parlix-blocking") for work
// that blocks on HTTP, disk or sockets, and one timer thread ("parlix-timer") whose callbacks
// run on the workers. Every member function may be called from any thread, tasks included.
//
// Shutdown (explicit or by the destructor) stops taking work: later spawns end at once with
// Cancelled, and timers not yet due (or added later) never run. Then it fires shutdown_token(),
// lets the tasks already queued run to their end, and joins every thread. Called on one of the
// runtime's own threads, it joins all the others and leaves the calling one to finish by itself.
class Runtime {
 public:
  Runtime() : Runtime(RuntimeOptions{}) {}
  explicit Runtime(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `f` on a worker. `f` may take a std::stop_token: it gets shutdown_token().
  template <class F>
  Task<detail::task_result_t<F>> spawn(F&& f) {
    return spawn_on(Pool::Workers, std::forward<F>(f));
  }

  // Runs `f` on the blocking pool, starting a thread when none is free.
  template <class F>
  Task<detail::task_result_t<F>> spawn_blocking(F&& f) {
    return spawn_on(Pool::Blocking, std::forward<F>(f));
  }

  // Runs `f` on a worker once `delay` has passed, unless cancelled. An exception escaping a
  // timer callback is dropped.
  template <class Rep, class Period, class F>
  TimerHandle call_after(std::chrono::duration<Rep, Period> delay, F&& f) {
    return add_timer(deadline_after(delay), Clock::duration::zero(), Job(std::forward<F>(f)));
  }

  // Runs `f` on a worker every `period` (at least 1 ms) until cancelled. The next run is
  // scheduled when the previous one ends, so runs never overlap; missed ticks are skipped.
  template <class Rep, class Period, class F>
  TimerHandle call_every(std::chrono::duration<Rep, Period> period, F&& f) {
    const Clock::duration step = detail::timer_period(period);
    return add_timer(deadline_after(step), step, Job(std::forward<F>(f)));
  }

  void shutdown();

  // Fires when shutdown begins.
  std::stop_token shutdown_token() const;

  std::size_t worker_count() const;
  // Blocking threads alive now (busy or idle).
  std::size_t blocking_thread_count() const;

 private:
  using Job = std::move_only_function<void()>;
  enum class Pool { Workers, Blocking };

  template <class F>
  Task<detail::task_result_t<F>> spawn_on(Pool pool, F&& f) {
    using R = detail::task_result_t<F>;
    auto state = std::make_shared<detail::TaskState<R>>();
    Job job = [state, f = std::forward<F>(f), stop = shutdown_token()]() mutable {
      detail::run_task(*state, f, stop);
    };
    if (auto taken = submit(pool, std::move(job)); !taken) {
      state->finish(std::unexpected(JoinError{JoinError::Kind::Cancelled, taken.error()}));
    }
    return Task<R>(std::move(state));
  }

  // The error says why the job was refused.
  std::expected<void, std::string> submit(Pool pool, Job job);
  TimerHandle add_timer(Clock::time_point first, Clock::duration period, Job callback);

  std::shared_ptr<detail::Core> core_;
};

}  // namespace parlix::runtime
