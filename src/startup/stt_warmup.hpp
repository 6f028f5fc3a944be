#pragma once

// The start-up's warm-up of the speech worker: the configured model is loaded once in the
// background, so the first dictation finds the worker as warm as the second one does (the
// first load of a model, its unpacking and its files' first read, holds the worker past the
// live text's wait). The idle unload keeps the loaded worker until the first dictation uses it,
// whatever `sttIdleUnloadSecs` says, and then treats it as after any dictation.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/proc/memory.hpp"
#include "settings/settings.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::startup {

// Free memory a start-up load leaves at least, beyond twice the model's size.
inline constexpr std::uint64_t kStartupPreloadHeadroomBytes = std::uint64_t{512} << 20;

// The bytes of a model: a file's size, or the sum of the regular files under a folder (links
// not followed); none when nothing is there.
std::optional<std::uint64_t> model_bytes(const std::filesystem::path& path);

// Why the model of `model_size` bytes is not loaded at start-up; none when it is. Refused: an
// unknown size, memory under pressure, or less available memory than twice the model plus the
// headroom (an unreadable figure counts as not enough).
std::optional<std::string> startup_preload_refusal(std::optional<std::uint64_t> model_size,
                                                   const proc::SystemMemoryLike& memory);

// Decides and loads on a blocking task of the state's runtime; returns at once. Logs
// "voice-worker: start-up preload skipped: …", or "voice-worker: start-up preload of …" and,
// once the model is loaded, "voice-worker: start-up preload done in … ms".
void spawn_stt_startup_preload(
    shell::App& app, const settings::Settings& settings,
    std::shared_ptr<const proc::SystemMemoryLike> memory = std::make_shared<proc::ProcMemory>());

}  // namespace parlix::startup
