/*
 * Buffers log records in a bounded queue between the code that pushes them and one consumer that
 * drains them. A push onto an empty queue calls the wake function; draining empties the queue, so
 * the next push wakes again. One mutex guards the queue, the wake function and the drop count.
 */
#include "platform/shell/log_stream.hpp"

namespace parlix::shell {

std::string_view level_name(logging::Level level) {
  switch (level) {
    case logging::Level::Error:
      return "error";
    case logging::Level::Warn:
      return "warn";
    case logging::Level::Info:
      return "info";
    case logging::Level::Debug:
      return "debug";
    case logging::Level::Trace:
      return "trace";
  }
  return "info";
}

LogStream& LogStream::instance() {
  // Never destroyed: records may still arrive from threads that outlive main's locals.
  static auto* stream = new LogStream();
  return *stream;
}

void LogStream::push(logging::Level level, std::string_view line) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    const bool was_empty = records_.empty();
    if (records_.size() >= kCapacity) {
      records_.pop_front();
      ++dropped_;
    }
    records_.push_back(Record{level, std::string(line)});
    // Copied under the lock but called after it, so a wake that calls drain() does not deadlock.
    if (was_empty) wake = wake_;
  }
  if (wake) wake();
}

std::vector<LogStream::Record> LogStream::drain() {
  std::lock_guard lock(mutex_);
  std::vector<Record> out(std::make_move_iterator(records_.begin()),
                          std::make_move_iterator(records_.end()));
  records_.clear();
  return out;
}

void LogStream::set_wake(std::function<void()> wake) {
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    wake_ = wake;
    // Later pushes onto a non-empty queue wake nobody, so records already waiting must be
    // announced here.
    waiting = !records_.empty();
  }
  if (waiting && wake) wake();
}

std::uint64_t LogStream::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace parlix::shell
