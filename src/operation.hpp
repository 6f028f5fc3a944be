#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

namespace parlix::operation {

// Which piece of long-running work a context belongs to.
class OperationId {
 public:
  struct Flow {
    std::uint64_t session_id;
  };
  struct ModelDownload {
    std::string model_id;
  };
  struct HistoryJob {
    std::uint64_t job_id;
  };

  static OperationId flow(std::uint64_t session_id) { return OperationId(Flow{session_id}); }
  static OperationId model_download(std::string model_id) {
    return OperationId(ModelDownload{std::move(model_id)});
  }
  static OperationId history_job(std::uint64_t job_id) { return OperationId(HistoryJob{job_id}); }

  const std::variant<Flow, ModelDownload, HistoryJob>& value() const { return value_; }

  // "flow:12", "download:base", "history:3": the key used in timing spans.
  std::string label() const;
  // Flow(12), ModelDownload("base"), HistoryJob(3).
  std::string debug() const;

  friend bool operator==(const OperationId& a, const OperationId& b);

 private:
  explicit OperationId(std::variant<Flow, ModelDownload, HistoryJob> v) : value_(std::move(v)) {}
  std::variant<Flow, ModelDownload, HistoryJob> value_;
};

// Shared identity and one-way cancellation of one piece of work. Copies are references to
// the same record; cancelling any of them cancels all, and children made with `child`.
// Dropping the last copy does not cancel.
class OperationContext {
 public:
  explicit OperationContext(OperationId id);

  const OperationId& id() const;
  // Logs "operation cancelled: <id>" at debug and cancels; repeating it only logs again.
  void cancel() const;
  bool is_cancelled() const;
  std::stop_token token() const;

  // Blocks until the context is cancelled (true), or until `caller` fires or `timeout`
  // passes (false). Returns at once when already cancelled.
  bool cancelled(std::stop_token caller = {},
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  // A context for sub-work: cancelled with this one, but cancelling it leaves this one running.
  OperationContext child(OperationId id) const;

  friend bool operator==(const OperationContext& a, const OperationContext& b) {
    return a.inner_ == b.inner_;
  }

 private:
  struct Inner;
  explicit OperationContext(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace parlix::operation

namespace parlix {
using operation::OperationContext;
using operation::OperationId;
}  // namespace parlix
