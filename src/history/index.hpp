#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "history/entry_id.hpp"
#include "history/model.hpp"
#include "json/json.hpp"

// The in-memory index of the stored history, newest first, and every query the history screen
// makes of it. Owned by the history owner thread, like everything of the history; nothing
// here locks or touches the disk.
namespace parlix::history {

// ---- Query arguments ---------------------------------------------------------------------

// The position of the last item of the previous page.
struct Cursor {
  std::int64_t startedAtMs = 0;
  EntryId id;

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// The argument "query" of "history_list"; every member optional.
struct HistoryQuery {
  std::optional<std::string> text;
  // Compared with a row's app key exactly.
  std::optional<std::string> app;
  // Compared with the id of an entry's scenario exactly.
  std::optional<std::string> scenario;
  std::optional<Cursor> cursor;
  // 50 when absent, then held to 1…100.
  std::optional<std::uint32_t> limit;

  friend bool operator==(const HistoryQuery&, const HistoryQuery&) = default;
};

// What "history_delete_content" removes from every entry.
enum class ContentKind { Audio, Text };
// "Audio" / "Text", as the content-removal log line names the kind.
std::string_view log_text(ContentKind kind);

// Null members count as absent, unknown members are ignored; the array form is read too. A
// cursor id must pass EntryId::parse ("history.invalid_id").
json::Result<Cursor> read_cursor(const json::Value& v);
json::Result<HistoryQuery> read_history_query(const json::Value& v);
// "audio" or "text", or an object with that one key and a null value.
json::Result<ContentKind> read_content_kind(const json::Value& v);

// ---- Replies (each written as one compact JSON object) ------------------------------------

// The scenario of an entry: that of its first live run.
struct ScenarioRef {
  std::string id;
  std::string title;

  friend bool operator==(const ScenarioRef&, const ScenarioRef&) = default;
};

struct HistoryListItem {
  EntryId id;
  std::int64_t startedAtMs = 0;
  std::uint64_t durationMs = 0;
  SourceApp app;
  std::string appKey;
  std::optional<ScenarioRef> scenario;
  EntryStatus status = EntryStatus::InProgress;
  StoredKinds stored;
  // The first 160 characters of the first live recognition's text.
  std::optional<std::string> preview;

  friend bool operator==(const HistoryListItem&, const HistoryListItem&) = default;
};

struct HistoryPage {
  std::vector<HistoryListItem> items;
  // The last item's position when more matching entries follow.
  std::optional<Cursor> nextCursor;
  // Entries left out because a text filter was active and they keep no text.
  std::uint32_t textlessExcluded = 0;
};

struct AppFilter {
  std::string key;
  std::optional<std::string> name;
  std::uint32_t count = 0;

  friend bool operator==(const AppFilter&, const AppFilter&) = default;
};

struct ScenarioFilter {
  std::string id;
  std::string title;
  std::uint32_t count = 0;

  friend bool operator==(const ScenarioFilter&, const ScenarioFilter&) = default;
};

// Both lists in ascending byte order of their key.
struct HistoryFilters {
  std::vector<AppFilter> apps;
  std::vector<ScenarioFilter> scenarios;
};

struct HistoryStorageStats {
  std::uint32_t entries = 0;
  std::optional<std::int64_t> firstAtMs;
  std::uint64_t audioBytes = 0;
  std::uint64_t textBytes = 0;

  friend bool operator==(const HistoryStorageStats&, const HistoryStorageStats&) = default;
};

struct RetentionPreview {
  std::uint32_t entries = 0;
  std::uint64_t bytes = 0;
  std::int64_t olderThanMs = 0;

  friend bool operator==(const RetentionPreview&, const RetentionPreview&) = default;
};

// The owner's last failed write: always "history.io".
struct LastWriteError {
  std::string code;
  std::int64_t atMs = 0;

  friend bool operator==(const LastWriteError&, const LastWriteError&) = default;
};

struct HistoryStatus {
  // False only when the start-up scan failed.
  bool indexReady = true;
  std::optional<LastWriteError> lastWriteError;
  // Damaged entries found by the start-up scan.
  std::uint32_t corrupted = 0;

  friend bool operator==(const HistoryStatus&, const HistoryStatus&) = default;
};

// A running job of an entry: its number and the row it fills.
struct HistoryJobRef {
  std::uint64_t jobId = 0;
  std::string rowId;

  friend bool operator==(const HistoryJobRef&, const HistoryJobRef&) = default;
};

// A stored entry as the entry command shows it: with the rows that live only in memory
// appended, their ids (recognitions first), and the entry's running jobs.
struct EntryView {
  HistoryEntry entry;
  std::vector<std::string> ephemeral;
  std::vector<HistoryJobRef> jobs;
};

json::OrderedValue to_json(const Cursor& cursor);
json::OrderedValue to_json(const HistoryListItem& item);
json::OrderedValue to_json(const HistoryPage& page);
json::OrderedValue to_json(const HistoryFilters& filters);
json::OrderedValue to_json(const HistoryStorageStats& stats);
json::OrderedValue to_json(const RetentionPreview& preview);
json::OrderedValue to_json(const HistoryStatus& status);
json::OrderedValue to_json(const HistoryJobRef& job);

// The IPC response bodies: the compact JSON text of the reply.
std::string to_body(const HistoryPage& page);
std::string to_body(const HistoryFilters& filters);
std::string to_body(const HistoryStorageStats& stats);
std::string to_body(const RetentionPreview& preview);
std::string to_body(const HistoryStatus& status);

// ---- Rows --------------------------------------------------------------------------------

// Lower case by the full Unicode mapping, then every "ё" made "е", so that a search treats
// both spellings alike.
std::string fold_search_text(std::string_view text);
// The entry's texts joined by line feeds and folded; empty when the entry keeps no text.
std::string search_text_of(const HistoryEntry& entry);
// The bundle id when there is one, else the name, else "unknown".
std::string app_key_of(const HistoryEntry& entry);
std::optional<ScenarioRef> scenario_of(const HistoryEntry& entry);

// The retention cut-off: now minus max(days, 1) days, so 0 days act as 1.
std::int64_t retention_cutoff(std::uint32_t days, std::int64_t now_ms);

// One row: a full copy of the stored entry and what the queries need of it, computed once
// per write of the entry.
struct Item {
  HistoryEntry entry;
  std::string search_text;
  std::string app_key;
  // Bytes of the entry as compact JSON; 0 if it could not be written. Rows put unsized get it
  // later (Index::fill_sizes, or the first query that needs it).
  mutable std::optional<std::uint64_t> json_size;
};

// Rows sorted by ("startedAtMs", id), both descending, ids unique. Queries walk every row;
// insertion finds its place by bisection.
class Index {
 public:
  // A row with the same id is replaced.
  void put(HistoryEntry entry);
  // As put, but the JSON size, the costliest part of a row, is left for later: the opening of
  // a large store puts thousands of rows at once.
  void put_unsized(HistoryEntry entry);
  // Works out the JSON size of at most `max_rows` unsized rows; the number still unsized.
  std::size_t fill_sizes(std::size_t max_rows);
  bool sizes_pending() const { return unsized_ > 0; }
  // False when no row has the id.
  bool remove(const EntryId& id);
  void clear();

  const HistoryEntry* find(const EntryId& id) const;
  bool contains(const EntryId& id) const { return find(id) != nullptr; }
  // Every id, newest first.
  std::vector<EntryId> ids() const;
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Newest first.
  const std::vector<std::unique_ptr<Item>>& rows() const { return rows_; }

  HistoryPage list(const HistoryQuery& query) const;
  HistoryFilters filters() const;
  HistoryStorageStats stats() const;
  RetentionPreview retention_preview(std::uint32_t days, std::int64_t now_ms) const;

 private:
  std::vector<std::unique_ptr<Item>>::const_iterator position_of(std::int64_t started_at_ms,
                                                                 const EntryId& id) const;
  void insert(HistoryEntry entry, bool sized);
  // The row's JSON size, worked out now when the row was put unsized.
  std::uint64_t size_of(const Item& row) const;

  std::vector<std::unique_ptr<Item>> rows_;
  // Start time of each row, to find it by bisection.
  std::unordered_map<EntryId, std::int64_t> started_by_id_;
  // Rows whose JSON size is not known yet.
  mutable std::size_t unsized_ = 0;
};

}  // namespace parlix::history
