/*
 * Runs jobs on three kinds of threads: a fixed set of workers, a blocking pool that grows on
 * demand and shrinks when idle, and one timer thread that hands due timers to the workers. Runtime
 * forwards to Core, which each thread keeps alive through a shared_ptr. Each of the three parts
 * has its own mutex, condition variable and closed flag, and jobs and callbacks run with none of
 * these mutexes held. Shutdown closes all three parts, fires the stop token and then joins the
 * threads, which first finish the jobs already queued.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/saturating.hpp"
#include "runtime/thread_name.hpp"

namespace parlix::runtime {

namespace detail {

using Job = std::move_only_function<void()>;

// A periodic timer goes back to kIdle after a run; one that runs once stays kRunning, so it cannot
// start again.
struct Timer {
  enum : int { kIdle, kRunning, kCancelled };

  std::uint64_t id = 0;
  // Zero for a timer that runs once.
  Clock::duration period{};
  // Called only by the one job running the timer; runs never overlap.
  Job callback;
  // A run is under way from the moment it moves the timer from kIdle to kRunning; cancel()
  // moves it to kCancelled, after which no run starts.
  std::atomic<int> state{kIdle};
  // Guarded by Core::timer_mutex_.
  Clock::time_point due;
};

// Everything the runtime's threads share. Each thread holds a reference, so a runtime torn down
// on one of its own threads stays valid until that thread has finished.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // At least one blocking thread is allowed: with a limit of 0, submit_blocking() would queue jobs
  // that no thread ever takes.
  explicit Core(const RuntimeOptions& options)
      : max_blocking_(std::max<std::size_t>(options.max_blocking_threads, 1)),
        blocking_idle_timeout_(options.blocking_idle_timeout) {}

  void start(std::size_t workers);
  void shutdown();

  std::expected<void, std::string> submit_work(Job job);
  std::expected<void, std::string> submit_blocking(Job job);

  void add_timer(const std::shared_ptr<Timer>& timer);
  void remove_timer(const Timer& timer);
  std::uint64_t next_timer_id() { return fetch_saturating_increment(timer_ids_); }

  std::stop_token shutdown_token() const { return stop_.get_token(); }
  std::size_t worker_count() const { return worker_count_; }
  std::size_t blocking_thread_count() const {
    std::lock_guard lock(blocking_mutex_);
    return blocking_threads_.size();
  }

 private:
  using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

  void worker_loop();
  void blocking_loop();
  void timer_loop();
  void run_timer(const std::shared_ptr<Timer>& timer);
  void start_blocking_thread();  // blocking_mutex_ held

  const std::size_t max_blocking_;
  const std::chrono::milliseconds blocking_idle_timeout_;
  std::stop_source stop_;
  std::atomic<std::uint64_t> timer_ids_{0};
  std::size_t worker_count_ = 0;

  std::mutex work_mutex_;
  std::condition_variable work_ready_;
  std::deque<Job> work_;
  bool work_closed_ = false;
  std::vector<std::thread> workers_;  // guarded by work_mutex_

  mutable std::mutex blocking_mutex_;
  std::condition_variable blocking_ready_;
  std::deque<Job> blocking_;
  bool blocking_closed_ = false;
  // Threads inside the wait in blocking_loop(); one that was woken still counts until it has the
  // mutex back.
  std::size_t blocking_idle_ = 0;
  std::map<std::thread::id, std::thread> blocking_threads_;
  // Threads that ended after their idle time, still to be joined.
  std::vector<std::thread> blocking_ended_;

  std::mutex timer_mutex_;
  std::condition_variable timer_changed_;
  // Ordered by due time, so begin() is the next to fire. The key copies Timer::due, which may
  // change only while the timer is out of the map.
  std::map<TimerKey, std::shared_ptr<Timer>> timers_;
  bool timers_closed_ = false;
  std::thread timer_thread_;  // guarded by timer_mutex_
};

namespace {

// A thread cannot join itself, as would happen when shutdown runs inside a job; it is detached
// then.
void join_or_leave(std::thread& thread) {
  if (!thread.joinable()) {
    return;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

// Needs Core to be owned by a shared_ptr already, so the constructor cannot call it. Holding
// work_mutex_ keeps new workers waiting until worker_count_ is set.
void Core::start(std::size_t workers) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(work_mutex_);
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        workers_.emplace_back([self, i] {
          set_current_thread_name("parlix-rt-" + std::to_string(i));
          self->worker_loop();
        });
      } catch (const std::system_error&) {
        break;  // run with the threads we got; with none, spawn refuses
      }
    }
    worker_count_ = workers_.size();
  }
  std::lock_guard lock(timer_mutex_);
  try {
    timer_thread_ = std::thread([self] {
      set_current_thread_name("parlix-timer");
      self->timer_loop();
    });
  } catch (const std::system_error&) {
    timers_closed_ = true;
  }
}

// Threads are moved out under the locks but joined without them, since they need the same mutexes
// to drain their queues and leave. A later call finds nothing left to join.
void Core::shutdown() {
  std::vector<std::thread> threads;
  std::map<TimerKey, std::shared_ptr<Timer>> dropped_timers;
  {
    std::lock_guard lock(timer_mutex_);
    timers_closed_ = true;
    dropped_timers.swap(timers_);
    if (timer_thread_.joinable()) {
      threads.push_back(std::move(timer_thread_));
    }
  }
  timer_changed_.notify_all();
  {
    std::lock_guard lock(work_mutex_);
    work_closed_ = true;
    for (auto& worker : workers_) {
      threads.push_back(std::move(worker));
    }
    workers_.clear();
  }
  work_ready_.notify_all();
  {
    std::lock_guard lock(blocking_mutex_);
    blocking_closed_ = true;
    for (auto& [id, thread] : blocking_threads_) {
      threads.push_back(std::move(thread));
    }
    blocking_threads_.clear();
    for (auto& thread : blocking_ended_) {
      threads.push_back(std::move(thread));
    }
    blocking_ended_.clear();
  }
  blocking_ready_.notify_all();
  // Only now: a task that sees the token fire can rely on every new spawn being refused.
  stop_.request_stop();

  // Callbacks of dropped timers may own resources whose destructors take locks of their own.
  dropped_timers.clear();
  for (auto& thread : threads) {
    join_or_leave(thread);
  }
}

std::expected<void, std::string> Core::submit_work(Job job) {
  {
    std::lock_guard lock(work_mutex_);
    if (work_closed_) {
      return std::unexpected("the runtime is shut down");
    }
    if (worker_count_ == 0) {
      return std::unexpected("the runtime has no worker thread");
    }
    work_.push_back(std::move(job));
  }
  work_ready_.notify_one();
  return {};
}

// The caller's lock holds the new thread back at the start of blocking_loop(), so its entry is in
// the map before it can look for it.
void Core::start_blocking_thread() {
  auto self = shared_from_this();
  std::thread thread([self] {
    set_current_thread_name("parlix-blocking");
    self->blocking_loop();
  });
  const auto id = thread.get_id();
  blocking_threads_.emplace(id, std::move(thread));
}

// Starts a thread when the queued jobs plus this one outnumber the idle threads: with 2 idle and 1
// queued, 1 + 1 > 2 is false and an idle thread will do; with 2 queued, 2 + 1 > 2 starts one. At
// the limit the job waits in the queue.
std::expected<void, std::string> Core::submit_blocking(Job job) {
  std::expected<void, std::string> taken;
  std::vector<std::thread> ended;
  bool started = false;
  {
    std::lock_guard lock(blocking_mutex_);
    ended.swap(blocking_ended_);
    if (blocking_closed_) {
      taken = std::unexpected("the runtime is shut down");
    } else {
      // Every idle thread will take one queued job; start a thread for the rest.
      if (blocking_.size() + 1 > blocking_idle_ && blocking_threads_.size() < max_blocking_) {
        try {
          start_blocking_thread();
          started = true;
        } catch (const std::system_error& e) {
          // With other threads alive a failed start is no error; one of them will get to the job.
          if (blocking_threads_.empty()) {
            taken =
                std::unexpected(std::string("no blocking thread could be started: ") + e.what());
          }
        }
      }
      if (taken) {
        blocking_.push_back(std::move(job));
      }
    }
  }
  // A newly started thread tests the queue before it waits, so it needs no notification.
  if (taken && !started) {
    blocking_ready_.notify_one();
  }
  for (auto& thread : ended) {
    thread.join();
  }
  return taken;
}

// Closing ends the loop only once the queue is empty, so accepted jobs still run. An exception
// that escapes a job here ends the process through std::terminate.
void Core::worker_loop() {
  std::unique_lock lock(work_mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return work_closed_ || !work_.empty(); });
    if (work_.empty()) {
      return;  // closed and drained
    }
    Job job = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // the task's captures go before the lock is taken again
    lock.lock();
  }
}

void Core::blocking_loop() {
  std::unique_lock lock(blocking_mutex_);
  for (;;) {
    ++blocking_idle_;
    blocking_ready_.wait_for(lock, blocking_idle_timeout_,
                             [&] { return blocking_closed_ || !blocking_.empty(); });
    --blocking_idle_;
    // The queue decides, not the outcome of the wait: a thread that timed out just as a job came
    // in still takes it, as submit_blocking() counted on.
    if (blocking_.empty()) {
      // Idle too long, or closed and drained. Shutdown may already have taken this thread.
      if (auto it = blocking_threads_.find(std::this_thread::get_id());
          it != blocking_threads_.end()) {
        blocking_ended_.push_back(std::move(it->second));
        blocking_threads_.erase(it);
      }
      return;
    }
    Job job = std::move(blocking_.front());
    blocking_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

void Core::add_timer(const std::shared_ptr<Timer>& timer) {
  {
    std::lock_guard lock(timer_mutex_);
    if (timers_closed_) {
      return;
    }
    timers_.emplace(TimerKey{timer->due, timer->id}, timer);
  }
  timer_changed_.notify_one();
}

void Core::remove_timer(const Timer& timer) {
  // Declared before the lock, so it is released after the mutex; a last reference would destroy
  // the callback's captures.
  std::shared_ptr<Timer> removed;
  std::lock_guard lock(timer_mutex_);
  if (auto it = timers_.find(TimerKey{timer.due, timer.id}); it != timers_.end()) {
    removed = std::move(it->second);
    timers_.erase(it);
  }
}

void Core::timer_loop() {
  std::unique_lock lock(timer_mutex_);
  while (!timers_closed_) {
    // A timer due at time_point::max() sets no deadline; the thread sleeps until notified, and the
    // loop tests again after each wake.
    if (timers_.empty() || timers_.begin()->first.first == Clock::time_point::max()) {
      timer_changed_.wait(lock);
      continue;
    }
    const auto due = timers_.begin()->first.first;
    if (Clock::now() < due) {
      timer_changed_.wait_until(lock, due);
      continue;
    }
    // Out of the map before its job is queued, so one due time leads to one run at most.
    std::shared_ptr<Timer> timer = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    lock.unlock();
    // Refused only during shutdown, when pending timers are dropped anyway.
    (void)submit_work([this, timer] { run_timer(timer); });
    // Dropped before locking again, in case this is the last reference.
    timer.reset();
    lock.lock();
  }
}

void Core::run_timer(const std::shared_ptr<Timer>& timer) {
  int idle = Timer::kIdle;
  // Fails when cancel() came between the timer falling due and this job starting.
  if (!timer->state.compare_exchange_strong(idle, Timer::kRunning)) {
    return;
  }
  try {
    timer->callback();
  } catch (...) {
    // A timer has nobody to report to.
  }
  if (timer->period == Clock::duration::zero()) {
    return;
  }
  {
    // The state change and the re-insertion share one lock with remove_timer(). A cancel() before
    // the exchange makes it fail; a later one waits for the mutex and then finds the entry to
    // remove.
    std::lock_guard lock(timer_mutex_);
    int running = Timer::kRunning;
    if (timers_closed_ || !timer->state.compare_exchange_strong(running, Timer::kIdle)) {
      return;
    }
    const auto now = Clock::now();
    // Keeps the original rhythm unless a run overran: with a period of 10 and due at 100,
    // finishing at 103 gives 110; finishing at 125 gives 135, and the missed runs are skipped.
    timer->due += timer->period;
    if (timer->due <= now) {
      timer->due = now + timer->period;
    }
    timers_.emplace(TimerKey{timer->due, timer->id}, timer);
  }
  timer_changed_.notify_one();
}

}  // namespace detail

TimerHandle::TimerHandle(std::weak_ptr<detail::Core> core, std::shared_ptr<detail::Timer> timer)
    : core_(std::move(core)), timer_(std::move(timer)) {}

// The state is set first, so a run not yet started is stopped even if its timer has left the map.
// A run under way is not waited for, so a callback can cancel its own timer.
void TimerHandle::cancel() const {
  if (!timer_) {
    return;
  }
  timer_->state.store(detail::Timer::kCancelled);
  if (auto core = core_.lock()) {
    core->remove_timer(*timer_);
  }
}

Runtime::Runtime(RuntimeOptions options) : core_(std::make_shared<detail::Core>(options)) {
  std::size_t workers = options.workers;
  if (workers == 0) {
    // hardware_concurrency() may return 0 when the number is unknown.
    workers = std::max(1U, std::thread::hardware_concurrency());
  }
  core_->start(workers);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() { core_->shutdown(); }

std::stop_token Runtime::shutdown_token() const { return core_->shutdown_token(); }

std::size_t Runtime::worker_count() const { return core_->worker_count(); }

std::size_t Runtime::blocking_thread_count() const { return core_->blocking_thread_count(); }

std::expected<void, std::string> Runtime::submit(Pool pool, Job job) {
  return pool == Pool::Workers ? core_->submit_work(std::move(job))
                               : core_->submit_blocking(std::move(job));
}

// The timer is filled in completely before Core::add_timer() makes it visible to the timer thread.
TimerHandle Runtime::add_timer(Clock::time_point first, Clock::duration period, Job callback) {
  auto timer = std::make_shared<detail::Timer>();
  timer->id = core_->next_timer_id();
  timer->period = period;
  timer->callback = std::move(callback);
  timer->due = first;
  core_->add_timer(timer);
  return TimerHandle(core_, std::move(timer));
}

}  // namespace parlix::runtime
