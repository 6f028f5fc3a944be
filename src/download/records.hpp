#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "operation.hpp"

// What model downloads publish and what the registry of running downloads holds: the progress
// record and its event, the completion event, the rows of the active-downloads list.
namespace parlix::download {

inline constexpr std::string_view kDownloadProgressEvent = "download-progress";
inline constexpr std::string_view kDownloadCompletedEvent = "download-completed";

// A registry key is the speech model's id, or "llm:" followed by the language model's.
inline constexpr std::string_view kLlmKeyPrefix = "llm:";

enum class DownloadKind : std::uint8_t { Stt, Llm };
// "stt", "llm".
std::string_view name(DownloadKind kind);

// "llm:" + id.
std::string llm_download_key(std::string_view model_id);
// Llm for a key of at least four bytes that begins with "llm:", else Stt.
DownloadKind kind_of_key(std::string_view key);
// The key without its "llm:" prefix.
std::string_view model_id_of_key(std::string_view key);

enum class DownloadPhase : std::uint8_t { Downloading, Verifying };
// "downloading", "verifying".
std::string_view name(DownloadPhase phase);

// One progress report; while verifying the bytes are those hashed so far.
struct DownloadProgress {
  // Without any "llm:" prefix.
  std::string model_id;
  std::uint64_t bytes_downloaded = 0;
  // 0 when the server announced none.
  std::uint64_t total_bytes = 0;
  // Percent, 0 to 100; 0 without a total.
  double progress = 0;
  DownloadPhase phase = DownloadPhase::Downloading;

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// {"model_id", "bytes_downloaded", "total_bytes", "progress", "phase"} in this order.
json::OrderedValue to_json(const DownloadProgress& progress);

// The payload of "download-progress": "kind" beside the progress's own keys.
json::Value progress_event(DownloadKind kind, const DownloadProgress& progress);

// The payload of "download-completed".
struct DownloadCompleted {
  DownloadKind kind = DownloadKind::Stt;
  std::string model_id;
  bool success = false;
  // The error text; none on success.
  std::optional<std::string> error;

  friend bool operator==(const DownloadCompleted&, const DownloadCompleted&) = default;
};

// {"kind", "modelId", "success", "error"} in this order, the error null on success.
json::OrderedValue to_json(const DownloadCompleted& completed);

// One entry of the registry.
struct DownloadOperation {
  // The last progress emitted; none before the first.
  std::optional<DownloadProgress> progress;
  // Tagged ModelDownload with the key.
  OperationContext context;
};

// The registry of running downloads by key (the slot "download operations" of the state).
using DownloadOperations = std::unordered_map<std::string, DownloadOperation>;

// One row of the active-downloads list.
struct ActiveDownload {
  std::optional<DownloadProgress> progress;
  DownloadKind kind = DownloadKind::Stt;
  std::string model_id;

  friend bool operator==(const ActiveDownload&, const ActiveDownload&) = default;
};

// {"progress", "kind", "modelId"} in this order, the progress null before the first report.
json::OrderedValue to_json(const ActiveDownload& row);

}  // namespace parlix::download
