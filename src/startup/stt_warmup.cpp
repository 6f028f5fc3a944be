/*
 * Decides whether the configured speech model is loaded ahead of its first use, and loads it
 * through the supervisor. The entry point checks that a runtime and a supervisor exist, then hands
 * a blocking task its own copy of the settings and a share of the memory source. The task passes
 * its gates in order: a configured model, a buildable request, a known size, enough memory. The
 * first gate that fails logs its reason and ends the task.
 */
#include "startup/stt_warmup.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "recording/preload.hpp"
#include "runtime/runtime.hpp"
#include "supervisor/supervisor.hpp"

namespace parlix::startup {

namespace {

constexpr std::string_view kWarmupLog = "parlix_lib::startup";

// Rounds down, so two figures less than a MiB apart can print alike in a refusal.
std::uint64_t mib(std::uint64_t bytes) { return bytes >> 20; }

void skipped(std::string_view reason) {
  PARLIX_LOG_INFO(kWarmupLog, "voice-worker: start-up preload skipped: {}", reason);
}

void preload_at_startup(shell::App& app, const settings::Settings& settings,
                        const proc::SystemMemoryLike& memory) {
  AppState& state = app.state();
  if (!settings.stt_model_path.is_configured()) return skipped("no speech model configured");
  auto request = recording::build_preload_request(app, settings);
  if (!request) return skipped(request.error());
  const auto size = model_bytes(request->model_path);
  // Passing this check also proves that `size` holds a value, because a missing size is refused;
  // `*size` below relies on it.
  if (auto refused = startup_preload_refusal(size, memory)) {
    return skipped(*refused);
  }
  // Read again for the log line alone. The figures may have moved since the check, so a failed
  // read or a used figure above the total prints as 0.
  const auto total = memory.total_bytes();
  const auto used = memory.used_bytes();
  PARLIX_LOG_INFO(kWarmupLog, "voice-worker: start-up preload of {} ({} MiB, {} MiB available)",
                  json::debug_quoted(request->model_path), mib(*size),
                  mib(total && used && *total > *used ? *total - *used : 0));
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = recording::prewarm(*state.supervisor, *request);
  if (outcome.kind != recording::PreloadOutcome::Kind::Done) return;
  // Kept for the first dictation; after it the idle unload counts as after any dictation.
  state.supervisor->note_use();
  state.supervisor->note_warmed_ahead();
  PARLIX_LOG_INFO(kWarmupLog, "voice-worker: start-up preload done in {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count());
}

}  // namespace

std::optional<std::uint64_t> model_bytes(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Follows links, so a configured path that is itself a link is measured by what it points to.
  const auto status = fs::status(path, ec);
  if (ec) return std::nullopt;
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
  }
  if (!fs::is_directory(status)) return std::nullopt;
  std::uint64_t total = 0;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // is_regular_file follows links too, so the second test is what keeps linked files out of the
    // sum.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto size = it->file_size(entry_ec);
    if (!entry_ec) total += static_cast<std::uint64_t>(size);
  }
  // A walk that broke off gives no partial sum, which could let too large a model pass the memory
  // check.
  if (ec || total == 0) return std::nullopt;
  return total;
}

std::optional<std::string> startup_preload_refusal(std::optional<std::uint64_t> model_size,
                                                   const proc::SystemMemoryLike& memory) {
  if (!model_size) return "the model's files were not found";
  const auto pressure = memory.pressure();
  if (pressure == proc::MemoryPressure::Warn || pressure == proc::MemoryPressure::Critical) {
    return fmt::format("memory pressure is {}", proc::pressure_name(pressure));
  }
  const auto total = memory.total_bytes();
  if (!total) return total.error();
  const auto used = memory.used_bytes();
  if (!used) return used.error();
  // Held at 0, because the unsigned difference would wrap to a huge figure.
  const std::uint64_t available = *total > *used ? *total - *used : 0;
  // A 100 MiB model needs 2 * 100 + 512 = 712 MiB; exactly 712 MiB available is enough.
  const std::uint64_t needed = 2 * *model_size + kStartupPreloadHeadroomBytes;
  if (available < needed) {
    return fmt::format("{} MiB available, {} MiB needed", mib(available), mib(needed));
  }
  return std::nullopt;
}

// `app` is captured by reference, so it must outlive the task.
void spawn_stt_startup_preload(shell::App& app, const settings::Settings& settings,
                               std::shared_ptr<const proc::SystemMemoryLike> memory) {
  AppState& state = app.state();
  if (state.runtime == nullptr || !state.supervisor) return skipped("no runtime to run it on");
  // The model's files and /proc are read off the caller's thread, the main loop's at start-up.
  (void)state.runtime->spawn_blocking(
      [&app, settings, memory = std::move(memory)] { preload_at_startup(app, settings, *memory); });
}

}  // namespace parlix::startup
