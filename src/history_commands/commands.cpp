/*
 * Binds the names the history screen calls to the functions that answer them. A row holds the
 * name, the function and one argument reader per parameter, listed in the order of that function's
 * parameters. Readers run before the body, so an argument of the wrong shape is answered as an
 * invalid argument and the body never starts. The bodies get the app and the state from the table,
 * not from the caller.
 */
#include "history_commands/commands.hpp"

#include "commands/dispatch.hpp"
#include "history/index.hpp"

namespace parlix::history_commands {

void register_commands(commands::CommandTable& table) {
  namespace arg = commands::arg;
  // Called once per row, so no two rows share a reader. The id is taken as plain text and checked
  // in the body; that is why a malformed id answers as an unknown entry and not as an invalid
  // argument.
  const auto entry_id = [] { return arg::required<std::string>("entryId"); };
  table.add_async("history_list", &history_list, arg::state(),
                  arg::required("query", "HistoryQuery", &history::read_history_query));
  table.add_async("history_filters", &history_filters, arg::state());
  table.add_async("history_entry", &history_entry, arg::state(), entry_id());
  // The one command that answers raw bytes: a WAV file.
  table.add_async("history_audio", &history_audio, arg::app(), arg::state(), entry_id(),
                  arg::optional<std::string>("variant"));
  // The target is decoded here, ahead of the id check in the body, so an unknown target kind wins
  // over a bad id.
  table.add_async("history_copy", &history_copy, arg::state(), entry_id(),
                  arg::required("target", "CopyTarget", &read_copy_target));
  table.add_async("history_delete", &history_delete, arg::state(), entry_id());
  table.add_async("history_delete_content", &history_delete_content, arg::state(),
                  arg::required("kind", "ContentKind", &history::read_content_kind));
  table.add_async("history_clear", &history_clear, arg::state());
  table.add_async("history_status", &history_status, arg::state());
  table.add_async("history_retry_save", &history_retry_save, arg::state());
  // Unsigned, so -1 is refused as an argument while 0 still reaches the body.
  table.add_async("history_retention_preview", &history_retention_preview, arg::state(),
                  arg::required<std::uint32_t>("days"));
  table.add_async("history_storage_stats", &history_storage_stats, arg::state());
  table.add_async("history_release_ephemeral", &history_release_ephemeral, arg::state(),
                  entry_id());
  table.add_async("history_cancel_job", &history_cancel_job, arg::state(),
                  arg::required<std::uint64_t>("jobId"));
  table.add_async("history_retranscribe", &history_retranscribe, arg::app(), arg::state(),
                  entry_id(),
                  arg::required("params", "RetranscribeParams", &read_retranscribe_params));
  // Provider and model are optional one by one here; the rule that they come together is kept by
  // the body.
  table.add_async("history_run_scenario", &history_run_scenario, arg::app(), arg::state(),
                  entry_id(), arg::optional<std::string>("recognitionId"),
                  arg::required<std::string>("scenarioId"),
                  arg::optional<std::string>("providerId"), arg::optional<std::string>("model"));
  table.add_async("history_scenarios_for", &history_scenarios_for, arg::app(), arg::state(),
                  entry_id(), arg::optional<std::string>("recognitionId"),
                  arg::optional<std::string>("providerId"));
  table.add_async("history_defaults_diff", &history_defaults_diff, arg::app(), arg::state(),
                  entry_id(), arg::required<std::string>("recognitionId"));
}

}  // namespace parlix::history_commands
