#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "llm/replies.hpp"

// Turning a model's answer into the text a step hands on: reasoning that leaked into the text
// (thought tags, chat-template channel markers) is removed, and an empty result becomes an
// error that tells whether the model spent its budget on reasoning.
namespace parlix::llm {

// An answer before clean-up.
struct RawAnswer {
  std::string text;
  std::optional<Usage> usage;
  // The reply carried reasoning output besides the text.
  bool reasoning_seen = false;
  // The model stopped at its token limit.
  bool truncated = false;

  friend bool operator==(const RawAnswer&, const RawAnswer&) = default;
};

struct FinalAnswer {
  // Never empty.
  std::string text;
  std::optional<Usage> usage;
  bool truncated = false;

  friend bool operator==(const FinalAnswer&, const FinalAnswer&) = default;
};

// `source` is the text the step transformed: thought tags that it uses itself are kept in the
// answer. Fails with the structured "llm.reasoning_only" or "llm.empty_response" when nothing
// is left. Logs one info line on `parlix_lib::llm`.
std::expected<FinalAnswer, std::string> finalize_answer(const RawAnswer& answer,
                                                        std::string_view source);

// ASCII letters compared without case, every other byte exactly; the prefix must end on a
// character boundary of the text. An empty prefix matches.
bool starts_with_ci(std::string_view text, std::string_view prefix);

// The byte position of the first occurrence of a lower-case `needle` in `haystack`, whose
// ASCII letters are compared without case.
std::optional<std::size_t> find_ci(std::string_view haystack, std::string_view needle);

}  // namespace parlix::llm
