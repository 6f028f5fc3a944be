// A 128 MiB model file from the loopback TLS object-storage peer. The baseline is the least a
// verified download can do: a bare libcurl GET into a file, then one SHA-256 pass over it.
// The verified download, and one dropped twice and resumed (no reconnect wait), must each
// reach at least 80 % of the baseline's throughput; the three run in turn in every iteration,
// so the counters compare them under the same load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "bare_curl.hpp"
#include "download/artifact.hpp"
#include "download/seams.hpp"
#include "download/testing/bytes.hpp"
#include "models_manifest/manifest.hpp"
#include "operation.hpp"
#include "support/object_storage_peer.hpp"
#include "support/temp_dir.hpp"

namespace model_download_bench {

namespace fs = std::filesystem;
namespace download = parlix::download;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kModelBytes = std::size_t{128} * 1024 * 1024;
const std::string kModelPath = "/parlix-models/gguf/bench.gguf";

// The baseline: one GET with libcurl's defaults into a file, then one digest pass; the raw
// digest, empty when the transfer failed.
std::string bare_download(const std::string& url, const fs::path& ca, const fs::path& file) {
  if (!parlix::bench::bare_curl_download(url, ca, file)) return {};
  std::FILE* in = std::fopen(file.c_str(), "rb");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(64 * 1024);
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
    EVP_DigestUpdate(ctx, buffer.data(), n);
  }
  std::fclose(in);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

void BM_ModelDownloadAgainstBareCurl(benchmark::State& state) {
  parlix::testing::TempDir tmp;
  parlix::testing::ObjectStoragePeer peer;
  const std::string bytes = download::testing::random_bytes(kModelBytes, 42);
  peer.put(kModelPath, bytes);
  const std::string expected = download::testing::sha256_hex(bytes);
  parlix::models_manifest::set_object_storage({peer.origin(), peer.ca_file()});
  download::seams::set_sleeper(
      [](std::chrono::seconds, const parlix::OperationContext&) { return true; });
  const download::ProgressCallback ignore = [](const download::DownloadProgress&) {};
  const download::ArtifactRequest request{
      "bench", peer.url(kModelPath), expected, tmp / "bench.gguf.part", {}};

  Clock::duration bare{}, verified{}, resumed{};
  for (auto _ : state) {
    auto start = Clock::now();
    if (bare_download(peer.url(kModelPath), peer.ca_file(), tmp / "bare.gguf").size() != 32) {
      state.SkipWithError("the bare download failed");
      break;
    }
    bare += Clock::now() - start;

    const parlix::OperationContext operation(parlix::OperationId::model_download("bench"));
    start = Clock::now();
    if (!download::download_verified_artifact(request, ignore, operation, {})) {
      state.SkipWithError("the verified download failed");
      break;
    }
    verified += Clock::now() - start;

    peer.script({parlix::testing::ObjectFault().dropping_after(kModelBytes / 3),
                 parlix::testing::ObjectFault().dropping_after(kModelBytes / 3)});
    start = Clock::now();
    if (!download::download_verified_artifact(request, ignore, operation, {})) {
      state.SkipWithError("the resumed download failed");
      break;
    }
    resumed += Clock::now() - start;
  }
  download::seams::set_sleeper(nullptr);
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double runs = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(kModelBytes) / (1024.0 * 1024.0);
  if (runs > 0 && seconds(bare) > 0) {
    state.counters["bare_MiB_per_s"] = mib * runs / seconds(bare);
    state.counters["verified_MiB_per_s"] = mib * runs / seconds(verified);
    state.counters["resumed_MiB_per_s"] = mib * runs / seconds(resumed);
    // Throughput relative to the baseline; the target is 0.8 or more for both.
    state.counters["verified_vs_bare"] = seconds(bare) / seconds(verified);
    state.counters["resumed_vs_bare"] = seconds(bare) / seconds(resumed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 *
                          static_cast<std::int64_t>(kModelBytes));
}
BENCHMARK(BM_ModelDownloadAgainstBareCurl)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace model_download_bench
