#pragma once

// The log directory as a whole: revealing it in the file manager, and emptying every log file
// for the factory reset. Both resolve the directory afresh on every call.

#include "error.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::commands::logs {

// "open_logs_folder": creates the directory when missing (private to the user) and opens it
// with the desktop's folder opener, which is started and never waited for (this runs on the
// event loop). An opener that ends badly is only logged. Errors: Internal "Не удалось определить
// папку логов: …" or "Не удалось открыть папку логов: …", IO for the creation.
error::Result<void> open_logs_folder(shell::App& app);

// Truncates every entry named "*.log" directly in the directory (rotated "<name>.N.log" files
// too; the extension is compared case-sensitively) and leaves everything else; log files are
// never deleted. A missing or unreadable directory is nothing to clear and creates nothing. The
// first entry that cannot be listed or truncated ends the call with IO.
error::Result<void> clear_log_files(shell::App& app);

}  // namespace parlix::commands::logs
