/*
 * Runs the history store against real temporary directories and checks what is left on disk, what
 * is returned and what is logged. A test either makes entries through create or lays out a
 * directory by hand, calls one or more store operations and then compares names, file bytes, error
 * texts and log lines. Failures come from a directory, link or FIFO standing where a file belongs,
 * or from the file hook where the file system cannot easily be made to refuse. The scan tests
 * share the root of the operation tests and read the store through a helper that also checks that
 * the scan succeeded.
 */
#include "history/store.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/test_entries.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "support/file_modes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::history::store {
namespace store_test {

namespace fs = std::filesystem;
using history::testing::bare_entry;
using history::testing::full_entry;
using history::testing::test_id;
using parlix::testing::LogCapture;
using parlix::testing::read_file;
using parlix::testing::TempDir;
using parlix::testing::write_file;
using ::testing::HasSubstr;

// Clears the file hook whatever the test does.
struct HookGuard {
  // The hook is process-wide and the tests' lambdas capture locals by reference. Declare the guard
  // after those locals, so that it is destroyed first and no hook outlives what it refers to.
  explicit HookGuard(detail::FileHook hook) { detail::set_file_hook(std::move(hook)); }
  ~HookGuard() { detail::set_file_hook({}); }
};

// Sorted, because directory order is unspecified and the tests compare whole lists. A directory
// that cannot be opened gives an empty list, so an empty result alone does not prove that the
// directory exists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The exact text the store is expected to put in meta.json, so a test can compare bytes or plant a
// valid record without calling create.
std::string meta_text(const HistoryEntry& entry) {
  return json::dump_pretty(write_history_entry(entry)).value();
}

// The record must carry the same id as the directory it is put in, otherwise the scan takes it for
// damaged.
HistoryEntry entry_with_id(std::string_view id) {
  HistoryEntry entry = full_entry();
  entry.id = test_id(id);
  return entry;
}

// An entry directory written by hand, as an earlier run (or a crash) left it.
fs::path put_dir(const fs::path& root, std::string_view name, std::string_view meta) {
  // Goes around create, so the text may be anything, including a record that create could never
  // write.
  const fs::path dir = entries_dir(root) / name;
  fs::create_directories(dir);
  write_file(dir / "meta.json", meta);
  return dir;
}

// Decodes with libsndfile instead of the project's own decoder, so an error shared by encoder and
// decoder would still show. The buffer has room for one sample per frame, which fits mono files.
// The caller passes a zeroed info, as libsndfile expects when it opens a file for reading.
std::vector<std::int16_t> pcm_of_file(const fs::path& wav, SF_INFO& info) {
  SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
  // EXPECT with an early return, because ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (file == nullptr) return {};
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(info.frames));
  EXPECT_EQ(sf_readf_short(file, pcm.data(), info.frames), info.frames);
  sf_close(file);
  return pcm;
}

// GoogleTest builds a new fixture for each test, so no two tests share a root.
class HistoryStore : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after dir_, which it is built from. The directory itself is not made here, so the
  // store has to create it.
  fs::path root_ = dir_ / "history";
};

// ---- Audio -----------------------------------------------------------------------------

TEST_F(HistoryStore, AudioFileIsReadBackByLibsndfileAs16kMono16Bit) {
  HistoryEntry entry = full_entry();
  entry.audio.reset();
  const std::vector<float> samples = {0.0f, 0.25f, -0.25f, 1.0f, -1.0f};
  ASSERT_TRUE(create(root_, entry, samples).has_value());
  SF_INFO info{};
  const auto pcm = pcm_of_file(entry_dir(root_, entry.id) / "audio.wav", info);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // Samples are scaled by 32767 and cut toward zero: 0.25 gives 8191.75 and becomes 8191. Full
  // scale is symmetric, so -1.0 gives -32767 and not -32768.
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{0, 8191, -8191, 32767, -32767}));
}

// ---- Operations ------------------------------------------------------------------------

TEST_F(HistoryStore, CreateWritesTheAudioBeforeMetaAndSetsItsReference) {
  HistoryEntry entry = full_entry();
  // Cleared first, so the reference checked below can come from create alone.
  entry.audio.reset();
  const std::vector<float> samples(1600, 0.5f);
  ASSERT_TRUE(create(root_, entry, samples).has_value());
  const fs::path dir = entry_dir(root_, entry.id);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"audio.wav", "meta.json"}));
  EXPECT_EQ(entry.audio, AudioRef::wav_16k(1600));
  // A 44-byte header plus 1600 samples of 2 bytes each, 3200 bytes.
  EXPECT_EQ(fs::file_size(dir / "audio.wav"), 44u + 3200u);
  // The record on disk already holds the reference that create set after the audio was in place,
  // which shows that meta.json was written after it.
  EXPECT_EQ(parse_history_entry(read_file(dir / "meta.json")).value(), entry);
  EXPECT_EQ(read_file(dir / "meta.json"), meta_text(entry));
}

TEST_F(HistoryStore, EveryFolderAndFileItMakesIsTheUsersAlone) {
  // With this mask, default modes would come out as 0755 for directories and 0644 for files.
  // Finding 0700 and 0600 shows that the store asks for private modes itself and does not lean on
  // the user's mask.
  const parlix::testing::ScopedUmask umask(022);
  HistoryEntry entry = full_entry();
  entry.audio.reset();
  const std::vector<float> samples(160, 0.5f);
  ASSERT_TRUE(create(root_, entry, samples).has_value());
  const fs::path dir = entry_dir(root_, entry.id);
  for (const auto& folder : {root_, entries_dir(root_), dir}) {
    EXPECT_EQ(parlix::testing::mode_of(folder), 0700) << folder;
  }
  for (const auto& file : {dir / "audio.wav", dir / "meta.json"}) {
    EXPECT_EQ(parlix::testing::mode_of(file), 0600) << file;
  }
  // A clear moves the entries into the trash and starts them afresh.
  ASSERT_TRUE(clear(root_).has_value());
  // Both are made by clear: the trash before the move, and entries again after the old one was
  // renamed away.
  for (const auto& folder : {entries_dir(root_), root_ / "trash"}) {
    EXPECT_EQ(parlix::testing::mode_of(folder), 0700) << folder;
  }
}

TEST_F(HistoryStore, CreateWritesAudioOnlyWhenSamplesAreGivenAndKept) {
  struct Case {
    const char* what;
    bool keep_audio;
    std::optional<std::vector<float>> samples;
    // The expected reference, which also tells whether audio.wav should exist.
    std::optional<AudioRef> audio;
  };
  // Absent samples and empty samples differ: no samples means no file and no reference, while an
  // empty recording still gets a file and a reference with length 0.
  const std::vector<Case> cases = {
      {"samples of an entry that keeps no audio", false, std::vector<float>(10, 0.1f), {}},
      {"no samples", true, std::nullopt, {}},
      {"an empty recording", true, std::vector<float>{}, AudioRef::wav_16k(0)},
  };
  for (const auto& c : cases) {
    // A root of its own for each case, so a file from an earlier one cannot affect the existence
    // check.
    TempDir dir;
    HistoryEntry entry = bare_entry();
    entry.stored.audio = c.keep_audio;
    // The span refers to the vector inside the case, which outlives the call. An empty optional
    // stays distinct from a span of length zero.
    std::optional<std::span<const float>> samples;
    if (c.samples) samples = *c.samples;
    ASSERT_TRUE(create(dir.path(), entry, samples).has_value()) << c.what;
    EXPECT_EQ(entry.audio, c.audio) << c.what;
    const fs::path wav = entry_dir(dir.path(), entry.id) / "audio.wav";
    EXPECT_EQ(fs::exists(wav), c.audio.has_value()) << c.what;
    if (c.audio) {
      // No samples follow the header.
      EXPECT_EQ(fs::file_size(wav), 44u) << c.what;
    }
    EXPECT_EQ(parse_history_entry(read_file(entry_dir(dir.path(), entry.id) / "meta.json")).value(),
              entry)
        << c.what;
  }
}

TEST_F(HistoryStore, FailedCreateRemovesTheHalfMadeDirectory) {
  struct Case {
    const char* blocked;  // a directory stands where this file is written
    const char* error_start;
  };
  // Each case stops create at a later step or in another call: opening the temporary audio file,
  // writing the temporary record, or renaming the audio over a directory. The record's error text
  // comes from the JSON writer and so does not begin with an operation word.
  for (auto [blocked, error_start] :
       {Case{"audio.wav.tmp", "write "}, Case{"meta.json.tmp", "failed to write temporary file"},
        Case{"audio.wav", "rename "}}) {
    TempDir dir;
    HistoryEntry entry = full_entry();
    entry.audio.reset();
    const fs::path entry_path = entry_dir(dir.path(), entry.id);
    // The extra level makes the blocking directory non-empty, so the cleanup succeeds only if it
    // removes the tree recursively.
    fs::create_directories(entry_path / blocked / "inside");
    const std::vector<float> samples(4, 0.1f);
    const auto created = create(dir.path(), entry, samples);
    ASSERT_FALSE(created.has_value()) << blocked;
    EXPECT_TRUE(created.error().starts_with(error_start)) << created.error();
    EXPECT_FALSE(fs::exists(entry_path)) << blocked;
    // When meta.json.tmp is blocked, the audio was already written and the reference set. The
    // failure path has to put back the earlier value, or the caller would hold a reference to a
    // deleted file.
    EXPECT_FALSE(entry.audio.has_value()) << blocked;
  }
}

TEST_F(HistoryStore, FailedCleanupAfterAFailedCreateIsLogged) {
  LogCapture log;
  HistoryEntry entry = bare_entry();
  const fs::path dir = entry_dir(root_, entry.id);
  // Makes the record write fail, which is what starts the cleanup.
  fs::create_directories(dir / "meta.json.tmp");
  // Refuses the removal of the entry directory and lets other operations through. remove_tree asks
  // the hook once, for the top path, so matching that path is enough to stop the whole cleanup.
  HookGuard hook([&](detail::FileOp op, const fs::path& path) -> std::optional<std::error_code> {
    if (op == detail::FileOp::Remove && path == dir)
      return std::make_error_code(std::errc::io_error);
    return std::nullopt;
  });
  EXPECT_FALSE(create(root_, entry, std::nullopt).has_value());
  EXPECT_TRUE(log.has("[history] cleanup of " + dir.string() + " failed: "));
}

TEST_F(HistoryStore, WriteMetaReplacesAnExistingEntryOnly) {
  HistoryEntry entry = bare_entry();
  ASSERT_TRUE(create(root_, entry, std::nullopt).has_value());
  entry.live.status = EntryStatus::Done;
  ASSERT_TRUE(write_meta(root_, entry).has_value());
  EXPECT_EQ(read_file(entry_dir(root_, entry.id) / "meta.json"), meta_text(entry));

  // This entry was never created. write_meta must report that and not bring the directory into
  // being, or a late update could revive a deleted entry.
  HistoryEntry gone = entry_with_id("00000000000000aa");
  EXPECT_EQ(write_meta(root_, gone), std::unexpected(std::string(kEntryNotFound)));
  EXPECT_FALSE(fs::exists(entry_dir(root_, gone.id)));

  // A link in the entry's place is not the entry's directory.
  TempDir elsewhere;
  HistoryEntry linked = entry_with_id("00000000000000bb");
  // The link leads to a real directory, so a check that followed links would accept it and write
  // meta.json there.
  fs::create_directory_symlink(elsewhere.path(), entry_dir(root_, linked.id));
  EXPECT_EQ(write_meta(root_, linked), std::unexpected(std::string(kEntryNotFound)));
  EXPECT_TRUE(names_in(elsewhere.path()).empty());
}

TEST_F(HistoryStore, AudioIsReadWholeAndDeletedOnce) {
  HistoryEntry entry = bare_entry();
  entry.stored.audio = true;
  const std::vector<float> samples(100, -0.5f);
  ASSERT_TRUE(create(root_, entry, samples).has_value());
  const auto bytes = read_audio(root_, entry.id).value();
  EXPECT_EQ(bytes, mic_preview::encode_wav_i16(samples, kSampleRate).value());

  EXPECT_TRUE(delete_audio(root_, entry.id).has_value());
  // The second unlink fails with "no such file", which delete_audio turns into success. Reading
  // the missing file, in contrast, is an error.
  EXPECT_TRUE(delete_audio(root_, entry.id).has_value());  // already gone: still success
  const fs::path wav = entry_dir(root_, entry.id) / "audio.wav";
  EXPECT_EQ(read_audio(root_, entry.id),
            std::unexpected("read " + wav.string() + ": No such file or directory (os error 2)"));
  // Deleting the audio leaves the record, so the entry itself still exists.
  EXPECT_TRUE(fs::exists(entry_dir(root_, entry.id) / "meta.json"));
}

TEST_F(HistoryStore, AudioReadRefusesALinkOrAFifo) {
  HistoryEntry entry = bare_entry();
  ASSERT_TRUE(create(root_, entry, std::nullopt).has_value());
  const fs::path wav = entry_dir(root_, entry.id) / "audio.wav";
  TempDir elsewhere;
  write_file(elsewhere / "secret.wav", "RIFF");
  // The target is a readable regular file, so the read would succeed if the link were followed.
  // O_NOFOLLOW makes open fail with ELOOP, which is 40 on Linux.
  fs::create_symlink(elsewhere / "secret.wav", wav);
  EXPECT_THAT(read_audio(root_, entry.id).error(), HasSubstr("(os error 40)"));
  fs::remove(wav);
  // Nobody writes to this FIFO, so a blocking open would hang the test. O_NONBLOCK lets open
  // return, and the file type check then answers EINVAL, which is 22.
  ASSERT_EQ(::mkfifo(wav.c_str(), 0600), 0);
  EXPECT_THAT(read_audio(root_, entry.id).error(), HasSubstr("(os error 22)"));
}

TEST_F(HistoryStore, DeletedEntryWaitsInTheTrashUntilThePurge) {
  HistoryEntry entry = bare_entry();
  ASSERT_TRUE(create(root_, entry, std::nullopt).has_value());
  ASSERT_TRUE(delete_entry(root_, entry.id).has_value());
  EXPECT_FALSE(fs::exists(entry_dir(root_, entry.id)));
  // The trashed directory keeps the entry's id as its name.
  EXPECT_EQ(names_in(trash_dir(root_)), std::vector<std::string>{entry.id.text()});
  purge_trash(root_);
  EXPECT_TRUE(names_in(trash_dir(root_)).empty());

  // The source of the rename is gone. Unlike a missing audio.wav, a missing entry is reported as
  // an error.
  const auto missing = delete_entry(root_, entry.id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("trash " + entry_dir(root_, entry.id).string() + ": "));
}

TEST_F(HistoryStore, ClearTwiceInARowMovesBothIntoTheTrash) {
  HistoryEntry entry = bare_entry();
  ASSERT_TRUE(create(root_, entry, std::nullopt).has_value());
  ASSERT_TRUE(clear(root_).has_value());
  ASSERT_TRUE(clear(root_).has_value());  // often within the same millisecond
  EXPECT_TRUE(fs::is_directory(entries_dir(root_)));
  EXPECT_TRUE(names_in(entries_dir(root_)).empty());
  const auto trashed = names_in(trash_dir(root_));
  // The second clear moves the empty directory that the first one made. If both fall in the same
  // millisecond the names are entries-<ms> and entries-<ms>-1, so neither move lands on the other.
  ASSERT_EQ(trashed.size(), 2u);
  for (const auto& name : trashed) EXPECT_TRUE(name.starts_with("entries-")) << name;
  purge_trash(root_);
  EXPECT_TRUE(names_in(trash_dir(root_)).empty());
}

// With nothing to move the rename is skipped. The trash is still made first and stays empty.
TEST_F(HistoryStore, ClearOfAStoreWithoutEntriesMakesThem) {
  ASSERT_TRUE(clear(root_).has_value());
  EXPECT_TRUE(fs::is_directory(entries_dir(root_)));
  EXPECT_TRUE(names_in(trash_dir(root_)).empty());
}

TEST_F(HistoryStore, PurgeRemovesLinksAsLinksAndNeverWhatTheyPointTo) {
  TempDir elsewhere;
  write_file(elsewhere / "keep.txt", "mine");
  fs::create_directories(elsewhere / "folder");
  write_file(elsewhere / "folder" / "keep-too.txt", "mine too");
  const fs::path trash = trash_dir(root_);
  // Links are placed at three depths: directly in the trash, inside a trashed item and one level
  // deeper. The first is handled as the item itself, the others during the descent.
  fs::create_directories(trash / "0123456789abcdef" / "nested");
  fs::create_directory_symlink(elsewhere / "folder", trash / "0123456789abcdef" / "nested" / "dir");
  fs::create_symlink(elsewhere / "keep.txt", trash / "0123456789abcdef" / "file");
  fs::create_directory_symlink(elsewhere.path(), trash / "top-link");
  purge_trash(root_);
  EXPECT_TRUE(names_in(trash).empty());
  EXPECT_EQ(read_file(elsewhere / "keep.txt"), "mine");
  EXPECT_EQ(read_file(elsewhere / "folder" / "keep-too.txt"), "mine too");
}

TEST_F(HistoryStore, TrashThatIsALinkIsNeitherFilledNorPurged) {
  LogCapture log;
  TempDir elsewhere;
  parlix::testing::write_file(elsewhere / "keep.txt", "mine");
  HistoryEntry entry = bare_entry();
  ASSERT_TRUE(create(root_, entry, std::nullopt).has_value());
  // Following this link would move entries into the other directory, and a purge would then delete
  // what is there.
  fs::create_directory_symlink(elsewhere.path(), trash_dir(root_));
  const std::string refused =
      "create " + trash_dir(root_).string() + ": Not a directory (os error 20)";
  // The trash is checked before anything is renamed, so a refusal leaves the entry where it was.
  EXPECT_EQ(delete_entry(root_, entry.id), std::unexpected(refused));
  EXPECT_EQ(clear(root_), std::unexpected(refused));
  EXPECT_TRUE(fs::exists(entry_dir(root_, entry.id) / "meta.json"));
  purge_trash(root_);
  // A purge that cannot run is logged and does not stop the scan.
  EXPECT_TRUE(recover_and_scan(root_).has_value());
  EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"keep.txt"});
  EXPECT_TRUE(log.has("[history] purge " + trash_dir(root_).string() + " failed: Not a directory"));
}

TEST_F(HistoryStore, CreateNeverWritesThroughALinkInTheEntrysPlace) {
  TempDir elsewhere;
  HistoryEntry entry = bare_entry();
  // Audio is kept and samples are given, so both files would be written if the link were accepted.
  entry.stored.audio = true;
  fs::create_directories(entries_dir(root_));
  fs::create_directory_symlink(elsewhere.path(), entry_dir(root_, entry.id));
  const std::vector<float> samples(10, 0.2f);
  EXPECT_EQ(create(root_, entry, samples),
            std::unexpected("create " + entry_dir(root_, entry.id).string() +
                            ": Not a directory (os error 20)"));
  EXPECT_TRUE(names_in(elsewhere.path()).empty());
  // The link check comes before the failure path that removes the directory, so the refusal leaves
  // the link in place.
  EXPECT_TRUE(fs::is_symlink(entry_dir(root_, entry.id)));
}

TEST_F(HistoryStore, FailedPurgeOfOneItemIsLoggedAndTheRestGoes) {
  LogCapture log;
  const fs::path trash = trash_dir(root_);
  fs::create_directories(trash / "a");
  fs::create_directories(trash / "b");
  // Stands in for an item that is busy. The purge has to log it and go on with the next one,
  // whatever order the directory is listed in.
  HookGuard hook([&](detail::FileOp op, const fs::path& path) -> std::optional<std::error_code> {
    if (op == detail::FileOp::Remove && path == trash / "a") {
      return std::make_error_code(std::errc::device_or_resource_busy);
    }
    return std::nullopt;
  });
  purge_trash(root_);
  EXPECT_EQ(names_in(trash), std::vector<std::string>{"a"});
  EXPECT_TRUE(log.has("[history] purge " + (trash / "a").string() + " failed: "));
}

TEST(HistoryStoreErrors, IoErrorNamesOperationPathAndSystemText) {
  EXPECT_EQ(
      io_err("trash", "/h/entries/x", std::make_error_code(std::errc::no_such_file_or_directory)),
      "trash /h/entries/x: No such file or directory (os error 2)");
}

// ---- Start-up scan ---------------------------------------------------------------------

class HistoryScan : public HistoryStore {
 protected:
  // A failed scan is recorded as a test failure and an empty result is returned, so the checks
  // that follow fail normally instead of reading a missing value.
  Scan scan() {
    auto result = recover_and_scan(root_);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? std::move(*result) : Scan{};
  }
};

TEST_F(HistoryScan, RootWithoutEntriesGetsThemAndNothingElse) {
  const Scan s = scan();
  EXPECT_TRUE(s.entries.empty());
  EXPECT_EQ(s.corrupted, 0u);
  EXPECT_EQ(s.skipped_newer, 0u);
  EXPECT_TRUE(fs::is_directory(entries_dir(root_)));
}

TEST_F(HistoryScan, TemporaryLeftoversGoAndTheEntryIsRead) {
  HistoryEntry entry = entry_with_id("0000000000000010");
  const fs::path dir = put_dir(root_, entry.id.text(), meta_text(entry));
  // The scan looks at the file type of audio.wav and not at its content, so zero bytes are enough.
  // Without the file the entry would come back marked as missing its audio.
  write_file(dir / "audio.wav", std::string(44 + 2 * 12000, '\0'));
  write_file(dir / "meta.json.tmp", "{half");
  write_file(dir / "audio.wav.tmp", "RIFF");
  const Scan s = scan();
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"audio.wav", "meta.json"}));
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0], entry);
}

TEST_F(HistoryScan, AFailedLeftoverRemovalIsLogged) {
  LogCapture log;
  HistoryEntry entry = entry_with_id("0000000000000011");
  const fs::path dir = put_dir(root_, entry.id.text(), meta_text(entry));
  // The name ends in .tmp, so the scan tries to unlink it, and unlink refuses a directory. The
  // entry beside it must still be read.
  fs::create_directories(dir / "odd.tmp");  // a directory is not removed as a file
  const Scan s = scan();
  EXPECT_TRUE(log.has("[history] remove tmp " + (dir / "odd.tmp").string() + " failed: "));
  EXPECT_EQ(s.entries.size(), 1u);
}

TEST_F(HistoryScan, DirectoryWithoutMetaIsRemovedWholeButNotCounted) {
  // Audio without meta.json is what a create stopped between its two writes leaves behind. The
  // nested directories check that the removal is recursive.
  const fs::path dir = entries_dir(root_) / "0000000000000020";
  fs::create_directories(dir / "nested" / "deeper");
  write_file(dir / "audio.wav", "RIFF");
  write_file(dir / "nested" / "deeper" / "x", "x");
  const Scan s = scan();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(s.entries.empty());
  // An orphan never became an entry, so it does not count as a damaged one.
  EXPECT_EQ(s.corrupted, 0u);
}

TEST_F(HistoryScan, OrphanRemovalNeverFollowsALink) {
  TempDir elsewhere;
  write_file(elsewhere / "precious.txt", "keep");
  fs::create_directories(elsewhere / "folder");
  write_file(elsewhere / "folder" / "also.txt", "keep");
  const fs::path dir = entries_dir(root_) / "0000000000000021";
  fs::create_directories(dir);
  // The links sit inside an orphan, which is deleted recursively. Each must be unlinked as a link
  // and its target left alone.
  fs::create_directory_symlink(elsewhere / "folder", dir / "folder-link");
  fs::create_symlink(elsewhere / "precious.txt", dir / "file-link");
  scan();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(read_file(elsewhere / "precious.txt"), "keep");
  EXPECT_EQ(read_file(elsewhere / "folder" / "also.txt"), "keep");
}

TEST_F(HistoryScan, LinkNamedLikeAnEntryIsLeftAloneAndNeverFollowed) {
  LogCapture log;
  // Followed, the first would look like an orphan (and be emptied), the second like an entry.
  TempDir orphan_like;
  write_file(orphan_like / "precious.txt", "keep");
  TempDir entry_like;
  HistoryEntry entry = entry_with_id("0000000000000031");
  write_file(entry_like / "meta.json", meta_text(entry));
  const fs::path link1 = entries_dir(root_) / "0000000000000030";
  const fs::path link2 = entries_dir(root_) / "0000000000000031";
  fs::create_directories(entries_dir(root_));
  fs::create_directory_symlink(orphan_like.path(), link1);
  fs::create_directory_symlink(entry_like.path(), link2);
  const Scan s = scan();
  EXPECT_TRUE(s.entries.empty());
  // Links are passed over before any meta.json is opened, so they are not counted either.
  EXPECT_EQ(s.corrupted, 0u);
  EXPECT_TRUE(fs::is_symlink(link1));
  EXPECT_TRUE(fs::is_symlink(link2));
  EXPECT_EQ(read_file(orphan_like / "precious.txt"), "keep");
  EXPECT_EQ(names_in(entry_like.path()), std::vector<std::string>{"meta.json"});
  EXPECT_TRUE(log.has("[history] foreign item in entries: " + link1.string()));
}

TEST_F(HistoryScan, NewerSchemaIsSkippedAndLeftUntouched) {
  LogCapture log;
  const std::string newer = R"({"schemaVersion": 3, "id": "0000000000000040", "future": true})";
  // The repeated key makes the strict parser refuse this text. The lenient parser still finds
  // version 5, so it counts as newer and not as damaged.
  const std::string newer_with_twice = R"({"schemaVersion": 5, "a": 1, "a": 2})";
  const fs::path d1 = put_dir(root_, "0000000000000040", newer);
  const fs::path d2 = put_dir(root_, "0000000000000041", newer_with_twice);
  const Scan s = scan();
  EXPECT_EQ(s.skipped_newer, 2u);
  EXPECT_EQ(s.corrupted, 0u);
  EXPECT_TRUE(s.entries.empty());
  // No meta.json.corrupted appears, because the scan returns before the backup step.
  EXPECT_EQ(names_in(d1), std::vector<std::string>{"meta.json"});
  EXPECT_EQ(read_file(d1 / "meta.json"), newer);
  EXPECT_EQ(names_in(d2), std::vector<std::string>{"meta.json"});
  EXPECT_TRUE(log.has("[history] entry 0000000000000040 has newer schema, skipped"));
}

TEST_F(HistoryScan, DamagedMetaIsCountedAndCopiedAsideOnce) {
  // A valid record whose id will not match the directory it is put in.
  HistoryEntry other_id = entry_with_id("00000000000000ff");
  nlohmann::ordered_json unknown_status = write_history_entry(entry_with_id("0000000000000052"));
  unknown_status["live"]["status"] = "paused";
  nlohmann::ordered_json fractional_schema = write_history_entry(entry_with_id("0000000000000054"));
  // A fraction is neither a supported version nor a newer one, although 2.5 is above 2.
  fractional_schema["schemaVersion"] = 2.5;
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text is valid UTF-8, so it is judged damaged and not unreadable, even the empty one. The
  // last case repeats schemaVersion: the strict parser refuses it, and the version 2 found by the
  // lenient parser is not newer.
  const std::vector<Case> cases = {
      {"0000000000000050", "{not json"},
      {"0000000000000051", ""},
      {"0000000000000052", unknown_status.dump()},
      {"0000000000000053", meta_text(other_id)},
      {"0000000000000054", fractional_schema.dump()},
      {"0000000000000055", R"({"schemaVersion": 2, "schemaVersion": 2})"},
  };
  for (const auto& c : cases) put_dir(root_, c.name, c.text);
  const Scan first = scan();
  EXPECT_EQ(first.corrupted, cases.size());
  EXPECT_TRUE(first.entries.empty());
  for (const auto& c : cases) {
    const fs::path dir = entries_dir(root_) / c.name;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"meta.json", "meta.json.corrupted"}))
        << c.name;
    EXPECT_EQ(read_file(dir / "meta.json.corrupted"), c.text) << c.name;
    // The backup is a copy, so the damaged record itself stays in place.
    EXPECT_EQ(read_file(dir / "meta.json"), c.text) << c.name;
  }
  // The second scan finds the existing meta.json.corrupted and makes no further copy, but it still
  // counts the entries as corrupted.
  const Scan second = scan();
  EXPECT_EQ(second.corrupted, cases.size());
  for (const auto& c : cases) {
    EXPECT_EQ(names_in(entries_dir(root_) / c.name).size(), 2u) << c.name;
  }
}

TEST_F(HistoryScan, UnreadableMetaIsCountedWithoutABackup) {
  LogCapture log;
  // The bytes ff fe are not valid UTF-8. The strict parser refuses the text, and the UTF-8 check
  // then makes it unreadable instead of damaged.
  const fs::path utf8 = put_dir(root_, "0000000000000060", "{\"appVersion\": \"\xff\xfe\"}");
  const fs::path as_dir = entries_dir(root_) / "0000000000000061";
  // A directory can be opened for reading, so it is the file type check after the open that
  // refuses this one.
  fs::create_directories(as_dir / "meta.json");
  TempDir elsewhere;
  write_file(elsewhere / "meta.json", "{}");
  const fs::path as_link = entries_dir(root_) / "0000000000000062";
  fs::create_directories(as_link);
  // The target holds valid JSON, so following the link would lead to a different verdict and a
  // backup copy.
  fs::create_symlink(elsewhere / "meta.json", as_link / "meta.json");
  const Scan s = scan();
  EXPECT_EQ(s.corrupted, 3u);
  // A backup needs text that was read and is valid UTF-8, and none of the three cases gets that
  // far.
  EXPECT_EQ(names_in(utf8), std::vector<std::string>{"meta.json"});
  EXPECT_EQ(names_in(as_dir), std::vector<std::string>{"meta.json"});
  EXPECT_EQ(names_in(as_link), std::vector<std::string>{"meta.json"});
  EXPECT_TRUE(log.has("[history] read " + (utf8 / "meta.json").string() + " failed: "));
  EXPECT_TRUE(log.has("[history] read " + (as_dir / "meta.json").string() + " failed: "));
}

TEST_F(HistoryScan, EntryWhoseAudioIsGoneIsListedAsMissing) {
  struct Case {
    const char* id;
    const char* audio;  // what stands at audio.wav
    bool missing;
  };
  TempDir elsewhere;
  write_file(elsewhere / "a.wav", "RIFF");
  // Only a regular file counts as present. The link is missing audio even though its target
  // exists, because read_audio would refuse it too.
  for (auto [id, audio, missing] :
       {Case{"0000000000000070", "file", false}, Case{"0000000000000071", "none", true},
        Case{"0000000000000072", "link", true}, Case{"0000000000000073", "dir", true}}) {
    HistoryEntry entry = entry_with_id(id);
    const fs::path dir = put_dir(root_, id, meta_text(entry));
    const std::string_view what = audio;
    if (what == "file") write_file(dir / "audio.wav", "RIFF");
    if (what == "link") fs::create_symlink(elsewhere / "a.wav", dir / "audio.wav");
    if (what == "dir") fs::create_directories(dir / "audio.wav");
  }
  // An entry that never had audio must come back without a reference, not with one marked missing.
  HistoryEntry without_audio = entry_with_id("0000000000000074");
  without_audio.audio.reset();
  put_dir(root_, "0000000000000074", meta_text(without_audio));
  const Scan s = scan();
  // Lost audio does not make an entry corrupted, so all five are returned.
  ASSERT_EQ(s.entries.size(), 5u);
  for (const auto& entry : s.entries) {
    if (entry.id.text() == "0000000000000074") {
      EXPECT_FALSE(entry.audio.has_value());
      continue;
    }
    ASSERT_TRUE(entry.audio.has_value()) << entry.id.text();
    EXPECT_EQ(entry.audio->missing, entry.id.text() != "0000000000000070") << entry.id.text();
  }
  // Only the returned copy carries the flag.
  EXPECT_THAT(read_file(entries_dir(root_) / "0000000000000071" / "meta.json"),
              HasSubstr("\"missing\": false"));
}

TEST_F(HistoryScan, ForeignItemsAreLoggedAndLeftInPlace) {
  LogCapture log;
  const fs::path entries = entries_dir(root_);
  fs::create_directories(entries / "notes");
  write_file(entries / ".DS_Store", "x");
  // Ids are accepted in lower case only, so this upper-case name is foreign.
  fs::create_directories(entries / "0123456789ABCDEF");
  // Sixteen bytes long like an id, but the last byte is not valid UTF-8.
  write_file(entries / std::string("000000000000008\xff"), "x");
  // The name is a valid id but the item is a regular file. It is skipped without a log line, which
  // is why five items stay and four are logged.
  write_file(entries / "0000000000000080", "an id-named file");
  const Scan s = scan();
  EXPECT_TRUE(s.entries.empty());
  EXPECT_EQ(s.corrupted, 0u);
  EXPECT_EQ(names_in(entries).size(), 5u);
  for (const char* name : {"notes", ".DS_Store", "0123456789ABCDEF"}) {
    EXPECT_TRUE(log.has("[history] foreign item in entries: " + (entries / name).string())) << name;
  }
  EXPECT_EQ(log.count("[history] foreign item in entries: "), 4u);
}

TEST_F(HistoryScan, TrashIsEmptiedAtStart) {
  // One trashed entry and one batch from a clear, the two forms the trash can hold.
  fs::create_directories(trash_dir(root_) / "0000000000000090");
  write_file(trash_dir(root_) / "0000000000000090" / "meta.json", "{}");
  fs::create_directories(trash_dir(root_) / "entries-1718000000000" / "0000000000000091");
  scan();
  EXPECT_TRUE(names_in(trash_dir(root_)).empty());
}

TEST_F(HistoryScan, FailsOnlyWhenEntriesCannotBeMadeOrListed) {
  fs::create_directories(root_);
  write_file(entries_dir(root_), "a file in the way");
  EXPECT_EQ(recover_and_scan(root_), std::unexpected("create " + entries_dir(root_).string() +
                                                     ": Not a directory (os error 20)"));

  TempDir other;
  // The tests run as root, which permission bits do not stop, so the hook refuses the listing. It
  // matches the path of entries alone, and making that directory still succeeds.
  HookGuard hook([&](detail::FileOp op, const fs::path& path) -> std::optional<std::error_code> {
    if (op == detail::FileOp::Read && path == entries_dir(other.path())) {
      return std::make_error_code(std::errc::permission_denied);
    }
    return std::nullopt;
  });
  EXPECT_EQ(recover_and_scan(other.path()),
            std::unexpected("read " + entries_dir(other.path()).string() +
                            ": Permission denied (os error 13)"));
}

TEST_F(HistoryScan, OrphanThatCannotBeRemovedIsLogged) {
  LogCapture log;
  const fs::path dir = entries_dir(root_) / "00000000000000a0";
  fs::create_directories(dir);
  HookGuard hook([&](detail::FileOp op, const fs::path& path) -> std::optional<std::error_code> {
    if (op == detail::FileOp::Remove && path == dir)
      return std::make_error_code(std::errc::io_error);
    return std::nullopt;
  });
  const Scan s = scan();
  EXPECT_TRUE(fs::exists(dir));
  // The orphan stays on disk but is still not counted, so a failed removal shows in the log alone.
  EXPECT_EQ(s.corrupted, 0u);
  EXPECT_TRUE(log.has("[history] remove orphan " + dir.string() + " failed: "));
}

TEST(HistoryRemoveTree, RemovesATreeAndALinkAsItself) {
  TempDir dir;
  TempDir elsewhere;
  write_file(elsewhere / "keep", "k");
  fs::create_directories(dir / "t" / "a" / "b");
  write_file(dir / "t" / "a" / "b" / "f", "f");
  fs::create_directory_symlink(elsewhere.path(), dir / "t" / "a" / "link");
  // An empty error code converts to false, so EXPECT_FALSE here means that the removal succeeded.
  EXPECT_FALSE(detail::remove_tree(dir / "t"));
  EXPECT_FALSE(fs::exists(dir / "t"));
  fs::create_directory_symlink(elsewhere.path(), dir / "top");
  EXPECT_FALSE(detail::remove_tree(dir / "top"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top")));
  EXPECT_EQ(read_file(elsewhere / "keep"), "k");
  // Something already gone counts as removed, so a removal can be repeated without an error.
  EXPECT_FALSE(detail::remove_tree(dir / "never-there"));
}

}  // namespace store_test
}  // namespace parlix::history::store
