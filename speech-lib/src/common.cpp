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

// A message cut to the buffer still ends its line, so the next one does not join it.
void end_cut_line(char* text, size_t size, int formatted) {
  if (static_cast<size_t>(formatted) >= size) text[size - 2] = '\n';
}

// sphinxbase formats its messages itself and hands them over as "%s" plus the text. Its
// INFOCONT messages carry on the line of the message before (a list printed piece by
// piece), which is what the hook's continuation level says.
void engine_log(void*, err_lvl_t level, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return;
  end_cut_line(text, sizeof text, n);
  log_message(level == ERR_INFOCONT ? LogLevel::Cont : LogLevel::Debug, text);
}

// pocketsphinx prints its configuration straight to sphinxbase's log stream; this stream
// hands what it gets to the hook instead. A line longer than the stream's buffer arrives in
// pieces; the pieces after the first continue it. The FILE's own lock serialises the calls.
bool engine_stream_mid_line = false;

ssize_t engine_stream_write(void*, const char* data, size_t size) {
  if (size == 0) return 0;
  log_message(engine_stream_mid_line ? LogLevel::Cont : LogLevel::Debug,
              std::string_view(data, size));
  engine_stream_mid_line = data[size - 1] != '\n';
  return static_cast<ssize_t>(size);
}

FILE* engine_stream() {
  cookie_io_functions_t io{};
  io.write = engine_stream_write;
  FILE* stream = fopencookie(nullptr, "w", io);
  if (stream != nullptr) setvbuf(stream, nullptr, _IOLBF, 4096);
  return stream;
}

// pocketsphinx's n-gram search takes no per-word boost, so the forms handed over as hotwords
// are only looked up, never used to bias the decoding: "no-term-hints" tells the application.
constexpr const char kCaps[] =
    "parakeet\tbeam-search,internal-chunking,unbounded-input,no-term-hints\n";

}  // namespace

void log_message(LogLevel level, std::string_view text) noexcept {
  Hook h;
  {
    std::lock_guard lock(hook_mutex());
    h = hook();
  }
  if (h.callback == nullptr || text.empty()) return;
  try {
    const std::string copy(text);
    h.callback(static_cast<int32_t>(level), copy.c_str(), h.user_data);
  } catch (const std::exception&) {
    // Without memory for the copy the message is dropped; the call it reports goes on.
  }
}

void note_exception(std::string_view where, const std::exception& e) noexcept {
  set_error_category(CRISPASR_ERROR_INTERNAL);
  char text[512];
  const int n = std::snprintf(text, sizeof text, "%.*s: internal failure: %s\n",
                              static_cast<int>(where.size()), where.data(), e.what());
  if (n <= 0) return;
  end_cut_line(text, sizeof text, n);
  log_message(LogLevel::Error, text);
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
