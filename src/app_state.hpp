#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/recording_state.hpp"
#include "capture/session.hpp"
#include "download/records.hpp"
#include "error.hpp"
#include "flow/seam.hpp"
#include "flow/state.hpp"
#include "health/health.hpp"
#include "history/handle.hpp"
#include "hotkey/shortcut.hpp"
#include "local_engine/engine_port.hpp"
#include "local_engine/local_engine.hpp"
#include "models_manifest/cache.hpp"
#include "providers/records.hpp"
#include "record_bar_placement/controller.hpp"
#include "recording_stats/recording_stats.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "settings/settings.hpp"
#include "settings_route/settings_route.hpp"
#include "settings_store/provider_store.hpp"
#include "supervisor/supervisor.hpp"
#include "system_audio/system_audio.hpp"

namespace parlix::adapters {
class PlatformLike;
class TextOutputSink;
}  // namespace parlix::adapters

namespace parlix::platform::keyboard {
class TypingKeys;
}  // namespace parlix::platform::keyboard

namespace parlix::app_state {

// Which feature holds the microphone.
enum class AudioCaptureOwner : std::uint8_t { Voice, MicCheck };
std::string_view debug_name(AudioCaptureOwner owner);

template <class T>
class SlotGuard;

// One labelled member of the application state: a blocking mutex around one value. A std
// mutex cannot be poisoned, so the slot records that a holder failed (an exception escaped
// while it was held) and every later lock reports it; the poison is never cleared.
template <class T>
class Slot {
 public:
  explicit Slot(std::string_view label, T initial = T{})
      : label_(label), value_(std::move(initial)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  std::string_view label() const { return label_; }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // Locks under the slot's own label.
  error::Result<SlotGuard<T>> lock();

 private:
  template <class U>
  friend error::Result<SlotGuard<U>> lock_state(Slot<U>& slot, std::string_view label);
  friend class SlotGuard<T>;

  std::string_view label_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// Holds a slot locked; poisons it when destroyed by an exception that escaped while held.
template <class T>
class SlotGuard {
 public:
  SlotGuard(SlotGuard&& other) noexcept
      : slot_(std::exchange(other.slot_, nullptr)), exceptions_(other.exceptions_) {}
  SlotGuard& operator=(SlotGuard&&) = delete;
  ~SlotGuard() {
    if (slot_ == nullptr) return;
    if (std::uncaught_exceptions() > exceptions_) {
      slot_->poisoned_.store(true, std::memory_order_release);
    }
    slot_->mutex_.unlock();
  }

  T& operator*() const { return slot_->value_; }
  T* operator->() const { return &slot_->value_; }

 private:
  template <class U>
  friend error::Result<SlotGuard<U>> lock_state(Slot<U>& slot, std::string_view label);
  explicit SlotGuard(Slot<T>* slot) : slot_(slot), exceptions_(std::uncaught_exceptions()) {}

  Slot<T>* slot_;
  int exceptions_;
};

// The lock error of a slot: "недоступно <label>", displayed after "State lock failed: ".
AppError state_lock_error(std::string_view label);

// Opens one slot under `label` (callers may name their purpose instead of the slot).
template <class T>
error::Result<SlotGuard<T>> lock_state(Slot<T>& slot, std::string_view label) {
  slot.mutex_.lock();
  if (slot.poisoned()) {
    slot.mutex_.unlock();
    return std::unexpected(state_lock_error(label));
  }
  return SlotGuard<T>(&slot);
}

template <class T>
error::Result<SlotGuard<T>> Slot<T>::lock() {
  return lock_state(*this, label_);
}

// A value behind a reader-writer lock: copies are taken under the shared lock, changes under
// the exclusive one. Poisoned like a Slot when an exception escapes a holder; the error then
// carries `label`.
template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::string_view label, T initial = T{})
      : label_(label), value_(std::move(initial)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // Calls `read(const T&)` under the shared lock and returns what it returns.
  template <class F>
  auto read(F&& read) const -> error::Result<std::invoke_result_t<F, const T&>> {
    std::shared_lock lock(mutex_);
    if (poisoned()) return std::unexpected(state_lock_error(label_));
    return held([&] { return std::forward<F>(read)(std::as_const(value_)); });
  }

  // Calls `write(T&)` under the exclusive lock.
  template <class F>
  error::Result<void> write(F&& write) {
    std::unique_lock lock(mutex_);
    if (poisoned()) return std::unexpected(state_lock_error(label_));
    held([&] { std::forward<F>(write)(value_); });
    return {};
  }

 private:
  template <class F>
  auto held(F&& f) const {
    try {
      return f();
    } catch (...) {
      poisoned_.store(true, std::memory_order_release);
      throw;
    }
  }

  std::string_view label_;
  mutable std::shared_mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  T value_;
};

// The one application-state object of the desktop program, built before the event loop and
// alive until the process ends. Each member has its own lock; two slots are held together
// only in the orders the capture start and the hotkey pause define.
//
// Members are declared in reverse of their teardown order, because C++ destroys the last
// declared first: the worker supervisor, first in the teardown order, is declared last.
class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Empty when the microphone was free or already ours; else the owner that holds it.
  error::Result<std::optional<AudioCaptureOwner>> claim_audio_capture(AudioCaptureOwner owner);
  // Frees the microphone only when `owner` holds it.
  error::Result<void> release_audio_capture(AudioCaptureOwner owner);
  // Stores the flag; clearing it wakes every task waiting for the capture start to finish.
  error::Result<void> set_capture_starting(bool starting);
  // Waits while a capture start is in progress. True once no start is running; false when
  // `stop` fired or `timeout` passed first.
  error::Result<bool> wait_capture_start_finished(
      std::stop_token stop, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // The labelled slots. `slot.lock()` opens one under its own label (the named accessors);
  // `lock_state(slot, label)` under a label naming the caller's purpose.
  // Waits for the settings window to take it; a new request replaces it.
  Slot<std::optional<settings_route::SettingsRoute>> pending_settings_route{
      "pending settings route"};
  Slot<health::HealthSnapshot> health{"health snapshot"};
  Slot<std::uint64_t> hotkey_pause_generation{"hotkey pause generation", 0};
  Slot<std::uint64_t> mic_monitor_meta{"mic monitor meta", 0};
  Slot<std::optional<AudioCaptureOwner>> audio_capture_owner{"audio capture owner"};
  runtime::Notify capture_start_notify;
  Slot<bool> capture_starting{"capture starting", false};
  Slot<std::optional<std::uint64_t>> capture_owner{"capture owner"};
  // The running model downloads by key; only the download registry (download/registry.hpp)
  // changes it.
  Slot<download::DownloadOperations> download_operations{"download operations"};
  // The catalog caches; only models_manifest reads and writes them.
  Slot<models_manifest::LlmManifestCache> llm_manifest_cache{"llm manifest cache"};
  Slot<models_manifest::SttManifestCache> stt_manifest_cache{"stt manifest cache"};
  // What system output was lowered or muted, for restore; shared with the duck guards and
  // their retry tasks (label "system audio duck state").
  system_audio::SharedDuckState system_audio_duck_state = system_audio::make_shared_duck_state();
  Slot<std::optional<std::pair<std::vector<float>, std::uint32_t>>> mic_check_clip{
      "mic check clip"};
  // The running microphone-check capture.
  Slot<std::optional<capture::CaptureSession>> mic_monitor_stream{"mic monitor stream"};
  // Samples, levels and spectrum of the microphone check.
  capture::SharedRecordingState mic_monitor_state =
      capture::make_shared_recording_state("mic monitor state");
  // The provider list of the Keychain item as last read or written; none until loaded.
  Slot<std::optional<std::vector<providers::ProviderConfig>>> providers_cache{
      "provider config cache"};
  // The provider store the settings load and save go through; set once before the event loop
  // starts. Without one no provider is loaded and every provider save fails.
  std::shared_ptr<settings_store::ProviderStoreLike> provider_store;
  // First come, first served; held across the whole read-modify-write of the settings.
  runtime::AsyncMutex<std::monostate> config_save_lock;
  // The settings as last read from or written to the section files; none until then.
  SharedSlot<std::optional<settings::Settings>> settings_cache{"settings cache"};
  // Global-shortcut registrations of the hotkey roles; present means registered.
  Slot<std::optional<hotkey::Shortcut>> escape_shortcut{"escape shortcut"};
  Slot<std::vector<hotkey::Shortcut>> voice_scenario_nav_shortcuts{"voice scenario nav shortcuts"};
  Slot<std::vector<hotkey::Shortcut>> scenario_nav_shortcuts{"scenario nav shortcuts"};
  Slot<std::optional<hotkey::Shortcut>> settings_shortcut{"settings shortcut"};
  Slot<std::vector<hotkey::Shortcut>> scenario_shortcuts{"scenario shortcuts"};
  Slot<std::optional<hotkey::Shortcut>> scenario_picker_shortcut{"scenario picker shortcut"};
  Slot<std::optional<hotkey::Shortcut>> recording_shortcut{"recording shortcut"};
  Slot<std::vector<std::string>> voice_scenario_nav_chords{"voice scenario nav chords"};
  Slot<std::vector<std::string>> scenario_nav_chords{"scenario nav chords"};
  Slot<std::optional<std::string>> settings_chord{"settings chord"};
  Slot<bool> hotkeys_paused{"hotkeys_paused", false};
  Slot<std::optional<std::uint16_t>> scenario_picker_modifier{"scenario picker modifier"};
  Slot<std::optional<std::string>> scenario_picker_chord{"scenario picker chord"};
  Slot<std::optional<std::uint16_t>> recording_modifier{"recording modifier"};
  Slot<std::optional<std::string>> recording_chord{"recording chord"};
  Slot<std::vector<std::uint16_t>> scenario_modifiers{"scenario modifiers"};
  Slot<std::vector<std::string>> scenario_chords{"scenario chords"};
  // The running dictation capture.
  Slot<std::optional<capture::CaptureSession>> stream_handle{"stream handle"};
  // The statistics session of the running dictation capture; taken after "stream handle".
  Slot<std::optional<recording_stats::SessionToken>> recording_stats_session{
      "recording stats session"};
  // Samples, levels and spectrum of the dictation capture; shared with its pipeline thread.
  capture::SharedRecordingState recording_state =
      capture::make_shared_recording_state("recording state");
  // The record bar's placement owner; every window, drag and placement operation goes through
  // it and releases it before talking to the shell.
  Slot<::parlix::record_bar_placement::RecordBarPlacementController> record_bar_placement{
      "record bar placement", ::parlix::record_bar_placement::initialized_controller()};
  // The one dictation session of the flow controller.
  Slot<flow::FlowControllerState> flow_controller{"flow controller"};
  // The way to the "history-owner" thread; its owner is started by the start-up sequence, and
  // a copy is a clone that reaches the same owner.
  ::parlix::history::HistoryHandle history;

  // Atomic members: their place among the others does not matter.
  // Bumped each time a configuration is applied; a picker roster of another revision is stale.
  std::atomic<std::uint64_t> scenario_revision{0};
  // The id of a settings-route request is the previous value plus one, so the first is 1.
  std::atomic<std::uint64_t> settings_route_counter{0};
  // One hotkey press at a time: set from false to true by compare-and-swap, cleared after.
  std::atomic<bool> hotkey_dispatch_busy{false};
  // Set when the staged shutdown has done its work; the exit request swaps it back.
  std::atomic<bool> exit_confirmed{false};

  // The runtime the application's tasks run on; set once by the start-up before the event loop
  // (tests set their own). Tasks of the recording, the ducking and the flow are spawned on it.
  runtime::Runtime* runtime = nullptr;

  // How the hotkeys and the recording side reach the flow controller, and how the flow reaches
  // the record-bar window; set once before any task runs. None: the calls log and fail.
  std::shared_ptr<flow::FlowSeam> flow_seam;
  std::shared_ptr<flow::RecordBarWindow> record_bar;
  // The front application and the text output a dictation delivers into; set once before any
  // task runs (tests set their own). None: the desktop's own (`adapters::ShellPlatform`,
  // `adapters::SystemTextOutput`).
  std::shared_ptr<const adapters::PlatformLike> output_platform;
  std::shared_ptr<const adapters::TextOutputSink> text_output;
  // The keys typed output goes through and its key guard watches; none: the process-wide ones
  // with Escape taken through the global-shortcut plugin.
  std::shared_ptr<platform::keyboard::TypingKeys> typing_keys;

  // The one owner of the local model server, created stopped and kept until exit: the quit, the
  // start-up reaper, the memory report and the verification command use it. The start-up also
  // makes it `local_engine` below. It starts no server until one is needed.
  std::shared_ptr<::parlix::local_engine::LocalEngine> local_engine_owner =
      ::parlix::local_engine::LocalEngine::create();

  // The one local model server, shared with the steps, the preload and the idle unload that
  // use it; set once before any task runs. None: a local-engine step fails.
  std::shared_ptr<local_engine::LocalEngineLike> local_engine;

  // The one owner of the speech worker; it starts no worker until one is needed.
  std::shared_ptr<::parlix::supervisor::VoiceWorkerSupervisor> supervisor =
      ::parlix::supervisor::VoiceWorkerSupervisor::create();
};

}  // namespace parlix::app_state

namespace parlix {
using app_state::AppState;
using app_state::AudioCaptureOwner;
}  // namespace parlix
