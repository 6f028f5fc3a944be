// The install swap over real folders and files, and the speech model's download and install
// with the real speech worker, against the loopback object-storage peer.
#include "download/install.hpp"

#include <sys/types.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/models.hpp"
#include "download/artifact.hpp"
#include "download/receipts.hpp"
#include "download/registry.hpp"
#include "download/seams.hpp"
#include "download/testing/fixture.hpp"
#include "parlix_test_paths.hpp"
#include "supervisor/supervisor.hpp"
#include "support/log_capture.hpp"
#include "support/object_storage_peer.hpp"
#include "support/temp_dir.hpp"

namespace parlix::download {
namespace install_test {

namespace fs = std::filesystem;
using parlix::testing::ObjectFault;
using parlix::testing::read_file;
using parlix::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The text errno 16 gets when it is rendered as an I/O error. The cases below compare whole
// messages, so the wording has to match that rendering to the letter.
const std::string kBusy = "Device or resource busy (os error 16)";

// Target and backup sit side by side in one temporary folder, so each step of the swap is a plain
// rename within a single file system.
class InstallSwap : public ::testing::Test {
 protected:
  // A model folder holding `content` in "model.gguf".
  fs::path model_dir(const std::string& name, const std::string& content) {
    fs::create_directories(tmp_ / name);
    write_file(tmp_ / name / "model.gguf", content);
    return tmp_ / name;
  }
  // Has to stay declared before the two paths: members are initialised in declaration order, and
  // both initialisers read it.
  parlix::testing::TempDir tmp_;
  fs::path target_ = tmp_ / "m";
  fs::path backup_ = tmp_ / ".m.1.backup";
};

// With nothing under the target name there is nothing to move aside, so staging goes straight to
// the target. The empty list lets each rename through; the guard is here for its count.
TEST_F(InstallSwap, AFirstInstallIsOneRenameAndMakesNoBackup) {
  const testing::FailingRenames renames({});
  const auto staged = model_dir(".m.1.staging", "new");
  // The result is an expected<bool>: `false` means a swap that replaced nothing, and an error
  // would not compare equal to it.
  EXPECT_EQ(install_staged_path(staged, target_, backup_, remove_directory_tree), false);
  EXPECT_EQ(renames.count(), 1);
  EXPECT_EQ(read_file(target_ / "model.gguf"), "new");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(backup_));
}

// The old folder passes through the backup name: target to backup, staging to target, then the
// given remover deletes the backup. `true` says that something was replaced.
TEST_F(InstallSwap, AReplacementLeavesTheNewFilesAndNoBackup) {
  model_dir("m", "old");
  const auto staged = model_dir(".m.1.staging", "new");
  EXPECT_EQ(install_staged_path(staged, target_, backup_, remove_directory_tree), true);
  EXPECT_EQ(read_file(target_ / "model.gguf"), "new");
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_FALSE(fs::exists(staged));
}

// Failures are injected by position. With a model installed, rename 1 moves the target to the
// backup, 2 moves staging to the target and 3 is the rollback from backup to target. On a first
// install rename 1 is already staging to target.
TEST_F(InstallSwap, EveryFailedRenameLeavesAWholeInstallationUnderTheTargetName) {
  struct Case {
    const char* name;
    bool installed;
    std::vector<int> failing;
    std::string error;
    // What the target holds afterwards; empty: nothing.
    std::string target;
  };
  // Failing {2} leaves rename 3 to put "old" back, so the target holds it again. Failing {2, 3}
  // stops the rollback as well: the target name stays empty and both errors are joined in one
  // message.
  const Case cases[] = {
      {"first install", false, {1}, "Не удалось установить проверенную модель: " + kBusy, ""},
      {"moving the old one aside",
       true,
       {1},
       "Не удалось подготовить обновление модели: " + kBusy,
       "old"},
      {"the final rename", true, {2}, "Не удалось установить обновление модели: " + kBusy, "old"},
      {"the final rename and the rollback",
       true,
       {2, 3},
       "Не удалось установить обновление модели: " + kBusy + "; rollback failed: " + kBusy,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared at the start of a pass, not at its end, so the backup of the last case is still
    // there for the check after the loop. The case with the failed rollback therefore has to stay
    // last.
    fs::remove_all(target_);
    fs::remove_all(backup_);
    if (c.installed) model_dir("m", "old");
    const auto staged = model_dir(".m.1.staging", "new");
    // Made anew in each pass and after the folders are set up, so the numbers in `failing` count
    // from the first rename of this swap.
    const testing::FailingRenames renames(c.failing);
    EXPECT_EQ(install_staged_path(staged, target_, backup_, remove_directory_tree),
              std::unexpected(c.error));
    if (c.target.empty()) {
      EXPECT_FALSE(fs::exists(target_));
    } else {
      EXPECT_EQ(read_file(target_ / "model.gguf"), c.target);
    }
    // A failed swap leaves the staged files where they were; removing them is the caller's part,
    // done here before the next case.
    EXPECT_EQ(read_file(staged / "model.gguf"), "new");
    fs::remove_all(staged);
  }
  // Only when the rollback failed does the old one wait under the backup name (the start-up
  // recovery puts it back).
  EXPECT_EQ(read_file(backup_ / "model.gguf"), "old");
}

// The order decides what survives a power loss: the contents first, then the folder that lists
// them, then the renames, and last the parent folder that holds the new names. With the rename
// first, the model's name could point at data that never reached the disk.
TEST_F(InstallSwap, TheStagedModelIsOnDiskBeforeItsRenameAndTheRenamesAfterTheLast) {
  struct Case {
    const char* name;
    bool folder;
    bool installed;
    std::vector<std::string> calls;
  };
  // Paths are relative to the temporary folder, which itself shows as ".". The third case adds one
  // line to the second, the move of the old folder; the single sync at the end covers both
  // renames.
  const Case cases[] = {
      {"a file", false, false, {"sync .m.1.staging", "rename .m.1.staging -> m", "sync ."}},
      {"a folder",
       true,
       false,
       {"sync .m.1.staging/.parlix.sha256", "sync .m.1.staging/model.gguf", "sync .m.1.staging",
        "rename .m.1.staging -> m", "sync ."}},
      {"a folder replacing another",
       true,
       true,
       {"sync .m.1.staging/.parlix.sha256", "sync .m.1.staging/model.gguf", "sync .m.1.staging",
        "rename m -> .m.1.backup", "rename .m.1.staging -> m", "sync ."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The former case's staged path has become the target by now, so this clears everything it
    // left, be it a file or a folder.
    fs::remove_all(target_);
    fs::path staged = tmp_ / ".m.1.staging";
    if (c.folder) {
      if (c.installed) model_dir("m", "old");
      model_dir(".m.1.staging", "new");
      write_file(staged / kSttReceiptName, std::string(64, 'a'));
    } else {
      write_file(staged, "new");
    }
    const testing::DiskCalls disk(tmp_.path());
    // The remover has to fit the kind of model: a whole tree for a folder, a single file
    // otherwise.
    EXPECT_EQ(install_staged_path(staged, target_, backup_,
                                  c.folder ? remove_directory_tree : remove_file),
              c.installed);
    EXPECT_EQ(disk.calls(), c.calls);
  }
}

TEST_F(InstallSwap, AStagedModelThatCannotBeFlushedIsNeitherInstalledNorLost) {
  model_dir("m", "old");
  const auto staged = model_dir(".m.1.staging", "new");
  // The second argument names the one path whose flush fails. The failed flush is recorded too and
  // is the last call: no rename follows, so the old model has not moved at all.
  const testing::DiskCalls disk(tmp_.path(), staged / "model.gguf");
  EXPECT_EQ(install_staged_path(staged, target_, backup_, remove_directory_tree),
            std::unexpected("Не удалось установить проверенную модель: No space left on device "
                            "(os error 28)"));
  EXPECT_EQ(disk.calls(), std::vector<std::string>{"sync .m.1.staging/model.gguf"});
  EXPECT_EQ(read_file(target_ / "model.gguf"), "old");
  EXPECT_EQ(read_file(staged / "model.gguf"), "new");
}

TEST_F(InstallSwap, ABackupThatCannotBeRemovedIsOnlyAWarning) {
  parlix::testing::LogCapture logs("parlix_lib::download");
  model_dir("m", "old");
  const auto staged = model_dir(".m.1.staging", "new");
  // Fails for whatever path it is given. By the time the swap calls it the new model already has
  // its name, so the answer is still `true` and the error goes to the log.
  const auto stuck = [](const fs::path&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  EXPECT_EQ(install_staged_path(staged, target_, backup_, stuck), true);
  EXPECT_EQ(read_file(target_ / "model.gguf"), "new");
  EXPECT_THAT(logs.warnings(), ElementsAre("failed to remove replaced model backup: Permission "
                                           "denied (os error 13)"));
}

TEST(SttInstallNames, StagingAndBackupCarryTheIdAndTheNextNumber) {
  const auto paths = stt_install_paths("/data", "parakeet-ru");
  // Building the paths took one number and this call takes the following one, so one less is the
  // number in the paths: if they got 7, this returns 8 and n is 7. That holds only while nothing
  // else draws a number in between.
  const auto n = std::to_string(next_artifact_number() - 1);
  EXPECT_EQ(paths.staging, fs::path("/data/stt/.parakeet-ru." + n + ".staging"));
  EXPECT_EQ(paths.backup, fs::path("/data/stt/.parakeet-ru." + n + ".backup"));
  EXPECT_EQ(paths.final, fs::path("/data/stt/parakeet-ru"));
}

TEST(SttReceipts, AReceiptIsSixtyFourHexDigitsOnceTrimmedInEitherCase) {
  parlix::testing::TempDir tmp;
  const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = digits;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can have.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string content;
    std::optional<std::string> digest;
  };
  // White space is trimmed at both ends before the length is checked, and the case of the digits
  // is kept, not folded. The refused ones have 63 digits, 65 digits, 64 characters with a "g"
  // among them, and none.
  const Case cases[] = {
      {digits, digits},
      {digits + "\n", digits},
      {" \t" + upper + "\r\n", upper},
      {digits.substr(1), std::nullopt},
      {digits + "0", std::nullopt},
      {digits.substr(1) + "g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(tmp / "r", c.content);
    EXPECT_EQ(read_model_receipt(tmp / "r"), c.digest) << c.content;
  }
  // A missing file reads the same as a malformed receipt: no digest, no separate error.
  EXPECT_EQ(read_model_receipt(tmp / "absent"), std::nullopt);
}

// The speech model's download into "<data>/stt" with a real worker as the supervisor's.
class SttModelDownload : public testing::DownloadApp {
 protected:
  // The catalog entry carries the digest of the very bytes the peer serves, so the download
  // verifies unless a test stamps another entry. The size, 2,097,169 bytes, is just past 2 MiB,
  // which leaves room to stall a transfer midway.
  SttModelDownload() {
    supervisor::SupervisorOptions options;
    options.worker_executable = PARLIX_VOICE_WORKER_BIN;
    state_.supervisor = supervisor::VoiceWorkerSupervisor::create(options);
    bytes_ = publish("parakeet.gguf", 2 * 1024 * 1024 + 17, 11);
    stamp_stt({entry<SttModel>("parakeet", "parakeet.gguf", testing::sha256_hex(bytes_))});
  }
  // Ends the worker process a test may have started, so that it does not outlive the fixture.
  ~SttModelDownload() override { state_.supervisor->kill_process(); }

  fs::path stt() const { return data() / "stt"; }
  // Starts the worker when none is running, otherwise gives the pid of the present one; 0 stands
  // for no pid.
  pid_t running_worker() {
    EXPECT_TRUE(state_.supervisor->ensure_running().has_value());
    return state_.supervisor->worker_pid().value_or(0);
  }
  // The receipt is well formed but is not the digest of the published file, so a test can tell
  // whether the old or the new one is on the disk.
  void install_old() {
    fs::create_directories(stt() / "parakeet");
    write_file(stt() / "parakeet" / "model.gguf", "old weights");
    write_file(stt() / "parakeet" / kSttReceiptName, std::string(64, 'e'));
  }

  std::string bytes_;
};

TEST_F(SttModelDownload, AFirstInstallIsOneRenameAndLeavesTheWorkerRunning) {
  const testing::FailingRenames renames({});
  const pid_t worker = running_worker();
  const auto installed = download_stt_model(app_, "parakeet");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, (stt() / "parakeet").string());
  // Model and receipt are both put into the staging folder, so one rename brings them in together.
  EXPECT_EQ(renames.count(), 1);
  EXPECT_THAT(listing(stt()), ElementsAre("parakeet"));
  EXPECT_THAT(listing(stt() / "parakeet"), ElementsAre(".parlix.sha256", "model.gguf"));
  EXPECT_EQ(read_file(stt() / "parakeet" / "model.gguf"), bytes_);
  // The whole file content, no line end.
  EXPECT_EQ(read_file(stt() / "parakeet" / ".parlix.sha256"), testing::sha256_hex(bytes_));
  // The same pid as before: nothing was replaced, so the worker was not reset.
  EXPECT_EQ(state_.supervisor->worker_pid(), worker);
  const auto listed = commands::models::downloaded_stt_models_in(stt());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].installedSha256, testing::sha256_hex(bytes_));
  // Progress went out as a speech model's, and nothing is left registered.
  const auto progress = events("download-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().at("kind"), "stt");
  EXPECT_EQ(progress.front().at("model_id"), "parakeet");
  EXPECT_EQ(progress.back().at("phase"), "verifying");
  EXPECT_THAT(*active_downloads(state_), IsEmpty());
}

TEST_F(SttModelDownload, AReplacementInstallsTheNewFilesAndTheWorkerStartsAgainOnItsNextUse) {
  parlix::testing::LogCapture logs("parlix_lib::download", logging::Level::Info);
  install_old();
  const pid_t before = running_worker();
  ASSERT_TRUE(download_stt_model(app_, "parakeet").has_value());
  EXPECT_THAT(listing(stt()), ElementsAre("parakeet"));
  EXPECT_EQ(read_file(stt() / "parakeet" / "model.gguf"), bytes_);
  EXPECT_EQ(read_file(stt() / "parakeet" / ".parlix.sha256"), testing::sha256_hex(bytes_));
  // The reset only stops the old worker. A new one appears when `running_worker` asks for it
  // below, hence the different pid.
  EXPECT_EQ(state_.supervisor->worker_pid(), std::nullopt);
  const pid_t after = running_worker();
  EXPECT_NE(after, 0);
  EXPECT_NE(after, before);
  EXPECT_THAT(logs.messages(), ::testing::Contains("model replaced; voice-worker reset"));
  EXPECT_THAT(logs.messages(),
              ::testing::Contains("Model ready: \"" + (stt() / "parakeet").string() + "\""));
}

TEST_F(SttModelDownload, TheDownloadedModelAndItsReceiptAreOnDiskBeforeTheSwap) {
  install_old();
  const testing::DiskCalls disk(stt());
  ASSERT_TRUE(download_stt_model(app_, "parakeet").has_value());
  const auto calls = disk.calls();
  // Has to be an ASSERT: the lines below index into the list.
  ASSERT_EQ(calls.size(), 6u) << ::testing::PrintToString(calls);
  // The number in the names is not known beforehand, so both names are cut out of the recorded
  // calls: the third is "sync " and the staging folder, the fourth ends in the backup's name. The
  // whole list is then rebuilt from them and compared.
  const std::string staging = calls[2].substr(std::string("sync ").size());
  EXPECT_THAT(staging, StartsWith(".parakeet."));
  const std::string backup = calls[3].substr(std::string("rename parakeet -> ").size());
  EXPECT_THAT(backup, ::testing::EndsWith(".backup"));
  EXPECT_EQ(calls, (std::vector<std::string>{"sync " + staging + "/.parlix.sha256",
                                             "sync " + staging + "/model.gguf", "sync " + staging,
                                             "rename parakeet -> " + backup,
                                             "rename " + staging + " -> parakeet", "sync ."}));
  EXPECT_EQ(read_file(stt() / "parakeet" / "model.gguf"), bytes_);
}

TEST_F(SttModelDownload, AFailedFinalRenamePutsTheOldInstallationBack) {
  install_old();
  // Rename 2 is staging to target; rename 3, the rollback, goes through and brings model and
  // receipt back together.
  const testing::FailingRenames renames({2});
  const auto installed = download_stt_model(app_, "parakeet");
  EXPECT_EQ(installed, std::unexpected("Не удалось установить обновление модели: " + kBusy));
  EXPECT_THAT(listing(stt()), ElementsAre("parakeet"));
  EXPECT_EQ(read_file(stt() / "parakeet" / "model.gguf"), "old weights");
  EXPECT_EQ(read_file(stt() / "parakeet" / ".parlix.sha256"), std::string(64, 'e'));
}

TEST_F(SttModelDownload, AnEntryWithoutDigestIsDownloadedThenRefusedAndTouchesNothing) {
  install_old();
  // Replaces the catalog of the constructor with the same model minus its digest.
  stamp_stt({entry<SttModel>("parakeet", "parakeet.gguf", std::nullopt)});
  const auto installed = download_stt_model(app_, "parakeet");
  ASSERT_FALSE(installed.has_value());
  EXPECT_THAT(installed.error(), HasSubstr("\"code\":\"download.digest_missing\""));
  // Just the old folder is listed, so the refused download's staging folder is gone as well.
  EXPECT_THAT(listing(stt()), ElementsAre("parakeet"));
  EXPECT_EQ(read_file(stt() / "parakeet" / "model.gguf"), "old weights");
}

TEST_F(SttModelDownload, AnUnknownIdCreatesNoFolder) {
  EXPECT_EQ(download_stt_model(app_, "whisper"),
            std::unexpected(std::string("Unknown model: whisper")));
  // The id is looked up before any folder is made or any request is sent.
  EXPECT_FALSE(fs::exists(stt()));
  EXPECT_THAT(peer_.requests(), IsEmpty());
}

TEST_F(SttModelDownload, ACancelWhileTheCatalogIsFetchedEndsTheDownload) {
  // A stale catalog: the download asks the host for the published one, which holds it.
  **state_.stt_manifest_cache.lock() = {};
  peer_.script({ObjectFault().stalling()});
  auto running =
      std::async(std::launch::async, [&] { return download_stt_model(app_, "parakeet"); });
  // Once the peer has the request, the download is known to be inside the catalog fetch, so the
  // cancel cannot come too early.
  ASSERT_TRUE(peer_.wait_for_requests(1, std::chrono::seconds(30)));
  EXPECT_THAT(peer_.requests()[0].path, HasSubstr("/parlix-models/catalog/"));
  ASSERT_TRUE(cancel_download_operation(state_, "parakeet").has_value());
  EXPECT_EQ(running.get(), std::unexpected(std::string("download.cancelled: Download cancelled")));
  EXPECT_FALSE(fs::exists(stt()));
}

TEST_F(SttModelDownload, ACancelDuringTheTransferLeavesNoStagingFolder) {
  install_old();
  // Stops after 1 MiB of a file of a little over 2 MiB, so the transfer cannot finish before the
  // cancel.
  peer_.script({ObjectFault().stalling_after(1024 * 1024)});
  auto running =
      std::async(std::launch::async, [&] { return download_stt_model(app_, "parakeet"); });
  ASSERT_TRUE(peer_.wait_for_requests(1, std::chrono::seconds(30)));
  ASSERT_TRUE(cancel_download_operation(state_, "parakeet").has_value());
  const auto installed = running.get();
  ASSERT_FALSE(installed.has_value());
  EXPECT_THAT(installed.error(), HasSubstr("download.cancelled"));
  EXPECT_THAT(listing(stt()), ElementsAre("parakeet"));
  EXPECT_EQ(read_file(stt() / "parakeet" / "model.gguf"), "old weights");
}

}  // namespace install_test
}  // namespace parlix::download
