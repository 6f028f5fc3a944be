#include "recording_stats/recording_stats.hpp"

#include <mutex>
#include <optional>

#include "runtime/saturating.hpp"

namespace parlix::recording_stats {

namespace {

struct Sessions {
  std::mutex mutex;
  std::uint64_t counter = 0;
  std::optional<SessionToken> current;
};

Sessions& sessions() {
  static Sessions instance;
  return instance;
}

}  // namespace

std::expected<SessionToken, std::string> start_session() {
  auto& all = sessions();
  std::lock_guard lock(all.mutex);
  const SessionToken token{runtime::saturating_increment(all.counter)};
  all.current = token;
  return token;
}

void cancel_session(SessionToken token) {
  auto& all = sessions();
  std::lock_guard lock(all.mutex);
  if (all.current == token) all.current.reset();
}

std::optional<SessionToken> current_session() {
  auto& all = sessions();
  std::lock_guard lock(all.mutex);
  return all.current;
}

}  // namespace parlix::recording_stats
