/*
 * Turns the texts a page posts into typed requests, and the shell's replies into scripts for the
 * page to evaluate. On the way in, parse_message checks size, JSON, call id and kind in that
 * order, and uses base64_decode for a binary payload. On the way out, the answer, channel and
 * event builders fill a JSON message and pass it to deliver, which wraps it in the receiving call.
 * The base64 functions share one encoder and one decoder, steered by an alphabet and a padding
 * flag. No state is kept between calls.
 */
#include "platform/shell/bridge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"

namespace parlix::shell::bridge {
namespace {

// The `&&` guard makes the script do nothing, instead of throwing, in a page where the bridge is
// not defined.
constexpr std::string_view kReceive = "window.__PARLIX__&&window.__PARLIX__.__receive(";
constexpr std::size_t kMaxUrlBytes = 8192;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The message is a JSON object, which is also a JavaScript object literal; every text inside
// it is an escaped string, so nothing in it can end the call.
std::string deliver(const json::Value& message) {
  auto text = json::dump_compact(message);
  if (!text) return {};
  std::string script;
  script.reserve(kReceive.size() + text->size() + 2);
  script.append(kReceive).append(*text).append(");");
  return script;
}

// Answers and payloads are our own serialiser's output; a text that is not UTF-8 is still
// carried (lossily) rather than dropped, so the call settles.
json::Value text_value(std::string_view text) {
  // The JSON text goes in as a string, not as a nested object, so the page parses it a second
  // time; a text that is not valid JSON still leaves the outer message well formed.
  return json::is_utf8(text) ? json::Value(std::string(text)) : json::Value(json::utf8_lossy(text));
}

// An error value is carried whatever it holds: invalid UTF-8 is replaced, not refused.
std::string lossy_dump(const json::Value& value) {
  if (auto text = json::dump_compact(value)) return std::move(*text);
  try {
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  } catch (...) {
    // Whatever the second dump throws, the caller still gets valid JSON, so the page's call can be
    // rejected with a value.
    return "null";
  }
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (const char c : name) {
    // Leaves "!" to "~". Bytes above 0x7F are refused whether char is signed (negative, so below
    // the blank) or unsigned (above "~").
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::expected<Request, ParseError> parse_message(std::string_view text) {
  const auto fail = [](std::optional<std::uint64_t> id, std::string message) {
    return std::unexpected(ParseError{id, "invalid bridge message: " + std::move(message)});
  };
  // Tested before parsing, so an oversized text costs no parse; no call id is known yet, so the
  // error carries none.
  if (text.size() > kMaxMessageBytes) {
    return fail(std::nullopt,
                fmt::format("{} bytes is more than {}", text.size(), kMaxMessageBytes));
  }
  auto parsed = json::parse(text);
  if (!parsed) return fail(std::nullopt, parsed.error().message);
  const json::Value& message = *parsed;
  if (!message.is_object()) return fail(std::nullopt, "not an object");

  // The id is read ahead of the other fields so that every later failure can name the call it
  // belongs to.
  std::optional<std::uint64_t> call_id;
  if (const auto it = message.find("callId"); it != message.end()) {
    auto id = json::read<std::uint64_t>(*it);
    if (!id) return fail(std::nullopt, "callId: " + id.error().message);
    call_id = *id;
  } else {
    return fail(std::nullopt, json::missing_field("callId").message);
  }

  const auto string_field = [&](std::string_view key) -> std::expected<std::string, ParseError> {
    const auto it = message.find(key);
    if (it == message.end()) return fail(call_id, json::missing_field(key).message);
    auto value = json::read<std::string>(*it);
    if (!value) return fail(call_id, fmt::format("{}: {}", key, value.error().message));
    return std::move(*value);
  };

  auto kind = string_field("kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "invoke") {
    auto command = string_field("command");
    if (!command) return std::unexpected(command.error());
    if (!valid_name(*command)) return fail(call_id, "invalid command name");
    // The empty object stays when the message has neither "bytes" nor "payload", so a command
    // posted without arguments reads as one with {}.
    InvokeRequest request{*call_id, std::move(*command), json::Value::object()};
    // When both fields are present "bytes" wins, and a bad "bytes" fails the message instead of
    // falling back to "payload".
    if (const auto bytes = message.find("bytes"); bytes != message.end()) {
      if (!bytes->is_string()) return fail(call_id, "bytes: not a base64 text");
      auto decoded = base64_decode(bytes->get_ref<const std::string&>());
      if (!decoded) return fail(call_id, "bytes: not a base64 text");
      request.payload = std::move(*decoded);
    } else if (const auto payload = message.find("payload"); payload != message.end()) {
      request.payload = *payload;
    }
    return request;
  }
  if (*kind == "shell") {
    auto operation = string_field("operation");
    if (!operation) return std::unexpected(operation.error());
    if (!valid_name(*operation)) return fail(call_id, "invalid operation name");
    ShellRequest request{*call_id, std::move(*operation), json::Value::object()};
    if (const auto args = message.find("args"); args != message.end()) request.args = *args;
    return request;
  }
  return fail(call_id, fmt::format("unknown kind {}", json::debug_quoted(*kind)));
}

std::string answer_script(std::uint64_t call_id, const Answer& answer) {
  json::Value message = {{"type", "answer"}, {"callId", call_id}};
  if (const auto* ok = std::get_if<AnswerJson>(&answer)) {
    message["ok"] = true;
    message["json"] = text_value(ok->text);
  } else if (const auto* bytes = std::get_if<AnswerBytes>(&answer)) {
    message["ok"] = true;
    message["bytes"] = base64_encode(bytes->bytes);
  } else {
    message["ok"] = false;
    message["json"] = lossy_dump(std::get<AnswerError>(answer).value);
  }
  return deliver(message);
}

std::string channel_script(std::uint32_t channel, std::uint64_t index, std::string_view json_text) {
  return deliver(
      {{"type", "channel"}, {"id", channel}, {"index", index}, {"json", text_value(json_text)}});
}

std::string event_script(std::string_view event, std::string_view json_text) {
  return deliver(
      {{"type", "event"}, {"event", text_value(event)}, {"json", text_value(json_text)}});
}

bool is_app_page(std::string_view uri) {
  const std::string origin = app_context::app_origin();
  if (!uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::expected<void, std::string> check_open_url(std::string_view url) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(
        fmt::format("refusing to open {}: {}", json::debug_quoted(url.substr(0, 200)), why));
  };
  if (url.size() > kMaxUrlBytes) return refuse("the address is too long");
  if (!url.starts_with("https://")) return refuse("only https:// addresses are opened");
  for (const char c : url) {
    // Without the cast a signed char would make bytes from 0x80 up negative, and every non-ASCII
    // address would count as containing control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f)
      return refuse("the address contains blanks or control characters");
  }
  const std::string_view rest = url.substr(8);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.front() == '@' || host.front() == ':')
    return refuse("the address names no host");
  return {};
}

namespace {

// The alphabet must hold 64 symbols, each at the index that is its value; encode indexes it and
// symbol_value searches it.
struct Base64Form {
  const char* alphabet;
  bool padded;
};

constexpr Base64Form kStandard{kAlphabet, true};
constexpr Base64Form kUrlSafe{kUrlAlphabet, false};

std::string encode(std::span<const std::uint8_t> bytes, const Base64Form& form) {
  const char* const alphabet = form.alphabet;
  std::string out;
  // Rounds up to whole groups, 4 bytes giving (4 + 2) / 3 * 4 = 8 characters; for the unpadded
  // form this is an upper bound.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for fewer than two bytes. Bytes 82,
  // 73, 70 make n = 0x524946, which splits into 20, 36, 37, 6 and gives "UklG".
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // One byte left fills two symbols, the second padded with zero bits: 70 gives 17 and 32, so "Rg"
  // and then "==" when padded.
  if (i + 1 == bytes.size()) {
    const std::uint32_t n = bytes[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (form.padded) out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (form.padded) out += '=';
  }
  return out;
}

int symbol_value(char c, const Base64Form& form) {
  for (int v = 0; v < 64; ++v) {
    if (form.alphabet[v] == c) return v;
  }
  return -1;
}

// The padded form comes in whole groups of four; the unpadded one may end in a group of two or
// three symbols (one symbol alone can hold no byte).
std::expected<Bytes, std::string> decode(std::string_view text, const Base64Form& form) {
  std::size_t pad = 0;
  if (form.padded) {
    if (text.size() % 4 != 0)
      return std::unexpected("invalid length " + std::to_string(text.size()));
    // At most two "=" are taken off. Any other stays among the symbols and is refused there:
    // "A===" leaves "A=", which fails at offset 1.
    if (text.ends_with("==")) {
      pad = 2;
    } else if (text.ends_with('=')) {
      pad = 1;
    }
  } else if (text.size() % 4 == 1) {
    return std::unexpected("invalid length " + std::to_string(text.size()));
  }
  const std::string_view symbols = text.substr(0, text.size() - pad);
  Bytes out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  std::uint32_t n = 0;
  int held = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const int v = symbol_value(symbols[i], form);
    if (v < 0) return std::unexpected("invalid symbol at offset " + std::to_string(i));
    // Each symbol adds 6 bits. Clearing n after four symbols keeps it within 24 bits, so the
    // 32-bit value never overflows.
    n = (n << 6) | static_cast<std::uint32_t>(v);
    if (++held == 4) {
      out.push_back(static_cast<std::uint8_t>(n >> 16));
      out.push_back(static_cast<std::uint8_t>(n >> 8));
      out.push_back(static_cast<std::uint8_t>(n));
      n = 0;
      held = 0;
    }
  }
  // Two symbols hold 12 bits, one byte above 4 spare ones: "Rg" is 17 * 64 + 32 = 1120, and 1120
  // >> 4 = 70. Three symbols hold 18 bits, two bytes above 2 spare ones. A single held symbol
  // cannot occur, since the length checks rule it out.
  if (held == 2) {
    out.push_back(static_cast<std::uint8_t>(n >> 4));
  } else if (held == 3) {
    out.push_back(static_cast<std::uint8_t>(n >> 10));
    out.push_back(static_cast<std::uint8_t>(n >> 2));
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard); }

// Drops the decoder's reason; parse_message reports a fixed text of its own instead.
std::optional<Bytes> base64_decode(std::string_view text) {
  auto decoded = decode(text, kStandard);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlSafe);
}

std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafe);
}

}  // namespace parlix::shell::bridge
