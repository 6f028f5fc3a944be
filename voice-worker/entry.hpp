#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "voice-engine/stt.hpp"
#include "voice-protocol/msg.hpp"

// The worker's entry: its command line, its stderr log sink and the validation mode. Serving
// mode is the socket loop (loop.hpp).
namespace parlix::voice_worker {

inline constexpr std::string_view LOG_TARGET = "parlix_voice_worker";

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
// Serving: the socket or the peer broke the protocol, or the inference thread is gone.
inline constexpr int kExitProtocol = 1;
// No usable "--fd", or a validation that failed.
inline constexpr int kExitUsage = 2;

inline constexpr std::string_view kMissingFdMessage = "parlix-voice-worker: missing --fd <n>";
inline constexpr std::string_view kBadValidationPrefix =
    "невалидный payload валидации STT-модели: ";

namespace modes {
// "--validate-stt-model" followed by its JSON argument.
struct Validate {
  std::string request_json;
  friend bool operator==(const Validate&, const Validate&) = default;
};
// "--fd" followed by a descriptor number.
struct Serve {
  int fd = -1;
  friend bool operator==(const Serve&, const Serve&) = default;
};
struct MissingFd {
  friend bool operator==(const MissingFd&, const MissingFd&) = default;
};
}  // namespace modes

using CommandLine = std::variant<modes::Validate, modes::Serve, modes::MissingFd>;

// The arguments after the program name. The validation form is looked for first; a
// "--validate-stt-model" without a following argument does not choose it. Then the first
// "--fd" followed by a number chooses serving mode; a "--fd" followed by something else is
// skipped.
CommandLine parse_command_line(std::span<const std::string_view> args);

// A decimal signed 32-bit number: an optional "+" or "-", then one or more digits only.
std::optional<int> parse_descriptor(std::string_view text);

// The argument of validation mode.
struct SttValidationRequest {
  std::string model_path;
  msg::SttTranscribeOptions options;

  friend bool operator==(const SttValidationRequest&, const SttValidationRequest&) = default;
};

// Strict: a repeated key, a missing member or anything but blanks after the object fails.
json::Result<SttValidationRequest> read_validation_request(std::string_view text);

// The one line a failed validation writes, without its line break:
// {"code":"stt.model_onnx_unsupported","error":"…"} or {"code":null,"error":"…"}.
std::string validation_failure_line(const voice_engine::stt::SttLoadError& error);

// Loads the model once and closes it again. Writes the rejection of a bad argument or the
// failure line to standard error; returns the exit status (0 or 2).
int run_validation(std::string_view request_json);

// The text and a line break to standard error in one write (the rest of a short write
// follows), so lines of two threads never mix.
void write_stderr_line(std::string_view text) noexcept;

// Sends every record of the worker's log facade to standard error as
// "[LEVEL][target] message", with Info as the fixed maximum level.
void install_stderr_logger();

}  // namespace parlix::voice_worker
