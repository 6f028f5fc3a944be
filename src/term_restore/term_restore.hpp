#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/types.hpp"

// The user's term dictionary over a transcript: every heard form of an entry becomes the entry's
// display form; and the recogniser's unsure words reduced to those still found in the text.
// Malformed UTF-8 is never an error: each bad byte is a non-word character copied unchanged.
namespace parlix::term_restore {

inline constexpr std::string_view LOG_TARGET = "parlix_lib::term_restore";

// Alphabetic, or a number of category Nd, Nl or No.
bool is_word_char(char32_t c);

// A to Z, А to Я and Ё to small letters; everything else, «ё» and accented Latin included,
// unchanged. `settings::fold_case` is the same mapping over a whole text.
char32_t fold_case(char32_t c);

// The token without its leading and trailing non-word characters, folded: «(Привет!)» keys as
// «привет», «R&D» as «r&d».
std::string word_key(std::string_view token);

// Every (heard form, display) pair applied in one left-to-right scan: a form matches, folded,
// only at a word start and when no word character follows; the longest match wins, the earlier
// pair on a tie; an inserted display form is not scanned again.
std::string apply_term_entries(std::string_view text,
                               std::span<const settings::SttTermEntry> entries);

// The words, as given and in order, whose key occurs in `text`; each occurrence vouches for one.
std::vector<std::string> surviving_words(std::string_view text, std::span<const std::string> words);

}  // namespace parlix::term_restore
