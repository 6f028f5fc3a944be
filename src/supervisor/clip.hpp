#pragma once

// Clip enhancement through two exchange files of raw samples (32-bit float little-endian,
// 16 kHz mono, no header): the application writes the clip, the worker writes the processed
// one, the application reads it back. The files live in a private directory of the user
// (mode 0700), never in a directory other users can write to.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "supervisor/worker_error.hpp"

namespace parlix::supervisor {

class VoiceWorkerSupervisor;

inline constexpr std::string_view kClipInTag = "in";
inline constexpr std::string_view kClipOutTag = "out";

// The directory of the exchange files: "parlix" under $XDG_RUNTIME_DIR when that is an
// absolute path to a directory, else the user's cache directory ($XDG_CACHE_HOME/parlix or
// ~/.cache/parlix). Created when missing; refused when it is a link, not a directory or not
// the user's own; its mode is brought to 0700.
std::expected<std::filesystem::path, std::string> exchange_dir();

// "<dir>/parlix-enhance-{pid}-{seq}-{tag}.f32". The sequence number is one counter for the
// process, from 0, taken on every call: the files of one exchange are n ("in") and n + 1
// ("out"), and no two exchanges share a name.
std::filesystem::path exchange_path(const std::filesystem::path& dir, std::string_view tag);
// The same in exchange_dir().
std::expected<std::filesystem::path, std::string> exchange_path(std::string_view tag);

// Creates the file (never through a link, never over an existing file: one left over from an
// earlier process with our id is removed first) with mode 0600 and writes the samples.
std::expected<void, std::error_code> write_exchange_file(const std::filesystem::path& path,
                                                         std::span<const float> samples);
// The samples of the file; 1 to 3 trailing bytes that make no whole sample are ignored. Only
// a regular file of the user is read, never through a link.
std::expected<std::vector<float>, std::error_code> read_exchange_file(
    const std::filesystem::path& path);
// Removes the file; a failure (also a missing file) is logged at debug level only.
void remove_exchange_file(const std::filesystem::path& path);

// The exchange of one clip with the running worker: names and writes the input file, sends
// EnhanceClip, waits for Enhanced (the supervisor's reply limit) and reads the output file.
// Both files are removed whatever the outcome.
std::expected<std::vector<float>, WorkerError> enhance_clip_files(VoiceWorkerSupervisor& supervisor,
                                                                  std::span<const float> samples,
                                                                  std::optional<float> input_gain,
                                                                  bool enhance);

}  // namespace parlix::supervisor
