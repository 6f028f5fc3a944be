// The registry of running downloads: superseding by key, removal by identity, the progress
// gate and the records it publishes.
#include "download/registry.hpp"

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "assets/serve.hpp"
#include "json/json.hpp"
#include "platform/shell/headless.hpp"
#include "support/log_capture.hpp"

namespace parlix::download {
namespace registry_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The members' order matters: app_ is built from context_ and state_, and context_ from assets_,
// so those must be declared first. Guards local to a test end before state_ does, as their pointer
// into it requires.
class DownloadRegistryTest : public ::testing::Test {
 protected:
  DownloadRegistryTest()
      : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {}

  ActiveDownloadGuard start(const std::string& key) {
    auto guard = ActiveDownloadGuard::start(state_, key);
    EXPECT_TRUE(guard.has_value());
    return std::move(*guard);
  }
  // Dereferences without a check, so it serves only while the slot is not poisoned.
  std::vector<ActiveDownload> rows() { return *active_downloads(state_); }
  std::vector<std::string> progress_events() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events().emitted("download-progress")) out.push_back(e.payload);
    return out;
  }
  // The exception leaves the block while `held` still owns the lock, and that unwinding is what
  // poisons the slot. The assertion confirms it before a test relies on it.
  void poison() {
    try {
      auto held = state_.download_operations.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state_.download_operations.poisoned());
  }

  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
};

TEST_F(DownloadRegistryTest, ASecondStartSupersedesTheFirstWhoseEndKeepsTheSecondsEntry) {
  // The optional lets reset() end the first download at a chosen moment, while the second is still
  // registered.
  std::optional<ActiveDownloadGuard> first(start("m"));
  // Copies of a context share their cancellation, so this one shows what the second start does to
  // the first.
  const OperationContext first_context = first->context();
  {
    const ActiveDownloadGuard second = start("m");
    EXPECT_TRUE(first_context.is_cancelled());
    EXPECT_FALSE(second.context().is_cancelled());
    // A removal by key alone would erase the second's entry here and leave no row.
    first.reset();
    ASSERT_EQ(rows().size(), 1u);
    // The entry is the second's: its progress is still taken.
    emit_download_progress(app_, second.context(), {"m", 1, 2, 50.0, DownloadPhase::Downloading});
    EXPECT_EQ(rows()[0].progress->bytes_downloaded, 1u);
    EXPECT_EQ(second.context().id().label(), "download:m");
  }
  // The second guard ended with its scope and found its own context in the entry, so this time the
  // entry went.
  EXPECT_THAT(rows(), IsEmpty());
}

TEST_F(DownloadRegistryTest, CancellingByKeyMarksTheDownloadAndAnAbsentKeySucceeds) {
  const ActiveDownloadGuard speech = start("m1");
  // The same model id under both kinds gives two keys, so cancelling "m1" must leave "llm:m1"
  // running.
  const ActiveDownloadGuard language = start("llm:m1");
  EXPECT_TRUE(cancel_download_operation(state_, "absent").has_value());
  EXPECT_TRUE(cancel_download_operation(state_, "m1").has_value());
  EXPECT_TRUE(speech.context().is_cancelled());
  EXPECT_FALSE(language.context().is_cancelled());
  // The entry stays until the download itself ends.
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_TRUE(cancel_all_download_operations(state_).has_value());
  EXPECT_TRUE(language.context().is_cancelled());
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(DownloadRegistryTest, OnlyARegisteredUncancelledDownloadStoresAndEmitsItsProgress) {
  const ActiveDownloadGuard guard = start("llm:qwen");
  // "llmish" begins with "llm" but lacks the colon, so it counts as a speech model and keeps its
  // whole name.
  const ActiveDownloadGuard speech = start("llmish");
  // The rows follow the order of an unordered map, so the expectation fixes none.
  EXPECT_THAT(rows(), ::testing::UnorderedElementsAre(
                          ActiveDownload{std::nullopt, DownloadKind::Llm, "qwen"},
                          ActiveDownload{std::nullopt, DownloadKind::Stt, "llmish"}));
  const DownloadProgress progress{"qwen", 10, 40, 25.0, DownloadPhase::Downloading};
  emit_download_progress(app_, guard.context(), progress);
  // The event's keys are sorted, unlike those of the record's own to_json. The percentage is a
  // double and prints as 25.0, for 10 of 40 bytes.
  EXPECT_THAT(progress_events(),
              ElementsAre(R"({"bytes_downloaded":10,"kind":"llm","model_id":"qwen","phase":)"
                          R"("downloading","progress":25.0,"total_bytes":40})"));

  // Neither a stranger's nor a cancelled download's report counts.
  const OperationContext stranger(OperationId::model_download("llm:qwen"));
  emit_download_progress(app_, stranger, {"qwen", 30, 40, 75.0, DownloadPhase::Downloading});
  guard.context().cancel();
  emit_download_progress(app_, guard.context(), {"qwen", 20, 40, 50.0, DownloadPhase::Downloading});
  // One event means that the reports of 30 and 20 bytes were both dropped. The loop below checks
  // that the stored progress is still the one of 10 bytes.
  EXPECT_EQ(progress_events().size(), 1u);
  for (const auto& row : rows()) {
    if (row.kind == DownloadKind::Llm) {
      EXPECT_EQ(row.progress, progress);
    }
  }
}

TEST_F(DownloadRegistryTest, AFailedEmissionKeepsTheStoredProgress) {
  parlix::testing::LogCapture logs("parlix_lib::download");
  const ActiveDownloadGuard guard = start("m");
  // The text given here comes back as the emission's error and ends the logged warning.
  app_.events().fail_with("no windows");
  emit_download_progress(app_, guard.context(), {"m", 1, 0, 0.0, DownloadPhase::Downloading});
  // The total is 0, so the percentage is 0 too, yet the byte count is kept despite the failed
  // send.
  EXPECT_EQ(rows()[0].progress->bytes_downloaded, 1u);
  EXPECT_THAT(logs.warnings(), ElementsAre("failed to emit download progress: no windows"));
}

TEST_F(DownloadRegistryTest, APoisonedRegistryFailsEveryCallButTheGuardsEnd) {
  parlix::testing::LogCapture logs("parlix_lib::download");
  std::optional<ActiveDownloadGuard> guard(start("m"));
  poison();
  // The four calls that return an error pass on the lock's own text, so one string serves them
  // all.
  const std::string text = "State lock failed: недоступно download operations";
  EXPECT_EQ(ActiveDownloadGuard::start(state_, "x").error(), text);
  EXPECT_EQ(cancel_download_operation(state_, "m").error(), text);
  EXPECT_EQ(cancel_all_download_operations(state_).error(), text);
  EXPECT_EQ(active_downloads(state_).error(), text);
  // This function returns nothing, so the failure shows only as a warning.
  emit_download_progress(app_, guard->context(), {"m", 1, 0, 0.0, DownloadPhase::Downloading});
  EXPECT_THAT(logs.warnings(), ElementsAre("failed to lock download progress registry"));
  // A destructor that let an exception out would end the process, so this step passes only if the
  // guard copes with a failed lock.
  guard.reset();
  EXPECT_THAT(progress_events(), IsEmpty());
}

// These comparisons are on text because comparing parsed objects could hide a changed key order.
TEST(DownloadRecords, RecordsAreWrittenInTheirDeclaredKeyOrder) {
  const DownloadProgress progress{"m", 5, 0, 0.0, DownloadPhase::Verifying};
  EXPECT_EQ(json::dump_compact(to_json(progress)).value(),
            R"({"model_id":"m","bytes_downloaded":5,"total_bytes":0,"progress":0.0,)"
            R"("phase":"verifying"})");
  EXPECT_EQ(
      json::dump_compact(to_json(ActiveDownload{std::nullopt, DownloadKind::Stt, "m"})).value(),
      R"({"progress":null,"kind":"stt","modelId":"m"})");
  // The nested progress keeps its own key order inside the row.
  EXPECT_EQ(json::dump_compact(to_json(ActiveDownload{progress, DownloadKind::Llm, "m"})).value(),
            R"({"progress":{"model_id":"m","bytes_downloaded":5,"total_bytes":0,"progress":0.0,)"
            R"("phase":"verifying"},"kind":"llm","modelId":"m"})");
  EXPECT_EQ(
      json::dump_compact(to_json(DownloadCompleted{DownloadKind::Llm, "m", true, std::nullopt}))
          .value(),
      R"({"kind":"llm","modelId":"m","success":true,"error":null})");
  EXPECT_EQ(
      json::dump_compact(to_json(DownloadCompleted{DownloadKind::Stt, "m", false, "x"})).value(),
      R"({"kind":"stt","modelId":"m","success":false,"error":"x"})");
}

TEST(DownloadRecords, KeysNameTheirKindByTheLlmPrefix) {
  struct Case {
    const char* key;
    DownloadKind kind;
    const char* id;
  };
  // "llm:" is the shortest language key and has an empty id. "llm" and "llmm1" miss the colon, and
  // "LLM:m1" shows that case matters; these three stay speech keys and are returned uncut.
  for (const auto& c :
       {Case{"llm:m1", DownloadKind::Llm, "m1"}, Case{"llm:", DownloadKind::Llm, ""},
        Case{"llm", DownloadKind::Stt, "llm"}, Case{"llmm1", DownloadKind::Stt, "llmm1"},
        Case{"LLM:m1", DownloadKind::Stt, "LLM:m1"}, Case{"m1", DownloadKind::Stt, "m1"}}) {
    // The key is streamed into the failure text, since the loop alone would not tell which case
    // failed.
    EXPECT_EQ(kind_of_key(c.key), c.kind) << c.key;
    EXPECT_EQ(model_id_of_key(c.key), c.id) << c.key;
  }
  EXPECT_EQ(llm_download_key("m1"), "llm:m1");
}

}  // namespace registry_test
}  // namespace parlix::download
