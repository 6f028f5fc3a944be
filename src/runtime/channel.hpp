#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "runtime/wait.hpp"

namespace parlix::runtime {

enum class RecvError {
  // The senders are gone and nothing is left to receive.
  Closed,
  // try_recv(): nothing there yet.
  Empty,
  // The stop token fired while waiting.
  Cancelled,
  // The time-out passed while waiting.
  TimedOut,
};

constexpr std::string_view to_string(RecvError error) {
  switch (error) {
    case RecvError::Closed:
      return "channel closed";
    case RecvError::Empty:
      return "channel empty";
    case RecvError::Cancelled:
      return "wait cancelled";
    case RecvError::TimedOut:
      return "wait timed out";
  }
  return "unknown receive error";
}

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
};

inline RecvError interrupted(const std::stop_token& stop) {
  return stop.stop_requested() ? RecvError::Cancelled : RecvError::TimedOut;
}

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

// Sending end of a one-shot reply; move-only. Dropping it unsent wakes the receiver with Closed.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // False when the receiver is gone (the value is dropped) or a value was already sent.
  bool send(T value) {
    if (!state_) {
      return false;
    }
    const auto state = std::move(state_);
    bool delivered = false;
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (!state->receiver_gone) {
        state->value.emplace(std::move(value));
        delivered = true;
      }
    }
    state->ready.notify_all();
    return delivered;
  }

  // True when nobody will receive a value any more.
  bool is_closed() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void close() {
    if (!state_) {
      return;
    }
    const auto state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
    }
    state->ready.notify_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// Receiving end of a one-shot reply; move-only. A received value is handed over once; later
// receives give Closed.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  std::expected<T, RecvError> recv() { return recv(std::stop_token{}); }

  std::expected<T, RecvError> recv(std::stop_token stop, Timeout timeout = std::nullopt) {
    if (!state_) {
      return std::unexpected(RecvError::Closed);
    }
    std::unique_lock lock(state_->mutex);
    if (!wait_on(state_->ready, lock, stop, deadline_after(timeout),
                 [&] { return state_->value.has_value() || state_->sender_gone; })) {
      return std::unexpected(detail::interrupted(stop));
    }
    return take();
  }

  std::expected<T, RecvError> try_recv() {
    if (!state_) {
      return std::unexpected(RecvError::Closed);
    }
    std::lock_guard lock(state_->mutex);
    if (!state_->value && !state_->sender_gone) {
      return std::unexpected(RecvError::Empty);
    }
    return take();
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  // state_->mutex held.
  std::expected<T, RecvError> take() {
    if (!state_->value) {
      return std::unexpected(RecvError::Closed);
    }
    std::expected<T, RecvError> result(std::move(*state_->value));
    state_->value.reset();
    return result;
  }

  void close() {
    if (!state_) {
      return;
    }
    const auto state = std::move(state_);
    std::optional<T> unread;
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    unread.swap(state->value);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// A one-shot reply channel: `auto [tx, rx] = oneshot<T>();`.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> channel();

// Sending end of a many-to-one queue. Copies are further senders on the same queue; the queue
// closes when every sender is gone and the receiver has drained it.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() {
    if (!state_) {
      return;
    }
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) {
      state_->ready.notify_all();
    }
  }

  // False when the receiver is gone; the value is dropped then.
  bool send(T value) const {
    if (!state_) {
      return false;
    }
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) {
        return false;
      }
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  bool is_closed() const {
    if (!state_) {
      return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> channel<T>();
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {
    state_->senders = 1;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving end of a many-to-one queue; move-only, used by one thread at a time. Dropping it
// drops whatever is still queued.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  std::expected<T, RecvError> recv() { return recv(std::stop_token{}); }

  // The oldest queued value; Closed once every sender is gone and the queue is empty.
  std::expected<T, RecvError> recv(std::stop_token stop, Timeout timeout = std::nullopt) {
    if (!state_) {
      return std::unexpected(RecvError::Closed);
    }
    std::unique_lock lock(state_->mutex);
    if (!wait_on(state_->ready, lock, stop, deadline_after(timeout),
                 [&] { return !state_->queue.empty() || state_->senders == 0; })) {
      return std::unexpected(detail::interrupted(stop));
    }
    return take();
  }

  std::expected<T, RecvError> try_recv() {
    if (!state_) {
      return std::unexpected(RecvError::Closed);
    }
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty() && state_->senders > 0) {
      return std::unexpected(RecvError::Empty);
    }
    return take();
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> channel<T>();
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}

  // state_->mutex held.
  std::expected<T, RecvError> take() {
    if (state_->queue.empty()) {
      return std::unexpected(RecvError::Closed);
    }
    std::expected<T, RecvError> result(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return result;
  }

  void close() {
    if (!state_) {
      return;
    }
    const auto state = std::move(state_);
    // Queued values may hold senders of this very queue or reply senders that lock their own
    // state: they are destroyed after the lock is released.
    std::deque<T> unread;
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    unread.swap(state->queue);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A many-to-one queue: `auto [tx, rx] = channel<T>();`.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

// Names for members and parameters: Channel<Request>::Sender.
template <class T>
struct Channel {
  using Sender = ChannelSender<T>;
  using Receiver = ChannelReceiver<T>;
};

}  // namespace parlix::runtime
