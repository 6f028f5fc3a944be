#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "download/catalog_entries.hpp"

namespace parlix::models_manifest {

// A stored catalog is used without asking the host for this long.
inline constexpr std::chrono::seconds kManifestCacheTtl{3600};

// How often background refreshes ask a host that fails: the cache goes stale for every list
// request, and without a pause each one (two per dictation) would go to the network and log
// its failure. After a failed refresh the next may start a minute later, each further failure
// doubles the pause up to the cache's hour, and a stored catalog ends the streak. Only the
// first failure of a streak is worth a warning. Times are on the catalog clock.
struct RefreshBackoff {
  static constexpr std::chrono::seconds kFirstPause{60};

  // No background refresh starts before this; none while no refresh has failed since the last
  // stored catalog.
  std::optional<std::chrono::steady_clock::time_point> not_before;
  // The pause after the next failure.
  std::chrono::seconds pause = kFirstPause;
  // The streak's failure has been reported.
  bool reported = false;

  // Whether a background refresh may start now. During a streak the one that may holds the
  // others back for a pause, so that one attempt at a time goes out.
  bool may_start(std::chrono::steady_clock::time_point now) {
    if (!not_before) return true;
    if (now < *not_before) return false;
    not_before = now + pause;
    return true;
  }
  // A refresh failed at `now`; true when this failure is the first of its streak.
  bool failed(std::chrono::steady_clock::time_point now) {
    not_before = now + pause;
    pause = std::min<std::chrono::seconds>(pause * 2, kManifestCacheTtl);
    return !std::exchange(reported, true);
  }
  void succeeded() { *this = RefreshBackoff{}; }
};

// The last catalog a refresh stored and when. Lives in a slot of the application state, one
// per catalog kind; never persisted, so a restarted program starts empty and unstamped.
template <class Entry>
struct ManifestCache {
  std::vector<Entry> entries;
  // On the catalog clock (models_manifest::now()).
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
  RefreshBackoff backoff;
};

using SttManifestCache = ManifestCache<download::SttModel>;
using LlmManifestCache = ManifestCache<download::LlmModel>;

// Stamped less than kManifestCacheTtl ago, counted in whole seconds.
template <class Entry>
bool is_fresh(const ManifestCache<Entry>& cache, std::chrono::steady_clock::time_point now) {
  if (!cache.fetched_at) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *cache.fetched_at);
  return age < kManifestCacheTtl;
}

}  // namespace parlix::models_manifest
