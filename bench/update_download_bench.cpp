// An update package from the loopback TLS object-storage peer, downloaded to its file beside the
// program folder and verified against its minisign signature, against a bare libcurl GET of the
// same bytes into a file in the same iteration. Targets: the updater takes at most 1.5 times the
// bare download's time, and its peak resident memory does not grow with the package (256 MiB
// no higher than 64 MiB), since the package streams to disk and is hashed as it arrives.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app_context/app_context.hpp"
#include "bare_curl.hpp"
#include "platform/shell/testing/minisign_signer.hpp"
#include "platform/shell/updater.hpp"
#include "support/object_storage_peer.hpp"
#include "support/temp_dir.hpp"

namespace update_download_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kPackagePath = "/downloads/parlix.tar.gz";

// The peak resident set since the last reset, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Published {
  std::string pubkey;
  std::string signature;
};

// Puts `mib` MiB of random bytes under kPackagePath and signs them; the bytes are dropped again.
Published publish(parlix::testing::ObjectStoragePeer& peer, std::size_t mib) {
  std::string bytes(mib * 1024 * 1024, '\0');
  std::mt19937_64 random(mib);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const auto value = random();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  peer.put(kPackagePath, bytes);
  const parlix::shell::testing::SigningKey key;
  return {key.pubkey(), key.sign(bytes, "version:1.56.0")};
}

void BM_UpdateDownloadAgainstBareCurl(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  parlix::testing::TempDir tmp;
  parlix::testing::ObjectStoragePeer peer;
  const Published published = publish(peer, mib);
  fs::create_directories(tmp / "opt" / "parlix");
  std::ofstream(tmp / "opt" / "parlix" / "parlix") << "#!/bin/sh\n";
  fs::permissions(tmp / "opt" / "parlix" / "parlix", fs::perms::owner_all);

  parlix::shell::UpdaterSettings settings;
  settings.current_version = *parlix::app_context::parse_semver("1.55.0");
  settings.config.pubkey = published.pubkey;
  settings.config.ca_file = peer.ca_file();
  settings.config.program = tmp / "opt" / "parlix" / "parlix";
  parlix::shell::Updater::Builder builder(settings);
  (void)builder.endpoints({peer.url("/parlix-updates/stable/latest.json")});
  auto updater = builder.build();
  if (!updater) {
    state.SkipWithError(updater.error().c_str());
    return;
  }
  parlix::shell::UpdateRecord update;
  update.version = "1.56.0";
  update.download_url = peer.url(kPackagePath);
  update.signature = published.signature;

  Clock::duration bare{}, updated{};
  long peak_growth_kib = 0;
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!parlix::bench::bare_curl_download(peer.url(kPackagePath), peer.ca_file(),
                                           tmp / "bare.tar.gz")) {
      state.SkipWithError("the bare download failed");
      break;
    }
    bare += Clock::now() - start;
    fs::remove(tmp / "bare.tar.gz");

    reset_peak_rss();
    const long before = peak_rss_kib();
    start = Clock::now();
    auto package = updater->download(
        update, [&](std::uint64_t, std::optional<std::uint64_t>) { ++chunks; }, [] {});
    if (!package || !updater->verify(update, *package)) {
      state.SkipWithError("the update download failed");
      break;
    }
    updated += Clock::now() - start;
    peak_growth_kib = std::max(peak_growth_kib, peak_rss_kib() - before);
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double runs = static_cast<double>(state.iterations());
  if (runs > 0 && seconds(bare) > 0) {
    state.counters["bare_MiB_per_s"] = static_cast<double>(mib) * runs / seconds(bare);
    state.counters["updater_MiB_per_s"] = static_cast<double>(mib) * runs / seconds(updated);
    // The target is 1.5 or less.
    state.counters["updater_time_vs_bare"] = seconds(updated) / seconds(bare);
    // Must not grow with the package size.
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak_growth_kib);
    state.counters["chunks_per_run"] = static_cast<double>(chunks) / runs;
  }
}
BENCHMARK(BM_UpdateDownloadAgainstBareCurl)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace update_download_bench
