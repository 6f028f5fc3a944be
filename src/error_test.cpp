/*
 * Pins the exact texts that errors produce, since other code and the front end receive them as
 * strings. The cases cover the display wording of each kind, the conversion of results into
 * command answers, and the JSON form with its escaping and its plain-text fallback. A table for
 * redact_secrets checks which parts of a text are replaced and which must survive.
 */
#include "error.hpp"

#include <array>

#include <gtest/gtest.h>

#include "redact.hpp"

namespace parlix::error {
namespace error_test {

TEST(AppError, EveryKindDisplaysItsFixedText) {
  struct Case {
    AppError error;
    std::string display;
  };
  // SessionMismatch appears twice because its text depends on whether an active session is given;
  // Structured has its own test below, as it adds no prefix.
  const Case cases[] = {
      {AppError::Store("disk full"), "Store error: disk full"},
      {AppError::Audio("no device"), "Audio: no device"},
      {AppError::Stt("model missing"), "Speech-to-text: model missing"},
      {AppError::Llm("timeout"), "LLM: timeout"},
      {AppError::Flow("stale"), "Flow: stale"},
      {AppError::Clipboard("busy"), "Clipboard: busy"},
      {AppError::Hotkey("bad key"), "Hotkey: bad key"},
      {AppError::HotkeyConfig("Conflict(\"F5\")"), "Hotkey configuration: Conflict(\"F5\")"},
      {AppError::Keyring("locked"), "Keyring: locked"},
      {AppError::Download("cancelled"), "Download: cancelled"},
      {AppError::Window("gone"), "Window: gone"},
      {AppError::Http("connection refused"), "HTTP client (libcurl): connection refused"},
      {AppError::StateLock("недоступно health snapshot"),
       "State lock failed: недоступно health snapshot"},
      {AppError::ScenarioNotFound("rewrite"), "Scenario 'rewrite' not found"},
      {AppError::NoActiveSession(), "No active session"},
      {AppError::SessionMismatch("stop", 3, 4),
       "Session mismatch for stop: expected #3, active #Some(4)"},
      {AppError::SessionMismatch("stop", 3, std::nullopt),
       "Session mismatch for stop: expected #3, active #None"},
      {AppError::Io("Permission denied (os error 13)"), "IO: Permission denied (os error 13)"},
      {AppError::Internal("invariant"), "Internal: invariant"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(AppError, StructuredDisplaysItsJsonByteForByte) {
  // The text has nested params and non-ASCII letters, so a second round of escaping or a prefix
  // would show up as a difference.
  const std::string json = err_structured_params("audio.capture.resource_busy",
                                                 {{"owner", "MicCheck"}}, "Микрофон занят");
  EXPECT_EQ(AppError::Structured(json).display(), json);
}

TEST(AppError, IoErrorCarriesSystemMessageAndNumber) {
  const auto e = AppError::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.kind(), AppError::Kind::Io);
  // The prefix comes from display() and the rest from io_error_text, so this checks both steps
  // joined: message first, then error number 2.
  EXPECT_EQ(e.display(), "IO: No such file or directory (os error 2)");
}

TEST(AppError, IntoIpcPassesValuesAndTurnsErrorsIntoDisplayText) {
  EXPECT_EQ(into_ipc(Result<int>(7)).value(), 7);
  // A void result takes the separate branch of into_ipc that returns an empty success, because
  // there is no value to move out.
  EXPECT_TRUE(into_ipc(Result<void>()).has_value());
  const auto failed = into_ipc(Result<bool>(std::unexpected(AppError::Window("gone"))));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Window: gone");
}

TEST(StructuredError, WritesCompactJsonInKeyOrder) {
  struct Case {
    std::string json;
    std::string expected;
  };
  const Case cases[] = {
      {err_structured("history.not_found", "Запись не найдена"),
       R"({"code":"history.not_found","fallback":"Запись не найдена"})"},
      {err_structured_params("history.not_found", {}, "x"),
       R"({"code":"history.not_found","fallback":"x"})"},
      {err_structured_params("download.digest_mismatch", {{"model", "base"}}, "bad"),
       R"({"code":"download.digest_mismatch","params":{"model":"base"},"fallback":"bad"})"},
      {err_structured("e", "quote\" backslash\\ newline\n tab\t cr\r bs\b ff\f"),
       R"({"code":"e","fallback":"quote\" backslash\\ newline\n tab\t cr\r bs\b ff\f"})"},
      {err_structured("e", std::string("unit\x1f sep\x01 solidus/ ё")),
       R"({"code":"e","fallback":"unit\u001f sep\u0001 solidus/ ё"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.json, c.expected);
  }
}

TEST(RedactSecrets, RemovesEachSecretAndEveryBearerTokenAndNothingElse) {
  struct Case {
    std::string_view text;
    std::string_view redacted;
  };
  const std::array<std::string_view, 3> secrets = {"sk-live-1", "", "tok.en/2"};
  // Bearer matching ignores case and keeps the separator, so a tab after "bearer" survives. A
  // token ends before a quote or a space, which leaves the surrounding JSON intact. Where a listed
  // secret is also a bearer token, the result holds one marker, not two.
  for (const auto& [text, redacted] : {
           Case{"no secret here", "no secret here"},
           Case{"key sk-live-1 and again sk-live-1.", "key [redacted] and again [redacted]."},
           Case{"Authorization: Bearer abc.DEF-123_~+/=", "Authorization: Bearer [redacted]"},
           Case{"authorization: bearer	zz9 rest", "authorization: bearer	[redacted] rest"},
           Case{R"({"h":"Bearer sk-live-1"})", R"({"h":"Bearer [redacted]"})"},
           Case{"token tok.en/2 echoed", "token [redacted] echoed"},
           // Only the word itself counts, and only before a token.
           Case{"unbearer x", "unbearer x"},
           Case{"Bearer", "Bearer"},
           Case{"Bearer ", "Bearer "},
           Case{"bearers of news", "bearers of news"},
       }) {
    // The input is streamed into the failure message, since the loop alone would not tell which
    // case broke.
    EXPECT_EQ(redact_secrets(text, secrets), redacted) << text;
  }
}

TEST(StructuredError, FallsBackToMessageWhenTextCannotBeWritten) {
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so the code cannot be written as JSON and
  // the bare message comes back without braces or quotes.
  const std::string invalid_utf8 = "\xff\xfe";
  EXPECT_EQ(err_structured(invalid_utf8, "Ошибка"), "Ошибка");
}

}  // namespace error_test
}  // namespace parlix::error
