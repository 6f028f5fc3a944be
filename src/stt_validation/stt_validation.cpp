#include "stt_validation/stt_validation.hpp"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "supervisor/command.hpp"

namespace parlix::stt_validation {

namespace {

// Enough for every log line and the worker's result line; a flood beyond it keeps its end,
// which is what the messages quote.
constexpr std::size_t kMaxKeptStderrBytes = 1 << 20;
// After the run ended, how long its error stream may take to close (a grandchild holding it
// open must not keep the caller waiting).
constexpr std::chrono::seconds kStderrCloseWait{5};

// The error stream of one run, read to its end by a thread of its own.
struct StderrBuffer {
  std::mutex mutex;
  std::condition_variable closed;
  std::string bytes;
  bool done = false;

  void append(const char* data, std::size_t n) {
    std::lock_guard lock(mutex);
    bytes.append(data, n);
    if (bytes.size() > kMaxKeptStderrBytes) bytes.erase(0, bytes.size() - kMaxKeptStderrBytes);
  }

  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    closed.notify_all();
  }

  std::string take_when_closed(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex);
    closed.wait_for(lock, limit, [&] { return done; });
    return std::move(bytes);
  }
};

void read_to_end(int fd, const std::shared_ptr<StderrBuffer>& buffer) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the reading; what was read is kept.
    if (n <= 0) break;
    buffer->append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  buffer->finish();
}

std::string io_text(const std::error_code& ec) { return error::io_error_text(ec); }

ValidationError plain(std::string message) { return {std::move(message), std::nullopt}; }

std::expected<std::string, ValidationError> validation_argument(
    std::string_view model_path, const msg::SttTranscribeOptions& options) {
  json::OrderedValue argument = json::OrderedValue::object();
  argument["model_path"] = std::string(model_path);
  argument["options"] = msg::stt_transcribe_options_json(options);
  auto text = json::dump_compact(argument);
  if (!text) {
    return std::unexpected(
        plain("не удалось сериализовать параметры валидации: " + text.error().message));
  }
  return std::move(*text);
}

}  // namespace

AppError ValidationError::into_app_error(
    const std::function<std::string(std::string_view)>& make_text) const {
  if (code == kOnnxUnsupportedCode) {
    // The message is the fallback the front end shows when it does not know the code.
    return AppError::Structured(error::err_structured(*code, message));
  }
  return AppError::Stt(make_text(message));
}

std::string config_save_message(std::string_view message) {
  return fmt::format("Настройки не применены: модель не загрузилась: {}", message);
}

std::optional<WorkerValidationLine> read_worker_validation_line(std::string_view line) {
  auto value = json::parse_strict(json::trim_white_space(line));
  if (!value || !value->is_object()) return std::nullopt;
  static const json::Fields<WorkerValidationLine> fields{
      "struct WorkerValidationLine",
      {
          {json::required("error"), &WorkerValidationLine::error},
          {"code", &WorkerValidationLine::code},
      }};
  auto read = fields(*value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string stderr_tail(std::string_view text) {
  std::string_view tail = json::trim_white_space(text);
  if (tail.size() > kTailBytes) {
    tail.remove_prefix(tail.size() - kTailBytes);
    // A cut inside a character starts the tail at the next one.
    while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) {
      tail.remove_prefix(1);
    }
    tail = json::trim_white_space(tail);
  }
  return std::string(tail);
}

ValidationError failure_from_run(const supervisor::ExitStatus& status,
                                 std::string_view error_stream) {
  const std::string text = json::utf8_lossy(error_stream);
  // The last line that reads wins: the worker writes its result line after its log lines.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (auto parsed = read_worker_validation_line(*line)) {
      return {std::move(parsed->error), std::move(parsed->code)};
    }
  }

  const std::string tail = stderr_tail(text);
  if (status.signal) {
    std::string message = fmt::format(
        "нативный код аварийно завершился при загрузке модели (сигнал {}) — файлы модели "
        "повреждены или несовместимы",
        *status.signal);
    if (!tail.empty()) message += ": " + tail;
    return plain(std::move(message));
  }
  if (tail.empty()) {
    return plain(fmt::format("процесс валидации завершился с кодом {}", status.code.value_or(-1)));
  }
  return plain(tail);
}

std::expected<void, ValidationError> validate_model_in_subprocess(
    std::string_view model_path, const msg::SttTranscribeOptions& options,
    const ValidationRun& run) {
  auto argument = validation_argument(model_path, options);
  if (!argument) return std::unexpected(std::move(argument.error()));

  // The serving worker's own look-up: a build tree keeps the worker in its resources only.
  const auto worker =
      run.worker ? run.worker : supervisor::find_worker_executable(run.resource_dir);
  if (!worker) return std::unexpected(plain("voice-worker binary not found for model validation"));

  auto command = supervisor::worker_command(*worker, false, -1, std::nullopt, run.extra_env);
  command.args = {std::string(kValidateOption), std::move(*argument)};
  auto child = supervisor::spawn(command);
  if (!child) {
    return std::unexpected(
        plain("не удалось запустить процесс валидации модели: " + io_text(child.error())));
  }

  auto buffer = std::make_shared<StderrBuffer>();
  const int stderr_fd = child->take_stderr();
  try {
    // Owns the pipe; joined by nobody, it ends when the child's error stream closes.
    std::thread([stderr_fd, buffer] { read_to_end(stderr_fd, buffer); }).detach();
  } catch (const std::system_error&) {
    // Without a reader the run still ends; its messages are lost.
    ::close(stderr_fd);
    buffer->finish();
  }

  const auto start = std::chrono::steady_clock::now();
  supervisor::ExitStatus status;
  for (;;) {
    auto ended = child->try_wait();
    if (!ended) {
      return std::unexpected(
          plain("ошибка ожидания процесса валидации: " + io_text(ended.error())));
    }
    if (*ended) {
      status = **ended;
      break;
    }
    if (std::chrono::steady_clock::now() - start > run.time_limit) {
      (void)child->kill();
      (void)child->wait();
      return std::unexpected(plain(fmt::format(
          "валидация модели не уложилась в {} с и была прервана", run.time_limit.count())));
    }
    std::this_thread::sleep_for(run.poll_interval);
  }
  if (status.success()) return {};
  return std::unexpected(failure_from_run(status, buffer->take_when_closed(kStderrCloseWait)));
}

}  // namespace parlix::stt_validation
