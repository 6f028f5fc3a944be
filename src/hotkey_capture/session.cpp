/*
 * Runs at most one current hotkey capture on a thread of its own. start pauses the global hotkeys,
 * spawns the thread and waits until it reports whether its keyboard tap works; run then turns tap
 * events into capture inputs, emits the outcomes and finally resumes the hotkeys. The current
 * session is kept under one mutex and the thread objects under another, while a shared stop flag
 * tells a thread to end. stop only clears the session and raises that flag; shutdown also joins
 * the threads.
 */
#include "hotkey_capture/session.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "commands/dispatch.hpp"
#include "error.hpp"
#include "hotkey/hotkey.hpp"
#include "hotkey_capture/capture.hpp"
#include "hotkey_registry/pause.hpp"
#include "logging.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "platform/keyboard/keysyms.hpp"
#include "platform/shell/app.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread_name.hpp"

namespace parlix::hotkey_capture {
namespace {

namespace kb = platform::keyboard;
using namespace std::chrono_literals;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What stop and a finishing thread need to know of the current capture: the flag that ends it, and
// the id by which the thread recognises its own session.
struct Session {
  StopFlag stop;
  std::uint64_t id = 0;
};

// SESSION: the running capture. start holds it across its wait for the tap.
std::mutex& session_mutex() {
  // Allocated and not deleted, so that the mutex outlives static destruction and a capture thread
  // can still lock it late in the program's exit.
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::optional<Session>& session() {
  static auto* s = new std::optional<Session>();
  return *s;
}

// Counts up for each thread that start tries to launch, failed ones included, so a late thread
// cannot mistake a newer session for its own.
std::atomic<std::uint64_t> NEXT_SESSION{0};

// Capture threads, joined once they have ended (or by shutdown).
struct Threads {
  struct Thread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex;
  std::vector<Thread> threads;
};

Threads& threads() {
  static auto* t = new Threads();
  return *t;
}

void reap_finished() {
  // Declared outside the locked block: the jthread destructors join, and they run only after the
  // mutex has been released.
  std::vector<Threads::Thread> finished;
  {
    auto& t = threads();
    std::lock_guard lock(t.mutex);
    std::erase_if(t.threads, [&](Threads::Thread& thread) {
      // The thread sets done as its last step, after run has returned.
      if (!thread.done->load()) return false;
      finished.push_back(std::move(thread));
      return true;
    });
  }
  // Their bodies have returned: the joins are immediate.
}

void resume_hotkeys(shell::App& app) { hotkey_registry::resume_hotkeys_internal(app, app.state()); }

// Every key but the modifiers, so that nothing typed while capturing reaches the focused
// application: the named keys, and every X key that has no name of ours (the keyboard layer
// takes those only where the key really is unnamed).
std::vector<kb::Grab> every_key() {
  std::set<std::uint16_t> codes;
  for (const auto& entry : hotkey::KEY_TABLE) {
    codes.insert(entry.keycode);
  }
  for (const auto& entry : kb::keysym_table()) {
    // Modifier codes stay out of the grabs; the capture learns of them from flag changes.
    if (!kb::is_modifier_key(entry.keycode)) {
      codes.insert(entry.keycode);
    }
  }
  // X keycodes run from 8 to 255, and each is shifted by kUnmappedKeyBase, so that keycode 200
  // becomes kUnmappedKeyBase + 200. The set removes codes that both tables name.
  for (std::uint16_t x = 8; x <= 255; ++x) {
    codes.insert(static_cast<std::uint16_t>(kb::kUnmappedKeyBase + x));
  }
  std::vector<kb::Grab> grabs;
  for (const auto code : codes) {
    grabs.push_back({code, std::nullopt});
  }
  return grabs;
}

std::optional<CaptureInput> input_of(const kb::KeyEvent& event) {
  switch (event.type) {
    case kb::EventType::FlagsChanged:
      return FlagsChanged{event.keycode, event.flags};
    case kb::EventType::KeyDown:
      return KeyDown{event.keycode, event.flags, event.autorepeat};
    case kb::EventType::KeyUp:
      return KeyUp{event.keycode};
  }
  // Reached only by a value outside the three event types; the handler then ignores the event.
  return std::nullopt;
}

std::string_view type_name(kb::EventType type) {
  switch (type) {
    case kb::EventType::FlagsChanged:
      return "flags-changed";
    case kb::EventType::KeyDown:
      return "key-down";
    case kb::EventType::KeyUp:
      return "key-up";
  }
  return "?";
}

// Body of the capture thread. It must send exactly one report, since start blocks on it. A tap
// that fails and a capture that ends share the closing part below, which clears the session and
// resumes the hotkeys.
void run(shell::App& app, std::uint64_t id, const StopFlag& stop, bool allow_modifier_only,
         runtime::OneshotSender<bool> report, CaptureOptions options) {
  std::mutex capture_mutex;
  // The idle time counts from here, so the time spent creating the tap is part of it.
  Capture capture(allow_modifier_only, Capture::Clock::now());

  auto created = kb::backend()->create_tap(kb::TapKind::Active);
  if (!created) {
    PARLIX_LOG_WARN(kLogTarget, "hotkey capture: keyboard tap unavailable: {}", created.error());
    report.send(false);
  } else {
    std::unique_ptr<kb::EventTap> tap = std::move(*created);
    // The grabs are set before the report, so once start succeeds the keys are already being kept
    // from the focused application.
    tap->set_grabs(every_key());
    report.send(true);
    PARLIX_LOG_DEBUG(kLogTarget, "hotkey capture: listening (allow_modifier_only={})",
                     allow_modifier_only);

    const kb::EventTap::Handler handler = [&](const kb::KeyEvent& event) -> kb::Verdict {
      // Events that still arrive after the end was decided must not change the capture or emit
      // anything.
      if (stop->load()) {
        return {};
      }
      PARLIX_LOG_DEBUG(kLogTarget, "hotkey capture: {} keycode={} flags={:#x}",
                       type_name(event.type), event.keycode, event.flags);
      const auto input = input_of(event);
      if (!input) {
        return {};
      }
      std::optional<HotkeyCaptureEvent> outcome;
      {
        std::lock_guard lock(capture_mutex);
        // The lock covers only the state change; the event is emitted after it is released.
        outcome = capture.apply(*input, Capture::Clock::now());
      }
      if (outcome) {
        if (std::holds_alternative<HotkeyCaptureEvent::Captured>(outcome->value) ||
            std::holds_alternative<HotkeyCaptureEvent::Cancelled>(outcome->value)) {
          // Raised before the event goes out, which ends the loop and keeps cancel from adding a
          // second final event. A rejection or a pending label leaves the flag alone, and the
          // capture goes on.
          stop->store(true);
        }
        emit(app, *outcome);
      }
      // Key presses and releases are consumed, including the one that completes the capture;
      // modifier changes pass.
      return kb::Verdict{event.type != kb::EventType::FlagsChanged, std::nullopt};
    };

    const auto cancel = [&] {
      // The exchange lets only the first to end the capture speak: after stop or a captured
      // combination the flag is already true and no cancellation is emitted.
      if (!stop->exchange(true)) {
        emit(app, HotkeyCaptureEvent{HotkeyCaptureEvent::Cancelled{}});
      }
    };
    while (!stop->load()) {
      // Listening in slices of 200 ms gives the loop a chance to look at the stop flag and the
      // idle time even when no key is pressed.
      if (auto ran = tap->run_for(200ms, handler); !ran) {
        PARLIX_LOG_WARN(kLogTarget, "hotkey capture: keyboard tap stopped: {}", ran.error());
        cancel();
        break;
      }
      bool idle = false;
      {
        std::lock_guard lock(capture_mutex);
        idle = Capture::Clock::now() - capture.last_input() >= options.idle_limit;
      }
      if (idle) {
        cancel();
      }
    }
  }

  bool other_current = false;
  {
    std::lock_guard lock(session_mutex());
    auto& current = session();
    // start still holds this mutex while it stores the session, so even a capture that ends at
    // once finds its own id here. After stop the session is empty. If a newer one is current, say
    // id 1 while this thread is 0, the pause belongs to that one and this thread must not resume.
    if (current && current->id == id) {
      current.reset();
    } else if (current) {
      other_current = true;
    }
  }
  if (!other_current) {
    resume_hotkeys(app);
  }
}

}  // namespace

std::expected<void, std::string> start(shell::App& app, bool allow_modifier_only,
                                       CaptureOptions options) {
  reap_finished();
  std::lock_guard lock(session_mutex());
  if (session()) {
    return {};
  }
  // Checked before the pause, so that this error leaves nothing to undo.
  if (!kb::backend()->input_monitoring_granted()) {
    return std::unexpected(
        error::err_structured("hotkey.input_monitoring_required",
                              "Recording a hotkey requires Input Monitoring permission"));
  }
  if (auto paused = hotkey_registry::pause_hotkeys_internal(app, app.state()); !paused) {
    return std::unexpected(paused.error().display());
  }

  const std::uint64_t id = NEXT_SESSION.fetch_add(1);
  // Shared with the thread, which can outlive this call when the wait below times out.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [report, started] = runtime::oneshot<bool>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  bool spawned = false;
  try {
    std::jthread thread = runtime::spawn_thread(
        "hotkey-capture-tap",
        [&app, id, stop, allow_modifier_only, report = std::move(report), options, done]() mutable {
          run(app, id, stop, allow_modifier_only, std::move(report), options);
          done->store(true);
        });
    // The session mutex is held here while the threads mutex is taken. Code that needs both must
    // keep this order.
    auto& t = threads();
    std::lock_guard threads_lock(t.mutex);
    t.threads.push_back({std::move(thread), done});
    spawned = true;
  } catch (const std::system_error& e) {
    PARLIX_LOG_ERROR(kLogTarget, "hotkey capture: cannot start hotkey-capture-tap: {}", e.what());
  }

  if (spawned) {
    // An empty stop token never interrupts the wait, so it ends with a report or after
    // start_limit. A timeout and a report of false both fall through to the failure path.
    if (auto ok = started.recv(std::stop_token{}, options.start_limit); ok && *ok) {
      session() = Session{stop, id};
      return {};
    }
  }
  // After a timeout the thread may still get its tap; the raised flag makes it leave its loop
  // without an event.
  stop->store(true);
  resume_hotkeys(app);
  if (!kb::backend()->accessibility_trusted()) {
    return std::unexpected(error::err_structured(
        "hotkey.accessibility_required", "Recording a hotkey requires Accessibility permission"));
  }
  return std::unexpected(
      error::err_structured("hotkey.capture_failed", "Could not start recording the hotkey"));
}

void stop() {
  std::optional<Session> taken;
  {
    std::lock_guard lock(session_mutex());
    // Emptying the session makes running answer false at once, while the thread may need a little
    // longer to end and resume the hotkeys. The lock also makes stop wait for a start in progress.
    taken = std::exchange(session(), std::nullopt);
  }
  if (taken) {
    taken->stop->store(true);
  }
}

bool running() {
  std::lock_guard lock(session_mutex());
  return session().has_value();
}

void shutdown() {
  stop();
  std::vector<Threads::Thread> all;
  {
    auto& t = threads();
    std::lock_guard lock(t.mutex);
    // Moved out so that the joins happen without the mutex. stop has released the session mutex by
    // now as well, which each thread needs for its closing part.
    all = std::move(t.threads);
    t.threads.clear();
  }
  for (auto& thread : all) {
    // A thread that never got a session (its start failed) sees only its own stop flag.
    if (thread.thread.joinable()) thread.thread.join();
  }
}

void register_commands(commands::CommandTable& table) {
  namespace arg = commands::arg;
  // Async: the start waits for the tap, and the event loop must not.
  table.add_async(
      "start_hotkey_capture",
      [](shell::App& app, bool allow_modifier_only) { return start(app, allow_modifier_only); },
      arg::app(), arg::required<bool>("allowModifierOnly"));
  // Returns without waiting for the capture thread to end.
  table.add_sync("stop_hotkey_capture", [] { stop(); });
}

}  // namespace parlix::hotkey_capture
