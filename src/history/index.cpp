/*
 * Keeps stored history entries in memory, sorted newest first, and answers paging, filter, storage
 * and retention queries by walking them. An entry comes in through an insertion that works out its
 * folded search text and app key once; the row's JSON size is worked out then or on first need. A
 * map from id to start time lets a row be found by bisection, so the map, the sorted rows and the
 * count of unsized rows have to change together. The remaining functions read query arguments from
 * JSON and turn the results into compact JSON bodies.
 */
#include "history/index.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "text_case/text_case.hpp"

namespace parlix::history {

namespace {

constexpr std::size_t kDefaultLimit = 50;
constexpr std::size_t kMaxLimit = 100;
constexpr std::size_t kPreviewChars = 160;
constexpr std::int64_t kDayMs = 86'400'000;

// "ё" (U+0451) and "е" (U+0435) in UTF-8.
constexpr std::string_view kYo = "\xD1\x91";
constexpr std::string_view kIe = "\xD0\xB5";

// Texts of records read from disk are valid UTF-8, but a text from a live update may not be;
// a reply must never fail to be written because of one.
json::OrderedValue text_value(std::string_view text) {
  return json::is_utf8(text) ? json::OrderedValue(std::string(text))
                             : json::OrderedValue(json::utf8_lossy(text));
}

// An absent text is written as null, so its key still appears in the reply.
json::OrderedValue optional_text(const std::optional<std::string>& text) {
  return text ? text_value(*text) : json::OrderedValue(nullptr);
}

// Falls back to an empty object when serialisation yields nothing, so the caller still gets
// parsable JSON.
std::string compact(const json::OrderedValue& value) {
  auto text = json::dump_compact(value);
  return text ? std::move(*text) : std::string("{}");
}

// `text` cut after `count` characters; a malformed byte counts as one.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) json::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

// The first live recognition alone decides: if it has no text there is no preview, even when a
// later live one has text.
std::optional<std::string> preview_of(const HistoryEntry& entry) {
  for (const auto& recognition : entry.recognitions) {
    if (recognition.origin != Origin::Live) continue;
    if (!recognition.text) return std::nullopt;
    return first_chars(*recognition.text, kPreviewChars);
  }
  return std::nullopt;
}

// The snapshot of the entry's first live run: what its scenario is taken from.
const ScenarioSnapshot* live_scenario(const HistoryEntry& entry) {
  // The pointer handed back reaches into `entry`, so it must not outlive it; null means the entry
  // has no live run.
  for (const auto& run : entry.runs) {
    if (run.origin == Origin::Live) return &run.scenario;
  }
  return nullptr;
}

// Descending by start time, then by id: true when `a` lists before `b`.
bool lists_before(std::int64_t a_started, const EntryId& a_id, std::int64_t b_started,
                  const EntryId& b_id) {
  // The id breaks ties, so entries started in the same millisecond still have one fixed order,
  // which bisection and paging both rely on. Equal pairs give false.
  if (a_started != b_started) return a_started > b_started;
  return a_id > b_id;
}

HistoryListItem list_item(const Item& row) {
  const HistoryEntry& e = row.entry;
  return HistoryListItem{.id = e.id,
                         .startedAtMs = e.startedAtMs,
                         .durationMs = e.durationMs,
                         .app = e.app,
                         .appKey = row.app_key,
                         .scenario = scenario_of(e),
                         .status = e.live.status,
                         .stored = e.stored,
                         .preview = preview_of(e)};
}

// Caps at 4294967295 instead of wrapping to a small number.
std::uint32_t count_u32(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t add_u64(std::uint64_t a, std::uint64_t b) {
  // Tests the room left before adding, since the sum itself could wrap: with `a` 3 below the
  // maximum and `b` 5, 5 > 3 gives the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// ---- Query arguments ---------------------------------------------------------------------

std::string_view log_text(ContentKind kind) {
  return kind == ContentKind::Audio ? "Audio" : "Text";
}

json::Result<Cursor> read_cursor(const json::Value& v) {
  // Built on the first call and reused by later ones. Both members are required here, while a
  // query may leave out the cursor as a whole.
  static const json::Fields<Cursor> fields{
      "struct Cursor",
      {
          {json::required("startedAtMs"), &Cursor::startedAtMs},
          {json::required("id"), &Cursor::id, read_entry_id},
      }};
  return fields.read(v);
}

json::Result<HistoryQuery> read_history_query(const json::Value& v) {
  static const json::Fields<HistoryQuery> fields{
      "struct HistoryQuery",
      {
          {"text", &HistoryQuery::text},
          {"app", &HistoryQuery::app},
          {"scenario", &HistoryQuery::scenario},
          {"cursor", &HistoryQuery::cursor, json::optional_of(read_cursor)},
          {"limit", &HistoryQuery::limit},
      }};
  return fields.read(v);
}

json::Result<ContentKind> read_content_kind(const json::Value& v) {
  static const json::Variants<ContentKind> variants{
      {"audio", ContentKind::Audio},
      {"text", ContentKind::Text},
  };
  return variants.read(v);
}

// ---- Replies -----------------------------------------------------------------------------

json::OrderedValue to_json(const Cursor& cursor) {
  json::OrderedValue v = json::OrderedValue::object();
  v["startedAtMs"] = cursor.startedAtMs;
  // Written as text, the form `read_cursor` takes back, so a client can return `nextCursor`
  // unchanged as the next query's cursor.
  v["id"] = cursor.id.text();
  return v;
}

json::OrderedValue to_json(const HistoryListItem& item) {
  json::OrderedValue v = json::OrderedValue::object();
  v["id"] = item.id.text();
  v["startedAtMs"] = item.startedAtMs;
  v["durationMs"] = item.durationMs;
  v["app"] = write_source_app(item.app);
  v["appKey"] = text_value(item.appKey);
  if (item.scenario) {
    json::OrderedValue scenario = json::OrderedValue::object();
    scenario["id"] = text_value(item.scenario->id);
    scenario["title"] = text_value(item.scenario->title);
    v["scenario"] = std::move(scenario);
  } else {
    v["scenario"] = nullptr;
  }
  v["status"] = std::string(json_text(item.status));
  v["stored"] = write_stored_kinds(item.stored);
  v["preview"] = optional_text(item.preview);
  return v;
}

json::OrderedValue to_json(const HistoryPage& page) {
  json::OrderedValue items = json::OrderedValue::array();
  for (const auto& item : page.items) items.push_back(to_json(item));
  json::OrderedValue v = json::OrderedValue::object();
  v["items"] = std::move(items);
  v["nextCursor"] = page.nextCursor ? to_json(*page.nextCursor) : json::OrderedValue(nullptr);
  v["textlessExcluded"] = page.textlessExcluded;
  return v;
}

json::OrderedValue to_json(const HistoryFilters& filters) {
  json::OrderedValue apps = json::OrderedValue::array();
  for (const auto& app : filters.apps) {
    json::OrderedValue a = json::OrderedValue::object();
    a["key"] = text_value(app.key);
    a["name"] = optional_text(app.name);
    a["count"] = app.count;
    apps.push_back(std::move(a));
  }
  json::OrderedValue scenarios = json::OrderedValue::array();
  for (const auto& scenario : filters.scenarios) {
    json::OrderedValue s = json::OrderedValue::object();
    s["id"] = text_value(scenario.id);
    s["title"] = text_value(scenario.title);
    s["count"] = scenario.count;
    scenarios.push_back(std::move(s));
  }
  json::OrderedValue v = json::OrderedValue::object();
  v["apps"] = std::move(apps);
  v["scenarios"] = std::move(scenarios);
  return v;
}

json::OrderedValue to_json(const HistoryStorageStats& stats) {
  json::OrderedValue v = json::OrderedValue::object();
  v["entries"] = stats.entries;
  // Null for an empty history, which has no first entry.
  v["firstAtMs"] =
      stats.firstAtMs ? json::OrderedValue(*stats.firstAtMs) : json::OrderedValue(nullptr);
  v["audioBytes"] = stats.audioBytes;
  v["textBytes"] = stats.textBytes;
  return v;
}

json::OrderedValue to_json(const RetentionPreview& preview) {
  json::OrderedValue v = json::OrderedValue::object();
  v["entries"] = preview.entries;
  v["bytes"] = preview.bytes;
  v["olderThanMs"] = preview.olderThanMs;
  return v;
}

json::OrderedValue to_json(const HistoryStatus& status) {
  json::OrderedValue v = json::OrderedValue::object();
  v["indexReady"] = status.indexReady;
  if (status.lastWriteError) {
    json::OrderedValue error = json::OrderedValue::object();
    error["code"] = text_value(status.lastWriteError->code);
    error["atMs"] = status.lastWriteError->atMs;
    v["lastWriteError"] = std::move(error);
  } else {
    v["lastWriteError"] = nullptr;
  }
  v["corrupted"] = status.corrupted;
  return v;
}

json::OrderedValue to_json(const HistoryJobRef& job) {
  json::OrderedValue v = json::OrderedValue::object();
  v["jobId"] = job.jobId;
  v["rowId"] = text_value(job.rowId);
  return v;
}

std::string to_body(const HistoryPage& page) { return compact(to_json(page)); }
std::string to_body(const HistoryFilters& filters) { return compact(to_json(filters)); }
std::string to_body(const HistoryStorageStats& stats) { return compact(to_json(stats)); }
std::string to_body(const RetentionPreview& preview) { return compact(to_json(preview)); }
std::string to_body(const HistoryStatus& status) { return compact(to_json(status)); }

// ---- Rows --------------------------------------------------------------------------------

std::string fold_search_text(std::string_view text) {
  // Lowering comes first so that a capital "Ё" has already become "ё" and the loop has one
  // spelling to replace.
  const std::string lower = text_case::lower(text);
  std::string out;
  // Both letters take two bytes, so the result is exactly as long as `lower` and one allocation is
  // enough.
  out.reserve(lower.size());
  std::size_t start = 0;
  // Copies the stretch before each match, then the replacement. For "ёж" the match is at 0,
  // `start` moves to 2, and the tail "ж" is added after the loop.
  for (std::size_t at = lower.find(kYo); at != std::string::npos; at = lower.find(kYo, start)) {
    out.append(lower, start, at - start);
    out.append(kIe);
    start = at + kYo.size();
  }
  out.append(lower, start, std::string::npos);
  return out;
}

std::string search_text_of(const HistoryEntry& entry) {
  if (!entry.stored.text) return {};
  std::string joined;
  bool first = true;
  // The line feed keeps a filter without one from matching across the end of one text and the
  // start of the next. The flag is used rather than a test for an empty `joined`, because the
  // first text may itself be empty.
  for (std::string_view text : search_texts(entry)) {
    if (!first) joined += '\n';
    joined.append(text);
    first = false;
  }
  return fold_search_text(joined);
}

std::string app_key_of(const HistoryEntry& entry) {
  if (entry.app.bundleId) return *entry.app.bundleId;
  if (entry.app.name) return *entry.app.name;
  return "unknown";
}

std::optional<ScenarioRef> scenario_of(const HistoryEntry& entry) {
  const ScenarioSnapshot* scenario = live_scenario(entry);
  if (scenario == nullptr) return std::nullopt;
  return ScenarioRef{.id = scenario->id, .title = scenario->title};
}

std::int64_t retention_cutoff(std::uint32_t days, std::int64_t now_ms) {
  // Widened to 64 bits before multiplying. Even the largest `days` gives about 3.7e17 ms, well
  // within the range.
  const std::int64_t span = static_cast<std::int64_t>(std::max<std::uint32_t>(days, 1)) * kDayMs;
  // Compares against the minimum plus the span, because subtracting first could overflow; a
  // cut-off that would fall below the range is held at its minimum.
  return now_ms < std::numeric_limits<std::int64_t>::min() + span
             ? std::numeric_limits<std::int64_t>::min()
             : now_ms - span;
}

// ---- Index -------------------------------------------------------------------------------

std::vector<std::unique_ptr<Item>>::const_iterator Index::position_of(std::int64_t started_at_ms,
                                                                      const EntryId& id) const {
  // Finds the first row that does not list before the given position: the row itself if present,
  // otherwise the place to insert it. This holds only while the rows stay sorted.
  return std::partition_point(rows_.begin(), rows_.end(), [&](const std::unique_ptr<Item>& row) {
    return lists_before(row->entry.startedAtMs, row->entry.id, started_at_ms, id);
  });
}

void Index::put(HistoryEntry entry) { insert(std::move(entry), true); }

void Index::put_unsized(HistoryEntry entry) { insert(std::move(entry), false); }

void Index::insert(HistoryEntry entry, bool sized) {
  // The old row has to go first: the new entry may have another start time, and overwriting the
  // map value would leave the old row out of reach.
  remove(entry.id);
  auto row = std::make_unique<Item>();
  // Search text and key are taken before the entry is moved into the row.
  row->search_text = search_text_of(entry);
  row->app_key = app_key_of(entry);
  row->entry = std::move(entry);
  // Each new row counts as unsized at first, because `size_of` lowers the count when it fills the
  // size.
  ++unsized_;
  if (sized) size_of(*row);
  const auto at = position_of(row->entry.startedAtMs, row->entry.id);
  // Reads the row, so it has to come before the row is moved into the vector.
  started_by_id_[row->entry.id] = row->entry.startedAtMs;
  rows_.insert(at, std::move(row));
}

// Caches through mutable members, so const queries may write to the row and the count. A failed
// dump is cached as 0 and not tried again.
std::uint64_t Index::size_of(const Item& row) const {
  if (!row.json_size) {
    auto text = json::dump_compact(write_history_entry(row.entry));
    row.json_size = text ? text->size() : 0;
    --unsized_;
  }
  return *row.json_size;
}

// Lets a caller spread the work over several calls, newest rows first. Rows already sized do not
// use up the budget: with 5 unsized rows and `max_rows` 2, it returns 3.
std::size_t Index::fill_sizes(std::size_t max_rows) {
  for (const auto& row : rows_) {
    if (unsized_ == 0 || max_rows == 0) break;
    if (row->json_size) continue;
    size_of(*row);
    --max_rows;
  }
  return unsized_;
}

bool Index::remove(const EntryId& id) {
  const auto known = started_by_id_.find(id);
  if (known == started_by_id_.end()) return false;
  // Looked up before the map entry is erased, since the start time is read from it.
  const auto at = position_of(known->second, id);
  started_by_id_.erase(known);
  if (at != rows_.end() && (*at)->entry.id == id) {
    // The count must drop while the row still exists, or `sizes_pending` would stay true for a row
    // that is gone.
    if (!(*at)->json_size) --unsized_;
    rows_.erase(at);
  }
  return true;
}

void Index::clear() {
  rows_.clear();
  started_by_id_.clear();
  unsized_ = 0;
}

// The pointer stays good while other rows are inserted or removed, because each row has its own
// allocation. It ends when this id is removed or put again, or the index is cleared.
const HistoryEntry* Index::find(const EntryId& id) const {
  const auto known = started_by_id_.find(id);
  if (known == started_by_id_.end()) return nullptr;
  const auto at = position_of(known->second, id);
  return at != rows_.end() && (*at)->entry.id == id ? &(*at)->entry : nullptr;
}

std::vector<EntryId> Index::ids() const {
  std::vector<EntryId> ids;
  ids.reserve(rows_.size());
  for (const auto& row : rows_) ids.push_back(row->entry.id);
  return ids;
}

HistoryPage Index::list(const HistoryQuery& query) const {
  // A limit of 0 becomes 1 and 500 becomes 100. At least 1 also guarantees that a page with more
  // to follow has a last item.
  const std::size_t limit =
      std::clamp<std::size_t>(query.limit.value_or(kDefaultLimit), 1, kMaxLimit);
  std::optional<std::string> filter;
  if (query.text) {
    // Folded the same way as the rows' search texts, otherwise the two could not be compared byte
    // by byte.
    std::string folded = fold_search_text(*query.text);
    // Surrounding spaces stay part of the filter; only a text of nothing but spaces is none.
    if (!json::trim_white_space(folded).empty()) filter = std::move(folded);
  }
  // The searcher keeps iterators into `filter`, so that string must not change or move from here
  // on.
  std::optional<std::boyer_moore_horspool_searcher<std::string::const_iterator>> searcher;
  if (filter) searcher.emplace(filter->cbegin(), filter->cend());
  HistoryPage page;
  bool more = false;
  std::size_t textless = 0;
  for (const auto& row : rows_) {
    const HistoryEntry& e = row->entry;
    // App and scenario are tested before the textless check, so the count covers only entries that
    // pass those two filters.
    if (query.app && row->app_key != *query.app) continue;
    if (query.scenario) {
      const ScenarioSnapshot* scenario = live_scenario(e);
      if (scenario == nullptr || scenario->id != *query.scenario) continue;
    }
    // Counted ahead of the cursor and page checks, so over an unchanged index every page of a
    // query reports the same total.
    if (filter && !e.stored.text) {
      ++textless;
      continue;
    }
    // Once the page is full, a row can only add to the textless count.
    if (more) continue;
    if (filter && std::search(row->search_text.begin(), row->search_text.end(), *searcher) ==
                      row->search_text.end()) {
      continue;
    }
    // Skips rows up to and including the cursor's position. Only the order is compared, so paging
    // goes on even if the cursor's entry has since been removed.
    if (query.cursor &&
        !lists_before(query.cursor->startedAtMs, query.cursor->id, e.startedAtMs, e.id)) {
      continue;
    }
    // One match beyond the limit proves another page exists. With limit 2 and exactly 2 matches
    // this is not reached and no cursor is given; a third match sets it.
    if (page.items.size() == limit) {
      more = true;
      continue;
    }
    page.items.push_back(list_item(*row));
  }
  if (more) {
    page.nextCursor =
        Cursor{.startedAtMs = page.items.back().startedAtMs, .id = page.items.back().id};
  }
  page.textlessExcluded = count_u32(textless);
  return page;
}

HistoryFilters Index::filters() const {
  // Ordered maps give the ascending key order of the reply.
  std::map<std::string, AppFilter> apps;
  std::map<std::string, ScenarioFilter> scenarios;
  for (const auto& row : rows_) {
    auto [app, new_app] = apps.try_emplace(row->app_key);
    if (new_app) {
      app->second.key = row->app_key;
      // The newest row of a key names it.
      app->second.name = row->entry.app.name;
    }
    // Widened before adding so that, with a 64-bit `size_t`, a full counter stays at its maximum
    // instead of returning to 0.
    app->second.count = count_u32(std::size_t{app->second.count} + 1);
    if (const ScenarioSnapshot* scenario = live_scenario(row->entry)) {
      auto [s, new_scenario] = scenarios.try_emplace(scenario->id);
      // As with app names, the newest entry using a scenario id supplies its title; older titles
      // are ignored.
      if (new_scenario) {
        s->second.id = scenario->id;
        s->second.title = scenario->title;
      }
      s->second.count = count_u32(std::size_t{s->second.count} + 1);
    }
  }
  HistoryFilters filters;
  for (auto& [key, app] : apps) filters.apps.push_back(std::move(app));
  for (auto& [id, scenario] : scenarios) filters.scenarios.push_back(std::move(scenario));
  return filters;
}

HistoryStorageStats Index::stats() const {
  HistoryStorageStats stats;
  stats.entries = count_u32(rows_.size());
  // Rows run newest first, so the last one is the oldest.
  if (!rows_.empty()) stats.firstAtMs = rows_.back()->entry.startedAtMs;
  for (const auto& row : rows_) {
    if (row->entry.audio) stats.audioBytes = add_u64(stats.audioBytes, row->entry.audio->bytes);
    // Serialises any row not sized yet, so the first call after unsized puts can be slow.
    stats.textBytes = add_u64(stats.textBytes, size_of(*row));
  }
  return stats;
}

RetentionPreview Index::retention_preview(std::uint32_t days, std::int64_t now_ms) const {
  RetentionPreview preview;
  preview.olderThanMs = retention_cutoff(days, now_ms);
  std::size_t entries = 0;
  for (const auto& row : rows_) {
    // An entry exactly at the cut-off is not counted. With 1 day and `now_ms` 100000000 the
    // cut-off is 13600000, so a start of 13599999 counts and 13600000 does not.
    if (row->entry.startedAtMs >= preview.olderThanMs) continue;
    ++entries;
    if (row->entry.audio) preview.bytes = add_u64(preview.bytes, row->entry.audio->bytes);
    preview.bytes = add_u64(preview.bytes, size_of(*row));
  }
  preview.entries = count_u32(entries);
  return preview;
}

}  // namespace parlix::history
