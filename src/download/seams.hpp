#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "operation.hpp"

// What tests replace in the downloads: how a reconnect waits, the clock of the progress
// throttle, the renames and flushes of an install, the receipt writes and the digest task. Each is
// process-wide and set before a download starts; null restores the real one.
namespace parlix::download::seams {

// Waits `delay` unless `operation` is cancelled first; true when the time ran out.
using Sleeper = std::function<bool(std::chrono::seconds delay, const OperationContext& operation)>;
void set_sleeper(Sleeper sleeper);
bool sleep(std::chrono::seconds delay, const OperationContext& operation);

using Clock = std::function<std::chrono::steady_clock::time_point()>;
void set_clock(Clock clock);
std::chrono::steady_clock::time_point now();

// One same-directory rename of the install swap.
using Rename = std::function<std::error_code(const std::filesystem::path& from,
                                             const std::filesystem::path& to)>;
void set_rename(Rename rename);
std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file or a folder to the disk (the settings store's fsync by path).
using Sync = std::function<std::error_code(const std::filesystem::path& path)>;
void set_sync(Sync sync);
std::error_code sync(const std::filesystem::path& path);

// Replaces a small file (a receipt) with `text`.
using WriteFile =
    std::function<std::error_code(const std::filesystem::path& file, std::string_view text)>;
void set_write_file(WriteFile write);
std::error_code write_file(const std::filesystem::path& file, std::string_view text);

// Runs at the start of the digest task; an exception thrown by it fails the task as a crash
// of the task would.
using TaskHook = std::function<void()>;
void set_digest_task_hook(TaskHook hook);
void run_digest_task_hook();

}  // namespace parlix::download::seams
