// The speech-model download command over the loopback object storage, with the tray it
// refreshes, and the models-folder command with a stub folder opener on PATH.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/model_catalog_commands.hpp"
#include "commands/models.hpp"
#include "commands/testing/stub_opener.hpp"
#include "download/registry.hpp"
#include "download/testing/fixture.hpp"
#include "json/json.hpp"
#include "platform/shell/tray.hpp"
#include "runtime/runtime.hpp"
#include "settings_store/settings_store.hpp"
#include "support/object_storage_peer.hpp"
#include "support/temp_dir.hpp"
#include "tray/menu.hpp"
#include "tray/tray.hpp"

namespace parlix::commands::models {
namespace model_commands_test {

namespace fs = std::filesystem;
using parlix::testing::ObjectFault;
using parlix::testing::read_file;
using parlix::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixture with one downloadable speech model, "parakeet", published on the loopback storage and
// listed in the speech catalog. The tests follow a download through its answer, the
// "download-completed" event and the tray menu.
class SpeechModelDownloadCommand : public download::testing::DownloadApp {
 protected:
  SpeechModelDownloadCommand() {
    // The size is 262149 bytes, well above the 65536 after which the cancellation test stalls the
    // transfer, so that download is certain to be unfinished when it is cancelled.
    bytes_ = publish("parakeet.gguf", 256 * 1024 + 5, 3);
    // The catalog entry carries the digest of the very bytes published above; changing one without
    // the other would make the entry describe a different file.
    stamp_stt({entry<download::SttModel>("parakeet", "parakeet.gguf",
                                         download::testing::sha256_hex(bytes_))});
  }
  // The tray must exist before a download, because the tests compare its menu with the state from
  // before the command.
  void SetUp() override { ASSERT_TRUE(tray::build_tray(app_)); }

  // The menu item's id is the speech-model prefix followed by the model id. Without a tray icon
  // nothing is offered.
  bool tray_offers(std::string_view id) const {
    const auto icon = app_.tray_icon(tray::kTrayId);
    return icon && shell::find_menu_item(
                       icon->menu, std::string(tray::kSttModelPrefix) + std::string(id)) != nullptr;
  }
  // Checks that exactly one completion event was sent and returns its JSON. With none sent it
  // returns an empty text, because back() on an empty list is undefined.
  std::string completed() const {
    const auto sent = events("download-completed");
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? "" : sent.back().dump();
  }

  std::string bytes_;
};

TEST_F(SpeechModelDownloadCommand,
       ASuccessAnswersTheAbsolutePathOffersItInTheTrayAndSelectsNothing) {
  // The selection is read before the download so that the last check can show that installing a
  // model does not select it.
  const auto before = settings_store::load_settings_impl(app_).stt_model_path;
  EXPECT_FALSE(tray_offers("parakeet"));
  const std::size_t menus = app_.tray_menu_count(tray::kTrayId);

  const auto answer = download_stt_model_cmd(app_, "parakeet");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, (data() / "stt" / "parakeet").string());
  EXPECT_TRUE(fs::path(*answer).is_absolute());
  // The object is published as "parakeet.gguf" but is stored as "model.gguf" inside the folder
  // named after the model id.
  EXPECT_EQ(read_file(fs::path(*answer) / "model.gguf"), bytes_);
  EXPECT_TRUE(tray_offers("parakeet"));
  // The menu must have been set again by the command, not merely contain the item.
  EXPECT_GT(app_.tray_menu_count(tray::kTrayId), menus);
  EXPECT_EQ(completed(), R"({"error":null,"kind":"stt","modelId":"parakeet","success":true})");
  EXPECT_EQ(settings_store::load_settings_impl(app_).stt_model_path, before);
}

// An id outside the catalog fails before the "stt" folder is made, yet the completion event is
// still sent with the same message as the answer.
TEST_F(SpeechModelDownloadCommand, AnUnknownIdFailsWithoutAFolderAndIsStillReported) {
  const std::size_t menus = app_.tray_menu_count(tray::kTrayId);
  EXPECT_EQ(download_stt_model_cmd(app_, "whisper"),
            std::unexpected(std::string("Unknown model: whisper")));
  EXPECT_FALSE(fs::exists(data() / "stt"));
  EXPECT_EQ(
      completed(),
      R"({"error":"Unknown model: whisper","kind":"stt","modelId":"whisper","success":false})");
  // A failed download installs nothing, so the tray menu is not rebuilt.
  EXPECT_EQ(app_.tray_menu_count(tray::kTrayId), menus);
}

TEST_F(SpeechModelDownloadCommand, ACancelledDownloadAnswersAndReportsTheCancellation) {
  // The peer sends 64 KiB and then stalls, which holds the transfer open until it is cancelled.
  peer_.script({ObjectFault().stalling_after(64 * 1024)});
  // The command blocks until the download ends, so it runs on its own thread while this one
  // cancels it.
  auto running =
      std::async(std::launch::async, [&] { return download_stt_model_cmd(app_, "parakeet"); });
  // Cancelling only makes sense once the download is under way; the first request at the peer
  // proves that it is.
  ASSERT_TRUE(peer_.wait_for_requests(1, std::chrono::seconds(30)));
  ASSERT_TRUE(download::cancel_download_operation(state_, "parakeet").has_value());
  const auto answer = running.get();
  ASSERT_FALSE(answer.has_value());
  // The transfer reports its cancellation as the structured "download.cancelled".
  EXPECT_THAT(answer.error(),
              ::testing::AnyOf(::testing::HasSubstr(R"("code":"download.cancelled")"),
                               "operation.cancelled: Operation cancelled"));
  const auto sent = events("download-completed");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("success"), false);
  // The event repeats the answer's error text exactly, whichever of the two accepted forms it
  // took.
  EXPECT_EQ(sent[0].at("error"), answer.error());
  EXPECT_FALSE(tray_offers("parakeet"));
}

// Sending the completion event is a side step: its failure must not turn a finished download into
// an error.
TEST_F(SpeechModelDownloadCommand, AnEventThatCannotBeSentLeavesTheAnswer) {
  app_.events().fail_with("no windows");
  EXPECT_TRUE(download_stt_model_cmd(app_, "parakeet").has_value());
}

// Fixture for the folder command alone, with a stub opener and a temporary data home. runtime_ is
// declared last and so is destroyed first, while the app its tasks refer to still exists.
class ModelsFolderCommand : public ::testing::Test {
 protected:
  ModelsFolderCommand()
      : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
  }

  // Calls the command body directly, with no dispatcher between. A test can name another opener to
  // make the start fail.
  std::expected<void, std::string> open(ModelsDirKind kind,
                                        std::string_view opener = shell::kDefaultOpener) {
    return open_models_dir(app_, runtime_, kind, opener);
  }

  parlix::testing::TempDir tmp_;
  testing::StubOpener opener_{tmp_.path()};
  fs::path data_ = tmp_.path() / "data" / "com.parlix";
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 1}};
};

TEST_F(ModelsFolderCommand, EachKindCreatesItsFolderAndHandsTheOpenerItsAbsolutePath) {
  opener_.exit_with(0);
  EXPECT_TRUE(open(ModelsDirKind::Stt).has_value());
  EXPECT_EQ(opener_.opened_as((data_ / "stt").string() + "\n"), (data_ / "stt").string() + "\n");
  // The listing now finds an empty folder rather than none.
  EXPECT_THAT(*downloaded_stt_models(app_), IsEmpty());
  EXPECT_TRUE(open(ModelsDirKind::Llm).has_value());
  // The stub's record grows with each start, so after the second call it holds both paths in the
  // order they were opened.
  const std::string both = (data_ / "stt").string() + "\n" + (data_ / "llm").string() + "\n";
  EXPECT_EQ(opener_.opened_as(both), both);
}

// A file manager may keep xdg-open running until its window closes: the answer comes once the
// opener has started, and its end is only logged.
TEST_F(ModelsFolderCommand, TheOpenerIsNeverWaitedFor) {
  opener_.hang();
  // Run on another thread, so that a call stuck on the hanging opener would fail the ten-second
  // wait below.
  auto call = std::async(std::launch::async, [this] { return open(ModelsDirKind::Stt); });
  const auto hanging = opener_.wait_for_hanging();
  ASSERT_TRUE(hanging);
  // Checked only after the stub is known to hang; otherwise an opener that ended quickly could
  // hide a wait.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(call.get());
}

TEST_F(ModelsFolderCommand, FailuresNameTheStepThatFailed) {
  // The folder step succeeds here and the start of a program that does not exist fails, so the
  // message carries the opener's own prefix.
  EXPECT_THAT(open(ModelsDirKind::Llm, (tmp_.path() / "absent").string()).error(),
              ::testing::StartsWith("Internal: Failed to open models directory: cannot start "));
  // A models root that cannot be made: its own message, and nothing is opened.
  write_file(tmp_.path() / "file", "");
  ::setenv("XDG_DATA_HOME", (tmp_.path() / "file").c_str(), 1);
  // The data home is now a regular file, so no directory can be made beneath it. This failure
  // comes from the folder step, and the opener is not reached.
  EXPECT_THAT(open(ModelsDirKind::Stt).error(),
              ::testing::StartsWith("Internal: Failed to create models directory: "));
  // The first case named a program other than the stub and the second stopped earlier, so the
  // record stays empty.
  EXPECT_EQ(opener_.opened(), "");
}

// Accepted are the exact lower-case names and an object with one such key whose value is null.
// Another value, a second key, a number, an unknown name or a different case is refused, which the
// rows show as an empty kind.
TEST(ModelsDirKinds, TheKindIsANameOrAOneKeyObjectWithNull) {
  struct Case {
    const char* json;
    std::optional<ModelsDirKind> kind;
  };
  for (const auto& c :
       {Case{R"("stt")", ModelsDirKind::Stt}, Case{R"("llm")", ModelsDirKind::Llm},
        Case{R"({"llm":null})", ModelsDirKind::Llm}, Case{R"({"stt":null})", ModelsDirKind::Stt},
        Case{R"("models")", {}}, Case{R"({"llm":1})", {}}, Case{R"({"llm":null,"stt":null})", {}},
        Case{"3", {}}, Case{R"("STT")", {}}}) {
    // The parse result is dereferenced unchecked, so each row must be valid JSON even when its
    // kind is refused.
    const auto read = read_models_dir_kind(*json::parse(c.json));
    EXPECT_EQ(read.has_value() ? std::optional(*read) : std::nullopt, c.kind) << c.json;
  }
  EXPECT_EQ(read_models_dir_kind(json::Value("models")).error().message,
            "unknown variant `models`, expected `stt` or `llm`");
}

}  // namespace model_commands_test
}  // namespace parlix::commands::models
