/*
 * Checks for new versions of the program, shows their changelog, installs them and restarts the
 * program afterwards. Feed and changelog addresses are built from the configured base and the
 * saved channel; the feed's also carries the program version and, when there is one, an install id
 * kept in a file. The check and the installation each build their own updater and ask the feed, so
 * no offer passes between them: the installation is told the accepted version and stops if the
 * feed now names another. Download, verification and installation follow in that order, guarded by
 * one process-wide flag.
 */
#include "commands/updates.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "error.hpp"
#include "lifecycle/relaunch.hpp"
#include "llm/client.hpp"
#include "local_engine/local_engine.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/invoke.hpp"
#include "settings/settings.hpp"
#include "settings_store/section.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "sso/sso.hpp"
#include "stats_file.hpp"

namespace parlix::commands::updates {

namespace {

// The front end shows the text of the error's code; this one only where it has none.
constexpr std::string_view kPackageManagedFallback =
    "Parlix was installed by the system's package manager and is updated through it: install "
    "the new version with the package manager (for example, sudo apt upgrade).";

// Accepts exactly what updates_new_id() produces: 32 characters, digits or lowercase a to f.
// Uppercase digits fail, and install_id() then replaces the stored id.
bool updates_hex_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Sixteen random bytes become 32 hex digits. The padding matters: byte 10 must be written "0a",
// since a single "a" would shorten the id and updates_hex_id() would reject it at the next read.
// Returns none when the system gives no random bytes.
std::optional<std::string> updates_new_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!local_engine::system_random(bytes)) return std::nullopt;
  std::string id;
  for (const auto byte : bytes) id += fmt::format("{:02x}", byte);
  return id;
}

std::string updates_channel_address(std::string_view feed_base, settings::UpdateChannel channel,
                                    std::string_view file) {
  // Slashes at the end of the base are dropped so that exactly one stands before the channel:
  // "feed//" and "latest.json" give "feed/", the channel's JSON text, then "/latest.json".
  std::string base(feed_base);
  while (base.ends_with('/')) base.pop_back();
  return fmt::format("{}/{}/{}", base, settings::json_text(channel), file);
}

// One installation at a time: two would both swap the program folder.
std::atomic<bool> updates_installing{false};

// Claims the flag for as long as the object lives. exchange() sets it and returns the former value
// in one step, so of two threads arriving together just one sees false and holds the slot. The
// other is not made to wait; it has to ask held() and give up.
class UpdatesInstallSlot {
 public:
  UpdatesInstallSlot() : held_(!updates_installing.exchange(true)) {}
  ~UpdatesInstallSlot() {
    // Clearing is left to the holder. If a refused attempt cleared the flag too, a third one could
    // start while the first was still installing.
    if (held_) updates_installing.store(false);
  }
  // A copy would clear the flag a second time, perhaps while a later installation holds it.
  UpdatesInstallSlot(const UpdatesInstallSlot&) = delete;
  UpdatesInstallSlot& operator=(const UpdatesInstallSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

json::Result<std::string> updates_read_text(const json::Value& v) {
  return json::detail::read_string(v);
}

// Null becomes an empty optional and text is kept; any other type is an error. A key that is
// absent altogether never gets here: the object reader simply leaves the date unset.
json::Result<std::optional<std::string>> updates_read_optional_text(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto text = json::detail::read_string(v);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

constexpr std::string_view kUpdatesEntryExpected = "struct UpdateChangelogEntry";
constexpr std::string_view kUpdatesDocumentExpected = "struct ChangelogDocument";

// Reads an entry in either of two shapes: an object with named keys, or an array holding version,
// date and notes in that order. An object may leave out the date and may carry unknown keys, which
// are ignored. An array must have all three places, with null for no date, and elements after the
// third are ignored.
json::Result<UpdateChangelogEntry> updates_read_entry(const json::Value& v) {
  UpdateChangelogEntry entry;
  if (v.is_array()) {
    // The length is tested first because indexing a const JSON array past its end is undefined.
    if (v.size() < 3) {
      return std::unexpected(
          json::invalid_length(v.size(), "struct UpdateChangelogEntry with 3 elements"));
    }
    auto version = updates_read_text(v[0]);
    if (!version) return std::unexpected(version.error());
    auto date = updates_read_optional_text(v[1]);
    if (!date) return std::unexpected(date.error());
    auto notes = updates_read_text(v[2]);
    if (!notes) return std::unexpected(notes.error());
    return UpdateChangelogEntry{std::move(*version), std::move(*date), std::move(*notes)};
  }
  if (!v.is_object())
    return std::unexpected(json::invalid_type(json::describe(v), kUpdatesEntryExpected));
  // Optionals tell a missing key from an empty text: "notes": "" is accepted, while an entry
  // without "notes" is an error.
  std::optional<std::string> version;
  std::optional<std::string> notes;
  for (const auto& [key, value] : v.items()) {
    if (key == "version") {
      auto text = updates_read_text(value);
      if (!text) return std::unexpected(text.error());
      version = std::move(*text);
    } else if (key == "notes") {
      auto text = updates_read_text(value);
      if (!text) return std::unexpected(text.error());
      notes = std::move(*text);
    } else if (key == "date") {
      auto text = updates_read_optional_text(value);
      if (!text) return std::unexpected(text.error());
      entry.date = std::move(*text);
    }
  }
  if (!version) return std::unexpected(json::missing_field("version"));
  if (!notes) return std::unexpected(json::missing_field("notes"));
  entry.version = std::move(*version);
  entry.notes = std::move(*notes);
  return entry;
}

// One bad entry fails the whole list, so a caller never gets part of a changelog.
json::Result<std::vector<UpdateChangelogEntry>> updates_read_entries(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(json::describe(v), "a sequence"));
  std::vector<UpdateChangelogEntry> entries;
  entries.reserve(v.size());
  for (const auto& element : v) {
    auto entry = updates_read_entry(element);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

// ---- Install id and feed address ----------------------------------------------------------

std::optional<std::string> install_id(shell::App& app) {
  const auto dir = store::ensure_models_dir(app);
  if (!dir) return std::nullopt;
  const auto path = *dir / std::string(kInstallIdFile);
  // Update commands run at once (the settings screen and the update window each check): the id
  // is made by the first of them and read back from the file by the others.
  const stats_file::TargetLock held(path);
  // White space around the id, such as a final line feed, is tolerated. A file that cannot be read
  // or holds another form falls through to a new id, which replaces it.
  if (const auto content = settings_store::detail::read_bytes(path)) {
    // Only the form this program writes: anything else could change the feed's query.
    const auto id = json::trim_white_space(*content);
    if (updates_hex_id(id)) return std::string(id);
  }
  const auto id = updates_new_id();
  if (!id) {
    PARLIX_LOG_WARN(kUpdatesLog, "install id write: {}", "no random source");
    return std::nullopt;
  }
  // An id that could not be stored is not used, since every later call would make up a different
  // one. The caller then goes on without an id.
  if (auto written = settings_store::detail::write_atomically(path, *id); !written) {
    PARLIX_LOG_WARN(kUpdatesLog, "install id write: {}", written.error());
    return std::nullopt;
  }
  return id;
}

std::string feed_address(std::string_view feed_base, settings::UpdateChannel channel,
                         const std::optional<std::string>& install_id, std::string_view version) {
  std::string address = updates_channel_address(feed_base, channel, "latest.json");
  // The version is sent either way and the id just when there is one, so trouble with the id file
  // does not stop an update check. For version 1.2.0 the query holds "v" with 1.2.0, preceded by
  // "i" if an id exists.
  if (install_id) {
    address += "?" + sso::form_body({{"i", *install_id}, {"v", version}});
  } else {
    address += "?" + sso::form_body({{"v", version}});
  }
  return address;
}

std::expected<shell::Updater, std::string> updater_for_channel(shell::App& app,
                                                               settings::UpdateChannel channel) {
  // This is the version of the program now running; the feed receives it in the query.
  const std::string version = app_context::to_string(app.context().package_info.version);
  const auto id = install_id(app);
  const std::string address =
      feed_address(app.context().config.updater.feed_base, channel, id, version);
  // Tested before the builder is touched, so a bad configured base is reported together with the
  // full address it led to.
  if (!parlix::llm::parse_absolute_url(address)) {
    return std::unexpected(fmt::format("update endpoint: invalid URL {}", address));
  }
  auto builder = shell::updater_builder(app);
  if (auto added = builder.header("Cache-Control", "no-cache, no-store, must-revalidate"); !added) {
    return std::unexpected("update cache-control header: " + added.error());
  }
  if (auto added = builder.header("Pragma", "no-cache"); !added) {
    return std::unexpected("update pragma header: " + added.error());
  }
  if (auto added = builder.header("Expires", "0"); !added) {
    return std::unexpected("update expires header: " + added.error());
  }
  if (auto set = builder.endpoints({address}); !set) {
    return std::unexpected("update endpoints: " + set.error());
  }
  auto updater = builder.build();
  if (!updater) return std::unexpected("updater: " + updater.error());
  return std::move(*updater);
}

// ---- The offer ----------------------------------------------------------------------------

std::string format_update_date(const shell::FeedDate& date) {
  // Nine padded digits keep the place value, then zeros at the end go, but one digit stays:
  // 500000000 gives "5", 1000 gives "000001" and 0 gives "0".
  std::string fraction = fmt::format("{:09}", date.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  const std::int32_t offset = date.offset_seconds;
  // The sign is split off first, because dividing a negative offset would put a minus on each
  // part. An offset of -5400 has magnitude 5400, which is 1 hour, 30 minutes and 0 seconds,
  // written -01:30:00.
  const std::int32_t magnitude = offset < 0 ? -offset : offset;
  // The width counts the minus sign, so year -5 formatted directly would come out as -005.
  // Negating it first gives -0005.
  const std::string year =
      date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
  // The hour is the one clock part without padding: 7:08:09.5 +00:00:00.
  return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", year, date.month,
                     date.day, date.hour, date.minute, date.second, fraction,
                     offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60,
                     magnitude % 60);
}

// Taken by value so that the texts can be moved out. Missing notes become an empty text, while a
// missing date stays empty and turns into null in the JSON.
AppUpdate app_update_from(shell::UpdateRecord update) {
  AppUpdate offer;
  offer.current_version = std::move(update.current_version);
  offer.version = std::move(update.version);
  if (update.date) offer.date = format_update_date(*update.date);
  offer.body = update.notes ? std::move(*update.notes) : std::string();
  return offer;
}

// The ordered type keeps the keys in the order they are set here. All four are present in every
// answer; a reader has to expect null for the date alone.
json::OrderedValue to_json(const AppUpdate& update) {
  json::OrderedValue v = json::OrderedValue::object();
  v["currentVersion"] = update.current_version;
  v["version"] = update.version;
  v["date"] = update.date ? json::OrderedValue(*update.date) : json::OrderedValue(nullptr);
  v["body"] = update.body;
  return v;
}

std::expected<json::OrderedValue, std::string> check_for_app_update(shell::App& app) {
  const auto settings = settings_store::load_settings_impl(app);
  auto updater = updater_for_channel(app, settings.update_channel);
  if (!updater) return std::unexpected(std::move(updater.error()));
  auto offer = updater->check();
  if (!offer) return std::unexpected("update check: " + offer.error());
  // The outer layer of `offer` is success or failure, the inner one whether there is an update.
  // Being up to date is therefore a null answer and not an error.
  if (!*offer) return json::OrderedValue(nullptr);
  return to_json(app_update_from(std::move(**offer)));
}

// ---- Changelog ----------------------------------------------------------------------------

std::expected<std::vector<UpdateChangelogEntry>, std::string> read_changelog_document(
    std::string_view body) {
  // Accepts an object with a "versions" key or an array whose first element is the list of
  // entries. Other keys and further elements are ignored. Errors carry the bare message;
  // get_update_changelog() puts its own prefix before it.
  const auto document = json::parse_strict(body);
  if (!document) return std::unexpected(document.error().message);
  if (document->is_array()) {
    // Tested before element 0 is read, which an empty array does not have.
    if (document->empty()) {
      return std::unexpected(
          json::invalid_length(0, "struct ChangelogDocument with 1 element").message);
    }
    auto entries = updates_read_entries((*document)[0]);
    if (!entries) return std::unexpected(entries.error().message);
    return std::move(*entries);
  }
  if (!document->is_object()) {
    return std::unexpected(
        json::invalid_type(json::describe(*document), kUpdatesDocumentExpected).message);
  }
  const auto versions = document->find("versions");
  if (versions == document->end()) return std::unexpected(json::missing_field("versions").message);
  auto entries = updates_read_entries(*versions);
  if (!entries) return std::unexpected(entries.error().message);
  return std::move(*entries);
}

json::OrderedValue to_json(const std::vector<UpdateChangelogEntry>& entries) {
  // Started as an array so that no entries give [] and not null, which is what a default-made JSON
  // value would be.
  json::OrderedValue list = json::OrderedValue::array();
  for (const auto& entry : entries) {
    json::OrderedValue v = json::OrderedValue::object();
    v["version"] = entry.version;
    v["date"] = entry.date ? json::OrderedValue(*entry.date) : json::OrderedValue(nullptr);
    v["notes"] = entry.notes;
    list.push_back(std::move(v));
  }
  return list;
}

std::expected<json::OrderedValue, std::string> get_update_changelog(shell::App& app) {
  const auto settings = settings_store::load_settings_impl(app);
  const auto& config = app.context().config.updater;
  parlix::llm::HttpsClient::Options options;
  options.connect_timeout = config.connect_timeout;
  options.request_timeout = config.request_timeout;
  options.ca_file = config.ca_file;
  const parlix::llm::HttpsClient client(std::move(options));
  parlix::llm::HttpRequest request;
  // Unlike the feed address, this one has no query: neither the install id nor the version is sent
  // for the changelog.
  request.url =
      updates_channel_address(config.feed_base, settings.update_channel, "changelog.json");
  if (!parlix::llm::parse_absolute_url(request.url)) {
    return std::unexpected("changelog client: invalid URL " + request.url);
  }
  const auto reply = client.send(request);
  if (!reply) return std::unexpected("changelog request: " + reply.error().message);
  // Statuses from 400 to 599 end the call here. Any other goes on to the body, which must still
  // parse as a changelog.
  if (reply->status >= 400 && reply->status <= 599) {
    return std::unexpected("changelog response: HTTP status " +
                           parlix::llm::status_text(reply->status) + " for url (" + request.url +
                           ")");
  }
  // Comes after the status test, so a refusal whose body also broke off is reported by its status.
  if (reply->body_error) return std::unexpected("changelog body: " + reply->body_error->message);
  auto entries = read_changelog_document(reply->body);
  if (!entries) return std::unexpected("changelog body: " + entries.error());
  return to_json(*entries);
}

// ---- Installation -------------------------------------------------------------------------

void emit_install_progress(shell::Channel& channel, std::string_view phase,
                           std::uint64_t downloaded_bytes,
                           std::optional<std::uint64_t> content_length) {
  // `downloaded_bytes` is the total so far, not the last piece. "contentLength" is null while no
  // length is known, so a receiver cannot count on showing a percentage.
  json::OrderedValue message = json::OrderedValue::object();
  message["phase"] = phase;
  message["downloadedBytes"] = downloaded_bytes;
  message["contentLength"] =
      content_length ? json::OrderedValue(*content_length) : json::OrderedValue(nullptr);
  // A failed send is logged and nothing more: closing the window does not stop an installation
  // that is under way.
  if (!channel.send_ordered(message)) {
    PARLIX_LOG_DEBUG(kUpdatesLog, "update progress receiver disconnected: {}",
                     "the window that made the channel is gone");
  }
}

std::expected<void, std::string> install_app_update(
    shell::App& app, const std::string& expected_version,
    const std::shared_ptr<shell::Channel>& channel) {
  const auto settings = settings_store::load_settings_impl(app);
  auto updater = updater_for_channel(app, settings.update_channel);
  if (!updater) return std::unexpected(std::move(updater.error()));
  // The feed is asked again, since nothing is kept from the check that the user saw.
  auto offer = updater->check();
  if (!offer) return std::unexpected("update check before install: " + offer.error());
  if (!*offer) return std::unexpected("No update is currently available.");
  // Points into `offer`, which must stay alive and unmoved until verification has used the record.
  const shell::UpdateRecord& update = **offer;
  // The user agreed to one version. If that was 1.3.0 and the feed now offers 1.4.0, the call ends
  // with both numbers in its message and installs neither.
  if (update.version != expected_version) {
    return std::unexpected(
        fmt::format("Update changed from {} to {}; check again before installing.",
                    expected_version, update.version));
  }
  // Refused before a byte is downloaded: a development build or a folder that cannot be
  // replaced would only fail after the whole download. A package manager's install is told
  // apart, so the window can send the user to the package manager. Write access is no test
  // for that: root may write into a package's files, and the package manager would then list
  // files that are no longer the package's.
  if (updater->package_managed()) {
    PARLIX_LOG_INFO(kUpdatesLog, "update install refused: the program belongs to a package");
    // This error carries a code, unlike the plain texts of the other refusals, so the front end
    // can tell it apart.
    return std::unexpected(
        error::err_structured("update.package_managed", std::string(kPackageManagedFallback)));
  }
  if (auto ready = updater->ready_to_install(); !ready) {
    return std::unexpected("update install: " + ready.error());
  }
  // Claimed once the refusals above are passed and given back by the destructor on each return
  // below, failures included. It needs a name: an unnamed temporary would free the slot at the end
  // of this statement.
  const UpdatesInstallSlot slot;
  if (!slot.held()) return std::unexpected("update install: another update is being installed");

  // Both steps run on this thread inside `download`, one after the other: the counters need no
  // lock. The length is kept per chunk, so a body without chunks ends with none.
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> content_length;
  // Sent before the download begins, so the window has something to show while the connection is
  // still being made.
  emit_install_progress(*channel, "starting", 0, std::nullopt);
  auto package = updater->download(
      update,
      [&](std::uint64_t chunk, std::optional<std::uint64_t> announced) {
        // `chunk` is the size of one piece, so it is added up: pieces of 100 and 50 bytes are
        // reported as 100 and then 150.
        downloaded += chunk;
        content_length = announced;
        emit_install_progress(*channel, "downloading", downloaded, announced);
      },
      [&] { emit_install_progress(*channel, "installing", downloaded, content_length); });
  if (!package) return std::unexpected("update install: " + package.error());
  // Must stay between download and installation, so that a package failing verification never
  // reaches install(). The "installing" message has already gone out from within the download, so
  // a window may see that phase and then this error.
  if (auto verified = updater->verify(update, *package); !verified) {
    return std::unexpected("update install: " + verified.error());
  }
  if (auto installed = updater->install(*package); !installed) {
    return std::unexpected("update install: " + installed.error());
  }
  return {};
}

std::expected<bool, std::string> relaunch_after_update(shell::App& app) {
  // The program the update replaced, when the configuration names one.
  const auto& program = app.context().config.updater.program;
  // Both branches return the same type, so errors and the result are handled once below. Without a
  // configured program the app relaunches itself.
  auto relaunched = program ? lifecycle::relaunch_program(app, "updater", *program)
                            : lifecycle::relaunch_app_internal(app, "updater");
  if (!relaunched) return std::unexpected(relaunched.error().display());
  // The flag from the relaunch is passed on unchanged; false is a result for the caller to handle,
  // not an error.
  return *relaunched;
}

}  // namespace parlix::commands::updates
