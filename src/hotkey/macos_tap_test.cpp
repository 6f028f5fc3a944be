/*
 * Drives the hotkey tap through a scripted keyboard and checks which events it swallows, passes or
 * posts again, and which callbacks run. The fixture's tests register hotkeys, send events one at a
 * time and compare the verdicts that send() reads back. Callbacks run on another thread, so their
 * effects are awaited with wait_fired() or flushed with settle(), and the counters they write are
 * shared under one mutex. Tap entries live outside the fixture, so the state is reset around each
 * of its tests, and the tap is shut down before its backend is removed.
 */
#include "hotkey/macos_tap.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/keyboard/scripted_backend.hpp"
#include "support/eventually.hpp"
#include "support/threads.hpp"

namespace parlix::hotkey::macos_tap {
namespace macos_tap_test {

namespace kb = platform::keyboard;
using namespace std::chrono_literals;
using kb::EventType;

constexpr std::uint16_t kA = 0, kB = 11, kK = 40;
// The Command kind bit plus the bit of one physical key: 0x10 for the right key, 0x8 for the left.
// With both held the flags are kFlagCommand | 0x18.
constexpr std::uint64_t kRightCmd = kb::kFlagCommand | 0x10;
constexpr std::uint64_t kLeftCmd = kb::kFlagCommand | 0x8;

using parlix::testing::has_thread;

using parlix::testing::eventually;

// Names the calling thread, so it has to be called inside a callback to tell where that callback
// ran. The zeroed buffer is a valid empty string even if nothing is written to it.
std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The tap on a scripted keyboard, with callbacks that count their calls.
class Tap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend goes in before a test registers anything, so that the tap it starts is created
    // on the scripted keyboard.
    kb::install_backend(keyboard_);
    reset_state_for_tests();
  }

  void TearDown() override {
    // The threads must stop first: the callbacks hold a plain pointer to this fixture and would
    // touch it after its end. Entries survive a shutdown, hence the reset that follows.
    shutdown();
    reset_state_for_tests();
    kb::install_backend(nullptr);
  }

  // The callback captures the fixture and its own copy of the name. It records the count, the
  // order and the thread under the mutex, then wakes wait_fired().
  Callback counter(std::string name) {
    return std::make_shared<const std::function<void(AppHandle)>>([this, name](AppHandle) {
      std::lock_guard lock(mutex_);
      ++fired_[name];
      order_.push_back(name);
      callback_thread_ = current_thread_name();
      changed_.notify_all();
    });
  }

  int fired(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Indexing inserts a zero, so a name that has not fired yet reads as 0.
    return fired_[name];
  }

  bool wait_fired(const std::string& name, int count) {
    std::unique_lock lock(mutex_);
    // The count is a total since the start of the test, not an increment, and a higher total also
    // succeeds. To prove an exact number, call settle() and compare fired().
    return changed_.wait_for(lock, 10s, [&] { return fired_[name] >= count; });
  }

  // Sends one event and returns what the tap did with it.
  kb::Verdict send(EventType type, std::uint16_t keycode, std::uint64_t flags = 0,
                   bool autorepeat = false) {
    // The scripted key state is brought in line before the event is pushed, so it already agrees
    // with the event when the tap decides it.
    if (type == EventType::KeyDown) {
      keyboard_->set_held(keycode, true);
    } else if (type == EventType::KeyUp) {
      keyboard_->set_held(keycode, false);
    }
    keyboard_->push({type, keycode, flags, autorepeat});
    // Answers are numbered over the whole test: the third send() waits for three answers and reads
    // answers[2]. An event pushed past this helper would shift that count. After a timeout the
    // default verdict is returned, which equals kPass, but the expectation above it has already
    // failed the test.
    const std::size_t count = ++sent_;
    EXPECT_TRUE(keyboard_->wait_for_answers(count, 10s));
    const auto answers = keyboard_->answers();
    return answers.size() >= count ? answers[count - 1].verdict : kb::Verdict{};
  }

  // The tap takes its grabs on its own thread after a registration woke it.
  bool grabs_become(const std::vector<kb::Grab>& expected) {
    // The whole list is compared, so an empty expectation means that no grab is left.
    return eventually([&] { return keyboard_->grabs() == expected; });
  }

  // The flags are the complete modifier state after the change; 0 means that no modifier is held
  // any more.
  kb::Verdict flags(std::uint16_t keycode, std::uint64_t flags) {
    return send(EventType::FlagsChanged, keycode, flags);
  }

  // Every event sent was decided and its jobs dispatched before send() returned; jobs
  // dispatched before a marker job have run once the marker ran.
  void settle() {
    auto marker = counter("marker");
    dispatch({TapJob{marker, nullptr}});
    // Marker counts add up, so the second settle() waits for 2. A failed ASSERT leaves this helper
    // but not the test that called it.
    ASSERT_TRUE(wait_fired("marker", ++markers_));
  }

  const kb::Verdict kPass{};
  // The event is withheld from the application and nothing is posted in its place; a set second
  // field holds the flags with which the key is posted again.
  const kb::Verdict kSwallow{true, std::nullopt};

  std::shared_ptr<kb::ScriptedBackend> keyboard_ = std::make_shared<kb::ScriptedBackend>();
  // Guards fired_, order_ and callback_thread_. The counters sent_ and markers_ belong to the test
  // thread and need no lock.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> fired_;
  // Names in the order their callbacks ran, markers included.
  std::vector<std::string> order_;
  std::string callback_thread_;
  std::size_t sent_ = 0;
  int markers_ = 0;
};

TEST_F(Tap, ModifierOnlyHotkeyFiresOnceOnReleaseOnTheCallbackThread) {
  register_modifier(54, nullptr, counter("recording"));
  EXPECT_TRUE(tap_alive());
  EXPECT_TRUE(tap_filtering());
  EXPECT_TRUE(has_thread("hotkey-modifier"));

  EXPECT_EQ(flags(54, kRightCmd), kSwallow);
  // Without this a count of 0 could merely mean that the callback had not run yet.
  settle();
  EXPECT_EQ(fired("recording"), 0);
  EXPECT_EQ(flags(54, 0), kSwallow);
  ASSERT_TRUE(wait_fired("recording", 1));
  // A second call still in the queue would run before the marker and show up in the exact count
  // below.
  settle();
  EXPECT_EQ(fired("recording"), 1);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(callback_thread_, "hotkey-callback");
}

TEST_F(Tap, AKeyPressedWhileTheModifierIsHeldCancelsItButModifiersDoNot) {
  register_modifier(54, nullptr, counter("recording"));

  // K goes down between press and release, so Command was part of a shortcut and its release must
  // not fire.
  flags(54, kRightCmd);
  EXPECT_EQ(send(EventType::KeyDown, kK, kRightCmd), kPass);
  send(EventType::KeyUp, kK, kRightCmd);
  flags(54, 0);
  settle();
  EXPECT_EQ(fired("recording"), 0);

  // Shift, an autorepeated K and Escape all arrive while Command is held, and none of them cancels
  // it: it takes a fresh press of an ordinary key.
  flags(54, kRightCmd);
  flags(56, kRightCmd | kb::kFlagShift | 0x2);
  send(EventType::KeyDown, kK, kRightCmd, /*autorepeat=*/true);
  send(EventType::KeyDown, kb::kKeyEscape, kRightCmd);
  flags(56, kRightCmd);
  flags(54, 0);
  EXPECT_TRUE(wait_fired("recording", 1));
}

TEST_F(Tap, BothCommandKeysHeldTheRightOneFiresOnlyOnceTheCommandBitClears) {
  register_modifier(54, nullptr, counter("recording"));
  flags(55, kLeftCmd);
  flags(54, kLeftCmd | 0x10);
  // The left key still sets the Command bit, so this release reads as a press.
  flags(54, kLeftCmd);
  // This clears the Command bit, but the event belongs to key 55, so the hotkey on 54 does not
  // fire.
  flags(55, 0);
  settle();
  EXPECT_EQ(fired("recording"), 0);
  // A plain press and release fires again, which shows that the mixed sequence left no stale state
  // behind.
  flags(54, kRightCmd);
  flags(54, 0);
  EXPECT_TRUE(wait_fired("recording", 1));
}

TEST_F(Tap, SideSpecificChordFiresAndSwallowsItsKeyButNotTheTrackedModifier) {
  // std::get throws if the spec was not parsed as a chord, so a wrong spec fails the test here.
  auto chord = std::get<ParsedHotkey::Chord>((*validate("RightCmd+K"))->value).chord;
  register_chord("recording:RightCmd+K", chord, nullptr, counter("chord"));
  // The grab carries the Command kind without its side, so the tap itself has to tell right from
  // left.
  EXPECT_TRUE(grabs_become({{kK, kb::kFlagCommand}}));

  EXPECT_EQ(flags(54, kRightCmd), kPass);
  EXPECT_EQ(send(EventType::KeyDown, kK, kRightCmd), kSwallow);
  // Repeats and the release are withheld like the press, so the application sees no part of K. The
  // exact count at the end also proves that the repeat did not fire the chord again.
  EXPECT_EQ(send(EventType::KeyDown, kK, kRightCmd, true), kSwallow);
  EXPECT_EQ(send(EventType::KeyUp, kK, kRightCmd), kSwallow);
  EXPECT_EQ(flags(54, 0), kPass);
  EXPECT_TRUE(wait_fired("chord", 1));

  // With the left Command key the chord does not match and K reaches the application.
  flags(55, kLeftCmd);
  EXPECT_EQ(send(EventType::KeyDown, kK, kLeftCmd), kPass);
  EXPECT_EQ(send(EventType::KeyUp, kK, kLeftCmd), kPass);
  flags(55, 0);
  settle();
  EXPECT_EQ(fired("chord"), 1);
}

TEST_F(Tap, HeldKeyAloneIsPostedAgainAtItsRelease) {
  auto chord = std::get<ParsedHotkey::Chord>((*validate("A+B"))->value).chord;
  register_chord("recording:A+B", chord, nullptr, counter("chord"));
  // The chord is grabbed by its first key, without a modifier mask.
  EXPECT_TRUE(grabs_become({{kA, std::nullopt}}));

  // A is withheld because B may follow. When it is released alone it is posted again with the
  // flags of its press: Shift here, although the release itself carries 0.
  EXPECT_EQ(send(EventType::KeyDown, kA, kb::kFlagShift), kSwallow);
  EXPECT_EQ(send(EventType::KeyUp, kA), (kb::Verdict{true, kb::kFlagShift}));

  // Once B completes the chord, A has been used up and its release posts nothing.
  EXPECT_EQ(send(EventType::KeyDown, kA), kSwallow);
  EXPECT_EQ(send(EventType::KeyDown, kB), kSwallow);
  EXPECT_EQ(send(EventType::KeyUp, kB), kSwallow);
  EXPECT_EQ(send(EventType::KeyUp, kA), kSwallow);
  EXPECT_TRUE(wait_fired("chord", 1));
}

TEST_F(Tap, PausedTapPassesHotkeysButEscapeFiresAndSwallowedKeysStaySwallowed) {
  register_modifier(54, nullptr, counter("recording"));
  register_chord("c", std::get<ParsedHotkey::Chord>((*validate("A+B"))->value).chord, nullptr,
                 counter("chord"));
  register_escape(nullptr, counter("escape"));

  // A is withheld before the pause, which leaves its release still to be handled during it.
  EXPECT_EQ(send(EventType::KeyDown, kA), kSwallow);
  pause();
  // Released during the pause: still swallowed, and not posted again.
  EXPECT_EQ(send(EventType::KeyUp, kA), kSwallow);
  EXPECT_EQ(flags(54, kRightCmd), kPass);
  EXPECT_EQ(flags(54, 0), kPass);
  EXPECT_EQ(send(EventType::KeyDown, kA), kPass);
  EXPECT_EQ(send(EventType::KeyDown, kB), kPass);
  send(EventType::KeyUp, kB);
  send(EventType::KeyUp, kA);
  // Escape is exempt from the pause: its callback runs and the key still reaches the application.
  EXPECT_EQ(send(EventType::KeyDown, kb::kKeyEscape), kPass);
  EXPECT_TRUE(wait_fired("escape", 1));
  settle();
  EXPECT_EQ(fired("recording"), 0);
  EXPECT_EQ(fired("chord"), 0);

  resume();
  flags(54, kRightCmd);
  flags(54, 0);
  EXPECT_TRUE(wait_fired("recording", 1));
  // After resume() A is withheld again as the possible start of A+B.
  EXPECT_EQ(send(EventType::KeyDown, kA), kSwallow);
}

TEST_F(Tap, EscapeFiresOnEveryPressIncludingRepeatsAndNeverInterrupts) {
  register_modifier(54, nullptr, counter("recording"));
  send(EventType::KeyDown, kb::kKeyEscape);  // nothing installed yet
  register_escape(nullptr, counter("escape"));
  // Command stays held across both Escapes and still fires at its release. The repeat counts as a
  // press, which makes the two calls expected below.
  flags(54, kRightCmd);
  EXPECT_EQ(send(EventType::KeyDown, kb::kKeyEscape, kRightCmd), kPass);
  EXPECT_EQ(send(EventType::KeyDown, kb::kKeyEscape, kRightCmd, true), kPass);
  send(EventType::KeyUp, kb::kKeyEscape, kRightCmd);
  flags(54, 0);
  EXPECT_TRUE(wait_fired("escape", 2));
  EXPECT_TRUE(wait_fired("recording", 1));
}

TEST_F(Tap, UnregisteringAModifierAlsoDropsAChordsTracking) {
  const auto chord = std::get<ParsedHotkey::Chord>((*validate("RightCmd+K"))->value).chord;
  register_chord("c", chord, nullptr, counter("first"));
  register_chord("c", chord, nullptr, counter("second"));  // replaces
  flags(54, kRightCmd);
  send(EventType::KeyDown, kK, kRightCmd);
  send(EventType::KeyUp, kK, kRightCmd);
  flags(54, 0);
  EXPECT_TRUE(wait_fired("second", 1));
  EXPECT_EQ(fired("first"), 0);

  // Chord "c" stays registered but relies on key 54 being tracked, so right Command+K now passes
  // to the application.
  unregister(54);
  flags(54, kRightCmd);
  EXPECT_EQ(send(EventType::KeyDown, kK, kRightCmd), kPass);
  send(EventType::KeyUp, kK, kRightCmd);
  flags(54, 0);

  unregister_chord("c");
  EXPECT_TRUE(grabs_become({}));
  settle();
  EXPECT_EQ(fired("second"), 1);
}

TEST_F(Tap, AmbiguousChordsAllFireInIdOrder) {
  const auto chord = std::get<ParsedHotkey::Chord>((*validate("IntlBackslash"))->value).chord;
  // Registered in reverse, so the expected order can come from the ids and not from the order of
  // registration.
  register_chord("b", chord, nullptr, counter("b"));
  register_chord("a", chord, nullptr, counter("a"));
  send(EventType::KeyDown, 10);
  // "b" is last in id order, so once it has run both names are in order_.
  ASSERT_TRUE(wait_fired("b", 1));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(order_, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Tap, ACallbackMayRegisterAndAFailingOneStopsNothing) {
  auto chord = std::get<ParsedHotkey::Chord>((*validate("IntlBackslash"))->value).chord;
  auto later = counter("later");
  register_chord("throws", chord, nullptr,
                 std::make_shared<const std::function<void(AppHandle)>>(
                     [](AppHandle) { throw std::runtime_error("callback failed"); }));
  // In id order "registers" runs before "throws". This callback calls back into the tap from the
  // callback thread, which must not block.
  register_chord("registers", chord, nullptr,
                 std::make_shared<const std::function<void(AppHandle)>>(
                     [later](AppHandle) { register_modifier(54, nullptr, later); }));
  send(EventType::KeyDown, 10);
  // The marker runs after the throwing job, so its arrival shows that the thread outlived the
  // exception. It also guarantees that key 54 is registered before the next event is sent.
  settle();
  flags(54, kRightCmd);
  flags(54, 0);
  EXPECT_TRUE(wait_fired("later", 1));
}

TEST_F(Tap, WithoutAccessibilityTheTapOnlyListensAndUpgradesOnceTrusted) {
  keyboard_->set_trusted(false);
  register_modifier(54, nullptr, counter("recording"));
  EXPECT_TRUE(tap_alive());
  EXPECT_FALSE(tap_filtering());
  register_chord("c", std::get<ParsedHotkey::Chord>((*validate("A+B"))->value).chord, nullptr,
                 counter("chord"));
  // The second registration reuses the listening tap instead of creating another.
  EXPECT_EQ(keyboard_->taps_created(), 1u);

  // A listening tap cannot withhold events, so the hotkey fires while both events pass.
  EXPECT_EQ(flags(54, kRightCmd), kPass);
  EXPECT_EQ(flags(54, 0), kPass);
  EXPECT_TRUE(wait_fired("recording", 1));
  EXPECT_EQ(send(EventType::KeyDown, kA), kPass);
  EXPECT_EQ(send(EventType::KeyUp, kA), kPass);  // nothing posted

  keyboard_->set_trusted(true);
  // This call notices the new trust and replaces the tap: two created in total, one still alive.
  ASSERT_TRUE(ensure_thread_started());
  EXPECT_TRUE(tap_filtering());
  EXPECT_EQ(keyboard_->taps_created(), 2u);
  EXPECT_EQ(keyboard_->taps_alive(), 1u);
  EXPECT_EQ(send(EventType::KeyDown, kA), kSwallow);
}

TEST_F(Tap, NoTapAtAllIsReportedAndTheEntryStaysForALaterStart) {
  // Both kinds have to fail, since a listening tap is enough to count as alive.
  keyboard_->fail_creation(kb::TapKind::Active, true);
  keyboard_->fail_creation(kb::TapKind::ListenOnly, true);
  EXPECT_EQ(ensure_thread_started().error(),
            "hotkey.input_monitoring_denied: перехват клавиатуры не создан. Проверьте, что "
            "сеанс X11 доступен (DISPLAY) и X-сервер поддерживает XInput 2.2.");
  register_modifier(54, nullptr, counter("recording"));
  EXPECT_FALSE(tap_alive());

  // The entry registered while no tap existed is still there, so a successful start is enough and
  // nothing is registered again.
  keyboard_->fail_creation(kb::TapKind::Active, false);
  ASSERT_TRUE(ensure_thread_started());
  flags(54, kRightCmd);
  flags(54, 0);
  EXPECT_TRUE(wait_fired("recording", 1));
}

TEST_F(Tap, ShutdownStopsBothThreadsAndARegistrationStartsThemAgain) {
  register_modifier(54, nullptr, counter("recording"));
  flags(54, kRightCmd);
  flags(54, 0);
  ASSERT_TRUE(wait_fired("recording", 1));
  ASSERT_TRUE(has_thread("hotkey-callback"));

  shutdown();
  EXPECT_FALSE(tap_alive());
  EXPECT_EQ(keyboard_->taps_alive(), 0u);
  // Polled, so a thread may stay listed for a moment after shutdown() returns.
  EXPECT_TRUE(eventually([] { return !has_thread("hotkey-modifier"); }));
  EXPECT_TRUE(eventually([] { return !has_thread("hotkey-callback"); }));

  // Any registration restarts the threads. The modifier entry outlived the shutdown, so its total
  // rises to 2 without being registered again.
  register_escape(nullptr, counter("escape"));
  EXPECT_TRUE(tap_alive());
  flags(54, kRightCmd);
  flags(54, 0);
  EXPECT_TRUE(wait_fired("recording", 2));
}

// Calls handle() directly, without the fixture, a backend or a thread. The reset comes first
// because entries left by another test would change the decision.
TEST(TapHandle, WithoutEntriesEveryEventPasses) {
  reset_state_for_tests();
  const KeyHeld held = [](std::uint16_t) { return false; };
  for (auto type : {EventType::FlagsChanged, EventType::KeyDown, EventType::KeyUp}) {
    EXPECT_EQ(handle(type, 54, kRightCmd, false, held), TapDecision{});
  }
}

}  // namespace macos_tap_test
}  // namespace parlix::hotkey::macos_tap
