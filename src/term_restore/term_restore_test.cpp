/*
 * Checks folding, word characters, word keys, term replacement and the surviving-word filter,
 * mostly with tables of inputs and expected results. Each table streams its input into the
 * assertion, so a failure names the row. One test compares the single-character folding with the
 * whole-text folding of the settings, since keys use one and matching the other. Another captures
 * the log to tell a real scan from an early return.
 */
#include "term_restore/term_restore.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "settings/normalize.hpp"
#include "support/log_capture.hpp"

namespace parlix::term_restore {
namespace term_restore_test {

using settings::SttTermEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The rows sit at the edges of the folded ranges: '@' and '[' are the neighbours of A and Z. П and
// Р straddle the point where the small letter's UTF-8 lead byte changes from 0xD0 to 0xD1. Ѐ and Є
// are Cyrillic capitals outside А to Я, and Ä, Ω and İ are capitals of other kinds; all of them
// must stay as they are.
TEST(TermRestoreFoldCase, LowersOnlyAsciiAndCyrillicCapitals) {
  struct Case {
    char32_t in;
    char32_t out;
  };
  for (auto [in, out] : {
           Case{U'A', U'a'},
           Case{U'Z', U'z'},
           Case{U'a', U'a'},
           Case{U'@', U'@'},
           Case{U'[', U'['},
           Case{U'А', U'а'},
           Case{U'П', U'п'},
           Case{U'Р', U'р'},
           Case{U'Я', U'я'},
           Case{U'Ё', U'ё'},
           Case{U'ё', U'ё'},
           Case{U'е', U'е'},
           Case{U'Ѐ', U'Ѐ'},
           Case{U'Є', U'Є'},
           Case{U'Ä', U'Ä'},
           Case{U'Ω', U'Ω'},
           Case{U'İ', U'İ'},
       }) {
    EXPECT_EQ(fold_case(in), out) << static_cast<std::uint32_t>(in);
  }
}

// Keys and number words fold whole texts with the settings' folding: it must be this mapping.
TEST(TermRestoreFoldCase, AgreesWithTheFoldingOfWholeTexts) {
  std::string text;
  for (char32_t c = 0; c < 0x3000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const auto cp = static_cast<std::uint32_t>(c);
    // Encodes by hand into one, two or three bytes; the loop's bound of 0x3000 needs no fourth. Ж,
    // U+0416, gives 0xC0 | 0x10 = 0xD0 and 0x80 | 0x16 = 0x96.
    if (cp < 0x80) {
      text += static_cast<char>(cp);
    } else if (cp < 0x800) {
      text += static_cast<char>(0xC0 | (cp >> 6));
      text += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | (cp >> 12));
      text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  const std::string folded = settings::fold_case(text);
  // The folded letters keep their byte length, so the sizes must agree before the two texts are
  // read in step.
  ASSERT_EQ(folded.size(), text.size());
  std::size_t at = 0;
  std::size_t folded_at = 0;
  while (at < text.size()) {
    const auto c = json::next_code_point(text, at);
    const auto f = json::next_code_point(folded, folded_at);
    // Fatal rather than an expectation, because both values are dereferenced next.
    ASSERT_TRUE(c && f);
    EXPECT_EQ(fold_case(*c), *f) << static_cast<std::uint32_t>(*c);
  }
}

TEST(TermRestoreWordChar, IsALetterOrANumberOfAnyScript) {
  // Beyond plain letters and digits: '²' is an other number, 'Ⅻ' a letter number, '٣' a decimal
  // digit of another script.
  for (char32_t c : {U'a', U'Z', U'0', U'9', U'Я', U'ё', U'中', U'²', U'Ⅻ', U'٣', U'ß'}) {
    EXPECT_TRUE(is_word_char(c)) << static_cast<std::uint32_t>(c);
  }
  // The underscore is not a word character here, unlike in identifiers; the "mail_box" row of the
  // replacement test depends on it.
  for (char32_t c : {U' ', U'-', U'\'', U'_', U'.', U'&', U'\u00a0', U'€', U'«', U'\n', U'\0'}) {
    EXPECT_FALSE(is_word_char(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(TermRestoreWordKey, StripsOuterNonWordCharactersAndFolds) {
  struct Case {
    std::string token;
    std::string key;
  };
  // The literals with bad bytes are split because a hex escape swallows every hex digit that
  // follows, and A and B are such digits. A bad byte is stripped at the edge of a token but kept
  // between two word characters.
  for (const auto& c : {
           Case{"R&D", "r&d"},
           Case{"E-mail", "e-mail"},
           Case{"(Привет!)", "привет"},
           Case{"«ЁЛКА»,", "ёлка"},
           Case{"...", ""},
           Case{"", ""},
           Case{"2024г.", "2024г"},
           Case{"\xff"
                "Abc\xfe",
                "abc"},
           Case{"A\xff"
                "B",
                "a\xff"
                "b"},
       }) {
    EXPECT_EQ(word_key(c.token), c.key) << c.token;
  }
}

TEST(TermRestoreApply, RewritesHeardFormsAtWordBoundaries) {
  const std::vector<SttTermEntry> json{{"JSON", {"джейсон", "джей сон"}}};
  // The shorter form comes first on purpose: choosing by order alone would turn "open ai model"
  // into "Open ai model".
  const std::vector<SttTermEntry> open{{"Open", {"open"}}, {"OpenAI", {"open ai"}}};
  const std::vector<SttTermEntry> mail{{"Mail", {"mail"}}};
  const std::vector<SttTermEntry> yolka{{"Ёлка", {"ёлка"}}};
  struct Case {
    std::vector<SttTermEntry> entries;
    std::string text;
    std::string expected;
  };
  // Spaces inside a form are compared like other characters, so a double space or a line break in
  // the text defeats "джей сон". In "5api" the digit is a word character, which leaves no word
  // start before "api". In "a--b" the form "a-" ends at 2 on a hyphen, so "-b" may begin there; in
  // "ab-b" the form "ab" ends at 2 on a letter, so the hyphen is copied and "-b" is never tried.
  for (const auto& c : {
           Case{json, "Пришли ДЖЕЙСОН.", "Пришли JSON."},
           Case{json, "джейсоновский", "джейсоновский"},
           Case{json, "это джей сон", "это JSON"},
           Case{json, "это джей  сон", "это джей  сон"},
           Case{json, "джей\nсон", "джей\nсон"},
           Case{json,
                "\xff"
                "джейсон\xfe",
                "\xff"
                "JSON\xfe"},
           // The longest match wins, wherever its pair stands.
           Case{open, "open ai model", "OpenAI model"},
           Case{open, "open model", "Open model"},
           Case{{{"OpenAI", {"open ai"}}, {"Open", {"open"}}}, "Open AI", "OpenAI"},
           // On equal length the earlier entry wins.
           Case{{{"First", {"term"}}, {"Second", {"TERM"}}}, "Term", "First"},
           Case{{{"First", {"x y"}}, {"Second", {"X y"}}}, "x Y", "First"},
           Case{{{"GitHub", {"hub"}}}, "github hub", "github GitHub"},
           Case{{{"X", {"api"}}}, "5api", "5api"},
           Case{mail, "e-mail", "e-Mail"},
           Case{mail, "o'mail", "o'Mail"},
           Case{mail, "mail_box", "Mail_box"},
           Case{yolka, "ЁЛКА и ёлка", "Ёлка и Ёлка"},
           Case{yolka, "елка", "елка"},
           Case{{{"елка", {"ЕЛКА"}}}, "ёлка", "ёлка"},
           // The inserted display is not scanned again.
           Case{{{"Parlix parlix", {"parlix"}}}, "parlix", "Parlix parlix"},
           // A form differing only in case rewrites; one equal to its display is dropped.
           Case{{{"API", {"api"}}}, "Api", "API"},
           Case{{{"JSON", {"JSON"}}}, "json", "json"},
           // Forms without a letter or digit are dropped.
           Case{{{"X", {"", "--", "  "}}}, "a -- b", "a -- b"},
           // After a stretch ending in a non-word character the next one is a word start.
           Case{{{"X", {"a-"}}, {"Y", {"-b"}}}, "a--b", "XY"},
           Case{{{"X", {"ab"}}, {"Y", {"-b"}}}, "ab-b", "X-b"},
           Case{{{"C#", {"си шарп"}}}, "Пишу на си шарп.", "Пишу на C#."},
           Case{{}, "джейсон", "джейсон"},
           Case{json, "", ""},
       }) {
    EXPECT_EQ(apply_term_entries(c.text, c.entries), c.expected) << c.text;
  }
}

TEST(TermRestoreApply, LogsReplacementsAndPairsOnlyWhenItScans) {
  parlix::testing::LogCapture log{std::string(LOG_TARGET)};
  // Three pairs remain of the five forms: "JSON" equals its display and the empty form has no word
  // character. Each of the three matches once in the text below.
  const std::vector<SttTermEntry> entries{{"JSON", {"джейсон", "JSON", "джей сон"}},
                                          {"API", {"апи", ""}}};
  EXPECT_EQ(apply_term_entries("джейсон и апи, джей сон", entries), "JSON и API, JSON");
  EXPECT_THAT(log.messages(logging::Level::Debug),
              ElementsAre("term dictionary: replaced 3 span(s) using 3 pair(s)"));
  // Without this the earlier message would still be there and the final check for silence would
  // fail.
  log.clear();
  EXPECT_EQ(apply_term_entries("", entries), "");
  // Both forms are dropped, so no pair is left and the call returns before it logs.
  EXPECT_EQ(apply_term_entries("text", std::vector<SttTermEntry>{{"X", {"X", "!"}}}), "text");
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST(TermRestoreSurvivingWords, EachOccurrenceVouchesForOneListedWord) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
    std::vector<std::string> expected;
  };
  // "встреча" occurs once in the first text, so its second listing is lost; in the second text it
  // occurs twice and both listings stay. "json" and "JSON!" share one key, and the first listed
  // takes the only occurrence. The no-break and ideographic spaces separate tokens too, and " b "
  // is matched by its key but returned with its spaces. Keys are compared whole, so
  // "джейсоновский" does not vouch for "джейсон".
  for (const auto& c : {
           Case{"завтра встреча", {"Завтра,", "встреча", "встреча"}, {"Завтра,", "встреча"}},
           Case{"встреча и встреча", {"встреча", "Встреча"}, {"встреча", "Встреча"}},
           Case{"Пришли JSON.", {"json", "JSON!"}, {"json"}},
           Case{"... ! ...", {"...", "!"}, {}},
           Case{"елка", {"ёлка"}, {}},
           Case{"", {"слово"}, {}},
           Case{"a\u00a0b\u3000c", {" b ", "c"}, {" b ", "c"}},
           Case{"джейсоновский", {"джейсон"}, {}},
           Case{"\xff"
                "abc",
                {"abc"},
                {"abc"}},
       }) {
    EXPECT_EQ(surviving_words(c.text, c.words), c.expected) << c.text;
  }
}

}  // namespace term_restore_test
}  // namespace parlix::term_restore
