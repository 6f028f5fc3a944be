#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace parlix::error {

// The desktop program's one error type. Every command turns it into its display text;
// failures the front end must translate travel as `Structured` JSON instead.
class AppError {
 public:
  enum class Kind : std::uint8_t {
    Store,
    Audio,
    Stt,
    Llm,
    Flow,
    Clipboard,
    Hotkey,
    HotkeyConfig,
    Keyring,
    Download,
    Window,
    Http,
    StateLock,
    ScenarioNotFound,
    NoActiveSession,
    SessionMismatch,
    Io,
    Internal,
    Structured,
  };

  static AppError Store(std::string text) { return {Kind::Store, std::move(text)}; }
  static AppError Audio(std::string text) { return {Kind::Audio, std::move(text)}; }
  static AppError Stt(std::string text) { return {Kind::Stt, std::move(text)}; }
  static AppError Llm(std::string text) { return {Kind::Llm, std::move(text)}; }
  static AppError Flow(std::string text) { return {Kind::Flow, std::move(text)}; }
  static AppError Clipboard(std::string text) { return {Kind::Clipboard, std::move(text)}; }
  static AppError Hotkey(std::string text) { return {Kind::Hotkey, std::move(text)}; }
  // Carries the debug rendering of the hotkey-configuration error, which is all that is
  // ever shown of it.
  static AppError HotkeyConfig(std::string debug_rendering) {
    return {Kind::HotkeyConfig, std::move(debug_rendering)};
  }
  static AppError Keyring(std::string text) { return {Kind::Keyring, std::move(text)}; }
  static AppError Download(std::string text) { return {Kind::Download, std::move(text)}; }
  static AppError Window(std::string text) { return {Kind::Window, std::move(text)}; }
  // The HTTP client's own display text.
  static AppError Http(std::string client_error) { return {Kind::Http, std::move(client_error)}; }
  static AppError StateLock(std::string text) { return {Kind::StateLock, std::move(text)}; }
  static AppError ScenarioNotFound(std::string id) {
    return {Kind::ScenarioNotFound, std::move(id)};
  }
  static AppError NoActiveSession() { return {Kind::NoActiveSession, {}}; }
  static AppError SessionMismatch(std::string scope, std::uint64_t expected,
                                  std::optional<std::uint64_t> active);
  static AppError Io(std::string text) { return {Kind::Io, std::move(text)}; }
  static AppError Internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  // `json` is a structured-error text; it is displayed byte for byte.
  static AppError Structured(std::string json) { return {Kind::Structured, std::move(json)}; }

  // An operating-system error, displayed as the system message with its error number.
  static AppError from_io(const std::error_code& ec);

  Kind kind() const { return kind_; }
  // The payload text (scope for `SessionMismatch`, empty for `NoActiveSession`).
  const std::string& text() const { return text_; }
  std::uint64_t expected_session() const { return expected_; }
  std::optional<std::uint64_t> active_session() const { return active_; }

  std::string display() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint64_t expected_ = 0;
  std::optional<std::uint64_t> active_;
};

// "No such file or directory (os error 2)": the form in which I/O errors are shown.
std::string io_error_text(const std::error_code& ec);

template <class T>
using Result = std::expected<T, AppError>;

// Commands answer the front end with a value or an error text.
template <class T>
std::expected<T, std::string> into_ipc(std::expected<T, AppError> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(result.error().display());
}

// The JSON error {"code","params","fallback"} that the front end localises by its code.
struct StructuredError {
  std::string code;
  std::map<std::string, std::string> params;
  std::string fallback;

  // Compact JSON; "params" only when there are any. Falls back to `fallback` alone when the
  // text cannot be written (for instance invalid UTF-8), so the error is never lost.
  std::string to_json_string() const;
};

std::string err_structured(std::string_view code, std::string_view fallback);
std::string err_structured_params(std::string_view code, std::map<std::string, std::string> params,
                                  std::string_view fallback);

}  // namespace parlix::error

namespace parlix {
using error::AppError;
}  // namespace parlix
