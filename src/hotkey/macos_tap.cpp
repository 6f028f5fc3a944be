/*
 * Runs the process-wide keyboard tap on one thread and the hotkey callbacks on another.
 * Registration makes sure a tap runs, stores an entry in the shared state, and for chords marks
 * the grabs dirty and wakes the tap loop, which then takes new grabs. Events travel from the tap's
 * handler through handle(), which updates modifier entries or asks the KeyRouter under the state
 * lock, then to dispatch() after the lock is released. A generation number ties each tap thread to
 * its start, so a replaced thread stops acting and leaves its loop.
 */
#include "hotkey/macos_tap.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "json/json.hpp"
#include "logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread_name.hpp"

namespace parlix::hotkey::macos_tap {
namespace {

namespace kb = platform::keyboard;
using namespace std::chrono_literals;

constexpr std::string_view kTapDenied =
    "hotkey.input_monitoring_denied: перехват клавиатуры не создан. Проверьте, что сеанс X11 "
    "доступен (DISPLAY) и X-сервер поддерживает XInput 2.2.";
constexpr std::string_view kNoReport = "hotkey: tap не отчитался о запуске за 5 с";

struct TapState {
  // Set together with escape by register_escape; the Escape branch needs both before it fires.
  std::optional<AppHandle> app;
  ModifierEntries modifiers;
  ChordEntries chords;
  KeyRouter router;
  Callback escape;
  bool paused = false;
};

// The objects below are never destroyed: the tap and callback threads may still use them
// while the process exits.

// STATE: guards the whole TapState.
std::mutex& state_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

TapState& state() {
  static auto* tap_state = new TapState();
  return *tap_state;
}

std::atomic<bool> TAP_ALIVE{false};
std::atomic<bool> TAP_FILTERING{false};
// Raised by each start and by shutdown. A tap thread remembers the number it was started with and
// treats any other value as its signal to quit.
std::atomic<std::uint64_t> TAP_GENERATION{0};
// The chords changed since the tap last took its grabs.
std::atomic<bool> GRABS_DIRTY{true};

// TAP_START_LOCK and the tap thread it started last.
struct Starter {
  std::mutex mutex;
  std::jthread thread;
};

Starter& starter() {
  static auto* s = new Starter();
  return *s;
}

// The running tap, so that a registration can wake it; cleared before the tap goes away.
std::mutex& current_tap_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

kb::EventTap*& current_tap() {
  static kb::EventTap* tap = nullptr;
  return tap;
}

void wake_tap() {
  // The lock is kept across wake(), because the tap thread clears the pointer under the same mutex
  // before it destroys the tap.
  std::lock_guard lock(current_tap_mutex());
  if (current_tap() != nullptr) {
    current_tap()->wake();
  }
}

// WORKER: the sending end of the "hotkey-callbacks" queue.
struct Worker {
  std::mutex mutex;
  // Stays true even when the thread could not be created. The sender is then empty, and dispatch()
  // runs jobs on the calling thread instead of trying to start the worker each time.
  bool started = false;
  std::optional<runtime::ChannelSender<TapJob>> sender;
  std::jthread thread;
};

Worker& worker() {
  static auto* w = new Worker();
  return *w;
}

void run_job(const TapJob& job) {
  // An exception that left the thread function would end the process, so a failing callback is
  // logged and the next job still runs.
  try {
    job.run();
  } catch (const std::exception& e) {
    PARLIX_LOG_ERROR(kLogTarget, "hotkey callback failed: {}", e.what());
  } catch (...) {
    PARLIX_LOG_ERROR(kLogTarget, "hotkey callback failed");
  }
}

// Called with the worker's mutex held.
void start_worker(Worker& w) {
  w.started = true;
  auto [sender, receiver] = runtime::channel<TapJob>();
  try {
    w.thread =
        runtime::spawn_thread("hotkey-callbacks", [receiver = std::move(receiver)]() mutable {
          while (auto job = receiver.recv()) {
            run_job(*job);
          }
        });
    // Stored only once the thread exists, so a filled sender means that a receiver was handed to a
    // running thread.
    w.sender = std::move(sender);
  } catch (const std::system_error& e) {
    PARLIX_LOG_ERROR(kLogTarget, "hotkey: не удалось запустить hotkey-callbacks поток: {}",
                     e.what());
  }
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += json::debug_quoted(items[i]);
  }
  out += "]";
  return out;
}

std::vector<kb::Grab> current_grabs() {
  // The grabs are computed as a copy under the lock, so set_grabs later talks to the backend
  // without holding up registrations.
  std::lock_guard lock(state_mutex());
  return chord_grabs(state().chords);
}

void run_tap_thread(std::uint64_t generation,
                    runtime::OneshotSender<std::expected<void, std::string>> report,
                    std::stop_token stop) {
  const auto backend = kb::backend();
  std::unique_ptr<kb::EventTap> tap;
  // An active tap is tried first; if it is not permitted or cannot be created, the listen-only
  // attempt below still lets hotkeys fire.
  if (backend->accessibility_trusted()) {
    if (auto active = backend->create_tap(kb::TapKind::Active)) {
      tap = std::move(*active);
    } else {
      PARLIX_LOG_DEBUG(kLogTarget, "hotkey: active tap unavailable: {}", active.error());
    }
  }
  if (!tap) {
    if (auto listen_only = backend->create_tap(kb::TapKind::ListenOnly)) {
      tap = std::move(*listen_only);
    } else {
      PARLIX_LOG_WARN(kLogTarget, "hotkey: keyboard tap unavailable: {}", listen_only.error());
    }
  }
  if (!tap) {
    report.send(std::unexpected(std::string(kTapDenied)));
    return;
  }

  const bool filtering = tap->filtering();
  {
    std::lock_guard lock(current_tap_mutex());
    current_tap() = tap.get();
  }
  // Both flags are set before the report is sent, so a caller of ensure_thread_started that gets a
  // success finds them already up to date.
  TAP_FILTERING = filtering;
  TAP_ALIVE = true;
  PARLIX_LOG_INFO(kLogTarget, "hotkey: CGEventTap started, filtering={}", filtering);
  // A fresh tap holds no grabs, and an earlier tap may have cleared the flag, so the first loop
  // round must take them.
  GRABS_DIRTY = true;
  report.send({});

  // Without this wake, a stop request could wait for up to the full second of run_for. Being
  // declared after tap, the callback is removed before the tap is destroyed.
  std::stop_callback wake_on_stop(stop, [&tap] { tap->wake(); });
  const KeyHeld held = [&tap](std::uint16_t keycode) { return tap->key_held(keycode); };
  const kb::EventTap::Handler handler = [&held, generation](const kb::KeyEvent& event) {
    // A tap that a newer one replaces stops acting at once.
    if (TAP_GENERATION.load() != generation) {
      return kb::Verdict{};
    }
    const auto decision = handle(event.type, event.keycode, event.flags, event.autorepeat, held);
    return kb::Verdict{decision.consume, decision.replay_flags};
  };
  while (!stop.stop_requested() && TAP_GENERATION.load() == generation) {
    // The flag is cleared before the chords are read. A chord registered in between sets it again
    // and is picked up in the next round; clearing it afterwards could lose that change.
    if (GRABS_DIRTY.exchange(false)) {
      tap->set_grabs(current_grabs());
    }
    if (auto ran = tap->run_for(1s, handler); !ran) {
      PARLIX_LOG_WARN(kLogTarget, "hotkey: keyboard tap stopped: {}", ran.error());
      // Only the newest thread may clear the flags, as a replacement or a shutdown sets them for
      // itself.
      if (TAP_GENERATION.load() == generation) {
        TAP_ALIVE = false;
        TAP_FILTERING = false;
      }
      break;
    }
  }

  // From here on wake_tap() finds no tap; the lock is released before the tap itself is destroyed.
  std::lock_guard lock(current_tap_mutex());
  if (current_tap() == tap.get()) {
    current_tap() = nullptr;
  }
}

// Called with TAP_START_LOCK held.
void stop_tap_thread(Starter& s) {
  if (s.thread.joinable()) {
    s.thread.request_stop();
    s.thread.join();
  }
}

bool tap_is_good_enough() {
  // A listen-only tap is enough while Accessibility is missing. Once that is granted this turns
  // false, and the next registration replaces the tap.
  return TAP_ALIVE.load() && (TAP_FILTERING.load() || !kb::backend()->accessibility_trusted());
}

}  // namespace

void register_modifier(std::uint16_t keycode, AppHandle app, Callback callback) {
  PARLIX_LOG_DEBUG(kLogTarget, "hotkey::register: keycode={}", keycode);
  // A failed start is only logged. The entry is stored anyway and takes effect when a later call
  // manages to start the tap.
  if (auto started = ensure_thread_started(); !started) {
    PARLIX_LOG_ERROR(kLogTarget, "hotkey::register: {}", started.error());
  }
  std::lock_guard lock(state_mutex());
  state().modifiers.insert_or_assign(keycode, Entry{app, std::move(callback), false, false, true});
}

void unregister(std::uint16_t keycode) {
  PARLIX_LOG_DEBUG(kLogTarget, "hotkey::unregister: keycode={}", keycode);
  std::lock_guard lock(state_mutex());
  state().modifiers.erase(keycode);
}

void register_chord(std::string id, ModifierChord chord, AppHandle app, Callback callback) {
  PARLIX_LOG_DEBUG(kLogTarget, "hotkey::register_chord: id={} keycode={}", id, chord.key);
  if (auto started = ensure_thread_started(); !started) {
    PARLIX_LOG_ERROR(kLogTarget, "hotkey::register_chord: {}", started.error());
  }
  {
    std::lock_guard lock(state_mutex());
    auto& tap_state = state();
    // try_emplace leaves an existing entry alone, so a modifier-only hotkey on the same key keeps
    // its callback and its current state.
    for (const auto side : chord.side_keys) {
      // A tracking entry: only its state matters, so it has no callback to fire.
      tap_state.modifiers.try_emplace(side, Entry{app, nullptr, false, false, false});
    }
    tap_state.chords.insert_or_assign(std::move(id),
                                      ChordEntry{std::move(chord), app, std::move(callback)});
  }
  // Set after the chord is stored and before the wake, so the woken loop sees the flag and reads
  // the new chord.
  GRABS_DIRTY = true;
  wake_tap();
}

void unregister_chord(std::string_view id) {
  {
    std::lock_guard lock(state_mutex());
    auto& chords = state().chords;
    if (const auto it = chords.find(id); it != chords.end()) {
      chords.erase(it);
    }
  }
  GRABS_DIRTY = true;
  wake_tap();
}

void register_escape(AppHandle app, Callback callback) {
  if (auto started = ensure_thread_started(); !started) {
    PARLIX_LOG_ERROR(kLogTarget, "hotkey::register_escape: {}", started.error());
  }
  std::lock_guard lock(state_mutex());
  // An empty callback switches the Escape hotkey off, since handle() tests it before queueing a
  // job.
  state().escape = std::move(callback);
  state().app = app;
}

void pause() {
  std::lock_guard lock(state_mutex());
  state().paused = true;
}

void resume() {
  std::lock_guard lock(state_mutex());
  state().paused = false;
}

std::expected<void, std::string> ensure_thread_started() {
  if (tap_is_good_enough()) {
    return {};
  }
  auto& s = starter();
  std::lock_guard lock(s.mutex);
  // Checked again because another thread may have started a suitable tap while this one waited for
  // the lock.
  if (tap_is_good_enough()) {
    return {};
  }
  // fetch_add returns the old value, so the first start gets generation 1. From this moment the
  // previous tap's handler lets events pass untouched.
  const std::uint64_t generation = TAP_GENERATION.fetch_add(1) + 1;
  TAP_ALIVE = false;
  // The old tap must let go of its grabs before the new one takes them.
  stop_tap_thread(s);

  auto [report, started] = runtime::oneshot<std::expected<void, std::string>>();
  try {
    s.thread = runtime::spawn_thread(
        "hotkey-modifier-tap",
        [generation, report = std::move(report)](std::stop_token stop) mutable {
          run_tap_thread(generation, std::move(report), std::move(stop));
        });
  } catch (const std::system_error& e) {
    return std::unexpected(
        fmt::format("не удалось запустить hotkey-modifier-tap поток: {}", e.what()));
  }
  // The start lock is held during this wait, so other callers that need a start queue up behind
  // it. On a timeout the thread is not stopped and may still come alive later.
  auto outcome = started.recv(std::stop_token{}, std::chrono::seconds(5));
  if (!outcome) {
    return std::unexpected(std::string(kNoReport));
  }
  return std::move(*outcome);
}

bool request_input_monitoring_permission() {
  if (kb::backend()->input_monitoring_granted()) {
    return true;
  }
  // X11 has nothing to ask: the display either lets the keyboard be watched or not.
  PARLIX_LOG_DEBUG(kLogTarget, "input monitoring request: iohid_granted={} cg_granted={}", false,
                   false);
  return false;
}

bool tap_alive() { return TAP_ALIVE.load(); }

bool tap_filtering() { return TAP_FILTERING.load(); }

void shutdown() {
  {
    auto& s = starter();
    std::lock_guard lock(s.mutex);
    // Raised before the join, so events that arrive in the meantime no longer fire anything. The
    // tap goes first because its events feed the callback queue.
    TAP_GENERATION.fetch_add(1);
    TAP_ALIVE = false;
    TAP_FILTERING = false;
    stop_tap_thread(s);
  }
  std::jthread callbacks;
  {
    auto& w = worker();
    std::lock_guard lock(w.mutex);
    // The queue closes with its last sender; the thread runs what is queued, then ends.
    w.sender.reset();
    w.started = false;
    // Moved out so that the join below happens without the worker's mutex; a dispatch() elsewhere
    // then need not wait for the queued callbacks to finish.
    callbacks = std::move(w.thread);
  }
  if (callbacks.joinable()) {
    callbacks.join();
  }
}

TapDecision handle(kb::EventType type, std::uint16_t keycode, std::uint64_t flags, bool autorepeat,
                   const KeyHeld& held) {
  TapDecision decision;
  std::vector<TapJob> jobs;
  {
    std::lock_guard lock(state_mutex());
    auto& s = state();
    std::vector<std::string> fired;
    switch (type) {
      case kb::EventType::FlagsChanged: {
        if (s.paused) {
          break;
        }
        const auto it = s.modifiers.find(keycode);
        if (it == s.modifiers.end() || !kb::is_modifier_key(keycode) ||
            keycode == kb::kKeyCapsLock) {
          break;
        }
        Entry& entry = it->second;
        // The event does not say whether the key went down or up, so this is read from the key's
        // own flag bits: set means down, clear means up.
        if ((flags & modifier_flags(keycode)) != 0) {
          // A fresh press starts uninterrupted, while a second down report for a key already down
          // keeps the mark it has.
          entry.interrupted = entry.down && entry.interrupted;
          entry.down = true;
        } else if (entry.down) {
          const bool fires = !entry.interrupted;
          entry.down = false;
          entry.interrupted = false;
          if (fires && entry.callback) {
            jobs.push_back({entry.callback, entry.app});
          }
        } else {
          entry.interrupted = false;
        }
        // False for a chord's tracking entry, so the application still sees that modifier change.
        decision.consume = entry.swallow;
        break;
      }
      case kb::EventType::KeyDown: {
        // Handled ahead of the pause check. consume stays false, so Escape also reaches the
        // application, and the router never sees its press.
        if (keycode == kb::kKeyEscape) {
          if (s.escape && s.app) {
            jobs.push_back({s.escape, *s.app});
          }
          break;
        }
        if (s.paused) {
          break;
        }
        // Holding right Command and pressing K marks the Command entry, so letting go of Command
        // fires nothing. Repeats are left out because a key that was already down before the
        // modifier is not a new press.
        if (!autorepeat) {
          for (auto& [code, entry] : s.modifiers) {
            if (entry.down) {
              entry.interrupted = true;
            }
          }
        }
        auto outcome = s.router.key_down(keycode, flags, autorepeat, s.chords, s.modifiers, held);
        fired = std::move(outcome.jobs);
        decision.consume = outcome.consume;
        break;
      }
      case kb::EventType::KeyUp: {
        // Also while paused, so that no key stays swallowed across a pause.
        auto outcome = s.router.key_up(keycode, s.chords, s.modifiers);
        if (!s.paused) {
          fired = std::move(outcome.jobs);
          // The optional keeps "no replay" apart from a replay with flags 0, as for a plain A
          // pressed and released alone.
          if (outcome.replay) {
            decision.replay_flags = outcome.replay_flags;
          }
        }
        decision.consume = outcome.consume;
        break;
      }
    }
    // Several matches are not an error: all of them fire, and the log line records which.
    if (fired.size() > 1) {
      PARLIX_LOG_INFO(kLogTarget, "hotkey chord ambiguity: fires {} entries: {}", fired.size(),
                      debug_list(fired));
    }
    // The jobs share ownership of their callbacks, so a hotkey unregistered right after the lock
    // is released can still run.
    auto chord_fired = chord_jobs(s.chords, fired);
    jobs.insert(jobs.end(), chord_fired.begin(), chord_fired.end());
  }
  // Must stay outside the state lock. A job may run on this very thread, and a callback that
  // registers a hotkey would then lock the same non-recursive mutex twice.
  dispatch(std::move(jobs));
  return decision;
}

void dispatch(std::vector<TapJob> jobs) {
  for (auto& job : jobs) {
    bool sent = false;
    {
      auto& w = worker();
      std::lock_guard lock(w.mutex);
      // After a shutdown the worker is started again here, by the first job that needs it.
      if (!w.started) {
        start_worker(w);
      }
      if (w.sender) {
        sent = w.sender->send(job);
      }
    }
    if (!sent) {
      // Run after the worker's mutex is released, so a callback that itself leads to dispatch()
      // does not block on it.
      run_job(job);
    }
  }
}

std::vector<TapJob> chord_jobs(const ChordEntries& chords, const std::vector<std::string>& ids) {
  std::vector<TapJob> jobs;
  for (const auto& id : ids) {
    // An id without an entry is skipped. A null callback is still queued, and TapJob::run ignores
    // it.
    if (const auto it = chords.find(id); it != chords.end()) {
      jobs.push_back({it->second.callback, it->second.app});
    }
  }
  return jobs;
}

std::vector<kb::Grab> chord_grabs(const ChordEntries& chords) {
  // The set merges equal requests: A+B and A+K together need just one grab of A, with nullopt
  // standing for any modifiers.
  std::set<std::pair<std::uint16_t, std::optional<std::uint64_t>>> wanted;
  for (const auto& [id, entry] : chords) {
    const auto& chord = entry.chord;
    if (chord.held_key) {
      // A held key is swallowed whatever the modifiers; the chord's main key then arrives
      // through the held key's grab.
      wanted.emplace(*chord.held_key, std::nullopt);
    } else if ((chord.flags & kb::kFlagFn) == 0) {
      // X11 has no Fn modifier, so an Fn chord never fires and its key is left alone.
      wanted.emplace(chord.key, chord.flags & kb::kStandardFlagMask);
    }
  }
  std::vector<kb::Grab> grabs;
  for (const auto& [keycode, flags] : wanted) {
    grabs.push_back({keycode, flags});
  }
  return grabs;
}

void reset_state_for_tests() {
  {
    std::lock_guard lock(state_mutex());
    // Replacing the whole state also drops the router's pending and swallowed keys. The dirty flag
    // and the wake below make a running tap give up the old chords' grabs.
    state() = TapState{};
  }
  GRABS_DIRTY = true;
  wake_tap();
}

}  // namespace parlix::hotkey::macos_tap
