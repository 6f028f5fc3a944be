/*
 * Checks the envelope layer from JSON text up to frames crossing a real socket. A small Note body
 * with its own BodyCodec stands for a program's message type, and note_envelope builds the
 * messages under test. The cases pin the exact metadata text, the accepted and refused inputs,
 * which error kind each layer reports, and that payload bytes are moved or borrowed where the
 * interface promises it.
 */
#include "worker-channel/envelope.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "worker-channel/testing/socket_pair.hpp"

namespace parlix::worker_channel {

namespace {
// A small body: {"text": "...", "n": 1}.
struct Note {
  std::string text;
  std::uint32_t n = 0;
  friend bool operator==(const Note&, const Note&) = default;
};
}  // namespace

// The specialisation has to come before the first use of Envelope<Note> or EnvelopeMeta<Note>,
// because their members call BodyCodec<Note>.
template <>
struct envelope::BodyCodec<Note> {
  static json::Result<std::string> write(const Note& note) {
    // The ordered value keeps insertion order, so "text" is written before "n" and the tests can
    // compare whole strings.
    json::OrderedValue v = json::OrderedValue::object();
    v["text"] = note.text;
    v["n"] = note.n;
    return json::dump_compact(v);
  }
  static json::Result<Note> read(const json::Value& v) {
    static const json::Fields<Note> fields{
        "struct Note", {{json::required("text"), &Note::text}, {json::required("n"), &Note::n}}};
    return fields(v);
  }
};

namespace envelope {
namespace {

using frame::Bytes;
using testing::SocketPair;

// Leaves protocol at its default, PROTOCOL_VERSION, which is why the expected texts below contain
// "protocol":2.
Envelope<Note> note_envelope(std::uint64_t id, std::optional<std::uint64_t> reply_to, Note body,
                             Bytes payload = {}) {
  Envelope<Note> e;
  e.message_id = id;
  e.reply_to = reply_to;
  e.body = std::move(body);
  e.payload = std::move(payload);
  return e;
}

std::string meta_text(const frame::Frame& f) { return std::string(detail::as_text(f.metadata())); }

TEST(ChannelEnvelope, WritesCompactMetadataWithReplyToOnlyWhenPresent) {
  Envelope<Note> request = note_envelope(7, std::nullopt, {"hi", 1});
  auto f = request.to_frame();
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(meta_text(*f), R"({"protocol":2,"message_id":7,"body":{"text":"hi","n":1}})");

  Envelope<Note> reply = note_envelope(7, 7, {"ok", 2});
  // The same variable takes the second result, so the text checked next can only come from the
  // reply.
  f = reply.to_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(meta_text(*f),
            R"({"protocol":2,"message_id":7,"reply_to":7,"body":{"text":"ok","n":2}})");
}

TEST(ChannelEnvelope, ReadsMetadataByItsRules) {
  const Note body{"a", 1};
  struct Case {
    std::string text;
    std::optional<EnvelopeMeta<Note>> meta;  // nullopt: refused
  };
  // Passing {} for `to` means no reply_to; the body is the same in every accepted case.
  const auto meta = [&](std::uint32_t protocol, std::uint64_t id, std::optional<std::uint64_t> to) {
    return std::optional(EnvelopeMeta<Note>{protocol, id, to, body});
  };
  // Used as a tail or as a head of the object, which lets the cases move the header members to
  // either side of the body.
  const std::string b = R"("body":{"text":"a","n":1})";
  // Integer limits are tested on both sides: message_id 18446744073709551615 is the largest 64-bit
  // value and is accepted, one more is refused, and protocol 4294967295 and 4294967296 do the same
  // for 32 bits. 3.0 is refused although it is whole, since a number written as floating point is
  // not taken for an integer. Protocol 1 is accepted because from_json does not compare versions.
  for (const auto& c : {
           Case{R"({"protocol":2,"message_id":3,"reply_to":null,)" + b + "}", meta(2, 3, {})},
           Case{"{" + b + R"(,"reply_to":4,"message_id":3,"protocol":2})", meta(2, 3, 4)},
           Case{R"({"protocol":2,"extra":[1,{"x":null}],"message_id":3,)" + b + "}",
                meta(2, 3, {})},
           Case{R"({"protocol":1,"message_id":3,)" + b + "}", meta(1, 3, {})},
           Case{R"({"protocol":2,"message_id":3,)" + b + "}\n", meta(2, 3, {})},
           Case{R"({"protocol":2,"message_id":3,)" + b + "} \t\r\n", meta(2, 3, {})},
           Case{R"({"protocol":2,"message_id":18446744073709551615,)" + b + "}",
                meta(2, 18446744073709551615u, {})},
           Case{R"({"protocol":4294967295,"message_id":0,)" + b + "}", meta(4294967295u, 0, {})},
           Case{R"({"protocol":2,"message_id":3,)" + b + "}x", std::nullopt},
           Case{R"({"protocol":2,"message_id":3,)" + b + "}{}", std::nullopt},
           Case{R"({"protocol":2,"protocol":2,"message_id":3,)" + b + "}", std::nullopt},
           Case{R"({"protocol":2,"message_id":3,"body":{"text":"a","text":"b","n":1}})",
                std::nullopt},
           Case{R"({"protocol":2,"message_id":-1,)" + b + "}", std::nullopt},
           Case{R"({"protocol":2,"message_id":1.5,)" + b + "}", std::nullopt},
           Case{R"({"protocol":2,"message_id":3.0,)" + b + "}", std::nullopt},
           Case{R"({"protocol":-2,"message_id":3,)" + b + "}", std::nullopt},
           Case{R"({"protocol":4294967296,"message_id":3,)" + b + "}", std::nullopt},
           Case{R"({"protocol":2,"message_id":18446744073709551616,)" + b + "}", std::nullopt},
           Case{R"({"protocol":2,"message_id":3,"reply_to":-3,)" + b + "}", std::nullopt},
           Case{R"({"protocol":2,"message_id":3,"reply_to":0.5,)" + b + "}", std::nullopt},
           Case{R"({"protocol":2,"message_id":3})", std::nullopt},
           Case{R"({"message_id":3,)" + b + "}", std::nullopt},
           Case{R"({"protocol":2,"message_id":3,"body":{"text":"a"}})", std::nullopt},
           Case{R"({"protocol":"2","message_id":3,)" + b + "}", std::nullopt},
           Case{"[]", std::nullopt},
           Case{"", std::nullopt},
           Case{"{", std::nullopt},
           Case{"\xff", std::nullopt},
       }) {
    const auto got = EnvelopeMeta<Note>::from_json(c.text);
    if (c.meta) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().display();
      EXPECT_EQ(*got, *c.meta) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // A fault inside the body gives the same kind as one in the header, because read_meta wraps
      // the body callback's error too.
      EXPECT_EQ(got.error().kind, EnvelopeError::Kind::Deserialize) << c.text;
      EXPECT_TRUE(got.error().display().starts_with("envelope deserialize: "))
          << got.error().display();
    }
  }
}

TEST(ChannelEnvelope, DeserializeErrorsNameTheProblem) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string b = R"("body":{"text":"a","n":1})";
  // These texts are compared whole, so a change of wording in the JSON layer fails here. A fault
  // in the body, such as the missing `n`, is reported without saying that it lies inside `body`.
  for (const auto& c : {
           Case{R"({"protocol":2,"message_id":-1,)" + b + "}",
                "envelope deserialize: invalid value: integer `-1`, expected u64"},
           Case{R"({"protocol":2,"message_id":1.5,)" + b + "}",
                "envelope deserialize: invalid type: floating point `1.5`, expected u64"},
           Case{R"({"protocol":4294967296,"message_id":3,)" + b + "}",
                "envelope deserialize: invalid value: integer `4294967296`, expected u32"},
           Case{R"({"protocol":2,"message_id":3})", "envelope deserialize: missing field `body`"},
           Case{R"({"protocol":2,"message_id":3,"body":{"text":"a"}})",
                "envelope deserialize: missing field `n`"},
           Case{"[1]",
                "envelope deserialize: invalid length 1, expected struct EnvelopeMeta with 4 "
                "elements"},
       }) {
    const auto got = EnvelopeMeta<Note>::from_json(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().display(), c.error);
  }
  // message_id and body are missing here as well, yet the duplicate is what gets reported: strict
  // parsing finishes before the field table looks for required members. Only the start is
  // compared, which leaves the column number open.
  const auto dup = EnvelopeMeta<Note>::from_json(R"({"protocol":2,"protocol":2})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().display().starts_with(
      "envelope deserialize: duplicate field `protocol` at line 1 column"))
      << dup.error().display();
  const auto trailing =
      EnvelopeMeta<Note>::from_json(R"({"protocol":2,"message_id":3,)" + b + "}x");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().display().starts_with("envelope deserialize: trailing characters"))
      << trailing.error().display();
}

TEST(ChannelEnvelope, RefusesOversizedBlocksAsFrameErrors) {
  // The text alone fills the metadata limit, so the JSON around it pushes the block over.
  Envelope<Note> big_meta =
      note_envelope(1, std::nullopt, {std::string(frame::MAX_METADATA_BYTES, 'x'), 0});
  auto f = big_meta.to_frame();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, EnvelopeError::Kind::Frame);
  EXPECT_TRUE(f.error().display().starts_with("frame: metadata too large: "))
      << f.error().display();

  // One byte over the limit, the smallest payload that must be refused: 4194304 + 1 = 4194305.
  Envelope<Note> big_payload =
      note_envelope(1, std::nullopt, {}, Bytes(frame::MAX_PAYLOAD_BYTES + 1));
  f = big_payload.to_frame();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().display(), "frame: payload too large: 4194305 bytes (limit 4194304)");
}

TEST(ChannelEnvelope, BodyThatCannotBeWrittenIsASerializeError) {
  // 0xC3 opens a two-byte UTF-8 sequence, but "(" (0x28) is not a continuation byte, so the text
  // is invalid UTF-8 and the JSON writer refuses it before any frame is built.
  Envelope<Note> bad = note_envelope(1, std::nullopt, {"\xc3(", 0});
  const auto f = bad.to_frame();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, EnvelopeError::Kind::Serialize);
  EXPECT_TRUE(f.error().display().starts_with("envelope serialize: ")) << f.error().display();
}

TEST(ChannelEnvelope, FromFrameTakesThePayloadOverWithoutCopying) {
  // Called on a temporary, to_frame picks the rvalue form, which moves the payload into the frame.
  auto f = note_envelope(1, std::nullopt, {"x", 0}, Bytes(1000, 7)).to_frame();
  ASSERT_TRUE(f);
  // Taken before the frame is moved from; the same address afterwards proves that the buffer
  // itself changed hands, as equal contents alone would not.
  const std::uint8_t* bytes = f->payload().data();
  auto e = Envelope<Note>::from_frame(std::move(*f));
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->payload.data(), bytes);
  EXPECT_EQ(e->payload, Bytes(1000, 7));
}

TEST(ChannelEnvelope, CrossesASocketIntact) {
  SocketPair pair;
  // Covers what a text-minded path could damage: multi-byte UTF-8, quotes that need escaping, and
  // payload bytes 0 and 255. Being const, it is copied into the frame, so its own payload is still
  // there for the final comparison.
  const Envelope<Note> sent = note_envelope(42, 41, {"привет \"q\"", 9}, Bytes{0, 1, 2, 255});
  auto f = sent.to_frame();
  ASSERT_TRUE(f);
  // Writing and reading happen on one thread, so the whole frame must fit into the socket's
  // buffer; a much larger one would block here.
  ASSERT_TRUE(frame::FrameWriter(pair.a()).write_frame(*f));
  frame::FrameReader reader(pair.b());
  auto got = reader.read_frame();
  // The first test rules out an error, the second the empty optional that marks the end of the
  // stream.
  ASSERT_TRUE(got && *got);
  auto e = Envelope<Note>::from_frame(std::move(**got));
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(*e, sent);
}

TEST(ChannelEnvelope, WriteEnvelopeSendsTheSameBytesWithoutOwningThePayload) {
  SocketPair pair;
  const Bytes payload{1, 2, 3, 4, 5, 6, 7, 8};
  // Protocol 2 is spelled out and must equal the default that note_envelope uses, or the bytes
  // compared below would differ.
  EnvelopeMeta<Note> meta{2, 5, std::nullopt, {"n", 3}};
  frame::FrameWriter writer(pair.a());
  ASSERT_TRUE(write_envelope(writer, meta, payload));
  // Closing the sending side ends the stream, so the read below cannot wait for bytes that never
  // come.
  pair.close_a();
  const auto expected = note_envelope(5, std::nullopt, {"n", 3}, payload).to_frame()->encode();
  ASSERT_TRUE(expected);
  // Asking for one byte more than expected makes a surplus byte show up as a mismatch.
  EXPECT_EQ(pair.receive_raw(expected->size() + 1), *expected);

  pair.close_b();
  SocketPair closed;
  // With the peer closed, the send fails with EPIPE, error 32 on Linux, instead of raising
  // SIGPIPE, because write_frame passes MSG_NOSIGNAL for sockets.
  closed.close_b();
  frame::FrameWriter broken(closed.a());
  const auto failed = write_envelope(broken, meta, payload);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, EnvelopeError::Kind::Frame);
  EXPECT_EQ(failed.error().frame->display(), "io error: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace envelope
}  // namespace parlix::worker_channel
