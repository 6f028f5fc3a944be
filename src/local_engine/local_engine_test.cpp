// The local engine's pure parts (command line, token, environment), the stderr drain, the
// start-up reaper on real processes, and the checks a start makes before it spawns anything.
#include "local_engine/local_engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error.hpp"
#include "local_engine/testing/engine_harness.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace parlix::local_engine {
namespace local_engine_test {

using parlix::testing::eventually;
using parlix::testing::LogCapture;
using parlix::testing::write_file;
using ::testing::ElementsAre;
using testing::EngineHarness;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two invalid bytes in a path become two U+FFFD characters, so "\xff\xfe" turns into the six bytes
// ef bf bd ef bf bd and the argument stays valid UTF-8. The test server compares its command line
// with the same 26 entries and exits with 2 on a difference, so a new or moved argument has to
// change here and in its read_args together.
TEST(EngineArgs, AreTheServersTwentySixArgumentsInOrder) {
  struct Case {
    std::filesystem::path path;
    std::string path_text;
  };
  for (const auto& c :
       {Case{"/data/llm/qwen.gguf", "/data/llm/qwen.gguf"},
        Case{std::string("/data/\xff\xfe/m.gguf"), "/data/\xef\xbf\xbd\xef\xbf\xbd/m.gguf"}}) {
    EXPECT_THAT(engine_args(c.path, "qwen-3b", 8192, 41234),
                ElementsAre("--model", c.path_text, "--alias", "qwen-3b", "--host", "127.0.0.1",
                            "--port", "41234", "--no-webui", "--no-slots", "--ctx-size", "8192",
                            "--parallel", "4", "--kv-unified", "--gpu-layers", "99", "-ctk", "q8_0",
                            "-ctv", "q8_0", "--cache-ram", "0", "--threads-http", "2", "--jinja"))
        << c.path;
  }
}

// Two tokens in a row must differ, which a fixed or cached value would fail; 32 bytes at two
// digits each give the 64 characters the test server demands of "LLAMA_API_KEY".
TEST(NewToken, IsThirtyTwoRandomBytesInLowercaseHex) {
  const auto a = new_token();
  const auto b = new_token();
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*a, *b);

  // Byte i is i * 8 + 7, running from 7 to 31 * 8 + 7 = 255, so the expected text is known in
  // full. The first byte has to print as "07", which pins the leading zero, and the rising values
  // pin the byte order.
  const RandomSource counting = [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 8 + 7);
    return true;
  };
  EXPECT_EQ(new_token(counting),
            "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
  // A source that reports failure must yield an error, never a token built from the unfilled
  // buffer.
  const RandomSource failing = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(new_token(failing), std::unexpected(std::string("OS randomness unavailable")));
}

// The filter is a case-sensitive match on the prefix "LLAMA_": "MY_LLAMA_" has it in the wrong
// place, "llama_lower" in the wrong case, and "LLAMA" lacks the underscore, so all three stay. The
// inherited "LLAMA_API_KEY" goes before the new one is appended, which leaves one key in the
// result, and the other variables keep their order.
TEST(EngineEnvironment, WithholdsEveryLlamaVariableAndAddsTheToken) {
  const std::vector<supervisor::EnvPair> app_env = {
      {"PATH", "/usr/bin"},  {"LLAMA_API_KEY", "stale"}, {"LLAMA_ARG_HOST", "0.0.0.0"},
      {"MY_LLAMA_", "kept"}, {"llama_lower", "kept"},    {"LLAMA", "kept"},
      {"HOME", "/home/u"}};
  EXPECT_EQ(engine_environment(app_env, "tok"),
            (std::vector<supervisor::EnvPair>{{"PATH", "/usr/bin"},
                                              {"MY_LLAMA_", "kept"},
                                              {"llama_lower", "kept"},
                                              {"LLAMA", "kept"},
                                              {"HOME", "/home/u"},
                                              {"LLAMA_API_KEY", "tok"}}));
}

// The system chooses the number, so only its range can be checked. Zero must not come back, since
// binding to port 0 means "choose one" and names no port a client could reach.
TEST(PickFreePort, GivesAPortOfTheLoopbackInterface) {
  const auto port = pick_free_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_GT(*port, 0);
}

// A pipe whose write end a thread fills with `bytes` and then closes.
struct StderrFlood {
  // The writing needs a thread of its own: a pipe holds a limited amount and a write blocks once
  // it is full, so filling it before calling the drain on the same thread could hang for good.
  // Closing the write end is what lets the reader see the end of the stream.
  explicit StderrFlood(std::size_t bytes) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    writer = std::thread([fd = fds[1], bytes] {
      const std::string chunk(1000, 'e');
      for (std::size_t sent = 0; sent < bytes;) {
        // The last chunk is cut to what is left, so the total is exact: 65537 bytes are 65 chunks
        // of 1000 and one of 537. The limit test depends on that single extra byte.
        const auto n = std::min(chunk.size(), bytes - sent);
        if (::write(fd, chunk.data(), n) <= 0) break;
        sent += n;
      }
      ::close(fd);
    });
  }
  // The join waits until every byte is written, so the pipe must be drained before the flood goes
  // out of scope. Without a join, destroying a running std::thread would terminate the program.
  ~StderrFlood() { writer.join(); }
  // Not closed by the destructor, because drain_stderr closes the descriptor it is given; a second
  // close could hit an unrelated descriptor that has since received the same number.
  int read_end = -1;
  std::thread writer;
};

// The inode behind a descriptor, or 0 when the descriptor is not open.
ino_t inode_of(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

TEST(DrainStderr, ReadsToTheEndAndLogsOnceBeyondTheLimit) {
  struct Case {
    std::size_t bytes;
    std::size_t lines;
  };
  // The limit itself is still allowed: 65536 bytes log nothing and 65537 log one line. With 1 MiB
  // there is still only one line, and the writer can finish only if the drain goes on reading
  // after it stops keeping the text.
  for (const auto& c : {Case{65536, 0}, Case{65537, 1}, Case{1 << 20, 1}}) {
    const LogCapture logs;
    StderrFlood flood(c.bytes);
    // Taken before the drain, while the descriptor is certainly open, so that it can be compared
    // with whatever holds the number afterwards.
    const auto pipe_inode = inode_of(flood.read_end);
    ASSERT_NE(pipe_inode, 0U);
    drain_stderr(flood.read_end);
    EXPECT_EQ(logs.count("local-engine stderr exceeded 65536 bytes; dropping rest"), c.lines)
        << c.bytes;
    // The drain closed the descriptor. Its number alone proves nothing: the sanitizer's own
    // probes on the writer's thread open pipes that can take the freed number at once.
    EXPECT_NE(inode_of(flood.read_end), pipe_inode) << c.bytes;
  }
}

// A child of this test that stays until killed: the test server with a script that never
// binds, started the way the engine starts it, so its arguments name "--alias".
class OrphanReaper : public ::testing::Test {
 protected:
  // The model file must exist before the spawn, because the test server checks it and exits with 2
  // otherwise. Call this once per test: the report file is appended to, and the wait below expects
  // exactly one start in it.
  supervisor::ChildProcess start_server(std::filesystem::path program = PARLIX_LLAMA_SERVER_BIN) {
    h_.install_model("m");
    h_.script("never_bind=1\n");
    supervisor::WorkerCommand command;
    command.program = std::move(program);
    command.args = engine_args(h_.llm_dir() / "m.gguf", "m", 2048, 41000);
    auto env = h_.options().environment();
    // The harness environment deliberately carries "LLAMA_ARG_HOST", and the test server refuses
    // any "LLAMA_" variable but the key. The engine normally filters these out; this direct spawn
    // has to do it itself.
    std::erase_if(env, [](const auto& pair) { return pair.first.starts_with("LLAMA_"); });
    env.emplace_back("LLAMA_API_KEY", *new_token());
    command.env = std::move(env);
    auto child = supervisor::spawn(command);
    EXPECT_TRUE(child.has_value());
    // The start line is written by the server program after it has accepted its arguments, so from
    // here on the process is known to run that program with that command line.
    EXPECT_TRUE(eventually([&] { return h_.starts().size() == 1; }));
    return std::move(*child);
  }

  // The outer result says whether the query worked, the inner one whether an exit status exists
  // yet. A failed query counts as not running, so it fails the test instead of passing unnoticed.
  bool still_running(supervisor::ChildProcess& child) {
    const auto status = child.try_wait();
    return status && !status->has_value();
  }

  EngineHarness h_;
};

// The server is a genuine one that the reaper would kill if the file were valid, so only the
// rejected text keeps it alive. The cases cover a port of 0 or above 65535, a missing port, plain
// text, an empty file, pid 1 (the init process) and a negative pid, which kill() would take as a
// process group.
TEST_F(OrphanReaper, APidFileWithoutAUsablePidAndPortIsDeletedAndNothingIsKilled) {
  auto server = start_server();
  const auto pid = std::to_string(server.pid());
  for (const std::string& text :
       std::vector<std::string>{pid + " 0\n", "1 41000\n", pid + "\n", "garbage here\n",
                                pid + " 70000\n", "-5 41000\n", ""}) {
    write_file(h_.pid_file(), text);
    reap_orphan(h_.app);
    EXPECT_FALSE(std::filesystem::exists(h_.pid_file())) << text;
    EXPECT_TRUE(still_running(server)) << text;
  }
}

// The file is well formed and the pid is alive, so the reaper has to look at the process itself
// before it kills. This is the case of a pid the system has handed to another program since the
// file was written.
TEST_F(OrphanReaper, AnUnrelatedProcessUnderThatPidIsLeftRunning) {
  supervisor::WorkerCommand sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"60"};
  auto child = supervisor::spawn(sleeper);
  ASSERT_TRUE(child);
  write_file(h_.pid_file(), std::to_string(child->pid()) + " 41000\n");
  const LogCapture logs;
  reap_orphan(h_.app);
  EXPECT_TRUE(still_running(*child));
  EXPECT_FALSE(std::filesystem::exists(h_.pid_file()));
  EXPECT_TRUE(logs.has(fmt::format("local-engine: stale pid file (pid={}) ignored", child->pid())));
}

TEST_F(OrphanReaper, ALeftoverServerIsKilled) {
  auto server = start_server();
  write_file(h_.pid_file(), fmt::format("{} 41000\n", server.pid()));
  const LogCapture logs;
  reap_orphan(h_.app);
  // The script keeps the server alive until it is killed, so this wait returns only because of the
  // reaper. The signal tells how: the server answers SIGTERM by exiting with 0, whereas SIGKILL
  // shows up as the signal.
  const auto status = server.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(h_.pid_file()));
  EXPECT_TRUE(logs.has(fmt::format("local-engine: reaped orphan pid={} port=41000", server.pid())));
}

TEST_F(OrphanReaper, ALeftoverLlamaCppServerIsKilledToo) {
  const auto bin = h_.tmp.path() / "bin";
  std::filesystem::create_directories(bin);
  // The link runs the same test server under llama.cpp's server name, so a leftover is recognised
  // by that name as well as by the shipped one.
  std::filesystem::create_symlink(PARLIX_LLAMA_SERVER_BIN, bin / kLlamaCppServerName);
  auto server = start_server(bin / kLlamaCppServerName);
  write_file(h_.pid_file(), fmt::format("{} 41000\n", server.pid()));
  reap_orphan(h_.app);
  const auto status = server.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

// A missing file is the normal case at start-up, so it must not leave even a log line.
TEST_F(OrphanReaper, WithoutAPidFileNothingHappens) {
  const LogCapture logs;
  reap_orphan(h_.app);
  EXPECT_TRUE(logs.records().empty());
}

// Requests the engine refuses before it starts anything.
TEST(LocalEngineStart, RefusesBadRequestsBeforeSpawning) {
  EngineHarness h;
  h.install_model("present");
  struct Case {
    std::string id;
    std::string error;
  };
  // An id that could leave the model folder, and an empty one, are refused as invalid; a
  // well-formed id without a file gets the other message, with the id in it.
  for (const auto& c : {
           Case{"../escape",
                error::err_structured("engine.model_missing", "Model id is not valid")},
           Case{"", error::err_structured("engine.model_missing", "Model id is not valid")},
           Case{"absent",
                error::err_structured("engine.model_missing", "Model 'absent' is not installed")},
       }) {
    EXPECT_EQ(h.engine->ensure_ready(h.app, c.id, 4096), std::unexpected(c.error)) << c.id;
  }
  // A directory in the model's place is no installed model.
  std::filesystem::create_directories(h.llm_dir() / "folder.gguf");
  EXPECT_EQ(h.engine->ensure_ready(h.app, "folder", 4096),
            std::unexpected(
                error::err_structured("engine.model_missing", "Model 'folder' is not installed")));
  EXPECT_TRUE(h.starts().empty());
  // A refused request is not a failed start, so the status stays as it was.
  EXPECT_EQ(h.engine->status(), EngineStatus::Stopped);
}

TEST(LocalEngineStart, TheApplicationsOwnLookupNeverFindsTheTestServer) {
  EngineHarness h;
  h.install_model("present");
  // Default options drop the harness's program lookup, which returns the test server directly. The
  // model is installed so that the missing program, not a missing model, is what causes the error.
  h.use_engine(EngineOptions{});
  EXPECT_EQ(engine_binary_path(h.app),
            std::unexpected(
                error::err_structured("engine.start_failed", "Local engine binary not found")));
  EXPECT_EQ(h.engine->ensure_ready(h.app, "present", 4096),
            std::unexpected(
                error::err_structured("engine.start_failed", "Local engine binary not found")));
}

// The shipped server first (beside the program, then the resources), then llama.cpp's own
// server on PATH; the test server stands in under each name.
class EngineProgramLookup : public ::testing::Test {
 protected:
  // Returns the path of the link, not its target. The lookup tests compare against it, so
  // find_engine_program must return the place it found without resolving links.
  std::filesystem::path install(const std::filesystem::path& dir, std::string_view name) {
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(PARLIX_LLAMA_SERVER_BIN, dir / name);
    return dir / name;
  }
  parlix::testing::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it.
  const std::filesystem::path root_ = tmp_.path();
};

// Servers are added from the lowest precedence to the highest and none is removed, so each new one
// must win over all those already in place.
TEST_F(EngineProgramLookup, TakesTheFirstPlaceThatHoldsAServer) {
  const auto beside = root_ / "app";
  const auto resources = root_ / "resources";
  const auto path_a = root_ / "path-a";
  const auto path_b = root_ / "path-b";
  std::filesystem::create_directories(beside);
  std::filesystem::create_directories(resources);
  const std::string search = fmt::format("{}:{}", path_a.string(), path_b.string());
  // Neither PATH folder exists yet, so this also shows that missing folders are passed over
  // without an error.
  EXPECT_EQ(find_engine_program(beside, resources, search), std::nullopt);

  const auto on_path_b = install(path_b, kLlamaCppServerName);
  EXPECT_EQ(find_engine_program(beside, resources, search),
            (EngineProgram{on_path_b, EngineProgramSource::LlamaCpp}));
  const auto on_path_a = install(path_a, kLlamaCppServerName);
  EXPECT_EQ(find_engine_program(beside, resources, search),
            (EngineProgram{on_path_a, EngineProgramSource::LlamaCpp}));
  // Within the resources the server is looked for in the "binaries" subfolder, whereas beside the
  // program it lies directly in the folder.
  const auto shipped = install(resources / "binaries", kServerProgramName);
  EXPECT_EQ(find_engine_program(beside, resources, search),
            (EngineProgram{shipped, EngineProgramSource::Shipped}));
  const auto next_to_program = install(beside, kServerProgramName);
  EXPECT_EQ(find_engine_program(beside, resources, search),
            (EngineProgram{next_to_program, EngineProgramSource::Shipped}));
  EXPECT_EQ(program_source_name(EngineProgramSource::Shipped), "shipped");
  EXPECT_EQ(program_source_name(EngineProgramSource::LlamaCpp), "llamaCpp");
}

TEST_F(EngineProgramLookup, OnPathOnlyAnExecutableFileInAnAbsoluteFolderCounts) {
  // Without any x bit, which even root cannot run.
  const auto not_executable = root_ / "plain";
  write_file(not_executable / kLlamaCppServerName, "#!/bin/sh\n");
  ::chmod((not_executable / kLlamaCppServerName).c_str(), 0644);
  const auto a_folder = root_ / "folder";
  // Folders usually carry x bits too, so a check for permission alone would accept this one; it
  // has to be a file.
  std::filesystem::create_directories(a_folder / kLlamaCppServerName);
  const auto named_otherwise = root_ / "other";
  // On PATH only llama.cpp's name counts, so a runnable file under the shipped server's name is
  // passed over.
  install(named_otherwise, kServerProgramName);
  // A relative entry (and an empty one, the current folder) would tie the program to wherever
  // parlix was started from.
  const auto cwd = std::filesystem::current_path();
  install(root_ / "relative", kLlamaCppServerName);
  // From here "relative" would resolve to a folder with a runnable server, so finding nothing
  // shows that the entry was skipped and not merely absent.
  std::filesystem::current_path(root_);
  const std::string search = fmt::format("{}:{}:{}::relative", not_executable.string(),
                                         a_folder.string(), named_otherwise.string());
  const auto found = find_engine_program(std::nullopt, std::nullopt, search);
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the temporary folder is removed.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(found, std::nullopt);
  EXPECT_EQ(find_engine_program(std::nullopt, std::nullopt, ""), std::nullopt);
}

TEST(LocalEngineStart, StartsLlamaCppsServerFoundOnPath) {
  EngineHarness h;
  h.install_model("m");
  const auto bin = h.tmp.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(PARLIX_LLAMA_SERVER_BIN, bin / kLlamaCppServerName);
  auto options = h.options();
  // The first folder does not exist, so the search has to move on to the second entry to find the
  // server.
  const std::string search = "/nonexistent-parlix:" + bin.string();
  options.program = [search](shell::App&) -> std::expected<std::filesystem::path, std::string> {
    auto found = find_engine_program(std::nullopt, std::nullopt, search);
    if (!found) return std::unexpected(std::string("none"));
    return found->path;
  };
  h.use_engine(std::move(options));
  const auto endpoint = h.engine->ensure_ready(h.app, "m", 4096);
  ASSERT_TRUE(endpoint) << endpoint.error();
  ASSERT_EQ(h.starts().size(), 1u);
  EXPECT_EQ(h.starts()[0].alias, "m");
  h.engine->shutdown();
}

TEST(LocalEngineStart, AnLlmDirectoryThatCannotBeMadeIsReported) {
  EngineHarness h;
  std::filesystem::remove_all(h.llm_dir());
  // The harness has already made the folder; a plain file under its name makes creating the
  // directory fail. The checks below leave out the error number and the system's wording.
  write_file(h.llm_dir(), "a file where the folder belongs");
  const auto result = h.engine->ensure_ready(h.app, "model", 4096);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("Failed to create llm directory: "));
  EXPECT_THAT(result.error(), HasSubstr("(os error"));
}

TEST(LocalEngineStart, AFailingRandomSourceFailsEveryAttempt) {
  EngineHarness h;
  h.install_model("m");
  auto options = h.options();
  options.random = [](std::span<std::uint8_t>) { return false; };
  h.use_engine(std::move(options));
  const LogCapture logs;
  EXPECT_EQ(h.engine->ensure_ready(h.app, "m", 4096),
            std::unexpected(error::err_structured(
                "engine.start_failed", "Local engine failed to start: OS randomness unavailable")));
  // One request makes three attempts, each logged, while the caller gets a single error. No start
  // is reported, so the token is needed before the server is spawned.
  EXPECT_EQ(logs.count("failed: OS randomness unavailable"), 3u);
  EXPECT_TRUE(h.starts().empty());
}

// Both calls must be harmless without a child. Afterwards child_exited() is false, because no
// child existed that could have exited, and the use generation is still 0, so stopping does not
// count as a use.
TEST(LocalEngineStart, ShutdownWithoutAServerOnlyMarksItStopped) {
  EngineHarness h;
  h.engine->shutdown();
  h.engine->kill_process();
  EXPECT_EQ(h.engine->status(), EngineStatus::Stopped);
  EXPECT_FALSE(h.engine->child_exited());
  EXPECT_EQ(h.engine->running(), std::nullopt);
  EXPECT_EQ(h.engine->use_generation(), 0u);
}

}  // namespace local_engine_test
}  // namespace parlix::local_engine
