/*
 * Loads and saves the sections of the settings store, where a section is a JSON file with a
 * last-known-good copy beside it. A save locks the file, writes it, reads it back and only then
 * renews the copy; a load falls back from a missing or damaged file to the copy, then to an empty
 * value, and reports this as a SectionRecovery. Codec gives each section type its text form. The
 * functions in detail touch the disk and ask the file hook first. To undo a save, take
 * read_section_bytes before it and pass the result to restore_section_bytes.
 */
#include "settings_store/section.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "logging.hpp"
#include "record_bar_placement/record_bar_placement.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/types.hpp"
#include "stats_file.hpp"

namespace parlix::settings_store {
namespace {

constexpr std::string_view kSectionLog = "parlix_lib::settings_store";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

using record_bar_placement::RecordBarPlacement;
using scenarios::Scenario;
using settings::SttTermEntry;

std::string quoted(const std::filesystem::path& p) { return json::debug_quoted(p.string()); }

// How each section type becomes text and comes back from it.
template <class T>
struct Codec;

// The empty value is null and not {}, so a section that was not loaded differs from a stored
// object without keys.
template <>
struct Codec<json::Value> {
  static json::Value empty() { return json::Value(nullptr); }
  static json::Result<json::Value> parse(std::string_view text) { return json::parse(text); }
  static json::Result<std::string> dump(const json::Value& v) { return json::dump_pretty(v); }
};

template <>
struct Codec<std::vector<Scenario>> {
  static std::vector<Scenario> empty() { return {}; }
  static json::Result<std::vector<Scenario>> parse(std::string_view text) {
    return scenarios::parse_scenarios(text);
  }
  static json::Result<std::string> dump(const std::vector<Scenario>& v) {
    return json::dump_pretty(scenarios::write_scenarios(v));
  }
};

template <>
struct Codec<std::vector<SttTermEntry>> {
  static std::vector<SttTermEntry> empty() { return {}; }
  static json::Result<std::vector<SttTermEntry>> parse(std::string_view text) {
    return settings::parse_stt_term_entries(text);
  }
  static json::Result<std::string> dump(const std::vector<SttTermEntry>& v) {
    return json::dump_pretty(settings::write_stt_term_entries(v));
  }
};

template <>
struct Codec<bool> {
  static bool empty() { return false; }
  static json::Result<bool> parse(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(std::move(v.error()));
    // An error from here counts like broken JSON: load_section treats the section as corrupted and
    // turns to the copy.
    return json::read<bool>(*v);
  }
  static json::Result<std::string> dump(bool v) { return std::string(v ? "true" : "false"); }
};

// Has no empty(), so load_section cannot be instantiated for this type; it is used for saving and
// for section_text.
template <>
struct Codec<RecordBarPlacement> {
  static json::Result<RecordBarPlacement> parse(std::string_view text) {
    return record_bar_placement::parse_record_bar_placement(text);
  }
  static json::Result<std::string> dump(const RecordBarPlacement& v) {
    return json::dump_pretty(record_bar_placement::write_record_bar_placement(v));
  }
};

// Undecodable bytes count as a parse failure, so they are backed up and the copy is used.
template <class T>
json::Result<T> parse_bytes(std::string_view bytes) {
  if (!json::is_utf8(bytes)) return std::unexpected(json::Error{std::string(kNotUtf8)});
  return Codec<T>::parse(bytes);
}

// The source is the label of the section, not the name its file path is built from.
SectionRecovery recovery(const SectionSpec& spec, SectionRecoveryReason reason) {
  return SectionRecovery{
      .reason = std::move(reason), .source = std::string(spec.label), .detected_at = now_ms()};
}

// Guards the pointer below, not the hook's own run: ask_hook calls the hook after releasing it.
std::mutex hook_mutex;
std::shared_ptr<const FileHook> file_hook;

// Returns the error text with which the hook refuses the operation, or nothing when the operation
// may go on. The shared pointer is copied under the lock and called outside it, so a hook may call
// set_file_hook without deadlock, and a hook replaced meanwhile stays alive until its call
// returns.
std::optional<std::string> ask_hook(FileOp op, const std::filesystem::path& path) {
  std::shared_ptr<const FileHook> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = file_hook;
  }
  if (!hook || !*hook) return std::nullopt;
  return (*hook)(op, path);
}

}  // namespace

std::filesystem::path live_path(const std::filesystem::path& dir, const SectionSpec& spec) {
  return dir / fmt::format("{}.json", spec.name);
}

// Only the last extension is replaced, so settings.json becomes settings.json.lkg in the same
// directory.
std::filesystem::path lkg_path_of(const std::filesystem::path& live) {
  std::filesystem::path p = live;
  p.replace_extension("json.lkg");
  return p;
}

std::filesystem::path lkg_path(const std::filesystem::path& dir, const SectionSpec& spec) {
  return lkg_path_of(live_path(dir, spec));
}

std::string SectionWriteError::debug() const {
  switch (kind) {
    case Kind::Blocked:
      return "Blocked";
    case Kind::Serialize:
      return fmt::format("Serialize({})", json::debug_quoted(message));
    case Kind::Write:
      return fmt::format("Write({})", json::debug_quoted(message));
    case Kind::VerifyMismatch:
      return fmt::format("VerifyMismatch({})", json::debug_quoted(message));
  }
  // Reached only by a value outside the enumeration. The switch has no default, so that a compiler
  // can warn when a new kind is not handled.
  return "Blocked";
}

// The reason is an object of its own with a "reason" tag inside, as in
// {"source":"x","reason":{"reason":"unreadable","detail":"y"},"detectedAt":5}. The keys mix two
// spellings, backup_path and detectedAt, and readers of this form depend on both. An empty
// backup_path means that there is no backup file to point to.
json::OrderedValue to_json(const SectionRecovery& recovery) {
  json::OrderedValue reason = json::OrderedValue::object();
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, RecoveryCorrupted>) {
          reason["reason"] = "corrupted";
          reason["backup_path"] = r.backup_path;
        } else if constexpr (std::is_same_v<R, RecoveryRestoredFromSnapshot>) {
          reason["reason"] = "restoredFromSnapshot";
          reason["backup_path"] = r.backup_path;
        } else {
          // Takes whatever is not one of the two types above, so a new alternative of the variant
          // needs its own branch before this one.
          reason["reason"] = "unreadable";
          reason["detail"] = r.detail;
        }
      },
      recovery.reason);
  json::OrderedValue out = json::OrderedValue::object();
  out["source"] = recovery.source;
  out["reason"] = std::move(reason);
  out["detectedAt"] = recovery.detected_at;
  return out;
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(stats_file::now_ms()); }

// One of these keys at the top level is enough. The settings section must therefore not gain a key
// with one of these names: save_section would take its own file for the older store and refuse the
// next save.
bool is_legacy_form(const json::Value& value) {
  if (!value.is_object()) return false;
  for (const char* key :
       {"settings", "scenarios", "stt_term_entries_v2", "recordBarPlacement", "onboarding_done"}) {
    if (value.contains(key)) return true;
  }
  return false;
}

// An empty function removes the hook. The shared object is made before the lock is taken, which
// keeps the locked part to one pointer move.
void set_file_hook(FileHook hook) {
  auto shared = hook ? std::make_shared<const FileHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex);
  file_hook = std::move(shared);
}

namespace detail {

// Sorts failures into three kinds that load_section treats differently: missing, oversized, and
// the rest, which counts as unreadable. A refusal by the hook belongs to the last kind, so a hook
// cannot imitate a missing file.
std::expected<std::string, ReadError> read_bytes(const std::filesystem::path& path) {
  if (auto refused = ask_hook(FileOp::Read, path)) {
    return std::unexpected(ReadError{.missing = false, .text = std::move(*refused)});
  }
  auto bytes = stats_file::read_file_bytes(path, stats_file::kMaxRecordBytes);
  if (!bytes && bytes.error() == std::errc::file_too_large) {
    return std::unexpected(ReadError{.oversized = true, .text = stats_file::oversized_text()});
  }
  if (!bytes) {
    return std::unexpected(
        ReadError{.missing = bytes.error() == std::errc::no_such_file_or_directory,
                  .text = error::io_error_text(bytes.error())});
  }
  return std::move(*bytes);
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  std::string_view bytes) {
  if (auto refused = ask_hook(FileOp::Write, path)) return std::unexpected(std::move(*refused));
  return stats_file::write_text_atomically(path, bytes);
}

// A file that is already gone counts as removed, so undoing or resetting a section that was never
// written succeeds.
std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (auto refused = ask_hook(FileOp::Remove, path)) return std::unexpected(std::move(*refused));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(error::io_error_text({errno, std::generic_category()}));
  }
  return {};
}

}  // namespace detail

// Gives the same text that save_section writes for this value, without touching the disk.
template <class T>
std::expected<std::string, std::string> section_text(const T& value) {
  auto text = Codec<T>::dump(value);
  if (!text) return std::unexpected(std::move(text.error().message));
  return std::move(*text);
}

// Returns nothing for a missing, unreadable, oversized or unparsable copy. Only the missing one is
// not logged, since a section that was never saved has no copy. The copy itself is not changed
// here.
template <class T>
std::optional<T> read_lkg(const std::filesystem::path& lkg, std::string_view label) {
  auto bytes = detail::read_bytes(lkg);
  if (!bytes) {
    if (bytes.error().oversized) {
      // Left in place like a copy that does not parse; the next save replaces it.
      PARLIX_LOG_ERROR(kSectionLog, "{}: corrupted last-known-good snapshot {}: {}", label,
                       quoted(lkg), bytes.error().text);
    } else if (!bytes.error().missing) {
      PARLIX_LOG_ERROR(kSectionLog, "{}: failed to read last-known-good snapshot {}: {}", label,
                       quoted(lkg), bytes.error().text);
    }
    return std::nullopt;
  }
  auto parsed = parse_bytes<T>(*bytes);
  if (!parsed) {
    PARLIX_LOG_ERROR(kSectionLog, "{}: corrupted last-known-good snapshot {}: {}", label,
                     quoted(lkg), parsed.error().message);
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Always returns a value and does not write it back: after a fallback the live file gets good
// content only with the next save. The recovery is empty when the file was read and parsed, or
// when neither the file nor a usable copy was there.
template <class T>
LoadedSection<T> load_section(const std::filesystem::path& dir, const SectionSpec& spec) {
  const auto live = live_path(dir, spec);
  const auto lkg = lkg_path(dir, spec);
  auto bytes = detail::read_bytes(live);
  if (!bytes) {
    if (bytes.error().missing) {
      // A section that was never written is not a recovery.
      auto copy = read_lkg<T>(lkg, spec.label);
      if (!copy) return {Codec<T>::empty(), std::nullopt};
      // The file is gone but its copy remains. There were no damaged bytes to keep, hence the
      // empty backup path.
      return {std::move(*copy), recovery(spec, RecoveryRestoredFromSnapshot{""})};
    }
    // A file that cannot be read may still be intact, so it is neither backed up nor replaced by
    // the copy. An oversized one goes on to the branch for damage below.
    if (!bytes.error().oversized) {
      PARLIX_LOG_ERROR(kSectionLog, "{}: failed to read {}: {}", spec.label, quoted(live),
                       bytes.error().text);
      return {Codec<T>::empty(), recovery(spec, RecoveryUnreadable{bytes.error().text})};
    }
  }
  // From here on the live file is damaged: either its bytes were read and did not parse, or it is
  // too large to be read at all. It is put aside before the copy is tried, so the user's data is
  // kept whichever value is returned.
  std::optional<std::filesystem::path> backup;
  if (bytes) {
    auto parsed = parse_bytes<T>(*bytes);
    if (parsed) return {std::move(*parsed), std::nullopt};
    PARLIX_LOG_ERROR(kSectionLog, "{}: corrupted section {}: {}", spec.label, quoted(live),
                     parsed.error().message);
    backup = stats_file::backup_corrupted_file(live, *bytes, spec.label);
  } else {
    PARLIX_LOG_ERROR(kSectionLog, "{}: corrupted section {}: {}", spec.label, quoted(live),
                     bytes.error().text);
    // Moved, not copied, and so gone from the live name: the next start reads no damage.
    backup = stats_file::move_corrupted_file_aside(live, spec.label);
  }
  // The path ends up in JSON, which needs valid UTF-8, while a file name may hold other bytes.
  // When no backup was made, the string stays empty.
  std::string backup_path = backup ? json::utf8_lossy(backup->string()) : std::string();
  if (auto copy = read_lkg<T>(lkg, spec.label)) {
    return {std::move(*copy), recovery(spec, RecoveryRestoredFromSnapshot{std::move(backup_path)})};
  }
  return {Codec<T>::empty(), recovery(spec, RecoveryCorrupted{std::move(backup_path)})};
}

// Writes the live file first and the copy last, so that if a write or the check after it fails,
// the copy still holds the text of an earlier save. Errors before the write leave the live file as
// it was.
template <class T>
std::expected<void, SectionWriteError> save_section(const std::filesystem::path& dir,
                                                    const SectionSpec& spec, const T& value) {
  using Kind = SectionWriteError::Kind;
  const auto live = live_path(dir, spec);
  // Another save of the section in between would fail this one's read-back, or leave the copy
  // with its bytes while the file holds the other's.
  const stats_file::TargetLock held(live);
  auto current = detail::read_bytes(live);
  // Saving over a file that cannot be read could destroy good content. An oversized file blocks
  // too; once load_section has moved it aside it counts as missing and the save goes ahead.
  if (!current && !current.error().missing) {
    return std::unexpected(SectionWriteError{Kind::Blocked, {}});
  }
  if (current && spec.name == kSettingsSection.name) {
    // Bytes that do not parse are damage the save repairs; only the older store blocks.
    if (auto old = json::parse(*current); old && is_legacy_form(*old)) {
      PARLIX_LOG_ERROR(kSectionLog, "{}: refusing to overwrite unmigrated unified store {}",
                       spec.label, quoted(live));
      return std::unexpected(SectionWriteError{Kind::Blocked, {}});
    }
  }
  // Turned into text before the disk is touched, so a value that cannot be written as JSON costs
  // nothing stored.
  auto text = section_text(value);
  if (!text) return std::unexpected(SectionWriteError{Kind::Serialize, std::move(text.error())});
  if (auto written = detail::write_atomically(live, *text); !written) {
    return std::unexpected(SectionWriteError{Kind::Write, std::move(written.error())});
  }

  // The copy is trusted only with bytes that came back from the disk as they were written.
  auto back = detail::read_bytes(live);
  // An error from here on is reported with the new bytes already in the live file; a caller that
  // must undo them needs the result of read_section_bytes taken before the save.
  if (!back) {
    return std::unexpected(SectionWriteError{Kind::VerifyMismatch, std::move(back.error().text)});
  }
  if (!json::is_utf8(*back)) {
    return std::unexpected(SectionWriteError{Kind::VerifyMismatch, std::string(kNotUtf8)});
  }
  if (*back != *text) {
    return std::unexpected(
        SectionWriteError{Kind::VerifyMismatch, "read-back bytes differ from written"});
  }
  // Equal bytes prove that the disk kept the text, not that the section's parser accepts it.
  // Without this step a text that the next load would reject as corrupted could also replace the
  // good copy.
  if (auto reparsed = Codec<T>::parse(*back); !reparsed) {
    return std::unexpected(
        SectionWriteError{Kind::VerifyMismatch, std::move(reparsed.error().message)});
  }

  const auto lkg = lkg_path(dir, spec);
  // A failure here is logged and the save still succeeds, because the live file has been checked;
  // the copy is then one save behind until a later save renews it.
  if (auto copied = detail::write_atomically(lkg, *text); !copied) {
    PARLIX_LOG_ERROR(kSectionLog, "{}: failed to update last-known-good snapshot {}: {}",
                     spec.label, quoted(lkg), copied.error());
  }
  return {};
}

// Keeps raw bytes without parsing them, so a rollback puts back even a damaged file exactly as it
// was.
SectionBytes read_section_bytes(const std::filesystem::path& live) {
  SectionBytes out;
  if (auto bytes = detail::read_bytes(live)) out.live = std::move(*bytes);
  if (auto bytes = detail::read_bytes(lkg_path_of(live))) out.lkg = std::move(*bytes);
  return out;
}

// Puts back the state taken by read_section_bytes: a file that had bytes gets them again, and a
// live file that had none is removed. If the live file cannot be restored, the copy is left alone
// and the error returned.
std::expected<void, std::string> restore_section_bytes(const std::filesystem::path& live,
                                                       const SectionBytes& before) {
  const auto lkg = lkg_path_of(live);
  // The file and its copy go back together, as a save writes them.
  const stats_file::TargetLock held(live);
  if (before.live) {
    if (auto put = detail::write_atomically(live, *before.live); !put) return put;
  } else if (auto removed = detail::remove_file(live); !removed) {
    return removed;
  }
  // The copy goes back to what it held, so a rollback never costs an older good copy.
  if (before.lkg) return detail::write_atomically(lkg, *before.lkg);
  // There was no copy before, so the restored live bytes become one, and the copy cannot keep the
  // text of the save being undone. With no live bytes either, the copy is removed; otherwise
  // load_section would bring that text back as a recovery.
  if (before.live) return detail::write_atomically(lkg, *before.live);
  return detail::remove_file(lkg);
}

// Scenarios are reset by saving the defaults, which also renews their copy, while the other files
// listed are removed. The save comes first because its failure ends the reset, and at that point
// nothing has been deleted.
std::expected<void, std::string> reset_section_files(const std::filesystem::path& dir) {
  if (auto saved = save_section(dir, kScenariosSection, Scenario::defaults()); !saved) {
    return std::unexpected(fmt::format("scenarios defaults: {}", saved.error().debug()));
  }
  // A copy stands before its live file on purpose. Were the live file removed first and the reset
  // cut short there, the next load_section would restore the old value from the copy.
  const std::filesystem::path files[] = {
      dir / "settings.json.migrated", lkg_path(dir, kSettingsSection),
      live_path(dir, kSettingsSection), lkg_path(dir, kOnboardingSection),
      live_path(dir, kOnboardingSection)};
  for (const auto& file : files) {
    // A file that cannot be removed is logged and the loop goes on, so one stubborn file does not
    // keep the others; the reset still reports success.
    if (auto removed = detail::remove_file(file); !removed) {
      PARLIX_LOG_WARN(kSectionLog, "factory reset: failed to remove {}: {}", quoted(file),
                      removed.error());
    }
  }
  return {};
}

// The section types of the store.
template LoadedSection<json::Value> load_section(const std::filesystem::path&, const SectionSpec&);
template LoadedSection<std::vector<Scenario>> load_section(const std::filesystem::path&,
                                                           const SectionSpec&);
template LoadedSection<std::vector<SttTermEntry>> load_section(const std::filesystem::path&,
                                                               const SectionSpec&);
template LoadedSection<bool> load_section(const std::filesystem::path&, const SectionSpec&);

// The template bodies are in this source file, so a type used from elsewhere needs its line in
// these lists, or the program does not link.
template std::optional<json::Value> read_lkg(const std::filesystem::path&, std::string_view);
template std::optional<std::vector<Scenario>> read_lkg(const std::filesystem::path&,
                                                       std::string_view);
template std::optional<std::vector<SttTermEntry>> read_lkg(const std::filesystem::path&,
                                                           std::string_view);
template std::optional<bool> read_lkg(const std::filesystem::path&, std::string_view);

template std::expected<void, SectionWriteError> save_section(const std::filesystem::path&,
                                                             const SectionSpec&,
                                                             const json::Value&);
template std::expected<void, SectionWriteError> save_section(const std::filesystem::path&,
                                                             const SectionSpec&,
                                                             const std::vector<Scenario>&);
template std::expected<void, SectionWriteError> save_section(const std::filesystem::path&,
                                                             const SectionSpec&,
                                                             const std::vector<SttTermEntry>&);
// This type is saved here but has no load_section or read_lkg above.
template std::expected<void, SectionWriteError> save_section(const std::filesystem::path&,
                                                             const SectionSpec&,
                                                             const RecordBarPlacement&);
template std::expected<void, SectionWriteError> save_section(const std::filesystem::path&,
                                                             const SectionSpec&, const bool&);

template std::expected<std::string, std::string> section_text(const json::Value&);
template std::expected<std::string, std::string> section_text(const std::vector<Scenario>&);
template std::expected<std::string, std::string> section_text(const std::vector<SttTermEntry>&);
template std::expected<std::string, std::string> section_text(const RecordBarPlacement&);
template std::expected<std::string, std::string> section_text(const bool&);

}  // namespace parlix::settings_store
