/*
 * Pins the request side of the voice protocol: the JSON that requests are written as, which texts
 * the reader accepts or refuses and with what message, and the helpers that prepare a request's
 * contents. Small functions at the top write, read or build requests, and the tables run their
 * cases through them, many starting from example_preload or kDefaultOptions. Later tests cover
 * values computed before sending: audio descriptors, clamped voice detection settings, the key
 * that decides on a model reload, and hint words kept within a byte budget. One test carries a
 * segment with its samples through a socket pair, tying the JSON description to the binary
 * payload.
 */
#include "voice-protocol/msg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "worker-channel/testing/socket_pair.hpp"

namespace parlix::msg {
namespace msg_test {

using worker_channel::frame::Bytes;
using worker_channel::frame::FrameReader;
using worker_channel::frame::FrameWriter;

// A failed write is recorded with EXPECT and gives an empty string, so the caller's own comparison
// fails too instead of dereferencing a missing value.
std::string written(const Request& r) {
  auto text = write_request(r);
  EXPECT_TRUE(text) << text.error().message;
  return text.value_or("");
}

// Syntax errors and shape errors come back through the same result, so the tables can treat both
// alike.
json::Result<Request> read_text(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  return read_request(*v);
}

// A text that was wrongly accepted gives a fixed phrase matching no expected message, so the
// comparison fails with a readable reason.
std::string read_error(std::string_view text) {
  const auto r = read_text(text);
  return r ? std::string("read without error") : r.error().message;
}

// Describes the audio as a one-dimensional shape and lets checked() derive the byte length, so
// 4000 samples give 16000 bytes. EXPECT is used because the fatal ASSERT macros work only in
// functions that return void.
Request segment(std::uint32_t index, std::uint64_t samples, std::optional<float> high_band_db) {
  auto audio = PcmDescriptor::checked({samples});
  EXPECT_TRUE(audio);
  return Request::Segment{index, *audio, high_band_db};
}

// Sets only some of the fields. The others keep their defaults, which is why the expected JSON
// shows a null vad_path, auto_level false and the default options.
PreloadRequest example_preload() {
  PreloadRequest p;
  p.model_path = "/models/qwen3";
  p.enhancement = EnhancementMode::Auto;
  p.post_platform = true;
  p.chunk_long_audio = true;
  return p;
}

// The exact text of a default-constructed SttTranscribeOptions. Other tests cut this string apart,
// and one of them relies on "vad" being the last key, so a change in field order affects them as
// well.
constexpr std::string_view kDefaultOptions =
    R"({"threads":0,"decode_strategy":"Greedy","language":null,"whisper_tail_paddings":-1,)"
    R"("blank_penalty":0.0,"provider":"cpu","hotwords":"","hotwords_boost":4.0,)"
    R"("vad":{"threshold":0.35,"min_speech_ms":80,"min_silence_ms":500,"edge_padding_ms":300}})";

// Every request example as the application writes it, and the worker reads it back as the
// same value.
TEST(WorkerRequest, WritesTheDocumentedJsonAndReadsItBack) {
  struct Case {
    Request request;
    std::string json;
  };
  // Requests without fields are bare strings such as "End", while CheckTermCoverage stays an
  // object even when its list is empty. Absent optional values are written as null. The byte
  // length follows from the sample count, as in 16000 samples and 64000 bytes.
  const std::vector<Case> cases{
      {Request::Begin{0, "pipeline"}, R"({"Begin":{"session_id":0,"operation":"pipeline"}})"},
      {Request::Begin{0, "live_pipeline"},
       R"({"Begin":{"session_id":0,"operation":"live_pipeline"}})"},
      {segment(1, 4000, std::nullopt),
       R"({"Segment":{"index":1,"audio":{"kind":"Pcm","encoding":"F32Le","byte_len":16000,)"
       R"("shape":[4000]},"high_band_db":null}})"},
      {segment(0, 16000, -42.5f),
       R"({"Segment":{"index":0,"audio":{"kind":"Pcm","encoding":"F32Le","byte_len":64000,)"
       R"("shape":[16000]},"high_band_db":-42.5}})"},
      {Request::End{}, R"("End")"},
      {Request::Cancel{}, R"("Cancel")"},
      {Request::Unload{}, R"("Unload")"},
      {Request::Shutdown{}, R"("Shutdown")"},
      {Request::Preload{example_preload()},
       R"({"Preload":{"request":{"model_path":"/models/qwen3","vad_path":null,)"
       R"("enhancement":"auto","auto_level":false,"post_platform":true,"options":)" +
           std::string(kDefaultOptions) + R"(,"chunk_long_audio":true}}})"},
      {Request::CheckTermCoverage{}, R"({"CheckTermCoverage":{"forms":[]}})"},
      {Request::CheckTermCoverage{{"PostgreSQL", "кубер \"k8s\""}},
       R"({"CheckTermCoverage":{"forms":["PostgreSQL","кубер \"k8s\""]}})"},
      {Request::EnhanceClip{"/tmp/in.f32", "/tmp/out.f32", std::nullopt, true},
       R"({"EnhanceClip":{"input":"/tmp/in.f32","output":"/tmp/out.f32","input_gain":null,)"
       R"("enhance":true}})"},
      {Request::EnhanceClip{"a", "b", 1.5f, false},
       R"({"EnhanceClip":{"input":"a","output":"b","input_gain":1.5,"enhance":false}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.request), c.json);
    // The literal is read back, not the writer's output, so each direction is checked against the
    // documented form independently.
    const auto back = read_text(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().message;
    EXPECT_TRUE(*back == c.request) << c.json;
  }
}

// Covers the defaults first and then a value that differs from them in every field, so a field
// that is dropped or swapped on the way out or back shows up.
TEST(WorkerRequest, OptionsAndStrategiesWriteTheDocumentedJson) {
  auto text = json::dump_compact(stt_transcribe_options_json(SttTranscribeOptions{}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultOptions);

  SttTranscribeOptions o;
  o.threads = 4;
  o.decode_strategy = parse_decode_strategy("beam_search", 3);
  o.language = "ru";
  o.whisper_tail_paddings = 10000;
  // Must be written as 0.7, the shortest text that gives the same float. Widening it to double
  // first would print 0.699999988079071.
  o.blank_penalty = 0.7f;
  o.provider = "metal";
  o.hotwords = "PostgreSQL\npostgres";
  o.hotwords_boost = 6.5f;
  o.vad = {0.5f, 0, 3000, 2000};
  text = json::dump_compact(stt_transcribe_options_json(o));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"threads":4,"decode_strategy":{"BeamSearch":{"beam_size":3}},"language":"ru",)"
            R"("whisper_tail_paddings":10000,"blank_penalty":0.7,"provider":"metal",)"
            R"("hotwords":"PostgreSQL\npostgres","hotwords_boost":6.5,"vad":{"threshold":0.5,)"
            R"("min_speech_ms":0,"min_silence_ms":3000,"edge_padding_ms":2000}})");
  auto parsed = json::parse_strict(*text);
  ASSERT_TRUE(parsed);
  const auto back = read_stt_transcribe_options(*parsed);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, o);
}

// JSON has no notation for NaN, so it is written as null without an error. Since blank_penalty is
// not optional, the failure appears only on the reading side, and the two halves of this test fix
// that division.
TEST(WorkerRequest, NonFiniteFloatsAreWrittenAsNullAndTheWorkerRefusesThem) {
  SttTranscribeOptions o;
  o.blank_penalty = std::numeric_limits<float>::quiet_NaN();
  PreloadRequest p = example_preload();
  p.options = o;
  const std::string text = written(Request::Preload{p});
  EXPECT_NE(text.find(R"("blank_penalty":null)"), std::string::npos) << text;
  EXPECT_EQ(read_error(text), "invalid type: null, expected f32");
}

TEST(WorkerRequest, TextThatIsNotUtf8CannotBeWritten) {
  PreloadRequest p = example_preload();
  // The byte 0xff never occurs in valid UTF-8, so no JSON string can hold this path and the write
  // has to fail instead of altering it.
  p.model_path = "/models/\xff";
  EXPECT_FALSE(write_request(Request::Preload{p}));
  RequestEnvelope envelope;
  envelope.body = Request::Preload{p};
  // The same failure reaches the caller of to_frame with "envelope serialize: " in front, and no
  // frame is produced.
  const auto f = envelope.to_frame();
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().display().starts_with("envelope serialize: ")) << f.error().display();
}

// Reading rules of the worker.
TEST(WorkerRequest, ReaderAcceptsEveryDocumentedForm) {
  struct Case {
    std::string json;
    Request expected;
  };
  // Only the model path and chunk_long_audio are set here. The latter is required in the JSON too,
  // as the refusal cases show.
  PreloadRequest bare;
  bare.model_path = "/m";
  bare.chunk_long_audio = false;
  SttTranscribeOptions half_vad;
  // A vad object that gives only the threshold keeps the defaults for its other three fields.
  half_vad.vad.threshold = 0.5f;
  PreloadRequest with_half_vad = bare;
  with_half_vad.options = half_vad;
  const std::string options = std::string(kDefaultOptions);
  // Cuts the default text just before its last key and closes the object again, giving options
  // without "vad". The half_vad case below removes that closing brace once more to append its own
  // vad object.
  const std::string no_vad = options.substr(0, options.find(R"(,"vad")")) + "}";
  // Key order is free and the unknown key "index" in Begin is ignored. A variant without fields
  // may also be written as {"End":null}, and a missing "enhance" means true. 4294967295 is the
  // largest index that fits. The byte_len of 9 contradicts the shape [1], which would need 4, and
  // is still kept as sent: reading does not compare the two.
  const std::vector<Case> cases{
      {R"({"Begin":{"operation":"pipeline","session_id":0,"index":1}})",
       Request::Begin{0, "pipeline"}},
      {R"("End")", Request::End{}},
      {R"({"End":null})", Request::End{}},
      {R"({"Shutdown":null})", Request::Shutdown{}},
      {R"({"EnhanceClip":{"input":"a","output":"b"}})", Request::EnhanceClip{"a", "b", {}, true}},
      {R"({"Segment":{"index":4294967295,"audio":{"shape":[1],"byte_len":9,"encoding":"F32Le",)"
       R"("kind":"Pcm"}}})",
       Request::Segment{4294967295u, PcmDescriptor{PcmKind::Pcm, PcmEncoding::F32Le, 9, {1}},
                        std::nullopt}},
      {R"({"Preload":{"request":{"model_path":"/m","options":)" + no_vad +
           R"(,"chunk_long_audio":false}}})",
       Request::Preload{bare}},
      {R"({"Preload":{"request":{"model_path":"/m","options":)" +
           no_vad.substr(0, no_vad.size() - 1) +
           R"(,"vad":{"threshold":0.5}},"chunk_long_audio":false}}})",
       Request::Preload{with_half_vad}},
      {R"({"CheckTermCoverage":{"forms":["a","a"]}})", Request::CheckTermCoverage{{"a", "a"}}},
  };
  for (const auto& c : cases) {
    const auto got = read_text(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().message;
    EXPECT_TRUE(*got == c.expected) << c.json;
  }
}

TEST(WorkerRequest, ReaderRefusesWhatTheRulesRefuse) {
  const std::string options = std::string(kDefaultOptions);
  // Splices an options text and further request fields into a Preload. A non-empty rest must start
  // with its own comma. The closing braces end the request, the variant and the outer object.
  const auto preload_with = [&](std::string_view options_json, std::string_view rest) {
    return R"({"Preload":{"request":{"model_path":"/m","options":)" + std::string(options_json) +
           std::string(rest) + "}}}";
  };
  // Removes one top-level key from the default options, so each use isolates a single missing
  // field.
  const auto without = [&](std::string_view key) {
    auto v = json::parse_strict(options);
    EXPECT_TRUE(v);
    v->erase(std::string(key));
    return json::dump_compact(*v).value_or("");
  };
  struct Case {
    std::string json;
    std::string error;
  };
  // Several numbers sit one step past a limit: 4294967296 for u32 and 2147483648 for i32. Absent
  // and null are not the same: "enhance" may be left out, yet null is refused because the field is
  // a plain boolean. Enum spellings are exact, so "On" and "f32le" fail. BeamSearch is a decode
  // strategy and not a request, which is why its bare name is unknown at the top level.
  for (const auto& c : std::vector<Case>{
           {R"({"Begin":{"session_id":0}})", "missing field `operation`"},
           {R"("Begin")", "invalid type: unit variant, expected struct variant"},
           {R"("BeamSearch")",
            "unknown variant `BeamSearch`, expected one of `Begin`, `Segment`, "
            "`End`, `Cancel`, `Preload`, `CheckTermCoverage`, `EnhanceClip`, "
            "`Unload`, `Shutdown`"},
           {R"("end")",
            "unknown variant `end`, expected one of `Begin`, `Segment`, `End`, "
            "`Cancel`, `Preload`, `CheckTermCoverage`, `EnhanceClip`, `Unload`, "
            "`Shutdown`"},
           {R"({"End":{}})", "invalid type: map, expected unit"},
           {R"({"Begin":{"session_id":0,"operation":"x"},"End":null})",
            "invalid value: map, expected map with a single key"},
           {R"({"Begin":[0]})",
            "invalid length 1, expected struct variant Request::Begin with 2 elements"},
           {R"({"Begin":5})", "invalid type: integer `5`, expected struct variant Request::Begin"},
           {R"({"Begin":{"session_id":-1,"operation":"x"}})",
            "invalid value: integer `-1`, expected u64"},
           {R"({"Begin":{"session_id":0.5,"operation":"x"}})",
            "invalid type: floating point `0.5`, expected u64"},
           {R"({"Begin":{"session_id":null,"operation":"x"}})", "invalid type: null, expected u64"},
           {R"({"Segment":{"index":4294967296,"audio":{"kind":"Pcm","encoding":"F32Le",)"
            R"("byte_len":4,"shape":[1]}}})",
            "invalid value: integer `4294967296`, expected u32"},
           {R"({"Segment":{"index":0,"audio":{"kind":"Pcm","encoding":"f32le","byte_len":4,)"
            R"("shape":[1]}}})",
            "unknown variant `f32le`, expected `F32Le`"},
           {R"({"Segment":{"index":0,"audio":{"kind":"Pcm","encoding":"F32Le","byte_len":4}}})",
            "missing field `shape`"},
           {R"({"Segment":{"index":0,"audio":{"kind":"Pcm","encoding":"F32Le","byte_len":4,)"
            R"("shape":[-1]}}})",
            "invalid value: integer `-1`, expected u64"},
           {R"({"EnhanceClip":{"input":"a","output":"b","enhance":null}})",
            "invalid type: null, expected a boolean"},
           {R"({"EnhanceClip":{"input":"a","output":"b","input_gain":"1"}})",
            "invalid type: string \"1\", expected f32"},
           {preload_with(options, ""), "missing field `chunk_long_audio`"},
           {preload_with(options, R"(,"chunk_long_audio":true,"enhancement":"On")"),
            "unknown variant `On`, expected one of `off`, `on`, `auto`"},
           {preload_with(without("hotwords_boost"), R"(,"chunk_long_audio":true)"),
            "missing field `hotwords_boost`"},
           {preload_with(without("decode_strategy"), R"(,"chunk_long_audio":true)"),
            "missing field `decode_strategy`"},
           {preload_with(
                R"({"threads":0,"decode_strategy":"BeamSearch","whisper_tail_paddings":-1,)"
                R"("blank_penalty":0,"provider":"cpu","hotwords":"","hotwords_boost":4})",
                R"(,"chunk_long_audio":true)"),
            "invalid type: unit variant, expected struct variant"},
           {preload_with(R"({"threads":0,"decode_strategy":{"BeamSearch":{}},)"
                         R"("whisper_tail_paddings":-1,"blank_penalty":0,"provider":"cpu",)"
                         R"("hotwords":"","hotwords_boost":4})",
                         R"(,"chunk_long_audio":true)"),
            "missing field `beam_size`"},
           {preload_with(
                R"({"threads":0,"decode_strategy":{"BeamSearch":{"beam_size":2147483648}},)"
                R"("whisper_tail_paddings":-1,"blank_penalty":0,"provider":"cpu",)"
                R"("hotwords":"","hotwords_boost":4})",
                R"(,"chunk_long_audio":true)"),
            "invalid value: integer `2147483648`, expected i32"},
           {preload_with(R"({"threads":0,"decode_strategy":"Greedy","whisper_tail_paddings":-1,)"
                         R"("blank_penalty":0,"provider":"cpu","hotwords":"","hotwords_boost":4,)"
                         R"("vad":{"min_speech_ms":-80}})",
                         R"(,"chunk_long_audio":true)"),
            "invalid value: integer `-80`, expected u32"},
       }) {
    // Compares the whole message, so an added position or a reworded list of variants fails here.
    EXPECT_EQ(read_error(c.json), c.error) << c.json;
  }
  // A repeated key anywhere in the text refuses the whole request.
  EXPECT_TRUE(read_error(R"({"Begin":{"session_id":0,"session_id":0,"operation":"x"}})")
                  .starts_with("duplicate field `session_id`"));
}

// A float field accepts the integer 2 as 2.0. The reverse does not hold: session_id refuses 0.5.
TEST(WorkerRequest, FloatFieldsTakeAnyNumber) {
  const auto got = read_text(R"({"EnhanceClip":{"input":"a","output":"b","input_gain":2}})");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->get_if<Request::EnhanceClip>()->input_gain, 2.0f);
}

TEST(WorkerRequest, SegmentEnvelopeCarriesItsSamplesAsPayload) {
  worker_channel::testing::SocketPair pair;
  std::vector<float> samples(4000);
  // A sine makes neighbouring samples differ, so shifted or reordered bytes would not compare
  // equal as they could with constant audio.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.01f * i);
  RequestEnvelope sent;
  sent.message_id = 2;
  sent.body = segment(1, samples.size(), std::nullopt);
  // The samples travel in the payload and not in the JSON. 4000 floats of four bytes make 16000,
  // the same number as byte_len in the descriptor built one line earlier.
  sent.payload = f32le_bytes(samples);
  auto f = sent.to_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(std::string(worker_channel::envelope::detail::as_text(f->metadata())),
            R"({"protocol":2,"message_id":2,"body":{"Segment":{"index":1,"audio":{"kind":"Pcm",)"
            R"("encoding":"F32Le","byte_len":16000,"shape":[4000]},"high_band_db":null}}})");
  // Ties the real payload size to the byte_len announced in the metadata above.
  EXPECT_EQ(f->payload().size(), 16000u);
  ASSERT_TRUE(FrameWriter(pair.a()).write_frame(*f));

  FrameReader reader(pair.b());
  auto got = reader.read_frame();
  ASSERT_TRUE(got && *got);
  auto e = RequestEnvelope::from_frame(std::move(**got));
  ASSERT_TRUE(e) << e.error().display();
  // Equality of the envelopes covers the payload bytes, and the next check turns those bytes back
  // into floats.
  EXPECT_EQ(*e, sent);
  EXPECT_EQ(f32le_samples(e->payload), samples);
}

// A foreign protocol number is kept and not refused at this level, so whoever receives the
// envelope can see the mismatch, and the message id needed for an answer stays available.
TEST(WorkerRequest, EnvelopeOfAnotherProtocolStillReads) {
  const auto e = worker_channel::envelope::EnvelopeMeta<Request>::from_json(
      R"({"protocol":1,"message_id":5,"body":"Cancel"})");
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->protocol, 1u);
  EXPECT_TRUE(e->body.is<Request::Cancel>());
}

TEST(PcmDescriptor, ChecksTheProductOfTheShape) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::variant<std::uint64_t, std::string> outcome;
  };
  // The dimensions are multiplied and the product is then multiplied by four bytes. An empty shape
  // has the product 1 and gives 4, and a zero anywhere gives 0. 4294967296 squared is 2^64, so the
  // product itself overflows. 2^62 still fits as a product but not times four, while 2^62 - 1
  // gives 2^64 - 4, the largest length possible.
  for (const auto& c : std::vector<Case>{
           {{16000}, 64000u},
           {{}, 4u},
           {{0, 5}, 0u},
           {{2, 3, 4}, 96u},
           {{4294967296, 4294967296}, "shape overflow"},
           {{4611686018427387904}, "byte_len overflow"},
           {{4611686018427387903}, 18446744073709551612u},
       }) {
    const auto d = PcmDescriptor::checked(c.shape);
    // The type held by the variant selects the expectation: a number means success with that
    // length, a string means failure with exactly that error.
    if (const auto* len = std::get_if<std::uint64_t>(&c.outcome)) {
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(d->byte_len, *len);
      EXPECT_EQ(d->shape, c.shape);
      EXPECT_EQ(d->kind, PcmKind::Pcm);
      EXPECT_EQ(d->encoding, PcmEncoding::F32Le);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), std::get<std::string>(c.outcome));
    }
  }
}

// A threshold that is not finite is replaced by the default 0.35 and not moved to the nearest
// bound, even for infinity. Finite ones are held between 0.05 and 0.95. The durations have upper
// limits of 2000, 3000 and 2000 in field order, and zero stays allowed.
TEST(SttVadParams, ClampedBoundsEveryField) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    SttVadParams in;
    SttVadParams out;
  };
  for (const auto& c : std::vector<Case>{
           {{std::nanf(""), 80, 500, 300}, {0.35f, 80, 500, 300}},
           {{inf, 80, 500, 300}, {0.35f, 80, 500, 300}},
           {{-inf, 80, 500, 300}, {0.35f, 80, 500, 300}},
           {{0.01f, 80, 500, 300}, {0.05f, 80, 500, 300}},
           {{0.99f, 80, 500, 300}, {0.95f, 80, 500, 300}},
           {{0.5f, 0, 0, 0}, {0.5f, 0, 0, 0}},
           {{0.5f, 2001, 5000, 2001}, {0.5f, 2000, 3000, 2000}},
           {{0.5f, 0xFFFFFFFF, 3000, 2000}, {0.5f, 2000, 3000, 2000}},
       }) {
    EXPECT_EQ(c.in.clamped(), c.out) << c.in.threshold;
  }
}

// The beam size is forced into 1 to 4, so 0 and -5 become 1 and 7 becomes 4. The name must match
// "beam_search" exactly. Other spellings, even one with a leading space, give Greedy without an
// error, and the beam size is then dropped.
TEST(SttDecodeStrategy, ParseKeepsBeamBetweenOneAndFour) {
  using S = SttDecodeStrategy;
  struct Case {
    std::string name;
    std::int32_t beam;
    S expected;
  };
  for (const auto& c : std::vector<Case>{
           {"beam_search", 0, S::BeamSearch{1}},
           {"beam_search", -5, S::BeamSearch{1}},
           {"beam_search", 7, S::BeamSearch{4}},
           {"beam_search", 3, S::BeamSearch{3}},
           {"Beam_search", 3, S::Greedy{}},
           {" beam_search", 3, S::Greedy{}},
           {"greedy", 4, S::Greedy{}},
       }) {
    EXPECT_TRUE(parse_decode_strategy(c.name, c.beam) == c.expected) << c.name << " " << c.beam;
  }
}

// Two option sets with equal keys can share an already loaded model. A field wrongly missing from
// the key would leave an outdated model in use, and one wrongly included would cause needless
// reloads.
TEST(SttTranscribeOptions, ReloadKeyIgnoresWhatReachesAnOpenModel) {
  const auto key_with_language = [](std::optional<std::string> language) {
    SttTranscribeOptions o;
    o.language = std::move(language);
    return o.reload_key();
  };
  // No language, an empty string and "auto" all become an absent language in the key. The match is
  // case-sensitive, so "Auto" counts as a language of its own and yields a different key.
  EXPECT_EQ(key_with_language(std::nullopt), key_with_language(""));
  EXPECT_EQ(key_with_language(std::nullopt), key_with_language("auto"));
  EXPECT_FALSE(key_with_language(std::nullopt).language.has_value());
  EXPECT_NE(key_with_language("auto"), key_with_language("Auto"));
  EXPECT_EQ(key_with_language("ru").language, "ru");

  SttTranscribeOptions base;
  // Hint words, their boost, the decode strategy and the voice detection settings are changed
  // together, and the key must not move.
  SttTranscribeOptions changed = base;
  changed.hotwords = "x";
  changed.hotwords_boost = 9;
  changed.decode_strategy = SttDecodeStrategy::BeamSearch{2};
  changed.vad.threshold = 0.9f;
  EXPECT_EQ(base.reload_key(), changed.reload_key());
  // Keys compare floats by value and not by bit pattern, so a negative zero causes no reload. The
  // earlier changes are still in place here.
  changed.blank_penalty = -0.0f;
  EXPECT_EQ(base.reload_key(), changed.reload_key()) << "0.0 equals -0.0";
  // The counterpart to the checks above: provider, threads, tail paddings and blank penalty are
  // each part of the key. Lambdas without captures convert to plain function pointers, which lets
  // them share one vector.
  for (const auto& change : std::vector<void (*)(SttTranscribeOptions&)>{
           [](SttTranscribeOptions& o) { o.provider = "metal"; },
           [](SttTranscribeOptions& o) { o.threads = 2; },
           [](SttTranscribeOptions& o) { o.whisper_tail_paddings = 0; },
           [](SttTranscribeOptions& o) { o.blank_penalty = 0.5f; },
       }) {
    // Starts from a fresh copy each time, so a difference can come only from the one field just
    // changed.
    SttTranscribeOptions other = base;
    change(other);
    EXPECT_NE(base.reload_key(), other.reload_key());
  }
}

// Debug names are capitalised, while the JSON uses "off", "on" and "auto".
TEST(EnhancementMode, DebugTextIsTheVariantName) {
  EXPECT_EQ(debug_text(EnhancementMode::Off), "Off");
  EXPECT_EQ(debug_text(EnhancementMode::On), "On");
  EXPECT_EQ(debug_text(EnhancementMode::Auto), "Auto");
}

// ---- Term hints ----

InlineHotwords hotwords_of(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries,
    std::size_t budget = HOTWORDS_BUDGET_BYTES) {
  // Forms are offered in dictionary order, the display name of a term before its heard variants.
  // That order decides which ones remain once the budget runs out.
  std::vector<TermForms> forms;
  for (const auto& [display, heard] : entries) forms.push_back({display, heard});
  return build_inline_hotwords(forms, budget);
}

TEST(InlineHotwords, TrimsSkipsDuplicatesAndCountsRefusedForms) {
  // The display name comes first and " postgres " is trimmed. The second "PostgreSQL" is a
  // duplicate and "" is blank, and both are skipped without being counted. "post,gres" contains a
  // comma and is the one refused form.
  const auto h = hotwords_of({{"PostgreSQL", {" postgres ", "PostgreSQL", "post,gres", ""}}});
  EXPECT_EQ(h.text, "PostgreSQL\npostgres");
  EXPECT_EQ(h.refused, 1u);
  EXPECT_EQ(h.left_out, 0u);

  const auto none = hotwords_of({});
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.refused, 0u);

  // Duplicates are recognised across terms, so the second "kafka" adds nothing. The tab is trimmed
  // to an empty form and skipped. The five refusals are "a^b" twice and the forms with a carriage
  // return, a line feed and a NUL, the last built with an explicit length so that its NUL is not
  // lost.
  const auto mixed = hotwords_of({{"\u3000Kafka\u00a0", {"kafka", "KAFKA", "a^b", "a^b", "\t"}},
                                  {"kafka", {"x\ry", "line\nbreak", std::string("nul\0", 4)}}});
  EXPECT_EQ(mixed.text, "Kafka\nkafka\nKAFKA") << "case-sensitive; Unicode blanks trimmed";
  EXPECT_EQ(mixed.refused, 5u) << "a refused form counts every time";
}

// A term dictionary of any size still leaves a Preload that fits in one frame.
TEST(InlineHotwords, StopsAtTheBudgetAndCountsWhatIsLeftOut) {
  // Each entry brings two distinct acceptable forms, one containing quotes that need escaping, and
  // one form refused for its comma. That makes 40000 acceptable forms in all.
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  for (int i = 0; i < 20000; ++i) {
    entries.push_back(
        {"термин-" + std::to_string(i), {"форма \"" + std::to_string(i) + "\"", "x,y"}});
  }
  const auto h = hotwords_of(entries);
  // Refused forms are counted for the whole dictionary, including the entries that come after the
  // budget has run out.
  EXPECT_EQ(h.refused, 20000u);
  EXPECT_GT(h.left_out, 0u);

  PreloadRequest p = example_preload();
  p.options.hotwords = h.text;
  const auto body = write_request(Request::Preload{p});
  ASSERT_TRUE(body);
  // Both requests are the same except for the hint words, which are empty in the example. The
  // difference in size is therefore exactly their escaped length, with quotes and line breaks at
  // two bytes each.
  const std::size_t escaped = body->size() - written(Request::Preload{example_preload()}).size();
  EXPECT_LE(escaped, HOTWORDS_BUDGET_BYTES);
  EXPECT_GT(escaped, HOTWORDS_BUDGET_BYTES - 64) << "the budget is used up to the last form";

  // Kept plus left out is every distinct acceptable form, kept ones first in order.
  const std::size_t kept =
      static_cast<std::size_t>(std::count(h.text.begin(), h.text.end(), '\n')) + 1;
  // Line breaks stand between forms and not after the last one, hence the one added above.
  // Together with the forms left out, the sum shows that none is lost or counted twice.
  EXPECT_EQ(kept + h.left_out, 40000u);
  EXPECT_TRUE(h.text.starts_with("термин-0\nформа \"0\"\nтермин-1\n"));

  RequestEnvelope envelope;
  envelope.body = Request::Preload{p};
  EXPECT_TRUE(envelope.to_frame()) << "the Preload fits in a frame";
}

TEST(InlineHotwords, BudgetCountsBytesAsTheyAreWrittenInJson) {
  // Six bytes per tab-free control character once escaped: 1 + 6 + 1 = 8 bytes each.
  const auto h = hotwords_of({{"a\x01z", {"b\x01z", "c\x01z"}}}, 8 + 2 + 8);
  // The budget of 18 is used up exactly: 8 bytes for the first form, 2 for the escaped line break
  // and 8 for the second. The third would need 10 more. The letter z is not a hex digit and so
  // ends the \x01 escape.
  EXPECT_EQ(h.text, "a\x01z\nb\x01z");
  EXPECT_EQ(h.left_out, 1u);
  // Once full, even a form that would still fit is left out: the kept text is a prefix.
  const auto prefix = hotwords_of({{"long-form", {"x", "y"}}}, 5);
  // "long-form" needs 9 bytes and the budget is 5, so nothing is kept. "x" and "y" would fit but
  // are left out as well, which makes three.
  EXPECT_EQ(prefix.text, "");
  EXPECT_EQ(prefix.left_out, 3u);
}

TEST(FilterForms, JoinsKeptLinesWithCommas) {
  // Only line feeds separate forms here. Each line is trimmed and blank ones are dropped without
  // counting, while "c^d" is refused for its caret.
  const auto f = filter_forms("a\n b \n\nc^d\r\ne");
  EXPECT_EQ(f.text, "a,b,e");
  EXPECT_EQ(f.refused, 1u);
  // A carriage return in the middle of a line does not split it, so "y\rz" is one form and is
  // refused as a whole.
  const auto cr = filter_forms("x\ny\rz\n");
  EXPECT_EQ(cr.text, "x");
  EXPECT_EQ(cr.refused, 1u);
  // Text from the builder passes through the filter with nothing refused, because both apply the
  // same limits to a form. Only the separator changes, from line feeds to commas.
  const auto built = hotwords_of({{"PostgreSQL", {" postgres ", "Кафка"}}});
  const auto round = filter_forms(built.text);
  EXPECT_EQ(round.text, "PostgreSQL,postgres,Кафка");
  EXPECT_EQ(round.refused, 0u);
  EXPECT_EQ(filter_forms("").text, "");
}

// Line feeds separate forms in the built text and commas in the filtered text, so a form
// containing either would fall apart into several. Spaces and tabs inside a form are allowed, and
// an empty form is not a rejected one: callers skip it separately.
TEST(FormIsRejected, RefusesSeparatorsAndControlBreaks) {
  struct Case {
    std::string form;
    bool rejected;
  };
  for (const auto& c : std::vector<Case>{{"", false},
                                         {"PostgreSQL", false},
                                         {"a b\tc", false},
                                         {"a,b", true},
                                         {"a^b", true},
                                         {"a\nb", true},
                                         {"a\rb", true},
                                         {std::string("a\0b", 3), true}}) {
    EXPECT_EQ(form_is_rejected(c.form), c.rejected) << c.form;
  }
}

// Trimming works on whole code points and leaves blanks inside the text alone. A stray 0xff is
// kept, and so are the bytes e3 80, the first two of the three that encode the ideographic space
// U+3000, since a partial match must not be removed.
TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\u2028\u00a0 x y\t\u3000\u205f"), "x y");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx") << "a zero-width space is not White_Space";
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
  EXPECT_EQ(trim_white_space("\xe3\x80"), "\xe3\x80") << "a cut sequence stays";
  EXPECT_EQ(trim_white_space(" \n\r\x0b\x0c\u0085"), "");
}

TEST(PcmPayload, SamplesRoundTripAsLittleEndianBytes) {
  const std::vector<float> samples{0.0f, -1.0f, 0.5f, 1e-30f};
  const Bytes bytes = f32le_bytes(samples);
  ASSERT_EQ(bytes.size(), 16u);
  // The second sample, -1.0, has the bit pattern 0xbf800000, so its lowest byte comes first.
  EXPECT_EQ((Bytes(bytes.begin() + 4, bytes.begin() + 8)), (Bytes{0x00, 0x00, 0x80, 0xbf}));
  EXPECT_EQ(f32le_samples(bytes), samples);
  // Seven bytes are not a whole number of samples and give no value, while an empty payload is
  // valid and gives an empty list.
  EXPECT_EQ(f32le_samples(Bytes(7)), std::nullopt);
  EXPECT_EQ(f32le_samples(Bytes()), std::vector<float>());

  // The view refers to the memory of the samples instead of copying it, so they must outlive it.
  const auto view = f32le_view(samples);
  EXPECT_EQ(Bytes(view.begin(), view.end()), bytes) << "the samples' own bytes are the wire form";
  std::vector<float> out{9.0f};
  // Appending keeps what the vector already holds, here the 9.0. Six bytes contain one whole
  // sample and half of another, and the call then fails without adding even the whole one.
  EXPECT_TRUE(append_f32le_samples(bytes, out));
  EXPECT_EQ(out, (std::vector<float>{9.0f, 0.0f, -1.0f, 0.5f, 1e-30f}));
  EXPECT_FALSE(append_f32le_samples(Bytes(6), out));
  EXPECT_EQ(out.size(), 5u) << "nothing appended from a cut sample";
}

}  // namespace msg_test
}  // namespace parlix::msg
