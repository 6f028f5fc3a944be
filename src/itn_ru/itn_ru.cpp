/*
 * Rewrites Russian number words in a text as digits and leaves the remaining text byte for byte as
 * it was. digits_from_russian cuts the text into alphabetic words and looks each one up through
 * word_token in a fixed table of word forms. A number word opens a Run, which takes the following
 * words as long as white space alone separates them and they fit the number being built. The
 * finished Run either gives digits, which replace its stretch of text, or stays as words.
 */
#include "itn_ru/itn_ru.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <unicode/uchar.h>

#include "json/json.hpp"
#include "settings/normalize.hpp"

namespace parlix::itn_ru {

namespace {

using enum WordClass;

// Cardinal forms only: ordinals, «полтора», «сотня» and «триллион» stay words.
constexpr std::array kWordForms = std::to_array<detail::WordForm>({
    {"ноль", NumberWord{0, Unit}},
    {"нолю", NumberWord{0, Unit}},
    {"ноля", NumberWord{0, Unit}},
    {"нуль", NumberWord{0, Unit}},
    {"нулю", NumberWord{0, Unit}},
    {"нуля", NumberWord{0, Unit}},
    {"один", NumberWord{1, Unit}},
    {"одна", NumberWord{1, Unit}},
    {"одно", NumberWord{1, Unit}},
    {"одну", NumberWord{1, Unit}},
    {"одним", NumberWord{1, Unit}},
    {"одной", NumberWord{1, Unit}},
    {"одного", NumberWord{1, Unit}},
    {"одному", NumberWord{1, Unit}},
    {"два", NumberWord{2, Unit}},
    {"две", NumberWord{2, Unit}},
    {"двум", NumberWord{2, Unit}},
    {"двух", NumberWord{2, Unit}},
    {"двумя", NumberWord{2, Unit}},
    {"три", NumberWord{3, Unit}},
    {"трем", NumberWord{3, Unit}},
    {"трех", NumberWord{3, Unit}},
    {"трём", NumberWord{3, Unit}},
    {"трёх", NumberWord{3, Unit}},
    {"тремя", NumberWord{3, Unit}},
    {"четыре", NumberWord{4, Unit}},
    {"четырем", NumberWord{4, Unit}},
    {"четырех", NumberWord{4, Unit}},
    {"четырём", NumberWord{4, Unit}},
    {"четырёх", NumberWord{4, Unit}},
    {"четырьмя", NumberWord{4, Unit}},
    {"пяти", NumberWord{5, Unit}},
    {"пять", NumberWord{5, Unit}},
    {"пятью", NumberWord{5, Unit}},
    {"шести", NumberWord{6, Unit}},
    {"шесть", NumberWord{6, Unit}},
    {"шестью", NumberWord{6, Unit}},
    {"семи", NumberWord{7, Unit}},
    {"семь", NumberWord{7, Unit}},
    {"семью", NumberWord{7, Unit}},
    {"восемь", NumberWord{8, Unit}},
    {"восьми", NumberWord{8, Unit}},
    {"восемью", NumberWord{8, Unit}},
    {"восьмью", NumberWord{8, Unit}},
    {"девяти", NumberWord{9, Unit}},
    {"девять", NumberWord{9, Unit}},
    {"девятью", NumberWord{9, Unit}},
    {"десяти", NumberWord{10, Unit}},
    {"десять", NumberWord{10, Unit}},
    {"десятью", NumberWord{10, Unit}},
    {"одиннадцати", NumberWord{11, Unit}},
    {"одиннадцать", NumberWord{11, Unit}},
    {"одиннадцатью", NumberWord{11, Unit}},
    {"двенадцати", NumberWord{12, Unit}},
    {"двенадцать", NumberWord{12, Unit}},
    {"двенадцатью", NumberWord{12, Unit}},
    {"тринадцати", NumberWord{13, Unit}},
    {"тринадцать", NumberWord{13, Unit}},
    {"тринадцатью", NumberWord{13, Unit}},
    {"четырнадцати", NumberWord{14, Unit}},
    {"четырнадцать", NumberWord{14, Unit}},
    {"четырнадцатью", NumberWord{14, Unit}},
    {"пятнадцати", NumberWord{15, Unit}},
    {"пятнадцать", NumberWord{15, Unit}},
    {"пятнадцатью", NumberWord{15, Unit}},
    {"шестнадцати", NumberWord{16, Unit}},
    {"шестнадцать", NumberWord{16, Unit}},
    {"шестнадцатью", NumberWord{16, Unit}},
    {"семнадцати", NumberWord{17, Unit}},
    {"семнадцать", NumberWord{17, Unit}},
    {"семнадцатью", NumberWord{17, Unit}},
    {"восемнадцати", NumberWord{18, Unit}},
    {"восемнадцать", NumberWord{18, Unit}},
    {"восемнадцатью", NumberWord{18, Unit}},
    {"девятнадцати", NumberWord{19, Unit}},
    {"девятнадцать", NumberWord{19, Unit}},
    {"девятнадцатью", NumberWord{19, Unit}},
    {"двадцати", NumberWord{20, Ten}},
    {"двадцать", NumberWord{20, Ten}},
    {"двадцатью", NumberWord{20, Ten}},
    {"тридцати", NumberWord{30, Ten}},
    {"тридцать", NumberWord{30, Ten}},
    {"тридцатью", NumberWord{30, Ten}},
    {"сорок", NumberWord{40, Ten}},
    {"сорока", NumberWord{40, Ten}},
    {"пятьдесят", NumberWord{50, Ten}},
    {"пятидесяти", NumberWord{50, Ten}},
    {"пятьюдесятью", NumberWord{50, Ten}},
    {"шестьдесят", NumberWord{60, Ten}},
    {"шестидесяти", NumberWord{60, Ten}},
    {"шестьюдесятью", NumberWord{60, Ten}},
    {"семьдесят", NumberWord{70, Ten}},
    {"семидесяти", NumberWord{70, Ten}},
    {"семьюдесятью", NumberWord{70, Ten}},
    {"восемьдесят", NumberWord{80, Ten}},
    {"восьмидесяти", NumberWord{80, Ten}},
    {"восемьюдесятью", NumberWord{80, Ten}},
    {"восьмьюдесятью", NumberWord{80, Ten}},
    {"девяноста", NumberWord{90, Ten}},
    {"девяносто", NumberWord{90, Ten}},
    {"ста", NumberWord{100, Hundred}},
    {"сто", NumberWord{100, Hundred}},
    {"стам", NumberWord{100, Hundred}},
    {"стах", NumberWord{100, Hundred}},
    {"стами", NumberWord{100, Hundred}},
    {"двести", NumberWord{200, Hundred}},
    {"двухсот", NumberWord{200, Hundred}},
    {"двумстам", NumberWord{200, Hundred}},
    {"двухстах", NumberWord{200, Hundred}},
    {"двумястами", NumberWord{200, Hundred}},
    {"триста", NumberWord{300, Hundred}},
    {"трехсот", NumberWord{300, Hundred}},
    {"трёхсот", NumberWord{300, Hundred}},
    {"тремстам", NumberWord{300, Hundred}},
    {"трехстах", NumberWord{300, Hundred}},
    {"трёхстах", NumberWord{300, Hundred}},
    {"тремястами", NumberWord{300, Hundred}},
    {"четыреста", NumberWord{400, Hundred}},
    {"четырехсот", NumberWord{400, Hundred}},
    {"четырёхсот", NumberWord{400, Hundred}},
    {"четыремстам", NumberWord{400, Hundred}},
    {"четырехстах", NumberWord{400, Hundred}},
    {"четырёмстам", NumberWord{400, Hundred}},
    {"четырёхстах", NumberWord{400, Hundred}},
    {"четырьмястами", NumberWord{400, Hundred}},
    {"пятисот", NumberWord{500, Hundred}},
    {"пятьсот", NumberWord{500, Hundred}},
    {"пятистам", NumberWord{500, Hundred}},
    {"пятистах", NumberWord{500, Hundred}},
    {"пятьюстами", NumberWord{500, Hundred}},
    {"шестисот", NumberWord{600, Hundred}},
    {"шестьсот", NumberWord{600, Hundred}},
    {"шестистам", NumberWord{600, Hundred}},
    {"шестистах", NumberWord{600, Hundred}},
    {"шестьюстами", NumberWord{600, Hundred}},
    {"семисот", NumberWord{700, Hundred}},
    {"семьсот", NumberWord{700, Hundred}},
    {"семистам", NumberWord{700, Hundred}},
    {"семистах", NumberWord{700, Hundred}},
    {"семьюстами", NumberWord{700, Hundred}},
    {"восемьсот", NumberWord{800, Hundred}},
    {"восьмисот", NumberWord{800, Hundred}},
    {"восьмистам", NumberWord{800, Hundred}},
    {"восьмистах", NumberWord{800, Hundred}},
    {"восемьюстами", NumberWord{800, Hundred}},
    {"восьмьюстами", NumberWord{800, Hundred}},
    {"девятисот", NumberWord{900, Hundred}},
    {"девятьсот", NumberWord{900, Hundred}},
    {"девятистам", NumberWord{900, Hundred}},
    {"девятистах", NumberWord{900, Hundred}},
    {"девятьюстами", NumberWord{900, Hundred}},
    {"тысяч", ScaleWord{1000}},
    {"тысяча", ScaleWord{1000}},
    {"тысяче", ScaleWord{1000}},
    {"тысячи", ScaleWord{1000}},
    {"тысячу", ScaleWord{1000}},
    {"тысячам", ScaleWord{1000}},
    {"тысячах", ScaleWord{1000}},
    {"тысячей", ScaleWord{1000}},
    {"тысячью", ScaleWord{1000}},
    {"тысячами", ScaleWord{1000}},
    {"миллион", ScaleWord{1000000}},
    {"миллиона", ScaleWord{1000000}},
    {"миллионе", ScaleWord{1000000}},
    {"миллиону", ScaleWord{1000000}},
    {"миллионам", ScaleWord{1000000}},
    {"миллионах", ScaleWord{1000000}},
    {"миллионов", ScaleWord{1000000}},
    {"миллионом", ScaleWord{1000000}},
    {"миллионами", ScaleWord{1000000}},
    {"миллиард", ScaleWord{1000000000}},
    {"миллиарда", ScaleWord{1000000000}},
    {"миллиарде", ScaleWord{1000000000}},
    {"миллиарду", ScaleWord{1000000000}},
    {"миллиардам", ScaleWord{1000000000}},
    {"миллиардах", ScaleWord{1000000000}},
    {"миллиардов", ScaleWord{1000000000}},
    {"миллиардом", ScaleWord{1000000000}},
    {"миллиардами", ScaleWord{1000000000}},
});

// The length in bytes, not letters: a Cyrillic letter takes two bytes in UTF-8, so the fourteen
// letters of «восемьюдесятью» make 28. It is computed from the table and follows it when forms are
// added.
constexpr std::size_t kLongestForm =
    std::ranges::max(kWordForms, {}, [](const detail::WordForm& f) {
      return f.form.size();
    }).form.size();

// A word as byte offsets into the text, with end one past its last byte.
struct WordSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Maximal runs of Alphabetic characters; a digit, a mark or a malformed byte ends a word.
std::vector<WordSpan> word_spans(std::string_view text) {
  // npos can't be the offset of a real word, while 0 can, so it marks that no word is open.
  constexpr auto kNoWord = std::string_view::npos;
  std::vector<WordSpan> spans;
  std::size_t begin = kNoWord;
  for (std::size_t pos = 0; pos < text.size();) {
    // next_code_point moves pos past the character, so its start is saved first. In «два5» the
    // digit starts at byte 6, which closes the word as 0 to 6. The loop has no other step, so it
    // relies on pos moving forward for malformed bytes too.
    const std::size_t at = pos;
    const auto c = json::next_code_point(text, pos);
    if (c && is_alphabetic(*c)) {
      if (begin == kNoWord) begin = at;
    } else if (begin != kNoWord) {
      spans.push_back({begin, at});
      begin = kNoWord;
    }
  }
  // A word that reaches the end of the text has no following character to close it.
  if (begin != kNoWord) spans.push_back({begin, text.size()});
  return spans;
}

// Decides whether two words may belong to one number. A comma or hyphen between them fails the
// test, so «два, три» becomes "2, 3" and «двадцать-пять» becomes "20-5".
bool only_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = json::next_code_point(text, pos);
    if (!c || !json::is_white_space(*c)) return false;
  }
  return true;
}

// A scale word has no NumberWord inside and so is not zero.
bool is_zero(const NumberToken& token) {
  const auto* number = std::get_if<NumberWord>(&token);
  return number && number->value == 0;
}

// One run being read. A zero word is a digit of its own: zero words may only lead a run (each
// written as "0", so «ноль ноль семь» is "007"), a scale word right after them is not taken
// («ноль тысяч» is "0 тысяч"), and a zero word after any other word ends the run («пять ноль» is
// "5 0"). Otherwise a group of 0 could swallow zeros that were dictated.
struct Run {
  // first_span is an index into the list of words, while end is a byte offset into the text.
  std::size_t first_span = 0;
  std::size_t end = 0;
  // count covers the words taken, except a scale word that opens the run, which leaves it at 0.
  // take and digits both rely on that exception.
  unsigned count = 0;
  unsigned zeros = 0;
  // The part below the next scale word, still to be multiplied by it or, at the end, added as it
  // is.
  std::uint64_t group = 0;
  // None is lower than a unit.
  std::optional<WordClass> previous;
  // The sum of the groups already closed by a scale word. In «два миллиона триста тысяч пять» it
  // goes from 2000000 to 2300000, and the final group of 5 gives 2300005.
  std::uint64_t total = 0;
  std::uint64_t last_scale = 0;
  bool scale_counted = false;

  // The test on count matters for a run opened by a scale word, where both counters are 0 though
  // no zero was read.
  bool only_zeros() const { return count > 0 && zeros == count; }

  // Opens a run from its first word, which must be a number or a scale word: std::get throws on a
  // token of the third kind.
  static Run starting(std::size_t span, const WordSpan& word, const NumberToken& token) {
    Run run;
    run.first_span = span;
    run.end = word.end;
    if (const auto* number = std::get_if<NumberWord>(&token)) {
      run.count = 1;
      run.zeros = number->value == 0 ? 1 : 0;
      run.group = number->value;
      run.previous = number->word_class;
    } else {
      const auto& scale = std::get<ScaleWord>(token);
      // A scale word with nothing before it stands for one of itself, so «тысяча двести» is 1000 +
      // 200 = 1200.
      run.total = scale.multiplier;
      run.last_scale = scale.multiplier;
      run.scale_counted = true;
    }
    return run;
  }

  // Whether the word joins the run; a word that does not ends it.
  bool take(const WordSpan& word, const NumberToken& token) {
    if (is_zero(token)) {
      // scale_counted is needed besides the counters: after an opening «тысяча» both are 0 and
      // would look like a run of zeros.
      if (zeros != count || scale_counted) return false;
      ++zeros;
    } else if (const auto* scale = std::get_if<ScaleWord>(&token)) {
      const auto s = scale->multiplier;
      // A count of 0 means that the run so far is a lone scale word, which can't be followed
      // directly by another one.
      if (count == 0 || only_zeros()) return false;
      // Scales must strictly fall, so «две тысячи тысяч» becomes "2000 тысяч". It also means that
      // the three scales in the table are used at most once each, which keeps the total far below
      // the 64-bit limit.
      if (last_scale != 0 && s >= last_scale) return false;
      // The group is 0 when a scale word directly follows a larger one, and it then counts as one:
      // «два миллиона тысяча» is 2000000 + 1000.
      total += s * std::max<std::uint64_t>(group, 1);
      last_scale = s;
      scale_counted = true;
      // The group now belongs to the total. Clearing it and the class lets the next group start
      // again from hundreds.
      group = 0;
      previous.reset();
    } else if (const auto* number = std::get_if<NumberWord>(&token)) {
      // Within a group the class must fall from hundreds to tens to units, so «двадцать пять» is
      // 25 but «пять двадцать» is "5 20". Ten to nineteen are units, which makes «сто двенадцать»
      // 112. The test for a zero group lets a number follow leading zeros, since a zero also sets
      // the class to unit.
      if (group != 0 && previous && number->word_class >= *previous) return false;
      group += number->value;
      previous = number->word_class;
    } else {
      return false;
    }
    ++count;
    end = word.end;
    return true;
  }

  // The digits the run is written as; none when it stays words.
  std::optional<std::string> digits() const {
    // A scale word alone, such as «тысяча», stays a word.
    if (count == 0) return std::nullopt;
    std::string out(zeros, '0');
    // Without this return the value 0 would be added after the zeros, and a single «ноль» would
    // become "00".
    if (only_zeros()) return out;
    const std::uint64_t value = total + group;
    // A lone «один» in its various forms stays a word. As part of a longer run it is written:
    // «двадцать один» is 21 and «ноль один» is "01".
    if (count == 1 && !scale_counted && value == 1) return std::nullopt;
    out += std::to_string(value);
    return out;
  }
};

}  // namespace

// Looks up one whole word, ignoring case. Spellings with «е» and «ё» are found through separate
// entries in the table, and a word that isn't listed gives NotNumberWord.
NumberToken word_token(std::string_view word) {
  // Folding keeps the byte length, so a longer word cannot be listed.
  if (word.empty() || word.size() > kLongestForm) return NotNumberWord{};
  const std::string folded = settings::fold_case(word);
  for (const auto& form : kWordForms) {
    if (form.form == folded) return form.token;
  }
  return NotNumberWord{};
}

std::string digits_from_russian(std::string_view text) {
  const auto spans = word_spans(text);
  if (spans.empty()) return std::string(text);

  std::string out;
  out.reserve(text.size());
  // pos marks the end of the text already written to out. It moves when a run is replaced, so
  // skipped words are copied later together with their surroundings.
  std::size_t pos = 0;
  std::size_t i = 0;
  while (i < spans.size()) {
    const auto first_token = word_token(text.substr(spans[i].begin, spans[i].end - spans[i].begin));
    if (std::holds_alternative<NotNumberWord>(first_token)) {
      ++i;
      continue;
    }
    Run run = Run::starting(i, spans[i], first_token);
    std::size_t k = i + 1;
    // The run grows greedily until the gap or the word itself stops it, and k then points at the
    // word that wasn't taken.
    for (; k < spans.size(); ++k) {
      if (!only_white_space(text.substr(run.end, spans[k].begin - run.end))) break;
      const auto token = word_token(text.substr(spans[k].begin, spans[k].end - spans[k].begin));
      if (!run.take(spans[k], token)) break;
    }
    if (auto digits = run.digits()) {
      out.append(text.substr(pos, spans[run.first_span].begin - pos));
      out += *digits;
      // Continuing from the end of the run, not from the next word, keeps the space or punctuation
      // that follows the number.
      pos = run.end;
    }
    // The word that ended the run is looked at again as a possible start: in «двадцать тридцать»
    // the second word opens its own run, giving "20 30".
    i = std::max(k, i + 1);
  }
  // Copies what follows the last replaced run, or the whole text when nothing was replaced.
  out.append(text.substr(pos));
  return out;
}

namespace detail {

// Gives a view of the table itself, without a copy. The table is a constant that lasts as long as
// the program, so the view stays valid.
std::span<const WordForm> word_forms() { return kWordForms; }

}  // namespace detail

}  // namespace parlix::itn_ru
