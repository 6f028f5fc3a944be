#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "worker-channel/frame.hpp"

// The envelope a frame's metadata encodes: protocol number, message number, the number of the
// message answered and the body, as compact JSON
//
//   {"protocol":2,"message_id":7,"reply_to":7,"body":...}
//
// ("reply_to" only when present), with the frame's payload beside it. Generic over the body:
// a body type T is usable once BodyCodec<T> is specialised.
namespace parlix::worker_channel::envelope {

inline constexpr std::uint32_t PROTOCOL_VERSION = 2;

// Specialise for a body type:
//   static json::Result<std::string> write(const T&);   // compact JSON text
//   static json::Result<T> read(const json::Value&);
template <class T>
struct BodyCodec;

struct EnvelopeError {
  enum class Kind { Frame, Serialize, Deserialize };

  Kind kind = Kind::Deserialize;
  // Frame: the frame error; otherwise empty.
  std::optional<frame::FrameError> frame;
  // Serialize, Deserialize: the JSON layer's text.
  std::string message;

  static EnvelopeError from_frame(frame::FrameError e) {
    return {Kind::Frame, std::move(e), std::string()};
  }
  static EnvelopeError serialize(std::string m) {
    return {Kind::Serialize, std::nullopt, std::move(m)};
  }
  static EnvelopeError deserialize(std::string m) {
    return {Kind::Deserialize, std::nullopt, std::move(m)};
  }

  // "frame: ...", "envelope serialize: ...", "envelope deserialize: ...".
  std::string display() const;

  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

namespace detail {

struct MetaHead {
  std::uint32_t protocol = 0;
  std::uint64_t message_id = 0;
  std::optional<std::uint64_t> reply_to;
};

// The metadata text with the body's JSON text placed last.
std::string write_meta(const MetaHead& head, std::string_view body_json);

// Reads the metadata text strictly (a repeated key anywhere is an error, only blanks may
// follow); hands the "body" member to `body`.
std::expected<MetaHead, EnvelopeError> read_meta(
    std::string_view text, const std::function<json::Result<void>(const json::Value&)>& body);

template <class T>
std::expected<std::string, EnvelopeError> meta_json(const MetaHead& head, const T& body) {
  auto body_json = BodyCodec<T>::write(body);
  if (!body_json) return std::unexpected(EnvelopeError::serialize(body_json.error().message));
  return write_meta(head, *body_json);
}

inline std::string_view as_text(const frame::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace detail

// The metadata block: the envelope without its payload.
template <class T>
struct EnvelopeMeta {
  std::uint32_t protocol = PROTOCOL_VERSION;
  std::uint64_t message_id = 0;
  std::optional<std::uint64_t> reply_to;
  T body{};

  std::expected<std::string, EnvelopeError> to_json() const {
    return detail::meta_json({protocol, message_id, reply_to}, body);
  }

  // Keys in any order, unknown keys skipped; the protocol number is not checked here.
  static std::expected<EnvelopeMeta, EnvelopeError> from_json(std::string_view text) {
    EnvelopeMeta meta;
    auto head = detail::read_meta(text, [&](const json::Value& v) -> json::Result<void> {
      auto body = BodyCodec<T>::read(v);
      if (!body) return std::unexpected(std::move(body.error()));
      meta.body = std::move(*body);
      return {};
    });
    if (!head) return std::unexpected(std::move(head.error()));
    meta.protocol = head->protocol;
    meta.message_id = head->message_id;
    meta.reply_to = head->reply_to;
    return meta;
  }

  friend bool operator==(const EnvelopeMeta&, const EnvelopeMeta&) = default;
};

// One message as the programs handle it.
template <class T>
struct Envelope {
  std::uint32_t protocol = PROTOCOL_VERSION;
  std::uint64_t message_id = 0;
  std::optional<std::uint64_t> reply_to;
  T body{};
  frame::Bytes payload;

  // Copies the payload into the frame; the rvalue form moves it.
  std::expected<frame::Frame, EnvelopeError> to_frame() const& { return build(payload); }
  std::expected<frame::Frame, EnvelopeError> to_frame() && { return build(std::move(payload)); }

  // Takes the frame's payload over without copying.
  static std::expected<Envelope, EnvelopeError> from_frame(frame::Frame frame) {
    auto meta = EnvelopeMeta<T>::from_json(detail::as_text(frame.metadata()));
    if (!meta) return std::unexpected(std::move(meta.error()));
    std::expected<Envelope, EnvelopeError> out(std::in_place);
    out->protocol = meta->protocol;
    out->message_id = meta->message_id;
    out->reply_to = meta->reply_to;
    out->body = std::move(meta->body);
    out->payload = std::move(frame).take_payload();
    return out;
  }

  friend bool operator==(const Envelope&, const Envelope&) = default;

 private:
  std::expected<frame::Frame, EnvelopeError> build(frame::Bytes bytes) const {
    auto meta = detail::meta_json({protocol, message_id, reply_to}, body);
    if (!meta) return std::unexpected(std::move(meta.error()));
    auto f = frame::Frame::make(frame::Bytes(meta->begin(), meta->end()), std::move(bytes));
    if (!f) return std::unexpected(EnvelopeError::from_frame(f.error()));
    return std::move(*f);
  }
};

// Writes one envelope whose payload stays in the caller's buffer, so audio is not copied on
// its way out. A failed write is a Frame error holding the frame error (take `frame` for the
// text of the write alone).
template <class T>
std::expected<void, EnvelopeError> write_envelope(frame::FrameWriter& writer,
                                                  const EnvelopeMeta<T>& meta,
                                                  std::span<const std::uint8_t> payload) {
  auto text = meta.to_json();
  if (!text) return std::unexpected(std::move(text.error()));
  const std::span<const std::uint8_t> metadata(reinterpret_cast<const std::uint8_t*>(text->data()),
                                               text->size());
  if (auto written = writer.write_frame(metadata, payload); !written) {
    return std::unexpected(EnvelopeError::from_frame(std::move(written.error())));
  }
  return {};
}

}  // namespace parlix::worker_channel::envelope
