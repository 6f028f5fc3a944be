#pragma once

// Checks that parlix-voice-worker can load a speech model, in a short-lived run of its own
// ("--validate-stt-model"), never in the serving worker: a crash of the native speech code on
// a damaged model then ends only that run.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "voice-protocol/msg.hpp"

namespace parlix::supervisor {
struct ExitStatus;
}  // namespace parlix::supervisor

namespace parlix::stt_validation {

inline constexpr std::chrono::seconds kTimeLimit{120};
inline constexpr std::chrono::milliseconds kPollInterval{50};
// The largest tail of the error stream quoted in a message.
inline constexpr std::size_t kTailBytes = 800;
inline constexpr std::string_view kValidateOption = "--validate-stt-model";
// The code whose failure the configuration save reports as a structured error.
inline constexpr std::string_view kOnnxUnsupportedCode = "stt.model_onnx_unsupported";

struct ValidationError {
  // What went wrong, in the user's language or in the worker's words.
  std::string message;
  // The worker's error code; only from a line the worker wrote.
  std::optional<std::string> code;

  // "stt.model_onnx_unsupported" becomes the structured error of that code with `message` as
  // its fallback; anything else the Speech-to-text error whose text `make_text` builds from
  // `message`.
  AppError into_app_error(const std::function<std::string(std::string_view)>& make_text) const;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// The configuration save's text: "Настройки не применены: модель не загрузилась: {}".
std::string config_save_message(std::string_view message);

// One line the worker writes to its error stream when the model does not load:
// {"code": string or null (optional), "error": string}; other keys are ignored.
struct WorkerValidationLine {
  std::string error;
  std::optional<std::string> code;

  friend bool operator==(const WorkerValidationLine&, const WorkerValidationLine&) = default;
};

// The line read as a WorkerValidationLine (white space around it allowed); nothing when it is
// not one: no object, a repeated key, no "error", a value of the wrong type, text after it.
std::optional<WorkerValidationLine> read_worker_validation_line(std::string_view line);

// The last kTailBytes bytes of the text with white space trimmed at both ends, starting at a
// character boundary.
std::string stderr_tail(std::string_view text);

// The failure of a run that did not exit with code 0, from how it ended and what it wrote to
// its error stream: the last WorkerValidationLine, else a message from the status and the tail.
ValidationError failure_from_run(const supervisor::ExitStatus& status,
                                 std::string_view error_stream);

// How one run is made; production uses the defaults.
struct ValidationRun {
  // The worker program; none: found as the supervisor finds it, "parlix-voice-worker" beside
  // the running executable, else in the "binaries" folder of `resource_dir`.
  std::optional<std::filesystem::path> worker;
  std::optional<std::filesystem::path> resource_dir;
  std::chrono::seconds time_limit = kTimeLimit;
  std::chrono::milliseconds poll_interval = kPollInterval;
  // Fault-injection switches of the speech library (only those names reach the worker).
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// Loads `model_path` with `options` once in a worker of its own and waits for it, at most the
// time limit (the run is then killed). Blocks the calling thread.
std::expected<void, ValidationError> validate_model_in_subprocess(
    std::string_view model_path, const msg::SttTranscribeOptions& options,
    const ValidationRun& run = {});

}  // namespace parlix::stt_validation
