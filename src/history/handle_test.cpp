/*
 * Runs the history handle against a real owner thread and a real store in a temporary directory.
 * Several tests write entries to disk first, start the owner, and then use a reply or a flush as
 * proof that earlier commands are done before they look at results, logs or files. Limits such as
 * 30 seconds only bound a failure; a passing run does not wait them out. The tests at the end need
 * no owner and check the policy word and the error texts as plain values.
 */
#include "history/handle.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "history/store.hpp"
#include "history/test_entries.hpp"
#include "history/test_owner.hpp"
#include "logging.hpp"
#include "platform/shell/headless.hpp"
#include "startup/startup.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::history {
namespace handle_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlix::testing::LogCapture;
using parlix::testing::TempDir;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

std::uint64_t policy(std::uint32_t days) {
  return HistoryPolicy{
      .enabled = true, .mode = settings::HistoryMode::TextAndVoice, .retention_days = days}
      .word();
}

using Running = testing::RunningOwner;

class HistoryHandleTest : public ::testing::Test {
 protected:
  // Writes a finished, sealed entry straight into the store, so it must run before the start for
  // the opening scan to find it. A failed ASSERT leaves only this helper; the test itself goes on.
  void put(std::string_view id, std::int64_t started_at_ms) {
    HistoryEntry e = testing::bare_entry();
    e.id = testing::test_id(id);
    e.startedAtMs = started_at_ms;
    e.live = LiveState{.status = EntryStatus::Done, .sealed = true};
    ASSERT_TRUE(store::create(root_, e, std::nullopt));
  }

  TempDir dir_;
  fs::path root_ = dir_ / "history";
};

// ---- Before the start --------------------------------------------------------------------

TEST_F(HistoryHandleTest, RequestsOfAHistoryNeverStartedFailAtOnceAsUnavailable) {
  HistoryHandle handle;
  const EntryId id = testing::test_id();
  // Run apart, so that a request that waits for ever fails the test instead of hanging it.
  auto outcome = std::async(std::launch::async, [&] {
    std::vector<std::optional<HistoryError>> errors;
    // Turns results of different value types into one optional error, so a request that succeeded
    // shows up as an empty element.
    const auto error_of = [](const auto& r) -> std::optional<HistoryError> {
      if (r) return std::nullopt;
      return r.error();
    };
    errors.push_back(error_of(handle.list({})));
    errors.push_back(error_of(handle.filters()));
    errors.push_back(error_of(handle.entry(id)));
    errors.push_back(error_of(handle.audio(id)));
    errors.push_back(error_of(handle.samples(id)));
    errors.push_back(error_of(handle.delete_entry(id)));
    errors.push_back(error_of(handle.clear()));
    errors.push_back(error_of(handle.delete_content(ContentKind::Text)));
    errors.push_back(error_of(handle.stats()));
    errors.push_back(error_of(handle.retention_preview(30)));
    errors.push_back(error_of(handle.status()));
    errors.push_back(error_of(handle.retry_save()));
    errors.push_back(error_of(handle.job_start(id, testing::test_recognition())));
    errors.push_back(error_of(handle.job_cancel(1)));
    return errors;
  });
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready) << "a request waited for ever";
  for (const auto& error : outcome.get()) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, HistoryError::Unavailable());
    EXPECT_EQ(error->code(), "history.io");
    EXPECT_EQ(error->text(), "History is unavailable");
  }
}

TEST_F(HistoryHandleTest, PolicyChangeSentBeforeTheStartIsAppliedOnceTheStoreIsOpen) {
  LogCapture log;
  put("0000000000000001", kNow - 2 * kDay);
  put("0000000000000002", kNow - kHour);
  Running running;
  // The word waits in the channel while the store opens under the 30-day policy, which keeps both
  // entries. Then the 1-day policy removes the one that is 2 days old and leaves the one from an
  // hour ago. The stats request is queued after it, so its reply already reflects the removal.
  running.handle.policy_changed(policy(1));
  running.handle.start(root_, policy(30), {}, running.options());
  const auto stats = running.handle.stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->entries, 1u);
  EXPECT_TRUE(log.has("[history] retention removed=1 of=1"));
}

TEST_F(HistoryHandleTest, FlushBeforeTheStartTimesOutAndIsAnsweredLater) {
  LogCapture log;
  Running running;
  // Nothing reads the channel yet, so this runs into its limit and leaves behind a command whose
  // requester is gone. The second flush is queued after it, and its success proves that the owner
  // has met the abandoned one.
  EXPECT_FALSE(running.handle.flush(50ms));
  running.handle.start(root_, policy(30), {}, running.options());
  EXPECT_TRUE(running.handle.flush(30s));
  EXPECT_TRUE(log.has("[history] requester gone before reply"));
}

TEST_F(HistoryHandleTest, FlushGivesUpAfterItsLimitWhileTheOwnerIsBusy) {
  HistoryEntry e = testing::bare_entry();
  e.startedAtMs = kNow - kHour;
  ASSERT_TRUE(store::create(root_, e, std::nullopt));  // in progress: the opening rewrites it
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  // Installed after create, so only writes by the owner meet it. It holds the owner inside its
  // opening at the meta.json write until released is set; returning nullopt then lets the write go
  // ahead.
  store::detail::set_file_hook(
      [&](store::detail::FileOp op, const fs::path& path) -> std::optional<std::error_code> {
        if (op == store::detail::FileOp::Write && path.filename() == "meta.json") {
          std::unique_lock lock(mutex);
          cv.wait(lock, [&] { return released; });
        }
        return std::nullopt;
      });
  Running running;
  running.handle.start(root_, policy(30), {}, running.options());
  EXPECT_FALSE(running.handle.flush(100ms));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(running.handle.flush(30s));
  // The hook refers to local variables, so it has to go before they do; the flush above shows that
  // the opening is over.
  store::detail::set_file_hook({});
  const auto entries = running.handle.list({});
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->items.size(), 1u);
  EXPECT_EQ(entries->items[0].status, EntryStatus::Interrupted);
}

// ---- Starting ----------------------------------------------------------------------------

TEST_F(HistoryHandleTest, SecondStartIsRefusedAndItsCallbackNeverCalled) {
  LogCapture log;
  put("0000000000000011", kNow - 2 * kDay);
  std::atomic<int> first_calls{0};
  std::atomic<int> second_calls{0};
  Running running;
  running.handle.start(
      root_, policy(30), [&](const std::optional<EntryId>&) { ++first_calls; }, running.options());
  HistoryHandle clone = running.handle;
  clone.start(dir_ / "other", policy(30), [&](const std::optional<EntryId>&) { ++second_calls; },
              {});
  EXPECT_TRUE(log.has("[WARN][parlix_lib::history::owner] [history] owner already started"));
  // The 2-day-old entry survives the 30-day start and falls to this 1-day policy: one removal, one
  // call of the first callback. The missing directory checked below shows that the second start
  // opened nothing.
  clone.policy_changed(policy(1));
  EXPECT_TRUE(clone.flush(30s));
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_EQ(second_calls.load(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "other"));
  clone = HistoryHandle();
}

// The program's own start of the history: a dictation's entry carries the version the shell
// reports, never an empty text.
TEST_F(HistoryHandleTest, TheProgramsStartWritesItsOwnVersionIntoNewEntries) {
  assets::EmbeddedAssets assets;
  const app_context::AppContext context = *app_context::build_app_context(assets);
  AppState state;
  shell::HeadlessApp app(context, state);
  Running running;
  state.history = running.handle;
  startup::start_history(
      app, root_,
      HistoryPolicy{
          .enabled = true, .mode = settings::HistoryMode::TextAndVoice, .retention_days = 30},
      running.options());
  const EntryId id = testing::test_id("0000000000000041");
  ASSERT_TRUE(state.history.send(HistoryCommand::Create{testing::entry_snapshot(id, kNow)}));
  ASSERT_TRUE(state.history.flush(30s));
  // state outlives running, and the owner ends only once every handle is gone, so the copy held
  // here is given up by putting a fresh, unconnected handle in its place.
  state.history = HistoryHandle();

  const std::string version = app_context::to_string(context.package_info.version);
  EXPECT_EQ(version, app_context::kVersion);
  const auto meta =
      parse_history_entry(parlix::testing::read_file(store::entry_dir(root_, id) / "meta.json"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->appVersion, version);
  const auto shown = running.handle.entry(id);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->entry.appVersion, version);
}

TEST_F(HistoryHandleTest, OwnerRunsOnTheHistoryOwnerThread) {
  // Two days old under a 1-day policy: the opening removes it, which brings the callback on the
  // owner thread.
  put("0000000000000021", kNow - 2 * kDay);
  std::string thread_name;
  Running running;
  running.handle.start(
      root_, policy(1),
      [&](const std::optional<EntryId>&) {
        // Linux limits thread names to 16 bytes with the terminator; history-owner takes 14. The
        // reply to the flush orders this write before the test reads thread_name.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_name = name;
      },
      running.options());
  ASSERT_TRUE(running.handle.flush(30s));
  EXPECT_EQ(thread_name, "history-owner");
}

TEST_F(HistoryHandleTest, SweepComesEveryIntervalHoweverBusyTheChannelIs) {
  put("0000000000000031", kNow - 12 * kHour);
  // Atomic because the owner thread reads the clock while the test moves it.
  std::atomic<std::int64_t> now{kNow};
  Running running;
  OwnerOptions options = running.options([&] { return now.load(); });
  options.sweep_interval = 300ms;
  running.handle.start(root_, policy(1), {}, std::move(options));
  ASSERT_EQ(running.handle.stats()->entries, 1u);
  // 12 hours old at the start, the entry is 36 hours old after this step, past the limit of 1 day.
  now = kNow + kDay;  // the entry is now expired; only a sweep removes it
  // A request every 50 ms: far more often than the sweep interval.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  std::uint32_t entries = 1;
  // About six requests arrive in each 300 ms interval, so a wait that restarted its time-out with
  // each command would never sweep, and the loop would give up after 20 seconds.
  while (entries != 0 && std::chrono::steady_clock::now() < give_up) {
    entries = running.handle.stats()->entries;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(entries, 0u);
}

TEST_F(HistoryHandleTest, RequestsAreAnsweredInArrivalOrderFromAnyThread) {
  // The entries are 0 to 4 hours old, so none expires under the 30-day policy and all five stay
  // listed.
  for (int i = 0; i < 5; ++i) put(fmt::format("00000000000001{:02x}", i), kNow - i * kHour);
  Running running;
  running.handle.start(root_, policy(30), {}, running.options());
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, clone = running.handle] {
      for (int i = 0; i < 20; ++i) {
        HistoryQuery q;
        q.limit = 2;
        const auto page = clone.list(q);
        // A limit of 2 over five entries leaves more to fetch, so a correct page has two items and
        // a cursor; 8 threads with 20 calls each make the 160 expected below.
        if (page && page->items.size() == 2 && page->nextCursor) ++answered;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 160);
  const auto status = running.handle.status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, HistoryStatus{});
  EXPECT_EQ(running.handle.retention_preview(0)->entries, 0u);
  EXPECT_EQ(running.handle.filters()->apps.size(), 1u);
}

TEST_F(HistoryHandleTest, OwnerEndsWhenEveryHandleIsGone) {
  Running running;
  running.handle.start(root_, policy(30), {}, running.options());
  ASSERT_TRUE(running.handle.flush(30s));
  // No other copy of the handle was made here, so nothing else keeps the owner's channel open.
  running.stop();  // waits for the thread's last step
}

// ---- Values ------------------------------------------------------------------------------

TEST(HistoryPolicyWord, CarriesDaysModeAndSwitchInItsBits) {
  struct Case {
    HistoryPolicy policy;
    std::uint64_t word;
  };
  using settings::HistoryMode;
  for (auto [p, word] : {
           Case{{.enabled = false, .mode = HistoryMode::TextAndVoice, .retention_days = 0}, 0},
           Case{{.enabled = true, .mode = HistoryMode::TextAndVoice, .retention_days = 30},
                (1ull << 40) | 30},
           Case{{.enabled = true, .mode = HistoryMode::TextOnly, .retention_days = 7},
                (1ull << 40) | (1ull << 32) | 7},
           Case{{.enabled = false, .mode = HistoryMode::VoiceOnly, .retention_days = 0xffffffff},
                (2ull << 32) | 0xffffffff},
       }) {
    // Both directions are checked against the literal word, so a misplaced bit cannot be hidden by
    // from_word undoing the same mistake.
    EXPECT_EQ(p.word(), word);
    EXPECT_EQ(HistoryPolicy::from_word(word), p);
  }
  // Mode number 7 is above VoiceOnly and falls back to TextAndVoice, while the switch and the 5
  // days survive.
  EXPECT_EQ(
      HistoryPolicy::from_word((7ull << 32) | (1ull << 40) | 5),
      (HistoryPolicy{.enabled = true, .mode = HistoryMode::TextAndVoice, .retention_days = 5}));
  // Sets bits 41 to 63 only, which from_word ignores; bits 0 to 40 are zero and give a disabled
  // policy with 0 days.
  EXPECT_EQ(
      HistoryPolicy::from_word(~0ull << 41),
      (HistoryPolicy{.enabled = false, .mode = HistoryMode::TextAndVoice, .retention_days = 0}));
}

TEST(HistoryErrorText, EveryKindHasItsCodeAndText) {
  struct Case {
    HistoryError error;
    std::string_view code;
    std::string_view text;
  };
  for (const auto& c : {
           Case{HistoryError::Disabled(), "history.disabled", "History is disabled"},
           Case{HistoryError::NotFound(), "history.not_found", "History entry not found"},
           Case{HistoryError::AudioMissing(), "history.audio_missing", "History audio not found"},
           Case{HistoryError::AudioFormat(), "history.audio_format",
                "History audio format is not supported"},
           Case{HistoryError::Io(3), "history.io", "History storage failure"},
           Case{HistoryError::Unavailable(), "history.io", "History is unavailable"},
       }) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.text(), c.text);
  }
  // The count appears in neither code nor text, but it takes part in equality, so two errors of
  // the same kind can differ.
  EXPECT_EQ(HistoryError::Io(3).count(), 3u);
  EXPECT_NE(HistoryError::Io(1), HistoryError::Io(2));
}

}  // namespace handle_test
}  // namespace parlix::history
