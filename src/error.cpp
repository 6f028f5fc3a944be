/*
 * Builds application errors and turns them into the text a user or the front end receives. An
 * AppError pairs a kind with one payload string, and display() chooses the wording by kind when
 * asked, so the payload is stored without its prefix. Structured errors take another path: code,
 * parameters and fallback become one JSON string, which display() returns unchanged once wrapped
 * in an AppError.
 */
#include "error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace parlix::error {

// The scope goes into the shared payload text; only this factory sets the two session fields,
// which otherwise stay 0 and empty.
AppError AppError::SessionMismatch(std::string scope, std::uint64_t expected,
                                   std::optional<std::uint64_t> active) {
  AppError e{Kind::SessionMismatch, std::move(scope)};
  e.expected_ = expected;
  e.active_ = active;
  return e;
}

AppError AppError::from_io(const std::error_code& ec) { return Io(io_error_text(ec)); }

std::string io_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Store:
      return "Store error: " + text_;
    case Kind::Audio:
      return "Audio: " + text_;
    case Kind::Stt:
      return "Speech-to-text: " + text_;
    case Kind::Llm:
      return "LLM: " + text_;
    case Kind::Flow:
      return "Flow: " + text_;
    case Kind::Clipboard:
      return "Clipboard: " + text_;
    case Kind::Hotkey:
      return "Hotkey: " + text_;
    case Kind::HotkeyConfig:
      return "Hotkey configuration: " + text_;
    case Kind::Keyring:
      return "Keyring: " + text_;
    case Kind::Download:
      return "Download: " + text_;
    case Kind::Window:
      return "Window: " + text_;
    case Kind::Http:
      return "HTTP client (libcurl): " + text_;
    case Kind::StateLock:
      return "State lock failed: " + text_;
    case Kind::ScenarioNotFound:
      return "Scenario '" + text_ + "' not found";
    case Kind::NoActiveSession:
      return "No active session";
    case Kind::SessionMismatch:
      // For scope "stop", expected 3 and active 4 this gives "expected #3, active #Some(4)";
      // without an active session the end reads "active #None".
      return fmt::format("Session mismatch for {}: expected #{}, active #{}", text_, expected_,
                         active_ ? fmt::format("Some({})", *active_) : std::string("None"));
    case Kind::Io:
      return "IO: " + text_;
    case Kind::Internal:
      return "Internal: " + text_;
    case Kind::Structured:
      return text_;
  }
  // Reached only if kind_ holds a value outside the enumerators, since each listed kind returns
  // above.
  return "Internal: unknown error kind";
}

std::string StructuredError::to_json_string() const {
  // The ordered variant keeps insertion order, so the assignments below fix the key order; a plain
  // json object would sort the keys.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["code"] = code;
  if (!params.empty()) {
    value["params"] = params;
  }
  value["fallback"] = fallback;
  auto text = json::dump_compact(value);
  return text ? std::move(*text) : fallback;
}

std::string err_structured(std::string_view code, std::string_view fallback) {
  return StructuredError{std::string(code), {}, std::string(fallback)}.to_json_string();
}

std::string err_structured_params(std::string_view code, std::map<std::string, std::string> params,
                                  std::string_view fallback) {
  return StructuredError{std::string(code), std::move(params), std::string(fallback)}
      .to_json_string();
}

}  // namespace parlix::error
