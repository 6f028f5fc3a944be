// parlix-voice-worker: the speech worker. Serves the application over the socket it inherits
// ("--fd N"), or loads one speech model and reports the outcome ("--validate-stt-model JSON").
#include <cstdio>
#include <string_view>
#include <variant>
#include <vector>

#include "voice-engine/log.hpp"
#include "voice-worker/entry.hpp"
#include "voice-worker/loop.hpp"

int main(int argc, char** argv) {
  namespace worker = parlix::voice_worker;
  worker::install_stderr_logger();

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const worker::CommandLine command = worker::parse_command_line(args);

  if (const auto* validate = std::get_if<worker::modes::Validate>(&command)) {
    const int status = worker::run_validation(validate->request_json);
    std::fflush(stderr);
    worker::loop_::exit_now(status);
  }
  const auto* serve = std::get_if<worker::modes::Serve>(&command);
  if (serve == nullptr) {
    worker::write_stderr_line(worker::kMissingFdMessage);
    return worker::kExitUsage;
  }
  VE_LOG_INFO(worker::LOG_TARGET, "voice-worker: started on fd {}", serve->fd);
  worker::loop_::run(serve->fd);
}
