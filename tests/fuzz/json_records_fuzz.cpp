// libFuzzer target for the strict JSON reader and the record readers built on it, driven through
// the records that reach the program from outside: worker messages, model catalogs, the update
// feed, provider model lists, the stored settings sections and history entries. Any text must
// end in a record or an error, never a crash, a hang or an allocation past what it holds.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app_context/app_context.hpp"
#include "download/catalog_entries.hpp"
#include "history/model.hpp"
#include "json/json.hpp"
#include "llm/replies.hpp"
#include "models_manifest/manifest.hpp"
#include "platform/shell/updater.hpp"
#include "providers/records.hpp"
#include "record_bar_placement/record_bar_placement.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"
#include "settings/types.hpp"
#include "sso/sso.hpp"
#include "voice-protocol/msg.hpp"

namespace {

using namespace parlix;

// What the writer gives back must read again as the same value.
void check_json_round_trip(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return;
  auto compact = json::dump_compact(*value);
  auto pretty = json::dump_pretty(*value);
  if (!compact || !pretty) return;
  auto again = json::parse(*compact);
  auto pretty_again = json::parse(*pretty);
  if (!again || !pretty_again || *pretty_again != *again) std::abort();
  auto compact_again = json::dump_compact(*again);
  if (!compact_again || *compact_again != *compact) std::abort();
}

void read_worker_messages(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return;
  (void)msg::read_request(*value);
  (void)msg::read_outbound(*value);
}

void read_update_feed(std::string_view text) {
  static const auto current = app_context::parse_semver("1.2.3");
  if (!current) std::abort();
  auto offer = shell::read_feed_document(text, *current);
  if (offer && *offer && (*offer)->download_url.empty() && (*offer)->signature.empty()) {
    std::abort();
  }
  (void)shell::parse_feed_date(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_json_round_trip(text);
  (void)json::parse_strict(text);
  read_worker_messages(text);
  (void)models_manifest::parse_catalog<download::SttModel>(text);
  (void)models_manifest::parse_catalog<download::LlmModel>(text);
  read_update_feed(text);
  (void)llm::parse_models_response(text);
  (void)sso::read_models_catalog(text);
  (void)providers::parse_provider_configs(text);
  (void)settings::parse_settings(text);
  (void)scenarios::parse_scenarios(text);
  (void)settings::parse_stt_term_entries(text);
  (void)record_bar_placement::parse_record_bar_placement(text);
  (void)history::parse_history_entry(text);
  return 0;
}
