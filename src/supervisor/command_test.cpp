/*
 * Checks how the worker's environment is built, how its pipeline cache directory is prepared, how
 * its program is found and how the child process is started, signalled and reaped. The environment
 * cases mostly inject variables through a map, while the cache cases work on real files in a
 * temporary directory. The spawn cases run real /bin/sleep and /bin/sh children and inspect them
 * from outside through /proc, so they depend on Linux. A child that a test leaves running is ended
 * by the destructor of its ChildProcess.
 */
#include "supervisor/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::supervisor {
namespace command_test {

namespace fs = std::filesystem;
using parlix::testing::read_file;
using parlix::testing::TempDir;
using parlix::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Warnings of the supervisor's log target while it lives, as whole lines.
struct SupervisorLog {
  // Capturing starts with construction, so a test declares the log before the call it watches.
  parlix::testing::LogCapture capture{"parlix_lib::supervisor"};
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.level == logging::Level::Warn) out.push_back(r.line);
    }
    return out;
  }
};

// The closure owns the map, so the lookup stays valid after the caller's braces are gone.
// std::less<> lets find() take the string_view without building a string, and a missing name
// yields nullopt, which differs from a variable set to an empty value.
EnvLookup lookup_in(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// ---- The environment -----------------------------------------------------------------------

TEST(WorkerEnvironment, TakesOnlyHomeTmpdirAndPathInThatOrder) {
  SupervisorLog log;
  // The map iterates in sorted order, with PATH before TMPDIR, so the expected HOME, TMPDIR, PATH
  // sequence can only come from worker_environment itself. A fault-injection name found in the
  // application's own environment is dropped like any other.
  const auto env = worker_environment(lookup_in({{"PATH", "/usr/bin"},
                                                 {"HOME", "/home/u"},
                                                 {"TMPDIR", "/tmp/u"},
                                                 {"LD_PRELOAD", "/evil.so"},
                                                 {"DISPLAY", ":0"},
                                                 {"CRISPASR_SIMULATE_HANG_OPEN", "1"},
                                                 {"PARLIX_SPEECH_LIB_FAKE_GPU", "1"}}),
                                      std::nullopt, {});
  EXPECT_THAT(
      env, ElementsAre(Pair("HOME", "/home/u"), Pair("TMPDIR", "/tmp/u"), Pair("PATH", "/usr/bin"),
                       Pair("GGML_METAL_PIPELINE_CACHE_DISABLE", "1")));
  // No cache asked for: disabled without a warning.
  EXPECT_THAT(log.warnings(), IsEmpty());
}

TEST(WorkerEnvironment, LeavesOutCopiedVariablesTheApplicationLacks) {
  // HOME and TMPDIR have no value here and must be absent from the result, not passed on as empty
  // strings.
  const auto env = worker_environment(lookup_in({{"PATH", "/bin"}}), std::nullopt, {});
  EXPECT_THAT(env,
              ElementsAre(Pair("PATH", "/bin"), Pair("GGML_METAL_PIPELINE_CACHE_DISABLE", "1")));
}

TEST(WorkerEnvironment, PassesOnlyFaultInjectionNamesFromTheExtraPairs) {
  // Near misses surround the two valid names: one letter too many, and lower case. Matching is
  // therefore exact, and a HOME given here cannot bring in a variable the lookup lacks.
  const std::vector<EnvPair> extra = {
      {"CRISPASR_SIMULATE_HANG_CALL", "1"},
      {"HOME", "/elsewhere"},
      {"CRISPASR_SIMULATE_HANG_CALLX", "1"},
      {"crispasr_simulate_hang_open", "1"},
      {"CRISPASR_VAD_SIMULATE_COMPUTE_FAILURE_AT_WINDOW", "7"},
      {"LD_LIBRARY_PATH", "/x"},
  };
  const auto env = worker_environment(lookup_in({}), std::nullopt, extra);
  EXPECT_THAT(env, ElementsAre(Pair("GGML_METAL_PIPELINE_CACHE_DISABLE", "1"),
                               Pair("CRISPASR_SIMULATE_HANG_CALL", "1"),
                               Pair("CRISPASR_VAD_SIMULATE_COMPUTE_FAILURE_AT_WINDOW", "7")));
  // Extra pairs come after the cache setting, so a name that was let through is the last element.
  for (const auto name : kFaultInjectionVariables) {
    const std::vector<EnvPair> one = {{std::string(name), "v"}};
    EXPECT_THAT(worker_environment(lookup_in({}), std::nullopt, one).back(),
                Pair(std::string(name), "v"));
  }
}

TEST(WorkerEnvironment, WorkerCommandReadsTheProcessEnvironment) {
  ASSERT_EQ(::setenv("HOME", "/home/tester", 1), 0);
  // Unset so that the expected list does not depend on the machine running the test.
  ASSERT_EQ(::unsetenv("TMPDIR"), 0);
  ASSERT_EQ(::setenv("PATH", "/usr/bin:/bin", 1), 0);
  // Set in the real environment to show that worker_command does not forward it from there.
  ASSERT_EQ(::setenv("CRISPASR_SIMULATE_HANG_OPEN", "1", 1), 0);
  const auto command = worker_command("/opt/w", false, 9, std::nullopt);
  EXPECT_EQ(command.program, fs::path("/opt/w"));
  EXPECT_THAT(command.args, IsEmpty());
  EXPECT_EQ(command.inherit_fd, std::nullopt);
  EXPECT_THAT(command.env, ElementsAre(Pair("HOME", "/home/tester"), Pair("PATH", "/usr/bin:/bin"),
                                       Pair("GGML_METAL_PIPELINE_CACHE_DISABLE", "1")));
  // The descriptor is passed on only when the flag is true. Nothing is spawned, so 9 need not be
  // open.
  EXPECT_EQ(worker_command("/opt/w", true, 9, std::nullopt).inherit_fd, 9);
}

// ---- The pipeline cache --------------------------------------------------------------------

TEST(WorkerEnvironment, ACorrectPinLeavesTheCacheUntouched) {
  TempDir tmp;
  const auto cache = tmp / "ggml-metal";
  // The first call finds no directory and has to create both it and the pin.
  const auto env1 = worker_environment(lookup_in({}), cache, {});
  EXPECT_THAT(env1, ElementsAre(Pair("GGML_METAL_PIPELINE_CACHE", cache.string())));
  EXPECT_EQ(read_file(cache / "crispasr-pin"), "ca-0.8.49.1");
  // The mask leaves out the set-id and sticky bits; what remains must be access for the owner
  // alone.
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);

  // This file would vanish if the second call wiped the directory, and the saved time below would
  // change if it rewrote the pin.
  write_file(cache / "pipeline.bin", "compiled");
  const auto pin_time = fs::last_write_time(cache / "crispasr-pin");
  const auto env2 = worker_environment(lookup_in({}), cache, {});
  EXPECT_EQ(env2, env1);
  EXPECT_EQ(read_file(cache / "pipeline.bin"), "compiled");
  EXPECT_EQ(fs::last_write_time(cache / "crispasr-pin"), pin_time);
}

TEST(WorkerEnvironment, AnyOtherPinWipesTheCacheAndRewritesThePin) {
  // The pin is compared byte for byte: the right text with a newline added, a different version,
  // an empty file and bytes that are not UTF-8 all count as a mismatch.
  for (const std::string pin : {"ca-0.8.49.1\n", "ca-0.8.48", "", "\xff\xfe"}) {
    TempDir tmp;
    const auto cache = tmp / "ggml-metal";
    fs::create_directories(cache / "sub");
    write_file(cache / "crispasr-pin", pin);
    write_file(cache / "sub" / "old.bin", "stale");
    SupervisorLog log;
    const auto env = worker_environment(lookup_in({}), cache, {});
    EXPECT_THAT(env, ElementsAre(Pair("GGML_METAL_PIPELINE_CACHE", cache.string()))) << pin;
    EXPECT_FALSE(fs::exists(cache / "sub")) << pin;
    EXPECT_EQ(read_file(cache / "crispasr-pin"), "ca-0.8.49.1") << pin;
    // A wipe is ordinary upkeep and the cache stays in use, so nothing is warned about.
    EXPECT_THAT(log.warnings(), IsEmpty());
  }
}

TEST(WorkerEnvironment, AMissingPinFileOrDirectoryIsCreated) {
  TempDir tmp;
  // Two parent levels are missing as well, so the whole path has to be created.
  const auto cache = tmp / "cache" / "com.parlix" / "ggml-metal";
  EXPECT_TRUE(prepare_pipeline_cache(cache).has_value());
  EXPECT_EQ(read_file(cache / "crispasr-pin"), "ca-0.8.49.1");
}

TEST(WorkerEnvironment, ACacheThatCannotBePreparedIsDisabledWithAWarning) {
  TempDir tmp;
  // A plain file where the directory belongs, and one where its parent belongs.
  write_file(tmp / "ggml-metal", "not a directory");
  write_file(tmp / "parent", "not a directory");
  for (const auto& cache : {tmp / "ggml-metal", tmp / "parent" / "ggml-metal"}) {
    // A fresh log for each path, so that the count below is one per attempt and not a running
    // total.
    SupervisorLog log;
    const auto env = worker_environment(lookup_in({{"HOME", "/h"}}), cache, {});
    EXPECT_THAT(env,
                ElementsAre(Pair("HOME", "/h"), Pair("GGML_METAL_PIPELINE_CACHE_DISABLE", "1")))
        << cache;
    // Has to be an ASSERT, because the next statement indexes the first element.
    ASSERT_EQ(log.warnings().size(), 1u) << cache;
    EXPECT_THAT(log.warnings()[0],
                ::testing::HasSubstr("[WARN][parlix_lib::supervisor] voice-worker: metal pipeline "
                                     "cache disabled: "));
  }
  // The file in the way is not deleted to make room for the cache.
  EXPECT_EQ(read_file(tmp / "ggml-metal"), "not a directory");
}

TEST(WorkerEnvironment, APinThatIsALinkIsNotFollowed) {
  TempDir tmp;
  const auto cache = tmp / "ggml-metal";
  fs::create_directories(cache);
  // The link's target holds the correct pin, so code that followed the link would accept the cache
  // and leave the link in place. Instead the link is replaced and its target keeps its content.
  write_file(tmp / "elsewhere", "ca-0.8.49.1");
  fs::create_symlink(tmp / "elsewhere", cache / "crispasr-pin");
  ASSERT_TRUE(prepare_pipeline_cache(cache).has_value());
  EXPECT_FALSE(fs::is_symlink(cache / "crispasr-pin"));
  EXPECT_EQ(read_file(tmp / "elsewhere"), "ca-0.8.49.1");
}

// ---- Finding the program -------------------------------------------------------------------

TEST(WorkerCommand, FallsBackToTheResourceDirectoryBinaries) {
  // A worker beside the test program would be found first, and the nullopt expectations below
  // would fail.
  if (worker_beside_executable()) GTEST_SKIP() << "a worker lies beside the test program";
  TempDir res;
  EXPECT_EQ(find_worker_executable(std::nullopt), std::nullopt);
  // An existing resource directory without the program gives no result, not a path to a file that
  // is not there.
  EXPECT_EQ(find_worker_executable(res.path()), std::nullopt);
  fs::create_directories(res / "binaries");
  write_file(res / "binaries" / "parlix-voice-worker", "");
  EXPECT_EQ(find_worker_executable(res.path()), res / "binaries" / "parlix-voice-worker");
}

// ---- Starting the child --------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (const char c : text) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // A separator at the end adds no empty piece: "A=1", NUL, "B=2", NUL gives two entries. Empty
  // pieces between separators are kept.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The descriptors of a child once it sleeps: while its loader runs, it has libraries open.
std::vector<int> child_descriptors(pid_t pid) {
  const auto stat_file = fs::path("/proc") / std::to_string(pid) / "stat";
  // Polls for about five seconds at most, then lists the descriptors anyway and leaves it to the
  // caller's expectation to fail.
  for (int i = 0; i < 1000; ++i) {
    const std::string stat = read_file(stat_file);
    // The command name stands in parentheses and may itself contain one, so the last is searched
    // for. The state letter follows two characters later: in "12 (sleep) S" the parenthesis is at
    // 9 and the S at 11.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  // Directory order is unspecified, while the callers compare against an ascending list.
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Takes over `fd` and closes it. End of file comes only when no process holds the write end any
// more, so this blocks until the child has exited or closed its error stream.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Thirty seconds outlast the checks, so the child is still running when a test signals or drops
// it.
WorkerCommand sleeper(std::vector<EnvPair> env = {}) {
  WorkerCommand command;
  command.program = "/bin/sleep";
  command.args = {"30"};
  command.env = std::move(env);
  return command;
}

TEST(WorkerCommand, TheChildInheritsExactlyTheOneSocketAndTheGivenEnvironment) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // A stray descriptor without close-on-exec, below and above the socket, must not leak.
  const int stray_low = ::dup(0);
  ASSERT_GE(stray_low, 0);
  // F_DUPFD picks the lowest free number from the given one up: with the socket at 4, the copy
  // lands at 9 or above.
  const int stray_high = ::fcntl(0, F_DUPFD, pair[1] + 5);
  ASSERT_GE(stray_high, 0);

  auto command = sleeper({{"HOME", "/h"}, {"GGML_METAL_PIPELINE_CACHE_DISABLE", "1"}});
  command.inherit_fd = pair[1];
  auto child = spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const pid_t pid = child->pid();

  // The socket must keep its number in the child, since the worker is given no other descriptor
  // beyond the standard three.
  EXPECT_THAT(child_descriptors(pid), ElementsAre(0, 1, 2, pair[1]));
  const auto proc_fd = fs::path("/proc") / std::to_string(pid) / "fd";
  EXPECT_EQ(fs::read_symlink(proc_fd / "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc_fd / "1"), "/dev/null");
  EXPECT_THAT(fs::read_symlink(proc_fd / "2").string(), ::testing::StartsWith("pipe:"));
  // Equal inodes prove that the child's descriptor is this very socket and not another file under
  // the same number.
  struct stat ours {};
  struct stat theirs {};
  ASSERT_EQ(::fstat(pair[1], &ours), 0);
  ASSERT_EQ(::stat((proc_fd / std::to_string(pair[1])).c_str(), &theirs), 0);
  EXPECT_EQ(ours.st_ino, theirs.st_ino);
  // Close-on-exec is cleared in the child only.
  EXPECT_NE(::fcntl(pair[1], F_GETFD) & FD_CLOEXEC, 0);

  // The kernel separates these entries with NUL bytes. The exact match shows that nothing of the
  // test's own environment was added.
  EXPECT_THAT(lines_of(read_file(fs::path("/proc") / std::to_string(pid) / "environ"), '\0'),
              ElementsAre("HOME=/h", "GGML_METAL_PIPELINE_CACHE_DISABLE=1"));

  // kill() returns an error code, so false means the signal was sent.
  EXPECT_FALSE(child->kill());
  const auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{std::nullopt, SIGKILL}));
  ::close(stray_low);
  ::close(stray_high);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(WorkerCommand, WithoutASocketOnlyTheStandardStreamsReachTheChild) {
  // dup() never carries over close-on-exec, so this copy would survive exec unless spawn shuts it
  // out.
  const int stray = ::dup(0);
  ASSERT_GE(stray, 0);
  auto child = spawn(sleeper());
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_THAT(child_descriptors(child->pid()), ElementsAre(0, 1, 2));
  ::close(stray);
}

TEST(WorkerCommand, TheErrorStreamIsAPipeAndTheExitStatusIsReported) {
  struct Case {
    std::string script;
    ExitStatus status;
    std::string err;
  };
  // A normal exit fills only the code, a fatal signal only the signal. The first script's standard
  // output must not turn up in the error text.
  for (const auto& c :
       {Case{"echo to-stderr >&2; echo to-stdout; exit 3", {3, std::nullopt}, "to-stderr\n"},
        Case{"exit 0", {0, std::nullopt}, ""},
        Case{"printf x >&2; kill -SEGV $$", {std::nullopt, SIGSEGV}, "x"}}) {
    WorkerCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", c.script};
    auto child = spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // Read to the end before waiting, since a child blocked on a full pipe would never exit. The
    // descriptor is handed over once; a second take gives -1.
    EXPECT_EQ(read_all(child->take_stderr()), c.err) << c.script;
    EXPECT_EQ(child->take_stderr(), -1);
    const auto status = child->wait();
    ASSERT_TRUE(status.has_value()) << c.script;
    EXPECT_EQ(*status, c.status) << c.script;
    EXPECT_EQ(status->success(), c.status.code == 0);
  }
}

TEST(WorkerCommand, IgnoredSignalsOfTheApplicationAreNotInherited) {
  // Ignored signals and the blocked mask both survive fork and exec, so spawn has to reset them
  // for the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, nullptr), 0);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  auto child = spawn(sleeper());
  ASSERT_TRUE(child.has_value());
  const std::string status = read_file(fs::path("/proc") / std::to_string(child->pid()) / "status");
  EXPECT_THAT(status, ::testing::HasSubstr("SigBlk:\t0000000000000000"));
  // No standard signal is ignored (glibc keeps its own real-time signals 32 and 33 apart).
  const auto at = status.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  const unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  // Signal n is bit n-1, so the low 31 bits cover signals 1 to 31; an inherited SIGPIPE (13) would
  // show as 0x1000.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << std::hex << ignored;
  // Were SIGTERM still blocked in the child, it would stay pending and the wait would last until
  // the sleep ran out.
  EXPECT_FALSE(child->signal(SIGTERM));
  const auto ended = child->wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGTERM);
}

TEST(WorkerCommand, TryWaitSeesARunningChildThenItsEnd) {
  auto child = spawn(sleeper());
  ASSERT_TRUE(child.has_value());
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  // The outer value says that the query worked, the inner nullopt that the child has not ended.
  EXPECT_EQ(*running, std::nullopt);
  EXPECT_FALSE(child->reaped());
  child->kill();
  std::optional<ExitStatus> ended;
  // kill() only sends the signal and the end shows up a little later, hence the polling, for about
  // ten seconds at most.
  for (int i = 0; i < 2000 && !ended; ++i) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled.has_value());
    ended = *polled;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(child->reaped());
  // A reaped child is never signalled again: its process id may belong to another process.
  EXPECT_EQ(child->signal(SIGTERM), std::errc::no_such_process);
  // Waiting again must return the status already collected, as the kernel no longer knows the
  // child.
  EXPECT_EQ(child->wait().value(), *ended);
}

TEST(WorkerCommand, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid = -1;
  {
    auto child = spawn(sleeper());
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    // Ownership moves while the child runs, and both objects are destroyed at the end of this
    // block.
    ChildProcess moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
  }
  // Reaped: no zombie is left under that id for us.
  const pid_t again = ::waitpid(pid, nullptr, WNOHANG);
  // Saved at once, because the expectation macros may change errno.
  const int err = errno;
  EXPECT_EQ(again, -1);
  EXPECT_EQ(err, ECHILD);
}

TEST(WorkerCommand, AProgramThatCannotStartIsAnError) {
  TempDir tmp;
  WorkerCommand missing;
  missing.program = tmp / "no-such-worker";
  auto child = spawn(missing);
  ASSERT_FALSE(child.has_value());
  // The failed start reaches the caller as spawn's own error, not as a child that exits early.
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);

  WorkerCommand bad_fd = sleeper();
  // A descriptor that is not open must make spawn fail, not start a worker without its socket.
  bad_fd.inherit_fd = 1000000;
  EXPECT_FALSE(spawn(bad_fd).has_value());
}

}  // namespace command_test
}  // namespace parlix::supervisor
