#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/records.hpp"
#include "llm/client.hpp"
#include "operation.hpp"
#include "settings/types.hpp"

// The verified, resumable download of one model file from the object-storage host: within one
// call it reconnects after a failure (four times at most, after 1, 2, 4 and 8 s) and resumes
// with a byte range guarded by the first strong ETag, reports progress, honours the
// operation's cancellation, and checks the size and the SHA-256 against the catalog. The
// destination is a staging name; whatever a failed call leaves there is removed.
// Errors are structured texts ("download.…") or the plain texts named below.
// Log target `parlix_lib::download`.
namespace parlix::download {

// Each staging name takes the next number (the first is 1), so that two downloads of one
// model never share one.
std::uint64_t next_artifact_number();

// The most a download may write when nothing says how large its file is: a server that never
// ends its body must not fill the disk.
inline constexpr std::uint64_t kUnsizedArtifactLimit = std::uint64_t{64} << 30;

// How large a catalog entry's file may grow: its exact `size_bytes` when it has one, else its
// `size_mb`, a rounded figure, with 1 % (at least 1 MiB) to spare; `kUnsizedArtifactLimit`
// when neither says anything.
std::uint64_t catalog_size_limit(std::optional<std::uint64_t> size_bytes, double size_mb);

struct ArtifactRequest {
  // For progress records and log lines.
  std::string model_id;
  // The catalog entry's address.
  std::string url;
  // The catalog's `sha256`; none fails the call once the file is downloaded.
  std::optional<std::string> expected_sha256;
  // Created (truncated) by the call.
  std::filesystem::path destination;
  // `downloadConnectSecs` and `downloadReadSecs`.
  settings::NetworkTimeouts timeouts;
  // A larger announced size, or a body that passes it (sized or not), ends the call at once
  // with "download.invalid_range" / "Download exceeded expected size" and no file left behind.
  std::uint64_t max_bytes = kUnsizedArtifactLimit;
};

struct VerifiedArtifact {
  std::uint64_t size = 0;
  // 64 lowercase hexadecimal digits.
  std::string sha256;

  friend bool operator==(const VerifiedArtifact&, const VerifiedArtifact&) = default;
};

using ProgressCallback = std::function<void(const DownloadProgress& progress)>;
using VerifyProgressCallback = std::function<void(std::uint64_t hashed, std::uint64_t total)>;

// The "verifying" report both callers give while hashing: bytes hashed of the total, their
// percentage (0 without a total).
VerifyProgressCallback verify_progress_reporter(std::string model_id, ProgressCallback on_progress);

// Blocks the calling thread (run it on the blocking pool). Progress goes to `on_progress`
// after a chunk when 250 ms passed since the last report, the whole percentage rose, or the
// last byte arrived; then once "verifying" at 100 %, then hashing progress through
// `on_verify_progress` (may be empty). Cancelling `operation` ends a transfer or a reconnect
// wait at once with "download.cancelled".
std::expected<VerifiedArtifact, std::string> download_verified_artifact(
    const ArtifactRequest& request, const ProgressCallback& on_progress,
    const OperationContext& operation, const VerifyProgressCallback& on_verify_progress);

// A new client for every call: connect time-out `downloadConnectSecs` held to 1..120 s, at
// most `downloadReadSecs` (held to 5..600 s) of silence, no overall deadline, redirects to
// https only, the object storage's CA file when one is set.
std::unique_ptr<llm::HttpsClient> build_download_client(const settings::NetworkTimeouts& timeouts);

// The total of a 206 answer: "Content-Range: bytes <start>-<end>/<total>" with start at
// `downloaded`, end + 1 = total, total the known one (when not 0), and Content-Length (when
// sent) the rest. Anything else: "download.invalid_range".
std::expected<std::uint64_t, std::string> resumed_download_total(const llm::HttpReply& head,
                                                                 std::uint64_t downloaded,
                                                                 std::uint64_t expected_total);

// 0 bytes: "download.empty_file"; a known total that differs: "download.incomplete".
std::expected<void, std::string> verify_download_size(std::uint64_t actual, std::uint64_t expected);

// No expected digest: "download.digest_missing"; another one (compared byte for byte):
// "download.digest_mismatch".
std::expected<void, std::string> verify_download_digest(std::string_view model_id,
                                                        std::string_view actual,
                                                        const std::optional<std::string>& expected);

// The file's SHA-256 in 64 KiB reads, the cancellation checked before each ("operation.cancelled:
// Operation cancelled") and `on_verify_progress` told every 256 reads. Read errors:
// "download.digest_failed".
std::expected<std::string, std::string> sha256_file(
    const std::filesystem::path& path, const OperationContext& operation,
    const VerifyProgressCallback& on_verify_progress);

// After a failure that may pass: another attempt after a wait (the count goes up), or the
// final error: "download.cancelled" once cancelled, else `error` itself once four
// reconnects are spent.
std::expected<void, std::string> retry_download(const std::string& error,
                                                const OperationContext& operation,
                                                std::uint32_t& reconnects);

}  // namespace parlix::download
