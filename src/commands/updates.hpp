#pragma once

// The application's update commands over the shell's self-updater: the feed of the chosen
// channel with the anonymous install id, the offer sent to the update window, the changelog,
// the installation with its progress messages and the relaunch after it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "platform/shell/updater.hpp"
#include "settings/types.hpp"

namespace parlix::shell {
class App;
class Channel;
}  // namespace parlix::shell

namespace parlix::commands::updates {

inline constexpr std::string_view kUpdatesLog = "parlix_lib::commands::updates";
inline constexpr std::string_view kInstallIdFile = "install_id";

// The install id of the application-data directory: the file's text without surrounding white
// space when that is 32 lowercase hexadecimal characters, else a new one written to the file.
// None when the directory cannot be made or the new id cannot be written (logged
// "install id write: {}"). Callers at once take turns, so a first id is made only once.
std::optional<std::string> install_id(shell::App& app);

// "<feed base>/<channel>/latest.json?i=<id>&v=<version>", both values percent-encoded; only
// "?v=" without an install id.
std::string feed_address(std::string_view feed_base, settings::UpdateChannel channel,
                         const std::optional<std::string>& install_id, std::string_view version);

// The updater of the channel: its feed address and the three no-cache headers.
std::expected<shell::Updater, std::string> updater_for_channel(shell::App& app,
                                                               settings::UpdateChannel channel);

struct AppUpdate {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::string body;
};

// "2026-01-15 14:05:07.25 +03:00:00".
std::string format_update_date(const shell::FeedDate& date);
AppUpdate app_update_from(shell::UpdateRecord update);
// {currentVersion, version, date, body} in this order.
json::OrderedValue to_json(const AppUpdate& update);

struct UpdateChangelogEntry {
  std::string version;
  std::optional<std::string> date;
  std::string notes;

  friend bool operator==(const UpdateChangelogEntry&, const UpdateChangelogEntry&) = default;
};

// The "changelog.json" document: {"versions": [...]} (or its array form), other keys skipped.
std::expected<std::vector<UpdateChangelogEntry>, std::string> read_changelog_document(
    std::string_view body);
// [{version, date, notes}, ...] in order.
json::OrderedValue to_json(const std::vector<UpdateChangelogEntry>& entries);

std::expected<json::OrderedValue, std::string> check_for_app_update(shell::App& app);
std::expected<json::OrderedValue, std::string> get_update_changelog(shell::App& app);

// One progress message; a channel that cannot deliver it is only logged.
void emit_install_progress(shell::Channel& channel, std::string_view phase,
                           std::uint64_t downloaded_bytes,
                           std::optional<std::uint64_t> content_length);

std::expected<void, std::string> install_app_update(shell::App& app,
                                                    const std::string& expected_version,
                                                    const std::shared_ptr<shell::Channel>& channel);

// False in a development build or when the user keeps the application.
std::expected<bool, std::string> relaunch_after_update(shell::App& app);

}  // namespace parlix::commands::updates
