// The parlix desktop program. Its shell, windows and subsystems arrive module by module;
// for now it sets up logging and the application state and reports what is missing.
#include <cstdio>

#include "app_state.hpp"
#include "logging.hpp"
#include "paths.hpp"

namespace {
constexpr std::string_view kLogTarget = "parlix_lib::startup";
}

int main() {
  using namespace parlix;
  const auto log_dir = paths::ensure_log_dir();
  if (!log_dir) {
    std::fprintf(stderr, "parlix: %s\n", log_dir.error().c_str());
    return 1;
  }
  logging::Config config;
  config.log_dir = *log_dir;
  if (auto logs = logging::init(config); !logs) {
    std::fprintf(stderr, "parlix: %s\n", logs.error().c_str());
    return 1;
  }
  AppState state;
  PARLIX_LOG_INFO(kLogTarget, "Parlix started; logs in {}", log_dir->string());
  PARLIX_LOG_WARN(kLogTarget, "the desktop shell is not built yet: nothing to show, exiting");
  logging::shutdown();
  return 0;
}
