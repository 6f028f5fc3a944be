#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

// The file layer under the settings sections: one small JSON file per section in the
// application-data directory, each with a last-known-good copy. A write is read back and
// compared before the copy is updated, so a torn or altered write is never trusted; a damaged
// file is copied aside and the copy used instead. Nothing here keeps state; a save or a rollback
// holds the live file's write lock (stats_file::TargetLock) from its first read to the copy's
// update, so two writers of one section in this process take turns.
//
// Files of section N in directory D: D/N.json (live), D/N.json.lkg (last-known-good copy),
// D/N.json.tmp and D/N.json.json.tmp (temporary files of their atomic writes),
// D/N.json.corrupted[.T[.K]] (copies of live files that did not parse).
namespace parlix::settings_store {

struct SectionSpec {
  // The file stem.
  std::string_view name;
  // First word of every log line, and `source` of a recovery record.
  std::string_view label;
};

inline constexpr SectionSpec kSettingsSection{"settings", "settings"};
inline constexpr SectionSpec kScenariosSection{"scenarios", "scenarios"};
inline constexpr SectionSpec kSttTermsSection{"stt_terms", "stt_terms"};
inline constexpr SectionSpec kRecordBarPlacementSection{"record_bar_placement",
                                                        "record_bar_placement"};
inline constexpr SectionSpec kOnboardingSection{"onboarding", "onboarding"};

// D/N.json and D/N.json.lkg.
std::filesystem::path live_path(const std::filesystem::path& dir, const SectionSpec& spec);
std::filesystem::path lkg_path(const std::filesystem::path& dir, const SectionSpec& spec);
// N.json → N.json.lkg: the live path with its last extension replaced.
std::filesystem::path lkg_path_of(const std::filesystem::path& live);

// ---- Errors and recovery records ---------------------------------------------------------

struct SectionWriteError {
  enum class Kind : std::uint8_t {
    // The live file exists but cannot be read, or "settings" still holds the older
    // single-file store.
    Blocked,
    Serialize,
    Write,
    VerifyMismatch,
  };
  Kind kind = Kind::Blocked;
  std::string message;

  // "Blocked", or the variant name with the quoted message: Write("failed to ...").
  std::string debug() const;

  friend bool operator==(const SectionWriteError&, const SectionWriteError&) = default;
};

// The live file did not parse and no usable copy existed; the empty value is used.
struct RecoveryCorrupted {
  // Empty when no backup could be made.
  std::string backup_path;
  friend bool operator==(const RecoveryCorrupted&, const RecoveryCorrupted&) = default;
};
// The last-known-good copy was used.
struct RecoveryRestoredFromSnapshot {
  std::string backup_path;
  friend bool operator==(const RecoveryRestoredFromSnapshot&,
                         const RecoveryRestoredFromSnapshot&) = default;
};
// Reading the live file failed.
struct RecoveryUnreadable {
  std::string detail;
  friend bool operator==(const RecoveryUnreadable&, const RecoveryUnreadable&) = default;
};
using SectionRecoveryReason =
    std::variant<RecoveryCorrupted, RecoveryRestoredFromSnapshot, RecoveryUnreadable>;

// A section restored or replaced while loading, as the health snapshot reports it.
struct SectionRecovery {
  SectionRecoveryReason reason;
  std::string source;
  std::uint64_t detected_at = 0;

  friend bool operator==(const SectionRecovery&, const SectionRecovery&) = default;
};

// {"source", "reason": {"reason": "corrupted"|"restoredFromSnapshot"|"unreadable",
// "backup_path" or "detail"}, "detectedAt"}.
json::OrderedValue to_json(const SectionRecovery& recovery);

// ---- Reading and writing sections ------------------------------------------------------

template <class T>
struct LoadedSection {
  T value;
  std::optional<SectionRecovery> recovery;
};

// Never fails. Missing live file: the copy (restoredFromSnapshot, backup path "") or the
// empty value without a record. Unreadable live file: the empty value (unreadable). Bytes that
// are not UTF-8 or do not parse as T: a backup, then the copy (restoredFromSnapshot) or the
// empty value (corrupted); the damaged file stays until the next save replaces it.
// T: json::Value (empty: null), the scenario list, the term list (empty: []), bool (false).
template <class T>
LoadedSection<T> load_section(const std::filesystem::path& dir, const SectionSpec& spec);

// The parsed last-known-good copy; none when it is missing (silently), unreadable or damaged
// (with an error line). The copy is never changed here.
template <class T>
std::optional<T> read_lkg(const std::filesystem::path& lkg, std::string_view label);

// Reads the current bytes (an unreadable file is Blocked, and an older single-file store in
// "settings" too), writes the pretty text atomically, reads it back and compares, and only then
// updates the copy; a failed copy update is logged and the save still succeeds.
// T: json::Value, the scenario list, the term list, RecordBarPlacement, bool ("true"/"false").
template <class T>
std::expected<void, SectionWriteError> save_section(const std::filesystem::path& dir,
                                                    const SectionSpec& spec, const T& value);

// The text a section is written as: pretty, two-space indent, no final newline.
template <class T>
std::expected<std::string, std::string> section_text(const T& value);

// A JSON object holding "settings", "scenarios", "stt_term_entries_v2", "recordBarPlacement" or
// "onboarding_done": the older single-file store.
bool is_legacy_form(const json::Value& value);

// Unix milliseconds, 0 before the epoch: recovery records and backup names.
std::uint64_t now_ms();

// ---- Rollback and reset ----------------------------------------------------------------

// A section's two files as they were before a multi-section save; none for a file that did
// not exist or could not be read.
struct SectionBytes {
  std::optional<std::string> live;
  std::optional<std::string> lkg;
};
SectionBytes read_section_bytes(const std::filesystem::path& live);

// Puts a section back after a later section of the same save failed: the live file gets its
// earlier bytes (or is removed when it had none), and the copy its own earlier bytes (when it
// had none, the live file's earlier bytes; when neither existed it is removed). The first
// failure is returned as its text.
std::expected<void, std::string> restore_section_bytes(const std::filesystem::path& live,
                                                       const SectionBytes& before);

// Factory reset: writes the default scenarios (nothing is removed when that fails), then
// removes settings.json.migrated, settings.json.lkg, settings.json, onboarding.json.lkg and
// onboarding.json, each failure logged and skipped. Term, placement and backup files stay.
std::expected<void, std::string> reset_section_files(const std::filesystem::path& dir);

// ---- File operations -------------------------------------------------------------------

// Every read, write and removal of a section file first asks this hook, when one is set; a
// text fails that operation with it, as the system would have. Tests use it to make writes
// fail or to change a file between its write and its read-back (CI runs as root, so file
// modes cannot). Process-wide; set it before the store runs and clear it with an empty hook.
enum class FileOp : std::uint8_t { Read, Write, Remove };
using FileHook =
    std::function<std::optional<std::string>(FileOp op, const std::filesystem::path& path)>;
void set_file_hook(FileHook hook);

namespace detail {
struct ReadError {
  bool missing = false;
  // Larger than stats_file::kMaxRecordBytes; nothing of it was read.
  bool oversized = false;
  // The system's text; empty when missing.
  std::string text;
};
// The hooked primitives, shared with the start-up migration.
std::expected<std::string, ReadError> read_bytes(const std::filesystem::path& path);
std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  std::string_view bytes);
// unlink, so a directory in the file's place is never taken for it; a missing file is fine.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);
}  // namespace detail

}  // namespace parlix::settings_store
