/*
 * Blocks and wakes threads for Notify and Semaphore, each with one mutex over a list of waiters in
 * arrival order. A waker sets the waiter's flag under the mutex and then signals that waiter's own
 * condition variable, so the flag decides the outcome. A Notify entry is removed by its ticket's
 * side, a Semaphore entry by release() when granted or by the waiter when it gives up.
 */
#include "runtime/sync.hpp"

#include "runtime/saturating.hpp"

namespace parlix::runtime {

Notify::Ticket& Notify::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) {
      owner_->drop(*this);
    }
    owner_ = std::exchange(other.owner_, nullptr);
    waiter_ = other.waiter_;
  }
  return *this;
}

Notify::Ticket::~Ticket() {
  if (owner_ != nullptr) {
    owner_->drop(*this);
  }
}

Notify::Ticket Notify::prepare() {
  std::lock_guard lock(mutex_);
  auto waiter = waiters_.emplace(waiters_.end());
  // Taking the stored permit counts as a notify_one() wake-up, so dropping this ticket unwaited
  // passes it on.
  if (std::exchange(permit_, false)) {
    waiter->notified = true;
    waiter->by_one = true;
  }
  return Ticket(this, waiter);
}

bool Notify::wait(Ticket ticket, std::stop_token stop, Timeout timeout) {
  if (ticket.owner_ != this) {
    return false;
  }
  const auto deadline = deadline_after(timeout);
  std::unique_lock lock(mutex_);
  Waiter& waiter = *ticket.waiter_;
  wait_on(waiter.wake, lock, std::move(stop), deadline, [&] { return waiter.notified; });
  // Read under the lock, so a notification that arrives together with a stop or time-out still
  // counts.
  const bool notified = waiter.notified;
  waiters_.erase(ticket.waiter_);
  // Keeps the ticket's destructor from erasing the entry a second time.
  ticket.owner_ = nullptr;
  return notified;
}

void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  // Under the lock: a woken waiter erases its entry as soon as it gets the lock.
  for (Waiter& waiter : waiters_) {
    if (!waiter.notified) {
      waiter.notified = true;
      waiter.wake.notify_one();
    }
  }
}

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  wake_one();
}

void Notify::wake_one() {
  for (Waiter& waiter : waiters_) {
    if (!waiter.notified) {
      waiter.notified = true;
      waiter.by_one = true;
      waiter.wake.notify_one();
      return;
    }
  }
  permit_ = true;
}

void Notify::drop(Ticket& ticket) {
  std::lock_guard lock(mutex_);
  const bool pass_on = ticket.waiter_->by_one;
  waiters_.erase(ticket.waiter_);
  ticket.owner_ = nullptr;
  if (pass_on) {
    wake_one();
  }
}

Semaphore::Permit Semaphore::acquire() {
  take(std::stop_token{}, Clock::time_point::max());
  return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::acquire(std::stop_token stop, Timeout timeout) {
  if (!take(std::move(stop), deadline_after(timeout))) {
    return std::nullopt;
  }
  return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (permits_ == 0 || !waiters_.empty()) {
    return std::nullopt;
  }
  --permits_;
  return Permit(this);
}

bool Semaphore::take(std::stop_token stop, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    return true;
  }
  Waiter waiter;
  const auto place = waiters_.insert(waiters_.end(), &waiter);
  wait_on(waiter.wake, lock, std::move(stop), deadline, [&] { return waiter.granted; });
  // A granted waiter was already taken off the list by release(), so `place` is valid only when
  // giving up.
  if (!waiter.granted) {
    waiters_.erase(place);
  }
  return waiter.granted;
}

void Semaphore::release(std::size_t count) {
  std::lock_guard lock(mutex_);
  // With count 3 and two waiters, both are granted and one permit is left to store.
  for (; count > 0 && !waiters_.empty(); --count) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    // Signalled under the lock: the waiter lives on its thread's stack and could be gone once that
    // thread gets the mutex.
    next->wake.notify_one();
  }
  permits_ = saturating_add(permits_, count);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace parlix::runtime
