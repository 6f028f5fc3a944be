/*
 * Gives a piece of long-running work an identity that can be printed and compared, and a one-way
 * cancel signal that can be shared, waited on and passed down to sub-work. Copies of a context
 * share one Inner, and its stop source is the whole cancellation state: cancelling fires it,
 * queries read it, and a blocking wait hangs callbacks on it. A child gets its own source, tied to
 * the parent's token by a callback.
 */
#include "operation.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "json/json.hpp"
#include "logging.hpp"

namespace parlix::operation {
namespace {
constexpr std::string_view kOperationLog = "parlix_lib::operation";

// Joins several lambdas into one visitor for std::visit; a variant alternative with no matching
// lambda then fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string OperationId::label() const {
  return std::visit(Overloaded{
                        [](const Flow& f) { return fmt::format("flow:{}", f.session_id); },
                        [](const ModelDownload& d) { return "download:" + d.model_id; },
                        [](const HistoryJob& h) { return fmt::format("history:{}", h.job_id); },
                    },
                    value_);
}

std::string OperationId::debug() const {
  return std::visit(Overloaded{
                        [](const Flow& f) { return fmt::format("Flow({})", f.session_id); },
                        [](const ModelDownload& d) {
                          // Quoting escapes quotes and newlines in the id, whereas label() leaves
                          // them raw.
                          return "ModelDownload(" + json::debug_quoted(d.model_id) + ")";
                        },
                        [](const HistoryJob& h) { return fmt::format("HistoryJob({})", h.job_id); },
                    },
                    value_);
}

bool operator==(const OperationId& a, const OperationId& b) {
  // The std::get calls below throw on a different alternative, so the kinds must match first;
  // flow(3) and history_job(3) are unequal despite equal numbers.
  if (a.value_.index() != b.value_.index()) return false;
  return std::visit(Overloaded{
                        [&](const OperationId::Flow& f) {
                          return f.session_id == std::get<OperationId::Flow>(b.value_).session_id;
                        },
                        [&](const OperationId::ModelDownload& d) {
                          return d.model_id ==
                                 std::get<OperationId::ModelDownload>(b.value_).model_id;
                        },
                        [&](const OperationId::HistoryJob& h) {
                          return h.job_id == std::get<OperationId::HistoryJob>(b.value_).job_id;
                        },
                    },
                    a.value_);
}

struct OperationContext::Inner {
  explicit Inner(OperationId i) : id(std::move(i)) {}
  OperationId id;
  std::stop_source source;
  // Set only for children: forwards the parent's cancellation.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

OperationContext::OperationContext(OperationId id)
    : inner_(std::make_shared<Inner>(std::move(id))) {}

const OperationId& OperationContext::id() const { return inner_->id; }

void OperationContext::cancel() const {
  PARLIX_LOG_DEBUG(kOperationLog, "operation cancelled: {}", inner_->id.debug());
  inner_->source.request_stop();
}

bool OperationContext::is_cancelled() const { return inner_->source.stop_requested(); }

std::stop_token OperationContext::token() const { return inner_->source.get_token(); }

bool OperationContext::cancelled(std::stop_token caller,
                                 std::optional<std::chrono::milliseconds> timeout) const {
  if (is_cancelled()) return true;
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  auto wake = [&] {
    std::lock_guard lock(mutex);
    woken = true;
    cv.notify_all();
  };
  // Registered before the lock is taken, because a token that has already stopped runs `wake`
  // right here, and it would deadlock on a held mutex. On return the lock is released first, then
  // the callbacks unregister while mutex and cv still exist.
  std::stop_callback on_cancel(token(), wake);
  std::stop_callback on_caller(caller, wake);
  std::unique_lock lock(mutex);
  if (timeout) {
    cv.wait_for(lock, *timeout, [&] { return woken; });
  } else {
    cv.wait(lock, [&] { return woken; });
  }
  // `woken` cannot tell who fired, so the answer comes from the source; cancellation wins if both
  // did.
  return is_cancelled();
}

OperationContext OperationContext::child(OperationId id) const {
  // If the parent is already cancelled, the emplace below runs the callback immediately and the
  // child starts out cancelled.
  auto child = std::make_shared<Inner>(std::move(id));
  // The callback owns only a copy of the child's stop source, never the child itself, so
  // a parent that outlives its children keeps no child records alive.
  child->parent_link.emplace(token(),
                             [source = child->source]() mutable { source.request_stop(); });
  return OperationContext(std::move(child));
}

}  // namespace parlix::operation
