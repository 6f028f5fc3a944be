/*
 * Returns the application to its factory state and then relaunches it through a callback installed
 * beforehand. The reset runs under the configuration save lock, in a fixed order: recording, bar
 * placement, settings files, sign-in, provider keys, hotkeys, supervised process and logs. A step
 * that reports an error ends the run, and what was done before it stays done. The relaunch comes
 * after a complete reset, and without a callback the application keeps running.
 */
#include "commands/reset.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include "app_state.hpp"
#include "commands/logs.hpp"
#include "hotkey_registry/registry.hpp"
#include "logging.hpp"
#include "platform/keyring/secret_service.hpp"
#include "providers/store.hpp"
#include "record_bar_placement/controller.hpp"
#include "recording/start.hpp"
#include "runtime/saturating.hpp"
#include "settings_store/section.hpp"
#include "settings_store/section_buffer.hpp"
#include "settings_store/store.hpp"
#include "sso/sso.hpp"

namespace parlix::commands::reset {

namespace {

constexpr std::string_view kResetLog = "parlix_lib::commands::reset";

namespace rbp = record_bar_placement;

// Guards the installed callback. Both are function-local statics, created on first use, so
// installing it does not depend on the initialisation order of other files.
std::mutex& relaunch_mutex() {
  static std::mutex mutex;
  return mutex;
}

Relaunch& installed_relaunch() {
  static Relaunch relaunch;
  return relaunch;
}

// Back to the idle runtime state with the default placement queued, then written.
error::Result<void> reset_record_bar_placement(app_state::AppState& state,
                                               const std::filesystem::path& dir) {
  auto controller = state.record_bar_placement.lock();
  if (!controller) return std::unexpected(controller.error());
  auto& c = **controller;
  // A full copy taken before any change, handed to the persist step below as the state to fall
  // back on if writing fails.
  const rbp::RecordBarPlacementController previous = c;
  c.drag.reset();
  c.programmatic_moves.clear();
  c.last_programmatic_position.reset();
  // Gives drags a new generation, so work begun under the old number can be told apart. Saturating
  // means that the counter stops at its maximum and does not wrap to an old value.
  runtime::saturating_increment(c.drag_generation_counter);
  const auto placement = rbp::RecordBarPlacement::bottom_default();
  const auto candidate = c.queue_candidate(placement);
  if (logging::enabled(logging::Level::Debug, kResetLog)) {
    auto text = json::dump_compact(rbp::write_record_bar_placement(placement));
    PARLIX_LOG_DEBUG(kResetLog, "[record-bar] reset.request token={} placement={}",
                     candidate.token.value, text ? *text : std::string("?"));
  }
  settings_store::SectionBufferStore store(dir);
  auto persisted =
      rbp::persist_pending_candidate_with_failure_policy(store, c, "reset-all", previous);
  if (!persisted) return std::unexpected(std::move(persisted.error()));
  return {};
}

// Signs out and waits a bounded time for the account service to get the revocation, so the
// relaunch that follows does not cut it off.
error::Result<void> sign_out(sso::OpenAiSso& sso, std::chrono::milliseconds limit) {
  // Remembered to tell a revocation started by this call from an earlier one. If `revoke` starts
  // none, the value is unchanged and there is nothing to wait for. A timeout is logged and the
  // reset goes on.
  const auto before = sso.last_revocation();
  if (auto revoked = sso.revoke(); !revoked) {
    return std::unexpected(AppError::Keyring(std::move(revoked.error())));
  }
  const auto started = sso.last_revocation();
  if (started && started != before && !started->wait_for(limit)) {
    PARLIX_LOG_WARN(kResetLog,
                    "factory reset: sign-out at the account service did not finish within {} ms",
                    limit.count());
  }
  return {};
}

}  // namespace

void install_relaunch(Relaunch relaunch) {
  const std::lock_guard lock(relaunch_mutex());
  installed_relaunch() = std::move(relaunch);
}

error::Result<void> reset_all_settings_internal(shell::App& app, app_state::AppState& state,
                                                const ResetServices& services) {
  // Blocking form: a save in progress finishes first, saves queued behind wait for the end.
  auto save_lock = state.config_save_lock.lock();

  recording::cancel_active_recording(state);

  auto dir = store::ensure_models_dir(app);
  if (!dir) return std::unexpected(AppError::Store(std::move(dir.error())));

  if (auto placed = reset_record_bar_placement(state, *dir); !placed) return placed;

  if (auto reset = settings_store::reset_section_files(*dir); !reset) {
    return std::unexpected(AppError::Store(std::move(reset.error())));
  }
  // Must follow the file reset, or cached settings from before it would still be served.
  store::invalidate_settings_cache(app);

  const auto sso = services.sso ? services.sso : sso::OpenAiSso::prod();
  if (auto signed_out = sign_out(*sso, services.revocation_wait); !signed_out) return signed_out;

  // Services left empty fall back to the production ones; tests can pass their own.
  std::shared_ptr<keyring::KeyringLike> keys = services.keyring;
  if (!keys) keys = std::make_shared<keyring::SecretServiceKeyring>();
  if (auto cleared = providers::provider_clear_all(*keys, state.providers_cache); !cleared) {
    return std::unexpected(AppError::Keyring(std::move(cleared.error())));
  }

  hotkey_registry::unregister_all_hotkeys(app, state);
  if (state.supervisor) state.supervisor->kill_process();
  return logs::clear_log_files(app);
}

std::expected<json::OrderedValue, std::string> reset_all_settings(shell::App& app,
                                                                  app_state::AppState& state,
                                                                  const ResetServices& services) {
  if (auto reset = reset_all_settings_internal(app, state, services); !reset) {
    return std::unexpected(reset.error().display());
  }
  Relaunch relaunch;
  {
    // The callback is copied under the lock and called after it is released, so a relaunch that
    // takes long or installs another callback does not block on this mutex.
    const std::lock_guard lock(relaunch_mutex());
    relaunch = installed_relaunch();
  }
  if (!relaunch) {
    PARLIX_LOG_WARN(kResetLog, "factory reset: no relaunch available, keep running");
    return json::OrderedValue(nullptr);
  }
  PARLIX_LOG_INFO(kResetLog, "factory reset done, relaunching");
  if (auto relaunched = relaunch(app, "factory-reset"); !relaunched) {
    return std::unexpected(std::move(relaunched.error()));
  }
  return json::OrderedValue(nullptr);
}

}  // namespace parlix::commands::reset
