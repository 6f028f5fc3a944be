// The inference thread in-process on the scriptable speech library, with the test in the
// socket thread's place at the other ends of the two channels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "voice-engine/testing/fake_crispasr.hpp"
#include "voice-engine/testing/log_capture.hpp"
#include "voice-worker/loop.hpp"
#include "voice-worker/testing/worker_process.hpp"

namespace parlix::voice_worker::loop_ {
namespace inference_test {

using namespace std::chrono_literals;
using voice_engine::testing::fake_crispasr;
using voice_engine::testing::FakeSegment;
using voice_engine::testing::FakeTranscribe;
using voice_engine::testing::FakeWord;

using Events = msg::WorkerEvent;
using Responses = msg::Response;

// The longest wait for a single message, not a delay: a test spends it only when the thread fails
// to answer.
constexpr auto kWait = 30s;

// One message the inference thread queued, as the test compares it.
struct Sent {
  // The id of the request a reply answers; absent for events.
  std::optional<std::uint64_t> reply_to;
  msg::Outbound body;

  // The matchers compare whole messages with this operator and print mismatches with the one
  // below.
  friend bool operator==(const Sent&, const Sent&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << (s.reply_to ? "reply to " + std::to_string(*s.reply_to) + ": " : "event: ")
              << msg::debug_text(s.body);
  }
};

Sent reply(std::uint64_t id, msg::Response r) { return {id, msg::Outbound(std::move(r))}; }
// Leaves reply_to empty, which is what tells an expected event from an expected reply.
Sent event(msg::WorkerEvent e) { return {std::nullopt, msg::Outbound(std::move(e))}; }
// The code defaults to none, as for refusals caused by request order or shape; engine errors that
// have a code pass it explicitly.
Sent rejected(std::uint64_t id, std::string reason,
              std::optional<std::string> code = std::nullopt) {
  return reply(id, Responses::Rejected{std::move(reason), std::move(code)});
}
Sent failed(std::string error) { return event(Events::Failed{std::move(error), std::nullopt}); }

// Four bytes per sample, so one sample gives a payload of 4 bytes.
std::vector<std::uint8_t> payload_of(std::vector<float> samples) {
  return msg::f32le_bytes(samples);
}

// Runs the real inference_loop on its own thread and keeps the far end of both channels. The
// scripted speech library is global state that the thread reads, so a test sets an answer before
// sending the request that uses it and calls drain() to wait until the thread has caught up.
class InferenceThread : public ::testing::Test {
 protected:
  InferenceThread() {
    // Clears scripts left in the global fake before the thread can read them.
    voice_engine::testing::reset_fake_crispasr();
    std::filesystem::create_directories(model_dir_);
    // Preload is given the directory, so it needs a GGUF file inside; one byte is enough for the
    // fake library.
    parlix::testing::write_file(model_dir_ / "model.gguf", "x");
    auto [request_tx, request_rx] = runtime::channel<msg::RequestEnvelope>();
    auto [outbound_tx, outbound_rx] = outbound_channel();
    request_tx_ = std::move(request_tx);
    outbound_rx_ = std::move(outbound_rx);
    auto engine = std::make_unique<voice_engine::engine::VoiceEngine>();
    // The flag has to be taken before the engine moves into the thread. It is how a test raises a
    // cancellation from outside, as the socket thread does.
    cancel_ = engine->cancel_flag();
    // The stage cell and the shutdown flag are shared pointers, so the copies given to the thread
    // write to the values the tests read.
    thread_ = std::thread(inference_loop, std::move(engine), std::move(request_rx),
                          std::move(outbound_tx), stage_, shutdown_);
  }

  ~InferenceThread() override {
    // Without senders the loop ends.
    request_tx_ = RequestSender();
    // Joining comes before the reset, so the fake is not changed while the loop may still use it.
    // After a Shutdown the loop has already left and the join simply returns.
    thread_.join();
    voice_engine::testing::reset_fake_crispasr();
  }

  // Ids start at 1 and rise by one per request. The returned id is the one just sent, which the
  // test later matches against reply_to.
  std::uint64_t send(msg::Request request, std::vector<std::uint8_t> payload = {}) {
    msg::RequestEnvelope envelope;
    envelope.message_id = next_id_++;
    envelope.body = std::move(request);
    envelope.payload = std::move(payload);
    request_tx_.send(std::move(envelope));
    return next_id_ - 1;
  }

  std::uint64_t segment(std::vector<float> samples, std::optional<float> high_band_db = {}) {
    // Built before the samples are moved into the payload, because it needs their count.
    const auto request = testing::segment_request(0, samples.size(), high_band_db);
    return send(request, payload_of(std::move(samples)));
  }

  // Without a VAD path a live or replayed session falls back to a batch pass, so this argument
  // decides which route a test takes. The fixture names vad.bin but writes no such file.
  msg::PreloadRequest config(bool with_vad = false) const {
    msg::PreloadRequest p;
    p.model_path = model_dir_.string();
    if (with_vad) p.vad_path = (tmp_ / "vad.bin").string();
    p.options.threads = 1;
    return p;
  }

  std::uint64_t preload(msg::PreloadRequest request) {
    return send(msg::Request::Preload{std::move(request)});
  }

  // Everything queued up to the answer of a marker request sent now, which is left out: the
  // thread handles requests in order, so nothing that comes later belongs to the requests
  // before. The marker, a term check of no forms, changes nothing.
  std::vector<Sent> drain() {
    // Gets an answer whether or not a model is loaded, a refusal in one case and an empty result
    // in the other. Only its id is looked at.
    const auto marker = send(msg::Request::CheckTermCoverage{{}});
    std::vector<Sent> out;
    for (;;) {
      auto envelope = outbound_rx_.recv(std::stop_token{}, kWait);
      if (!envelope) {
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded and what has arrived so far is returned.
        ADD_FAILURE() << "no answer to the marker";
        return out;
      }
      // Has to run before the body is moved out of the envelope.
      check_numbering(*envelope);
      Sent sent{envelope->reply_to, std::move(envelope->body)};
      if (sent.reply_to == marker) return out;
      out.push_back(std::move(sent));
    }
  }

  // Replies carry their request's id twice; events count from 1, a Stage with its id.
  void check_numbering(const msg::OutboundEnvelope& envelope) {
    EXPECT_EQ(envelope.protocol, 2u);
    EXPECT_TRUE(envelope.payload.empty());
    if (envelope.reply_to) {
      EXPECT_EQ(envelope.message_id, *envelope.reply_to);
      return;
    }
    // The expected number carries over from one drain() to the next, so a lost, repeated or
    // reordered event shows up here even if a test looks only at the last message.
    EXPECT_EQ(envelope.message_id, ++events_seen_);
    const auto* e = envelope.body.get_if<msg::WorkerEvent>();
    // The body may hold a response instead of an event, hence the null check before asking for a
    // Stage.
    if (const auto* stage = e ? e->get_if<Events::Stage>() : nullptr) {
      EXPECT_EQ(stage->sequence, envelope.message_id);
    }
  }

  // Sequence 0 matches a received Stage only after without_stage_sequences has cleared its number.
  static Sent stage(msg::VoiceStage s) { return event(Events::Stage{0, s}); }

  // A Stage as the thread sends it carries its event number; compare without it.
  static std::vector<Sent> without_stage_sequences(std::vector<Sent> sent) {
    for (auto& s : sent) {
      auto* e = s.body.get_if<msg::WorkerEvent>();
      if (auto* st = e ? e->get_if<Events::Stage>() : nullptr) st->sequence = 0;
    }
    return sent;
  }

  std::vector<Sent> drain_plain() { return without_stage_sequences(drain()); }

  // The runtime that the fake library leads the engine to report, as found in PreloadCompleted and
  // Completed.
  msg::SttRuntime fake_runtime() const {
    return msg::SttRuntime::crispasr(msg::SttDevice::Cpu, "fake");
  }

  // Scripts one transcription made of a single segment. Word probabilities are optional and matter
  // only to tests of low confidence.
  static FakeTranscribe says(std::string text, std::vector<FakeWord> words = {}) {
    FakeTranscribe t;
    t.segments.push_back(FakeSegment{std::move(text), std::move(words)});
    return t;
  }

  parlix::testing::TempDir tmp_;
  // Built from tmp_, so it has to stay declared after it.
  std::filesystem::path model_dir_ = tmp_ / "model";
  RequestSender request_tx_;
  OutboundReceiver outbound_rx_;
  CancelFlag cancel_;
  StageCell stage_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  ShutdownFlag shutdown_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
  std::uint64_t next_id_ = 1;
  // Events checked so far, compared with the thread's own counter in check_numbering.
  std::uint64_t events_seen_ = 0;
};

TEST_F(InferenceThread, RequestsInTheWrongOrderGetTheirRejections) {
  const auto segment_first = segment({0.1f});
  const auto end_first = send(msg::Request::End{});
  const auto begin = send(msg::Request::Begin{0, "pipeline"});
  const auto begin_again = send(msg::Request::Begin{0, "pipeline"});
  // Six bytes against a descriptor of one sample: wrong length and not whole samples.
  const auto six_bytes = send(testing::segment_request(0, 1), {1, 2, 3, 4, 5, 6});
  // One whole sample where the descriptor announces two, so only the length comparison can catch
  // it.
  const auto short_of_descriptor = send(testing::segment_request(0, 2), payload_of({0.1f}));
  // Accepted because the two refused segments before it left the session open.
  const auto still_open = segment({0.1f, 0.2f});
  const auto coverage = send(msg::Request::CheckTermCoverage{{"a", "b"}});
  // End without a configuration produces two messages, the refusal and the Failed event.
  const auto end = send(msg::Request::End{});
  EXPECT_THAT(
      drain(),
      ::testing::ElementsAre(
          rejected(segment_first, "no active session"), rejected(end_first, "no active session"),
          reply(begin, Responses::Accepted{}), rejected(begin_again, "session already active"),
          rejected(six_bytes, "invalid segment payload"),
          rejected(short_of_descriptor, "invalid segment payload"),
          reply(still_open, Responses::SegmentAccepted{}),
          rejected(coverage, "STT: STT model not loaded"), rejected(end, "no preload config"),
          failed("no preload config")));
  // 0 is the idle stage. The read needs no waiting, since the marker was answered after the last
  // stage change.
  EXPECT_EQ(stage_->load(), 0u);
}

// Begin is still answered with Accepted, so the fallback becomes visible only at End, where the
// missing configuration is reported.
TEST_F(InferenceThread, LiveBeforeAnyPreloadRunsAsBatchAndFailsWithoutConfig) {
  const auto begin = send(msg::Request::Begin{0, "live_pipeline"});
  const auto piece = segment({0.1f, 0.2f});
  const auto end = send(msg::Request::End{});
  EXPECT_THAT(drain(), ::testing::ElementsAre(reply(begin, Responses::Accepted{}),
                                              reply(piece, Responses::SegmentAccepted{}),
                                              rejected(end, "no preload config"),
                                              failed("no preload config")));
}

TEST_F(InferenceThread, PreloadReportsTheRuntimeAndTheLibrarysCapabilities) {
  // One backend per line: its name, a tab, then its capabilities separated by commas.
  fake_crispasr().caps_text = "parakeet\ttranscribe,hotwords\nwhisper\ttranscribe\n";
  const auto id = preload(config());
  EXPECT_THAT(drain_plain(),
              ::testing::ElementsAre(
                  stage(msg::VoiceStage::Preloading),
                  reply(id, Responses::PreloadCompleted{fake_runtime(),
                                                        {{"parakeet", {"transcribe", "hotwords"}},
                                                         {"whisper", {"transcribe"}}}})));
  EXPECT_EQ(stage_->load(), 0u);
}

TEST_F(InferenceThread, AFailedPreloadKeepsThePreviousConfiguration) {
  std::filesystem::create_directories(tmp_ / "onnx");
  // A directory holding only an ONNX model makes the engine refuse the Preload with a code.
  parlix::testing::write_file(tmp_ / "onnx" / "model.onnx", "x");
  msg::PreloadRequest onnx = config();
  onnx.model_path = (tmp_ / "onnx").string();

  // With none before it, the passes still have no configuration.
  const auto refused = preload(onnx);
  send(msg::Request::Begin{0, "pipeline"});
  const auto end = send(msg::Request::End{});
  auto first = drain_plain();
  // Preloading and the refusal come from Preload, Accepted from Begin, and a refusal plus Failed
  // from End.
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[0], stage(msg::VoiceStage::Preloading));
  EXPECT_EQ(first[1], rejected(refused,
                               "STT: Модель в формате ONNX не поддерживается, нужна GGUF-модель: " +
                                   onnx.model_path,
                               "stt.model_onnx_unsupported"));
  EXPECT_EQ(first[3], rejected(end, "no preload config"));

  // After a good one, a failing one leaves it in place.
  preload(config());
  // Refused like the first one, but now a good configuration is already stored and the pass below
  // must use it.
  preload(onnx);
  fake_crispasr().transcribes.push_back(says("still here"));
  send(msg::Request::Begin{0, "pipeline"});
  segment(std::vector<float>(1600, 0.01f));
  send(msg::Request::End{});
  const auto second = drain_plain();
  ASSERT_FALSE(second.empty());
  // Completed with the scripted text shows that both the stored configuration and the model still
  // work after the refusal.
  EXPECT_EQ(second.back(), event(Events::Completed{"still here", fake_runtime(), {}}));
}

TEST_F(InferenceThread, ABatchPassSendsDecodingProgressDoneAndCompletedInOrder) {
  constexpr std::uint64_t n = 3200;
  // Of the two words, the one at 0.9 passes and the one at 0.3 must be listed as low confidence.
  FakeTranscribe answer = says("hello world", {{"hello", 0.9f}, {"world", 0.3f}});
  // Two steps are scripted, yet three progress events are expected: the pass closes with one in
  // which the processed count equals the total.
  answer.progress = {{1000, n}, {2000, n}};
  fake_crispasr().transcribes.push_back(answer);
  const auto loaded = preload(config());
  const auto begin = send(msg::Request::Begin{0, "pipeline"});
  // The two halves of 1600 samples must reach the pass as one buffer, which the total of 3200 in
  // the progress events confirms.
  const auto first = segment(std::vector<float>(n / 2, 0.01f), -20.0f);
  const auto second = segment(std::vector<float>(n / 2, 0.01f));
  send(msg::Request::End{});
  const auto sent = drain_plain();
  // Two messages from Preload, three replies to Begin and the segments, then six events of the
  // pass.
  ASSERT_EQ(sent.size(), 11u);
  EXPECT_EQ(sent[1].reply_to, loaded);
  EXPECT_THAT(std::vector<Sent>(sent.begin() + 2, sent.end()),
              ::testing::ElementsAre(
                  reply(begin, Responses::Accepted{}), reply(first, Responses::SegmentAccepted{}),
                  reply(second, Responses::SegmentAccepted{}), stage(msg::VoiceStage::Decoding),
                  event(msg::TranscribeProgress{1000, n}), event(msg::TranscribeProgress{2000, n}),
                  event(msg::TranscribeProgress{n, n}), stage(msg::VoiceStage::Done),
                  event(Events::Completed{"hello world", fake_runtime(), {"world"}})));
  EXPECT_EQ(stage_->load(), 0u);
}

TEST_F(InferenceThread, CancelEndsAnOpenSessionAndOtherwiseOnlyClearsTheFlag) {
  // No session: nothing is sent, and the raised flag does not reach the next pass.
  preload(config());
  // Raised before the Cancel is sent, in the order the socket thread uses.
  cancel_->store(true);
  send(msg::Request::Cancel{});
  send(msg::Request::Begin{0, "pipeline"});
  segment(std::vector<float>(1600, 0.01f));
  fake_crispasr().transcribes.push_back(says("not cancelled"));
  send(msg::Request::End{});
  auto sent = drain_plain();
  ASSERT_FALSE(sent.empty());
  // Had the flag stayed raised, this pass would have ended as Cancelled.
  EXPECT_EQ(sent.back(), event(Events::Completed{"not cancelled", fake_runtime(), {}}));

  // An open session without a pass: Cancelled, and the session is gone.
  send(msg::Request::Begin{0, "pipeline"});
  segment({0.1f});
  cancel_->store(true);
  send(msg::Request::Cancel{});
  const auto end = send(msg::Request::End{});
  sent = drain_plain();
  // Accepted, SegmentAccepted, Cancelled and the refusal of End; the Cancel itself gets no reply.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], event(Events::Cancelled{}));
  EXPECT_EQ(sent[3], rejected(end, "no active session"));
  EXPECT_FALSE(cancel_->load());
}

TEST_F(InferenceThread, ACancelSeenDuringAPassEndsItOnceAndTheQueuedCancelFindsNothing) {
  preload(config());
  send(msg::Request::Begin{0, "pipeline"});
  segment(std::vector<float>(1600, 0.01f));
  // Waits until the segment is buffered, so the flag raised next can affect only the pass started
  // by End.
  drain();
  // The socket thread raises the flag the moment it reads the Cancel; the request itself
  // reaches this thread only after the pass.
  cancel_->store(true);
  send(msg::Request::End{});
  send(msg::Request::Cancel{});
  // There is no Done after a cancelled pass and no second Cancelled for the queued request,
  // because End had already closed the session.
  EXPECT_THAT(drain_plain(),
              ::testing::ElementsAre(stage(msg::VoiceStage::Decoding), event(Events::Cancelled{})));
  EXPECT_FALSE(cancel_->load());
  EXPECT_EQ(stage_->load(), 0u);
}

TEST_F(InferenceThread, ALiveSessionSendsItsSegmentTextsAndEndsCompleted) {
  // The VAD path is what lets live_begin open a real live session here.
  preload(config(true));
  fake_crispasr().transcribes.push_back(says("hello there"));
  const auto begin = send(msg::Request::Begin{0, "live_pipeline"});
  const auto piece = segment(std::vector<float>(1000, 0.01f), -30.0f);
  auto sent = drain_plain();
  // Two messages from Preload and two replies. No Stage event announces the live decoding.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], reply(begin, Responses::Accepted{}));
  EXPECT_EQ(sent[3], reply(piece, Responses::SegmentAccepted{}));
  // 3 is the Decoding stage, set at Begin and kept while the session is open.
  EXPECT_EQ(stage_->load(), 3u);

  send(msg::Request::End{});
  // The piece produced no text when it was fed, so the segment text comes out at End, ahead of
  // Done and Completed.
  EXPECT_THAT(drain_plain(),
              ::testing::ElementsAre(event(Events::SegmentText{0, "hello there"}),
                                     stage(msg::VoiceStage::Done),
                                     event(Events::Completed{"hello there", fake_runtime(), {}})));
  EXPECT_EQ(stage_->load(), 0u);
}

// The application waits for an answer to every Segment, so a live piece that ends cancelled
// is refused as well as reported, instead of leaving the Segment unanswered.
TEST_F(InferenceThread, ACancelledLivePieceIsAnsweredAndEndsTheSession) {
  preload(config(true));
  send(msg::Request::Begin{0, "live_pipeline"});
  // Begin must have been handled before the flag is raised, so that the cancellation meets the
  // live piece and not the opening of the session.
  drain();
  cancel_->store(true);
  const auto piece = segment(std::vector<float>(1000, 0.01f));
  const auto end = send(msg::Request::End{});
  // The reply comes before the event, and the End that follows finds the session already closed.
  EXPECT_THAT(drain_plain(),
              ::testing::ElementsAre(rejected(piece, "cancelled"), event(Events::Cancelled{}),
                                     rejected(end, "no active session")));
  EXPECT_FALSE(cancel_->load());
  EXPECT_EQ(stage_->load(), 0u);
}

TEST_F(InferenceThread, AFailingLivePieceIsRefusedAndReportedFailed) {
  preload(config(true));
  send(msg::Request::Begin{0, "live_pipeline"});
  drain();
  // The second sample is not a number, which makes the engine refuse the piece as an invalid
  // buffer. The payload itself is well formed and passes the length check.
  const auto piece = segment({0.1f, std::numeric_limits<float>::quiet_NaN()});
  const auto end = send(msg::Request::End{});
  const std::string text =
      "STT: Некорректный аудиобуфер. Не удалось получить данные для распознавания.";
  // The same text is sent twice, as the answer to the segment and in the Failed event.
  EXPECT_THAT(drain_plain(), ::testing::ElementsAre(rejected(piece, text), failed(text),
                                                    rejected(end, "no active session")));
  EXPECT_EQ(stage_->load(), 0u);
}

TEST_F(InferenceThread, AReplayFeedsTheBufferInPiecesOfAtMost4000Samples) {
  // With suppression on, each piece reaches the denoiser behind the 640 samples before it.
  msg::PreloadRequest with_vad = config(true);
  // Makes the piece sizes visible, because the fake records each denoiser call with its sample
  // count.
  with_vad.enhancement = msg::EnhancementMode::On;
  preload(with_vad);
  fake_crispasr().transcribes.push_back(says("replayed"));
  send(msg::Request::Begin{0, "segmented_replay"});
  // 5000 and 4000 samples join into 9000, so the pieces do not follow the segment borders.
  segment(std::vector<float>(5000, 0.01f));
  segment(std::vector<float>(4000, 0.01f));
  drain();
  // Drops the calls made during loading. The drain before it has emptied the queue, so the thread
  // is idle and the list can be changed.
  fake_crispasr().calls.clear();
  send(msg::Request::End{});
  const auto sent = drain_plain();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), event(Events::Completed{"replayed", fake_runtime(), {}}));
  // A replay that runs live starts with a segment text, whereas the batch fallback would start
  // with a Decoding event.
  EXPECT_EQ(sent.front(), event(Events::SegmentText{0, "replayed"}));
  std::vector<std::string> denoised;
  for (const auto& call : fake_crispasr().calls) {
    if (call.starts_with("rnnoise(")) denoised.push_back(call);
  }
  // Pieces of 4000, 4000 and 1000 samples; the second and third arrive with 640 earlier ones,
  // giving 4640 and 1640.
  EXPECT_THAT(denoised, ::testing::ElementsAre("rnnoise(4000,4000)", "rnnoise(4640,4640)",
                                               "rnnoise(1640,1640)"));
}

TEST_F(InferenceThread, AReplayWithoutVadRunsAsABatchPass) {
  // No VAD path, so live_begin cannot open the session at End and the buffered audio goes to
  // run_batch.
  preload(config());
  fake_crispasr().transcribes.push_back(says("batch after all"));
  send(msg::Request::Begin{0, "segmented_replay"});
  segment(std::vector<float>(1600, 0.01f));
  drain();
  send(msg::Request::End{});
  // The leading Decoding event marks the batch route. No progress is scripted, and none is
  // expected.
  EXPECT_THAT(drain_plain(), ::testing::ElementsAre(
                                 stage(msg::VoiceStage::Decoding), stage(msg::VoiceStage::Done),
                                 event(Events::Completed{"batch after all", fake_runtime(), {}})));
}

TEST_F(InferenceThread, TermCoverageIsAskedOfTheOpenModel) {
  preload(config());
  drain();
  fake_crispasr().hotword_answers = {0, 0};
  // With both hotword answers at 0, these values decide the result: 1 makes "alpha" covered and 0
  // leaves "beta" uncovered.
  fake_crispasr().inserted_answers = {1, 0};
  const auto covered = send(msg::Request::CheckTermCoverage{{"alpha", "beta"}});
  EXPECT_THAT(drain(), ::testing::ElementsAre(
                           reply(covered, Responses::TermCoverageChecked{true, {true, false}})));
  // A model that takes no hints: none of the forms is covered.
  fake_crispasr().hotword_answers = {-2};
  // One scripted answer serves three forms, since the reply is then filled with one false per
  // form.
  const auto no_hints = send(msg::Request::CheckTermCoverage{{"alpha", "beta", "gamma"}});
  EXPECT_THAT(drain(), ::testing::ElementsAre(reply(no_hints, Responses::TermCoverageChecked{
                                                                  false, {false, false, false}})));
}

TEST_F(InferenceThread, UnloadAndShutdownWarnWhenThePipelineCacheFlushFails) {
  // Installed before the requests are sent, so that warnings logged on the other thread are
  // captured.
  voice_engine::testing::LogCapture logs(voice_engine::log::Level::Warn);
  fake_crispasr().metal_flush_answer = 5;
  const auto unload = send(msg::Request::Unload{});
  const auto shutdown = send(msg::Request::Shutdown{});
  // Never read: the loop has left after the Shutdown.
  send(msg::Request::Unload{});
  std::vector<Sent> sent;
  // drain() cannot be used, as its marker would get no answer after the Shutdown. This loop ends
  // when the thread drops its sender, which closes the channel.
  while (auto envelope = outbound_rx_.recv(std::stop_token{}, kWait)) {
    sent.push_back({envelope->reply_to, std::move(envelope->body)});
  }
  EXPECT_THAT(sent, ::testing::ElementsAre(reply(unload, Responses::UnloadCompleted{}),
                                           reply(shutdown, Responses::ShutdownAccepted{})));
  // The flag is raised before the loop leaves, so it is already set once the channel has closed.
  EXPECT_TRUE(shutdown_->load());
  // One warning for Unload and one for Shutdown; both were still answered as successful.
  EXPECT_THAT(logs.messages(LOG_TARGET),
              ::testing::ElementsAre("metal pipeline cache flush failed: code 5",
                                     "metal pipeline cache flush failed: code 5"));
}

TEST_F(InferenceThread, EnhanceClipAnswersWithTheSampleCountOrTheReason) {
  const auto input = tmp_ / "in.f32";
  const auto output = tmp_ / "out.f32";
  // Eight bytes are two samples of four bytes, hence the answer 2 below.
  parlix::testing::write_file(input, std::string(8, '\0'));
  // Sent without a Preload or a session, which clip enhancement does not need.
  const auto done = send(msg::Request::EnhanceClip{input.string(), output.string(), 2.0f, true});
  // Ten bytes are two samples and a half, so the file is refused with its path and size in the
  // reason.
  parlix::testing::write_file(tmp_ / "odd.f32", std::string(10, '\0'));
  const auto odd =
      send(msg::Request::EnhanceClip{(tmp_ / "odd.f32").string(), output.string(), {}, true});
  EXPECT_THAT(drain(), ::testing::ElementsAre(reply(done, Responses::Enhanced{2}),
                                              rejected(odd, "input " + (tmp_ / "odd.f32").string() +
                                                                ": 10 bytes is not f32 samples")));
}

}  // namespace inference_test
}  // namespace parlix::voice_worker::loop_
