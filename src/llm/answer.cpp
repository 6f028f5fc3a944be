/*
 * Turns a model's raw reply into the text shown to the user, or into a structured error when no
 * text is left. A message is first flattened into text plus a note whether reasoning was seen; the
 * reply then loses its channel markup, leading thought blocks and orphaned closing tags. The
 * user's source text is consulted for the thought tags, so that tags the user wrote are not taken
 * for reasoning. Whether reasoning was seen or removed decides which of the two errors an empty
 * answer gives.
 */
#include "llm/answer.hpp"

#include <array>

#include "error.hpp"
#include "json/json.hpp"
#include "logging.hpp"

namespace parlix::llm {

namespace {

constexpr std::string_view kAnswerLog = "parlix_lib::llm";

struct ThoughtTag {
  std::string_view open;
  std::string_view close;
};

// The tags must stay in lower case, because find_ci lowers only the text it searches. The closing
// bracket is part of each tag, so "<think>" does not match "<thinking>".
constexpr std::array<ThoughtTag, 4> kThoughtTags = {{
    {"<think>", "</think>"},
    {"<thinking>", "</thinking>"},
    {"<reasoning>", "</reasoning>"},
    {"<thought>", "</thought>"},
}};

constexpr std::string_view kFinalChannel = "<|channel|>final<|message|>";

// Changes ASCII letters only and keeps the length, so an offset found in the copy is valid in the
// original text, UTF-8 included.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns a view into the same buffer, not a copy. For text that is all white space it is the
// empty view at the end.
std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = json::trim_white_space(text);
  if (trimmed.empty()) return text.substr(text.size());
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// The marker must not be empty: an empty one would be found at the same place forever.
void remove_all(std::string& text, std::string_view marker) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text.erase(at, marker.size());
  }
}

// The answer without reasoning, and whether any was removed. An empty result with `stripped`
// set means the answer was reasoning only.
struct Cleaned {
  std::string text;
  bool stripped = false;
};

Cleaned clean(std::string_view raw, std::string_view source) {
  std::string_view t = raw;
  bool stripped = false;

  // The last final channel counts, and everything before it is dropped:
  // "<|channel|>analysis<|message|>x<|channel|>final<|message|>Hi<|return|>" becomes
  // "Hi<|return|>", and the end marker goes further down.
  if (const std::size_t at = t.rfind(kFinalChannel); at != std::string_view::npos) {
    t = t.substr(at + kFinalChannel.size());
    stripped = true;
  } else if (const std::string_view lead = trim_start(t);
             starts_with_ci(lead, "<|channel|>") || starts_with_ci(lead, "<|start|>")) {
    // Channel markup without a final channel means the model never got as far as its answer.
    return {"", true};
  }

  // Leading thought blocks, unless the user's own text starts with the same tag.
  const std::string_view s = trim_start(source);
  // Each round removes one leading block, so "<think>a</think><thought>b</thought>Hi" takes two
  // rounds to become "Hi". It ends because the text gets shorter every time.
  for (;;) {
    const std::string_view u = trim_start(t);
    const ThoughtTag* tag = nullptr;
    for (const auto& candidate : kThoughtTags) {
      if (starts_with_ci(u, candidate.open) && !starts_with_ci(s, candidate.open)) {
        tag = &candidate;
        break;
      }
    }
    if (tag == nullptr) break;
    const auto close = find_ci(u, tag->close);
    // An unterminated block is all reasoning.
    if (!close) return {"", true};
    // Cuts after the first closing tag, so a block nested in one of the same kind ends at the
    // inner tag.
    t = u.substr(*close + tag->close.size());
    stripped = true;
  }

  // A closing tag whose opening tag was cut off, unless the user's text has it too.
  const std::string lower_source = ascii_lower(source);
  for (const auto& tag : kThoughtTags) {
    if (lower_source.find(tag.close) != std::string::npos) continue;
    const auto close = find_ci(t, tag.close);
    // An opening tag before the closing one means a complete pair inside the answer, which stays.
    // "plan</think>Hi" becomes "Hi", but "Use <think>x</think>" is left as it is.
    if (!close || find_ci(t.substr(0, *close), tag.open)) continue;
    t = t.substr(*close + tag.close.size());
    stripped = true;
  }

  std::string text(json::trim_white_space(t));
  // End markers are removed only when reasoning was found; an answer without any may be quoting
  // them.
  if (stripped) {
    remove_all(text, "<|end|>");
    remove_all(text, "<|return|>");
    text = std::string(json::trim_white_space(text));
  }
  return {std::move(text), stripped};
}

}  // namespace

// The log line carries counts and flags, never the answer's text. A truncated answer that has text
// is still a success, with the flag passed on for the caller to judge.
std::expected<FinalAnswer, std::string> finalize_answer(const RawAnswer& answer,
                                                        std::string_view source) {
  Cleaned cleaned = clean(answer.text, source);
  PARLIX_LOG_INFO(kAnswerLog,
                  "[llm] answer chars={} stripped_reasoning={} reasoning_seen={} truncated={}",
                  json::code_point_count(cleaned.text), cleaned.stripped ? 1 : 0,
                  answer.reasoning_seen ? 1 : 0, answer.truncated ? 1 : 0);
  if (!cleaned.text.empty()) {
    return FinalAnswer{std::move(cleaned.text), answer.usage, answer.truncated};
  }
  // Either sign is enough: reasoning reported beside the text, or reasoning cut out of it. Only a
  // reply with neither counts as simply empty.
  if (answer.reasoning_seen || cleaned.stripped) {
    return std::unexpected(error::err_structured(
        "llm.reasoning_only",
        "Модель израсходовала лимит на размышления и не дала ответа — отключите размышления или "
        "увеличьте лимит токенов."));
  }
  return std::unexpected(error::err_structured(
      "llm.empty_response", "LLM вернул пустой ответ. Попробуйте перефразировать запрос."));
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (text.size() < prefix.size()) return false;
  // A UTF-8 continuation byte right after the prefix means it ends inside a character.
  if (text.size() > prefix.size() &&
      (static_cast<unsigned char>(text[prefix.size()]) & 0xC0) == 0x80) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The needle must already be in lower case; one with a capital letter is never found. The result
// is a byte offset into the haystack as given.
std::optional<std::size_t> find_ci(std::string_view haystack, std::string_view needle) {
  const std::size_t at = ascii_lower(haystack).find(needle);
  if (at == std::string::npos) return std::nullopt;
  return at;
}

// ---- MessageContent ---------------------------------------------------------------------

namespace {

// A field that is present but blank does not count: null, a string of white space or an empty
// array. Other values, such as an object, do.
bool reasoning_present(const std::optional<json::Value>& field) {
  if (!field || field->is_null()) return false;
  if (field->is_string())
    return !json::trim_white_space(field->get_ref<const std::string&>()).empty();
  if (field->is_array()) return !field->empty();
  return true;
}

}  // namespace

MessageAnswer MessageContent::into_answer() const {
  MessageAnswer out;
  out.reasoning_seen = reasoning_present(reasoning_content) || reasoning_present(reasoning) ||
                       reasoning_present(reasoning_details);
  // Without content the text stays empty, but the reasoning flag is kept, and finalize_answer
  // needs it to choose its error.
  if (!content) return out;
  if (const auto* text = std::get_if<std::string>(&content->value)) {
    out.text = *text;
    return out;
  }
  for (const auto& part : std::get<std::vector<ContentPart>>(content->value)) {
    if (part.type == "text") {
      // Parts are joined without a separator, and a text part that carries no text adds nothing:
      // "Hel", a part of another type, then "lo" give "Hello" with reasoning_seen set.
      if (part.text) out.text += *part.text;
    } else {
      out.reasoning_seen = true;
    }
  }
  return out;
}

}  // namespace parlix::llm
