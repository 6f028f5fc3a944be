// The language-model download command against the loopback object-storage peer: install,
// replacement, cancellation, the completion event, and receipts that always match the file.
#include "download/llm_download.hpp"

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "commands/models.hpp"
#include "commands/testing/recording_call.hpp"
#include "download/receipts.hpp"
#include "download/registry.hpp"
#include "download/seams.hpp"
#include "download/testing/fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/object_storage_peer.hpp"
#include "support/temp_dir.hpp"

namespace parlix::download {
namespace llm_download_test {

namespace fs = std::filesystem;
using parlix::testing::ObjectFault;
using parlix::testing::read_file;
using parlix::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sixty-four hex digits, so it is accepted as a receipt, yet it differs from the digest of the
// published file.
const std::string kOldDigest(64, 'e');

class LlmModelDownload : public testing::DownloadApp {
 protected:
  // The entry carries the digest of the bytes the peer serves, so a plain download verifies. The
  // file has 2,097,157 bytes, five more than 2 MiB, which the size-limit test relies on.
  LlmModelDownload() {
    bytes_ = publish("qwen.gguf", 2 * 1024 * 1024 + 5, 21);
    stamp_llm({entry<LlmModel>("qwen", "qwen.gguf", testing::sha256_hex(bytes_))});
  }
  // The hooks are global, not part of the fixture; left set, they would act on whichever test runs
  // next in the process.
  ~LlmModelDownload() override {
    seams::set_write_file(nullptr);
    seams::set_digest_task_hook(nullptr);
  }

  fs::path llm() const { return data() / "llm"; }
  void install_old() {
    fs::create_directories(llm());
    write_file(llm() / "qwen.gguf", "old weights");
    write_file(llm() / "qwen.sha256", kOldDigest);
  }
  // The completion events, as compact JSON in their key order.
  std::vector<json::Value> completions() const { return events("download-completed"); }
  commands::models::DownloadedLlmModel listed() const {
    const auto list = commands::models::downloaded_llm_models_in(llm());
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? commands::models::DownloadedLlmModel{} : list[0];
  }

  std::string bytes_;
};

TEST_F(LlmModelDownload, AnInstallWritesTheFileItsReceiptAndACompletionEvent) {
  const auto installed = download_llm_model_cmd(app_, "qwen");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, (llm() / "qwen.gguf").string());
  EXPECT_THAT(listing(llm()), ElementsAre("qwen.gguf", "qwen.sha256"));
  EXPECT_EQ(read_file(llm() / "qwen.gguf"), bytes_);
  EXPECT_EQ(read_file(llm() / "qwen.sha256"), testing::sha256_hex(bytes_));
  // Whole events are compared, so a second event or an extra field fails the test; on success the
  // error is present as null.
  EXPECT_THAT(completions(),
              ElementsAre(json::Value{
                  {"kind", "llm"}, {"modelId", "qwen"}, {"success", true}, {"error", nullptr}}));
  const auto progress = events("download-progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) {
    EXPECT_EQ(p.at("kind"), "llm");
    EXPECT_EQ(p.at("model_id"), "qwen");
  }
  // The registration is gone when the command returns.
  EXPECT_THAT(*active_downloads(state_), IsEmpty());
}

TEST_F(LlmModelDownload, AReplacementSaysSoAndLeavesNoBackup) {
  parlix::testing::LogCapture logs("parlix_lib::download", logging::Level::Info);
  install_old();
  ASSERT_TRUE(download_llm_model_cmd(app_, "qwen").has_value());
  // Neither the part file nor the backup is left, and the old receipt has given way to the new
  // one.
  EXPECT_THAT(listing(llm()), ElementsAre("qwen.gguf", "qwen.sha256"));
  EXPECT_EQ(read_file(llm() / "qwen.gguf"), bytes_);
  EXPECT_EQ(listed().installedSha256, testing::sha256_hex(bytes_));
  EXPECT_THAT(logs.messages(),
              ::testing::Contains("LLM model ready: qwen (" + std::to_string(bytes_.size()) +
                                  " bytes, replaced=true)"));
}

// Six calls: flush the part file, move the old model aside, move the new one in, flush the folder,
// then flush the receipt and the folder again. A receipt on the disk before the swap could vouch
// for a file that is not there yet.
TEST_F(LlmModelDownload, TheFileIsOnDiskBeforeItTakesTheModelsNameAndItsReceiptAfter) {
  install_old();
  const testing::DiskCalls disk(llm());
  ASSERT_TRUE(download_llm_model_cmd(app_, "qwen").has_value());
  const auto calls = disk.calls();
  ASSERT_EQ(calls.size(), 6u) << ::testing::PrintToString(calls);
  // The names carry a number not known beforehand, so they are cut out of the first two calls and
  // the whole list is rebuilt from them.
  const std::string part = calls[0].substr(std::string("sync ").size());
  EXPECT_THAT(part, ::testing::MatchesRegex("\\.qwen\\.[0-9]+\\.gguf\\.part"));
  const std::string backup = calls[1].substr(std::string("rename qwen.gguf -> ").size());
  EXPECT_EQ(calls, (std::vector<std::string>{"sync " + part, "rename qwen.gguf -> " + backup,
                                             "rename " + part + " -> qwen.gguf", "sync .",
                                             "sync qwen.sha256", "sync ."}));
  EXPECT_EQ(read_file(llm() / "qwen.gguf"), bytes_);
}

TEST_F(LlmModelDownload, AReceiptThatCannotReachTheDiskIsNotLeftBehind) {
  install_old();
  // Lets each flush but the receipt's go through. The receipt has been written by then, so its
  // absence below shows that it was removed again; the old one does not come back either, as it
  // belongs to the replaced file.
  const testing::DiskCalls disk(llm(), llm() / "qwen.sha256");
  const auto installed = download_llm_model_cmd(app_, "qwen");
  EXPECT_EQ(installed, std::unexpected(std::string(
                           "Не удалось записать receipt модели: No space left on device (os error "
                           "28)")));
  EXPECT_THAT(listing(llm()), ElementsAre("qwen.gguf"));
  EXPECT_EQ(read_file(llm() / "qwen.gguf"), bytes_);
}

TEST_F(LlmModelDownload, ACancelByItsKeyLeavesNoPartFileAndStillReportsCompletion) {
  install_old();
  // Stops after 512 KiB of a file of over 2 MiB, so the download is still running when the cancels
  // arrive.
  peer_.script({ObjectFault().stalling_after(512 * 1024)});
  auto running =
      std::async(std::launch::async, [&] { return download_llm_model_cmd(app_, "qwen"); });
  ASSERT_TRUE(peer_.wait_for_requests(1, std::chrono::seconds(30)));
  // The speech key of the same id is another download.
  ASSERT_TRUE(cancel_download_operation(state_, "qwen").has_value());
  // This is the key the download was registered under. The call before it succeeded without a
  // match: cancelling an unknown key is no error.
  ASSERT_TRUE(cancel_download_operation(state_, "llm:qwen").has_value());
  const auto installed = running.get();
  ASSERT_FALSE(installed.has_value());
  EXPECT_THAT(installed.error(), HasSubstr("download.cancelled"));
  EXPECT_THAT(listing(llm()), ElementsAre("qwen.gguf", "qwen.sha256"));
  // The cancel came before the swap, so the old model and its receipt were not touched.
  EXPECT_EQ(read_file(llm() / "qwen.gguf"), "old weights");
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(completions()[0].at("success"), false);
  EXPECT_EQ(completions()[0].at("error"), installed.error());
}

TEST_F(LlmModelDownload, AnUnknownIdEndsAtOnceWithItsEvent) {
  const auto installed = download_llm_model_cmd(app_, "mistral");
  EXPECT_EQ(installed, std::unexpected(std::string("Unknown model: mistral")));
  // A download that never started still sends its completion event, with the error text the caller
  // gets.
  EXPECT_THAT(completions(), ElementsAre(json::Value{{"kind", "llm"},
                                                     {"modelId", "mistral"},
                                                     {"success", false},
                                                     {"error", "Unknown model: mistral"}}));
  EXPECT_THAT(peer_.requests(), IsEmpty());
}

TEST_F(LlmModelDownload, AMissingDigestRefusesTheFileAndKeepsTheInstalledOne) {
  install_old();
  // Replaces the constructor's catalog with the same model minus its digest; without one the file
  // cannot be verified.
  stamp_llm({entry<LlmModel>("qwen", "qwen.gguf", std::nullopt)});
  const auto installed = download_llm_model_cmd(app_, "qwen");
  ASSERT_FALSE(installed.has_value());
  EXPECT_THAT(installed.error(), HasSubstr("download.digest_missing"));
  EXPECT_THAT(listing(llm()), ElementsAre("qwen.gguf", "qwen.sha256"));
  EXPECT_EQ(read_file(llm() / "qwen.gguf"), "old weights");
  // The old receipt is taken away only after a download has been verified, so a refusal leaves it
  // as it was.
  EXPECT_EQ(read_file(llm() / "qwen.sha256"), kOldDigest);
}

TEST_F(LlmModelDownload, AFileLargerThanTheCatalogSaysIsCutOffAndTheInstalledOneStays) {
  install_old();
  auto small = entry<LlmModel>("qwen", "qwen.gguf", testing::sha256_hex(bytes_));
  small.size_mb = 1.0;  // 2 MiB at most with the room a rounded size gets; the file is larger
  stamp_llm({small});
  const auto installed = download_llm_model_cmd(app_, "qwen");
  ASSERT_FALSE(installed.has_value());
  // The published file is five bytes over the limit of 2,097,152, so the limit is held to the
  // byte, and the digest, though right, does not help.
  EXPECT_THAT(installed.error(), HasSubstr("Download exceeded expected size"));
  EXPECT_THAT(listing(llm()), ElementsAre("qwen.gguf", "qwen.sha256"));
  EXPECT_EQ(read_file(llm() / "qwen.gguf"), "old weights");
  EXPECT_EQ(read_file(llm() / "qwen.sha256"), kOldDigest);
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(completions()[0].at("success"), false);
}

TEST_F(LlmModelDownload, AFailedSwapKeepsTheOldFileWithItsOwnReceipt) {
  install_old();
  // Rename 1 moves the old model aside, 2 should bring the new one in and fails, 3 puts the old
  // one back.
  const testing::FailingRenames renames({2});
  const auto installed = download_llm_model_cmd(app_, "qwen");
  EXPECT_EQ(installed, std::unexpected(std::string(
                           "Не удалось установить обновление модели: Device or resource busy (os "
                           "error 16)")));
  EXPECT_THAT(listing(llm()), ElementsAre("qwen.gguf", "qwen.sha256"));
  EXPECT_EQ(read_file(llm() / "qwen.gguf"), "old weights");
  // The old receipt was removed before the swap, so finding its digest here shows that it was
  // written again after the rollback.
  EXPECT_EQ(listed().installedSha256, kOldDigest);
}

TEST_F(LlmModelDownload, AReceiptThatCannotBeWrittenLeavesTheNewFileWithoutAnyReceipt) {
  install_old();
  // Set only after the old installation is in place. It fails the receipt's write, which comes
  // after the swap, so the new model is already installed and stays.
  seams::set_write_file([](const fs::path&, std::string_view) {
    return std::make_error_code(std::errc::no_space_on_device);
  });
  const auto installed = download_llm_model_cmd(app_, "qwen");
  EXPECT_EQ(installed, std::unexpected(std::string(
                           "Не удалось записать receipt модели: No space left on device (os error "
                           "28)")));
  EXPECT_THAT(listing(llm()), ElementsAre("qwen.gguf"));
  EXPECT_EQ(read_file(llm() / "qwen.gguf"), bytes_);
  // The model is still listed, just without a digest; the old digest beside the new file would be
  // a false one.
  EXPECT_EQ(listed().installedSha256, std::nullopt);
}

TEST_F(LlmModelDownload, AnOldReceiptThatCannotBeRemovedStopsBeforeTheSwap) {
  fs::create_directories(llm());
  write_file(llm() / "qwen.gguf", "old weights");
  // A folder in the receipt's place, not empty: it cannot be removed as a file.
  fs::create_directories(llm() / "qwen.sha256");
  write_file(llm() / "qwen.sha256" / "inside", "");
  const auto installed = download_llm_model_cmd(app_, "qwen");
  ASSERT_FALSE(installed.has_value());
  // Only the start is compared, as the rest is the system's own text for the failed removal.
  EXPECT_THAT(installed.error(), ::testing::StartsWith("Не удалось записать receipt модели: "));
  // The part file is gone too: it was complete and verified, but without the removal the swap is
  // not begun.
  EXPECT_THAT(listing(llm()), ElementsAre("qwen.gguf", "qwen.sha256"));
  EXPECT_EQ(read_file(llm() / "qwen.gguf"), "old weights");
}

TEST_F(LlmModelDownload, AFailedDigestTaskLeavesNoPartFile) {
  // The exception is thrown inside the digest task, when the file has been transferred, and comes
  // out as an ordinary error text instead of ending the process.
  seams::set_digest_task_hook([] { throw std::runtime_error("pool gone"); });
  const auto installed = download_llm_model_cmd(app_, "qwen");
  EXPECT_EQ(installed, std::unexpected(std::string("Blocking digest task failed: pool gone")));
  EXPECT_THAT(listing(llm()), IsEmpty());
}

// Both use the same key, and registering the second cancels the first. Their part files have
// different numbers, so the cleanup of the first cannot take away the file of the second.
TEST_F(LlmModelDownload, ASecondDownloadOfTheSameModelSupersedesTheFirst) {
  // One fault is scripted and the first request uses it up; the second download is served
  // normally.
  peer_.script({ObjectFault().stalling_after(256 * 1024)});
  auto first = std::async(std::launch::async, [&] { return download_llm_model_cmd(app_, "qwen"); });
  ASSERT_TRUE(peer_.wait_for_requests(1, std::chrono::seconds(30)));
  const auto second = download_llm_model_cmd(app_, "qwen");
  ASSERT_TRUE(second.has_value()) << second.error();
  const auto superseded = first.get();
  ASSERT_FALSE(superseded.has_value());
  EXPECT_THAT(superseded.error(), HasSubstr("download.cancelled"));
  // No part file of either download remains, and the model comes from the second.
  EXPECT_THAT(listing(llm()), ElementsAre("qwen.gguf", "qwen.sha256"));
  EXPECT_EQ(read_file(llm() / "qwen.gguf"), bytes_);
  EXPECT_THAT(*active_downloads(state_), IsEmpty());
}

TEST_F(LlmModelDownload, TheCommandsListAndCancelRunningDownloadsAndAQuitEndsThem) {
  commands::CommandTable table;
  register_commands(table);
  runtime::Runtime runtime(runtime::RuntimeOptions{
      .workers = 2, .max_blocking_threads = 8, .blocking_idle_timeout = std::chrono::seconds(10)});
  // Takes over the table, so the commands have to be registered before this line.
  const commands::Dispatcher dispatcher(std::move(table), runtime, &state_);
  // Sends a command the way the dispatcher gets it and hands back the call, whose responder
  // collects the answer. The caller keeps it for as long as the answer is pending.
  const auto call = [&](const std::string& name, json::Value args) {
    auto made = commands::testing::make_call(name, std::move(args), "settings", &app_);
    EXPECT_TRUE(dispatcher.dispatch_command(made->invocation)) << name;
    return made;
  };

  const auto done = call("download_llm_model_cmd", {{"modelId", "qwen"}});
  EXPECT_EQ(commands::testing::show(done->responder->wait()),
            "ok \"" + (llm() / "qwen.gguf").string() + "\"");
  EXPECT_EQ(commands::testing::show(
                call("get_active_downloads_cmd", json::Value::object())->responder->wait()),
            "ok []");

  // A held download is listed before its first report, and a cancel of another id or kind
  // leaves it running; the runtime's shutdown ends it.
  peer_.script({ObjectFault().stalling()});
  const auto held = call("download_llm_model_cmd", {{"modelId", "qwen"}});
  // The count runs from the start of the test: the finished download made the first request, so
  // the second is the held one's.
  ASSERT_TRUE(peer_.wait_for_requests(2, std::chrono::seconds(30)));
  EXPECT_EQ(commands::testing::show(
                call("get_active_downloads_cmd", json::Value::object())->responder->wait()),
            R"(ok [{"progress":null,"kind":"llm","modelId":"qwen"}])");
  EXPECT_EQ(commands::testing::show(
                call("cancel_stt_download_cmd", {{"modelId", "qwen"}})->responder->wait()),
            "ok null");
  EXPECT_EQ(commands::testing::show(
                call("cancel_llm_download_cmd", {{"modelId", "other"}})->responder->wait()),
            "ok null");
  // Not answered yet, so neither of the two cancels reached it: one had the wrong kind of key, the
  // other the wrong id.
  EXPECT_EQ(held->responder->count(), 0u);
  // The shutdown requests a stop, which reaches the download through its stop token and cancels
  // the operation as a cancel command would.
  runtime.shutdown();
  EXPECT_THAT(commands::testing::show(held->responder->wait()), HasSubstr("download.cancelled"));
  // One event for the finished download and one for the download ended by the shutdown.
  EXPECT_EQ(completions().size(), 2u);
}

}  // namespace llm_download_test
}  // namespace parlix::download
