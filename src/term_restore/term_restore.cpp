/*
 * Rewrites listed heard forms in a text to their display forms, and filters a word list down to
 * what the text still holds. Entries are flattened into pairs, then one forward scan tries the
 * pairs at each word start and copies the rest byte for byte. Both jobs decode through
 * `json::next_code_point`, which advances the position it is given, and share `is_word_char` for
 * word edges. No state is kept between calls.
 */
#include "term_restore/term_restore.hpp"

#include <optional>
#include <unordered_map>
#include <utility>

#include <unicode/uchar.h>

#include "json/json.hpp"
#include "logging.hpp"
#include "settings/normalize.hpp"

namespace parlix::term_restore {

namespace {

// Both views point into the caller's entries, so a pair must not outlive them.
struct TermPair {
  std::string_view heard;
  std::string_view display;
};

bool has_word_char(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (const auto c = json::next_code_point(text, pos); c && is_word_char(*c)) return true;
  }
  return false;
}

std::vector<TermPair> term_pairs(std::span<const settings::SttTermEntry> entries) {
  std::vector<TermPair> pairs;
  for (const auto& entry : entries) {
    for (const auto& heard : entry.heard_forms) {
      // The comparison with the display is exact, so "api" for "API" stays a pair. An empty form
      // must not get through: `match_at` could accept it with `end == pos`, and the scan would
      // never advance.
      if (heard == entry.display || !has_word_char(heard)) continue;
      pairs.push_back({heard, entry.display});
    }
  }
  return pairs;
}

struct Match {
  std::size_t end = 0;
  // Whether the last matched character is a word character: the next word start depends on it.
  bool ends_in_word = false;
};

// `heard` against the text at `pos`, both folded; a malformed byte matches only the same byte.
std::optional<Match> match_at(std::string_view text, std::size_t pos, std::string_view heard) {
  std::size_t at = pos;
  bool last_word = false;
  for (std::size_t h = 0; h < heard.size();) {
    if (at >= text.size()) return std::nullopt;
    const std::size_t text_start = at;
    const std::size_t heard_start = h;
    const auto tc = json::next_code_point(text, at);
    const auto hc = json::next_code_point(heard, h);
    if (tc && hc) {
      if (fold_case(*tc) != fold_case(*hc)) return std::nullopt;
    } else if (tc || hc || text[text_start] != heard[heard_start]) {
      return std::nullopt;
    }
    last_word = tc && is_word_char(*tc);
  }
  // The check holds even for a form that ends in a non-word character: "a-" is refused in "a-b".
  // `next` is a copy, so `at` stays the end of the match.
  if (at < text.size()) {
    std::size_t next = at;
    if (const auto c = json::next_code_point(text, next); c && is_word_char(*c)) {
      return std::nullopt;
    }
  }
  return Match{at, last_word};
}

}  // namespace

bool is_word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

char32_t fold_case(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  // А to Я lie 0x20 below their small letters, as П U+041F and п U+043F; Ё lies outside that run
  // and needs its own line.
  if (c >= U'\u0410' && c <= U'\u042F') return c + 0x20;
  if (c == U'\u0401') return U'\u0451';
  return c;
}

std::string word_key(std::string_view token) {
  // `begin` at the token's size means no word character was seen yet. For "(R&D)" the loop ends
  // with `begin` 1 and `end` 4.
  std::size_t begin = token.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < token.size();) {
    const std::size_t start = pos;
    if (const auto c = json::next_code_point(token, pos); c && is_word_char(*c)) {
      if (begin == token.size()) begin = start;
      end = pos;
    }
  }
  if (begin >= end) return {};
  return settings::fold_case(token.substr(begin, end - begin));
}

std::string apply_term_entries(std::string_view text,
                               std::span<const settings::SttTermEntry> entries) {
  const auto pairs = term_pairs(entries);
  if (text.empty() || pairs.empty()) return std::string(text);

  std::string out;
  out.reserve(text.size());
  std::size_t replaced = 0;
  // Whether the input character just before `pos` is a word character.
  bool after_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!after_word) {
      std::optional<Match> best;
      const TermPair* best_pair = nullptr;
      for (const auto& pair : pairs) {
        const auto m = match_at(text, pos, pair.heard);
        // Strictly greater, so an equally long later pair never displaces an earlier one.
        if (m && (!best || m->end > best->end)) {
          best = m;
          best_pair = &pair;
        }
      }
      if (best) {
        out.append(best_pair->display);
        ++replaced;
        pos = best->end;
        // Taken from the matched input, not from the inserted display.
        after_word = best->ends_in_word;
        continue;
      }
    }
    const std::size_t start = pos;
    const auto c = json::next_code_point(text, pos);
    out.append(text.substr(start, pos - start));
    after_word = c && is_word_char(*c);
  }
  PARLIX_LOG_DEBUG(LOG_TARGET, "term dictionary: replaced {} span(s) using {} pair(s)", replaced,
                   pairs.size());
  return out;
}

std::vector<std::string> surviving_words(std::string_view text,
                                         std::span<const std::string> words) {
  std::vector<std::string> out;
  if (words.empty()) return out;
  std::unordered_map<std::string, std::size_t> counts;
  // Tokens without a word character share the empty key, which the loop below skips.
  for (const auto token : json::split_white_space(text)) ++counts[word_key(token)];
  for (const auto& word : words) {
    const auto key = word_key(word);
    if (key.empty()) continue;
    const auto it = counts.find(key);
    if (it == counts.end() || it->second == 0) continue;
    --it->second;
    out.push_back(word);
  }
  return out;
}

}  // namespace parlix::term_restore
