// Version, log hooks, failure categories, capability list and the fault-injection switches.
#include <sphinxbase/err.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "crispasr.h"
#include "internal.hpp"

namespace parlix::speech_lib {
namespace {

struct Hook {
  crispasr_log_callback callback = nullptr;
  void* user_data = nullptr;
};

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

Hook& hook() {
  static Hook h;
  return h;
}

thread_local int32_t last_category = CRISPASR_ERROR_NONE;

void install_hook(crispasr_log_callback callback, void* user_data) {
  route_engine_logging();
  std::lock_guard lock(hook_mutex());
  hook() = Hook{callback, user_data};
}

// sphinxbase formats its messages itself and hands them over as "%s" plus the text.
void engine_log(void*, err_lvl_t, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return;
  log_message(LogLevel::Debug, text);
}

// pocketsphinx prints its configuration straight to sphinxbase's log stream; this stream
// hands what it gets to the hook instead.
ssize_t engine_stream_write(void*, const char* data, size_t size) {
  log_message(LogLevel::Debug, std::string_view(data, size));
  return static_cast<ssize_t>(size);
}

FILE* engine_stream() {
  cookie_io_functions_t io{};
  io.write = engine_stream_write;
  FILE* stream = fopencookie(nullptr, "w", io);
  if (stream != nullptr) setvbuf(stream, nullptr, _IOLBF, 4096);
  return stream;
}

constexpr const char kCaps[] = "parakeet\tbeam-search,internal-chunking,unbounded-input\n";

}  // namespace

void log_message(LogLevel level, std::string_view text) {
  Hook h;
  {
    std::lock_guard lock(hook_mutex());
    h = hook();
  }
  if (h.callback == nullptr || text.empty()) return;
  const std::string copy(text);
  h.callback(static_cast<int32_t>(level), copy.c_str(), h.user_data);
}

void route_engine_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_logfp(engine_stream());  // NULL (no stream) silences it
    err_set_callback(engine_log, nullptr);
  });
}

void set_error_category(int32_t category) { last_category = category; }

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

void hang_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace parlix::speech_lib

using namespace parlix::speech_lib;

extern "C" {

const char* crispasr_c_api_version(void) { return "ca-0.8.49.1 (pocketsphinx 5prealpha)"; }

void ggml_log_set(crispasr_log_callback callback, void* user_data) {
  install_hook(callback, user_data);
}

void whisper_log_set(crispasr_log_callback callback, void* user_data) {
  install_hook(callback, user_data);
}

int32_t crispasr_last_error_category(void) { return last_category; }

int32_t crispasr_backend_caps_list_abi(char* buffer, int32_t size) {
  constexpr auto needed = static_cast<int32_t>(sizeof kCaps - 1);
  if (buffer == nullptr || size < needed) return -needed;
  std::memcpy(buffer, kCaps, needed);
  return needed;
}

int32_t crispasr_metal_pipeline_cache_flush(void) { return 0; }

}  // extern "C"
