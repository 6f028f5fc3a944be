#pragma once

// The spine of the desktop program: `run` sets the process up, builds the application and runs
// its event loop; `setup` brings every subsystem up in a fixed order before the loop delivers
// its first event. The older product's data directory is moved into place by `run`, before the
// log, the instance lock or the web view create ours (the move only happens into a missing one).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "history/handle.hpp"
#include "logging.hpp"
#include "settings/types.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::startup {

// Everything of the process, in order, then the event loop; the process ends inside it, with
// the status the loop was ended with.
[[noreturn]] void run();

// The start-up hook, on the main thread before the first event. Only the tray can make it
// fail (none is built yet, so it always succeeds).
std::expected<void, std::string> setup(shell::App& app);

// Starts the history owner over `root`; each change is emitted as "history-changed". New
// entries carry the application's own version; `options` gives the rest (tests shorten and
// watch the owner through it).
void start_history(shell::App& app, const std::filesystem::path& root,
                   const history::HistoryPolicy& policy, history::OwnerOptions options = {});

// The stored log level plus two steps: "error" still shows warnings.
logging::Level runtime_log_level(settings::LogLevel level);

// What moving the older product's data directory did: the line to log at info (`moved`) or at
// error once the log is open, which lives in the directory being moved into place.
struct LegacyDataMove {
  bool moved = false;
  std::string line;
};

// Moves the older product's data directory into place when ours does not exist yet; nothing
// when there was nothing to move. Runs before anything creates our data directory.
std::optional<LegacyDataMove> migrate_legacy_data_dir(const std::filesystem::path& app_data_dir);
void log_legacy_data_move(const std::optional<LegacyDataMove>& move);

// Undoes what an interrupted model download or installation left in `dir`: backups put back
// or removed, partial files and staging directories deleted. Links are left alone.
void recover_model_dir(const std::filesystem::path& dir);

// The two-letter language of `locale` (a POSIX locale name; empty when there is none).
std::string os_language(std::string_view locale);
// The language of the user's locale (LC_ALL, LC_MESSAGES, LANG).
std::string get_os_locale();

}  // namespace parlix::startup
