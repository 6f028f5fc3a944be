/*
 * Turns the worker's arguments into a mode, runs the one-off model validation and writes lines to
 * stderr. A validation request is parsed strictly and its model loaded; the result is an exit
 * code, with a failure also told in one stderr line. That line and the log messages share one
 * writer, which gives up silently when it cannot write.
 */
#include "voice-worker/entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "voice-engine/log.hpp"

namespace parlix::voice_worker {

namespace log = voice_engine::log;

// Takes one optional sign and decimal digits: "+3" gives 3, while "", "-" and " 3" give nothing.
// Negative numbers pass, so the result need not be a usable descriptor.
std::optional<int> parse_descriptor(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with the sign so that -2147483648 fits.
  std::string signed_digits = negative ? "-" : "";
  // A plus sign is left out because from_chars does not accept one. A value beyond int, such as
  // 2147483648, ends in nullopt.
  signed_digits += digits;
  int value = 0;
  const auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return value;
}

// Validation is searched for first and so wins over --fd wherever it stands. As the last argument
// it has no value and is ignored.
CommandLine parse_command_line(std::span<const std::string_view> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--validate-stt-model") continue;
    if (i + 1 < args.size()) return modes::Validate{std::string(args[i + 1])};
    break;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--fd" || i + 1 >= args.size()) continue;
    // A value that does not parse only moves the search on: "--fd x --fd 5" serves 5.
    if (const auto fd = parse_descriptor(args[i + 1])) return modes::Serve{*fd};
  }
  return modes::MissingFd{};
}

json::Result<SttValidationRequest> read_validation_request(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  static const json::Fields<SttValidationRequest> fields{
      "struct SttValidationRequest",
      {
          {json::required("model_path"), &SttValidationRequest::model_path},
          {json::required("options"), &SttValidationRequest::options,
           msg::read_stt_transcribe_options},
      }};
  return fields(*value);
}

std::string validation_failure_line(const voice_engine::stt::SttLoadError& error) {
  json::OrderedValue line = json::OrderedValue::object();
  line["code"] =
      error.code ? json::OrderedValue(json::utf8_lossy(*error.code)) : json::OrderedValue(nullptr);
  line["error"] = json::utf8_lossy(error.message);
  // Every text is valid UTF-8 now, so the writer cannot fail.
  return json::dump_compact(line).value_or(R"({"code":null,"error":""})");
}

// The model is dropped on return; only whether it loads matters. A bad request and a failed load
// share an exit code, so the stderr text tells them apart.
int run_validation(std::string_view request_json) {
  auto request = read_validation_request(request_json);
  if (!request) {
    write_stderr_line(std::string(kBadValidationPrefix) + request.error().message);
    return kExitUsage;
  }
  auto model = voice_engine::stt::SttCtx::load(request->model_path, request->options);
  if (!model) {
    write_stderr_line(validation_failure_line(model.error()));
    return kExitUsage;
  }
  return kExitOk;
}

void write_stderr_line(std::string_view text) noexcept {
  std::string line;
  try {
    // Text and newline go out from one buffer, so that a single write can usually carry the whole
    // line.
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
  } catch (...) {
    return;
  }
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void install_stderr_logger() {
  log::set_max_level(log::Level::Info);
  log::set_sink([](log::Level level, std::string_view target, std::string_view message) {
    write_stderr_line(log::stderr_line(level, target, message));
  });
}

}  // namespace parlix::voice_worker
