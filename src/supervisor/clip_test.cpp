/*
 * Checks how audio clips travel between the supervisor and its worker through raw float files in a
 * private directory. The first tests call the directory, naming, writing, reading and removal
 * functions directly; those on the ClipWorker fixture run whole exchanges against a scripted or
 * real worker and look at what is left behind. All of them share the process environment, which
 * picks the directory, and one sequence counter for file names. Several tests expect that counter
 * to start at 0, so they hold only when each runs in a fresh process.
 */
#include "supervisor/clip.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging.hpp"
#include "parlix_test_paths.hpp"
#include "supervisor/supervisor.hpp"
#include "support/log_capture.hpp"
#include "support/speech_audio.hpp"
#include "support/temp_dir.hpp"

namespace parlix::supervisor {
namespace clip_test {

namespace fs = std::filesystem;
using parlix::testing::read_file;
using parlix::testing::TempDir;
using parlix::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Spells the expected file name independently of exchange_path and takes no number from the
// sequence. With pid 1234, sequence 1 and tag "out" it gives parlix-enhance-1234-1-out.f32.
std::string name_of(std::uint64_t seq, std::string_view tag) {
  return fmt::format("parlix-enhance-{}-{}-{}.f32", ::getpid(), seq, tag);
}

// Sorted, because directory iteration has no defined order. A directory that cannot be opened
// gives an empty list instead of an exception, so an empty result also covers a directory that was
// never made.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, set-id and sticky bits.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The environment the exchange directory is chosen from, for one test process.
void use_env(const char* name, const std::optional<std::string>& value) {
  // An empty optional unsets the variable, which differs from setting it to an empty string. A
  // failed ASSERT leaves this helper but not the calling test.
  if (value) {
    ASSERT_EQ(::setenv(name, value->c_str(), 1), 0);
  } else {
    ASSERT_EQ(::unsetenv(name), 0);
  }
}

// ---- Names and the directory ---------------------------------------------------------------

TEST(ClipExchange, NamesCarryThePidAndOneSequenceForTheProcess) {
  const fs::path dir = "/private/dir";
  // Both tags draw on the same counter, so one exchange takes two numbers: an even one for its
  // input and the following odd one for its output.
  EXPECT_EQ(exchange_path(dir, kClipInTag), dir / name_of(0, "in"));
  EXPECT_EQ(exchange_path(dir, kClipOutTag), dir / name_of(1, "out"));
  EXPECT_EQ(exchange_path(dir, kClipInTag), dir / name_of(2, "in"));
  EXPECT_EQ(exchange_path(dir, kClipOutTag), dir / name_of(3, "out"));
}

TEST(ClipExchange, TheDirectoryIsAPrivateOneOfTheUser) {
  TempDir tmp;
  // Just the runtime directory exists beforehand. The cache and home cases therefore also show
  // that missing parents are created.
  fs::create_directories(tmp / "run");
  struct Case {
    std::optional<std::string> runtime, cache, home;
    fs::path expected;
  };
  for (const auto& c : {
           Case{(tmp / "run").string(), (tmp / "c").string(), (tmp / "h").string(),
                tmp / "run" / "parlix"},
           Case{std::nullopt, (tmp / "c").string(), (tmp / "h").string(), tmp / "c" / "parlix"},
           Case{std::nullopt, std::nullopt, (tmp / "h").string(), tmp / "h" / ".cache" / "parlix"},
           // A relative or missing runtime directory does not count, nor a relative cache.
           Case{"run", "c", (tmp / "h").string(), tmp / "h" / ".cache" / "parlix"},
           Case{(tmp / "absent").string(), (tmp / "c").string(), std::nullopt,
                tmp / "c" / "parlix"},
       }) {
    // All three variables are set or unset in each round, so no value of an earlier case carries
    // over.
    use_env("XDG_RUNTIME_DIR", c.runtime);
    use_env("XDG_CACHE_HOME", c.cache);
    use_env("HOME", c.home);
    const auto dir = exchange_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, c.expected);
    // Checked through lstat, so this fails too when the directory was named but not created.
    EXPECT_EQ(mode_of(*dir), 0700u) << *dir;
  }
  // A missing runtime directory is passed over and must not be created on the way, unlike the
  // cache directory.
  EXPECT_FALSE(fs::exists(tmp / "absent"));

  // With none of the three variables there is no further fallback, and the caller gets an error.
  use_env("XDG_RUNTIME_DIR", std::nullopt);
  use_env("XDG_CACHE_HOME", std::nullopt);
  use_env("HOME", std::nullopt);
  EXPECT_FALSE(exchange_dir().has_value());
}

TEST(ClipExchange, ALooserModeIsTightened) {
  TempDir tmp;
  fs::create_directories(tmp / "parlix");
  // The mode is set explicitly because the umask would narrow what create_directories asks for.
  ASSERT_EQ(::chmod((tmp / "parlix").c_str(), 0777), 0);
  use_env("XDG_RUNTIME_DIR", tmp.path().string());
  ASSERT_TRUE(exchange_dir().has_value());
  EXPECT_EQ(mode_of(tmp / "parlix"), 0700u);
}

TEST(ClipExchange, ALinkAFileOrAForeignDirectoryIsRefused) {
  struct Case {
    std::string what;
    // Puts the unwanted object at the path where the exchange directory belongs.
    std::function<void(const fs::path&)> plant;
  };
  for (const auto& c : {
           Case{"link",
                [](const fs::path& p) {
                  fs::create_directories(p.parent_path() / "elsewhere");
                  fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
                }},
           Case{"file", [](const fs::path& p) { write_file(p, "x"); }},
           Case{"foreign",
                [](const fs::path& p) {
                  fs::create_directories(p);
                  // Tests run as root, which may hand the folder to another user.
                  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                }},
       }) {
    // A fresh directory for each case keeps the planted objects apart.
    TempDir tmp;
    c.plant(tmp / "parlix");
    use_env("XDG_RUNTIME_DIR", tmp.path().string());
    const auto dir = exchange_dir();
    EXPECT_FALSE(dir.has_value()) << c.what;
    // Shows for the link case that nothing was created in the link's target. In the other cases
    // "elsewhere" does not exist, which also lists as empty.
    EXPECT_EQ(entries(tmp / "elsewhere"), std::vector<std::string>()) << c.what;
  }
}

TEST(ClipExchange, FilesOfProcessesThatAreGoneAreSweptOnce) {
  TempDir tmp;
  fs::create_directories(tmp / "parlix");
  ASSERT_EQ(::chmod((tmp / "parlix").c_str(), 0700), 0);
  // A process id that is certainly gone: a child we reaped.
  const pid_t gone = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // An ended child keeps its process id until it is reaped, so without this wait the id would
  // still count as existing.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string stale = fmt::format("parlix-enhance-{}-4-out.f32", gone);
  // The parent of the test process is still running, so its id stands for a living owner whose
  // file must stay.
  const std::string living = fmt::format("parlix-enhance-{}-0-in.f32", ::getppid());
  for (const auto& name : {stale, living, std::string("unrelated.f32")}) {
    write_file(tmp / "parlix" / name, "x");
  }
  use_env("XDG_RUNTIME_DIR", tmp.path().string());
  ASSERT_TRUE(exchange_dir().has_value());
  // Of the three files just the one of the ended process is gone; a name without the exchange
  // pattern is left alone.
  EXPECT_THAT(entries(tmp / "parlix"), ElementsAre(living, "unrelated.f32"));
}

// ---- The files -------------------------------------------------------------------------------

TEST(ClipExchange, SamplesRoundTripThroughAPrivateFile) {
  TempDir tmp;
  // The values include 3.25, outside the range from -1 to 1, and the tiny 1e-7. The exact
  // comparison below shows that nothing is clamped or rounded.
  const std::vector<float> samples = {0.0f, -1.0f, 0.5f, 1e-7f, 3.25f};
  const auto file = tmp / "clip.f32";
  ASSERT_TRUE(write_exchange_file(file, samples).has_value());
  EXPECT_EQ(mode_of(file), 0600u);
  // Five samples of four bytes each, with no header.
  EXPECT_EQ(fs::file_size(file), 20u);
  EXPECT_EQ(read_exchange_file(file).value(), samples);

  // An empty clip is valid: it makes a file of zero bytes, which reads back as no samples and not
  // as an error.
  const auto empty = tmp / "empty.f32";
  ASSERT_TRUE(write_exchange_file(empty, {}).has_value());
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_THAT(read_exchange_file(empty).value(), IsEmpty());
}

TEST(ClipExchange, TrailingBytesThatMakeNoSampleAreIgnored) {
  TempDir tmp;
  const float a = 0.25f;
  const float b = -2.0f;
  std::string bytes(reinterpret_cast<const char*>(&a), 4);
  bytes.append(reinterpret_cast<const char*>(&b), 4);
  // Makes ten bytes in all: two whole samples of four bytes and two bytes left over, which the
  // reader drops.
  bytes.append("\x01\x02");
  write_file(tmp / "ten.f32", bytes);
  EXPECT_THAT(read_exchange_file(tmp / "ten.f32").value(), ElementsAre(a, b));
}

TEST(ClipExchange, WritingNeverFollowsALinkAndReplacesALeftover) {
  TempDir tmp;
  write_file(tmp / "target", "keep");
  fs::create_symlink(tmp / "target", tmp / "link.f32");
  // The link itself is replaced by a regular file of one sample, and its target keeps its
  // contents.
  ASSERT_TRUE(write_exchange_file(tmp / "link.f32", std::vector<float>{1.0f}).has_value());
  EXPECT_EQ(read_file(tmp / "target"), "keep");
  EXPECT_FALSE(fs::is_symlink(tmp / "link.f32"));
  EXPECT_EQ(fs::file_size(tmp / "link.f32"), 4u);

  // The old file is longer and more open than the new one. Four bytes afterwards prove that no old
  // tail remains, and mode 0600 that the old permissions did not survive, since the mode given to
  // open has no effect on an existing file.
  write_file(tmp / "old.f32", std::string(400, 'x'));
  ASSERT_EQ(::chmod((tmp / "old.f32").c_str(), 0644), 0);
  ASSERT_TRUE(write_exchange_file(tmp / "old.f32", std::vector<float>{1.0f}).has_value());
  EXPECT_EQ(fs::file_size(tmp / "old.f32"), 4u);
  EXPECT_EQ(mode_of(tmp / "old.f32"), 0600u);
}

TEST(ClipExchange, ReadingRefusesAnythingButARegularFileOfTheUser) {
  TempDir tmp;
  // Eight bytes would read as two whole samples, so a refusal comes from what the file is and not
  // from its length.
  write_file(tmp / "target", std::string(8, '\0'));
  fs::create_symlink(tmp / "target", tmp / "link");
  // Nothing ever writes to this pipe. A blocking open for reading would wait forever, so the test
  // ends only if the reader does not block.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directories(tmp / "dir");
  write_file(tmp / "foreign", std::string(8, '\0'));
  ASSERT_EQ(::chown((tmp / "foreign").c_str(), 65534, 65534), 0);
  struct Case {
    std::string name;
    std::errc error;
  };
  for (const auto& c :
       {Case{"link", std::errc::too_many_symbolic_link_levels},
        Case{"fifo", std::errc::invalid_argument}, Case{"dir", std::errc::invalid_argument},
        Case{"foreign", std::errc::operation_not_permitted},
        Case{"absent", std::errc::no_such_file_or_directory}}) {
    const auto read = read_exchange_file(tmp / c.name);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

TEST(ClipExchange, AFailedRemovalIsLoggedAtDebugOnly) {
  TempDir logs;
  // Captures from debug level up; a higher level would hide the one line expected here.
  parlix::testing::LogCapture capture("", logging::Level::Debug);
  remove_exchange_file(logs / "absent.f32");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::EndsWith(fmt::format("[DEBUG][parlix_lib::supervisor] enhance clip: "
                                              "cleanup {}: No such file or directory (os error 2)",
                                              (logs / "absent.f32").string())));
}

// ---- Exchanges with a worker -----------------------------------------------------------------

// A supervisor over the fake worker (scripted by `script`) or the real one, with the exchange
// directory in a temporary runtime directory.
class ClipWorker : public ::testing::Test {
 protected:
  // Set before a supervisor is created. TMPDIR is among the variables copied to the worker, so the
  // fake worker can reach its script and request record in tmp_.
  void SetUp() override {
    use_env("XDG_RUNTIME_DIR", runtime_.path().string());
    use_env("TMPDIR", tmp_.path().string());
    use_env("HOME", tmp_.path().string());
  }
  // Stops the worker while the temporary directories still exist. The pointer is null when a test
  // ended before starting one.
  void TearDown() override {
    if (supervisor_) supervisor_->kill_process();
  }

  VoiceWorkerSupervisor& fake(std::string_view script,
                              std::chrono::milliseconds reply = std::chrono::seconds(10)) {
    // The script has to be in place before the worker starts, and a later call overwrites it.
    write_file(tmp_ / "fake-worker.conf", script);
    return start(PARLIX_FAKE_VOICE_WORKER_BIN, reply);
  }
  // Replaces the fixture's supervisor, so a reference from an earlier call must not be used
  // afterwards.
  VoiceWorkerSupervisor& start(fs::path worker, std::chrono::milliseconds reply) {
    SupervisorOptions options;
    options.worker_executable = std::move(worker);
    options.reply_timeout = reply;
    // Restart back-off returns at once, so repeated failures do not slow the tests.
    options.backoff_sleep = [](std::chrono::nanoseconds) {};
    supervisor_ = VoiceWorkerSupervisor::create(std::move(options));
    return *supervisor_;
  }
  fs::path dir() const { return runtime_ / "parlix"; }
  std::vector<std::string> left() const { return entries(dir()); }

  TempDir runtime_;
  TempDir tmp_;
  // Declared last and so destroyed first, before the directories its worker uses.
  std::shared_ptr<VoiceWorkerSupervisor> supervisor_;
};

TEST_F(ClipWorker, TheRealWorkerProcessesAClipAndLeavesNoFiles) {
  auto& supervisor = start(PARLIX_VOICE_WORKER_BIN, std::chrono::seconds(30));
  const std::vector<float> clip = parlix::testing::speech("the quick brown fox");
  ASSERT_FALSE(clip.empty());
  const auto before = supervisor.activity_epoch();

  const auto enhanced = supervisor.enhance_clip(clip);
  ASSERT_TRUE(enhanced.has_value()) << enhanced.error().display();
  EXPECT_EQ(enhanced->size(), clip.size());
  // A worker that merely echoed the clip would pass the size check but not this one.
  EXPECT_NE(*enhanced, clip);
  EXPECT_TRUE(std::ranges::all_of(*enhanced, [](float x) { return std::isfinite(x); }));
  EXPECT_THAT(left(), IsEmpty());

  const auto replayed = supervisor.replay_clip(clip, 2.0f, false);
  ASSERT_TRUE(replayed.has_value()) << replayed.error().display();
  EXPECT_EQ(replayed->size(), clip.size());
  EXPECT_THAT(left(), IsEmpty());
  // Each of the two completed exchanges advanced the epoch by one.
  EXPECT_EQ(supervisor.activity_epoch(), before + 2);
  // The two exchanges used sequence numbers 0 to 3.
  EXPECT_EQ(exchange_path(dir(), kClipInTag).filename(), name_of(4, "in"));
}

TEST_F(ClipWorker, TheFakeWorkerEchoesTheClipAndAnEmptyClipGivesNothing) {
  auto& supervisor = fake("record=1\n");
  const std::vector<float> clip = {0.5f, -0.25f, 1.0f};
  EXPECT_EQ(supervisor.replay_clip(clip, std::nullopt, false).value(), clip);
  // An empty clip is not answered locally: the record below holds two requests, one for each call.
  EXPECT_THAT(supervisor.enhance_clip({}).value(), IsEmpty());
  EXPECT_THAT(left(), IsEmpty());
  EXPECT_EQ(read_file(tmp_ / "fake-worker.requests"), "EnhanceClip\nEnhanceClip\n");
}

TEST_F(ClipWorker, EveryWorkerAnswerButEnhancedFailsAndRemovesBothFiles) {
  struct Case {
    std::string script;
    std::chrono::milliseconds reply;
    WorkerError::Kind kind;
    // Compared as a prefix, because the protocol error goes on with a description of the
    // unexpected response.
    std::string display;
  };
  for (const auto& c : {
           Case{"on_EnhanceClip=reject:clip refused\n", std::chrono::seconds(10),
                WorkerError::Kind::Failed, "transcription failed: clip refused"},
           Case{"on_EnhanceClip=segment_accepted\n", std::chrono::seconds(10),
                WorkerError::Kind::Protocol,
                "worker protocol error: unexpected enhance response: "},
           Case{"on_EnhanceClip=hang\n", std::chrono::milliseconds(300), WorkerError::Kind::Timeout,
                "worker request timed out"},
           Case{"on_EnhanceClip=crash\n", std::chrono::seconds(10), WorkerError::Kind::Died,
                "worker died (generation 0)"},
       }) {
    // A new supervisor for each case, which is why the crash reports generation 0.
    auto& supervisor = fake(c.script, c.reply);
    const auto result = supervisor.replay_clip(std::vector<float>(1000, 0.1f), 1.5f, true);
    ASSERT_FALSE(result.has_value()) << c.script;
    EXPECT_EQ(result.error().kind, c.kind) << c.script;
    EXPECT_THAT(result.error().display(), StartsWith(c.display)) << c.script;
    EXPECT_THAT(left(), IsEmpty()) << c.script;
    // Ends this case's worker, which may still hang, before the next script is written.
    supervisor.kill_process();
  }
}

TEST_F(ClipWorker, AnExchangeEndedByAKillRemovesBothFiles) {
  auto& supervisor = fake("record=1\non_EnhanceClip=hang\n");
  std::jthread killer([&](std::stop_token stop) {
    // Killed while the exchange waits for the reply: the worker has the request.
    while (!stop.stop_requested() && read_file(tmp_ / "fake-worker.requests").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The input file is private while it exists.
    EXPECT_EQ(mode_of(dir() / name_of(0, "in")), 0600u);
    supervisor.kill_process();
  });
  const auto result = supervisor.enhance_clip(std::vector<float>(16000, 0.2f));
  // Joined before the checks, so the thread no longer touches the directory or the supervisor.
  killer.join();
  ASSERT_FALSE(result.has_value());
  // A deliberate kill has its own error, apart from "worker died" for a crash.
  EXPECT_EQ(result.error().display(), "worker killed");
  EXPECT_THAT(left(), IsEmpty());
}

TEST_F(ClipWorker, AnUnreadableOutputIsAReadFailure) {
  auto& supervisor = fake("");
  // The first exchange's output name is taken by a directory, so nothing can be read there.
  ASSERT_TRUE(exchange_dir().has_value());
  // The input takes number 0, so the first output is number 1.
  const auto out = dir() / name_of(1, "out");
  fs::create_directories(out);
  const auto result = supervisor.enhance_clip(std::vector<float>{1.0f});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            WorkerError::failed(fmt::format("enhance clip: read {}: Invalid argument (os error 22)",
                                            out.string())));
  // The input file is gone, while the directory in the output's place survives the clean-up.
  EXPECT_THAT(left(), ElementsAre(name_of(1, "out")));
}

TEST_F(ClipWorker, AnInputThatCannotBeWrittenFailsBeforeAnyRequest) {
  auto& supervisor = fake("record=1\n");
  ASSERT_TRUE(exchange_dir().has_value());
  const auto in = dir() / name_of(0, "in");
  // With an entry inside, the directory can be removed by neither unlink nor rmdir, so it still
  // blocks the name when the input is written.
  fs::create_directories(in / "occupied");
  const auto result = supervisor.enhance_clip(std::vector<float>{1.0f});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), WorkerError::failed(fmt::format(
                                "enhance clip: write {}: File exists (os error 17)", in.string())));
  EXPECT_EQ(read_file(tmp_ / "fake-worker.requests"), "");
}

TEST_F(ClipWorker, WithTheBreakerOpenNoFileIsMadeAndNoNumberTaken) {
  auto& supervisor = start(tmp_ / "no-such-worker", std::chrono::seconds(10));
  // Three failed starts open the breaker; the fourth call is refused without another attempt.
  for (int i = 0; i < 3; ++i) {
    const auto failed = supervisor.enhance_clip(std::vector<float>{1.0f});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), WorkerError::spawn_failed("voice-worker binary not found"));
  }
  const auto open = supervisor.enhance_clip(std::vector<float>{1.0f});
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error(), WorkerError::breaker_open());
  EXPECT_THAT(left(), IsEmpty());
  // After four failed calls the next number is still 0, so numbers are taken only once a worker is
  // available.
  EXPECT_EQ(exchange_path(fs::path("/d"), kClipInTag), fs::path("/d") / name_of(0, "in"));
}

TEST_F(ClipWorker, AnOutputWrittenAfterTheTimeOutIsRemovedByALaterExchange) {
  // The worker answers after 1000 ms but the supervisor waits 200 ms, so the output appears when
  // nobody is waiting for it.
  auto& supervisor = fake("on_EnhanceClip=delay:1000\n", std::chrono::milliseconds(200));
  const auto first = supervisor.enhance_clip(std::vector<float>{1.0f});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), WorkerError::timeout());
  // The worker writes the output late.
  const auto late = dir() / name_of(1, "out");
  // Polls for up to 500 times 20 ms, about ten seconds.
  for (int i = 0; i < 500 && !fs::exists(late); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(late));
  // The next exchange clears it first (and itself times out the same way).
  (void)supervisor.enhance_clip(std::vector<float>{1.0f});
  // The second exchange uses numbers 2 and 3, so file 1 went because it was remembered from before
  // and not because its name was reused.
  EXPECT_FALSE(fs::exists(late));
}

}  // namespace clip_test
}  // namespace parlix::supervisor
