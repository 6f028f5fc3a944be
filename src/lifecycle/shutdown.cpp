/*
 * Ends the application in two passes over the exit event. On the first, handle_run_event holds the
 * exit back and runs prepare_shutdown on another thread, which asks the user if work is running,
 * stops that work, flushes and sets exit_confirmed in the shared AppState. The task then requests
 * the exit again, and the pass that finds the flag set goes to shutdown_final_exit. A refusal or
 * an error leaves the flag unset, so the application stays up and a later quit starts over.
 */
#include "lifecycle/shutdown.hpp"

#include <charconv>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "app_state.hpp"
#include "download/registry.hpp"
#include "flow/output.hpp"
#include "flow/session.hpp"
#include "json/json.hpp"
#include "lifecycle/signals.hpp"
#include "logging.hpp"
#include "platform/dialog/dialog.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/run_event.hpp"
#include "recording/start.hpp"
#include "runtime/channel.hpp"
#include "settings_store/settings_store.hpp"
#include "system_audio/system_audio.hpp"
#include "tray/strings.hpp"
#include "window/sizing.hpp"
#include "window/visibility.hpp"

namespace parlix::lifecycle {

namespace {

constexpr std::string_view kShutdownLog = "parlix_lib::lifecycle";
constexpr std::string_view kShutdownStartupLog = "parlix_lib::startup";

// Text is being typed or dispatched into the front application.
bool shutdown_delivery_running(AppState& state) {
  // A failed lock counts as no delivery, so the wait in prepare_shutdown ends instead of running
  // to its deadline.
  auto flow = state.flow_controller.lock();
  if (!flow) return false;
  const auto& active = (*flow)->active;
  if (!active) return false;
  const auto* claimed = std::get_if<flow::FlowState::OutputClaimed>(&active->state.value);
  return claimed != nullptr &&
         !std::holds_alternative<flow::OutputStatus::Claimed>(claimed->status.value);
}

// The user's answer: true to quit, false to keep; none when there was no answer in time.
std::optional<bool> shutdown_ask_user(shell::App& app, std::chrono::milliseconds limit) {
  const auto settings = settings_store::load_settings_impl(app);
  const auto& language = settings.ui_language;
  platform::dialog::Confirmation question{
      .title = tray::native_string(language, "quit_dialog_title"),
      .message = tray::native_string(language, "quit_dialog_message"),
      .confirm_label = tray::native_string(language, "quit_dialog_confirm"),
      .keep_label = tray::native_string(language, "quit_dialog_keep")};
  auto [reply, answer] = runtime::oneshot<bool>();
  platform::dialog::dialogs()->confirm(app, std::move(question), std::move(reply));
  // Blocks the calling thread for up to limit. A default stop token can never be signalled, so no
  // stop request cuts the wait short.
  auto received = answer.recv(std::stop_token{}, limit);
  if (!received) return std::nullopt;
  return *received;
}

// The exit is already confirmed here, so a failed lock is skipped and a failed flush only logged;
// neither keeps the process alive.
void shutdown_final_exit(shell::App& app) {
  AppState& state = app.state();
  if (auto stream = state.stream_handle.lock()) (*stream)->reset();
  system_audio::force_restore_after_recording(state);
  if (auto flushed = window::flush_record_bar_candidate(app, state, "flush"); !flushed) {
    PARLIX_LOG_WARN(kShutdownLog, "[record-bar] ExitRequested: pending placement flush failed: {}",
                    flushed.error());
  }
  release_app_handle();
  exit_now(0);
}

}  // namespace

// True means busy: a flow, an open stream, a microphone monitor or a download exists, and the user
// has to be asked. A failed lock is an error, not idle. The first three locks are each released
// before the next is taken, so no two are held together.
std::expected<bool, std::string> shutdown_preflight(AppState& state) {
  {
    auto flow = state.flow_controller.lock();
    if (!flow) return std::unexpected(flow.error().display());
    if ((*flow)->active) return true;
  }
  {
    auto stream = state.stream_handle.lock();
    if (!stream) return std::unexpected(stream.error().display());
    if (stream->operator*().has_value()) return true;
  }
  {
    auto monitor = state.mic_monitor_stream.lock();
    if (!monitor) return std::unexpected(monitor.error().display());
    if (monitor->operator*().has_value()) return true;
  }
  auto downloads = state.download_operations.lock();
  if (!downloads) return std::unexpected(downloads.error().display());
  return !(*downloads)->empty();
}

std::expected<void, std::string> cancel_work_for_shutdown(AppState& state) {
  recording::cancel_active_recording(state);
  flow::seal_cancelled_history(state, std::nullopt);
  // A failure here returns before the downloads are cancelled. The history is sealed first, while
  // the session still exists.
  if (auto cleared = flow::clear_flow_session(state, std::nullopt); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  if (auto cancelled = download::cancel_all_download_operations(state); !cancelled) {
    return std::unexpected(fmt::format("shutdown download cancellation: {}", cancelled.error()));
  }
  return {};
}

// Null gives the defaults. The value can shorten the confirmation time but never lengthen it, as
// the default is also the upper bound.
ShutdownLimits shutdown_limits_from(const char* confirmation_seconds) {
  ShutdownLimits limits;
  if (confirmation_seconds == nullptr) return limits;
  const std::string_view text(confirmation_seconds);
  int seconds = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  const auto longest = std::chrono::duration_cast<std::chrono::seconds>(limits.confirmation);
  // The end check rejects trailing text: "5s" parses as 5 but stops at the "s", so the default
  // stays. An overflowing number sets failed.
  if (failed != std::errc() || end != text.data() + text.size() || seconds < 1 ||
      seconds > longest.count()) {
    PARLIX_LOG_WARN(kShutdownLog, "{}={} ignored: not a number of seconds from 1 to {}",
                    kQuitConfirmationVariable, json::debug_quoted(text), longest.count());
    return limits;
  }
  limits.confirmation = std::chrono::seconds(seconds);
  return limits;
}

void flush_history(AppState& state, std::chrono::milliseconds limit) {
  // A timeout is only logged, so slow history cannot keep the application from quitting.
  if (!state.history.flush(limit)) {
    PARLIX_LOG_WARN(kShutdownLog, "[history] flush on shutdown timed out");
  }
}

std::expected<bool, std::string> prepare_shutdown(shell::App& app, const ShutdownLimits& limits) {
  AppState& state = app.state();
  auto busy = shutdown_preflight(state);
  if (!busy) return std::unexpected(std::move(busy.error()));
  if (*busy) {
    // Asked before anything is stopped: a user who keeps working loses nothing.
    const auto answer = shutdown_ask_user(app, limits.confirmation);
    // No answer in time counts as a wish to keep working, and nothing has been stopped yet.
    if (!answer) {
      PARLIX_LOG_WARN(kShutdownLog, "shutdown confirmation unavailable; staying alive");
      return false;
    }
    if (!*answer) return false;
    {
      // The block frees this lock before the loop below, where shutdown_delivery_running locks the
      // same controller on each poll.
      auto flow = state.flow_controller.lock();
      if (!flow) return std::unexpected(flow.error().display());
      (void)(*flow)->request_typing_stop(std::nullopt, true);
    }
    // Lets text that is already going out finish, checking every 50 ms. At the deadline the
    // shutdown goes on regardless.
    const auto deadline = std::chrono::steady_clock::now() + limits.delivery;
    while (shutdown_delivery_running(state) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Runs for an idle application too, without a question.
  if (auto cancelled = cancel_work_for_shutdown(state); !cancelled)
    return std::unexpected(cancelled.error());
  state.supervisor->shutdown();
  if (state.local_engine_owner) state.local_engine_owner->quit();
  // Comes after the cancellation, so that the history sealed there is covered by this flush.
  flush_history(state, limits.history_flush);
  window::quiesce_settings(app, state);
  system_audio::force_restore_after_recording(state);
  // Unlike a history timeout, a failed store flush is returned as an error and exit_confirmed
  // stays unset.
  if (auto flushed = flush_store_for_shutdown(app); !flushed)
    return std::unexpected(flushed.error());
  // Set last, with release order: a thread that reads true through the acquiring exchange in
  // handle_run_event also sees the work above as done. A caller that then does not exit must clear
  // it.
  state.exit_confirmed.store(true, std::memory_order_release);
  return true;
}

void handle_run_event(shell::App& app, shell::RunEvent& event, const ShutdownLimits& limits) {
  if (event.kind == shell::RunEvent::Kind::Reopen) {
    PARLIX_LOG_INFO(kShutdownStartupLog,
                    "[reopen] Dock click or re-launch detected, opening settings");
    window::open_settings_window(app);
    return;
  }
  AppState& state = app.state();
  // The exchange uses the confirmation up, so it is good for one exit only.
  if (state.exit_confirmed.exchange(false, std::memory_order_acq_rel)) shutdown_final_exit(app);
  event.prevent_exit = true;
  // The task can outlast this call, so limits is copied; app is held by reference and must outlive
  // the task. It may block on the dialog and the delivery wait, which is why it does not run on
  // this thread.
  auto task = [&app, limits] {
    auto ready = prepare_shutdown(app, limits);
    if (!ready) {
      PARLIX_LOG_WARN(kShutdownStartupLog, "ExitRequested shutdown rejected: {}", ready.error());
    } else if (*ready) {
      app.exit(0);
    } else {
      PARLIX_LOG_INFO(kShutdownStartupLog, "ExitRequested shutdown cancelled by user");
    }
  };
  if (state.runtime != nullptr) {
    (void)state.runtime->spawn_blocking(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

}  // namespace parlix::lifecycle
