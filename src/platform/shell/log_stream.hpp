#pragma once

// The application log records on their way to the pages' consoles ("log://log"). The logging
// observer pushes every written record here; the shell drains them on its event loop.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"

namespace parlix::shell {

// "error", "warn", "info", "debug", "trace": the level as the pages' console attachment reads it.
std::string_view level_name(logging::Level level);

// Thread-safe. Holds at most kCapacity records: when the pages fall behind, the oldest go.
class LogStream {
 public:
  static constexpr std::size_t kCapacity = 1000;

  struct Record {
    logging::Level level;
    std::string line;
  };

  // The process's one stream, fed by the logging observer the program installs.
  static LogStream& instance();

  // Never blocks on the consumer and never logs: it runs inside the logging outputs.
  void push(logging::Level level, std::string_view line);
  std::vector<Record> drain();
  // Called (outside the stream's lock) when a record arrives while none was waiting; an empty
  // function detaches the consumer.
  void set_wake(std::function<void()> wake);
  std::uint64_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Record> records_;
  std::function<void()> wake_;
  std::uint64_t dropped_ = 0;
};

}  // namespace parlix::shell
