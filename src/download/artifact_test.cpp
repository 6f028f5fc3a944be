// The verified resumable download against a loopback object-storage peer that breaks its
// answers where a real host or network would, and the checks it is made of.
#include "download/artifact.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "download/seams.hpp"
#include "download/testing/fixture.hpp"
#include "error.hpp"
#include "json/json.hpp"
#include "models_manifest/manifest.hpp"
#include "support/log_capture.hpp"
#include "support/object_storage_peer.hpp"
#include "support/temp_dir.hpp"

namespace parlix::download {
namespace artifact_test {

namespace fs = std::filesystem;
using parlix::testing::ObjectFault;
using std::chrono::seconds;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives whole downloads through one fixture and calls the size, range, digest, time-out and
// numbering checks directly with tables of inputs. The fixture points the object-storage setting
// at its own peer, stores random bytes there, and lets each test script the answers before
// `run()`; the outcome is then read from the returned value, the file on disk, the requests the
// peer saw, the waits asked for and the progress records. Transfer and hashing reports land in the
// same mutex-guarded list, so their order can be checked too. The storage setting, clock, sleeper
// and digest hook are set through free functions, not passed to the call, so a test that changes
// one must do so before `run()`.
constexpr std::size_t kSize = 3 * 1024 * 1024 + 123;
// The odd size makes the halves unequal: 3145851 / 2 gives 1572925, which leaves 1572926 bytes to
// fetch after a drop at half. An offset that is one byte out therefore shows up in the range
// checks.
constexpr std::uint64_t kHalf = kSize / 2;
const std::string kPath = "/parlix-models/gguf/model.gguf";

// The code of a structured error text, or the text itself.
std::string code_of(const std::string& text) {
  // Plain texts such as "Failed to create file: …" are not JSON objects with a code; they come
  // back unchanged, so a failed comparison prints the real error.
  const auto value = json::parse(text);
  if (!value || !value->is_object() || !value->contains("code")) return text;
  return value->at("code").get<std::string>();
}
std::string fallback_of(const std::string& text) {
  const auto value = json::parse(text);
  if (!value || !value->is_object() || !value->contains("fallback")) return text;
  return value->at("fallback").get<std::string>();
}
json::Value params_of(const std::string& text) {
  const auto value = json::parse(text);
  // An empty object stands for missing parameters, so the caller's comparison fails normally and
  // no access to an absent key is tried.
  if (!value || !value->is_object() || !value->contains("params")) return json::Value::object();
  return value->at("params");
}

// Member order matters here: `destination_` is built from `tmp_`, so `tmp_` has to be declared
// first, and the peer must exist before the constructor body asks for its origin and CA file.
class VerifiedDownload : public ::testing::Test {
 protected:
  VerifiedDownload() {
    // Must come before the first request: the download client takes its CA file from this setting,
    // and without it the peer's certificate would not be accepted.
    models_manifest::set_object_storage({peer_.origin(), peer_.ca_file()});
    bytes_ = testing::random_bytes(kSize, 7);
    peer_.put(kPath, bytes_);
  }
  ~VerifiedDownload() override {
    // The storage setting and the clock outlive the fixture, so both are put back here; otherwise
    // the next test would use the address of a peer that is gone or a clock that stands still.
    models_manifest::set_object_storage({"https://objectstore.parlix.test", std::nullopt});
    seams::set_clock(nullptr);
  }

  // Passing `std::nullopt` plays a catalog entry without a digest. The request takes `max_bytes_`
  // and the call takes `operation_`, so a test changes the limit or cancels through those members.
  std::expected<VerifiedArtifact, std::string> run(std::optional<std::string> digest) {
    const ArtifactRequest request{
        "model",   peer_.url(kPath), std::move(digest), destination_, settings::NetworkTimeouts{},
        max_bytes_};
    return download_verified_artifact(request, recorder(), operation_, verifier());
  }
  // The digest is computed from `bytes_`, not asked of the peer, so a wrong byte anywhere in a
  // resumed file makes the call fail.
  std::expected<VerifiedArtifact, std::string> run() { return run(testing::sha256_hex(bytes_)); }

  // The returned callback holds `this` and appends under the lock; it must not be called after the
  // fixture is gone.
  ProgressCallback recorder() {
    return [this](const DownloadProgress& progress) {
      std::lock_guard lock(mutex_);
      progress_.push_back(progress);
    };
  }
  // Wraps the same recorder, so hashing reports join the transfer reports in `progress_` in the
  // order they were made.
  VerifyProgressCallback verifier() { return verify_progress_reporter("model", recorder()); }
  // Returns a copy made under the lock, so a caller can walk it without holding `mutex_`.
  std::vector<DownloadProgress> progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::vector<DownloadProgress> progress(DownloadPhase phase) const {
    std::vector<DownloadProgress> out;
    // Filters the copy from the other overload. Taking `mutex_` here as well would lock a
    // non-recursive mutex twice.
    for (const auto& p : progress()) {
      if (p.phase == phase) out.push_back(p);
    }
    return out;
  }
  // Gives one entry per request in the order the peer saw them, with an empty string where the
  // header was not sent. That is how the tests tell a first request from a resumed one.
  std::vector<std::string> header_of_each(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& request : peer_.requests()) out.push_back(request.header(name));
    return out;
  }

  parlix::testing::TempDir tmp_;
  parlix::testing::ObjectStoragePeer peer_;
  testing::NotedSleeps sleeps_;
  std::string bytes_;
  fs::path destination_ = tmp_.path() / ".model.1.gguf.part";
  std::uint64_t max_bytes_ = kUnsizedArtifactLimit;
  OperationContext operation_{OperationId::model_download("model")};
  // Mutable so that the const `progress()` can lock it.
  mutable std::mutex mutex_;
  std::vector<DownloadProgress> progress_;
};

TEST_F(VerifiedDownload, ARandomFileArrivesWithItsSizeAndLowercaseDigest) {
  const auto done = run();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->size, kSize);
  EXPECT_EQ(done->sha256, testing::sha256_hex(bytes_));
  EXPECT_EQ(parlix::testing::read_file(destination_), bytes_);
  ASSERT_EQ(peer_.requests().size(), 1u);
  // A compressed body would make Content-Length and range offsets count encoded bytes, not bytes
  // of the file, so resuming and size checks depend on this header.
  EXPECT_EQ(peer_.requests()[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(peer_.requests()[0].header("Range"), "");
  EXPECT_EQ(peer_.requests()[0].header("User-Agent"), "");
  EXPECT_THAT(sleeps_.delays(), IsEmpty());
}

TEST_F(VerifiedDownload, ADropResumesWithARangeGuardedByTheFirstStrongTag) {
  const std::string tag = peer_.etag(kPath);
  // Each fault serves one request, and the second drop counts from the start of its own answer:
  // the file stands at 1572925, then at 1573925, which is where the third range begins.
  peer_.script({ObjectFault().dropping_after(kHalf), ObjectFault().dropping_after(1000)});
  const auto done = run();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(parlix::testing::read_file(destination_), bytes_);
  EXPECT_THAT(header_of_each("Range"), ElementsAre("", "bytes=" + std::to_string(kHalf) + "-",
                                                   "bytes=" + std::to_string(kHalf + 1000) + "-"));
  EXPECT_THAT(header_of_each("If-Match"), ElementsAre("", tag, tag));
  EXPECT_THAT(header_of_each("Accept-Encoding"), ElementsAre("identity", "identity", "identity"));
  // The 1000 bytes gained between the drops do not reset the count, so the second wait is 2 s and
  // not 1 s again.
  EXPECT_THAT(sleeps_.delays(), ElementsAre(seconds(1), seconds(2)));
}

// One scripted host behaviour and what the download makes of it.
struct FaultCase {
  const char* name;
  // Used up one fault per request; once the script is spent the peer answers normally. A script
  // with a single 503 and two expected requests thus means one failure and one success.
  std::vector<ObjectFault> script;
  // Empty: the download succeeds.
  std::string code;
  // Left empty for a success, and also for a failure whose wording is not checked.
  std::string fallback;
  // Counts resumed requests and followed redirects too. For a failure it shows whether the error
  // ended the call at once or was tried again.
  std::size_t requests;
  // The object's tag before the first answer, when not the peer's strong one.
  std::optional<std::string> object_tag;
};

// Most scripts drop the first answer at half, so the second request asks for a range and its
// answer is the one judged. A restart from 200 is accepted, but a 206 that does not continue the
// file, or a sign that the object changed, is final.
TEST_F(VerifiedDownload, ScriptedFaultsEndAsTheRangeAndTagRulesSay) {
  const std::string size = std::to_string(kSize);
  const std::string half = std::to_string(kHalf);
  const std::string bad = "download.invalid_range";
  // The 206 of another total is consistent in itself: 1572925-3145851/3145852 has end + 1 = total.
  // It is refused only because the first answer announced 3145851, and its Content-Length is left
  // out so that it cannot be the reason. The 416 counts as success only when all 3145851 bytes had
  // arrived before the drop; at half the same status is an error. The extra "xyz" is caught by the
  // announced length, since these requests keep the default 64 GiB limit.
  const FaultCase cases[] = {
      {"a 200 to a range restarts the file",
       {ObjectFault().dropping_after(kHalf), ObjectFault().ignoring_range()},
       "",
       "",
       2,
       std::nullopt},
      {"a 206 from elsewhere",
       {ObjectFault().dropping_after(kHalf),
        ObjectFault().with_content_range("bytes 0-" + std::to_string(kSize - 1) + "/" + size)},
       bad,
       "Invalid download range response",
       2,
       std::nullopt},
      {"a 206 of another total",
       {ObjectFault().dropping_after(kHalf),
        ObjectFault()
            .with_content_range("bytes " + half + "-" + size + "/" + std::to_string(kSize + 1))
            .without_content_length()},
       bad,
       "Invalid download range response",
       2,
       std::nullopt},
      {"a 206 without Content-Range",
       {ObjectFault().dropping_after(kHalf), ObjectFault().with_content_range("")},
       bad,
       "Invalid download range response",
       2,
       std::nullopt},
      {"a 206 with a Content-Length that is not the rest",
       {ObjectFault().dropping_after(kHalf),
        ObjectFault().without_content_length().in_chunks().with_header("Content-Length", "5")},
       bad,
       "Invalid download range response",
       2,
       std::nullopt},
      {"a 416 at the exact end of an unannounced body",
       {ObjectFault().without_content_length().in_chunks().dropping_after(kSize)},
       "",
       "",
       2,
       std::nullopt},
      {"a 416 elsewhere",
       {ObjectFault().dropping_after(kHalf),
        ObjectFault().answering(416).with_header("Content-Range", "bytes */" + size)},
       bad,
       "Invalid download range response",
       2,
       std::nullopt},
      {"a changed strong tag",
       {ObjectFault().dropping_after(kHalf), ObjectFault().with_etag("\"other\"")},
       "download.changed",
       "Model changed during download",
       2,
       std::nullopt},
      {"a 412 to If-Match",
       {ObjectFault().dropping_after(kHalf), ObjectFault().answering(412)},
       "download.changed",
       "Model changed during download",
       2,
       std::nullopt},
      {"weak tags that change",
       {ObjectFault().dropping_after(kHalf), ObjectFault().with_etag("W/\"w2\"")},
       "",
       "",
       2,
       std::string("W/\"w1\"")},
      {"a drop after the last byte",
       {ObjectFault().in_chunks().dropping_after(kSize)},
       "",
       "",
       1,
       std::nullopt},
      {"an empty body announced longer is a short read",
       {ObjectFault().dropping_after(0)},
       "",
       "",
       2,
       std::nullopt},
      {"bytes beyond Content-Length",
       {ObjectFault().in_chunks().with_extra("xyz")},
       bad,
       "Download exceeded expected size",
       1,
       std::nullopt},
      {"a redirect to https is followed",
       {ObjectFault().answering(302).with_header("Location", kPath)},
       "",
       "",
       2,
       std::nullopt},
      {"a redirect to http is refused at once",
       {ObjectFault().answering(302).with_header("Location", "http://127.0.0.1:1/x.gguf")},
       "download.connection_failed",
       "",
       1,
       std::nullopt},
      {"503 is worth another attempt", {ObjectFault().answering(503)}, "", "", 2, std::nullopt},
      {"404 is not",
       {ObjectFault().answering(404)},
       "download.server_error",
       "Server returned error: 404 Not Found",
       1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer per case keeps the request count, the leftover script and the object's tag of one
    // case out of the next.
    parlix::testing::ObjectStoragePeer peer;
    models_manifest::set_object_storage({peer.origin(), peer.ca_file()});
    peer.put(kPath, bytes_);
    // Set before the script runs, so that the first answer already carries the weak tag.
    if (c.object_tag) peer.set_etag(kPath, *c.object_tag);
    peer.script(c.script);
    const ArtifactRequest request{"model", peer.url(kPath), testing::sha256_hex(bytes_),
                                  destination_, settings::NetworkTimeouts{}};
    const auto done = download_verified_artifact(request, recorder(), operation_, verifier());
    if (c.code.empty()) {
      ASSERT_TRUE(done.has_value()) << done.error();
      EXPECT_EQ(parlix::testing::read_file(destination_), bytes_);
      // Cleared so that a file found in a later case can only come from that case.
      fs::remove(destination_);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(code_of(done.error()), c.code) << done.error();
      // The refused http redirect has no expected wording, so only its code is compared.
      if (!c.fallback.empty()) {
        EXPECT_EQ(fallback_of(done.error()), c.fallback);
      }
      EXPECT_FALSE(fs::exists(destination_));
    }
    EXPECT_EQ(peer.requests().size(), c.requests);
    if (c.object_tag) {
      // A weak tag is never adopted, so nothing is asked with If-Match.
      for (const auto& r : peer.requests()) EXPECT_EQ(r.header("If-Match"), "");
    }
  }
}

TEST_F(VerifiedDownload, FiveFailuresGiveTheFifthErrorAfterWaitsOfOneTwoFourAndEightSeconds) {
  parlix::testing::LogCapture logs("parlix_lib::download");
  // The third failure is a broken body and the others are statuses; all of them draw on the same
  // count of four reconnects.
  peer_.script({ObjectFault().answering(503), ObjectFault().answering(500),
                ObjectFault().dropping_after(10), ObjectFault().answering(429),
                ObjectFault().answering(504)});
  const auto done = run();
  ASSERT_FALSE(done.has_value());
  // The caller gets the last failure, 504, and not the 503 that began the series.
  EXPECT_EQ(code_of(done.error()), "download.server_error");
  EXPECT_EQ(params_of(done.error()), (json::Value{{"status", "504 Gateway Timeout"}}));
  EXPECT_EQ(fallback_of(done.error()), "Server returned error: 504 Gateway Timeout");
  EXPECT_EQ(peer_.requests().size(), 5u);
  EXPECT_THAT(sleeps_.delays(), ElementsAre(seconds(1), seconds(2), seconds(4), seconds(8)));
  const auto warnings = logs.warnings();
  // A warning goes with each reconnect, so the fifth failure, after which nothing is tried again,
  // adds none.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("Model download reconnect 1/4: "));
  EXPECT_THAT(warnings[0], HasSubstr("503 Service Unavailable"));
  // Index 2 is the third fault, the drop after 10 bytes, so its cause is a stream error and not a
  // status.
  EXPECT_THAT(warnings[2], AllOf(::testing::StartsWith("Model download reconnect 3/4: "),
                                 HasSubstr("download.stream_error")));
  EXPECT_THAT(warnings[3], ::testing::StartsWith("Model download reconnect 4/4: "));
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(VerifiedDownload, ACancelDuringAReconnectWaitEndsTheCallAndLeavesNoFile) {
  // The first waits are skipped; the last (8 s) is a real wait of the context, cancelled once
  // it began: it must end long before its time.
  std::vector<std::chrono::milliseconds> waited;
  seams::set_sleeper([&](std::chrono::seconds delay, const OperationContext& operation) {
    // Returning true means the wait ran its full time and the download may go on. The waits of 1,
    // 2 and 4 s pass at once this way.
    if (delay < std::chrono::seconds(8)) return true;
    operation.cancel();
    const auto start = std::chrono::steady_clock::now();
    // `cancelled` with a time limit reports whether the operation was cancelled within it, so its
    // negation is the "ran out" answer the sleeper must give.
    const bool ran_out = !operation.cancelled({}, delay);
    waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start));
    return ran_out;
  });
  // Four drops are needed to reach the 8 s wait, since the waits double from 1 s.
  peer_.script({ObjectFault().dropping_after(1000), ObjectFault().dropping_after(2000),
                ObjectFault().dropping_after(3000), ObjectFault().dropping_after(4000)});
  const auto done = run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), error::err_structured("download.cancelled", "Download cancelled"));
  EXPECT_FALSE(fs::exists(destination_));
  // A fifth request would mean that the download went on after the cancelled wait.
  EXPECT_EQ(peer_.requests().size(), 4u);
  ASSERT_EQ(waited.size(), 1u);
  // Half the delay leaves ample room for a slow machine and still proves that the 8 s were not
  // waited out.
  EXPECT_LT(waited[0], std::chrono::seconds(4));
}

TEST_F(VerifiedDownload, ACancelWhileTheHostHoldsTheBodyBackEndsAtOnce) {
  peer_.script({ObjectFault().stalling_after(kHalf)});
  std::thread canceller([&] {
    // Waiting for the request makes the cancel hit a transfer under way; cancelling earlier would
    // test only the check before the start.
    ASSERT_TRUE(peer_.wait_for_requests(1, std::chrono::seconds(30)));
    operation_.cancel();
  });
  const auto done = run();
  // Joined before the first ASSERT, because an early return with a joinable `std::thread` would
  // end the program.
  canceller.join();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(code_of(done.error()), "download.cancelled");
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(VerifiedDownload, WithAKnownTotalProgressGoesOutOnEveryNewWholePercentAndAtTheEnd) {
  // The clock stands still: no report is due by time.
  const auto frozen = std::chrono::steady_clock::now();
  // With no time passing, the 250 ms rule never applies, which leaves the rise of the whole
  // percentage and the last byte as the only triggers.
  seams::set_clock([frozen] { return frozen; });
  ASSERT_TRUE(run().has_value());
  const auto downloading = progress(DownloadPhase::Downloading);
  ASSERT_FALSE(downloading.empty());
  // Whole percentages run from 0 to 100, which makes 101 possible values and at most one report
  // for each.
  EXPECT_LE(downloading.size(), 101u);
  for (std::size_t i = 1; i < downloading.size(); ++i) {
    // The cast drops the fraction: 12.3 followed by 12.9 would be two reports within one whole
    // percent and must fail.
    EXPECT_GT(static_cast<int>(downloading[i].progress),
              static_cast<int>(downloading[i - 1].progress));
  }
  EXPECT_EQ(downloading.back().bytes_downloaded, kSize);
  EXPECT_EQ(downloading.back().total_bytes, kSize);
  EXPECT_DOUBLE_EQ(downloading.back().progress, 100.0);
  EXPECT_EQ(downloading.back().model_id, "model");
  // Then verification starts at 100 %; a file under 16 MiB gives no hashing report.
  const auto verifying = progress(DownloadPhase::Verifying);
  ASSERT_EQ(verifying.size(), 1u);
  EXPECT_EQ(verifying[0],
            (DownloadProgress{"model", kSize, kSize, 100.0, DownloadPhase::Verifying}));
  EXPECT_EQ(progress().back().phase, DownloadPhase::Verifying);
}

TEST_F(VerifiedDownload, WithoutATotalProgressIsZeroAndOnlyTimeDriven) {
  // Without Content-Length there is neither a percentage that can rise nor a known last byte, so
  // time is the only trigger left, and the frozen clock removes that one too.
  peer_.script({ObjectFault().without_content_length()});
  const auto frozen = std::chrono::steady_clock::now();
  seams::set_clock([frozen] { return frozen; });
  ASSERT_TRUE(run().has_value());
  EXPECT_THAT(progress(DownloadPhase::Downloading), IsEmpty());
  EXPECT_EQ(progress(DownloadPhase::Verifying),
            (std::vector<DownloadProgress>{{"model", kSize, 0, 100.0, DownloadPhase::Verifying}}));

  // Every reading of the clock 100 ms later: a report about every third chunk, all at 0 %.
  progress_.clear();
  fs::remove(destination_);
  peer_.script({ObjectFault().without_content_length()});
  // The counter is shared so that copies of the clock function advance the same time. It is also
  // owned by the function, because the clock stays set until the fixture's destructor, after this
  // test's locals are gone.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  seams::set_clock([frozen, ticks] { return frozen + std::chrono::milliseconds(100) * ++*ticks; });
  ASSERT_TRUE(run().has_value());
  const auto downloading = progress(DownloadPhase::Downloading);
  ASSERT_FALSE(downloading.empty());
  for (const auto& p : downloading) {
    EXPECT_EQ(p.progress, 0.0);
    EXPECT_EQ(p.total_bytes, 0u);
  }
  // Readings advance by 100 ms, so 250 ms have passed only at the third one after a report. Fewer
  // reports than readings shows that the time rule holds some back.
  EXPECT_LT(downloading.size(), static_cast<std::size_t>(ticks->load()));
}

// A host that sends more than the catalog says, with or without announcing it, is cut off
// where the limit is passed: nothing beyond it reaches the disk, no reconnect follows, and the
// partial file goes.
TEST_F(VerifiedDownload, ABodyPastTheSizeLimitStopsThereAndLeavesNoFile) {
  struct Case {
    const char* what;
    ObjectFault fault;
    // The limit itself is still allowed: a body of exactly 3145851 bytes passes with that limit,
    // and only a byte beyond it ends the call.
    std::uint64_t limit;
    bool passes;
  };
  for (const auto& [what, fault, limit, passes] : {
           Case{"chunked without a length", ObjectFault().without_content_length().in_chunks(),
                kHalf, false},
           Case{"ended by the connection", ObjectFault().without_content_length(), kHalf, false},
           Case{"announced larger", ObjectFault(), kHalf, false},
           Case{"exactly the limit, unsized", ObjectFault().without_content_length().in_chunks(),
                kSize, true},
       }) {
    SCOPED_TRACE(what);
    progress_.clear();
    peer_.script({fault});
    max_bytes_ = limit;
    // The peer serves all the cases, so its requests are counted from here. One more per case
    // means that passing the limit is final.
    const std::size_t requests_before = peer_.requests().size();
    const auto done = run();
    EXPECT_EQ(done.has_value(), passes);
    EXPECT_EQ(peer_.requests().size(), requests_before + 1);
    if (passes) {
      ASSERT_TRUE(done.has_value()) << done.error();
      EXPECT_EQ(done->size, kSize);
      fs::remove(destination_);
      continue;
    }
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(),
              error::err_structured("download.invalid_range", "Download exceeded expected size"));
    EXPECT_FALSE(fs::exists(destination_));
    // Even the reports never show more than the limit, so the chunk that passes it is refused
    // before it is counted.
    for (const auto& p : progress()) EXPECT_LE(p.bytes_downloaded, limit);
    EXPECT_THAT(progress(DownloadPhase::Verifying), IsEmpty());
  }
  EXPECT_THAT(sleeps_.delays(), IsEmpty());
}

TEST(DownloadChecks, TheSizeLimitIsTheCatalogsExactSizeOrItsRoundedSizeWithRoomToSpare) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::optional<std::uint64_t> size_bytes;
    double size_mb;
    std::uint64_t limit;
  };
  // An exact 52428800 gets no spare room. A rounded 50 MB has 1 % = 0.5 MiB, below the minimum, so
  // 1 MiB is added and 51 MiB result; for 4370.5 the 1 % is the larger and is added with the
  // fraction of a byte dropped. A zero or negative size counts as unknown, and 1e12 MB is held to
  // the 64 GiB cap.
  for (const auto& [size_bytes, size_mb, limit] : {
           Case{52428800, 50.0, 52428800},
           Case{std::nullopt, 50.0, 51 * kMiB},
           Case{std::nullopt, 4370.5, 4370 * kMiB + kMiB / 2 + (4370 * kMiB + kMiB / 2) / 100},
           Case{std::nullopt, 0.0, kUnsizedArtifactLimit},
           Case{std::uint64_t{0}, -1.0, kUnsizedArtifactLimit},
           Case{std::nullopt, 1e12, kUnsizedArtifactLimit},
       }) {
    EXPECT_EQ(catalog_size_limit(size_bytes, size_mb), limit) << size_mb;
  }
}

TEST_F(VerifiedDownload, AnEmptyAnnouncedFileFailsAtOnce) {
  peer_.put(kPath, "");
  // The digest given is the right one for no bytes, so the digest check would pass and only the
  // size check can refuse the file.
  const auto done = run(testing::sha256_hex(""));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), error::err_structured("download.empty_file",
                                                "Downloaded file is empty — download failed."));
  EXPECT_EQ(peer_.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(VerifiedDownload, TheDigestIsCheckedAfterTheWholeFileAndAFailureLeavesNoFile) {
  parlix::testing::LogCapture logs("parlix_lib::download");
  const std::string actual = testing::sha256_hex(bytes_);
  // Well formed but wrong, so the failure comes from the comparison.
  const std::string other(64, 'a');
  const auto mismatch = run(other);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(),
            error::err_structured_params(
                "download.digest_mismatch", {{"expected", other}, {"actual", actual}},
                "Digest mismatch: expected " + other + ", got " + actual + "."));
  EXPECT_FALSE(fs::exists(destination_));

  // The missing digest is noticed only after the download, which is why the log line below can
  // name the digest of the rejected file.
  const auto missing = run(std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            error::err_structured("download.digest_missing",
                                  "Manifest has no sha256 for model model; refusing unverified "
                                  "artifact."));
  EXPECT_FALSE(fs::exists(destination_));
  EXPECT_THAT(logs.errors(),
              ::testing::Contains("STT model model: manifest has no sha256, artifact rejected "
                                  "unverified (sha256=" +
                                  actual + ")"));
  // Upper case is another digest: the catalog's are lowercase.
  std::string upper = actual;
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(code_of(run(upper).error()), "download.digest_mismatch");
}

TEST_F(VerifiedDownload, AFailedDigestTaskRemovesTheUnverifiedFile) {
  // The thrown text ends up in a plain error, not a structured one, and the finished but
  // unverified file must still go.
  seams::set_digest_task_hook([] { throw std::runtime_error("no thread for the digest"); });
  const auto done = run();
  // Reset before the first ASSERT, since a return from there would leave the hook throwing in
  // later tests.
  seams::set_digest_task_hook(nullptr);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Blocking digest task failed: no thread for the digest");
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(VerifiedDownload, AnUnreachableHostIsRetriedAsAConnectionFailure) {
  parlix::testing::RefusingPort refusing;
  const ArtifactRequest request{
      "model", "https://127.0.0.1:" + std::to_string(refusing.port()) + kPath,
      testing::sha256_hex(bytes_), destination_, settings::NetworkTimeouts{}};
  const auto done = download_verified_artifact(request, recorder(), operation_, verifier());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(code_of(done.error()), "download.connection_failed");
  EXPECT_THAT(fallback_of(done.error()), ::testing::StartsWith("Failed to connect: "));
  // Four waits mean five attempts, the same budget as for bad statuses and broken bodies.
  EXPECT_EQ(sleeps_.delays().size(), 4u);
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(VerifiedDownload, ADestinationThatCannotBeCreatedFailsBeforeAnyRequest) {
  // The parent directory does not exist and the call does not create it. The file is opened before
  // any request, so the missing digest never comes into play.
  const ArtifactRequest request{"model", peer_.url(kPath), std::nullopt,
                                tmp_.path() / "missing" / "x.part", settings::NetworkTimeouts{}};
  const auto done = download_verified_artifact(request, recorder(), operation_, verifier());
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error(), ::testing::StartsWith("Failed to create file: No such file"));
  EXPECT_THAT(peer_.requests(), IsEmpty());
}

TEST(DownloadChecks, APartialAnswerCountsOnlyWhenItContinuesWhereTheFileStands) {
  struct Case {
    const char* range;
    // No `length` means the header is not sent, a `known` of 0 means no total was learned before,
    // and no `total` means the answer must be refused.
    std::optional<const char*> length;
    std::uint64_t downloaded;
    std::uint64_t known;
    std::optional<std::uint64_t> total;
  };
  // With 100 bytes on disk, 100-999/1000 fits: 999 + 1 = 1000 and the rest is 900, so a
  // Content-Length of 899 fails. In 100-99/100 the start and total match, but the end lies before
  // the start. In the last row end + 1 overflows 64 bits to 0, and it must be refused, not
  // wrapped.
  const Case cases[] = {
      {"bytes 100-999/1000", "900", 100, 0, 1000},
      {"bytes 100-999/1000", std::nullopt, 100, 1000, 1000},
      {"bytes +100-+999/+1000", std::nullopt, 100, 0, 1000},
      {"bytes 100-999/1000", "899", 100, 0, std::nullopt},
      {"bytes 101-999/1000", std::nullopt, 100, 0, std::nullopt},
      {"bytes 100-998/1000", std::nullopt, 100, 0, std::nullopt},
      {"bytes 100-999/1000", std::nullopt, 100, 2000, std::nullopt},
      {"bytes 100-99/100", std::nullopt, 100, 0, std::nullopt},
      {"bytes 100-999/*", std::nullopt, 100, 0, std::nullopt},
      {"bytes */1000", std::nullopt, 100, 0, std::nullopt},
      {"items 100-999/1000", std::nullopt, 100, 0, std::nullopt},
      {"bytes 100 - 999/1000", std::nullopt, 100, 0, std::nullopt},
      {"bytes 0-18446744073709551615/18446744073709551615", std::nullopt, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    llm::HttpReply head;
    head.status = 206;
    head.headers.push_back({"Content-Range", c.range});
    if (c.length) head.headers.push_back({"Content-Length", *c.length});
    const auto total = resumed_download_total(head, c.downloaded, c.known);
    if (c.total) {
      EXPECT_EQ(total, *c.total) << c.range;
    } else {
      EXPECT_EQ(total, std::unexpected(error::err_structured("download.invalid_range",
                                                             "Invalid download range response")))
          << c.range;
    }
  }
  // A 206 with no Content-Range is refused even at offset 0 with an unknown total, where nothing
  // could contradict it.
  llm::HttpReply none;
  none.status = 206;
  EXPECT_FALSE(resumed_download_total(none, 0, 0).has_value());
}

TEST(DownloadChecks, TheSizeCheckRefusesEmptyFilesAndShortOnesAgainstAKnownTotal) {
  // An expected size of 0 means unknown, so any file that is not empty passes.
  EXPECT_TRUE(verify_download_size(5, 0).has_value());
  EXPECT_TRUE(verify_download_size(5, 5).has_value());
  EXPECT_EQ(code_of(verify_download_size(0, 0).error()), "download.empty_file");
  // Emptiness is checked before the comparison, so this is an empty file and not an incomplete
  // one.
  EXPECT_EQ(code_of(verify_download_size(0, 5).error()), "download.empty_file");
  EXPECT_EQ(
      verify_download_size(4, 5).error(),
      error::err_structured_params("download.incomplete", {{"received", "4"}, {"expected", "5"}},
                                   "Download incomplete: received 4 of 5 bytes. Try again."));
}

TEST(DownloadChecks, HashingReportsEvery256ReadsAndStopsWhenCancelled) {
  parlix::testing::TempDir tmp;
  // At 64 KiB a read, 256 reads make 16 MiB. The file needs 273 reads, so one report is due, and
  // the end of the file does not add a second.
  const std::string bytes = testing::random_bytes(17 * 1024 * 1024 + 5, 3);
  parlix::testing::write_file(tmp / "f", bytes);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const OperationContext operation(OperationId::model_download("m"));
  const auto digest = sha256_file(
      tmp / "f", operation,
      [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
  EXPECT_EQ(digest, testing::sha256_hex(bytes));
  EXPECT_THAT(reports,
              ElementsAre(std::pair<std::uint64_t, std::uint64_t>{16 * 1024 * 1024, bytes.size()}));

  const OperationContext cancelled(OperationId::model_download("m"));
  // Cancelled before the call, so the check ahead of the first read ends it; the empty callback is
  // allowed.
  cancelled.cancel();
  EXPECT_EQ(sha256_file(tmp / "f", cancelled, {}),
            std::unexpected(std::string("operation.cancelled: Operation cancelled")));
  EXPECT_EQ(code_of(sha256_file(tmp / "missing", operation, {}).error()), "download.digest_failed");
  // A directory cannot be hashed and gives the same code as a missing file.
  EXPECT_EQ(code_of(sha256_file(tmp.path(), operation, {}).error()), "download.digest_failed");

  std::vector<DownloadProgress> shown;
  verify_progress_reporter("m", [&](const DownloadProgress& p) { shown.push_back(p); })(25, 100);
  // A total of 0 gives 0 %, not a division by zero.
  verify_progress_reporter("m", [&](const DownloadProgress& p) { shown.push_back(p); })(25, 0);
  EXPECT_THAT(shown, ElementsAre(DownloadProgress{"m", 25, 100, 25.0, DownloadPhase::Verifying},
                                 DownloadProgress{"m", 25, 0, 0.0, DownloadPhase::Verifying}));
}

TEST(DownloadChecks, TheClientHoldsItsTimeOutsToTheirRangesAndFollowsRedirects) {
  struct Case {
    std::uint32_t connect, read, want_connect, want_read;
  };
  // The rows lie below, inside and above both ranges: 0 rises to 1 and 5 s, while 121 and 601 fall
  // to 120 and 600 s.
  for (const auto& c : {Case{0, 0, 1, 5}, Case{10, 15, 10, 15}, Case{121, 601, 120, 600}}) {
    // Only the last two fields are the download's own; the leading 10 and 15 must not show up in
    // the first and third rows.
    const auto client = build_download_client({10, 15, c.connect, c.read});
    EXPECT_EQ(client->connect_timeout(), std::chrono::seconds(c.want_connect));
    EXPECT_EQ(client->read_timeout(), std::chrono::seconds(c.want_read));
    // Zero means no overall deadline. A large file may take any length of time as long as bytes
    // keep coming within the read time-out.
    EXPECT_EQ(client->request_timeout(), std::chrono::nanoseconds::zero());
    EXPECT_TRUE(client->follows_redirects());
  }
}

TEST(DownloadChecks, StagingNumbersNeverRepeat) {
  const auto first = next_artifact_number();
  // The counter is shared by the whole process and other tests may have taken numbers, so the
  // first value seen here need not be 1.
  EXPECT_GE(first, 1u);
  EXPECT_EQ(next_artifact_number(), first + 1);
}

}  // namespace artifact_test
}  // namespace parlix::download
