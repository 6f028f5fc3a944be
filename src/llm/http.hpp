#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records of one HTTP exchange of the language-model client. The transfer itself is
// `HttpsClient::send` (client.hpp), on libcurl.
namespace parlix::llm {

struct HttpHeader {
  std::string name;
  std::string value;

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
  // "GET" or "POST"; any other method is sent as given.
  std::string method = "GET";
  std::string url;
  // Sent in this order.
  std::vector<HttpHeader> headers;
  // Sent only with "POST".
  std::string body;
};

// Why a transfer failed.
struct TransferError {
  enum class Kind : std::uint8_t {
    // No connection could be made: refused, unresolved, TLS handshake or certificate failure,
    // or the connect time-out.
    Connect,
    // The request time-out passed after the connection was made.
    Timeout,
    // The body grew past `kMaxBodyBytes`.
    TooLarge,
    // The request could not be built or sent as given: a malformed address, a scheme the
    // client does not speak.
    Request,
    // A redirect was refused: too many, or to a scheme the client does not follow.
    Redirect,
    // The caller's stop token fired.
    Cancelled,
    Other,
  };

  Kind kind = Kind::Other;
  // The transport library's text.
  std::string message;

  friend bool operator==(const TransferError&, const TransferError&) = default;
};

// A body is never held beyond this, so a broken or hostile endpoint cannot exhaust memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{32} * 1024 * 1024;

// A number of a header value ("Content-Length", the parts of "Content-Range"): decimal digits
// with an optional leading "+" that fit 64 bits, nothing else.
std::optional<std::uint64_t> parse_header_decimal(std::string_view text);

struct HttpReply {
  std::uint16_t status = 0;
  // As received, in order; values without surrounding blanks.
  std::vector<HttpHeader> headers;
  // The bytes read; the whole body unless `body_error` is set.
  std::string body;
  // The status line and headers arrived but reading the body failed.
  std::optional<TransferError> body_error;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The announced "Content-Length" when it is a decimal number (an optional leading "+").
  std::optional<std::uint64_t> content_length() const;
};

// Receives the body of a streamed exchange (`HttpsClient::stream`) instead of the reply.
struct BodySink {
  // Once, with the status and headers of the final response (no body); false ends the
  // exchange there, without reading the body.
  std::function<bool(const HttpReply& head)> on_head;
  // Each piece of the body as it arrives; false ends the exchange.
  std::function<bool(std::string_view chunk)> on_data;
};

// "404 Not Found", "302 Found"; a status without a registered reason phrase is its number.
std::string status_text(std::uint16_t status);

// The body as UTF-8 text, decoded from the "charset" of its "Content-Type" (UTF-8 when none is
// named or the name is unknown); undecodable bytes become U+FFFD.
std::string reply_text(const HttpReply& reply);

// An absolute URL as libcurl's URL parser reads it, with the scheme and the host lower-cased
// and the path without query or fragment ("/" when the URL has none). None when the text is no
// absolute URL.
struct ParsedUrl {
  std::string scheme;
  // Without port or user information; an IPv6 address keeps its brackets.
  std::string host;
  std::string path;

  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// "scheme://host:port" of an absolute URL, scheme and host lower-cased and the port the
// scheme's default when none is written ("https://h" and "https://H:443/x" are one origin);
// none when the text is no absolute URL.
std::optional<std::string> url_origin(std::string_view text);

}  // namespace parlix::llm
