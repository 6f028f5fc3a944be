// Applying a configuration change to the running program: taskbar entry, bar snapping,
// hotkeys and the speech worker.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/config.hpp"
#include "commands/models.hpp"
#include "hotkey_registry/registry.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "recording/preload.hpp"
#include "settings_store/store.hpp"
#include "stt_validation/stt_validation.hpp"
#include "window/overlay.hpp"
#include "window/sizing.hpp"

namespace parlix::commands::config {

namespace {

namespace rbp = record_bar_placement;

// Carries the difference between two configuration snapshots into the running program, in a fixed
// order: taskbar entry, snap staging, hotkeys, speech worker. A failing step ends the call with
// its error. If that happens after a free placement was staged, the staging is rolled back, while
// the taskbar change and a killed worker stay as they are. On success the staged toggle goes back
// to the caller, who can still undo it by its token. A separate comparison of the same snapshots
// decides whether the tray menu has to be rebuilt.
constexpr std::string_view kApplyLog = "parlix_lib::commands::config";
constexpr std::string_view kRecordBarLabel = "main";

// As the drag's log lines write a point.
std::string point_debug(const rbp::PhysicalPoint& point) {
  return fmt::format("({},{})", point.x, point.y);
}

// The seven hotkey texts, in the order they are compared.
bool hotkeys_differ(const settings::Settings& a, const settings::Settings& b) {
  return a.recording_hotkey != b.recording_hotkey ||
         a.scenario_picker_hotkey != b.scenario_picker_hotkey ||
         a.settings_hotkey != b.settings_hotkey ||
         a.voice_prev_scenario_hotkey != b.voice_prev_scenario_hotkey ||
         a.voice_next_scenario_hotkey != b.voice_next_scenario_hotkey ||
         a.prev_scenario_hotkey != b.prev_scenario_hotkey ||
         a.next_scenario_hotkey != b.next_scenario_hotkey;
}

// Compares the paths as stored, without resolving them, unlike the worker restart below. Two
// unconfigured selections count as equal, and a path is read only once both sides are known to
// have one.
bool model_paths_differ(const settings::SttModelSelection& a,
                        const settings::SttModelSelection& b) {
  if (a.is_configured() != b.is_configured()) return true;
  return a.is_configured() && a.configured_path() != b.configured_path();
}

// The free placement at the bar's place: its centre when the size is known and the centre
// fits 32 bits (version "2"), else its top-left (version "1").
rbp::RecordBarPlacement free_placement_at(rbp::PhysicalPoint point,
                                          const std::optional<rbp::BarSize>& size) {
  rbp::RecordBarPlacement placement;
  placement.mode = rbp::RecordBarMode::Free;
  if (size) {
    // Summed in 64 bits so that a bar near the edge of the 32-bit range cannot wrap. A 300x80 bar
    // at (100,700) gives (250,740); x = 2147483600 with the same width gives 2147483750, which is
    // out of range and falls through to the top-left form.
    const std::int64_t cx = std::int64_t{point.x} + size->width / 2;
    const std::int64_t cy = std::int64_t{point.y} + size->height / 2;
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (cx >= kMin && cx <= kMax && cy >= kMin && cy <= kMax) {
      placement.version = rbp::PlacementVersion::PhysicalV2;
      placement.x = static_cast<std::int32_t>(cx);
      placement.y = static_cast<std::int32_t>(cy);
      return placement;
    }
  }
  placement.version = rbp::PlacementVersion::PhysicalV1;
  placement.x = point.x;
  placement.y = point.y;
  return placement;
}

// Yields a toggle when snapping goes from on to off, the bar is not already free and some position
// is known. Otherwise it yields nullopt, which the caller treats as nothing to do and not as an
// error.
std::optional<StagedSnapToggle> stage_snap_toggle(shell::App& app, app_state::AppState& state,
                                                  const settings::Settings& from,
                                                  const settings::Settings& to) {
  // Read before the controller is locked: a window query waits for the event loop, whose
  // window-moved handler takes the same lock.
  std::optional<rbp::PhysicalPoint> window_point;
  if (app.has_window(kRecordBarLabel)) {
    if (auto position = window::window_physical_position(app, kRecordBarLabel)) {
      window_point = *position;
    }
  }
  auto controller = state.record_bar_placement.lock();
  if (!controller) return std::nullopt;
  if (!from.snap_enabled || to.snap_enabled) return std::nullopt;
  auto& c = **controller;

  // Dropped before the checks below, so the preview goes away even when no candidate is staged,
  // for example for a bar that is already free.
  if (c.drag && c.drag->snap_preview) c.drag->snap_preview.reset();
  std::optional<rbp::PhysicalPoint> point;
  // The position just read from the window wins over the remembered ones and is itself remembered.
  // A rollback does not undo that, since it restores the pending candidate, its token and the
  // dirty flag alone.
  if (window_point) {
    point = window_point;
    c.last_observed_position = window_point;
  } else if (c.last_observed_position) {
    point = c.last_observed_position;
  } else {
    point = c.last_programmatic_position;
  }
  if (!point || c.placement_in_force().mode == rbp::RecordBarMode::Free) return std::nullopt;

  // The previous values have to be copied before queue_candidate, which replaces the pending
  // placement and its token and marks the controller dirty.
  StagedSnapToggle toggle;
  toggle.previous_pending = c.pending;
  toggle.previous_token = c.pending_token;
  toggle.previous_dirty = c.dirty;
  toggle.candidate = c.queue_candidate(free_placement_at(*point, c.bar_size));
  PARLIX_LOG_DEBUG(kApplyLog,
                   "[record-bar] snap.toggle staged enabled=false point={} candidate_present={}",
                   point_debug(*point), true);
  return toggle;
}

// Step 6: a model the worker is to load next is checked in a run of its own first.
error::Result<void> restart_speech_worker(shell::App& app, app_state::AppState& state,
                                          const settings::Settings& from,
                                          const settings::Settings& to) {
  // Gaining or losing a model counts as a change. Two configured models are compared after
  // resolving, so different spellings that resolve to one path do not cause a validation.
  bool model_differs = from.stt_model_path.is_configured() != to.stt_model_path.is_configured();
  if (!model_differs && to.stt_model_path.is_configured()) {
    model_differs =
        store::resolve_model_path(app, from.stt_model_path.configured_path()->native()) !=
        store::resolve_model_path(app, to.stt_model_path.configured_path()->native());
  }
  if (!model_differs && from.stt_threads == to.stt_threads &&
      from.stt_provider == to.stt_provider && from.stt_decode_speed == to.stt_decode_speed) {
    return {};
  }
  // Killed before the new model is checked, and not started again here. A failed validation
  // therefore also leaves the old worker stopped.
  if (state.supervisor) state.supervisor->kill_process();
  // A change of threads, provider or decode speed alone stops here, as does clearing the model:
  // there is no new model to check.
  if (!model_differs || !to.stt_model_path.is_configured()) return {};

  const std::string resolved =
      store::resolve_model_path(app, to.stt_model_path.configured_path()->native());
  // The options are built from the new settings, so the model is tried with the threads and
  // provider it is about to be used with.
  const auto capabilities = models::model_capabilities_and_boost_for_path(app, resolved);
  const auto options =
      recording::preload_options(to, capabilities.capabilities, capabilities.boost).options;
  // The validation runs the same worker program the supervisor starts.
  stt_validation::ValidationRun run;
  run.resource_dir = store::resolve_resource(app, "resources");
  if (state.supervisor) {
    run.worker = state.supervisor->options().worker_executable;
    run.extra_env = state.supervisor->options().extra_env;
  }
  if (auto valid = stt_validation::validate_model_in_subprocess(resolved, options, run); !valid) {
    return std::unexpected(valid.error().into_app_error(stt_validation::config_save_message));
  }
  PARLIX_LOG_INFO(kApplyLog, "STT model validated: {}", resolved);
  return {};
}

}  // namespace

error::Result<ApplyRuntimeConfigResult> apply_runtime_config(shell::App& app,
                                                             app_state::AppState& state,
                                                             const RuntimeConfigSnapshot& from,
                                                             const RuntimeConfigSnapshot& to) {
  // Raised before the first step that can fail, so a failed apply counts too, and a failed save
  // that applies the old snapshot back raises it twice.
  state.scenario_revision.fetch_add(1);

  if (from.settings.hide_from_dock != to.settings.hide_from_dock) {
    if (auto dock = window::apply_dock_visibility(app, !to.settings.hide_from_dock); !dock) {
      return std::unexpected(AppError::Internal(std::move(dock.error())));
    }
  }

  ApplyRuntimeConfigResult result;
  result.staged_snap_toggle = stage_snap_toggle(app, state, from.settings, to.settings);

  // The steps that can fail after staging are gathered in one lambda, so that each early return
  // inside it passes through the single rollback below. A new fallible step belongs in here.
  auto rest = [&]() -> error::Result<void> {
    bool all_registered = true;
    {
      auto health = state.health.lock();
      if (!health) return std::unexpected(std::move(health.error()));
      // True for an empty map, so having no hotkey entries does not by itself force a
      // registration. One entry in another state, such as a conflict, does, even if the settings
      // are unchanged. The block ends the lock before registration begins.
      all_registered =
          std::all_of((*health)->hotkeys.begin(), (*health)->hotkeys.end(), [](const auto& entry) {
            return std::holds_alternative<health::HotkeyRegistered>(entry.second.value);
          });
    }
    bool paused = false;
    {
      auto flag = app_state::lock_state(state.hotkeys_paused, "hotkeys_paused");
      if (!flag) return std::unexpected(std::move(flag.error()));
      paused = **flag;
    }
    // While hotkeys are paused nothing is registered, whatever changed, and the report keeps its
    // default value.
    if (!paused && (hotkeys_differ(from.settings, to.settings) || from.scenarios != to.scenarios ||
                    !all_registered)) {
      auto report = hotkey_registry::register_config_hotkeys(app, state, to.settings, to.scenarios);
      if (!report) return std::unexpected(AppError::Hotkey(std::move(report.error())));
      result.hotkey_report = std::move(*report);
    }
    return restart_speech_worker(app, state, from.settings, to.settings);
  };

  if (auto done = rest(); !done) {
    if (result.staged_snap_toggle) {
      // The lock is taken afresh, because staging released its own on return. A newer candidate
      // may have been queued in between; the token check in the rollback covers that.
      if (auto controller = state.record_bar_placement.lock()) {
        rollback_staged_snap_toggle(**controller, std::move(*result.staged_snap_toggle));
        PARLIX_LOG_DEBUG(kApplyLog,
                         "[record-bar] snap.toggle rollback reason=apply-runtime-config");
      }
    }
    return std::unexpected(std::move(done.error()));
  }
  return result;
}

bool tray_rebuild_required(const RuntimeConfigSnapshot& from, const RuntimeConfigSnapshot& to) {
  const auto& a = from.settings;
  const auto& b = to.settings;
  // Providers are compared in order by id and name, so a new base URL needs no rebuild but a
  // reordering does. The sizes must be compared first: this form of std::equal would read past the
  // end of a shorter second list.
  const bool providers_differ =
      a.providers.size() != b.providers.size() ||
      !std::equal(a.providers.begin(), a.providers.end(), b.providers.begin(),
                  [](const auto& x, const auto& y) { return x.id == y.id && x.name == y.name; });
  return model_paths_differ(a.stt_model_path, b.stt_model_path) ||
         a.default_provider_id != b.default_provider_id || providers_differ ||
         a.tray_voice_scenario_id != b.tray_voice_scenario_id ||
         a.tray_selection_scenario_id != b.tray_selection_scenario_id ||
         a.ui_language != b.ui_language || a.selected_audio_device != b.selected_audio_device ||
         a.audio_backend != b.audio_backend || a.history_enabled != b.history_enabled ||
         from.scenarios != to.scenarios;
}

// The caller must hold the controller's lock. The earlier state comes back only if the staged
// candidate is still the pending one; if it was replaced or is no longer pending, the controller
// is left untouched.
void rollback_staged_snap_toggle(rbp::RecordBarPlacementController& controller,
                                 StagedSnapToggle toggle) {
  const bool restored =
      controller.pending && controller.pending_token == toggle.candidate.token.value;
  if (restored) {
    controller.pending = std::move(toggle.previous_pending);
    controller.pending_token = toggle.previous_token;
    controller.dirty = toggle.previous_dirty;
  }
  PARLIX_LOG_DEBUG(kApplyLog, "[record-bar] snap.toggle rollback token={} discarded={}",
                   toggle.candidate.token.value, restored);
}

}  // namespace parlix::commands::config
