/*
 * Checks an in-memory index of history entries through its public calls. Each case starts from
 * fresh Index objects, fills them with entries built by the helpers below, and compares listings,
 * filter counts, storage totals or JSON bodies with exact values. Most entries start a few
 * milliseconds after one fixed time, so a greater number means a newer entry and expected lists
 * read from the highest number down. The last cases need no index: they cover the readers that
 * turn JSON arguments into queries and content kinds.
 */
#include "history/index.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/test_entries.hpp"
#include "json/json.hpp"

namespace parlix::history {
namespace index_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A day in milliseconds (24 * 60 * 60 * 1000), the unit of startedAtMs, so the two constants can
// be added and subtracted directly.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'700'000'000'000;

// Pads to sixteen lower-case hex digits, so id_of(0xa) reads "000000000000000a". The fixed width
// makes text order agree with numeric order, which the tie-breaking cases rely on. Upper-case or
// shorter forms are refused, as the cursor errors further down show.
EntryId id_of(unsigned n) { return EntryId::parse(fmt::format("{:016x}", n)).value(); }

// Starts from the shared sample and drops rawText, so `text` is the one wording the caller has to
// think about when matching searches or previews.
Recognition live_recognition(std::string text) {
  Recognition r = testing::test_recognition();
  r.origin = Origin::Live;
  r.text = std::move(text);
  r.rawText.reset();
  return r;
}

// The Live origin matters: a row takes its scenario from a live run, and a run of another origin
// leaves the scenario empty. The sample's result is dropped so that its text cannot reach a
// search.
Run live_run(std::string scenario_id, std::string title) {
  Run run = testing::test_run();
  run.origin = Origin::Live;
  run.scenario.id = std::move(scenario_id);
  run.scenario.title = std::move(title);
  run.result.reset();
  return run;
}

// A text entry started `n` ms after kNow, with one live recognition.
HistoryEntry entry(unsigned n, std::string text = "текст", std::int64_t started = -1) {
  HistoryEntry e = testing::bare_entry();
  e.id = id_of(n);
  // Any negative `started` means "use the default", so a start before the epoch cannot be asked
  // for here. Zero is a real start time.
  e.startedAtMs = started >= 0 ? started : kNow + n;
  e.recognitions = {live_recognition(std::move(text))};
  return e;
}

// Returns plain strings in page order, so a mismatch prints readable ids.
std::vector<std::string> ids_of(const HistoryPage& page) {
  std::vector<std::string> ids;
  for (const auto& item : page.items) ids.push_back(item.id.text());
  return ids;
}

HistoryQuery text_query(std::string text) {
  HistoryQuery q;
  q.text = std::move(text);
  return q;
}

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// ---- Order --------------------------------------------------------------------------------

TEST(HistoryIndex, RowsStayNewestFirstWithTheGreaterIdFirstAtEqualTimes) {
  Index index;
  std::vector<HistoryEntry> entries = {entry(1, "", 100),   entry(2, "", 300),   entry(3, "", 200),
                                       entry(0xa, "", 300), entry(0xb, "", 300), entry(4, "", 50)};
  // The fixed seed makes the order of insertion repeatable while keeping it unrelated to the
  // expected one, so the result has to come from put() placing each row.
  std::mt19937 shuffle(7);
  std::shuffle(entries.begin(), entries.end(), shuffle);
  for (auto& e : entries) index.put(e);
  // Three entries share the start 300 and come out by descending id: b, a, 2. The rest follow by
  // time: 3 at 200, 1 at 100, 4 at 50.
  EXPECT_THAT(index.ids(),
              ElementsAre(id_of(0xb), id_of(0xa), id_of(2), id_of(3), id_of(1), id_of(4)));
}

TEST(HistoryIndex, PuttingAnIdAgainReplacesItsRowAndMovesIt) {
  Index index;
  index.put(entry(1, "старый", 100));
  index.put(entry(2, "", 200));
  // Entry 1 moves from start 100 to 300 and so passes entry 2 at 200. If the old row stayed
  // behind, the size would be 3 and the id would be listed twice.
  index.put(entry(1, "новый", 300));
  EXPECT_THAT(index.ids(), ElementsAre(id_of(1), id_of(2)));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.find(id_of(1))->recognitions[0].text, "новый");
  EXPECT_TRUE(index.remove(id_of(1)));
  // Removing an absent id is not an error; it returns false and leaves the other rows alone.
  EXPECT_FALSE(index.remove(id_of(1)));
  EXPECT_EQ(index.find(id_of(1)), nullptr);
  EXPECT_THAT(index.ids(), ElementsAre(id_of(2)));
}

// ---- Rows ---------------------------------------------------------------------------------

TEST(HistoryIndex, SearchTextJoinsEveryKeptTextFoldedToLowerCase) {
  HistoryEntry e = testing::full_entry();
  EXPECT_EQ(search_text_of(e),
            "привет, мир 20\nпривет мир двадцать\nhello, world 20\nвыделенный текст");
  // The entry still holds all its texts here. The stored flag alone empties the search text, so a
  // text that is not meant to be kept cannot be found by searching.
  e.stored.text = false;
  EXPECT_EQ(search_text_of(e), "");
}

// Folding is lower-casing plus one extra rule, ё to е. It is not full case folding, since ß stays
// ß. A capital sigma at the end of a word becomes ς, the title-case digraph gets its lower-case
// form, and İ grows from two bytes to three, so output may be longer than input. Bytes that are
// not valid UTF-8, here 0xff and a lead byte without its continuation, pass through unchanged.
TEST(HistoryIndex, FoldingUsesTheFullUnicodeMappingAndMakesYoIntoYe) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (auto [in, out] : {Case{"ЁЛКА ёлка", "елка елка"}, Case{"ÀÉÎ Straße", "àéî straße"},
                         Case{"ὈΔΥΣΣΕΎΣ", "ὀδυσσεύς"}, Case{"İ", "i\xcc\x87"}, Case{"ǅ Ω", "ǆ ω"},
                         Case{"ABC", "abc"}, Case{"AБ\xff\xd0Ё", "aб\xff\xd0е"}}) {
    EXPECT_EQ(fold_search_text(in), out) << in;
  }
}

// Each reset removes the preferred source, so the next one in line has to supply the key.
TEST(HistoryIndex, AppKeyIsTheBundleIdElseTheNameElseUnknown) {
  HistoryEntry e = entry(1);
  e.app = SourceApp{.name = "Editor", .bundleId = "org.editor"};
  EXPECT_EQ(app_key_of(e), "org.editor");
  e.app.bundleId.reset();
  EXPECT_EQ(app_key_of(e), "Editor");
  e.app.name.reset();
  EXPECT_EQ(app_key_of(e), "unknown");
}

// ---- Listing ------------------------------------------------------------------------------

TEST(HistoryIndex, LimitDefaultsTo50AndIsHeldBetween1And100) {
  Index index;
  // 120 rows are more than the largest page of 100, so every case below leaves rows over and must
  // return a cursor.
  for (unsigned n = 1; n <= 120; ++n) index.put(entry(n));
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t items;
  };
  // Out-of-range limits are moved to the nearest bound, not refused: 0 gives one item and 500
  // gives 100. The 999 in the failure message only marks the case with no limit.
  for (auto [limit, items] :
       {Case{std::nullopt, 50}, Case{0, 1}, Case{1, 1}, Case{100, 100}, Case{500, 100}}) {
    HistoryQuery q;
    q.limit = limit;
    const HistoryPage page = index.list(q);
    EXPECT_EQ(page.items.size(), items) << limit.value_or(999);
    ASSERT_TRUE(page.nextCursor.has_value());
    EXPECT_EQ(page.nextCursor->id, page.items.back().id);
  }
}

TEST(HistoryIndex, CursorContinuesAfterTheLastItemOfThePage) {
  Index index;
  for (unsigned n = 1; n <= 5; ++n) index.put(entry(n));
  HistoryQuery q;
  q.limit = 5;
  EXPECT_EQ(index.list(q).nextCursor, std::nullopt);  // exactly limit matches
  // With a limit of 4 the page holds 5, 4, 3 and 2. The cursor names the last item shown, entry 2,
  // and is exclusive, so the next page starts at entry 1 and, being the last, has no cursor.
  q.limit = 4;
  const HistoryPage first = index.list(q);
  ASSERT_TRUE(first.nextCursor.has_value());
  EXPECT_EQ(*first.nextCursor, (Cursor{.startedAtMs = kNow + 2, .id = id_of(2)}));
  q.cursor = first.nextCursor;
  const HistoryPage second = index.list(q);
  EXPECT_THAT(ids_of(second), ElementsAre(id_of(1).text()));
  EXPECT_EQ(second.nextCursor, std::nullopt);
}

// Both rows start at 500, so the time alone cannot say where the page ended. Comparing only times
// would either repeat 0x11 or skip 0x10; the id in the cursor decides.
TEST(HistoryIndex, CursorBetweenEqualStartTimesUsesTheId) {
  Index index;
  index.put(entry(0x10, "a", 500));
  index.put(entry(0x11, "b", 500));
  HistoryQuery q;
  q.limit = 1;
  const HistoryPage first = index.list(q);
  EXPECT_THAT(ids_of(first), ElementsAre(id_of(0x11).text()));
  q.cursor = first.nextCursor;
  EXPECT_THAT(ids_of(index.list(q)), ElementsAre(id_of(0x10).text()));
}

// Spaces around the word are part of the search: " the " finds "in the end" but not "theme park",
// while "THE" finds both. Either spelling of ёжик finds entries 3 and 4, but not 5, whose "еж" is
// shorter than the query. A query of spaces alone counts as no filter, so it lists all five
// although none of them contains three spaces in a row.
TEST(HistoryIndex, TextFilterIsFoldedAndKeepsItsSpaces) {
  Index index;
  index.put(entry(1, "in the end"));
  index.put(entry(2, "theme park"));
  index.put(entry(3, "Ёжик в тумане"));
  index.put(entry(4, "ежик в тумане"));
  index.put(entry(5, "еж"));
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {" the ", {id_of(1).text()}},
      {"THE", {id_of(2).text(), id_of(1).text()}},
      {"Ёжик", {id_of(4).text(), id_of(3).text()}},
      {"ежик", {id_of(4).text(), id_of(3).text()}},
      {"   ",
       {id_of(5).text(), id_of(4).text(), id_of(3).text(), id_of(2).text(), id_of(1).text()}},
      {"", {id_of(5).text(), id_of(4).text(), id_of(3).text(), id_of(2).text(), id_of(1).text()}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(index.list(text_query(c.text))), c.ids) << c.text;
  }
}

TEST(HistoryIndex, TextlessEntriesAreCountedOverTheWholeIndexWhenSearching) {
  Index index;
  for (unsigned n = 1; n <= 6; ++n) {
    HistoryEntry e = entry(n, "слово");
    if (n % 2 == 0) {  // recorded in "voice_only" mode
      e.stored.text = false;
      // Setting the flag only marks the entry; strip() takes the text itself out of it, so entries
      // 2, 4 and 6 have nothing to match.
      StoredKinds{.audio = true, .text = false}.strip(e);
    }
    index.put(e);
  }
  HistoryQuery q = text_query("слово");
  q.limit = 1;
  // The rows after this cursor are 4, 3, 2 and 1. Entry 4 has no text, so 3 is the first match,
  // and entry 1 still matches after it, which is why a further cursor is expected.
  q.cursor = Cursor{.startedAtMs = kNow + 5, .id = id_of(5)};
  const HistoryPage page = index.list(q);
  EXPECT_THAT(ids_of(page), ElementsAre(id_of(3).text()));
  EXPECT_EQ(page.textlessExcluded, 3u);  // entry 6 lies before the cursor and still counts
  ASSERT_TRUE(page.nextCursor.has_value());
  EXPECT_EQ(page.nextCursor->id, id_of(3));

  const HistoryPage unfiltered = index.list(HistoryQuery{});
  EXPECT_EQ(unfiltered.items.size(), 6u);
  EXPECT_EQ(unfiltered.textlessExcluded, 0u);
  // A blank query does not search, so no entry has been left out for lack of text and the count
  // stays 0.
  EXPECT_EQ(index.list(text_query("  ")).textlessExcluded, 0u);
}

// The filter compares keys, not display names. Entries 1 and 2 are both named "Editor", yet
// "Editor" finds only entry 2, because the key of entry 1 is its bundle id. Letter case counts
// too, so "org.Editor" finds nothing.
TEST(HistoryIndex, AppAndScenarioFiltersCompareExactly) {
  Index index;
  HistoryEntry a = entry(1);
  a.app = SourceApp{.name = "Editor", .bundleId = "org.editor"};
  a.runs = {live_run("translate", "Перевод")};
  HistoryEntry b = entry(2);
  b.app = SourceApp{.name = "Editor", .bundleId = std::nullopt};
  history::Run history_run = live_run("rewrite", "Переписать");
  history_run.origin = Origin::History;
  b.runs = {history_run};  // no live run: no scenario
  HistoryEntry c = entry(3);
  c.app = SourceApp{};
  index.put(a);
  index.put(b);
  index.put(c);
  struct Case {
    std::optional<std::string> app;
    std::optional<std::string> scenario;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"org.editor", std::nullopt, {id_of(1).text()}}, {"Editor", std::nullopt, {id_of(2).text()}},
      {"unknown", std::nullopt, {id_of(3).text()}},    {"org.Editor", std::nullopt, {}},
      {std::nullopt, "translate", {id_of(1).text()}},  {std::nullopt, "rewrite", {}},
      {"org.editor", "translate", {id_of(1).text()}},
  };
  for (const auto& c : cases) {
    HistoryQuery q;
    q.app = c.app;
    q.scenario = c.scenario;
    EXPECT_EQ(ids_of(index.list(q)), c.ids) << c.app.value_or("-") << c.scenario.value_or("-");
  }
  // Newest first, so items[1] is entry 2, whose only run came from history, and items[2] is entry
  // 1 with its live run.
  const HistoryPage page = index.list(HistoryQuery{});
  EXPECT_EQ(page.items[1].scenario, std::nullopt);
  EXPECT_EQ(page.items[2].scenario, (ScenarioRef{.id = "translate", .title = "Перевод"}));
}

// The limit counts characters, not bytes: ж takes two bytes in UTF-8, so 160 of them are the first
// 320 bytes, and a cut by bytes would give half the text. Position in the list is not enough
// either, since a recognition from a history job placed in front is passed over for the live one.
// A live recognition without text and an entry without recognitions both give no preview.
TEST(HistoryIndex, PreviewIsTheFirst160CharactersOfTheFirstLiveRecognition) {
  Index index;
  HistoryEntry long_text = entry(1, std::string(200, 'x'));
  HistoryEntry cyrillic = entry(2);
  std::string words;
  for (int i = 0; i < 170; ++i) words += "ж";
  cyrillic.recognitions[0].text = words;
  HistoryEntry later_pass_first = entry(3, "живой");
  Recognition job = live_recognition("из истории");
  job.origin = Origin::History;
  later_pass_first.recognitions.insert(later_pass_first.recognitions.begin(), job);
  HistoryEntry stripped = entry(4);
  stripped.recognitions[0].text.reset();
  HistoryEntry none = entry(5);
  none.recognitions.clear();
  for (const auto& e : {long_text, cyrillic, later_pass_first, stripped, none}) index.put(e);
  const HistoryPage page = index.list(HistoryQuery{});
  ASSERT_EQ(page.items.size(), 5u);
  EXPECT_EQ(page.items[4].preview, std::string(160, 'x'));
  EXPECT_EQ(page.items[3].preview, words.substr(0, 320));
  EXPECT_EQ(page.items[2].preview, "живой");
  EXPECT_EQ(page.items[1].preview, std::nullopt);
  EXPECT_EQ(page.items[0].preview, std::nullopt);
}

TEST(HistoryIndex, PageBodyIsCompactJsonInKeyOrder) {
  Index index;
  HistoryEntry e = entry(1, "Привет");
  e.durationMs = 1200;
  e.app = SourceApp{.name = "Editor", .bundleId = std::nullopt};
  e.runs = {live_run("translate", "Перевод")};
  e.live.status = EntryStatus::Done;
  index.put(e);
  HistoryQuery q;
  // Raised to 1, so the page holds just the newer entry.
  q.limit = 0;
  // Starts one millisecond earlier than the first entry. Its only part is to remain unlisted, so
  // that the body has a nextCursor to show.
  index.put(entry(0, "older"));
  // Absent values are written as null, like bundleId, and are not left out, so a reader can count
  // on each key being there.
  EXPECT_EQ(to_body(index.list(q)),
            R"({"items":[{"id":"0000000000000001","startedAtMs":1700000000001,"durationMs":1200,)"
            R"("app":{"name":"Editor","bundleId":null},"appKey":"Editor",)"
            R"("scenario":{"id":"translate","title":"Перевод"},"status":"done",)"
            R"("stored":{"audio":false,"text":true},"preview":"Привет"}],)"
            R"("nextCursor":{"startedAtMs":1700000000001,"id":"0000000000000001"},)"
            R"("textlessExcluded":0})");
}

// ---- Filters, statistics, preview --------------------------------------------------------

TEST(HistoryIndex, FiltersCountByKeyInByteOrderAndTheNewestNamesThem) {
  Index index;
  HistoryEntry old_a = entry(1);
  old_a.app = SourceApp{.name = "Old name", .bundleId = "b.app"};
  old_a.runs = {live_run("zeta", "Old title")};
  HistoryEntry new_a = entry(2);
  new_a.app = SourceApp{.name = "New name", .bundleId = "b.app"};
  new_a.runs = {live_run("zeta", "New title")};
  HistoryEntry upper = entry(3);
  upper.app = SourceApp{.name = "Upper", .bundleId = "Z.app"};
  upper.runs = {live_run("Alpha", "A")};
  HistoryEntry nameless = entry(4);
  nameless.app = SourceApp{};
  for (const auto& e : {old_a, new_a, upper, nameless}) index.put(e);
  const HistoryFilters filters = index.filters();
  // Byte order puts upper case before lower case: 'Z' is 0x5a and 'b' is 0x62. Entries without any
  // app data are gathered under "unknown" with no name. Entry 4 has no live run, so it adds
  // nothing to the scenarios below.
  EXPECT_THAT(filters.apps,
              ElementsAre(AppFilter{.key = "Z.app", .name = "Upper", .count = 1},
                          AppFilter{.key = "b.app", .name = "New name", .count = 2},
                          AppFilter{.key = "unknown", .name = std::nullopt, .count = 1}));
  EXPECT_THAT(filters.scenarios,
              ElementsAre(ScenarioFilter{.id = "Alpha", .title = "A", .count = 1},
                          ScenarioFilter{.id = "zeta", .title = "New title", .count = 2}));
  EXPECT_THAT(to_body(filters), HasSubstr(R"({"key":"unknown","name":null,"count":1})"));
}

// With no rows there is no first start, so firstAtMs is null; 0 would be a real time.
TEST(HistoryIndex, EmptyHistoryStatistics) {
  EXPECT_EQ(to_body(Index{}.stats()),
            R"({"entries":0,"firstAtMs":null,"audioBytes":0,"textBytes":0})");
}

TEST(HistoryIndex, StatisticsSumAudioAndCompactJsonSizes) {
  Index index;
  HistoryEntry with_audio = testing::full_entry();
  HistoryEntry without = entry(1, "", 5);
  index.put(with_audio);
  index.put(without);
  // textBytes measures the whole entry as compact JSON, names and numbers included, not just the
  // recognised words. It therefore has to go through the same writer as the index.
  const auto size_of = [](const HistoryEntry& e) {
    return json::dump_compact(write_history_entry(e)).value().size();
  };
  const HistoryStorageStats stats = index.stats();
  EXPECT_EQ(stats.entries, 2u);
  EXPECT_EQ(stats.firstAtMs, 5);
  EXPECT_EQ(stats.audioBytes, with_audio.audio->bytes);
  EXPECT_EQ(stats.textBytes, size_of(with_audio) + size_of(without));
}

// Rows can be put without measuring their JSON, leaving that cost for later. The two indexes get
// the same changes, so their totals must agree once the sizes are known.
TEST(HistoryIndex, RowsPutUnsizedGiveTheSameTotalsOnceSized) {
  Index sized;
  Index unsized;
  for (unsigned n = 1; n <= 10; ++n) {
    sized.put(entry(n, std::string(n, 'w')));
    unsized.put_unsized(entry(n, std::string(n, 'w')));
  }
  EXPECT_FALSE(sized.sizes_pending());
  EXPECT_TRUE(unsized.sizes_pending());
  unsized.remove(id_of(3));
  unsized.put(entry(4, "again"));  // replaced by a sized row
  sized.remove(id_of(3));
  sized.put(entry(4, "again"));
  // Ten rows went in unsized; one was removed and one replaced by a sized row, which leaves eight.
  // Five are sized here and the return value is what still waits, 3. Had the removal or the
  // replacement not lowered the pending count, this number would be higher.
  EXPECT_EQ(unsized.fill_sizes(5), 3u);
  // A query that needs the sizes works out the rest itself.
  EXPECT_EQ(unsized.stats(), sized.stats());
  EXPECT_FALSE(unsized.sizes_pending());
  EXPECT_EQ(unsized.fill_sizes(5), 0u);
  unsized.put_unsized(entry(20));
  // The cut-off is a day before the given time, kNow + 100, so all rows are counted. Entry 20 is
  // the newest and therefore rows()[0]; asking for the preview must have measured it, as the next
  // check shows.
  const RetentionPreview with_new = unsized.retention_preview(1, kNow + kDay + 100);
  ASSERT_TRUE(unsized.rows()[0]->json_size.has_value());
  EXPECT_EQ(with_new.bytes,
            sized.retention_preview(1, kNow + kDay + 100).bytes + *unsized.rows()[0]->json_size);
  unsized.put_unsized(entry(21));
  // Clearing must also forget the pending count, or the index would report work for rows that are
  // gone.
  unsized.clear();
  EXPECT_FALSE(unsized.sizes_pending());
}

TEST(HistoryIndex, RetentionPreviewCountsWhatStartedBeforeTheCutOff) {
  Index index;
  HistoryEntry old_with_audio = entry(1, "", kNow - 3 * kDay);
  old_with_audio.audio = AudioRef::wav_16k(100);
  index.put(old_with_audio);
  index.put(entry(2, "", kNow - kDay - 1));
  index.put(entry(3, "", kNow - kDay));  // exactly at the cut-off: kept
  index.put(entry(4, "", kNow - 1000));
  // 244 is the size expected of the audio reference made above. rows() is newest first (4, 3, 2,
  // 1), so index 2 is entry 2, the other row before the cut-off.
  const std::uint64_t old_bytes = 244 +
                                  json::dump_compact(write_history_entry(old_with_audio))->size() +
                                  *index.rows()[2]->json_size;
  EXPECT_EQ(index.retention_preview(0, kNow),
            (RetentionPreview{.entries = 2, .bytes = old_bytes, .olderThanMs = kNow - kDay}));
  // Zero days is raised to one; taken literally, it would put the cut-off at kNow and count all
  // four entries.
  EXPECT_EQ(index.retention_preview(1, kNow), index.retention_preview(0, kNow));
  // Two days back leaves only entry 1, which is three days old. With thirty days nothing matches,
  // but the body still names the cut-off.
  EXPECT_EQ(index.retention_preview(2, kNow).entries, 1u);
  EXPECT_EQ(to_body(index.retention_preview(30, kNow)),
            fmt::format(R"({{"entries":0,"bytes":0,"olderThanMs":{}}})", kNow - 30 * kDay));
}

TEST(HistoryIndex, StatusAndJobRefBodies) {
  // A default status is ready, with no error and nothing corrupted. An unset error is written as
  // null.
  EXPECT_EQ(to_body(HistoryStatus{}), R"({"indexReady":true,"lastWriteError":null,"corrupted":0})");
  EXPECT_EQ(
      to_body(HistoryStatus{.indexReady = false,
                            .lastWriteError = LastWriteError{.code = "history.io", .atMs = 7},
                            .corrupted = 3}),
      R"({"indexReady":false,"lastWriteError":{"code":"history.io","atMs":7},"corrupted":3})");
  EXPECT_EQ(json::dump_compact(to_json(HistoryJobRef{.jobId = 4, .rowId = "r2"})).value(),
            R"({"jobId":4,"rowId":"r2"})");
}

// ---- Arguments ----------------------------------------------------------------------------

TEST(HistoryIndex, QueryArgumentReadsOptionalMembersAndRefusesBadOnes) {
  EXPECT_EQ(read_history_query(parsed("{}")).value(), HistoryQuery{});
  // An explicit null means the same as a missing member, and an unknown member such as "x" is
  // ignored whatever its value.
  EXPECT_EQ(
      read_history_query(parsed(R"({"text":null,"app":null,"cursor":null,"limit":null,"x":[]})"))
          .value(),
      HistoryQuery{});
  HistoryQuery full;
  full.text = "a";
  full.app = "b";
  full.scenario = "c";
  full.cursor = Cursor{.startedAtMs = -5, .id = id_of(9)};
  // Reading keeps 1000 as it is; the bound of 100 is applied when listing, not here.
  full.limit = 1000;
  EXPECT_EQ(read_history_query(parsed(R"({"text":"a","app":"b","scenario":"c",)"
                                      R"("cursor":{"startedAtMs":-5,"id":"0000000000000009"},)"
                                      R"("limit":1000})"))
                .value(),
            full);
  // The same query may come as an array, with values in the order text, app, scenario, cursor,
  // limit.
  EXPECT_EQ(
      read_history_query(parsed(R"(["a","b","c",{"startedAtMs":-5,"id":"0000000000000009"},1000])"))
          .value(),
      full);
  struct Case {
    const char* text;
    const char* error;
  };
  // 4294967296 is one more than a 32-bit unsigned limit can hold. The two id cases fail for
  // different reasons: one has upper-case digits, the other fifteen digits instead of sixteen.
  // Only a part of each message is compared.
  for (auto [text, error] : {
           Case{R"({"limit":-1})", "invalid value: integer `-1`"},
           Case{R"({"limit":1.5})", "invalid type: floating point `1.5`"},
           Case{R"({"limit":4294967296})", "invalid value"},
           Case{R"({"cursor":{"id":"0000000000000009"}})", "missing field `startedAtMs`"},
           Case{R"({"cursor":{"startedAtMs":1}})", "missing field `id`"},
           Case{R"({"cursor":{"startedAtMs":1,"id":"0123456789ABCDEF"}})", "history.invalid_id"},
           Case{R"({"cursor":{"startedAtMs":1,"id":"0123456789abcde"}})", "history.invalid_id"},
           Case{R"({"cursor":{"startedAtMs":1.5,"id":"0000000000000009"}})", "invalid type"},
           Case{R"({"text":5})", "invalid type: integer `5`, expected a string"},
           Case{R"("query")", "invalid type"},
       }) {
    const auto read = read_history_query(parsed(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_THAT(read.error().message, HasSubstr(error)) << text;
  }
}

// A kind may be a bare string or an object whose single key is the kind with a null value. Names
// are matched by exact case, so "Audio" is refused even though the log text is spelled that way.
TEST(HistoryIndex, ContentKindIsAudioOrTextInEitherForm) {
  EXPECT_EQ(read_content_kind(parsed(R"("audio")")).value(), ContentKind::Audio);
  EXPECT_EQ(read_content_kind(parsed(R"("text")")).value(), ContentKind::Text);
  EXPECT_EQ(read_content_kind(parsed(R"({"text":null})")).value(), ContentKind::Text);
  EXPECT_EQ(read_content_kind(parsed(R"("Audio")")).error().message,
            "unknown variant `Audio`, expected `audio` or `text`");
  EXPECT_FALSE(read_content_kind(parsed("3")).has_value());
  EXPECT_EQ(log_text(ContentKind::Audio), "Audio");
  EXPECT_EQ(log_text(ContentKind::Text), "Text");
}

}  // namespace index_test
}  // namespace parlix::history
