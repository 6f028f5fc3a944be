/*
 * Turns download records into the JSON that goes out, and splits registry keys into kind and id.
 * The ordered to_json overloads fix the key order by their order of assignment. A key carries its
 * kind only in its prefix, so model_id_of_key asks kind_of_key before it cuts.
 */
#include "download/records.hpp"

#include <nlohmann/json.hpp>

namespace parlix::download {

std::string_view name(DownloadKind kind) { return kind == DownloadKind::Llm ? "llm" : "stt"; }

std::string llm_download_key(std::string_view model_id) {
  return std::string(kLlmKeyPrefix) + std::string(model_id);
}

DownloadKind kind_of_key(std::string_view key) {
  return key.starts_with(kLlmKeyPrefix) ? DownloadKind::Llm : DownloadKind::Stt;
}

// The result views the caller's characters and must not outlive them. "llm:m1" gives "m1", while
// "m1" comes back whole.
std::string_view model_id_of_key(std::string_view key) {
  if (kind_of_key(key) == DownloadKind::Llm) key.remove_prefix(kLlmKeyPrefix.size());
  return key;
}

std::string_view name(DownloadPhase phase) {
  return phase == DownloadPhase::Verifying ? "verifying" : "downloading";
}

json::OrderedValue to_json(const DownloadProgress& progress) {
  json::OrderedValue out = json::OrderedValue::object();
  out["model_id"] = progress.model_id;
  out["bytes_downloaded"] = progress.bytes_downloaded;
  out["total_bytes"] = progress.total_bytes;
  out["progress"] = progress.progress;
  out["phase"] = name(progress.phase);
  return out;
}

json::Value progress_event(DownloadKind kind, const DownloadProgress& progress) {
  // The ordered record becomes a json::Value, which sorts its keys, so "kind" lands between
  // "bytes_downloaded" and "model_id" rather than last.
  json::Value out(to_json(progress));
  out["kind"] = name(kind);
  return out;
}

json::OrderedValue to_json(const DownloadCompleted& completed) {
  json::OrderedValue out = json::OrderedValue::object();
  out["kind"] = name(completed.kind);
  out["modelId"] = completed.model_id;
  out["success"] = completed.success;
  // The key is written in both cases, so a reader finds the same four keys.
  if (completed.error) {
    out["error"] = *completed.error;
  } else {
    out["error"] = nullptr;
  }
  return out;
}

json::OrderedValue to_json(const ActiveDownload& row) {
  json::OrderedValue out = json::OrderedValue::object();
  if (row.progress) {
    out["progress"] = to_json(*row.progress);
  } else {
    out["progress"] = nullptr;
  }
  out["kind"] = name(row.kind);
  out["modelId"] = row.model_id;
  return out;
}

}  // namespace parlix::download
