#include "platform/shell/bridge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"

namespace parlix::shell::bridge {
namespace {

constexpr std::string_view kReceive = "window.__PARLIX__&&window.__PARLIX__.__receive(";
constexpr std::size_t kMaxUrlBytes = 8192;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
  return json::is_utf8(text) ? json::Value(std::string(text)) : json::Value(json::utf8_lossy(text));
}

// An error value is carried whatever it holds: invalid UTF-8 is replaced, not refused.
std::string lossy_dump(const json::Value& value) {
  if (auto text = json::dump_compact(value)) return std::move(*text);
  try {
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (const char c : name) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::expected<Request, ParseError> parse_message(std::string_view text) {
  const auto fail = [](std::optional<std::uint64_t> id, std::string message) {
    return std::unexpected(ParseError{id, "invalid bridge message: " + std::move(message)});
  };
  if (text.size() > kMaxMessageBytes) {
    return fail(std::nullopt,
                fmt::format("{} bytes is more than {}", text.size(), kMaxMessageBytes));
  }
  auto parsed = json::parse(text);
  if (!parsed) return fail(std::nullopt, parsed.error().message);
  const json::Value& message = *parsed;
  if (!message.is_object()) return fail(std::nullopt, "not an object");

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
    InvokeRequest request{*call_id, std::move(*command), json::Value::object()};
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

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return std::nullopt;
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v = 0;
      if (k >= 4 - pad) {
        if (c != '=') return std::nullopt;
      } else {
        v = value(c);
        if (v < 0) return std::nullopt;
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace parlix::shell::bridge
