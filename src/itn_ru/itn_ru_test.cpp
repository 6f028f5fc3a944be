/*
 * Checks the conversion of Russian number words at two levels: single words through `word_token`
 * and whole texts through `digits_from_russian`. The table in `expected_rows` is written out
 * separately from the production list; `token_of` turns a row into the token it must give, and the
 * first test compares both lists in both directions. The other tests loop over small tables of
 * inputs and expected results and print the failing input as the message, so a new rule usually
 * needs only a new row.
 */
#include "itn_ru/itn_ru.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace parlix::itn_ru {
namespace itn_ru_test {

using enum WordClass;
using namespace std::string_literals;

// A value outside the three enumerators, so that scale rows fit into the same column as the
// others. The cast is well defined because `WordClass` has a fixed underlying type that holds 255.
// It marks rows only and must not end up inside a `NumberWord`.
constexpr WordClass Scale = static_cast<WordClass>(255);

struct Row {
  std::uint64_t value;
  WordClass word_class;  // `Scale` for a scale word
  std::vector<std::string> forms;
};

// The cardinal forms, as a Russian grammar lists them.
const std::vector<Row>& expected_rows() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const std::vector<Row> rows = {
      {0, Unit, {"ноль", "нолю", "ноля", "нуль", "нулю", "нуля"}},
      {1, Unit, {"один", "одна", "одно", "одну", "одним", "одной", "одного", "одному"}},
      {2, Unit, {"два", "две", "двум", "двух", "двумя"}},
      {3, Unit, {"три", "трем", "трех", "трём", "трёх", "тремя"}},
      {4, Unit, {"четыре", "четырем", "четырех", "четырём", "четырёх", "четырьмя"}},
      {5, Unit, {"пяти", "пять", "пятью"}},
      {6, Unit, {"шести", "шесть", "шестью"}},
      {7, Unit, {"семи", "семь", "семью"}},
      {8, Unit, {"восемь", "восьми", "восемью", "восьмью"}},
      {9, Unit, {"девяти", "девять", "девятью"}},
      {10, Unit, {"десяти", "десять", "десятью"}},
      {11, Unit, {"одиннадцати", "одиннадцать", "одиннадцатью"}},
      {12, Unit, {"двенадцати", "двенадцать", "двенадцатью"}},
      {13, Unit, {"тринадцати", "тринадцать", "тринадцатью"}},
      {14, Unit, {"четырнадцати", "четырнадцать", "четырнадцатью"}},
      {15, Unit, {"пятнадцати", "пятнадцать", "пятнадцатью"}},
      {16, Unit, {"шестнадцати", "шестнадцать", "шестнадцатью"}},
      {17, Unit, {"семнадцати", "семнадцать", "семнадцатью"}},
      {18, Unit, {"восемнадцати", "восемнадцать", "восемнадцатью"}},
      {19, Unit, {"девятнадцати", "девятнадцать", "девятнадцатью"}},
      {20, Ten, {"двадцати", "двадцать", "двадцатью"}},
      {30, Ten, {"тридцати", "тридцать", "тридцатью"}},
      {40, Ten, {"сорок", "сорока"}},
      {50, Ten, {"пятьдесят", "пятидесяти", "пятьюдесятью"}},
      {60, Ten, {"шестьдесят", "шестидесяти", "шестьюдесятью"}},
      {70, Ten, {"семьдесят", "семидесяти", "семьюдесятью"}},
      {80, Ten, {"восемьдесят", "восьмидесяти", "восемьюдесятью", "восьмьюдесятью"}},
      {90, Ten, {"девяноста", "девяносто"}},
      {100, Hundred, {"ста", "сто", "стам", "стах", "стами"}},
      {200, Hundred, {"двести", "двухсот", "двумстам", "двухстах", "двумястами"}},
      {300,
       Hundred,
       {"триста", "трехсот", "трёхсот", "тремстам", "трехстах", "трёхстах", "тремястами"}},
      {400,
       Hundred,
       {"четыреста", "четырехсот", "четырёхсот", "четыремстам", "четырехстах", "четырёмстам",
        "четырёхстах", "четырьмястами"}},
      {500, Hundred, {"пятисот", "пятьсот", "пятистам", "пятистах", "пятьюстами"}},
      {600, Hundred, {"шестисот", "шестьсот", "шестистам", "шестистах", "шестьюстами"}},
      {700, Hundred, {"семисот", "семьсот", "семистам", "семистах", "семьюстами"}},
      {800,
       Hundred,
       {"восемьсот", "восьмисот", "восьмистам", "восьмистах", "восемьюстами", "восьмьюстами"}},
      {900, Hundred, {"девятисот", "девятьсот", "девятистам", "девятистах", "девятьюстами"}},
      {1000,
       Scale,
       {"тысяч", "тысяча", "тысяче", "тысячи", "тысячу", "тысячам", "тысячах", "тысячей", "тысячью",
        "тысячами"}},
      {1000000,
       Scale,
       {"миллион", "миллиона", "миллионе", "миллиону", "миллионам", "миллионах", "миллионов",
        "миллионом", "миллионами"}},
      {1000000000,
       Scale,
       {"миллиард", "миллиарда", "миллиарде", "миллиарду", "миллиардам", "миллиардах", "миллиардов",
        "миллиардом", "миллиардами"}},
  };
  return rows;
}

// The scale marker is tested first; otherwise a row such as 1000 would become a `NumberWord` with
// a class that does not exist.
NumberToken token_of(const Row& row) {
  if (row.word_class == Scale) return ScaleWord{row.value};
  return NumberWord{row.value, row.word_class};
}

TEST(ItnRuWordToken, KnowsEveryListedFormWithItsValueAndClass) {
  std::set<std::string> listed;
  for (const auto& row : expected_rows()) {
    for (const auto& form : row.forms) {
      EXPECT_EQ(word_token(form), token_of(row)) << form;
      // `second` is false when the form was already in the set, so a form typed twice in the
      // table, even under two values, fails here.
      EXPECT_TRUE(listed.insert(form).second) << form;
    }
  }
  // Pins the size of the table, so that a form dropped from both lists at once is still noticed.
  EXPECT_EQ(listed.size(), 179u);
  // Nothing beyond them.
  EXPECT_EQ(detail::word_forms().size(), listed.size());
  // Together with the lookups above this makes the two lists equal as sets: each expected form is
  // known, and each production form is expected. A form added to production alone fails here and
  // in the size check.
  for (const auto& form : detail::word_forms()) {
    EXPECT_TRUE(listed.contains(std::string(form.form))) << form.form;
  }
}

TEST(ItnRuWordToken, RefusesOrdinalsCollectivesAndTheFormsLeftOut) {
  // Near misses matter as much as foreign words: «пят» is a listed form cut short and «пятьдесятт»
  // one with a letter too many, so matching by prefix would fail. Digits and the empty word are
  // not number words either.
  for (const char* word :
       {"первый",  "второго",    "четвёртого", "двадцатый", "сотый",    "тысячный",  "полтора",
        "полторы", "полтораста", "сотня",      "сотни",     "сотню",    "триллион",  "триллиона",
        "нолём",   "нулём",      "ноле",       "нуле",      "одни",     "одною",     "одном",
        "одних",   "одними",     "трёмстам",   "тысячею",   "миллионы", "миллиарды", "пятьдесятт",
        "пят",     "",           "25",         "twenty"}) {
    // The expected value is wrapped in the variant because the comparison of variants is a
    // template and does not convert a bare alternative.
    EXPECT_EQ(word_token(word), NumberToken{NotNumberWord{}}) << word;
  }
}

TEST(ItnRuWordToken, FoldsAsciiAndCyrillicCapitalsButKeepsYo) {
  struct Case {
    const char* word;
    NumberToken token;
  };
  // Folding is by letter, so mixed case works as well as full capitals. In «пять\xd0» the stray
  // last byte belongs to the word and spoils the match; it is not dropped to rescue «пять».
  for (const auto& c : {
           Case{"Двадцать", NumberWord{20, Ten}},
           Case{"ДВАДЦАТЬ", NumberWord{20, Ten}},
           Case{"дВаДцАтЬ", NumberWord{20, Ten}},
           Case{"ТРЁХ", NumberWord{3, Unit}},
           Case{"ТРЕХ", NumberWord{3, Unit}},
           Case{"ЧЕТЫРЁМСТАМ", NumberWord{400, Hundred}},
           Case{"МИЛЛИАРД", ScaleWord{1000000000}},
           // «ё» is a letter of its own: «трёмстам» is not listed, «тремстам» is.
           Case{"ТРЁМСТАМ", NotNumberWord{}},
           Case{"ТРЕМСТАМ", NumberWord{300, Hundred}},
           // Latin look-alikes are other letters.
           Case{"пять\xd0", NotNumberWord{}},
           Case{"Tpи", NotNumberWord{}},
       }) {
    EXPECT_EQ(word_token(c.word), c.token) << c.word;
  }
}

// Inside a group the classes must fall, so «двадцать пять» adds up to 25, while «два три» and
// «пять сто» start a new number at the second word. The scales must fall too: «двести тысяч
// миллион» ends after 200000 and leaves the lone scale word as it is.
TEST(ItnRuDigits, WritesRunsOfNumberWordsAsOneNumber) {
  struct Case {
    const char* text;
    const char* expected;
  };
  for (const auto& c : {
           // The teens are of class `Unit`, so they may follow a ten: 900 + 90 + 19 gives 1009.
           // The longest row repeats that group at each scale: 1009 × 10^9 + 1009 × 10^6 + 1009 ×
           // 10^3 + 1009 = 1010010010009, which shows that a group may exceed 999 and carry into
           // the next one.
           Case{"двадцать пять", "25"},
           Case{"сто двадцать три тысячи четыреста пятьдесят шесть", "123456"},
           Case{"две тысячи двадцать четвёртого", "2020 четвёртого"},
           Case{"Двадцать", "20"},
           Case{"ДВАДЦАТЬ", "20"},
           Case{"один", "один"},
           Case{"одна тысяча", "1000"},
           Case{"ноль", "0"},
           Case{"тысяча", "тысяча"},
           Case{"тысяча двести", "1200"},
           Case{"тысяча один", "1001"},
           Case{"два три", "2 3"},
           Case{"двадцать двадцать", "20 20"},
           Case{"пять сто", "5 100"},
           Case{"один два", "один 2"},
           // A zero word is a digit of its own and is never swallowed by a group.
           Case{"ноль ноль семь", "007"},
           Case{"ноль пять", "05"},
           Case{"нуль один", "01"},
           Case{"ноль ноль", "00"},
           Case{"ноль двадцать пять", "025"},
           Case{"ноль тысяч", "0 тысяч"},
           Case{"ноль ноль тысяча двести", "00 1200"},
           Case{"пять ноль", "5 0"},
           Case{"сто ноль", "100 0"},
           Case{"тысяча ноль", "тысяча 0"},
           Case{"две тысячи ноль", "2000 0"},
           Case{"пять тысяч ноль тысяч", "5000 0 тысяч"},
           Case{"ноля нолю нуля нулю", "0000"},
           // A run never crosses anything but white space.
           Case{"двадцать, пять", "20, 5"},
           Case{"двадцать-пять", "20-5"},
           Case{"двадцать 3 пять", "20 3 5"},
           Case{"двадцать\t\n пять", "25"},
           Case{"двадцать\u00a0пять", "25"},
           Case{"двести тысяч миллион", "200000 миллион"},
           Case{"тысяча тысяч", "тысяча тысяч"},
           Case{"миллион тысяч", "миллион тысяч"},
           Case{"два миллиона тысяча", "2001000"},
           Case{"миллион двести", "1000200"},
           Case{"пять тысяч сто", "5100"},
           Case{"сто тысяч", "100000"},
           Case{"двадцать сто", "20 100"},
           Case{"девятьсот девяносто девятнадцать", "1009"},
           Case{"девятьсот девяносто девять миллиардов девятьсот девяносто девять миллионов "
                "девятьсот девяносто девять тысяч девятьсот девяносто девять",
                "999999999999"},
           Case{"девятьсот девяносто девятнадцать миллиардов девятьсот девяносто девятнадцать "
                "миллионов девятьсот девяносто девятнадцать тысяч девятьсот девяносто девятнадцать",
                "1010010010009"},
           Case{"Мне нужно двадцать пять яблок и три груши.", "Мне нужно 25 яблок и 3 груши."},
           Case{"в одной руке", "в одной руке"},
           Case{"пятьsix", "пятьsix"},
       }) {
    EXPECT_EQ(digits_from_russian(c.text), c.expected) << c.text;
  }
}

// Covers malformed UTF-8, an embedded NUL, foreign scripts and line ends. White space between the
// words of one number disappears with them, while the spaces before and after the run are kept.
TEST(ItnRuDigits, LeavesEveryByteOutsideTheRunsAsItWas) {
  // `std::string` rather than `const char*`, because one case holds a NUL byte and a C string
  // would end there.
  struct Case {
    std::string text;
    std::string expected;
  };
  for (const auto& c : {
           // Some expected literals are split in two because an escape takes in the digits after
           // it: in one piece, \xff followed by 3 would be read as a longer hex escape and \0
           // followed by 6 as a single octal one.
           Case{"", ""},
           Case{"1, 2; 3!\n\t", "1, 2; 3!\n\t"},
           Case{"Привет, мир. Hello 世界", "Привет, мир. Hello 世界"},
           Case{"«пять»\r\nи 日本 шесть\n", "«5»\r\nи 日本 6\n"},
           Case{"\xff двадцать пять \xfe\xd0", "\xff 25 \xfe\xd0"},
           Case{"два\xffтри",
                "2\xff"
                "3"},
           Case{"пять\0шесть"s,
                "5\0"
                "6"s},
           Case{"  двадцать   пять  ", "  25  "},
       }) {
    EXPECT_EQ(digits_from_russian(c.text), c.expected) << c.text;
  }
}

}  // namespace itn_ru_test
}  // namespace parlix::itn_ru
