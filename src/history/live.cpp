#include "history/live.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "history/handle.hpp"
#include "logging.hpp"

namespace parlix::history::live {

namespace {

constexpr std::string_view kLogTarget = "parlix_lib::history::live";

std::mutex observer_mutex;
detail::SendObserver observer;

void notify(const EntryId& id, const Recognition& recognition) {
  std::lock_guard lock(observer_mutex);
  if (observer) observer(id, recognition);
}

}  // namespace

void detail::set_send_observer(SendObserver next) {
  std::lock_guard lock(observer_mutex);
  observer = std::move(next);
}

void for_generation(shell::App&, app_state::AppState& state, std::uint64_t session_id,
                    std::uint64_t generation, Recognition recognition) {
  auto flow = lock_state(state.flow_controller, "history live recognition");
  if (!flow) {
    PARLIX_LOG_WARN(kLogTarget, "[history] live recognition dropped: {}", flow.error().display());
    return;
  }
  const auto& active = (*flow)->active;
  if (!active || active->session_id != session_id || active->generation != generation) {
    PARLIX_LOG_DEBUG(kLogTarget,
                     "[history] live recognition dropped: session #{} generation {} is gone",
                     session_id, generation);
    return;
  }
  const auto* data = active->data();
  if (data == nullptr || !data->history_entry_id) {
    PARLIX_LOG_DEBUG(kLogTarget, "[history] live recognition dropped: session #{} has no entry",
                     session_id);
    return;
  }
  // Sent under the flow lock (the send never waits), so a seal that follows the end of the
  // session always reaches the owner after this update.
  notify(*data->history_entry_id, recognition);
  state.history.send(
      HistoryCommand::LiveRecognition{*data->history_entry_id, std::move(recognition)});
}

void for_generation(shell::App&, app_state::AppState& state, std::uint64_t session_id,
                    std::uint64_t generation, const Update& update) {
  HistoryHandle history = state.history;
  std::string skipped;
  {
    auto flow = lock_state(state.flow_controller, "history live update");
    if (!flow) {
      skipped = flow.error().display();
    } else {
      auto& active = (*flow)->active;
      flow::FlowData* data = active ? active->data_mut() : nullptr;
      if (active && active->session_id == session_id && active->generation == generation &&
          data != nullptr) {
        update(history, *data);
        return;
      }
      skipped = fmt::format("Flow generation is no longer active: expected #{}/{}", session_id,
                            generation);
    }
  }
  PARLIX_LOG_DEBUG(kLogTarget, "[history] live update skipped: {}", skipped);
}

}  // namespace parlix::history::live
