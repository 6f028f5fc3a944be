// The owner's handling of entry commands, driven through a real owner thread on a store in a
// temporary directory; every step is checked against meta.json on disk.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/handle.hpp"
#include "history/store.hpp"
#include "history/test_entries.hpp"
#include "history/test_owner.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::history {
namespace owner_commands_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlix::testing::LogCapture;
using parlix::testing::read_file;
using parlix::testing::TempDir;
using parlix::testing::write_file;
using settings::HistoryMode;
using store::detail::FileOp;
using testing::ChangeRecorder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Milliseconds. The owner reads its time from now_, which starts here and moves only when a test
// assigns it, so expiry and the times of write errors can be checked exactly.
constexpr std::int64_t kNow = 1'700'000'000'000;
// 86,400,000 ms. Tests add 31 of these to step past the 30 days that policy() allows.
constexpr std::int64_t kDay = 24 * 3'600'000;
constexpr std::string_view kAppVersion = "1.4.0";

// The packed policy word that the owner takes at start and in PolicyChanged. Retention is 30 days
// in every word built here, so an entry from snapshot(), started 5 s before kNow, has expired once
// the clock stands at kNow + 31 days.
std::uint64_t policy(HistoryMode mode = HistoryMode::TextAndVoice, bool enabled = true) {
  return HistoryPolicy{.enabled = enabled, .mode = mode, .retention_days = 30}.word();
}

using Samples = std::shared_ptr<const std::vector<float>>;

// Alternates two values that differ in size and sign, so samples read back in the wrong order or
// with a lost sign do not match. Zero samples give an empty vector, which is not the same as the
// null pointer that stands for no audio.
Samples tone(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = (i % 2 == 0 ? 0.25f : -0.5f);
  return std::make_shared<const std::vector<float>>(std::move(samples));
}

// What a finished capture hands to the owner. Start and stop lie 3500 ms apart, which becomes the
// duration when there are no samples to count. The selection's `chars` counts characters and not
// bytes: ten letters, a space and five letters make 16, while the UTF-8 text takes 31 bytes.
CreateSnapshot snapshot(std::string_view id, Samples samples = nullptr) {
  return CreateSnapshot{
      .id = testing::test_id(id),
      .app = SourceApp{.name = "Text Editor", .bundleId = "org.gnome.TextEditor"},
      .capture = CaptureInfo{.interrupted = false, .backend = CaptureBackend::Voice, .policy = {}},
      .selection = SelectionInput{.text = "Выделенный текст", .chars = 16},
      .startedAtMs = kNow - 5000,
      .stoppedAtMs = kNow - 1500,
      .samples = std::move(samples),
  };
}

// A row of live origin, the kind the entry's status is derived from. Rows with the same id replace
// each other in the entry and a new id appends one, so a test picks between the two through `id`.
Recognition live_recognition(RecognitionStatus status, std::string id = "r1") {
  Recognition r = testing::test_recognition();
  r.id = std::move(id);
  r.origin = Origin::Live;
  r.status = status;
  r.attempts = 7;  // a live row's own count is never taken
  return r;
}

// Like live_recognition, but the id stays the one from test_run(), so repeated calls replace the
// same row unless the test sets another id. `warning` and `code` matter because the entry's status
// depends on them as well as on the run's own status.
Run live_run(RunStatus status, std::optional<RunWarning> warning = std::nullopt,
             std::optional<std::string> code = std::nullopt) {
  Run r = testing::test_run();
  r.origin = Origin::Live;
  r.status = status;
  r.warning = warning;
  r.errorCode = std::move(code);
  // Differs from every count the tests expect, so a count copied from the row instead of worked
  // out by the owner shows up at once.
  r.attempts = 7;
  return r;
}

// Gives each test its own store directory, clock, change recorder and owner thread. Tests send a
// command, wait for it, then compare three things: meta.json on disk, what the owner shows, and
// the changes it announced. A test calls start() itself, so it can put files into the store first.
class OwnerCommands : public ::testing::Test {
 protected:
  // Starts the owner and waits until it has opened the store.
  void start(std::uint64_t word = policy()) {
    // The lambda runs on the owner thread while tests assign now_ on theirs, which is why now_ is
    // atomic.
    OwnerOptions options = owner_.options([this] { return now_.load(); });
    options.app_version = std::string(kAppVersion);
    owner_.handle.start(root_, word, changes_.callback(), std::move(options));
    // Waits for the start-up scan, so files a test changes after start() can no longer influence
    // it. A failed ASSERT leaves only this helper, and the test body goes on.
    ASSERT_TRUE(owner_.handle.flush(30s));
    // Discards whatever opening the store announced, so a test's first take() holds only changes
    // it caused itself.
    changes_.take();
  }

  const HistoryHandle& handle() const { return owner_.handle; }

  // Sends a command that has no reply and waits until the owner has handled it.
  void send(HistoryCommand command) {
    // The owner handles one command to its end before the next, so when the flush behind this
    // command is answered, its files, log lines and changes are all in place. Without the flush
    // the checks would race the owner thread.
    ASSERT_TRUE(handle().send(std::move(command)));
    ASSERT_TRUE(handle().flush(30s));
  }
  // Null `samples` make an entry without audio, even when the policy keeps audio.
  void create(std::string_view id, Samples samples = nullptr) {
    send(HistoryCommand::Create{snapshot(id, std::move(samples))});
  }
  void recognize(std::string_view id, Recognition row) {
    send(HistoryCommand::LiveRecognition{testing::test_id(id), std::move(row)});
  }
  // The type is written history::Run because inside a fixture the bare name finds googletest's own
  // member function testing::Test::Run first.
  void run(std::string_view id, history::Run row) {
    send(HistoryCommand::LiveRun{testing::test_id(id), std::move(row)});
  }
  // Goes through the same queue as the other commands, so it governs exactly the commands sent
  // after it.
  void set_policy(std::uint64_t word) { send(HistoryCommand::PolicyChanged{.word = word}); }

  fs::path dir(std::string_view id) const { return store::entry_dir(root_, testing::test_id(id)); }
  fs::path meta(std::string_view id) const { return dir(id) / "meta.json"; }
  fs::path wav(std::string_view id) const { return dir(id) / "audio.wav"; }
  // Reads the file directly and not through the owner, so it shows what a restart would find. An
  // unreadable file is recorded as a failure and gives a default entry, which lets the calling
  // test carry on to its other checks without touching an empty optional.
  HistoryEntry on_disk(std::string_view id) const {
    auto entry = parse_history_entry(read_file(meta(id)));
    EXPECT_TRUE(entry.has_value()) << "no readable meta.json for " << id;
    return entry ? *entry : HistoryEntry{};
  }
  // The entry as the owner shows it.
  std::optional<HistoryEntry> shown(std::string_view id) const {
    // Any error becomes nullopt here; tests that care which error it was call handle().entry()
    // themselves.
    auto view = handle().entry(testing::test_id(id));
    if (!view) return std::nullopt;
    return view->entry;
  }
  std::optional<LastWriteError> last_write_error() const {
    return handle().status().value().lastWriteError;
  }

  // `op` on `path` fails with "No space left on device" until heal().
  void fail(FileOp op, fs::path path) {
    // Only one fault exists at a time: a second call replaces the first, so the operation that
    // failed before works again from then on.
    fault_.reset();
    fault_.emplace([op, path = std::move(path)](
                       FileOp asked, const fs::path& at) -> std::optional<std::error_code> {
      // Both the operation and the exact path must match. Other entries, and other steps on the
      // same entry, keep working, which lets a test break one step in the middle of a command.
      if (asked == op && at == path) return std::make_error_code(std::errc::no_space_on_device);
      return std::nullopt;
    });
  }
  void heal() { fault_.reset(); }

  LogCapture log_;
  TempDir dir_;
  // Built from dir_, so it must stay declared after it. The directory itself is not created here;
  // a test that calls start() first opens a store whose root does not exist yet.
  fs::path root_ = dir_ / "history";
  std::atomic<std::int64_t> now_{kNow};
  ChangeRecorder changes_;
  std::optional<testing::HookGuard> fault_;
  // Last: the owner thread ends before anything it uses goes away.
  testing::RunningOwner owner_;
};

// ---- Creation ----------------------------------------------------------------------------

TEST_F(OwnerCommands, NewEntryKeepsWhatTheModeKeepsWithItsAudioAndDuration) {
  // Every case runs against the same owner with its own id, and the policy is switched before each
  // create, so the test also shows that an entry takes the mode in force when it is created.
  struct Case {
    const char* id;
    HistoryMode mode;
    Samples samples;
    std::int64_t stopped_at_ms;
    // The kinds the entry keeps, not what it has: without samples `audio` is still true under
    // TextAndVoice, though there is no file.
    StoredKinds stored;
    std::uint64_t duration_ms;
    std::uint64_t audio_bytes;
  };
  // With samples the duration comes from their count, 16 to a millisecond: 32000 give 2000 ms and
  // 8000 give 500 ms, even when the audio itself is not kept. Without samples it is stop minus
  // start, 3500 ms, and a stop 4000 ms before the start gives 0 and not a wrapped unsigned number.
  // File sizes are a 44-byte header plus two bytes a sample: 44 + 2 * 32000 = 64044.
  const std::vector<Case> cases = {
      {"00000000000000a1", HistoryMode::TextAndVoice, tone(32000), kNow - 1500,
       StoredKinds{.audio = true, .text = true}, 2000, 64044},
      {"00000000000000a2", HistoryMode::TextOnly, tone(32000), kNow - 1500,
       StoredKinds{.audio = false, .text = true}, 2000, 0},
      {"00000000000000a3", HistoryMode::VoiceOnly, tone(8000), kNow - 1500,
       StoredKinds{.audio = true, .text = false}, 500, 16044},
      {"00000000000000a4", HistoryMode::TextAndVoice, nullptr, kNow - 1500,
       StoredKinds{.audio = true, .text = true}, 3500, 0},
      {"00000000000000a5", HistoryMode::TextAndVoice, nullptr, kNow - 9000,
       StoredKinds{.audio = true, .text = true}, 0, 0},
  };
  start();
  for (const auto& c : cases) {
    set_policy(policy(c.mode));
    CreateSnapshot s = snapshot(c.id, c.samples);
    s.stoppedAtMs = c.stopped_at_ms;
    send(HistoryCommand::Create{std::move(s)});
    const HistoryEntry disk = on_disk(c.id);
    EXPECT_EQ(disk.schemaVersion, 2u) << c.id;
    EXPECT_EQ(disk.appVersion, kAppVersion) << c.id;
    EXPECT_EQ(disk.startedAtMs, kNow - 5000) << c.id;
    EXPECT_EQ(disk.stoppedAtMs, c.stopped_at_ms) << c.id;
    EXPECT_EQ(disk.app.bundleId, "org.gnome.TextEditor") << c.id;
    EXPECT_EQ(disk.stored, c.stored) << c.id;
    EXPECT_EQ(disk.durationMs, c.duration_ms) << c.id;
    EXPECT_EQ(disk.live, (LiveState{.status = EntryStatus::InProgress, .sealed = false})) << c.id;
    EXPECT_THAT(disk.recognitions, IsEmpty()) << c.id;
    EXPECT_THAT(disk.runs, IsEmpty()) << c.id;
    ASSERT_TRUE(disk.selection.has_value()) << c.id;
    // The length of the selection is kept in every mode; only its text depends on the policy.
    EXPECT_EQ(disk.selection->chars, 16u) << c.id;
    EXPECT_EQ(disk.selection->text.has_value(), c.stored.text) << c.id;
    EXPECT_EQ(fs::exists(wav(c.id)), c.audio_bytes > 0) << c.id;
    if (c.audio_bytes > 0) {
      ASSERT_TRUE(disk.audio.has_value()) << c.id;
      EXPECT_EQ(disk.audio->bytes, c.audio_bytes) << c.id;
      EXPECT_EQ(fs::file_size(wav(c.id)), c.audio_bytes) << c.id;
    } else {
      EXPECT_FALSE(disk.audio.has_value()) << c.id;
    }
    EXPECT_TRUE(
        log_.has(fmt::format("[DEBUG][parlix_lib::history::owner] [history] created id={} "
                             "audio_bytes={}",
                             c.id, c.audio_bytes)));
    // Exactly one change, the new entry's id. The PolicyChanged sent earlier in the same round
    // announced nothing, or it would be listed here too.
    EXPECT_THAT(changes_.take(), ElementsAre(testing::test_id(c.id))) << c.id;
    // The copy in the index and the one on disk must be equal, since later updates start from the
    // index copy and overwrite the file.
    EXPECT_EQ(shown(c.id), disk) << c.id;
  }
}

// History is off for the whole test, yet the later recognition is refused as "missing" and not as
// "disabled": whether the entry exists is decided first. An entry that does exist gets "disabled",
// as the test of expired entries shows.
TEST_F(OwnerCommands, DisabledHistoryMakesNoEntryAndLaterUpdatesFindNone) {
  start(policy(HistoryMode::TextAndVoice, false));
  create("00000000000000b1", tone(1600));
  EXPECT_TRUE(
      log_.has("[DEBUG][parlix_lib::history::owner] [history] drop create "
               "id=00000000000000b1 reason=disabled"));
  EXPECT_FALSE(fs::exists(dir("00000000000000b1")));
  recognize("00000000000000b1", live_recognition(RecognitionStatus::Ok));
  EXPECT_TRUE(
      log_.has("[DEBUG][parlix_lib::history::owner] [history] drop recognition "
               "id=00000000000000b1 reason=missing"));
  EXPECT_FALSE(fs::exists(dir("00000000000000b1")));
  EXPECT_THAT(changes_.take(), IsEmpty());
  EXPECT_EQ(handle().stats()->entries, 0u);
}

TEST_F(OwnerCommands, SecondCreateOfAnIdLeavesTheEntryAsItWas) {
  start();
  create("00000000000000c1", tone(1600));
  recognize("00000000000000c1", live_recognition(RecognitionStatus::Ok));
  const std::string meta_before = read_file(meta("00000000000000c1"));
  const std::string wav_before = read_file(wav("00000000000000c1"));
  changes_.take();
  // Has another start time and no samples, so overwriting the entry would change meta.json and
  // losing its audio would change the WAV file.
  CreateSnapshot again = snapshot("00000000000000c1");
  again.startedAtMs = kNow - 100;
  send(HistoryCommand::Create{std::move(again)});
  EXPECT_TRUE(
      log_.has("[WARN][parlix_lib::history::owner] [history] drop create "
               "id=00000000000000c1 reason=duplicate"));
  EXPECT_EQ(read_file(meta("00000000000000c1")), meta_before);
  EXPECT_EQ(read_file(wav("00000000000000c1")), wav_before);
  EXPECT_THAT(changes_.take(), IsEmpty());

  // The pending entry's id counts as taken too.
  fail(FileOp::Write, meta("00000000000000c2"));
  create("00000000000000c2");
  // The fault is lifted before the second create, so only the duplicate check can be what keeps
  // the directory from appearing.
  heal();
  changes_.take();
  create("00000000000000c2");
  EXPECT_EQ(log_.count("[history] drop create id=00000000000000c2 reason=duplicate"), 1u);
  EXPECT_FALSE(fs::exists(dir("00000000000000c2")));
  EXPECT_THAT(changes_.take(), IsEmpty());
}

TEST_F(OwnerCommands, FailedCreateIsHeldPendingAndWrittenByRetrySave) {
  start();
  // Moves the clock off its start value, so the error's time can only come from the moment of the
  // failure.
  now_ = kNow + 10;
  fail(FileOp::Write, meta("00000000000000d1"));
  create("00000000000000d1", tone(3200));
  // A create that fails at meta.json leaves no directory behind, so a later scan finds no
  // half-written entry.
  EXPECT_FALSE(fs::exists(dir("00000000000000d1")));
  EXPECT_TRUE(
      log_.has("[ERROR][parlix_lib::history::owner] [history] create failed "
               "id=00000000000000d1: write " +
               meta("00000000000000d1").string()));
  EXPECT_EQ(last_write_error(), (LastWriteError{.code = "history.io", .atMs = kNow + 10}));
  // A failed write is announced without an id: the warning in the status changed, but there is no
  // new entry to show.
  EXPECT_THAT(changes_.take(), ElementsAre(std::nullopt));
  // The pending entry is held in memory but is neither readable nor listed until it has been
  // written.
  EXPECT_EQ(handle().entry(testing::test_id("00000000000000d1")).error(), HistoryError::NotFound());
  EXPECT_THAT(handle().list({})->items, IsEmpty());

  // Updates of the pending entry stay in memory, without a change.
  recognize("00000000000000d1", live_recognition(RecognitionStatus::Ok));
  run("00000000000000d1", live_run(RunStatus::Inserted));
  EXPECT_FALSE(fs::exists(dir("00000000000000d1")));
  EXPECT_THAT(changes_.take(), IsEmpty());

  // The fault is still in place. The retry fails, announces the failure again and keeps the entry
  // with its samples for the next try.
  EXPECT_EQ(handle().retry_save().error(), HistoryError::Io(1));
  EXPECT_THAT(changes_.take(), ElementsAre(std::nullopt));
  EXPECT_FALSE(fs::exists(dir("00000000000000d1")));

  heal();
  now_ = kNow + 20;
  ASSERT_TRUE(handle().retry_save().has_value());
  const HistoryEntry disk = on_disk("00000000000000d1");
  // The rows that arrived while the entry was pending went through the same merging as stored
  // ones: the inserted run made it Done, and its attempts are 1 and not the 7 it was sent with.
  EXPECT_EQ(disk.live.status, EntryStatus::Done);
  ASSERT_EQ(disk.recognitions.size(), 1u);
  ASSERT_EQ(disk.runs.size(), 1u);
  EXPECT_EQ(disk.runs[0].attempts, 1u);
  ASSERT_TRUE(disk.audio.has_value());
  EXPECT_EQ(disk.audio->samples, 3200u);
  // The samples were held with the pending entry, so the audio is complete: 44 + 2 * 3200 = 6444
  // bytes.
  EXPECT_EQ(fs::file_size(wav("00000000000000d1")), 44u + 2 * 3200);
  // Two changes in this order: the entry that now exists, then one without an id.
  EXPECT_THAT(changes_.take(), ElementsAre(testing::test_id("00000000000000d1"), std::nullopt));
  EXPECT_EQ(last_write_error(), std::nullopt);
  EXPECT_EQ(shown("00000000000000d1"), disk);

  // Nothing left to retry: success, and nothing is announced.
  ASSERT_TRUE(handle().retry_save().has_value());
  EXPECT_THAT(changes_.take(), IsEmpty());
}

// The entry was created under TextAndVoice, but what the retry does depends on the policy at the
// time of the retry: off refuses it, a narrower mode strips the entry before it is written.
TEST_F(OwnerCommands, RetrySaveFollowsThePolicyOfItsOwnTime) {
  start();
  fail(FileOp::Write, meta("00000000000000d2"));
  create("00000000000000d2", tone(1600));
  heal();
  changes_.take();

  set_policy(policy(HistoryMode::TextAndVoice, false));
  // A refusal does not drop the pending entry; the next retry below still finds it and writes it.
  EXPECT_EQ(handle().retry_save().error(), HistoryError::Disabled());
  EXPECT_FALSE(fs::exists(dir("00000000000000d2")));

  // Text no longer kept: written without it and still with its audio.
  set_policy(policy(HistoryMode::VoiceOnly));
  ASSERT_TRUE(handle().retry_save().has_value());
  const HistoryEntry disk = on_disk("00000000000000d2");
  EXPECT_EQ(disk.stored, (StoredKinds{.audio = true, .text = false}));
  EXPECT_EQ(disk.selection->text, std::nullopt);
  EXPECT_TRUE(fs::exists(wav("00000000000000d2")));

  // An expired pending entry is dropped instead, and the warning goes with it.
  fail(FileOp::Write, meta("00000000000000d3"));
  create("00000000000000d3", tone(1600));
  heal();
  changes_.take();
  // One day past the 30 days of retention. The retry answers success although it writes nothing,
  // because nothing is left that could be saved.
  now_ = kNow + 31 * kDay;
  ASSERT_TRUE(handle().retry_save().has_value());
  EXPECT_FALSE(fs::exists(dir("00000000000000d3")));
  EXPECT_EQ(last_write_error(), std::nullopt);
  EXPECT_THAT(changes_.take(), ElementsAre(std::nullopt));
}

// ---- Live rows and sealing -----------------------------------------------------------------

TEST_F(OwnerCommands, LiveRowsCountTheirAttempts) {
  // One live update and the count expected after it. `is_run` picks which of the two statuses is
  // used; the other is a filler.
  struct Step {
    bool is_run;
    std::string row_id;
    RecognitionStatus recognition;
    RunStatus run;
    std::uint32_t attempts;
  };
  constexpr auto kOk = RecognitionStatus::Ok;
  constexpr auto kRec = RecognitionStatus::Running;
  constexpr auto kInserted = RunStatus::Inserted;
  constexpr auto kRunning = RunStatus::Running;
  // The steps build on each other, so their order matters. The two kinds differ in the last step
  // for each id: a final recognition over a final one counts as another attempt and takes r1 from
  // 2 to 3, while a final run over a final run leaves u1 at 2, since a run gains one only when it
  // starts running again.
  const std::vector<Step> steps = {
      {false, "r1", kRec, kRunning, 1},         // appended
      {false, "r1", kOk, kRunning, 1},          // the final row of a running pass
      {false, "r1", kRec, kRunning, 2},         // running again
      {false, "r1", kOk, kRunning, 2},          // its final row
      {false, "r1", kOk, kRunning, 3},          // a final row over a final row adds one
      {false, "r2", kOk, kRunning, 1},          // another pass is appended with its own count
      {true, "u1", kOk, kRunning, 1},           // appended
      {true, "u1", kOk, kInserted, 1},          // its final row
      {true, "u1", kOk, kRunning, 2},           // running again
      {true, "u1", kOk, kRunning, 2},           // still running
      {true, "u1", kOk, kInserted, 2},          // its final row
      {true, "u1", kOk, RunStatus::Failed, 2},  // a final row over a final row keeps it
  };
  start();
  create("00000000000000e1");
  // Drops the change from the create, so that the check at the end of each step sees that step
  // alone.
  changes_.take();
  for (const auto& s : steps) {
    if (s.is_run) {
      history::Run row = live_run(s.run);
      row.id = s.row_id;
      run("00000000000000e1", row);
    } else {
      recognize("00000000000000e1", live_recognition(s.recognition, s.row_id));
    }
    const HistoryEntry disk = on_disk("00000000000000e1");
    if (s.is_run) {
      // Stays at one through all steps, because every run row has the id u1 and replaces the one
      // before it.
      ASSERT_EQ(disk.runs.size(), 1u);
      EXPECT_EQ(disk.runs[0].status, s.run) << s.row_id;
      EXPECT_EQ(disk.runs[0].attempts, s.attempts) << s.row_id << " " << log_text(s.run);
    } else {
      const auto& rows = disk.recognitions;
      ASSERT_FALSE(rows.empty());
      // The updated row is the last one at every step: r1 is alone until r2 is appended behind it.
      EXPECT_EQ(rows.back().id, s.row_id);
      EXPECT_EQ(rows.back().status, s.recognition) << s.row_id;
      EXPECT_EQ(rows.back().attempts, s.attempts) << s.row_id << " " << log_text(s.recognition);
    }
    EXPECT_THAT(changes_.take(), ElementsAre(testing::test_id("00000000000000e1")));
  }
  EXPECT_EQ(on_disk("00000000000000e1").recognitions.size(), 2u);
}

TEST_F(OwnerCommands, EntryStatusFollowsEveryLiveUpdate) {
  struct RunCase {
    RunStatus status;
    std::optional<RunWarning> warning;
    std::optional<std::string> code;
    EntryStatus entry;
  };
  // All these rows replace the same run, so each status must be derived afresh and none may stick
  // from the case before. An error code that starts with "output." means NotDelivered, and the
  // match is case-sensitive: "Output.paste" gives Failed. TypingStopped counts as Cancelled
  // without a code and as NotDelivered with such a code. Of the two warnings only LlmUnprocessed
  // turns a delivery into Fallback.
  const std::vector<RunCase> runs = {
      {RunStatus::Running, {}, {}, EntryStatus::InProgress},
      {RunStatus::Inserted, {}, {}, EntryStatus::Done},
      {RunStatus::Dispatched, RunWarning::LlmUnprocessed, {}, EntryStatus::Fallback},
      {RunStatus::Typed, RunWarning::GuardWarned, {}, EntryStatus::Done},
      {RunStatus::Clipboard, {}, {}, EntryStatus::Done},
      {RunStatus::TypingStopped, {}, {}, EntryStatus::Cancelled},
      {RunStatus::TypingStopped, {}, "output.typing", EntryStatus::NotDelivered},
      {RunStatus::ClipboardFallback, {}, {}, EntryStatus::Fallback},
      {RunStatus::Previewed, {}, {}, EntryStatus::Failed},
      {RunStatus::Empty, {}, {}, EntryStatus::Failed},
      {RunStatus::Failed, {}, "output.paste", EntryStatus::NotDelivered},
      {RunStatus::Failed, {}, "Output.paste", EntryStatus::Failed},
      {RunStatus::Failed, {}, "llm.timeout", EntryStatus::Failed},
      {RunStatus::Cancelled, {}, {}, EntryStatus::Cancelled},
      {RunStatus::Interrupted, {}, {}, EntryStatus::Interrupted},
  };
  struct RecognitionCase {
    RecognitionStatus status;
    EntryStatus entry;
  };
  // Used on an entry without a run, where the recognition alone decides. Ok still means
  // InProgress, since no run has yet reported how the text was delivered.
  const std::vector<RecognitionCase> recognitions = {
      {RecognitionStatus::Running, EntryStatus::InProgress},
      {RecognitionStatus::Ok, EntryStatus::InProgress},
      {RecognitionStatus::Empty, EntryStatus::EmptyStt},
      {RecognitionStatus::Failed, EntryStatus::SttFailed},
      {RecognitionStatus::Cancelled, EntryStatus::Cancelled},
      {RecognitionStatus::Interrupted, EntryStatus::Interrupted},
  };
  start();
  create("00000000000000f1");
  create("00000000000000f2");
  // By itself this row would make the entry SttFailed. It is there to show that a run, once
  // present, outweighs the recognition in every case below.
  recognize("00000000000000f1", live_recognition(RecognitionStatus::Failed));
  for (const auto& c : runs) {
    run("00000000000000f1", live_run(c.status, c.warning, c.code));
    EXPECT_EQ(on_disk("00000000000000f1").live.status, c.entry)
        << log_text(c.status) << " " << c.code.value_or("-");
  }
  for (const auto& c : recognitions) {
    recognize("00000000000000f2", live_recognition(c.status));
    EXPECT_EQ(on_disk("00000000000000f2").live.status, c.entry) << log_text(c.status);
  }
}

// The rows are sent with their texts, and the owner strips them before writing. An error message
// counts as text and goes; the error code and the recognition's parameters stay, so a failure can
// still be told apart in an entry without text.
TEST_F(OwnerCommands, LiveRowsOfAnEntryWithoutTextKeepNoText) {
  start(policy(HistoryMode::VoiceOnly));
  create("0000000000000101", tone(1600));
  recognize("0000000000000101", live_recognition(RecognitionStatus::Ok));
  run("0000000000000101", live_run(RunStatus::Failed, std::nullopt, "llm.timeout"));
  const HistoryEntry disk = on_disk("0000000000000101");
  ASSERT_EQ(disk.recognitions.size(), 1u);
  EXPECT_EQ(disk.recognitions[0].text, std::nullopt);
  EXPECT_EQ(disk.recognitions[0].rawText, std::nullopt);
  EXPECT_THAT(disk.recognitions[0].lowConfidence, IsEmpty());
  EXPECT_EQ(disk.recognitions[0].params, testing::test_recognition().params);
  ASSERT_EQ(disk.runs.size(), 1u);
  EXPECT_EQ(disk.runs[0].result, std::nullopt);
  EXPECT_EQ(disk.runs[0].errorMessage, std::nullopt);
  EXPECT_EQ(disk.runs[0].errorCode, "llm.timeout");
}

TEST_F(OwnerCommands, SealCancelsRunningLiveRowsAndKeepsTheStatusItIsGiven) {
  start();
  create("0000000000000111");
  recognize("0000000000000111", live_recognition(RecognitionStatus::Running));
  run("0000000000000111", live_run(RunStatus::Running));
  history::Run done = live_run(RunStatus::Inserted);
  done.id = "u2";
  run("0000000000000111", done);
  changes_.take();
  // The given status differs from what the rows would yield: the first live run becomes Cancelled,
  // so a derived status would be Cancelled too. Finding Interrupted on disk shows that sealing
  // takes the caller's status as it is.
  send(HistoryCommand::Seal{testing::test_id("0000000000000111"), EntryStatus::Interrupted});
  HistoryEntry disk = on_disk("0000000000000111");
  EXPECT_EQ(disk.live, (LiveState{.status = EntryStatus::Interrupted, .sealed = true}));
  EXPECT_EQ(disk.recognitions[0].status, RecognitionStatus::Cancelled);
  EXPECT_EQ(disk.runs[0].status, RunStatus::Cancelled);
  // Sealing touches only rows still running; a finished one keeps its result.
  EXPECT_EQ(disk.runs[1].status, RunStatus::Inserted);
  EXPECT_THAT(changes_.take(), ElementsAre(testing::test_id("0000000000000111")));

  const std::string sealed = read_file(meta("0000000000000111"));
  // Each of these three would alter a sealed entry if let through: the first two would replace the
  // cancelled rows, the last would change the status.
  run("0000000000000111", live_run(RunStatus::Inserted));
  recognize("0000000000000111", live_recognition(RecognitionStatus::Ok));
  send(HistoryCommand::Seal{testing::test_id("0000000000000111"), EntryStatus::Cancelled});
  for (const char* operation : {"run", "recognition", "seal"}) {
    EXPECT_TRUE(log_.has(fmt::format(
        "[DEBUG][parlix_lib::history::owner] [history] drop {} id=0000000000000111 reason=sealed",
        operation)));
  }
  EXPECT_EQ(read_file(meta("0000000000000111")), sealed);
  EXPECT_THAT(changes_.take(), IsEmpty());
}

TEST_F(OwnerCommands, LiveUpdatesOfExpiredEntriesOrWithHistoryOffAreDropped) {
  start();
  create("0000000000000121");
  const std::string created = read_file(meta("0000000000000121"));
  changes_.take();
  set_policy(policy(HistoryMode::TextAndVoice, false));
  // The entry exists here, so the refusal is for the policy. The entry stays and accepts updates
  // again once history is back on, as long as it has not expired.
  run("0000000000000121", live_run(RunStatus::Inserted));
  EXPECT_TRUE(log_.has("[history] drop run id=0000000000000121 reason=disabled"));
  set_policy(policy());
  now_ = kNow + 31 * kDay;  // expired, but no sweep has run yet
  recognize("0000000000000121", live_recognition(RecognitionStatus::Ok));
  // Expiry is judged by the clock at each update, not by whether a sweep has already removed the
  // entry.
  EXPECT_TRUE(log_.has("[history] drop recognition id=0000000000000121 reason=expired"));
  EXPECT_EQ(read_file(meta("0000000000000121")), created);
  EXPECT_THAT(changes_.take(), IsEmpty());
}

// ---- Reading -------------------------------------------------------------------------------

TEST_F(OwnerCommands, AudioAndSamplesComeOnlyFromAReadableCanonicalFile) {
  // Stored before the start with its audio gone: the scan marks the reference missing.
  HistoryEntry gone = testing::bare_entry();
  gone.id = testing::test_id("0000000000000131");
  gone.startedAtMs = kNow - 1000;
  gone.stored = StoredKinds{.audio = true, .text = true};
  gone.live = LiveState{.status = EntryStatus::Done, .sealed = true};
  const std::vector<float> some(160, 0.5f);
  // Written straight through the store, with no owner running, to stand for an entry left by an
  // earlier session.
  ASSERT_TRUE(store::create(root_, gone, std::span<const float>(some)));
  fs::remove(wav("0000000000000131"));
  start();
  // A file exists at the path again, but the scan has already marked the reference missing, so the
  // owner must answer AudioMissing without serving whatever now lies there.
  write_file(wav("0000000000000131"), read_file(meta("0000000000000131")));  // back, too late

  create("0000000000000132", tone(1600));
  create("0000000000000133");
  const auto id = [](std::string_view text) { return testing::test_id(text); };

  const auto bytes = handle().audio(id("0000000000000132"));
  ASSERT_TRUE(bytes.has_value());
  const std::string file = read_file(wav("0000000000000132"));
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), file);
  const auto samples = handle().samples(id("0000000000000132"));
  ASSERT_TRUE(samples.has_value());
  ASSERT_EQ(samples->size(), 1600u);
  // Compared with a tolerance because the file holds two bytes a sample, so a float may come back
  // slightly rounded.
  EXPECT_NEAR((*samples)[0], 0.25f, 1e-4);
  EXPECT_NEAR((*samples)[1], -0.5f, 1e-4);

  // An entry that exists without audio answers AudioMissing, an unknown id NotFound; callers can
  // tell the two apart.
  EXPECT_EQ(handle().audio(id("0000000000000133")).error(), HistoryError::AudioMissing());
  EXPECT_EQ(handle().samples(id("0000000000000133")).error(), HistoryError::AudioMissing());
  EXPECT_EQ(handle().audio(id("0000000000000131")).error(), HistoryError::AudioMissing());
  EXPECT_EQ(handle().audio(id("0000000000000139")).error(), HistoryError::NotFound());
  EXPECT_EQ(handle().samples(id("0000000000000139")).error(), HistoryError::NotFound());

  // A file that cannot be read gives the same answer as one that is gone. Only the log line
  // carries the real cause.
  fail(FileOp::Read, wav("0000000000000132"));
  EXPECT_EQ(handle().audio(id("0000000000000132")).error(), HistoryError::AudioMissing());
  EXPECT_EQ(handle().samples(id("0000000000000132")).error(), HistoryError::AudioMissing());
  EXPECT_TRUE(
      log_.has("[WARN][parlix_lib::history::owner] [history] read audio failed "
               "id=0000000000000132: read " +
               wav("0000000000000132").string()));
  heal();

  // 8 kHz in the header: the bytes are still served, but they are not samples of ours.
  std::string other_rate = file;
  const std::uint32_t rate = 8000;
  // Bytes 24 to 27 of a canonical WAV header hold the sample rate, little-endian. The number is
  // copied in the machine's own byte order, so this relies on a little-endian host. The length of
  // the file does not change, which leaves the rate as the only difference.
  other_rate.replace(24, 4, reinterpret_cast<const char*>(&rate), 4);
  write_file(wav("0000000000000132"), other_rate);
  EXPECT_TRUE(handle().audio(id("0000000000000132")).has_value());
  EXPECT_EQ(handle().samples(id("0000000000000132")).error(), HistoryError::AudioFormat());
}

TEST_F(OwnerCommands, EntryViewShowsOnlyStoredEntries) {
  start();
  create("0000000000000141", tone(160));
  recognize("0000000000000141", live_recognition(RecognitionStatus::Ok));
  const auto view = handle().entry(testing::test_id("0000000000000141"));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->entry, on_disk("0000000000000141"));
  EXPECT_THAT(view->ephemeral, IsEmpty());
  EXPECT_THAT(view->jobs, IsEmpty());
  EXPECT_EQ(handle().entry(testing::test_id("0000000000000149")).error(), HistoryError::NotFound());
}

// ---- Removal -------------------------------------------------------------------------------

TEST_F(OwnerCommands, DeleteRemovesTheEntryOrAnswersWhyNot) {
  start();
  create("0000000000000151", tone(160));
  create("0000000000000152");
  changes_.take();
  const EntryId first = testing::test_id("0000000000000151");

  fail(FileOp::Trash, dir("0000000000000151"));
  EXPECT_EQ(handle().delete_entry(first).error(), HistoryError::Io(1));
  EXPECT_TRUE(
      log_.has("[ERROR][parlix_lib::history::owner] [history] delete failed "
               "id=0000000000000151: trash " +
               dir("0000000000000151").string()));
  EXPECT_TRUE(shown("0000000000000151").has_value());
  EXPECT_TRUE(fs::exists(wav("0000000000000151")));
  EXPECT_THAT(changes_.take(), IsEmpty());
  heal();

  ASSERT_TRUE(handle().delete_entry(first).has_value());
  EXPECT_FALSE(fs::exists(dir("0000000000000151")));
  // A delete passes through the trash directory, so an empty one afterwards shows that the files
  // are really gone and not just moved.
  EXPECT_TRUE(fs::is_empty(store::trash_dir(root_)));
  EXPECT_TRUE(log_.has("[INFO][parlix_lib::history::owner] [history] deleted id=0000000000000151"));
  EXPECT_THAT(changes_.take(), ElementsAre(first));
  EXPECT_EQ(handle().delete_entry(first).error(), HistoryError::NotFound());
  EXPECT_TRUE(shown("0000000000000152").has_value());
}

TEST_F(OwnerCommands, DeleteOfThePendingEntrySucceedsWithNothingOnDisk) {
  start();
  fail(FileOp::Write, meta("0000000000000161"));
  create("0000000000000161", tone(160));
  heal();
  changes_.take();
  const EntryId id = testing::test_id("0000000000000161");
  ASSERT_TRUE(handle().delete_entry(id).has_value());
  // Announced with its id like the delete of a stored entry, although this one was never listed.
  EXPECT_THAT(changes_.take(), ElementsAre(id));
  // A stale warning is cleared by a retry that finds nothing left to write.
  ASSERT_TRUE(last_write_error().has_value());
  ASSERT_TRUE(handle().retry_save().has_value());
  EXPECT_EQ(last_write_error(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir("0000000000000161")));
  EXPECT_THAT(changes_.take(), IsEmpty());
}

TEST_F(OwnerCommands, ClearEmptiesEverythingOrNothing) {
  const fs::path damaged = store::entries_dir(root_) / "0000000000000170";
  // Made before start(), because the damaged entry is counted by the start-up scan. A lone "{" is
  // not complete JSON, so meta.json cannot be parsed.
  fs::create_directories(damaged);
  write_file(damaged / "meta.json", "{");
  start();
  ASSERT_EQ(handle().status()->corrupted, 1u);
  create("0000000000000171", tone(160));
  create("0000000000000172");
  fail(FileOp::Write, meta("0000000000000173"));
  create("0000000000000173");
  changes_.take();

  // Replaces the fault on meta.json. Clearing moves the whole entries directory in one step, so a
  // failure there leaves every entry in place and no half-cleared history.
  fail(FileOp::Trash, store::entries_dir(root_));
  EXPECT_EQ(handle().clear().error(), HistoryError::Io(1));
  EXPECT_TRUE(log_.has("[ERROR][parlix_lib::history::owner] [history] clear failed: trash "));
  // Counts the two stored entries only: neither the damaged directory nor the pending entry is
  // among them.
  EXPECT_EQ(handle().stats()->entries, 2u);
  EXPECT_TRUE(fs::exists(wav("0000000000000171")));
  EXPECT_EQ(handle().status()->corrupted, 1u);
  EXPECT_TRUE(last_write_error().has_value());
  EXPECT_THAT(changes_.take(), IsEmpty());
  heal();

  ASSERT_TRUE(handle().clear().has_value());
  EXPECT_TRUE(log_.has("[INFO][parlix_lib::history::owner] [history] cleared entries=2"));
  EXPECT_THAT(changes_.take(), ElementsAre(std::nullopt));
  // Equal to a default status: both the count of damaged entries and the last write error are
  // reset along with the entries.
  EXPECT_EQ(handle().status().value(), HistoryStatus{});
  EXPECT_EQ(handle().stats()->entries, 0u);
  // The directory must exist again, empty and ready for the next create; is_empty would throw on a
  // missing path.
  EXPECT_TRUE(fs::is_empty(store::entries_dir(root_)));
  EXPECT_TRUE(fs::is_empty(store::trash_dir(root_)));
  // The pending entry went with the rest: a retry has nothing to write.
  ASSERT_TRUE(handle().retry_save().has_value());
  EXPECT_FALSE(fs::exists(dir("0000000000000173")));
}

// Sets up one entry for each mix of kinds plus a pending one, then removes text and audio in turn.
// The mode goes back to TextAndVoice before the removals, so whatever is missing afterwards was
// taken away by the removal and not by the policy.
TEST_F(OwnerCommands, DeleteContentRemovesOneKindFromEveryEntry) {
  start();
  create("0000000000000181", tone(160));  // audio and text
  recognize("0000000000000181", live_recognition(RecognitionStatus::Ok));
  set_policy(policy(HistoryMode::TextOnly));
  create("0000000000000182", tone(160));  // text only
  set_policy(policy(HistoryMode::VoiceOnly));
  create("0000000000000183", tone(160));  // audio only
  set_policy(policy());
  fail(FileOp::Write, meta("0000000000000184"));
  create("0000000000000184", tone(160));  // pending
  heal();
  changes_.take();

  const std::string audio_only = read_file(meta("0000000000000183"));
  ASSERT_TRUE(handle().delete_content(ContentKind::Text).has_value());
  EXPECT_TRUE(
      log_.has("[INFO][parlix_lib::history::owner] [history] delete content kind=Text "
               "failed=0"));
  // One change without an id covers the whole removal, however many entries it touched.
  EXPECT_THAT(changes_.take(), ElementsAre(std::nullopt));
  for (const char* id : {"0000000000000181", "0000000000000182"}) {
    const HistoryEntry disk = on_disk(id);
    EXPECT_FALSE(disk.stored.text) << id;
    EXPECT_EQ(disk.selection->text, std::nullopt) << id;
    EXPECT_EQ(disk.selection->chars, 16u) << id;
    EXPECT_EQ(shown(id), disk) << id;
  }
  EXPECT_EQ(on_disk("0000000000000181").recognitions[0].text, std::nullopt);
  EXPECT_TRUE(on_disk("0000000000000181").stored.audio);
  EXPECT_TRUE(fs::exists(wav("0000000000000181")));
  // An entry that never kept the kind is not altered: its file stays the same byte for byte.
  EXPECT_EQ(read_file(meta("0000000000000183")), audio_only);

  // Nothing left of the kind: still answered and announced.
  ASSERT_TRUE(handle().delete_content(ContentKind::Text).has_value());
  EXPECT_EQ(log_.count("[history] delete content kind=Text failed=0"), 2u);
  EXPECT_THAT(changes_.take(), ElementsAre(std::nullopt));

  const std::string text_only = read_file(meta("0000000000000182"));
  ASSERT_TRUE(handle().delete_content(ContentKind::Audio).has_value());
  EXPECT_TRUE(log_.has("[history] delete content kind=Audio failed=0"));
  for (const char* id : {"0000000000000181", "0000000000000183"}) {
    const HistoryEntry disk = on_disk(id);
    EXPECT_FALSE(disk.stored.audio) << id;
    EXPECT_EQ(disk.audio, std::nullopt) << id;
    EXPECT_FALSE(fs::exists(wav(id))) << id;
  }
  EXPECT_EQ(read_file(meta("0000000000000182")), text_only);

  // The pending entry lost both kinds in memory; the settings were never touched.
  ASSERT_TRUE(handle().retry_save().has_value());
  const HistoryEntry written = on_disk("0000000000000184");
  // The current policy would keep both kinds, so the retry must honour the removals made while the
  // entry was pending and not bring the content back.
  EXPECT_EQ(written.stored, (StoredKinds{.audio = false, .text = false}));
  EXPECT_EQ(written.selection->text, std::nullopt);
  EXPECT_FALSE(fs::exists(wav("0000000000000184")));
  create("0000000000000185", tone(160));
  EXPECT_EQ(on_disk("0000000000000185").stored, (StoredKinds{.audio = true, .text = true}));
  EXPECT_TRUE(fs::exists(wav("0000000000000185")));
}

// ---- Failed writes of stored entries -------------------------------------------------------

TEST_F(OwnerCommands, FailedWriteOfADeliveredRunIsKeptUntilARetryWritesIt) {
  start();
  create("0000000000000191");
  recognize("0000000000000191", live_recognition(RecognitionStatus::Ok));
  changes_.take();
  now_ = kNow + 30;
  fail(FileOp::Write, meta("0000000000000191"));
  run("0000000000000191", live_run(RunStatus::Inserted));
  EXPECT_TRUE(
      log_.has("[ERROR][parlix_lib::history::owner] [history] run failed "
               "id=0000000000000191: write "));
  EXPECT_THAT(changes_.take(), ElementsAre(std::nullopt));
  // The file still has the state before the run, while the index already has the run. The two
  // differ until a write succeeds.
  EXPECT_THAT(on_disk("0000000000000191").runs, IsEmpty());
  EXPECT_EQ(on_disk("0000000000000191").live.status, EntryStatus::InProgress);
  // Shown as delivered, with the warning in the status.
  const auto page = handle().list({});
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].status, EntryStatus::Done);
  EXPECT_EQ(shown("0000000000000191")->runs.size(), 1u);
  EXPECT_EQ(last_write_error(), (LastWriteError{.code = "history.io", .atMs = kNow + 30}));

  // A failed retry keeps both the unwritten change and the warning, so it can be repeated as often
  // as needed.
  EXPECT_EQ(handle().retry_save().error(), HistoryError::Io(1));
  EXPECT_TRUE(last_write_error().has_value());
  heal();
  ASSERT_TRUE(handle().retry_save().has_value());
  EXPECT_EQ(last_write_error(), std::nullopt);
  const HistoryEntry disk = on_disk("0000000000000191");
  EXPECT_EQ(disk.live.status, EntryStatus::Done);
  ASSERT_EQ(disk.runs.size(), 1u);
  EXPECT_EQ(disk.runs[0].status, RunStatus::Inserted);
  EXPECT_EQ(shown("0000000000000191"), disk);
}

TEST_F(OwnerCommands, UpdateAfterAFailedWriteStartsFromTheUnwrittenChange) {
  start();
  create("00000000000001a1");
  create("00000000000001a2");
  fail(FileOp::Write, meta("00000000000001a1"));
  run("00000000000001a1", live_run(RunStatus::Inserted));
  heal();
  // An ordinary update writes the whole entry from the index copy, so it carries the run along and
  // no retry is needed. Starting from the file instead would lose the run.
  recognize("00000000000001a1", live_recognition(RecognitionStatus::Ok));
  const HistoryEntry disk = on_disk("00000000000001a1");
  EXPECT_EQ(disk.runs.size(), 1u);
  EXPECT_EQ(disk.recognitions.size(), 1u);
  EXPECT_EQ(disk.live.status, EntryStatus::Done);

  // A deleted entry leaves nothing to retry either.
  fail(FileOp::Write, meta("00000000000001a2"));
  run("00000000000001a2", live_run(RunStatus::Inserted));
  heal();
  ASSERT_TRUE(handle().delete_entry(testing::test_id("00000000000001a2")).has_value());
  // Deleting the entry does not clear the warning by itself; that takes a retry, which here has
  // nothing left to write.
  ASSERT_TRUE(last_write_error().has_value());
  ASSERT_TRUE(handle().retry_save().has_value());
  EXPECT_EQ(last_write_error(), std::nullopt);
}

TEST_F(OwnerCommands, FailedAudioRemovalKeepsTheReferenceForTheNextRemoval) {
  start();
  create("00000000000001b1", tone(160));
  changes_.take();
  // Removal takes the file first and the reference after it. When the file cannot be removed, the
  // reference must stay, or nothing would point to the file any more and a later removal would
  // pass it by.
  fail(FileOp::Remove, wav("00000000000001b1"));
  EXPECT_EQ(handle().delete_content(ContentKind::Audio).error(), HistoryError::Io(1));
  EXPECT_TRUE(
      log_.has("[ERROR][parlix_lib::history::owner] [history] delete content failed "
               "id=00000000000001b1: remove " +
               wav("00000000000001b1").string()));
  EXPECT_TRUE(log_.has("[history] delete content kind=Audio failed=1"));
  EXPECT_THAT(changes_.take(), ElementsAre(std::nullopt));
  EXPECT_TRUE(fs::exists(wav("00000000000001b1")));
  EXPECT_TRUE(on_disk("00000000000001b1").audio.has_value());
  // Since neither the file nor the reference is gone, the audio can still be played after the
  // failed removal.
  EXPECT_TRUE(handle().audio(testing::test_id("00000000000001b1")).has_value());
  heal();

  ASSERT_TRUE(handle().delete_content(ContentKind::Audio).has_value());
  EXPECT_FALSE(fs::exists(wav("00000000000001b1")));
  EXPECT_EQ(on_disk("00000000000001b1").audio, std::nullopt);
}

TEST_F(OwnerCommands, FailedMetaWriteAfterTheAudioIsGoneIsRetried) {
  start();
  create("00000000000001c1", tone(160));
  // The opposite case to the test above: the file goes, and then the write that should drop the
  // reference fails.
  fail(FileOp::Write, meta("00000000000001c1"));
  EXPECT_EQ(handle().delete_content(ContentKind::Audio).error(), HistoryError::Io(1));
  EXPECT_FALSE(fs::exists(wav("00000000000001c1")));
  EXPECT_TRUE(on_disk("00000000000001c1").audio.has_value());
  // The file on disk still names the audio, but the answer is already AudioMissing, and no sample
  // can be read from the entry.
  EXPECT_EQ(handle().audio(testing::test_id("00000000000001c1")).error(),
            HistoryError::AudioMissing());
  EXPECT_TRUE(last_write_error().has_value());
  heal();
  // The retry only has to write meta.json from the index copy, where the audio and its flag are
  // already removed; that brings the file into line with what is on disk.
  ASSERT_TRUE(handle().retry_save().has_value());
  EXPECT_EQ(on_disk("00000000000001c1").audio, std::nullopt);
  EXPECT_FALSE(on_disk("00000000000001c1").stored.audio);
  EXPECT_EQ(last_write_error(), std::nullopt);
}

}  // namespace owner_commands_test
}  // namespace parlix::history
