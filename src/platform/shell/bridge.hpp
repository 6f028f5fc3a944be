#pragma once

// The pages' side of the shell, without the web view: what a page posts, what the shell
// evaluates in a page to answer it, and who may post at all.
//
// A page posts one JSON text per call through the script message handler "parlix":
//   {"kind":"invoke","callId":7,"command":"get_flow_view","payload":{...}}
//   {"kind":"invoke","callId":8,"command":"x","bytes":"<base64>"}
//   {"kind":"shell","callId":9,"operation":"window.show","args":{...}}
// and the shell answers by evaluating `window.__PARLIX__.__receive(<object>)` with
//   {"type":"answer","callId":7,"ok":true,"json":"<JSON text>"}   (or "bytes":"<base64>")
//   {"type":"channel","id":3,"index":0,"json":"<JSON text>"}
//   {"type":"event","event":"flow-changed","json":"<JSON text>"}

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "platform/shell/invoke.hpp"

namespace parlix::shell::bridge {

inline constexpr std::string_view kHandlerName = "parlix";
// A larger message is dropped unread; the page refuses to post one.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxNameBytes = 128;

struct InvokeRequest {
  std::uint64_t call_id = 0;
  std::string command;
  std::variant<json::Value, Bytes> payload;
};

struct ShellRequest {
  std::uint64_t call_id = 0;
  std::string operation;
  json::Value args;
};

using Request = std::variant<InvokeRequest, ShellRequest>;

struct ParseError {
  // Present when the message named a readable call id: the call is answered with the error.
  std::optional<std::uint64_t> call_id;
  std::string message;
};

std::expected<Request, ParseError> parse_message(std::string_view text);

// Scripts that deliver to the page's bridge. Every text that reaches the page travels as a
// JSON string, so no answer, payload or name can become script.
std::string answer_script(std::uint64_t call_id, const Answer& answer);
std::string channel_script(std::uint32_t channel, std::uint64_t index, std::string_view json_text);
std::string event_script(std::string_view event, std::string_view json_text);

// True for the application's own pages: "parlix://localhost" followed by the end, "/", "?"
// or "#". Anything else (other schemes, hosts, "parlix://localhost.evil/", user info) is not.
bool is_app_page(std::string_view uri);

// The URL opener's own rule, whatever the grants say: "https://" and a host, at most 8 KiB,
// no blanks or control characters.
std::expected<void, std::string> check_open_url(std::string_view url);

// The script injected at document start into the top frame of the application's pages of the
// window `window_label`. It defines `window.__PARLIX__`: invoke, shell, listen, emit, emitTo,
// Channel, log, attachConsole and the window's label; and reports policy violations to the
// application log. The script's text is bridge_page.js. With a `page_key` every message the
// script posts starts with it; the key lives only inside the script, so a frame of another
// origin in the page, which can post to the same handler, cannot name it.
std::string page_script(std::string_view window_label = {}, std::string_view page_key = {});

// A fresh key for the pages of one window: 64 lowercase hexadecimal digits from the system's
// entropy source; empty when it gives nothing.
std::string new_page_key();

// The message behind `key` at the start of `text` (compared in constant time); none when
// `text` does not start with it or `key` is empty.
std::optional<std::string_view> message_behind_key(std::string_view text, std::string_view key);

// The standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64_decode(std::string_view text);

// The URL-safe alphabet ("-" and "_") without padding; "=" and the standard alphabet's "+" and
// "/" are refused. The error says why.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::expected<Bytes, std::string> base64url_decode(std::string_view text);

}  // namespace parlix::shell::bridge
