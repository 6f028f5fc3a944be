#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::commands {
class CommandTable;
}  // namespace parlix::commands

// The language-model download: one GGUF file of the language-model catalog into the local
// model directory ("<data>/llm"), downloaded as ".<id>.<n>.gguf.part", swapped in as
// "<id>.gguf" (an older file kept as ".<id>.<n>.gguf.backup" until the swap is done, and put
// back when it fails), with its receipt "<id>.sha256". No model file ever sits beside another
// file's digest: the old receipt is taken away before the swap and written back when the swap
// is rolled back. A running local model server is not told; it loads the file on its next
// start.
namespace parlix::download {

// Registered under "llm:" + id while it runs; `stop` (the runtime's shutdown) cancels it too. The
// installed file's path, or the error text
// ("Unknown model: {}", the directory's, the download's, "operation.cancelled: Operation
// cancelled", the install's, "Не удалось записать receipt модели: {}"). Blocks the calling
// thread; run it on the blocking pool.
std::expected<std::string, std::string> download_llm_model(shell::App& app,
                                                           std::string_view model_id,
                                                           std::stop_token stop = {});

// The command: `download_llm_model`, then "download-completed" (kind "llm") whatever the
// outcome.
std::expected<std::string, std::string> download_llm_model_cmd(shell::App& app,
                                                               std::string_view model_id,
                                                               std::stop_token stop = {});

// Adds "download_llm_model_cmd" (asynchronous; the download runs on the blocking pool and is
// cancelled when the runtime shuts down), "cancel_stt_download_cmd", "cancel_llm_download_cmd"
// and "get_active_downloads_cmd".
void register_commands(commands::CommandTable& table);

}  // namespace parlix::download
