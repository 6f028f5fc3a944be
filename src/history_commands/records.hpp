#pragma once

// The argument and result records of the history commands that the history module does not
// hold itself (the list query, its cursor and the content kind live in history/index.hpp).
// Readers are `json::Result<T>(const json::Value&)` for the command table's `arg::` readers;
// writers give the compact objects the commands answer, keys in their documented order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "history/index.hpp"
#include "history/model.hpp"
#include "json/json.hpp"
#include "settings/types.hpp"

namespace parlix::history_commands {

// ---- Copy target -------------------------------------------------------------------------

// Which text of an entry `history_copy` puts on the clipboard. Read from an object whose
// "kind" names the variant ("recognition", "rawRecognition", "run", "diagnostics"), or from an
// array of the kind and then the variant's fields.
struct CopyTarget {
  enum class Kind : std::uint8_t { Recognition, RawRecognition, Run, Diagnostics };

  Kind kind = Kind::Diagnostics;
  // The row's id, compared with the entry's row ids only; empty for Diagnostics.
  std::string id;

  friend bool operator==(const CopyTarget&, const CopyTarget&) = default;
};
json::Result<CopyTarget> read_copy_target(const json::Value& v);

// ---- Entry detail ------------------------------------------------------------------------

// The answer of `history_entry`, field for field the owner's view of the entry.
struct HistoryEntryDetail {
  // With the rows kept only in memory appended.
  history::HistoryEntry entry;
  // The ids of those rows, recognitions first.
  std::vector<std::string> ephemeral;
  std::vector<history::HistoryJobRef> jobs;

  static HistoryEntryDetail of(history::EntryView view);
};
json::OrderedValue to_json(const HistoryEntryDetail& detail);

// ---- Re-transcription and scenario re-runs -----------------------------------------------

// The recognition options `history_retranscribe` is started with.
struct RetranscribeParams {
  // A catalog model id, or "custom-" and the file name of a model of the user's.
  std::string modelId;
  std::string language;
  std::uint8_t decodeSpeed = 0;
  // Missing reads as full buffer; any text other than "full_buffer" as segmented.
  settings::SttDecodeMode decodeMode = settings::SttDecodeMode::FullBuffer;
  bool hints = false;
  bool enhancement = false;
  bool vad = false;
  // Recorded with the new recognition as both "itnApplied" and "dictionaryApplied".
  bool postprocess = false;
  bool chunking = false;

  friend bool operator==(const RetranscribeParams&, const RetranscribeParams&) = default;
};
// Unknown keys are skipped, a repeated key fails, the flags must be JSON booleans; the array
// form holds the nine values in field order.
json::Result<RetranscribeParams> read_retranscribe_params(const json::Value& v);

// A speech setting that a recognition may have been made with differently.
enum class SettingField : std::uint8_t { Model, Language, Speed, DecodeMode, Hints, Enhancement };
// "model", "language", "speed", "decodeMode", "hints", "enhancement".
std::string_view json_text(SettingField field);
json::Result<SettingField> read_setting_field(const json::Value& v);

// One difference: the current setting ("from") and the recorded value ("to"), both as text.
struct SettingDiff {
  SettingField field = SettingField::Model;
  std::string from;
  std::string to;

  friend bool operator==(const SettingDiff&, const SettingDiff&) = default;
};
json::Result<SettingDiff> read_setting_diff(const json::Value& v);
json::Result<std::vector<SettingDiff>> read_setting_diffs(const json::Value& v);
json::OrderedValue to_json(const SettingDiff& diff);

// One scenario offered for a re-run on an entry.
struct HistoryScenarioOption {
  std::string scenarioId;
  std::string title;
  // The display names of the providers its steps use, joined by ", ".
  std::optional<std::string> providerLabel;
  // Why it cannot run on this entry; it is available exactly when there is none.
  std::optional<std::string> reasonCode;

  bool available() const { return !reasonCode.has_value(); }

  friend bool operator==(const HistoryScenarioOption&, const HistoryScenarioOption&) = default;
};
json::OrderedValue to_json(const HistoryScenarioOption& option);

struct RetranscribeStarted {
  std::uint64_t jobId = 0;
  std::string recognitionId;
};
json::OrderedValue to_json(const RetranscribeStarted& started);

struct HistoryJobStarted {
  std::uint64_t jobId = 0;
  std::string runId;
};
json::OrderedValue to_json(const HistoryJobStarted& started);

}  // namespace parlix::history_commands
