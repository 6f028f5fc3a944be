#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "download/catalog_entries.hpp"

namespace parlix::models_manifest {

// The last catalog a refresh stored and when. Lives in a slot of the application state, one
// per catalog kind; never persisted, so a restarted program starts empty and unstamped.
template <class Entry>
struct ManifestCache {
  std::vector<Entry> entries;
  // On the catalog clock (models_manifest::now()).
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
};

using SttManifestCache = ManifestCache<download::SttModel>;
using LlmManifestCache = ManifestCache<download::LlmModel>;

// A stored catalog is used without asking the host for this long.
inline constexpr std::chrono::seconds kManifestCacheTtl{3600};

// Stamped less than kManifestCacheTtl ago, counted in whole seconds.
template <class Entry>
bool is_fresh(const ManifestCache<Entry>& cache, std::chrono::steady_clock::time_point now) {
  if (!cache.fetched_at) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *cache.fetched_at);
  return age < kManifestCacheTtl;
}

}  // namespace parlix::models_manifest
