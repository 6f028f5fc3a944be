// The real parlix-voice-worker program, spawned as the application spawns it, on the packed
// default model and flite speech.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "parlix_test_paths.hpp"
#include "support/speech_audio.hpp"
#include "support/temp_dir.hpp"
#include "voice-worker/testing/worker_process.hpp"
#include "worker-channel/testing/socket_pair.hpp"

namespace parlix::voice_worker {
namespace worker_integration_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::event_of;
using ::testing::HasSubstr;
using testing::is_terminal;
using testing::response_of;
using testing::WorkerProcess;

using Events = msg::WorkerEvent;
using Responses = msg::Response;

const char* const kWorker = PARLIX_VOICE_WORKER_BIN;
const char* const kModelDir = PARLIX_DEFAULT_STT_MODEL_DIR;
const char* const kVadModel = PARLIX_VAD_MODEL_FILE;
// Generous: the sanitizer build decodes several times slower than real time allows for.
constexpr auto kReply = 60s;
// The limit for a whole decoding pass, and for validation with its model load, where kReply covers
// the wait for a single message.
constexpr auto kPass = 100s;

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Joins with single spaces and none at the ends: {"a b", "c"} gives "a b c".
std::string words_of_phrases(std::initializer_list<const char*> phrases) {
  std::string out;
  for (const char* p : phrases) out += (out.empty() ? "" : " ") + std::string(p);
  return out;
}

// Holds one worker at a time for a test, together with its directories and the events read so far.
// The helpers share `events_`: ask adds to it, preload checks and clears it, pass_events takes it
// over.
class Worker : public ::testing::Test {
 protected:
  // Each case unpacks the model into a cache of its own.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"XDG_CACHE_HOME", cache_.path().string()}};
  }

  WorkerProcess& start(std::vector<std::string> args = WorkerProcess::serve_args()) {
    // emplace first destroys an earlier worker, which kills and reaps it. A test may therefore
    // call start repeatedly, but should be done with the previous worker by then.
    worker_.emplace(kWorker, std::move(args), env());
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failed
    // start the test goes on and fails at its next step.
    EXPECT_EQ(worker_->start_error(), "");
    return *worker_;
  }

  static msg::PreloadRequest config(bool with_vad = true) {
    msg::PreloadRequest p;
    p.model_path = kModelDir;
    if (with_vad) p.vad_path = kVadModel;
    p.options.threads = 2;
    return p;
  }

  // Sends a request and returns its reply; events before it are kept in `events_`.
  msg::Response ask(const msg::Request& request, std::span<const std::uint8_t> payload = {}) {
    const auto id = worker_->send(request, payload);
    for (;;) {
      // Each message gets the full limit anew, so kReply bounds the gap between messages and not
      // the whole call.
      auto message = worker_->next_message(kReply);
      if (!message) {
        ADD_FAILURE() << "no reply to request " << id << "; stderr: " << worker_->stderr_text();
        // A made-up reply, since a value must be returned. It matches none of the replies the
        // tests expect, so the caller's own check fails as well.
        return Responses::Rejected{"no reply", std::nullopt};
      }
      // Matching on the id skips late replies to requests that were sent without waiting for an
      // answer.
      if (const auto* r = response_of(*message); r && message->reply_to == id) return *r;
      if (const auto* e = event_of(*message)) events_.push_back(*e);
    }
  }

  msg::Response send_audio(const std::vector<float>& samples) {
    // Every piece goes out with index 0. The payload is a view of `samples`, which the caller
    // keeps alive until the reply is in.
    return ask(testing::segment_request(0, samples.size()), msg::f32le_view(samples));
  }

  void preload(msg::PreloadRequest request = config()) {
    const auto r = ask(msg::Request::Preload{std::move(request)});
    ASSERT_TRUE(r.is<Responses::PreloadCompleted>()) << msg::debug_text(r);
    // Loading announces exactly one Stage event before its reply. It is cleared afterwards so that
    // later checks see only the events of the pass.
    ASSERT_THAT(events_, ElementsAre(::testing::Property(&Events::is<Events::Stage>, true)));
    events_.clear();
  }

  // Events up to the end of the pass.
  std::vector<msg::WorkerEvent> pass_events() {
    // Events that ask read on the way to a reply come first, which keeps the order of arrival. The
    // terminal event must still be unread at this point, or the loop below waits out kPass.
    std::vector<msg::WorkerEvent> out = std::exchange(events_, {});
    for (const auto& m : worker_->messages_until(is_terminal, kPass)) {
      if (const auto* e = event_of(m)) out.push_back(*e);
    }
    return out;
  }

  parlix::testing::TempDir cache_;
  parlix::testing::TempDir files_;
  // Declared after the directories and so destroyed before them: the child is gone before its
  // cache and files are removed.
  std::optional<WorkerProcess> worker_;
  std::vector<msg::WorkerEvent> events_;
};

TEST_F(Worker, AnIdleWorkerSendsAHeartbeatAboutEverySecond) {
  auto& worker = start();
  std::vector<msg::OutboundEnvelope> beats;
  std::chrono::steady_clock::time_point first;
  while (beats.size() < 4) {
    // Uses next, because next_message would skip the very envelopes this test counts.
    auto envelope = worker.next(20s);
    ASSERT_TRUE(envelope) << worker.stderr_text();
    // The clock starts when the first beat is read, so the four beats span three gaps. The bound
    // of 2s leaves a second of slack in case that first beat was read late.
    if (beats.empty()) first = std::chrono::steady_clock::now();
    beats.push_back(std::move(*envelope));
  }
  // Three gaps of at least a second each, whatever the machine's load.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 2s);
  for (std::size_t i = 0; i < beats.size(); ++i) {
    // Message ids and the heartbeat's own counter both start at 1 and rise together, as the worker
    // has sent nothing else.
    EXPECT_EQ(beats[i].message_id, i + 1);
    EXPECT_FALSE(beats[i].reply_to);
    EXPECT_EQ(*event_of(beats[i]),
              Events(Events::Heartbeat{i + 1, msg::VoiceStage::Idle, 0, 0.0f}));
  }
  EXPECT_THAT(worker.stderr_text(), HasSubstr("[INFO][parlix_voice_worker] voice-worker: "
                                              "started on fd "));
}

TEST_F(Worker, AnotherProtocolIsRefusedOnceAndEndsTheWorkerWithStatusOne) {
  auto& worker = start();
  // The last argument is the protocol number: 3 here, where send uses 2 by default. The reply
  // still names this request, so the id is read even from an envelope that is refused.
  const auto id = worker.send(msg::Request::Begin{0, "pipeline"}, {}, 3);
  auto reply = worker.next_message(kReply);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->reply_to, id);
  EXPECT_EQ(*response_of(*reply),
            Responses(Responses::Rejected{"protocol version mismatch", std::nullopt}));
  EXPECT_TRUE(worker.stream_ends(kReply));
  EXPECT_EQ(worker.wait_exit(kReply), 1);
}

TEST_F(Worker, EndsWithTheStatusOfHowItsInputEnded) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    int status;
  };
  const std::string end = R"({"protocol":2,"message_id":1,"body":"End"})";
  // The first length counts the 4 bytes of the second length field as well. The envelope has 42
  // bytes, so the header announces 46 and 42, but only 10 bytes of the envelope follow.
  auto cut = worker_channel::testing::header_bytes(static_cast<std::uint32_t>(4 + end.size()),
                                                   static_cast<std::uint32_t>(end.size()));
  cut.insert(cut.end(), end.begin(), end.begin() + 10);
  const Case cases[] = {
      {"the application closes its end", {}, 0},
      {"a frame with total_len below 4", worker_channel::testing::header_bytes(3, 0), 1},
      {"a frame cut short", cut, 1},
  };
  for (const auto& c : cases) {
    auto& worker = start();
    // The bytes go out before the shutdown, which closes only our sending half: the worker sees
    // its input end while our descriptor stays open. With no bytes the input ends between two
    // frames, which is the regular end with status 0.
    worker.send_raw(c.bytes);
    ::shutdown(worker.socket(), SHUT_WR);
    EXPECT_EQ(worker.wait_exit(kReply), c.status) << c.name;
  }
}

TEST_F(Worker, RefusesACommandLineWithoutADescriptor) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The first three give no descriptor number, so main prints its message and returns the usage
  // status. "-1" does parse as a number, so it gets past that check and the worker fails later
  // with status 1.
  const Case cases[] = {{{}, 2}, {{"--fd"}, 2}, {{"--fd", "x"}, 2}, {{"--fd", "-1"}, 1}};
  for (const auto& c : cases) {
    auto& worker = start(c.args);
    EXPECT_EQ(worker.wait_exit(kReply), c.status) << ::testing::PrintToString(c.args);
    if (c.status == 2) {
      // The whole output is compared, so nothing may be logged before the message. It is complete
      // because wait_exit has joined the reader.
      EXPECT_EQ(worker.stderr_text(), "parlix-voice-worker: missing --fd <n>\n");
    }
  }
}

TEST_F(Worker, ABatchPassOnSpeechEndsCompletedWithTheWords) {
  start();
  preload();
  const auto audio =
      concat({parlix::testing::silence(0.5), parlix::testing::speech("the weather is nice today"),
              parlix::testing::silence(0.5)});
  ASSERT_TRUE(ask(msg::Request::Begin{0, "pipeline"}).is<Responses::Accepted>());
  // Two pieces, as the application cuts long recordings.
  const std::size_t half = audio.size() / 2;
  // The braces build a vector from an iterator range. `half` rounds down and the second piece
  // takes the rest, so an odd count loses no sample.
  ASSERT_TRUE(send_audio({audio.begin(), audio.begin() + half}).is<Responses::SegmentAccepted>());
  ASSERT_TRUE(send_audio({audio.begin() + half, audio.end()}).is<Responses::SegmentAccepted>());
  worker_->send(msg::Request::End{});
  const auto events = pass_events();
  // The least a pass sends is Decoding, Done and Completed. The indexing from the end further down
  // relies on this check.
  ASSERT_GE(events.size(), 3u);
  const auto* decoding = events.front().get_if<Events::Stage>();
  ASSERT_NE(decoding, nullptr) << msg::debug_text(events.front());
  EXPECT_EQ(decoding->stage, msg::VoiceStage::Decoding);
  // Looks only at what lies between the first event and the last two: with 5 events these are 1
  // and 2, with 3 there are none.
  for (std::size_t i = 1; i + 2 < events.size(); ++i) {
    EXPECT_TRUE(events[i].is<msg::TranscribeProgress>()) << msg::debug_text(events[i]);
  }
  const auto* done = events[events.size() - 2].get_if<Events::Stage>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->stage, msg::VoiceStage::Done);
  const auto* completed = events.back().get_if<Events::Completed>();
  ASSERT_NE(completed, nullptr) << msg::debug_text(events.back());
  EXPECT_EQ(completed->text, "the weather is nice today");
  EXPECT_EQ(completed->runtime.engine, "CrispASR ca-0.8.49.1");
  EXPECT_EQ(completed->runtime.device, msg::SttDevice::Cpu);
}

// The order of the requests is part of the test, as each answer depends on the state left by those
// before it: first no session and no model, then an open session without a model, then its failed
// end.
TEST_F(Worker, RequestsItCannotServeGetTheirRejections) {
  start();
  const auto rejected = [](std::string reason) {
    return Responses(Responses::Rejected{std::move(reason), std::nullopt});
  };
  EXPECT_EQ(send_audio({0.1f}), rejected("no active session"));
  EXPECT_EQ(ask(msg::Request::End{}), rejected("no active session"));
  EXPECT_EQ(ask(msg::Request::CheckTermCoverage{{"weather"}}),
            rejected("STT: STT model not loaded"));

  // A session can begin before any model is loaded. The refused second Begin leaves the first
  // session open, as the accepted segment below shows.
  EXPECT_EQ(ask(msg::Request::Begin{0, "live_pipeline"}), Responses(Responses::Accepted{}));
  EXPECT_EQ(ask(msg::Request::Begin{0, "pipeline"}), rejected("session already active"));
  // One sample takes 4 bytes, so 6 bytes do not fit the single sample announced.
  const std::vector<std::uint8_t> six = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ask(testing::segment_request(0, 1), six), rejected("invalid segment payload"));
  EXPECT_EQ(send_audio({0.1f, 0.2f}), Responses(Responses::SegmentAccepted{}));
  EXPECT_EQ(ask(msg::Request::End{}), rejected("no preload config"));
  // The failed End shows up twice, as the reply to the request and as a Failed event with the same
  // reason after it.
  EXPECT_THAT(pass_events(), ElementsAre(Events(Events::Failed{"no preload config", {}})));

  const std::string missing = (files_.path() / "no-model").string();
  msg::PreloadRequest bad = config();
  bad.model_path = missing;
  EXPECT_EQ(ask(msg::Request::Preload{bad}),
            rejected("STT: Каталог модели не найден: " + missing +
                     ". Проверьте путь в настройках (General → Transcription → Model Path)."));

  const fs::path odd = files_.path() / "odd.f32";
  // 10 bytes are two samples of 4 bytes and a remainder of 2, so the input is refused before
  // anything is written.
  parlix::testing::write_file(odd, std::string(10, '\0'));
  const fs::path out = files_.path() / "out.f32";
  const fs::path absent = files_.path() / "absent.f32";
  const fs::path nowhere = files_.path() / "missing" / "out.f32";
  EXPECT_EQ(ask(msg::Request::EnhanceClip{absent.string(), out.string(), {}, true}),
            rejected("read " + absent.string() + ": No such file or directory (os error 2)"));
  EXPECT_EQ(ask(msg::Request::EnhanceClip{odd.string(), out.string(), {}, true}),
            rejected("input " + odd.string() + ": 10 bytes is not f32 samples"));
  // 8 bytes are two whole samples. The input now passes, and the failure comes from the output,
  // whose directory does not exist.
  parlix::testing::write_file(odd, std::string(8, '\0'));
  EXPECT_EQ(ask(msg::Request::EnhanceClip{odd.string(), nowhere.string(), {}, true}),
            rejected("write " + nowhere.string() + ": No such file or directory (os error 2)"));
}

TEST_F(Worker, ACancelDuringALongPassEndsItCancelled) {
  start();
  preload(config(false));
  std::vector<float> audio;
  for (const char* phrase :
       {"the weather is nice today", "please call me tomorrow morning",
        "we will meet at the station at noon", "the quick brown fox jumps over the lazy dog"}) {
    audio = concat({audio, parlix::testing::speech(phrase), parlix::testing::silence(0.4)});
  }
  // Doubling the four phrases to eight makes the pass long enough for the Cancel to arrive while
  // decoding still runs. With too little audio the pass could end Completed first.
  audio = concat({audio, audio});
  ASSERT_TRUE(ask(msg::Request::Begin{0, "pipeline"}).is<Responses::Accepted>());
  ASSERT_TRUE(send_audio(audio).is<Responses::SegmentAccepted>());
  worker_->send(msg::Request::End{});
  // Once decoding has begun.
  auto decoding = worker_->next_message(kReply);
  ASSERT_TRUE(decoding);
  // This Stage event is consumed here, so pass_events returns only what comes after it.
  ASSERT_TRUE(event_of(*decoding) && event_of(*decoding)->is<Events::Stage>());
  worker_->send(msg::Request::Cancel{});
  const auto events = pass_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Events(Events::Cancelled{}));
  // Exactly one: the Cancel itself, taken after the pass, finds no session; the worker is
  // ready for the next one.
  EXPECT_EQ(ask(msg::Request::Begin{0, "pipeline"}), Responses(Responses::Accepted{}));
  // ask stores any event that arrives before its reply, so a second Cancelled would show up here.
  EXPECT_TRUE(events_.empty());
}

TEST_F(Worker, EnhancesAClipFromFileToAPrivateFile) {
  // No preload follows: enhancing a clip needs neither a loaded speech model nor a session.
  start();
  const auto clip = parlix::testing::speech("the weather is nice today");
  const fs::path in = files_.path() / "in.f32";
  const fs::path out = files_.path() / "out.f32";
  const auto bytes = msg::f32le_bytes(clip);
  parlix::testing::write_file(in, std::string(bytes.begin(), bytes.end()));
  // The reply carries the number of samples, which equals that of the input. The file size check
  // below is the same count at 4 bytes each.
  EXPECT_EQ(ask(msg::Request::EnhanceClip{in.string(), out.string(), 1.5f, true}),
            Responses(Responses::Enhanced{clip.size()}));
  EXPECT_EQ(fs::file_size(out), clip.size() * 4);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions: 0600 lets only the
  // owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Worker, ShutdownIsTheLastFrameAndTheWorkerEndsWithStatusZero) {
  auto& worker = start();
  preload();
  const auto id = worker.send(msg::Request::Shutdown{});
  // Collects every frame, heartbeats included, until the stream ends. Anything sent after the
  // shutdown reply would then be the last element and fail the checks below.
  std::vector<msg::OutboundEnvelope> after;
  while (auto envelope = worker.next(kReply)) after.push_back(std::move(*envelope));
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().reply_to, id);
  EXPECT_EQ(*response_of(after.back()), Responses(Responses::ShutdownAccepted{}));
  EXPECT_EQ(worker.wait_exit(kReply), 0);
}

TEST_F(Worker, ValidationLoadsTheModelOnceAndReportsAFailureAsOneJsonLine) {
  // The directory is pasted into the JSON without escaping, so its path must not contain quotes or
  // backslashes.
  const auto argument = [](const std::string& dir) {
    return R"({"model_path":")" + dir +
           R"(","options":{"threads":2,"decode_strategy":"Greedy","language":null,)"
           R"("whisper_tail_paddings":-1,"blank_penalty":0.0,"provider":"cpu","hotwords":"",)"
           R"("hotwords_boost":4.0,"vad":{"threshold":0.35,"min_speech_ms":80,)"
           R"("min_silence_ms":500,"edge_padding_ms":300}}})";
  };
  auto& good = start({"--validate-stt-model", argument(kModelDir)});
  EXPECT_EQ(good.wait_exit(kPass), 0) << good.stderr_text();
  EXPECT_THAT(good.stderr_text(), ::testing::Not(HasSubstr("\"error\"")));

  const fs::path onnx = files_.path() / "onnx";
  fs::create_directories(onnx);
  parlix::testing::write_file(onnx / "model.onnx", "x");
  // The extra "--fd 3" shows that validation wins over serving when both are given.
  auto& refused = start({"--validate-stt-model", argument(onnx.string()), "--fd", "3"});
  EXPECT_EQ(refused.wait_exit(kReply), 2);
  // Only the end of the output is compared, so log lines may come before the JSON line.
  EXPECT_THAT(refused.stderr_text(),
              ::testing::EndsWith(R"({"code":"stt.model_onnx_unsupported","error":"Модель в )"
                                  R"(формате ONNX не поддерживается, нужна GGUF-модель: )" +
                                  onnx.string() + "\"}\n"));

  // A number where the path should be a string: the request itself does not parse, and the error
  // is plain text instead of JSON.
  auto& bad = start({"--validate-stt-model", "{\"model_path\":1}"});
  EXPECT_EQ(bad.wait_exit(kReply), 2);
  EXPECT_EQ(bad.stderr_text(),
            "невалидный payload валидации STT-модели: invalid type: integer `1`, expected a "
            "string\n");
}

TEST_F(Worker, LiveFeedingSendsTheTextOfEachPhraseWhileTheRecordingGoesOn) {
  start();
  preload();
  const char* first = "the weather is nice today";
  const char* second = "please call me tomorrow morning";
  const auto audio = concat({parlix::testing::silence(0.5), parlix::testing::speech(first),
                             parlix::testing::silence(1.5), parlix::testing::speech(second),
                             parlix::testing::silence(1.5)});
  ASSERT_TRUE(ask(msg::Request::Begin{0, "live_pipeline"}).is<Responses::Accepted>());
  for (std::size_t at = 0; at < audio.size(); at += 4000) {
    // The last piece may be shorter: 10000 samples go out as 4000, 4000 and 2000.
    const std::size_t n = std::min<std::size_t>(4000, audio.size() - at);
    // Each piece waits for its reply, and ask gathers the phrase texts that arrive meanwhile. Both
    // must therefore be there once the last piece is accepted, before End is sent.
    ASSERT_TRUE(send_audio({audio.begin() + static_cast<std::ptrdiff_t>(at),
                            audio.begin() + static_cast<std::ptrdiff_t>(at + n)})
                    .is<Responses::SegmentAccepted>());
  }
  // Both phrases were followed by enough silence to count as finished before the end.
  EXPECT_THAT(events_, ElementsAre(Events(Events::SegmentText{0, first}),
                                   Events(Events::SegmentText{1, second})));
  events_.clear();
  worker_->send(msg::Request::End{});
  const auto events = pass_events();
  // Unlike the batch pass there is no Decoding stage and no progress, only Done and Completed.
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].is<Events::Stage>());
  EXPECT_EQ(events[0].get_if<Events::Stage>()->stage, msg::VoiceStage::Done);
  const auto* completed = events[1].get_if<Events::Completed>();
  ASSERT_NE(completed, nullptr) << msg::debug_text(events[1]);
  // The final text holds both phrases again, joined by a space, although each was already sent on
  // its own.
  EXPECT_EQ(completed->text, words_of_phrases({first, second}));
}

}  // namespace worker_integration_test
}  // namespace parlix::voice_worker
