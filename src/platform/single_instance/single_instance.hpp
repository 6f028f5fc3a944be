#pragma once

// One running instance per user: the first holds a lock in the runtime directory and listens
// on a Unix socket there (mode 0600, the peer's uid checked); a second start asks it to reopen
// (its settings window comes up) and ends, so two processes never own one history and one set
// of settings.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace parlix::platform::single_instance {

// The lock and socket live here: $XDG_RUNTIME_DIR, else `fallback` (the data directory).
std::filesystem::path runtime_dir(const std::filesystem::path& fallback);

class Instance;

enum class Start : std::uint8_t {
  // This process is the instance.
  First,
  // The running instance was asked to reopen; this process should end.
  HandedOver,
};

struct Claim {
  Start start = Start::First;
  // Held while the process lives (First only); dropping it lets go of the lock.
  std::shared_ptr<Instance> instance;
};

// Claims the instance in `dir`. `wait_for_lock`: a process started by a relaunch waits up to
// that long for the exiting one to let go instead of handing over to it.
std::expected<Claim, std::string> claim(const std::filesystem::path& dir,
                                        std::chrono::milliseconds wait_for_lock = {});

// Calls `on_reopen` (on the listener's thread) for each request of a second start of the same
// user; requests before the first call are answered but dropped.
void set_reopen_handler(Instance& instance, std::function<void()> on_reopen);

}  // namespace parlix::platform::single_instance
