// The ducking against a private PulseAudio daemon: its null sink stands for the speakers, a pipe
// source for the microphone. The volumes are set and read with pactl, independently of the
// code under test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/system_volume/os_volume.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_session.hpp"
#include "support/temp_dir.hpp"
#include "system_audio/system_audio.hpp"
#include "system_audio/testing.hpp"

// Takes a real sink or source through set, duck or boost, read back and restore, with time
// supplied by a fake clock where the retry task matters. In most tests a duck state is built on
// the operating system's volume layer, a guard is started and destroyed, and the volume is read
// after each step. The retry tests hold the task inside its sleep, change the sink in that gap,
// then let the task go on. The last test runs this same binary again as a child, kills it while
// ducked, and restores in the parent from the file the child left.
extern char** environ;

namespace parlix::system_audio {
namespace system_audio_pulse_test {

using namespace std::chrono_literals;
using parlix::testing::eventually;
using parlix::testing::LogCapture;
using parlix::testing::PulseSession;
using parlix::testing::TempDir;
using testing::FakeClock;

constexpr const char* kSpeakers = "parlix_speakers";
// Carries the persist file's path from the parent test to the child process; without it the child
// test skips itself.
constexpr const char* kChildFileVariable = "PARLIX_DUCK_CHILD_FILE";

// Empty both when pactl fails and when its output cannot be parsed, so a comparison with a number
// fails in either case.
std::optional<std::uint8_t> sink_volume(const PulseSession& pulse, std::string_view sink) {
  std::string out;
  if (pulse.pactl({"get-sink-volume", std::string(sink)}, &out) != 0) return std::nullopt;
  auto v = platform::system_volume::pactl::parse_volume(out);
  return v ? std::optional<std::uint8_t>(*v) : std::nullopt;
}

bool set_sink(const PulseSession& pulse, std::string_view sink, int per_cent) {
  return pulse.pactl({"set-sink-volume", std::string(sink), std::to_string(per_cent) + "%"}) == 0;
}

// Loads a null sink; its module index, for unloading it again.
std::optional<std::string> load_sink(const PulseSession& pulse, std::string_view name) {
  std::string out;
  if (pulse.pactl({"load-module", "module-null-sink", "sink_name=" + std::string(name)}, &out) !=
      0) {
    return std::nullopt;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // The newline pactl prints is stripped by now, so the text can go back unchanged as the argument
  // of unload-module.
  return out;
}

// The server's index of a sink.
std::uint32_t sink_index(std::string_view name) {
  // The sink's name is what the volume layer reports as uid, while the index is what it reports as
  // device_id and what the log lines show.
  auto outputs = platform::system_volume::pulse::output_volumes();
  EXPECT_TRUE(outputs.has_value()) << outputs.error();
  for (const auto& o : outputs.value_or(std::vector<OutputVolume>{})) {
    if (o.uid == name) return o.device_id;
  }
  // This failure does not end the test; the value returned next merely gives the caller something
  // to go on with.
  ADD_FAILURE() << "no sink " << name;
  return kSystemOutputDevice;
}

// The duck state on the real volume layer; time from `clock`.
class PulseDucking : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    ASSERT_TRUE(set_sink(pulse, kSpeakers, 80));
  }

  // A holder made by a second call starts with fresh state but shares the persist file, which is
  // how a test can play the next start of the program.
  SharedDuckState make_holder(std::shared_ptr<FakeClock> with_clock) {
    return make_shared_duck_state(
        testing::environment_with(std::make_shared<platform::system_volume::OsSystemVolume>(),
                                  std::make_shared<platform::system_volume::OsSystemInput>(),
                                  std::move(with_clock), dir / "system-audio-duck.json"));
  }

  // Returns null after recording a failure, so a later reset() on the result is harmless. The
  // guard keeps what it needs to restore; destroying it is what releases the claim.
  std::unique_ptr<DuckGuard> start(const SharedDuckState& holder, DuckMode mode,
                                   DuckLevel level = DuckLevel::Medium,
                                   DuckOwner owner = DuckOwner::Recording,
                                   runtime::Runtime* runtime = nullptr) {
    auto guard = start_duck_guard_with(holder, runtime, mode, level, owner, std::nullopt);
    EXPECT_TRUE(guard.has_value()) << guard.error();
    return guard ? std::move(*guard) : nullptr;
  }

  // These members outlive the locals of a test body, so a guard still alive when a test ends is
  // released while the session and the directory exist.
  LogCapture logs{"parlix_lib::system_audio"};
  PulseSession pulse;
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(PulseDucking, ANullSinkAt80IsLoweredByTheLevelOrMutedAndComesBackAt80) {
  struct Case {
    DuckMode mode;
    DuckLevel level;
    std::uint8_t ducked;
  };
  // One holder serves all four rounds, so a round that left an owner or a pending restore behind
  // would spoil the next one.
  auto holder = make_holder(clock);
  for (const auto& c :
       {Case{DuckMode::Duck, DuckLevel::Medium, 20}, Case{DuckMode::Duck, DuckLevel::Light, 40},
        Case{DuckMode::Duck, DuckLevel::Strong, 9}, Case{DuckMode::Mute, DuckLevel::Medium, 0}}) {
    auto guard = start(holder, c.mode, c.level);
    EXPECT_EQ(sink_volume(pulse, kSpeakers), c.ducked) << settings::log_text(c.level);
    // Releasing the last guard restores synchronously: the next line reads 80 with no waiting.
    guard.reset();
    EXPECT_EQ(sink_volume(pulse, kSpeakers), 80);
  }
  // Strong takes 80 down to 9, because the share is rounded down. The readback must report that
  // same 9, so the percentage survives the server's own volume scale.
  EXPECT_EQ(logs.count("system audio readback mismatch"), 0U);
  EXPECT_TRUE(logs.has(fmt::format(
      "system audio immediate readback: phase=duck device={} requested=9 actual=Some(9)",
      sink_index(kSpeakers))));
}

TEST_F(PulseDucking, ASinkAtZeroIsLeftAlone) {
  ASSERT_TRUE(set_sink(pulse, kSpeakers, 0));
  auto holder = make_holder(clock);
  auto guard = start(holder, DuckMode::Mute);
  guard.reset();
  EXPECT_EQ(sink_volume(pulse, kSpeakers), 0);
  // The volume alone could not show this, as writing 0 over 0 looks the same; the missing log line
  // proves that no write was made.
  EXPECT_EQ(logs.count("system audio write:"), 0U);
}

TEST_F(PulseDucking, TwoGuardsRestoreOnlyWhenBothAreGone) {
  auto holder = make_holder(clock);
  auto recording = start(holder, DuckMode::Duck);
  // Strong on its own would give 9. The sink stays at 20 because the second claim joins the duck
  // in force instead of lowering the sink again.
  auto check = start(holder, DuckMode::Duck, DuckLevel::Strong, DuckOwner::MicCheck);
  EXPECT_EQ(sink_volume(pulse, kSpeakers), 20);
  recording.reset();
  EXPECT_EQ(sink_volume(pulse, kSpeakers), 20);
  check.reset();
  EXPECT_EQ(sink_volume(pulse, kSpeakers), 80);
}

TEST_F(PulseDucking, ASinkPutBackToTheDuckedValueWithinThreeSecondsIsRestoredAgain) {
  // With a gated clock the retry task stays in its sleep until release(), which lets the test
  // change the sink at a known point.
  auto gated = std::make_shared<FakeClock>(true);
  auto holder = make_holder(gated);
  runtime::Runtime runtime;
  // The runtime is declared before the guard and so outlives it; the guard's release needs it to
  // start the retry task.
  auto guard = start(holder, DuckMode::Duck, DuckLevel::Medium, DuckOwner::Recording, &runtime);
  guard.reset();
  ASSERT_EQ(sink_volume(pulse, kSpeakers), 80);
  // Waiting for the first sleep makes sure the task exists and has not checked yet, so the change
  // below falls between the restore and the first check.
  ASSERT_TRUE(gated->wait_for_sleeps(1));

  // Another program sets the old ducked volume again, before the first check at 0.5 s.
  ASSERT_TRUE(set_sink(pulse, kSpeakers, 20));
  gated->release();
  // The attempt is over once the task sleeps again.
  ASSERT_TRUE(gated->wait_for_sleeps(2));
  EXPECT_EQ(sink_volume(pulse, kSpeakers), 80);
  EXPECT_TRUE(
      logs.has(fmt::format("system audio reverted after restore: device={} actual=20 expected=80",
                           sink_index(kSpeakers))));
  // More releases than the schedule has sleeps left, so the task runs on until its watch window
  // closes.
  gated->release(10);
  EXPECT_TRUE(
      eventually([&] { return logs.has("system audio verify window closed: reapplied=1"); }));
}

TEST_F(PulseDucking, ASinkRemovedAndAddedAgainIsRestoredUnderItsNewIndex) {
  auto module = load_sink(pulse, "parlix_headset");
  ASSERT_TRUE(module.has_value());
  ASSERT_TRUE(set_sink(pulse, "parlix_headset", 80));
  auto gated = std::make_shared<FakeClock>(true);
  auto holder = make_holder(gated);
  runtime::Runtime runtime;
  auto guard = start(holder, DuckMode::Duck, DuckLevel::Medium, DuckOwner::Recording, &runtime);
  // The headset was lowered from 80 to 20 as well, so two outputs are waiting to be restored from
  // here on.
  ASSERT_EQ(sink_volume(pulse, "parlix_headset"), 20);

  // Unplugged while the recording runs.
  ASSERT_EQ(pulse.pactl({"unload-module", *module}), 0);
  // The restore goes on past the missing headset: the speakers come back at once, and the headset
  // stays pending for the retry task.
  guard.reset();
  EXPECT_EQ(sink_volume(pulse, kSpeakers), 80);
  EXPECT_TRUE(logs.has("system audio restore: output restore failed for device "));
  ASSERT_TRUE(gated->wait_for_sleeps(1));

  // Plugged in again: a new index, the same name, the volume it had when it went.
  ASSERT_TRUE(load_sink(pulse, "parlix_headset").has_value());
  // 20 is the ducked value. With another volume the retry would take it for a manual change and
  // keep it.
  ASSERT_TRUE(set_sink(pulse, "parlix_headset", 20));
  // Read after the reload, since the log line checked below must name the new index and not the
  // one the duck recorded.
  const std::uint32_t index = sink_index("parlix_headset");
  gated->release();
  ASSERT_TRUE(gated->wait_for_sleeps(2));
  EXPECT_EQ(sink_volume(pulse, "parlix_headset"), 80);
  EXPECT_TRUE(logs.has(
      fmt::format("system audio write: phase=restore-retry device={} requested=80", index)));
  // Lets the remaining sleeps through, so that the task is not left held at the gate when the
  // runtime is destroyed.
  gated->release(10);
}

TEST_F(PulseDucking, TheBoostRaisesTheMicrophoneAndPutsItBack) {
  ASSERT_EQ(pulse.pactl({"set-source-volume", "parlix_mic", "40%"}), 0);
  DuckEnvironment env = os_environment();
  // Replaced before the state is built, so the test writes into its own directory and not to the
  // path of the real environment.
  env.persist_file = dir / "system-audio-duck.json";
  auto holder = make_shared_duck_state(std::move(env));
  // With the mode off, the microphone alone is reason enough for a guard. It is named by its
  // description here, while pactl addresses it by source name.
  auto guard = start_duck_guard_with(holder, nullptr, DuckMode::Off, DuckLevel::Medium,
                                     DuckOwner::MicCheck, "Parlix Test Microphone");
  ASSERT_TRUE(guard.has_value()) << guard.error();
  std::string out;
  pulse.pactl({"get-source-volume", "parlix_mic"}, &out);
  // The spaces around the number matter in these two checks: without the leading one, 140% would
  // also pass for 40%.
  EXPECT_THAT(out, ::testing::HasSubstr(" 100% ")) << out;
  // Resets the guard held inside the result, which releases the microphone; the result itself
  // stays.
  guard->reset();
  pulse.pactl({"get-source-volume", "parlix_mic"}, &out);
  EXPECT_THAT(out, ::testing::HasSubstr(" 40% ")) << out;
  EXPECT_EQ(sink_volume(pulse, kSpeakers), 80);
}

// ---- A process killed while ducked --------------------------------------------------------

// Run by the test below as a child process of its own: ducks, says so, and waits to be killed.
TEST(SystemAudioDuckChild, DISABLED_DucksAndWaitsToBeKilled) {
  const char* file = std::getenv(kChildFileVariable);
  if (file == nullptr) GTEST_SKIP() << "only run as the child of the killed-process test";
  // A parent that dies without killing us (a crash) takes us along.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  DuckEnvironment env = os_environment();
  env.persist_file = file;
  auto holder = make_shared_duck_state(std::move(env));
  auto guard = start_duck_guard_with(holder, nullptr, DuckMode::Duck, DuckLevel::Medium,
                                     DuckOwner::Recording, std::nullopt);
  ASSERT_TRUE(guard.has_value()) << guard.error();
  // The leading newline puts the word on a line of its own whatever the test framework printed
  // before it; the parent searches for it between two newlines.
  std::printf("\nducked\n");
  // Standard output is a pipe here and therefore block buffered. Without the flush the parent
  // would not see the line while this process sleeps.
  std::fflush(stdout);
  // The guard must stay alive while waiting, because leaving this scope would restore the volume
  // and remove what the parent wants to examine.
  std::this_thread::sleep_for(60s);
}

// The child's process, killed and reaped when it goes out of scope.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int fds[2];
    // An early return leaves pid_ at -1, which running() reports as not started. Both pipe ends
    // are close-on-exec; only the copy made for standard output survives in the child.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    out_ = fds[0];
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    // Pointers are taken once the list is complete, as a later insertion could move the strings
    // and leave them dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // posix_spawn does not search PATH, so the first argument has to be a usable path to the
    // program.
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    // The parent's write end is closed after the spawn; while it stayed open, read() would never
    // report end of file when the child ends.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~Child() {
    kill();
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0; }

  // Reads the child's output until it holds `line` (true) or the child ends or time runs out.
  bool wait_for_line(std::string_view line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The search covers the whole collected output, so a line that arrives split over two reads is
    // still found.
    while (output_.find("\n" + std::string(line) + "\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides whether
      // to go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& output() const { return output_; }

  // SIGKILL, then reap: true when the signal is what ended it.
  bool kill() {
    // Makes a second call harmless, including the destructor's. It also keeps -1 away from the
    // system call, where it would address every process the user may signal.
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
    // A child that had already exited by itself gives false here, even though the signal was sent.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST_F(PulseDucking, AKilledProcessesDuckedVolumeIsRestoredAtTheNextStart) {
  const auto file = dir / "system-audio-duck.json";
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // The filter picks the one child test, and the extra flag is needed because its name begins with
  // DISABLED_.
  Child child({self.string(), "--gtest_also_run_disabled_tests",
               "--gtest_filter=SystemAudioDuckChild.DISABLED_DucksAndWaitsToBeKilled"},
              {std::string(kChildFileVariable) + "=" + file.string()});
  ASSERT_TRUE(child.running());
  ASSERT_TRUE(child.wait_for_line("ducked", 60s)) << child.output();
  ASSERT_EQ(sink_volume(pulse, kSpeakers), 20);
  // The file is the only record of the 80 that outlives the child.
  ASSERT_TRUE(std::filesystem::exists(file));
  // True means that SIGKILL ended it, so no destructor had a chance to restore the sink.
  ASSERT_TRUE(child.kill());

  // Nobody restored it: the process is gone.
  EXPECT_EQ(sink_volume(pulse, kSpeakers), 20);
  // A fresh state on the same file plays the next start of the program: it knows nothing of the
  // duck but what is saved there.
  auto holder = make_holder(clock);
  restore_persisted_with(holder, nullptr);
  EXPECT_EQ(sink_volume(pulse, kSpeakers), 80);
  // Removed after the restore; otherwise a later start would read the same duck again.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(logs.has(fmt::format(
      "system audio restore after restart: outputs=[DuckedOutput {{ original: OutputVolume {{ "
      "device_id: {}, volume: 80, uid: Some(\"parlix_speakers\") }}, applied: 20 }}]",
      sink_index(kSpeakers))));
}

}  // namespace system_audio_pulse_test
}  // namespace parlix::system_audio
