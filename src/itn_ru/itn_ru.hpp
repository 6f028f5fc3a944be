#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// Runs of Russian number words in a transcript as decimal digits («двадцать пять» → «25»);
// every byte outside the converted runs stays as it was. Pure and never failing.
namespace parlix::itn_ru {

// Ordered: inside a group the words come in falling class (a hundred, a ten, a unit).
enum class WordClass : std::uint8_t { Unit, Ten, Hundred };

// 0 to 19 a unit, 20 to 90 a ten, 100 to 900 a hundred.
struct NumberWord {
  std::uint64_t value = 0;
  WordClass word_class = WordClass::Unit;

  friend bool operator==(const NumberWord&, const NumberWord&) = default;
};

// 1000, 1000000 or 1000000000.
struct ScaleWord {
  std::uint64_t multiplier = 0;

  friend bool operator==(const ScaleWord&, const ScaleWord&) = default;
};

struct NotNumberWord {
  friend bool operator==(const NotNumberWord&, const NotNumberWord&) = default;
};

using NumberToken = std::variant<NotNumberWord, NumberWord, ScaleWord>;

// One whole word, compared after folding A to Z, А to Я and Ё (`settings::fold_case`:
// «ДВАДЦАТЬ» is «двадцать», «ё» is not «е») with the fixed list of cardinal forms; anything else is
// not a number word.
NumberToken word_token(std::string_view word);

// Every convertible run of number words (words joined only by white space) replaced by its value.
// A lone «один» and a lone scale word stay words.
std::string digits_from_russian(std::string_view text);

namespace detail {

struct WordForm {
  std::string_view form;
  NumberToken token;
};

// The whole fixed list, for the tests.
std::span<const WordForm> word_forms();

}  // namespace detail

}  // namespace parlix::itn_ru
