#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "runtime/wait.hpp"

namespace parlix::runtime {

// Wakes threads that wait for a condition another thread changes. A waiter registers (takes a
// ticket) before it reads the condition, so a notification that comes between the read and the
// wait is not lost:
//
//   auto ticket = notify.prepare();
//   if (!condition()) notify.wait(std::move(ticket), stop);
//
// Tickets must not outlive their Notify. All members are thread-safe.
class Notify {
  struct Waiter {
    std::condition_variable_any wake;
    bool notified = false;
    // Woken by notify_one(): a ticket dropped unwaited passes the wake-up on.
    bool by_one = false;
  };

 public:
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), waiter_(other.waiter_) {}
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();

   private:
    friend class Notify;
    Ticket(Notify* owner, std::list<Waiter>::iterator waiter) : owner_(owner), waiter_(waiter) {}

    Notify* owner_ = nullptr;
    std::list<Waiter>::iterator waiter_;
  };

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Registers a waiter. A stored notify_one() permit goes to it at once.
  Ticket prepare();

  // True when the ticket was notified, false when `stop` fired or the time-out passed first (or
  // the ticket is empty or belongs to another Notify).
  bool wait(Ticket ticket, std::stop_token stop = {}, Timeout timeout = std::nullopt);
  bool wait(std::stop_token stop, Timeout timeout = std::nullopt) {
    return wait(prepare(), std::move(stop), timeout);
  }

  // Wakes every waiter registered before the call; later ones are not woken by it.
  void notify_waiters();
  // Wakes the longest-registered waiter not yet woken, or stores one permit for the next.
  void notify_one();

 private:
  void wake_one();  // mutex_ held
  void drop(Ticket& ticket);

  std::mutex mutex_;
  std::list<Waiter> waiters_;
  bool permit_ = false;
};

// Counting semaphore that hands permits out first come, first served: a newcomer never takes a
// permit ahead of a thread already waiting. Permits must not outlive their Semaphore. All
// members are thread-safe.
class Semaphore {
 public:
  // Gives its permit back when it goes; move-only, and may be released on any thread.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }

    void release() {
      if (owner_ != nullptr) {
        std::exchange(owner_, nullptr)->release(1);
      }
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}

    Semaphore* owner_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Permit acquire();
  // Empty when `stop` fired or the time-out passed before a permit came.
  std::optional<Permit> acquire(std::stop_token stop, Timeout timeout = std::nullopt);
  // Empty when no permit is free or others are already waiting for one.
  std::optional<Permit> try_acquire();

  // Adds permits, first to the waiting threads in the order they came.
  void release(std::size_t count = 1);
  std::size_t available_permits() const;
  // Threads waiting for a permit now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable_any wake;
    bool granted = false;
  };

  bool take(std::stop_token stop, Clock::time_point deadline);

  mutable std::mutex mutex_;
  std::size_t permits_;
  // Threads waiting, oldest first; each entry lives on its thread's stack.
  std::list<Waiter*> waiters_;
};

// Mutual exclusion over a T, first come first served, that may be held for a long time (across
// file writes and network calls) and released on another thread than the one that locked it.
template <class T = std::monostate>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : permit_(std::move(other.permit_)), value_(std::exchange(other.value_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      permit_ = std::move(other.permit_);
      value_ = std::exchange(other.value_, nullptr);
      return *this;
    }

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

    // The guard is spent afterwards.
    void unlock() {
      value_ = nullptr;
      permit_.release();
    }

   private:
    friend class AsyncMutex;
    Guard(Semaphore::Permit permit, T* value) : permit_(std::move(permit)), value_(value) {}

    Semaphore::Permit permit_;
    T* value_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Guard lock() { return Guard(slot_.acquire(), &value_); }

  // Empty when `stop` fired or the time-out passed while waiting.
  std::optional<Guard> lock(std::stop_token stop, Timeout timeout = std::nullopt) {
    auto permit = slot_.acquire(std::move(stop), timeout);
    if (!permit) {
      return std::nullopt;
    }
    return Guard(std::move(*permit), &value_);
  }

  std::optional<Guard> try_lock() {
    auto permit = slot_.try_acquire();
    if (!permit) {
      return std::nullopt;
    }
    return Guard(std::move(*permit), &value_);
  }

  // Threads waiting for the lock now.
  std::size_t waiting() const { return slot_.waiting(); }

 private:
  Semaphore slot_{1};
  T value_{};
};

}  // namespace parlix::runtime
