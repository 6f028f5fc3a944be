/*
 * Downloads one artifact over HTTPS into a destination file, resuming after broken connections,
 * and hands it back only once its size and SHA-256 digest have been checked. A loop in run() sends
 * attempts; the head callback checks status, total and tag, the data callback appends bytes and
 * counts them, and the attempt is then judged complete, retryable or failed. The byte count and
 * expected total carry over between attempts, so a later request can ask for just the rest. After
 * the last byte the file is closed, measured and hashed, in that order. Failures after the file
 * has been opened go through one exit that closes and deletes it.
 */
#include "download/artifact.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "download/seams.hpp"
#include "error.hpp"
#include "llm/http.hpp"
#include "logging.hpp"
#include "models_manifest/manifest.hpp"

namespace parlix::download {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArtifactLog = "parlix_lib::download";
// This budget covers the whole transfer, not one stall: the counter is not reset when bytes
// arrive. Four reconnects allow five attempts.
constexpr std::uint32_t kMaxReconnects = 4;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr std::size_t kHashBufferBytes = 64 * 1024;
// With full 64 KiB reads, 256 of them make one report per 16 MiB hashed.
constexpr std::uint64_t kHashReadsPerReport = 256;
constexpr std::string_view kOperationCancelled = "operation.cancelled: Operation cancelled";

// Atomic, so that concurrent callers of next_artifact_number() get different numbers; the first is
// 1.
std::atomic<std::uint64_t> g_artifact_counter{1};

std::string download_cancelled() {
  return error::err_structured("download.cancelled", "Download cancelled");
}
std::string invalid_range() {
  return error::err_structured("download.invalid_range", "Invalid download range response");
}
std::string model_changed() {
  return error::err_structured("download.changed", "Model changed during download");
}
std::string exceeded_size() {
  return error::err_structured("download.invalid_range", "Download exceeded expected size");
}
std::string server_error(std::uint16_t status) {
  const std::string text = llm::status_text(status);
  return error::err_structured_params("download.server_error", {{"status", text}},
                                      "Server returned error: " + text);
}

std::error_code artifact_errno() { return {errno, std::generic_category()}; }

// The tag of an answer when it has a strong one.
std::optional<std::string> strong_etag(const llm::HttpReply& head) {
  const auto tag = head.header("ETag");
  // If-Match needs strong comparison, which a weak tag can never satisfy, so a weak tag counts as
  // no tag here.
  if (!tag || tag->starts_with("W/")) return std::nullopt;
  return std::string(*tag);
}

// Removes what a failed call leaves; only a failure other than "not found" is worth a line.
void remove_incomplete(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    PARLIX_LOG_WARN(kArtifactLog, "failed to remove incomplete model download: {}",
                    error::io_error_text(artifact_errno()));
  }
}

// write() may take fewer bytes than offered, so the loop drops what was accepted and offers the
// rest. When it returns false, part of the chunk may already be in the file.
bool write_whole_chunk(int fd, std::string_view bytes, std::error_code& ec) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = artifact_errno();
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One call of download_verified_artifact.
class ArtifactTransfer {
 public:
  // Keeps references to its arguments, so they must outlive the object. The progress interval is
  // counted from construction.
  ArtifactTransfer(const ArtifactRequest& request, const ProgressCallback& on_progress,
                   const OperationContext& operation,
                   const VerifyProgressCallback& on_verify_progress)
      : request_(request),
        on_progress_(on_progress),
        operation_(operation),
        on_verify_progress_(on_verify_progress),
        last_emission_(seams::now()) {}

  // Covers exits by exception, such as one thrown by a progress callback. It closes the descriptor
  // but does not delete the file; fail() does that.
  ~ArtifactTransfer() { close_file(); }
  ArtifactTransfer(const ArtifactTransfer&) = delete;
  ArtifactTransfer& operator=(const ArtifactTransfer&) = delete;

  std::expected<VerifiedArtifact, std::string> run() {
    const auto client = build_download_client(request_.timeouts);
    // O_TRUNC drops what an earlier call left, so resuming happens only between attempts of one
    // call. The descriptor stays open across them, and its offset marks where the next chunk goes.
    fd_ = ::open(request_.destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      return std::unexpected("Failed to create file: " + error::io_error_text(artifact_errno()));
    }
    for (;;) {
      Attempt attempt = send_attempt(*client);
      if (attempt.outcome == Outcome::Complete) break;
      if (attempt.outcome == Outcome::Failed) return fail(std::move(attempt.error));
      // The error that comes back is either the attempt's own, once the budget is spent, or a
      // cancellation noticed before or during the wait.
      if (auto again = retry_download(attempt.error, operation_, reconnects_); !again) {
        return fail(std::move(again.error()));
      }
    }
    return finish();
  }

 private:
  // Retry keeps the bytes already stored and goes through retry_download; Failed ends the call and
  // removes the file.
  enum class Outcome { Complete, Retry, Failed };
  struct Attempt {
    Outcome outcome;
    std::string error;
  };
  static Attempt complete() { return {Outcome::Complete, {}}; }
  static Attempt retry(std::string error) { return {Outcome::Retry, std::move(error)}; }
  static Attempt failed(std::string error) { return {Outcome::Failed, std::move(error)}; }

  // Takes finished error text, because close() and unlink() below may change errno.
  std::unexpected<std::string> fail(std::string error) {
    close_file();
    remove_incomplete(request_.destination);
    return std::unexpected(std::move(error));
  }

  bool close_file() {
    if (fd_ < 0) return true;
    // The member is set to -1 before the result is known, so a later call from fail() or the
    // destructor cannot close a descriptor number that has since been reused. EINTR counts as
    // closed, since on Linux the descriptor is gone by then.
    const int closed = ::close(std::exchange(fd_, -1));
    return closed == 0 || errno == EINTR;
  }

  Attempt send_attempt(const llm::HttpsClient& client) {
    llm::HttpRequest request;
    request.url = request_.url;
    // Any other encoding would make the bytes counted differ from the file's.
    request.headers.push_back({"Accept-Encoding", "identity"});
    // With 4096 bytes stored the header reads "bytes=4096-", meaning from offset 4096 to the end.
    // If-Match makes a server that honours it answer 412 when the file has changed, rather than
    // send a tail that belongs to other content.
    if (downloaded_ > 0) {
      request.headers.push_back({"Range", "bytes=" + std::to_string(downloaded_) + "-"});
      if (stored_tag_) request.headers.push_back({"If-Match", *stored_tag_});
    }
    // What a previous attempt's callbacks left must not decide this one.
    fatal_.reset();
    llm::BodySink sink;
    sink.on_head = [this](const llm::HttpReply& head) { return on_head(head); };
    sink.on_data = [this](std::string_view chunk) { return on_data(chunk); };
    const auto sent = client.stream(request, sink, operation_.token());
    // Asked first, because a cancelled transfer can also look like a broken connection or a short
    // body, and those would be retried.
    if (operation_.is_cancelled()) return failed(download_cancelled());
    if (!sent) {
      const auto& error = sent.error();
      if (error.kind == llm::TransferError::Kind::Cancelled) return failed(download_cancelled());
      std::string text = error::err_structured("download.connection_failed",
                                               "Failed to connect: " + error.message);
      // Repeating the same request would not cure these two kinds; other transfer errors are worth
      // a reconnect.
      if (error.kind == llm::TransferError::Kind::Request ||
          error.kind == llm::TransferError::Kind::Redirect) {
        return failed(std::move(text));
      }
      return retry(std::move(text));
    }
    // Must come before the status checks: a 200 whose body was refused by a callback would
    // otherwise look like a short body and be retried.
    if (fatal_) return failed(std::move(*fatal_));
    const auto status = sent->status;
    if (status == 200 || status == 206) return body_outcome(*sent);
    if (status == 416) {
      // The range began at the end: the file may already be whole.
      const auto range = sent->header("Content-Range");
      std::optional<std::uint64_t> size;
      if (range && range->starts_with("bytes */"))
        size = llm::parse_header_decimal(range->substr(8));
      if (size && downloaded_ > 0 && *size == downloaded_ &&
          (expected_total_ == 0 || expected_total_ == *size)) {
        expected_total_ = *size;
        return complete();
      }
      return failed(invalid_range());
    }
    // The precondition sent as If-Match did not hold, so the stored bytes belong to a different
    // file.
    if (status == 412) return failed(model_changed());
    // These statuses can pass with time: request timeout, too many requests and server-side
    // errors. Other ones end the call.
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
      return retry(server_error(status));
    }
    return failed(server_error(status));
  }

  Attempt body_outcome(const llm::HttpReply& reply) {
    if (reply.body_error) {
      if (reply.body_error->kind == llm::TransferError::Kind::Cancelled) {
        return failed(download_cancelled());
      }
      // A break after the last byte loses nothing.
      if (expected_total_ > 0 && downloaded_ == expected_total_) return complete();
      return retry(error::err_structured("download.stream_error",
                                         "Stream read error: " + reply.body_error->message));
    }
    // A body can end without a transfer error and still be short, so the count is compared with
    // the total as well.
    auto size = verify_download_size(downloaded_, expected_total_);
    if (size) return complete();
    // Decides whether more bytes could help. 40 of 100 received is retried and resumed from 40; 0
    // received with an unknown total is final, as 0 >= 0 holds.
    if (downloaded_ >= expected_total_) return failed(std::move(size.error()));
    return retry(std::move(size.error()));
  }

  // Returning false stops the body. With fatal_ set the call fails with that text; without it
  // send_attempt decides from the status.
  bool on_head(const llm::HttpReply& head) {
    if (head.status == 200) {
      // Zero stands for an unknown total from here on. A 200 carries the whole file, so its length
      // replaces the total of earlier attempts.
      expected_total_ = head.content_length().value_or(0);
      // Both calls are needed: ftruncate does not move the file offset, and writing on from the
      // old offset would leave a gap of zero bytes at the start.
      if (downloaded_ > 0) {
        // The server ignored the range: start the file again.
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
          fatal_ = "File reset failed: " + error::io_error_text(artifact_errno());
          return false;
        }
        downloaded_ = 0;
        // Otherwise a restart after 60% would hold back the whole-percent reports until 60 was
        // passed again.
        last_whole_percent_ = 0;
      }
    } else if (head.status == 206) {
      auto total = resumed_download_total(head, downloaded_, expected_total_);
      if (!total) {
        fatal_ = std::move(total.error());
        return false;
      }
      expected_total_ = *total;
    } else {
      // Nothing of the body is needed to decide.
      return false;
    }
    // Refuses an oversized file before a byte of its body is written. An unknown total passes as 0
    // and is bounded chunk by chunk in on_data.
    if (expected_total_ > request_.max_bytes) {
      fatal_ = exceeded_size();
      return false;
    }
    const auto tag = strong_etag(head);
    // The first strong tag is kept for the rest of the call. A resumed answer with a different
    // strong tag is rejected, even if the server ignored If-Match; an answer without one is
    // accepted.
    if (!stored_tag_) {
      stored_tag_ = tag;
    } else if (downloaded_ > 0 && tag && *tag != *stored_tag_) {
      fatal_ = model_changed();
      return false;
    }
    return true;
  }

  bool on_data(std::string_view chunk) {
    if (operation_.is_cancelled()) {
      fatal_ = download_cancelled();
      return false;
    }
    // Compared as remaining room rather than as a sum, so the unsigned arithmetic cannot wrap.
    const std::uint64_t room = expected_total_ > downloaded_ ? expected_total_ - downloaded_ : 0;
    // Without an announced size only the limit stops a body that never ends.
    const std::uint64_t allowed =
        request_.max_bytes > downloaded_ ? request_.max_bytes - downloaded_ : 0;
    if ((expected_total_ > 0 && chunk.size() > room) || chunk.size() > allowed) {
      fatal_ = exceeded_size();
      return false;
    }
    std::error_code ec;
    if (!write_whole_chunk(fd_, chunk, ec)) {
      fatal_ =
          error::err_structured("download.write_error", "Write error: " + error::io_error_text(ec));
      return false;
    }
    // Counted only after the whole chunk is written, so the count equals the file length and is
    // the right offset for the next Range header.
    downloaded_ += chunk.size();
    const double percent = expected_total_ > 0 ? static_cast<double>(downloaded_) /
                                                     static_cast<double>(expected_total_) * 100.0
                                               : 0.0;
    report(percent);
    return true;
  }

  // Lets a report through when 250 ms have passed, when the last byte is in, or when a new whole
  // percent is reached. After a report at 33.2%, one at 33.9% waits for the interval, but 34.0%
  // goes out at once. With an unknown total the percentage stays 0 and only the interval counts.
  void report(double percent) {
    const auto now = seams::now();
    const auto whole = static_cast<std::uint64_t>(percent);
    const bool due = now - last_emission_ >= kProgressInterval;
    const bool done = downloaded_ == expected_total_;
    if (!due && !done && whole <= last_whole_percent_) return;
    // Reports caused by a new whole percent alone are not logged, which keeps fast downloads from
    // flooding the log.
    if (due || done) {
      PARLIX_LOG_DEBUG(kArtifactLog, "Downloaded {}/{} bytes ({:.1f}%)", downloaded_,
                       expected_total_, percent);
    }
    on_progress_(DownloadProgress{request_.model_id, downloaded_, expected_total_, percent,
                                  DownloadPhase::Downloading});
    last_emission_ = now;
    last_whole_percent_ = whole;
  }

  std::expected<VerifiedArtifact, std::string> finish() {
    // Closed before measuring and hashing, because some file systems report a failed write only at
    // close.
    if (!close_file()) {
      return fail(error::err_structured("download.write_error",
                                        "Write error: " + error::io_error_text(artifact_errno())));
    }
    std::error_code ec;
    const auto on_disk = fs::file_size(request_.destination, ec);
    // A file that cannot be measured counts as empty, which verify_download_size rejects.
    const std::uint64_t size = ec ? 0 : static_cast<std::uint64_t>(on_disk);
    if (auto checked = verify_download_size(size, expected_total_); !checked) {
      PARLIX_LOG_ERROR(kArtifactLog, "Model {} failed integrity check: {}", request_.model_id,
                       checked.error());
      return fail(std::move(checked.error()));
    }
    // Announces the change of phase before hashing starts, since that can take long and sends its
    // first own report only after many reads.
    on_progress_(DownloadProgress{request_.model_id, downloaded_, expected_total_, 100.0,
                                  DownloadPhase::Verifying});
    std::expected<std::string, std::string> digest;
    // Turns an exception from the hook, the hashing or its callback into an ordinary error, so
    // that fail() still runs.
    try {
      seams::run_digest_task_hook();
      digest = sha256_file(request_.destination, operation_, on_verify_progress_);
    } catch (const std::exception& e) {
      // An unverified file of several GB must not stay behind either.
      return fail(std::string("Blocking digest task failed: ") + e.what());
    }
    if (!digest) return fail(std::move(digest.error()));
    if (auto verified =
            verify_download_digest(request_.model_id, *digest, request_.expected_sha256);
        !verified) {
      PARLIX_LOG_ERROR(kArtifactLog, "Model {} failed digest verification: {}", request_.model_id,
                       verified.error());
      return fail(std::move(verified.error()));
    }
    return VerifiedArtifact{size, std::move(*digest)};
  }

  // These references stay valid because the object lives on the stack of
  // download_verified_artifact and ends before its arguments do.
  const ArtifactRequest& request_;
  const ProgressCallback& on_progress_;
  const OperationContext& operation_;
  const VerifyProgressCallback& on_verify_progress_;
  int fd_ = -1;
  std::uint64_t downloaded_ = 0;
  // Zero means that the server has not stated a total.
  std::uint64_t expected_total_ = 0;
  // The first strong tag seen; later ranges are asked for with it.
  std::optional<std::string> stored_tag_;
  std::uint32_t reconnects_ = 0;
  std::chrono::steady_clock::time_point last_emission_;
  std::uint64_t last_whole_percent_ = 0;
  // Set by the body callbacks when they end the transfer: the call fails with it.
  std::optional<std::string> fatal_;
};

}  // namespace

std::uint64_t next_artifact_number() { return g_artifact_counter.fetch_add(1); }

std::uint64_t catalog_size_limit(std::optional<std::uint64_t> size_bytes, double size_mb) {
  // An exact size from the catalog is used as it stands, without a margin.
  if (size_bytes && *size_bytes > 0) return *size_bytes;
  constexpr double kMiB = 1024.0 * 1024.0;
  // Written as a negation so that NaN also ends up at the general limit. Checking the size first
  // also keeps huge values away from the integer conversion below.
  if (!(size_mb > 0) || size_mb * kMiB >= static_cast<double>(kUnsizedArtifactLimit)) {
    return kUnsizedArtifactLimit;
  }
  const auto stated = static_cast<std::uint64_t>(std::ceil(size_mb * kMiB));
  // The stated megabytes may be rounded, so a margin of 1% or at least 1 MiB is added. For 50 the
  // limit is 52,428,800 + 1,048,576 = 53,477,376 bytes; above 100 the 1% is the larger part.
  return stated + std::max<std::uint64_t>(stated / 100, 1024 * 1024);
}

VerifyProgressCallback verify_progress_reporter(std::string model_id,
                                                ProgressCallback on_progress) {
  // The id and the callback are moved into the closure, so it does not depend on the caller's
  // variables.
  return [model_id = std::move(model_id), on_progress = std::move(on_progress)](
             std::uint64_t hashed, std::uint64_t total) {
    const double percent =
        total > 0 ? static_cast<double>(hashed) / static_cast<double>(total) * 100.0 : 0.0;
    on_progress(DownloadProgress{model_id, hashed, total, percent, DownloadPhase::Verifying});
  };
}

std::expected<VerifiedArtifact, std::string> download_verified_artifact(
    const ArtifactRequest& request, const ProgressCallback& on_progress,
    const OperationContext& operation, const VerifyProgressCallback& on_verify_progress) {
  ArtifactTransfer transfer(request, on_progress, operation, on_verify_progress);
  return transfer.run();
}

std::unique_ptr<llm::HttpsClient> build_download_client(const settings::NetworkTimeouts& timeouts) {
  llm::HttpsClient::Options options;
  // Settings outside the range are pulled to its nearest end: 0 becomes 1 second and 500 becomes
  // 120. The read timeout below works the same way with 5 and 600.
  options.connect_timeout =
      std::chrono::seconds(std::clamp<std::uint32_t>(timeouts.download_connect_secs, 1, 120));
  options.read_timeout =
      std::chrono::seconds(std::clamp<std::uint32_t>(timeouts.download_read_secs, 5, 600));
  options.ca_file = models_manifest::object_storage().ca_file;
  options.follow_https_redirects = true;
  return std::make_unique<llm::HttpsClient>(std::move(options));
}

std::expected<std::uint64_t, std::string> resumed_download_total(const llm::HttpReply& head,
                                                                 std::uint64_t downloaded,
                                                                 std::uint64_t expected_total) {
  // Accepts a partial answer only if it starts exactly at the stored length and runs to the end of
  // the file. With 100 bytes stored, "bytes 100-999/1000" yields 1000. A wrong start would put
  // bytes at the wrong place in the file.
  const auto range = head.header("Content-Range");
  if (!range || !range->starts_with("bytes ")) return std::unexpected(invalid_range());
  const std::string_view spec = range->substr(6);
  const std::size_t dash = spec.find('-');
  const std::size_t slash = spec.find('/');
  // The slash must follow the dash, or the length computed for the end position below would wrap
  // around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::unexpected(invalid_range());
  }
  const auto start = llm::parse_header_decimal(spec.substr(0, dash));
  const auto end = llm::parse_header_decimal(spec.substr(dash + 1, slash - dash - 1));
  const auto total = llm::parse_header_decimal(spec.substr(slash + 1));
  // The end position is inclusive, so the last byte of 1000 is 999. The largest value is excluded
  // first because adding 1 to it would wrap to 0.
  if (!start || !end || !total || *start != downloaded || *start > *end ||
      *end == std::numeric_limits<std::uint64_t>::max() || *end + 1 != *total ||
      (expected_total != 0 && *total != expected_total)) {
    return std::unexpected(invalid_range());
  }
  // The body must hold just the missing part: 900 bytes in the example of 100 stored out of 1000.
  if (const auto length = head.content_length(); length && *length != *total - downloaded) {
    return std::unexpected(invalid_range());
  }
  return *total;
}

std::expected<void, std::string> verify_download_size(std::uint64_t actual,
                                                      std::uint64_t expected) {
  // Tested before the unknown total is accepted, so an empty file fails even when the server gave
  // no size.
  if (actual == 0) {
    return std::unexpected(error::err_structured("download.empty_file",
                                                 "Downloaded file is empty — download failed."));
  }
  // Without a stated total there is nothing to compare; the digest check then has to catch a file
  // that was cut short.
  if (expected == 0 || actual == expected) return {};
  const std::string received = std::to_string(actual);
  const std::string wanted = std::to_string(expected);
  return std::unexpected(error::err_structured_params(
      "download.incomplete", {{"received", received}, {"expected", wanted}},
      "Download incomplete: received " + received + " of " + wanted + " bytes. Try again."));
}

std::expected<void, std::string> verify_download_digest(
    std::string_view model_id, std::string_view actual,
    const std::optional<std::string>& expected) {
  // A missing digest is an error, not a skipped check, so an artifact without one is never
  // returned to the caller.
  if (!expected) {
    PARLIX_LOG_ERROR(
        kArtifactLog,
        "STT model {}: manifest has no sha256, artifact rejected unverified (sha256={})", model_id,
        actual);
    return std::unexpected(error::err_structured(
        "download.digest_missing", "Manifest has no sha256 for model " + std::string(model_id) +
                                       "; refusing unverified artifact."));
  }
  // This compares text, case included, and sha256_file writes lowercase hex, so the manifest has
  // to use lowercase too.
  if (*expected == actual) {
    PARLIX_LOG_DEBUG(kArtifactLog, "STT model {}: sha256 verified", model_id);
    return {};
  }
  return std::unexpected(error::err_structured_params(
      "download.digest_mismatch", {{"expected", *expected}, {"actual", std::string(actual)}},
      "Digest mismatch: expected " + *expected + ", got " + std::string(actual) + "."));
}

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct FileCloser {
  int fd;
  // Closes the descriptor on each return path of sha256_file.
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string digest_failed(const std::error_code& ec) {
  return error::err_structured("download.digest_failed",
                               "Digest read error: " + error::io_error_text(ec));
}

}  // namespace

std::expected<std::string, std::string> sha256_file(
    const fs::path& path, const OperationContext& operation,
    const VerifyProgressCallback& on_verify_progress) {
  const FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(digest_failed(artifact_errno()));
  struct stat st {};
  // The total serves progress reports alone. If fstat fails it is 0, and verify_progress_reporter
  // then shows 0%; the hashing itself runs to the end of the file regardless.
  const std::uint64_t total =
      ::fstat(file.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(digest_failed(std::make_error_code(std::errc::not_enough_memory)));
  }
  std::vector<char> buffer(kHashBufferBytes);
  std::uint64_t hashed = 0;
  std::uint64_t reads = 0;
  for (;;) {
    // Checked before each read, so a cancel waits for at most one buffer of 64 KiB.
    if (operation.is_cancelled()) return std::unexpected(std::string(kOperationCancelled));
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(digest_failed(artifact_errno()));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    hashed += static_cast<std::uint64_t>(n);
    // Small files may produce no report: 10 MiB takes 160 full reads and never reaches 256. An
    // empty callback is allowed.
    if (++reads % kHashReadsPerReport == 0 && on_verify_progress) on_verify_progress(hashed, total);
  }
  // Catches a cancel that came during the last read, so that no digest is returned for a cancelled
  // operation.
  if (operation.is_cancelled()) return std::unexpected(std::string(kOperationCancelled));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half of the byte first: 0xa7 becomes "a7". A SHA-256 digest of 32 bytes gives 64
    // characters.
    hex += kHexDigits[digest[i] >> 4];
    hex += kHexDigits[digest[i] & 0xF];
  }
  return hex;
}

// Success means that the wait is over and another attempt may start. The caller owns the counter
// and must pass the same one for the whole transfer.
std::expected<void, std::string> retry_download(const std::string& error,
                                                const OperationContext& operation,
                                                std::uint32_t& reconnects) {
  if (operation.is_cancelled()) return std::unexpected(download_cancelled());
  // With the budget spent, the caller gets the last attempt's error back unchanged.
  if (reconnects >= kMaxReconnects) return std::unexpected(error);
  const std::uint32_t spent = reconnects++;
  PARLIX_LOG_WARN(kArtifactLog, "Model download reconnect {}/{}: {}", reconnects, kMaxReconnects,
                  error);
  // The wait doubles from the count before the increment: 1, 2, 4 and 8 seconds, 15 in total. A
  // false result is taken as a cancel during the wait.
  if (!seams::sleep(std::chrono::seconds(1u << spent), operation)) {
    return std::unexpected(download_cancelled());
  }
  return {};
}

}  // namespace parlix::download
