/*
 * Pins how Outbound, which holds either a Response or a WorkerEvent, looks as JSON, as debug text
 * and as a framed message. The tables build values through reply() and event() and compare the
 * written text character for character, while read_text feeds raw JSON to the reader, so a mistake
 * shared by writer and reader cannot hide. Refusals are checked by the start of their error
 * message. The socket tests put bodies into envelopes and frames, write them at one end of a pair
 * and read them at the other, where a body that cannot be decoded must fail the envelope as a
 * whole.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "voice-protocol/msg.hpp"
#include "worker-channel/testing/socket_pair.hpp"

namespace parlix::msg {
namespace msg_outbound_test {

using worker_channel::frame::FrameReader;
using worker_channel::frame::FrameWriter;

// Chains the strict parse and the typed read into one result. A syntax error and a wrong shape
// come back through the same error type, so callers need only one check.
json::Result<Outbound> read_text(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  return read_outbound(*v);
}

Outbound reply(Response r) { return Outbound(std::move(r)); }
Outbound event(WorkerEvent e) { return Outbound(std::move(e)); }

// Every example as the worker writes it; the application reads each back as the same value.
TEST(WorkerOutbound, WritesTheDocumentedJsonAndReadsItBack) {
  // The value and its exact JSON stand side by side, because the comparison covers key order,
  // explicit nulls and number format as well as content.
  struct Case {
    Outbound value;
    std::string json;
  };
  // A variant without fields is written as a bare string, such as "Accepted", and one with fields
  // as an object with a single key. An absent code is written as null and not dropped, and a zero
  // rtf keeps its decimal point as 0.0. Cyrillic text goes out unescaped.
  const std::vector<Case> cases{
      {reply(Response::Accepted{}), R"({"Response":"Accepted"})"},
      {reply(Response::SegmentAccepted{}), R"({"Response":"SegmentAccepted"})"},
      {reply(Response::UnloadCompleted{}), R"({"Response":"UnloadCompleted"})"},
      {reply(Response::ShutdownAccepted{}), R"({"Response":"ShutdownAccepted"})"},
      {reply(Response::PreloadCompleted{SttRuntime::crispasr(SttDevice::Metal, "qwen3"),
                                        {BackendCaps{"qwen3", {"beam-search"}}}}),
       R"({"Response":{"PreloadCompleted":{"runtime":{"engine":"CrispASR ca-0.8.49.1",)"
       R"("device":"metal","backend":"qwen3"},"caps":[{"backend":"qwen3","verbs":["beam-search"]}]}}})"},
      {reply(Response::Enhanced{640}), R"({"Response":{"Enhanced":{"samples":640}}})"},
      {reply(Response::TermCoverageChecked{false, {false, false}}),
       R"({"Response":{"TermCoverageChecked":{"supported":false,"inserted":[false,false]}}})"},
      {reply(Response::Rejected{"protocol version mismatch", std::nullopt}),
       R"({"Response":{"Rejected":{"reason":"protocol version mismatch","code":null}}})"},
      {reply(Response::Rejected{"нет GGUF", "stt.model_onnx_unsupported"}),
       R"({"Response":{"Rejected":{"reason":"нет GGUF","code":"stt.model_onnx_unsupported"}}})"},
      {event(WorkerEvent::Stage{3, VoiceStage::Decoding}),
       R"({"Event":{"Stage":{"sequence":3,"stage":"Decoding"}}})"},
      {event(WorkerEvent::Heartbeat{12, VoiceStage::Idle, 0, 0.0f}),
       R"({"Event":{"Heartbeat":{"sequence":12,"stage":"Idle","units_processed":0,"rtf":0.0}}})"},
      {event(WorkerEvent::SegmentText{2, "привет"}),
       R"({"Event":{"SegmentText":{"index":2,"text":"привет"}}})"},
      {event(TranscribeProgress{320, 640}),
       R"({"Event":{"TranscribeProgress":{"processed":320,"total":640}}})"},
      {event(WorkerEvent::Completed{"привет", SttRuntime::crispasr(SttDevice::Cpu, "qwen3"), {}}),
       R"({"Event":{"Completed":{"text":"привет","runtime":{"engine":"CrispASR ca-0.8.49.1",)"
       R"("device":"cpu","backend":"qwen3"},"low_confidence":[]}}})"},
      {event(WorkerEvent::Failed{"STT model not loaded", std::nullopt}),
       R"({"Event":{"Failed":{"error":"STT model not loaded","code":null}}})"},
      {event(WorkerEvent::Cancelled{}), R"({"Event":"Cancelled"})"},
  };
  // The ASSERT checks guard the dereferences that follow them. They end the whole test at the
  // first failing case, while the EXPECT checks let the remaining cases run.
  for (const auto& c : cases) {
    const auto text = write_outbound(c.value);
    ASSERT_TRUE(text) << c.json;
    EXPECT_EQ(*text, c.json);
    // Reads the expected literal and not the text just written, so the reader is held to the
    // documented form even when the writer is wrong.
    const auto back = read_text(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().message;
    EXPECT_TRUE(*back == c.value) << c.json;
  }
}

// Leaves out backend, low_confidence and code in turn. They read as an empty string, an empty list
// and no value, so a sender that omits them is still understood.
TEST(WorkerOutbound, ReaderFillsTheThreeDefaults) {
  auto got = read_text(
      R"({"Event":{"Completed":{"text":"привет","runtime":{"engine":"CrispASR ca-0.8.49.1",)"
      R"("device":"cpu"}}}})");
  ASSERT_TRUE(got) << got.error().message;
  const auto* completed = got->get_if<WorkerEvent>()->get_if<WorkerEvent::Completed>();
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->runtime.backend, "");
  EXPECT_TRUE(completed->low_confidence.empty());

  got = read_text(R"({"Response":{"Rejected":{"reason":"no active session"}}})");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->get_if<Response>()->get_if<Response::Rejected>()->code, std::nullopt);
  // The unknown key "extra", with a nested object inside, is skipped without an error, so a sender
  // may add fields to a body without breaking this reader.
  got = read_text(R"({"Event":{"Failed":{"error":"x","extra":{"k":[1]}}}})");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->get_if<WorkerEvent>()->get_if<WorkerEvent::Failed>()->code, std::nullopt);
}

TEST(WorkerOutbound, ReaderRefusesMalformedBodies) {
  struct Case {
    std::string json;
    // Compared with starts_with, so the message may go on after this text, for example with a
    // position or a list of fields.
    std::string error;  // its start
  };
  // The wording tells two kinds of variant apart. Rejected and Completed hold their fields
  // directly and ask for a "struct variant", while Heartbeat wraps a record of its own and asks
  // for a "newtype variant". Names are case-sensitive, so device "Metal" is refused where "metal"
  // is read. An integer field refuses 1.0 even though its value is whole, and an array of the
  // wrong length is refused for its length, not for being an array.
  for (const auto& c : std::vector<Case>{
           {R"({"Response":"Rejected"})", "invalid type: unit variant, expected struct variant"},
           {R"({"Event":"Completed"})", "invalid type: unit variant, expected struct variant"},
           {R"({"Event":"Heartbeat"})", "invalid type: unit variant, expected newtype variant"},
           {R"({"Response":"Accepted","Event":"Cancelled"})",
            "invalid value: map, expected map with a single key"},
           {R"({"Event":{"Heartbeat":{"sequence":1,"stage":"Busy","units_processed":0,"rtf":0}}})",
            "unknown variant `Busy`, expected one of `Idle`, `Preloading`, `Enhancing`, "
            "`Decoding`, `Done`"},
           {R"({"Event":{"Completed":{"text":"","runtime":{"engine":"e","device":"Metal"}}}})",
            "unknown variant `Metal`, expected `metal` or `cpu`"},
           {R"({"Event":{"Failed":{"error":"x","error":"y"}}})", "duplicate field `error`"},
           {R"({"Response":{"Rejected":{"code":null}}})", "missing field `reason`"},
           {R"({"Response":{"Enhanced":{"samples":-1}}})",
            "invalid value: integer `-1`, expected u64"},
           {R"({"Response":{"PreloadCompleted":{"runtime":{"engine":"e","device":"cpu"},)"
            R"("caps":[{"backend":"b"}]}}})",
            "missing field `verbs`"},
           {R"({"Event":{"SegmentText":{"index":1.0,"text":"x"}}})",
            "invalid type: floating point `1.0`, expected u32"},
           {R"({"Event":{"Completed":{"text":"","runtime":null}}})",
            "invalid type: null, expected struct SttRuntime"},
           {R"({"Event":{"TranscribeProgress":[1]}})",
            "invalid length 1, expected struct TranscribeProgress with 2 elements"},
           {R"({"Event":{"Stage":"Idle"}})",
            "invalid type: string \"Idle\", expected struct Stage"},
           {R"({"Notice":"Cancelled"})",
            "unknown variant `Notice`, expected `Response` or `Event`"},
           {R"("Response")", "invalid type: unit variant, expected newtype variant"},
           {R"(7)", "invalid type: integer `7`, expected string or map"},
       }) {
    const auto got = read_text(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_TRUE(got.error().message.starts_with(c.error))
        << c.json << "\n  got: " << got.error().message;
  }
}

// The debug text is a format separate from the JSON: stages and devices appear under their variant
// names, and an optional code prints as None or Some("...").
TEST(WorkerOutbound, DebugTextsFollowTheRecordShapes) {
  struct Case {
    Outbound value;
    std::string text;
  };
  // Stage, Heartbeat and TranscribeProgress print their name twice, once for the variant and once
  // for the record it wraps, while SegmentText and Completed print it once. Quotes and line breaks
  // inside strings are escaped, so the output stays on one line.
  for (const auto& c : std::vector<Case>{
           {reply(Response::Rejected{"no active session", std::nullopt}),
            R"(Response(Rejected { reason: "no active session", code: None }))"},
           {reply(Response::Rejected{"x\"y", "stt.model_onnx_unsupported"}),
            R"(Response(Rejected { reason: "x\"y", code: Some("stt.model_onnx_unsupported") }))"},
           {reply(Response::Accepted{}), "Response(Accepted)"},
           {reply(Response::Enhanced{640}), "Response(Enhanced { samples: 640 })"},
           {reply(Response::TermCoverageChecked{true, {true, false}}),
            "Response(TermCoverageChecked { supported: true, inserted: [true, false] })"},
           {reply(Response::PreloadCompleted{
                SttRuntime::crispasr(SttDevice::Metal, "qwen3"),
                {BackendCaps{"qwen3", {"beam-search", "x"}}, BackendCaps{"w", {}}}}),
            R"(Response(PreloadCompleted { runtime: SttRuntime { engine: "CrispASR ca-0.8.49.1", )"
            R"(device: Metal, backend: "qwen3" }, caps: [BackendCaps { backend: "qwen3", )"
            R"(verbs: ["beam-search", "x"] }, BackendCaps { backend: "w", verbs: [] }] }))"},
           {event(WorkerEvent::Cancelled{}), "Event(Cancelled)"},
           {event(WorkerEvent::Stage{3, VoiceStage::Done}),
            "Event(Stage(Stage { sequence: 3, stage: Done }))"},
           {event(WorkerEvent::Heartbeat{12, VoiceStage::Preloading, 0, 0.0f}),
            "Event(Heartbeat(Heartbeat { sequence: 12, stage: Preloading, units_processed: 0, "
            "rtf: 0.0 }))"},
           {event(TranscribeProgress{320, 640}),
            "Event(TranscribeProgress(TranscribeProgress { processed: 320, total: 640 }))"},
           {event(WorkerEvent::SegmentText{2, "при\nвет"}),
            R"(Event(SegmentText { index: 2, text: "при\nвет" }))"},
           {event(WorkerEvent::Completed{"t", SttRuntime::crispasr(SttDevice::Cpu, ""), {"a"}}),
            R"(Event(Completed { text: "t", runtime: SttRuntime { engine: "CrispASR ca-0.8.49.1", )"
            R"(device: Cpu, backend: "" }, low_confidence: ["a"] }))"},
           {event(WorkerEvent::Failed{"STT model not loaded", std::nullopt}),
            R"(Event(Failed { error: "STT model not loaded", code: None }))"},
       }) {
    EXPECT_EQ(debug_text(c.value), c.text);
  }
}

// The conversion is total: 4 is the highest number that maps to a stage of its own, and both 5 and
// 0xFFFFFFFF fall back to Idle instead of producing an enumerator that does not exist.
TEST(WorkerOutbound, StageValuesOutsideTheEnumerationReportIdle) {
  EXPECT_EQ(voice_stage_from_raw(0), VoiceStage::Idle);
  EXPECT_EQ(voice_stage_from_raw(1), VoiceStage::Preloading);
  EXPECT_EQ(voice_stage_from_raw(3), VoiceStage::Decoding);
  EXPECT_EQ(voice_stage_from_raw(4), VoiceStage::Done);
  EXPECT_EQ(voice_stage_from_raw(5), VoiceStage::Idle);
  EXPECT_EQ(voice_stage_from_raw(0xFFFFFFFF), VoiceStage::Idle);
}

// A verb matches only as a whole string: neither another letter case, nor the prefix "beam", nor a
// trailing space is accepted.
TEST(BackendCaps, HasVerbComparesExactly) {
  const BackendCaps caps{"qwen3", {"beam-search", "internal-chunking"}};
  EXPECT_TRUE(caps.has_verb("beam-search"));
  EXPECT_TRUE(caps.has_verb("internal-chunking"));
  EXPECT_FALSE(caps.has_verb("Beam-Search"));
  EXPECT_FALSE(caps.has_verb("beam"));
  EXPECT_FALSE(caps.has_verb("beam-search "));
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro argument at the comma inside BackendCaps{"x", {}}.
  EXPECT_FALSE((BackendCaps{"x", {}}.has_verb("beam-search")));
}

TEST(TranscribeProgress, JsonValueForTheFlowView) {
  const auto v = transcribe_progress_json({5, 10});
  EXPECT_EQ(json::dump_compact(v), R"({"processed":5,"total":10})");
  // The JSON name of a device is lower case, unlike the "Metal" and "Cpu" of its debug text.
  EXPECT_EQ(stt_device_json(SttDevice::Metal), "metal");
  EXPECT_EQ(stt_device_json(SttDevice::Cpu), "cpu");
}

// A reply carries the request's number as its own id and as reply_to; an event has none.
TEST(WorkerOutbound, RepliesAndEventsCrossTheSocket) {
  worker_channel::testing::SocketPair pair;
  OutboundEnvelope answer;
  answer.message_id = 9;
  answer.reply_to = 9;
  answer.body = reply(Response::Rejected{"protocol version mismatch", std::nullopt});
  OutboundEnvelope beat;
  beat.message_id = 4;
  // 77 is not a stage number, so the heartbeat carries Idle, which the metadata expected further
  // down shows.
  beat.body = event(WorkerEvent::Heartbeat{4, voice_stage_from_raw(77), 0, 0.0f});

  FrameWriter writer(pair.a());
  // Iterates over pointers because an initializer list of the envelopes themselves would copy
  // both. The order matters, as the reads below expect the answer before the heartbeat.
  for (const auto* e : {&answer, &beat}) {
    auto f = e->to_frame();
    ASSERT_TRUE(f);
    ASSERT_TRUE(writer.write_frame(*f));
  }
  // Closing the writing end after both frames is what lets the last read see the end of the
  // stream. The frames already sent stay readable.
  pair.close_a();

  FrameReader reader(pair.b());
  auto first = reader.read_frame();
  // Two layers are checked: the result says whether reading worked, and the optional inside it
  // says whether there was a frame.
  ASSERT_TRUE(first && *first);
  // The metadata text has to be taken before the frame is moved into from_frame. The test never
  // sets protocol, so the 2 is the envelope's default.
  EXPECT_EQ(std::string(worker_channel::envelope::detail::as_text((*first)->metadata())),
            R"({"protocol":2,"message_id":9,"reply_to":9,"body":{"Response":{"Rejected":)"
            R"({"reason":"protocol version mismatch","code":null}}}})");
  auto got = OutboundEnvelope::from_frame(std::move(**first));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, answer);

  auto second = reader.read_frame();
  ASSERT_TRUE(second && *second);
  // With reply_to unset the key is missing altogether, unlike the code of a Rejected body, which
  // is written as null.
  EXPECT_EQ(std::string(worker_channel::envelope::detail::as_text((*second)->metadata())),
            R"({"protocol":2,"message_id":4,"body":{"Event":{"Heartbeat":{"sequence":4,)"
            R"("stage":"Idle","units_processed":0,"rtf":0.0}}}})");
  got = OutboundEnvelope::from_frame(std::move(**second));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, beat);

  // A clean end of stream is a successful read without a frame, not an error, so a read loop can
  // tell a closed peer from a broken one.
  const auto end = reader.read_frame();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(WorkerOutbound, UndecodableBodyFailsTheWholeEnvelope) {
  worker_channel::testing::SocketPair pair;
  // Written by hand because "Sleeping" is not a stage and so cannot be produced from a VoiceStage.
  // The protocol, the message id and the JSON syntax are all valid, which leaves the stage as the
  // sole reason to fail.
  const std::string meta = R"({"protocol":2,"message_id":1,"body":{"Event":{"Stage":{"sequence":1,)"
                           R"("stage":"Sleeping"}}}})";
  auto f = worker_channel::frame::Frame::make({meta.begin(), meta.end()}, {});
  ASSERT_TRUE(f);
  ASSERT_TRUE(FrameWriter(pair.a()).write_frame(*f));
  FrameReader reader(pair.b());
  // The frame layer delivers the message without complaint, since it does not look into the body.
  // The refusal comes from from_frame, whose error puts "envelope deserialize: " before the
  // reader's own message.
  auto got = reader.read_frame();
  ASSERT_TRUE(got && *got);
  const auto e = OutboundEnvelope::from_frame(std::move(**got));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().display().starts_with("envelope deserialize: unknown variant `Sleeping`"))
      << e.error().display();
}

}  // namespace msg_outbound_test
}  // namespace parlix::msg
