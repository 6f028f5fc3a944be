/*
 * Turns envelope headers into JSON metadata text and back, and puts envelope errors into words.
 * Writing splices the body's ready-made JSON behind the header members. Reading parses the whole
 * text, fills the header from a field table and then hands the body's value to the caller's
 * callback. The parsed document lives only as long as read_meta runs, so that callback must
 * convert or copy what it wants to keep.
 */
#include "worker-channel/envelope.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace parlix::worker_channel::envelope {

std::string EnvelopeError::display() const {
  switch (kind) {
    case Kind::Frame:
      return "frame: " + (frame ? frame->display() : std::string());
    case Kind::Serialize:
      return "envelope serialize: " + message;
    case Kind::Deserialize:
      return "envelope deserialize: " + message;
  }
  return "envelope deserialize: " + message;
}

namespace detail {

// body_json goes in unchecked, so it must already be one complete JSON value. Protocol 2,
// message_id 7, no reply_to and the body null give {"protocol":2,"message_id":7,"body":null}.
std::string write_meta(const MetaHead& head, std::string_view body_json) {
  std::string out;
  out.reserve(64 + body_json.size());
  out += "{\"protocol\":";
  out += std::to_string(head.protocol);
  out += ",\"message_id\":";
  out += std::to_string(head.message_id);
  if (head.reply_to) {
    out += ",\"reply_to\":";
    out += std::to_string(*head.reply_to);
  }
  out += ",\"body\":";
  out += body_json;
  out += '}';
  return out;
}

namespace {

struct MetaFields {
  MetaHead head;
  // Points into the parsed document, so it must not be used after that document is gone; null
  // until the required body member is met.
  const json::Value* body = nullptr;
};

const json::Fields<MetaFields>& meta_fields() {
  static const json::Fields<MetaFields> fields{
      "struct EnvelopeMeta",
      {
          {json::required("protocol"),
           [](MetaFields& m, const json::Value& v) -> json::Result<void> {
             auto x = json::read<std::uint32_t>(v);
             if (!x) return std::unexpected(std::move(x.error()));
             m.head.protocol = *x;
             return {};
           }},
          {json::required("message_id"),
           [](MetaFields& m, const json::Value& v) -> json::Result<void> {
             auto x = json::read<std::uint64_t>(v);
             if (!x) return std::unexpected(std::move(x.error()));
             m.head.message_id = *x;
             return {};
           }},
          {"reply_to",
           [](MetaFields& m, const json::Value& v) -> json::Result<void> {
             // Reading an optional makes an explicit null equal to a missing key: both leave
             // reply_to empty.
             auto x = json::read<std::optional<std::uint64_t>>(v);
             if (!x) return std::unexpected(std::move(x.error()));
             m.head.reply_to = *x;
             return {};
           }},
          {json::required("body"),
           [](MetaFields& m, const json::Value& v) -> json::Result<void> {
             m.body = &v;
             return {};
           }},
      }};
  return fields;
}

}  // namespace

std::expected<MetaHead, EnvelopeError> read_meta(
    std::string_view text, const std::function<json::Result<void>(const json::Value&)>& body) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(EnvelopeError::deserialize(std::move(doc.error().message)));
  auto meta = meta_fields().read(*doc);
  if (!meta) return std::unexpected(EnvelopeError::deserialize(std::move(meta.error().message)));
  // The body is read last, so a bad header member is reported before a bad body.
  if (auto r = body(*meta->body); !r) {
    return std::unexpected(EnvelopeError::deserialize(std::move(r.error().message)));
  }
  return meta->head;
}

}  // namespace detail

}  // namespace parlix::worker_channel::envelope
