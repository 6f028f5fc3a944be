/*
 * Downloads one language model, checks it and swaps it in under its final name, keeping model file
 * and receipt in step. A command call passes through the event-sending wrapper to the function
 * that registers the operation and ties it to the stop token, and from there to the worker
 * function that does the steps in order. That order matters: verify, check for a cancel, take the
 * old receipt away, swap, write the new receipt. A failed swap brings the old receipt back. The
 * registry key, prefixed for language models, is what links a running download to the cancel
 * command.
 */
#include "download/llm_download.hpp"

#include <exception>
#include <optional>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatch.hpp"
#include "download/artifact.hpp"
#include "download/install.hpp"
#include "download/receipts.hpp"
#include "download/registry.hpp"
#include "download/seams.hpp"
#include "error.hpp"
#include "json/json.hpp"
#include "local_engine/local_engine.hpp"
#include "logging.hpp"
#include "models_manifest/resolve.hpp"
#include "platform/shell/app.hpp"
#include "runtime/runtime.hpp"

namespace parlix::download {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLlmDownloadLog = "parlix_lib::download";
// For a cancel noticed after the transfer has finished; one that interrupts the transfer is
// reported by the download step with its own text.
constexpr std::string_view kLlmDownloadCancelled = "operation.cancelled: Operation cancelled";

// Also used when the old receipt cannot be removed, so that failure reads as a failed write.
std::string receipt_error(const std::error_code& ec) {
  return "Не удалось записать receipt модели: " + error::io_error_text(ec);
}

// The receipt on the disk, then its name in the folder: the model file is in place already, and
// after a power loss a receipt of zero bytes (or none at all) would make it look unverified. A
// receipt that was written but could not be flushed is removed again.
std::error_code write_synced_receipt(const fs::path& receipt, std::string_view digest) {
  if (const auto written = seams::write_file(receipt, digest)) return written;
  if (const auto synced = seams::sync(receipt)) {
    (void)remove_file(receipt);
    return synced;
  }
  // Only a warning: the receipt's content is already flushed, so the installation counts as done.
  if (const auto synced = seams::sync(receipt.parent_path())) {
    PARLIX_LOG_WARN(kLlmDownloadLog, "failed to sync the model folder {}: {}",
                    json::debug_quoted(receipt.parent_path().string()),
                    error::io_error_text(synced));
  }
  return {};
}

// Puts the receipt of the model that stays installed back after a failed swap.
void restore_receipt(const fs::path& receipt, const std::optional<std::string>& digest) {
  // There was no valid receipt before the swap, so none is made up for the file that stays.
  if (!digest) return;
  // A failure is logged and not returned, so the caller still reports the swap's error, which is
  // the cause.
  if (const auto written = write_synced_receipt(receipt, *digest)) {
    PARLIX_LOG_WARN(kLlmDownloadLog, "failed to restore model receipt {}: {}",
                    json::debug_quoted(receipt.string()), error::io_error_text(written));
  }
}

std::expected<std::string, std::string> run_llm_download(shell::App& app, std::string_view model_id,
                                                         const OperationContext& operation) {
  const auto catalog = models_manifest::resolve_llm_models(app);
  // Points into `catalog`, which therefore has to live as long as the entry is used.
  const LlmModel* entry = find_catalog_entry(catalog, model_id);
  if (entry == nullptr) return std::unexpected("Unknown model: " + std::string(model_id));
  const auto dir = local_engine::llm_dir(app);
  if (!dir) return std::unexpected(dir.error());

  // One number for both temporary names, e.g. ".qwen.7.gguf.part" and ".qwen.7.gguf.backup", so
  // two downloads of the same model do not write to one file. They lie in the target's own folder,
  // so the swap can be done by renames.
  const std::uint64_t n = next_artifact_number();
  const fs::path part = *dir / fmt::format(".{}.{}.gguf.part", entry->id, n);
  const fs::path target = *dir / fmt::format("{}.gguf", entry->id);
  const fs::path backup = *dir / fmt::format(".{}.{}.gguf.backup", entry->id, n);
  PARLIX_LOG_INFO(kLlmDownloadLog, "Downloading LLM model {} to {}", entry->id,
                  json::debug_quoted(part.string()));
  // The catalog gives only a size in megabytes, so the limit on the transfer is derived from that.
  const auto verified =
      download_registered_artifact(app, operation, entry->id, entry->url, entry->sha256, part,
                                   catalog_size_limit(std::nullopt, entry->size_mb));
  if (!verified) return std::unexpected(verified.error());
  // The last point at which a cancel counts: the transfer may have finished just before it came.
  // From here on the swap runs to its end.
  if (operation.is_cancelled()) {
    (void)remove_file(part);
    return std::unexpected(std::string(kLlmDownloadCancelled));
  }

  // The old digest must not end up beside the new file: it goes before the swap and comes
  // back only when the old file stays.
  const fs::path receipt = llm_receipt_path(*dir, entry->id);
  // Read before the removal below, since this copy is all that is left for putting the receipt
  // back. Removing a receipt that does not exist is no error, as on a first install.
  const auto old_digest = read_model_receipt(receipt);
  if (const auto removed = remove_file(receipt)) {
    (void)remove_file(part);
    return std::unexpected(receipt_error(removed));
  }
  std::expected<bool, std::string> replaced;
  // An exception becomes an ordinary error so that it takes the branch below too; passing through,
  // it would leave the part file behind and the old model without its receipt.
  try {
    replaced = install_staged_path(part, target, backup, remove_file);
  } catch (const std::exception& e) {
    replaced = std::unexpected(std::string("Blocking model install task failed: ") + e.what());
  }
  if (!replaced) {
    (void)remove_file(part);
    restore_receipt(receipt, old_digest);
    return std::unexpected(std::move(replaced.error()));
  }
  // A failure here does not undo the swap: the new model stays in place without a receipt, and the
  // caller gets the error.
  if (const auto written = write_synced_receipt(receipt, verified->sha256)) {
    return std::unexpected(receipt_error(written));
  }
  PARLIX_LOG_INFO(kLlmDownloadLog, "LLM model ready: {} ({} bytes, replaced={})", entry->id,
                  verified->size, *replaced);
  return json::utf8_lossy(target.string());
}

}  // namespace

std::expected<std::string, std::string> download_llm_model(shell::App& app,
                                                           std::string_view model_id,
                                                           std::stop_token stop) {
  auto guard = ActiveDownloadGuard::start(app.state(), llm_download_key(model_id));
  if (!guard) return std::unexpected(std::move(guard.error()));
  const OperationContext operation = guard->context();
  // Declared after the guard, so it is taken down first. If the stop was requested already, the
  // cancel runs right here, before the download begins. The lambda holds its own copy of the
  // operation.
  const std::stop_callback cancel_on_stop(stop, [operation] { operation.cancel(); });
  const logging::Span span("download.llm_model", operation.id().label());
  return run_llm_download(app, model_id, operation);
}

std::expected<std::string, std::string> download_llm_model_cmd(shell::App& app,
                                                               std::string_view model_id,
                                                               std::stop_token stop) {
  auto result = download_llm_model(app, model_id, std::move(stop));
  // Sent once the download has returned, so its registration has ended by then.
  emit_download_completed(
      app, DownloadCompleted{DownloadKind::Llm, std::string(model_id), result.has_value(),
                             result ? std::nullopt : std::optional<std::string>(result.error())});
  return result;
}

void register_commands(commands::CommandTable& table) {
  table.add_async(
      "download_llm_model_cmd",
      [](shell::App& app, runtime::Runtime& runtime, std::string model_id) {
        // The id is moved into the task because it runs on another thread after this handler has
        // returned; `app` is only referenced and has to outlive the task.
        return commands::join_blocking_answer(
            runtime, [&app, model_id = std::move(model_id)](std::stop_token stop) {
              return download_llm_model_cmd(app, model_id, std::move(stop));
            });
      },
      commands::arg::app(), commands::arg::runtime(),
      commands::arg::required<std::string>("modelId"));
  // Speech models are registered under the bare id, language models under the prefixed key, so the
  // two cancel commands do not touch each other's download even when the ids are equal.
  table.add_sync(
      "cancel_stt_download_cmd",
      [](AppState& state, const std::string& model_id) {
        return cancel_download_operation(state, model_id);
      },
      commands::arg::state(), commands::arg::required<std::string>("modelId"));
  table.add_sync(
      "cancel_llm_download_cmd",
      [](AppState& state, const std::string& model_id) {
        return cancel_download_operation(state, llm_download_key(model_id));
      },
      commands::arg::state(), commands::arg::required<std::string>("modelId"));
  table.add_sync(
      "get_active_downloads_cmd", [](AppState& state) { return active_downloads(state); },
      commands::arg::state());
}

}  // namespace parlix::download
