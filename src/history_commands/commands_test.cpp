// The history screen's browsing, audio, deletion and retry commands through the command table,
// against a real owner over a temporary store of fixture entries.
#include "history_commands/commands.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/test_entries.hpp"
#include "history_commands/jobs.hpp"
#include "history_commands/test_commands.hpp"
#include "mic_preview/mic_preview.hpp"
#include "recording/test_support.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace parlix::history_commands {
namespace commands_test {

using json::Value;
using parlix::testing::eventually;
using ::testing::ElementsAre;
using testing::fixture_entry;
using ::testing::HasSubstr;
using testing::kDay;
using testing::kNotFound;
using testing::kNow;
using testing::kUnavailable;
using ::testing::StartsWith;

// Gives each test an owner over an empty store; the test seeds what it needs and then starts the
// owner. The destructor stops the inherited runtime before history_ and caller_ are destroyed, so
// no command is left using them.
class HistoryCommands : public recording::testing::RecordingTest {
 protected:
  ~HistoryCommands() override { runtime_.shutdown(); }

  // Returns the answer as text, "ok" or "error" followed by its content, for checks on exact
  // wording and on refusals.
  std::string run(const std::string& command, Value args = Value::object()) {
    return caller_.run(command, std::move(args));
  }
  // Returns the parsed value of a successful answer, for checks on single fields.
  Value ok(const std::string& command, Value args = Value::object()) {
    return caller_.ok(command, std::move(args));
  }
  Value list(Value query) { return ok("history_list", {{"query", std::move(query)}}); }
  // Fixture entries are built the same way for the same number, so an id can be worked out again
  // without keeping the entry.
  std::string id_of(std::uint32_t n) const { return fixture_entry(n).id.text(); }

  testing::SeededHistory history_{state_, tmp_.path() / "history"};
  testing::CommandCaller caller_{runtime_, state_, &app_};
};

// ---- Browsing -----------------------------------------------------------------------------

TEST_F(HistoryCommands, AnEmptyHistoryAnswersEmptyRecords) {
  // With nothing stored, fields that would need an entry are null and the counts are zero.
  history_.start();
  EXPECT_EQ(run("history_list", {{"query", Value::object()}}),
            R"(ok {"items":[],"nextCursor":null,"textlessExcluded":0})");
  EXPECT_EQ(run("history_storage_stats"),
            R"(ok {"entries":0,"firstAtMs":null,"audioBytes":0,"textBytes":0})");
  EXPECT_EQ(run("history_filters"), R"(ok {"apps":[],"scenarios":[]})");
  EXPECT_EQ(run("history_status"), R"(ok {"indexReady":true,"lastWriteError":null,"corrupted":0})");
  // The query is required: a missing one is not an empty one.
  EXPECT_THAT(run("history_list"),
              StartsWith("error invalid argument `query` of command `history_list`"));
  // The id inside a cursor is checked while the query is read, so this is an argument error and
  // not an unknown entry.
  EXPECT_THAT(run("history_list", {{"query", {{"cursor", {{"startedAtMs", 1}, {"id", "x"}}}}}}),
              HasSubstr("history.invalid_id"));
}

TEST_F(HistoryCommands, PagesHoldFiftyEntriesAndACursorOnlyWhenMoreFollow) {
  // Entry n starts n seconds before kNow, so number 1 is the newest and comes first; one more
  // entry is stored than a page holds.
  for (std::uint32_t n = 1; n <= 51; ++n) history_.seed(fixture_entry(n));
  history_.start();

  const Value first = list(Value::object());
  ASSERT_EQ(first.at("items").size(), 50u);
  EXPECT_EQ(first.at("items")[0].at("id"), id_of(1));
  EXPECT_EQ(first.at("items")[0].at("preview"), "запись 1");
  // The cursor names the last entry delivered, number 50 at kNow - 50 * 1000 ms, and the next page
  // begins after it.
  EXPECT_EQ(first.at("nextCursor"), Value({{"startedAtMs", kNow - 50'000}, {"id", id_of(50)}}));
  const Value second = list({{"cursor", first.at("nextCursor")}});
  ASSERT_EQ(second.at("items").size(), 1u);
  EXPECT_EQ(second.at("items")[0].at("id"), id_of(51));
  EXPECT_TRUE(second.at("nextCursor").is_null());

  // Leaves exactly fifty entries. A full page with nothing behind it must not offer a cursor, or
  // the reader would fetch an empty page.
  EXPECT_EQ(run("history_delete", {{"entryId", id_of(51)}}), "ok null");
  const Value exactly = list(Value::object());
  EXPECT_EQ(exactly.at("items").size(), 50u);
  EXPECT_TRUE(exactly.at("nextCursor").is_null());
}

TEST_F(HistoryCommands, TextlessEntriesAreCountedOverTheWholeHistory) {
  history_.seed(fixture_entry(1));
  history_.seed(fixture_entry(2));
  // Audio only, on later pages of a one-item listing.
  history_.seed(fixture_entry(3, false), std::vector<float>(1600, 0.1f));
  history_.seed(fixture_entry(4, false), std::vector<float>(1600, 0.1f));
  history_.start();
  // The search ignores case for Cyrillic too: the stored previews are in lower case. The page
  // holds one match, while the count still covers both audio-only entries.
  const Value page = list({{"text", "ЗАПИСЬ"}, {"limit", 1}});
  EXPECT_EQ(page.at("items").size(), 1u);
  EXPECT_EQ(page.at("textlessExcluded"), 2);
  // Without a text search no entry is left out for having no text, so the count is 0.
  EXPECT_EQ(list(Value::object()).at("textlessExcluded"), 0);
}

TEST_F(HistoryCommands, AnEntryIsLookedUpOnlyByAWellFormedId) {
  history_.seed(fixture_entry(1));
  history_.start();
  const Value detail = ok("history_entry", {{"entryId", id_of(1)}});
  EXPECT_EQ(detail.at("entry").at("id"), id_of(1));
  // No memory-only parts and no running jobs: both lists are present and empty, not null.
  EXPECT_EQ(detail.at("ephemeral"), Value::array());
  EXPECT_EQ(detail.at("jobs"), Value::array());

  std::string upper = id_of(1);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made of digits alone would be unchanged by upper-casing and would be found; this makes
  // sure the case below really tests a different id.
  ASSERT_NE(upper, id_of(1));
  // Wrong case, wrong length, and sixteen characters of which the last is not a hex digit.
  for (const std::string& id : {upper, std::string("123"), std::string("018bcfe56801234g")}) {
    EXPECT_EQ(run("history_entry", {{"entryId", id}}), kNotFound) << id;
  }
}

TEST_F(HistoryCommands, ARetentionOfZeroDaysPreviewsOneDayStrictlyBefore) {
  // One entry starts exactly one day before kNow and the other a millisecond earlier; only the
  // earlier one lies before the cut.
  auto at_cut = fixture_entry(1);
  at_cut.startedAtMs = kNow - kDay;
  // The id is composed from the start time, so it is rebuilt whenever that time changes.
  at_cut.id = history::EntryId::compose(at_cut.startedAtMs, 1);
  auto before = fixture_entry(2);
  before.startedAtMs = kNow - kDay - 1;
  before.id = history::EntryId::compose(before.startedAtMs, 2);
  history_.seed(at_cut);
  history_.seed(before);
  history_.seed(fixture_entry(3));
  history_.start();
  // Zero is raised to one day; taken literally it would move the cut to kNow and count all three
  // entries.
  const Value preview = ok("history_retention_preview", {{"days", 0}});
  EXPECT_EQ(preview.at("olderThanMs"), kNow - kDay);
  EXPECT_EQ(preview.at("entries"), 1);
  EXPECT_GT(preview.at("bytes").get<std::uint64_t>(), 0u);
  // Comparing whole previews shows that 0 and 1 share the cut, the count and the bytes.
  EXPECT_EQ(ok("history_retention_preview", {{"days", 1}}), preview);
  // A negative number does not fit the unsigned argument, so it is refused before the one-day
  // minimum can apply.
  EXPECT_THAT(run("history_retention_preview", {{"days", -1}}),
              StartsWith("error invalid argument `days`"));
}

TEST_F(HistoryCommands, TheStatusCountsUnreadableEntries) {
  history_.seed(fixture_entry(1));
  history_.seed(fixture_entry(2));
  // Damaged after seeding and before the start, so the owner meets the broken file when it first
  // reads its store.
  parlix::testing::write_file(history_.dir(fixture_entry(2).id) / "meta.json", "{broken");
  history_.start();
  // One unreadable entry does not keep the index from becoming ready, and it is not a write error
  // either.
  EXPECT_EQ(run("history_status"), R"(ok {"indexReady":true,"lastWriteError":null,"corrupted":1})");
  EXPECT_EQ(ok("history_storage_stats").at("entries"), 1);
}

// ---- Failures of the owner and of the task ------------------------------------------------

TEST_F(HistoryCommands, EveryCommandAnswersTheOwnersAbsenceAndAFailedTask) {
  const std::string id = id_of(1);
  // The arguments are well formed throughout, so neither a reader nor the id check can answer
  // before the owner is needed.
  const std::vector<std::pair<std::string, Value>> calls{
      {"history_list", {{"query", Value::object()}}},
      {"history_filters", Value::object()},
      {"history_entry", {{"entryId", id}}},
      {"history_status", Value::object()},
      {"history_storage_stats", Value::object()},
      {"history_retention_preview", {{"days", 7}}},
      {"history_audio", {{"entryId", id}, {"variant", "replay"}}},
      {"history_delete", {{"entryId", id}}},
      {"history_clear", Value::object()},
      {"history_delete_content", {{"kind", "audio"}}},
      {"history_retry_save", Value::object()},
      {"history_copy", {{"entryId", id}, {"target", {{"kind", "diagnostics"}}}}},
      {"history_cancel_job", {{"jobId", 3}}},
      {"history_retranscribe", {{"entryId", id}, {"params", testing::retranscribe_params("m")}}},
      {"history_scenarios_for", {{"entryId", id}}},
      {"history_run_scenario", {{"entryId", id}, {"scenarioId", "s"}}},
      {"history_defaults_diff", {{"entryId", id}, {"recognitionId", "r1"}}},
  };
  // The handle remains but no owner answers behind it.
  history_.start_stopped();
  for (const auto& [command, args] : calls) EXPECT_EQ(run(command, args), kUnavailable) << command;
  // Sent without a reply: the closed channel is not reported.
  EXPECT_EQ(run("history_release_ephemeral", {{"entryId", id}}), "ok null");

  // A runtime that takes no more work: the blocking task never runs.
  runtime::Runtime stopped{runtime::RuntimeOptions{.workers = 1}};
  // Shut down before use, so whatever is handed to it is turned away.
  stopped.shutdown();
  // Only the state's runtime is swapped. The caller was built with runtime_ and still runs the
  // command itself, so the failure comes from the blocking task inside the body.
  state_.runtime = &stopped;
  for (const auto& [command, args] : calls) {
    // The owner is absent here as well, but the task fails before it could find that out.
    EXPECT_THAT(run(command, args), StartsWith(R"(error {"code":"history.io","fallback":)"
                                               R"("History task failed: )"))
        << command;
  }
  // The stopped runtime is a local that dies with this test, so the state must not be left
  // pointing at it.
  state_.runtime = &runtime_;
}

// ---- Audio --------------------------------------------------------------------------------

TEST_F(HistoryCommands, TheCapturedVariantIsTheStoredFileByteForByte) {
  // The entries with a policy can get past the stage check, so the replay refusals below come from
  // the audio itself; the fourth entry has audio but no policy.
  auto canonical = fixture_entry(1);
  canonical.capture.policy =
      history::CapturePolicy{.enhancement = false, .inputGain = 1.0f, .stage = "device"};
  history_.seed(canonical, std::vector<float>{0.1f, -0.2f, 0.3f});
  // 8 kHz: not the canonical form, still answered as it lies in the store.
  auto other = fixture_entry(2);
  other.capture.policy = canonical.capture.policy;
  history_.seed(other, std::vector<float>{0.5f});
  auto eight_k = mic_preview::encode_wav_i16(std::vector<float>{0.5f, 0.25f}, 8000).value();
  {
    // Replaces the seeded file with the 8 kHz one. The block closes the stream, so the bytes are
    // on disk before the owner starts.
    std::ofstream out(history_.dir(other.id) / "audio.wav", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(eight_k.data()),
              static_cast<std::streamsize>(eight_k.size()));
  }
  auto text_only = fixture_entry(3);
  text_only.capture.policy = canonical.capture.policy;
  history_.seed(text_only);
  auto no_policy = fixture_entry(4);
  history_.seed(no_policy, std::vector<float>{0.1f});
  history_.start();

  const auto stored = history_.handle().audio(canonical.id).value();
  // Three samples of two bytes each follow the header.
  ASSERT_EQ(stored.size(), mic_preview::kWavHeaderBytes + 6);
  // A null stands for leaving the argument out. "Replay" with a capital letter is not the replay
  // variant, so it gets the stored file like any unknown name.
  for (const Value& variant : {Value(nullptr), Value("captured"), Value("Replay"), Value("x")}) {
    Value args{{"entryId", canonical.id.text()}};
    if (!variant.is_null()) args["variant"] = variant;
    EXPECT_EQ(caller_.bytes("history_audio", args), stored) << variant;
    args["entryId"] = other.id.text();
    EXPECT_EQ(caller_.bytes("history_audio", args), eight_k) << variant;
  }
  // An explicit null counts the same as a missing argument.
  EXPECT_EQ(caller_.bytes("history_audio", {{"entryId", other.id.text()}, {"variant", nullptr}}),
            eight_k);

  // Goes through run and not bytes, because these answers are refusals in text.
  const auto replay = [&](const history::EntryId& id) {
    return run("history_audio", {{"entryId", id.text()}, {"variant", "replay"}});
  };
  EXPECT_EQ(replay(text_only.id),
            testing::structured("history.audio_missing", "History audio not found"));
  EXPECT_THAT(replay(no_policy.id), StartsWith(R"(error {"code":"history.stage_unknown")"));
  // The file that was handed out as stored above is refused here: a replay has to read the samples
  // and does not accept 8 kHz.
  EXPECT_EQ(replay(other.id),
            testing::structured("history.audio_format", "History audio format is not supported"));
  EXPECT_EQ(run("history_audio", {{"entryId", "ABC"}, {"variant", "replay"}}), kNotFound);
  EXPECT_THAT(run("history_audio", {{"entryId", canonical.id.text()}, {"variant", 1}}),
              StartsWith("error invalid argument `variant`"));
}

// ---- Deletion, retry and copy -------------------------------------------------------------

TEST_F(HistoryCommands, ChangesAreReportedWithTheirEntryOrWithNone) {
  history_.seed(fixture_entry(1));
  history_.seed(fixture_entry(2, false), std::vector<float>(160, 0.1f));
  history_.start();
  // The two shapes a change report can take: one names its entry, the other carries null for
  // changes that belong to no single entry.
  const Value one{{"entryId", id_of(1)}};
  const Value none{{"entryId", nullptr}};

  EXPECT_EQ(run("history_delete", {{"entryId", id_of(1)}}), "ok null");
  EXPECT_EQ(run("history_delete", {{"entryId", id_of(1)}}), kNotFound);
  // Reading the reports also empties them, so each comparison covers what happened since the last.
  // The second delete found nothing and reported nothing.
  EXPECT_EQ(history_.changes(), std::vector<Value>{one});
  EXPECT_THAT(run("history_delete_content", {{"kind", "Audio"}}),
              StartsWith("error invalid argument `kind`"));
  EXPECT_GT(ok("history_storage_stats").at("audioBytes").get<std::uint64_t>(), 0u);
  // The one entry left keeps no text: nothing changes, and a change is still reported.
  EXPECT_EQ(run("history_delete_content", {{"kind", "text"}}), "ok null");
  EXPECT_EQ(history_.changes(), std::vector<Value>{none});
  EXPECT_EQ(run("history_delete_content", {{"kind", "audio"}}), "ok null");
  // The entry loses its audio, after having had no text to begin with.
  EXPECT_EQ(ok("history_storage_stats").at("audioBytes"), 0);
  EXPECT_EQ(run("history_clear"), "ok null");
  // One report for the audio deletion and one for the clear; reading the storage figures adds
  // none.
  EXPECT_EQ(history_.changes(), (std::vector<Value>{none, none}));
  EXPECT_EQ(ok("history_storage_stats").at("entries"), 0);
  // Nothing pending, so nothing is reported.
  EXPECT_EQ(run("history_retry_save"), "ok null");
  EXPECT_EQ(history_.changes(), std::vector<Value>{});
}

TEST_F(HistoryCommands, ARetryWritesThePendingEntryOnceHistoryIsOn) {
  // The owner is started first, because the pending entry has to come from a write that fails
  // while it runs.
  history_.start();
  // Its first write fails on a full disk: the owner keeps the entry pending.
  const auto create_pending = [&](const history::EntryId& entry) {
    // The hook fails every file creation for as long as the guard lives. It is gone when the
    // lambda returns, so a later retry can write.
    history::testing::HookGuard full(
        [](history::store::detail::FileOp op,
           const std::filesystem::path&) -> std::optional<std::error_code> {
          if (op == history::store::detail::FileOp::Create) {
            return std::make_error_code(std::errc::no_space_on_device);
          }
          return std::nullopt;
        });
    ASSERT_TRUE(history_.handle().send(
        history::HistoryCommand::Create{history::testing::entry_snapshot(entry, kNow - 1000)}));
    // Waits until the owner has handled the create, while the hook is still in place; otherwise
    // the write could happen after the disk is no longer "full" and succeed.
    ASSERT_TRUE(history_.handle().flush(std::chrono::seconds(30)));
  };
  const history::EntryId id = fixture_entry(1).id;
  create_pending(id);
  const Value failed = ok("history_status");
  EXPECT_EQ(failed.at("lastWriteError").at("code"), "history.io");

  history_.set_enabled(false);
  // With history off the retry is refused, and the entry stays pending: the retry further down
  // still writes it.
  EXPECT_EQ(run("history_retry_save"),
            testing::structured("history.disabled", "History is disabled"));
  EXPECT_EQ(ok("history_storage_stats").at("entries"), 0);
  history_.set_enabled(true);
  // Throws away the reports gathered so far, so that the ones read next belong to the retry.
  history_.changes();
  EXPECT_EQ(run("history_retry_save"), "ok null");
  // The owner also reports the entry it wrote; the retry itself is reported without one.
  const auto changes = history_.changes();
  ASSERT_FALSE(changes.empty());
  // Looks at the last report only, since the number of reports before it is not fixed here.
  EXPECT_EQ(changes.back(), Value({{"entryId", nullptr}}));
  // A successful retry clears the error that the failed write left behind.
  EXPECT_TRUE(ok("history_status").at("lastWriteError").is_null());
  EXPECT_EQ(ok("history_list", {{"query", Value::object()}}).at("items")[0].at("id"), id.text());

  // An entry that only exists as pending is deleted too, and leaves nothing to retry.
  const history::EntryId pending = fixture_entry(2).id;
  create_pending(pending);
  // The delete finds the entry although it was never written to disk.
  EXPECT_EQ(run("history_delete", {{"entryId", pending.text()}}), "ok null");
  EXPECT_EQ(run("history_retry_save"), "ok null");
  // Deleting the pending entry also removes its write error, and the retry had nothing left to
  // fail on.
  EXPECT_TRUE(ok("history_status").at("lastWriteError").is_null());
  // The one entry is the first, written by the earlier retry.
  EXPECT_EQ(ok("history_storage_stats").at("entries"), 1);
}

TEST_F(HistoryCommands, ACopyNeedsItsTextAndReadsItsArgumentsBeforeTheId) {
  // Kept as audio only: the recognition is there, its text stripped.
  auto stripped = fixture_entry(1);
  // The flag and both texts are changed together, so the entry describes itself as one stored
  // without text.
  stripped.stored.text = false;
  stripped.recognitions[0].text.reset();
  stripped.recognitions[0].rawText.reset();
  history_.seed(stripped, std::vector<float>(160, 0.1f));
  history_.start();
  // The recognition exists, but without its text there is nothing to copy, and that answers like
  // an unknown entry.
  EXPECT_EQ(run("history_copy",
                {{"entryId", id_of(1)}, {"target", {{"kind", "recognition"}, {"id", "r1"}}}}),
            kNotFound);
  // The entry has no run "u1", which gives the same answer as a missing text.
  EXPECT_EQ(
      run("history_copy", {{"entryId", id_of(1)}, {"target", {{"kind", "run"}, {"id", "u1"}}}}),
      kNotFound);
  // Both arguments are wrong, and the target is the one reported, because it is read before the
  // body checks the id.
  EXPECT_THAT(run("history_copy", {{"entryId", "nope"}, {"target", {{"kind", "picture"}}}}),
              StartsWith("error invalid argument `target` of command `history_copy`"));
  // With a readable target the malformed id is what remains to be refused.
  EXPECT_EQ(run("history_copy", {{"entryId", "nope"}, {"target", {{"kind", "diagnostics"}}}}),
            kNotFound);
}

// ---- Jobs that never run ------------------------------------------------------------------

TEST_F(HistoryCommands, AJobWhoseBodyNeverRunsIsCancelledInsteadOfLeftRunning) {
  history_.seed(fixture_entry(1));
  history_.start();
  const history::EntryId id = fixture_entry(1).id;
  history::Recognition row = history::testing::test_recognition();
  row.origin = history::Origin::History;
  // The owner is given rows that already count as running, as a command would before spawning its
  // job.
  row.status = history::RecognitionStatus::Running;
  // Both jobs are registered before either is spawned. Their rows follow the fixture's "r1", so
  // they are the second and third in the list.
  const auto refused = history_.handle().job_start(id, row).value();
  const auto thrown = history_.handle().job_start(id, row).value();

  bool ran = false;
  runtime::Runtime stopped{runtime::RuntimeOptions{.workers = 1}};
  stopped.shutdown();
  // The first job is spawned on the stopped runtime, so its body is never called; what must still
  // happen is its cancellation.
  state_.runtime = &stopped;
  spawn_job(state_, refused.job_id, [&ran] { ran = true; });
  // Put back before the second spawn, so that this body does run and throws.
  state_.runtime = &runtime_;
  spawn_job(state_, thrown.job_id, [] { throw std::runtime_error("job body failed"); });

  EXPECT_FALSE(ran);
  // The runtime and the owner work on their own threads, so the end of both jobs is awaited before
  // the rows are read.
  ASSERT_TRUE(eventually([&] {
    const auto view = history_.handle().entry(id);
    return view && view->jobs.empty();
  }));
  const auto rows = history_.handle().entry(id)->entry.recognitions;
  // Fatal, because the two rows are indexed next. Neither may stay Running, since no job is left
  // that could finish it.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].status, history::RecognitionStatus::Cancelled);
  EXPECT_EQ(rows[2].status, history::RecognitionStatus::Cancelled);
}

}  // namespace commands_test
}  // namespace parlix::history_commands
