/*
 * Tests how a speech model is checked by loading it in a separate process, and how that process's
 * end becomes success or an error message. The pure steps come first: reading the worker's JSON
 * line, cutting the stderr tail, choosing the message, turning it into an AppError. Then shell
 * scripts stand in for the worker through the ScriptedWorker fixture, so arguments, environment,
 * exit codes, signals and the time limit can be checked. The last group starts the real worker,
 * and is compiled only when its path and a default model folder are both defined.
 */
#include "stt_validation/stt_validation.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "parlix_test_paths.hpp"
#include "supervisor/command.hpp"
#include "support/temp_dir.hpp"

namespace parlix::stt_validation {
namespace stt_validation_test {

namespace fs = std::filesystem;
using parlix::testing::read_file;
using parlix::testing::TempDir;
using parlix::testing::write_file;
using supervisor::ExitStatus;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Reading what the run wrote --------------------------------------------------------------

TEST(SttValidation, ReadsOnlyWellFormedWorkerLines) {
  using Line = WorkerValidationLine;
  struct Case {
    std::string_view text;
    std::optional<Line> line;
  };
  // Key order, outer blanks and unknown keys do not matter, and a null code counts as no code. A
  // line is refused when "error" is missing, repeated or not a string, when "code" is a number, or
  // when anything but blanks follows the object.
  for (const auto& [text, line] : {
           Case{R"({"code":"stt.x","error":"bad"})", Line{"bad", "stt.x"}},
           Case{R"(  {"error":"bad","code":null}  )", Line{"bad", std::nullopt}},
           Case{R"({"error":"bad"})", Line{"bad", std::nullopt}},
           Case{R"({"error":"bad","other":[1,2]})", Line{"bad", std::nullopt}},
           Case{R"({"code":"stt.x"})", std::nullopt},
           Case{R"({"error":"a","error":"b"})", std::nullopt},
           Case{R"({"error":1})", std::nullopt},
           Case{R"({"error":"bad","code":7})", std::nullopt},
           Case{R"({"error":"bad"} x)", std::nullopt},
           Case{R"(["bad","stt.x"])", std::nullopt},
           Case{"[INFO][voice_engine] loading", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(read_worker_validation_line(text), line) << text;
  }
}

TEST(SttValidation, TheTailIsTheLast800BytesTrimmedAndStartsAtACharacter) {
  EXPECT_EQ(stderr_tail("  short text \n"), "short text");
  EXPECT_EQ(stderr_tail(" \n\t "), "");

  // The text is 1000 bytes plus two newlines, and 800 y's must come back. That fixes the order of
  // the steps: cutting to 800 bytes before trimming would leave only 798 y's.
  const std::string long_text = std::string(200, 'x') + std::string(800, 'y');
  EXPECT_EQ(stderr_tail(long_text + "\n\n"), std::string(800, 'y'));

  // "ж" is two bytes; a cut after its first byte starts the tail at the next character.
  const std::string cut_inside = "ab" + std::string("ж") + std::string(799, 'z');
  // 2 + 2 + 799 is 803 bytes, so the cut drops three: "a", "b" and the first byte of the letter.
  // Its second byte cannot start a character and is dropped too, which leaves 799 bytes instead of
  // 800.
  EXPECT_EQ(stderr_tail(cut_inside), std::string(799, 'z'));
  // Here 1 + 2 + 798 is 801 bytes, so only the "a" goes and the two-byte letter stays whole at the
  // start of the tail.
  const std::string cut_before = "a" + std::string("ж") + std::string(798, 'z');
  EXPECT_EQ(stderr_tail(cut_before), "ж" + std::string(798, 'z'));
}

TEST(SttValidation, FailureMessagesFromHowTheRunEnded) {
  struct Case {
    // The exit code comes first and the signal second: {3, {}} is an exit with code 3,
    // {std::nullopt, 11} an end by signal 11.
    ExitStatus status;
    std::string stderr_text;
    ValidationError error;
  };
  const std::string onnx_line = R"({"code":"stt.model_onnx_unsupported","error":"ONNX here"})";
  const std::string plain_1000(1000, 'p');
  // The last well-formed worker line wins, even with log lines after it or a "\r\n" ending.
  // Without one, a normal exit is described by the stderr tail, or by the exit code if stderr is
  // empty; a signal gets the crash text, with the tail appended when there is one. An object
  // without "error" is plain text and shows up as the tail. A byte that is not UTF-8 becomes
  // U+FFFD, the three bytes ef bf bd.
  for (const auto& c : {
           Case{{2, {}},
                "[INFO][voice_engine::stt] loading\n" + onnx_line + "\n",
                {"ONNX here", "stt.model_onnx_unsupported"}},
           Case{{2, {}},
                R"({"code":null,"error":"first"})"
                "\n"
                R"({"code":"c2","error":"second"})"
                "\r\n[WARN][voice_engine] after\n",
                {"second", "c2"}},
           Case{{3, {}}, "", {"процесс валидации завершился с кодом 3", std::nullopt}},
           Case{{1, {}}, plain_1000 + "\n", {std::string(800, 'p'), std::nullopt}},
           Case{{std::nullopt, 11},
                "short text\n",
                {"нативный код аварийно завершился при загрузке модели (сигнал 11) — файлы "
                 "модели повреждены или несовместимы: short text",
                 std::nullopt}},
           Case{{std::nullopt, 9},
                "",
                {"нативный код аварийно завершился при загрузке модели (сигнал 9) — файлы "
                 "модели повреждены или несовместимы",
                 std::nullopt}},
           Case{{2, {}},
                R"({"code":"stt.x"})"
                "\n",
                {R"({"code":"stt.x"})", std::nullopt}},
           Case{{2, {}}, "bad \xff byte", {"bad \xef\xbf\xbd byte", std::nullopt}},
       }) {
    EXPECT_EQ(failure_from_run(c.status, c.stderr_text), c.error) << c.stderr_text;
  }
}

TEST(SttValidation, OnlyTheOnnxCodeBecomesAStructuredError) {
  const ValidationError onnx{"Модель в формате ONNX не поддерживается",
                             std::string(kOnnxUnsupportedCode)};
  // The structured form carries the bare message as its fallback: the "settings not applied"
  // wording that the Stt errors below get is not added here.
  const AppError structured = onnx.into_app_error(config_save_message);
  EXPECT_EQ(structured.kind(), AppError::Kind::Structured);
  EXPECT_EQ(structured.display(),
            R"({"code":"stt.model_onnx_unsupported","fallback":"Модель в формате ONNX не )"
            R"(поддерживается"})");

  // Another code and no code at all give the same result: an Stt error whose text holds the
  // message but not the code.
  for (const auto& other :
       {ValidationError{"boom", std::string("stt.other")}, ValidationError{"boom", std::nullopt}}) {
    const AppError stt = other.into_app_error(config_save_message);
    EXPECT_EQ(stt.kind(), AppError::Kind::Stt);
    EXPECT_EQ(stt.display(), "Speech-to-text: Настройки не применены: модель не загрузилась: boom");
  }
}

// ---- Runs of a scripted program --------------------------------------------------------------

class ScriptedWorker : public ::testing::Test {
 protected:
  // A program standing in for the worker: `body` runs in /bin/sh with the worker's arguments.
  fs::path script(std::string_view body) {
    // The counter gives each script of a test its own name, so a loop over several cases does not
    // overwrite a file that was just run.
    const auto path = dir_ / fmt::format("worker-{}.sh", count_++);
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    // The file is started directly as a program through its "#!" line, so it needs the execute
    // permission.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::expected<void, ValidationError> run(const fs::path& program,
                                           std::string_view model = "/models/m") {
    ValidationRun how;
    // Naming the worker here bypasses the search for an installed one; the time limit and poll
    // interval keep their defaults.
    how.worker = program;
    return validate_model_in_subprocess(model, msg::SttTranscribeOptions{}, how);
  }

  TempDir dir_;
  int count_ = 0;
};

TEST_F(ScriptedWorker, ExitCodeZeroSucceedsWhateverItWrote) {
  // The script writes a perfectly valid error line and still succeeds: stderr counts only once the
  // exit status says failure.
  EXPECT_TRUE(run(script(R"(echo '{"code":"c","error":"e"}' >&2; exit 0)")).has_value());
}

TEST_F(ScriptedWorker, TheRunGetsTheOptionAndTheCompactArgument) {
  const auto args = dir_ / "args";
  // The script stores its argument count and the first two arguments, one per line. The space, the
  // quotes and the non-ASCII letter in the model path would expose any splitting by a shell or
  // missing JSON escaping.
  ASSERT_TRUE(run(script(fmt::format(R"(printf '%s\n' "$#" "$1" "$2" > '{}')", args.string())),
                  "/models/ä \"m\"")
                  .has_value());
  // The comparison is byte for byte, so the keys must be added in the order in which the argument
  // has them: model_path, then options.
  json::OrderedValue expected = json::OrderedValue::object();
  expected["model_path"] = "/models/ä \"m\"";
  expected["options"] = msg::stt_transcribe_options_json(msg::SttTranscribeOptions{});
  EXPECT_EQ(read_file(args),
            "2\n--validate-stt-model\n" + json::dump_compact(expected).value() + "\n");
}

TEST_F(ScriptedWorker, TheRunGetsOnlyTheAllowedEnvironmentWithTheCacheDisabled) {
  ASSERT_EQ(::setenv("HOME", "/home/validator", 1), 0);
  // With TMPDIR removed, the expected list below is the same on machines that set it and on those
  // that do not.
  ASSERT_EQ(::unsetenv("TMPDIR"), 0);
  // This variable and LD_PRELOAD are set in the test process only to show that the child does not
  // inherit them.
  ASSERT_EQ(::setenv("CRISPASR_SIMULATE_HANG_OPEN", "1", 1), 0);
  ASSERT_EQ(::setenv("LD_PRELOAD", "", 1), 0);
  const auto env = dir_ / "env";
  // /proc/$$/environ holds the environment the shell was started with, without variables the shell
  // adds for itself later.
  ASSERT_TRUE(run(script(fmt::format("cat /proc/$$/environ > '{}'", env.string()))).has_value());
  std::vector<std::string> vars;
  std::string text = read_file(env);
  // Entries in environ are separated by NUL bytes rather than newlines, and the last one ends with
  // a NUL too, so each step cuts up to the NUL and goes on after it.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    vars.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // PATH is expected only if the test process has one. The vectors are compared as a whole, so the
  // order of the variables counts as well.
  const char* path = std::getenv("PATH");
  std::vector<std::string> expected = {"HOME=/home/validator"};
  if (path) expected.push_back(std::string("PATH=") + path);
  expected.push_back("GGML_METAL_PIPELINE_CACHE_DISABLE=1");
  EXPECT_EQ(vars, expected);
}

TEST_F(ScriptedWorker, TheLastWorkerLineGivesMessageAndCode) {
  const auto failed = run(script(R"(
echo '[INFO][voice_engine::stt] loading' >&2
echo '{"code":null,"error":"earlier"}' >&2
echo '{"code":"stt.model_onnx_unsupported","error":"Модель ONNX"}' >&2
echo '[WARN][voice_engine] trailing log' >&2
exit 2)"));
  ASSERT_FALSE(failed.has_value());
  // The null code of the earlier line must not mix with the later one: message and code come from
  // the same line.
  EXPECT_EQ(failed.error(), (ValidationError{"Модель ONNX", "stt.model_onnx_unsupported"}));
  EXPECT_EQ(failed.error().into_app_error(config_save_message).kind(), AppError::Kind::Structured);
}

TEST_F(ScriptedWorker, WithoutAWorkerLineTheStatusAndTailSpeak) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Of these 1000 bytes the last 800 are all b's, so an a in the message would mean that the tail
  // was cut in the wrong place.
  const std::string text_1000 = std::string(100, 'a') + std::string(900, 'b');
  // These are rules of failure_from_run again, this time with a real exit status and real stderr.
  // "kill -SEGV $$" makes the shell end itself by signal 11, so the status holds a signal and no
  // exit code.
  for (const auto& c : {
           Case{"exit 3", "процесс валидации завершился с кодом 3"},
           Case{fmt::format("printf '%s' '{}' >&2; exit 1", text_1000), std::string(800, 'b')},
           Case{"printf 'short text\\n' >&2; kill -SEGV $$",
                "нативный код аварийно завершился при загрузке модели (сигнал 11) — файлы модели "
                "повреждены или несовместимы: short text"},
           Case{R"(echo '{"code":"stt.x"}' >&2; exit 2)", R"({"code":"stt.x"})"},
       }) {
    const auto failed = run(script(c.body));
    ASSERT_FALSE(failed.has_value()) << c.body;
    EXPECT_EQ(failed.error(), (ValidationError{c.message, std::nullopt})) << c.body;
  }
}

TEST_F(ScriptedWorker, ARunPastTheLimitIsKilledAndReaped) {
  ValidationRun how;
  // exec replaces the shell with sleep, so the process that is killed is the sleeper itself and no
  // grandchild is left running. The line on stderr must not appear in the message, which names
  // only the limit.
  how.worker = script("echo started >&2; exec sleep 60");
  how.time_limit = std::chrono::seconds(1);
  const auto failed = validate_model_in_subprocess("/m", {}, how);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            (ValidationError{"валидация модели не уложилась в 1 с и была прервана", std::nullopt}));
  // No child of ours is left, not even a zombie.
  const pid_t left = ::waitpid(-1, nullptr, WNOHANG);
  // errno is saved at once because the checks below may make calls that change it. A result of 0
  // would mean a child still running, and a positive one a zombie reaped only now; -1 with ECHILD
  // means there is no child.
  const int err = errno;
  EXPECT_EQ(left, -1);
  EXPECT_EQ(err, ECHILD);
}

TEST_F(ScriptedWorker, TheDefaultLimitNames120Seconds) {
  EXPECT_EQ(ValidationRun{}.time_limit, std::chrono::seconds(120));
  EXPECT_EQ(ValidationRun{}.poll_interval, std::chrono::milliseconds(50));
}

TEST_F(ScriptedWorker, AProgramThatCannotStartIsReported) {
  const auto not_executable = dir_ / "worker";
  write_file(not_executable, "#!/bin/sh\nexit 0\n");
  // The script itself is valid; only the execute permission is missing, so the start fails with
  // EACCES, which is error 13.
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  const auto failed = run(not_executable);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            (ValidationError{"не удалось запустить процесс валидации модели: Permission denied "
                             "(os error 13)",
                             std::nullopt}));
}

TEST(SttValidation, WithoutAWorkerBesideTheExecutableNothingRuns) {
  // A worker next to the test program would be found and started, and the expected "not found"
  // error could not occur.
  if (supervisor::worker_beside_executable()) GTEST_SKIP() << "a worker lies beside the tests";
  const auto failed = validate_model_in_subprocess("/m", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            (ValidationError{"voice-worker binary not found for model validation", std::nullopt}));
}

// A build tree keeps the worker in its resources' "binaries" folder, where the supervisor finds
// it: the validation finds the same program there.
TEST(SttValidation, WithoutAWorkerBesideTheExecutableTheResourcesOneRuns) {
  if (supervisor::worker_beside_executable()) GTEST_SKIP() << "a worker lies beside the tests";
  parlix::testing::TempDir dir;
  const auto binaries = dir.path() / "binaries";
  fs::create_directories(binaries);
  // The script creates this file, so its presence proves that the program from the resources
  // folder really ran.
  const auto started = dir.path() / "started";
  write_file(binaries / "parlix-voice-worker",
             "#!/bin/sh\ntouch '" + started.string() + "'\nexit 0\n");
  fs::permissions(binaries / "parlix-voice-worker", fs::perms::owner_all);
  ValidationRun run;
  // Only the resource folder is given and no worker path, so the search has to find the program by
  // itself.
  run.resource_dir = dir.path();
  const auto validated = validate_model_in_subprocess("/m", {}, run);
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(validated.has_value()) << validated.error().message;
  EXPECT_TRUE(fs::exists(started));
}

TEST(SttValidation, AnArgumentThatIsNotUtf8CannotBeWritten) {
  // The byte ff occurs in no UTF-8 text, so the JSON argument cannot be built. No worker is named
  // here, yet the message is about the argument: it is built before a worker is looked for.
  const auto failed = validate_model_in_subprocess("/models/\xff", {});
  ASSERT_FALSE(failed.has_value());
  // Only the start is compared, since the reason after it describes the encoding error in detail.
  EXPECT_THAT(failed.error().message, StartsWith("не удалось сериализовать параметры валидации: "));
  EXPECT_EQ(failed.error().code, std::nullopt);
}

// ---- Runs of the real worker -----------------------------------------------------------------

#if defined(PARLIX_VOICE_WORKER_BIN) && defined(PARLIX_DEFAULT_STT_MODEL_DIR)

ValidationRun real_worker() {
  ValidationRun how;
  // All other settings keep their defaults; a test that needs a shorter limit or extra variables
  // changes its own copy.
  how.worker = PARLIX_VOICE_WORKER_BIN;
  return how;
}

TEST(SttValidation, TheRealWorkerLoadsTheDefaultModel) {
  // The worker gets HOME, not XDG_CACHE_HOME: the unpacked model lands under it.
  TempDir home;
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  const auto loaded = validate_model_in_subprocess(PARLIX_DEFAULT_STT_MODEL_DIR, {}, real_worker());
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
}

TEST(SttValidation, TheRealWorkerRefusesAnOnnxModelWithItsCode) {
  TempDir models;
  // The file holds just the word "onnx", so the refusal cannot depend on a model that would load.
  write_file(models / "model.onnx", "onnx");
  const auto failed = validate_model_in_subprocess(models.path().string(), {}, real_worker());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "stt.model_onnx_unsupported");
  EXPECT_THAT(failed.error().message, HasSubstr("ONNX"));
  // The error becomes structured only if the code the worker prints equals kOnnxUnsupportedCode,
  // so this check ties the two programs together.
  const AppError error = failed.error().into_app_error(config_save_message);
  EXPECT_EQ(error.kind(), AppError::Kind::Structured);
  EXPECT_THAT(error.display(), StartsWith(R"({"code":"stt.model_onnx_unsupported","fallback":)"));
}

TEST(SttValidation, TheRealWorkerReportsAMissingModel) {
  TempDir models;
  const auto failed = validate_model_in_subprocess((models / "absent").string(), {}, real_worker());
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().message.empty());
  // A message starting with "{" would mean that the worker's JSON line was not recognised and its
  // raw text was used as the tail.
  EXPECT_THAT(failed.error().message, ::testing::Not(StartsWith("{")));
}

// The worker process the validation started: our one child.
std::optional<pid_t> our_child() {
  // Every process has a directory in /proc named by its number. The loop reads the parent's number
  // from each one's stat file and returns the first whose parent is this process.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Names with any other character, such as "self" or "meminfo", are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // A stat line reads "4711 (name) S 99 ...", and the name may itself hold blanks or
    // parentheses, so the last ")" marks its end. Skipping two characters from there leaves "S 99
    // ...": the state, then the parent.
    const auto close = line.rfind(')');
    // A process that ended during the walk leaves an empty line, which is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // A zombie is still listed with its parent, so an empty result also means that the child was
    // reaped.
    if (parent == ::getpid()) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

TEST(SttValidation, AHangingModelOpenIsKilledAtTheLimit) {
  TempDir cache;
  ASSERT_EQ(::setenv("HOME", cache.path().c_str(), 1), 0);
  auto how = real_worker();
  how.time_limit = std::chrono::seconds(2);
  // The child does not inherit this variable from the test process, so it has to be passed
  // explicitly. It makes the model open hang until the limit strikes.
  how.extra_env = {{"CRISPASR_SIMULATE_HANG_OPEN", "1"}};
  const auto failed = validate_model_in_subprocess(PARLIX_DEFAULT_STT_MODEL_DIR, {}, how);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "валидация модели не уложилась в 2 с и была прервана");
  EXPECT_EQ(our_child(), std::nullopt);
}

TEST(SttValidation, AWorkerEndedBySignalIsReportedAsANativeCrash) {
  TempDir cache;
  ASSERT_EQ(::setenv("HOME", cache.path().c_str(), 1), 0);
  auto how = real_worker();
  // The limit leaves ample time for the signal sent below; otherwise the run would end with the
  // time-limit message.
  how.time_limit = std::chrono::seconds(60);
  how.extra_env = {{"CRISPASR_SIMULATE_HANG_OPEN", "1"}};
  // While the model open hangs, the worker aborts as native code would (SIGABRT: the
  // sanitizers of a test build turn a SIGSEGV into an exit of their own).
  std::atomic<bool> crashed = false;
  std::jthread crasher([&](std::stop_token stop) {
    // The stop request ends the loop if the validation returns before a child was ever seen;
    // without it join would wait forever.
    while (!stop.stop_requested()) {
      if (auto pid = our_child()) {
        // Give it time to reach the open, so its log lines are in the stream.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Records whether the signal could be sent, so that a child that had already gone is not
        // taken for a crash.
        crashed = ::kill(*pid, SIGABRT) == 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto failed = validate_model_in_subprocess(PARLIX_DEFAULT_STT_MODEL_DIR, {}, how);
  crasher.request_stop();
  // After the join the thread can send no more signals, and crashed has its final value.
  crasher.join();
  ASSERT_TRUE(crashed);
  ASSERT_FALSE(failed.has_value());
  // Signal 6 is SIGABRT. Only the start is compared because the worker's log tail may follow.
  EXPECT_THAT(failed.error().message,
              StartsWith("нативный код аварийно завершился при загрузке модели (сигнал 6) — "
                         "файлы модели повреждены или несовместимы"));
  EXPECT_EQ(failed.error().code, std::nullopt);
}

#else

TEST(SttValidation, TheRealWorkerRuns) {
  // Shows up as a skipped test, so a build without the real worker is visible in the report.
  GTEST_SKIP() << "PARLIX_VOICE_WORKER_BIN / PARLIX_DEFAULT_STT_MODEL_DIR are not defined";
}

#endif

}  // namespace stt_validation_test
}  // namespace parlix::stt_validation
