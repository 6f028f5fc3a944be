/*
 * Checks lower-casing against a table of whole strings.
 */
#include "text_case/text_case.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace parlix::text_case {
namespace text_case_test {

TEST(TextCase, LowersByTheFullUnicodeMappingAndKeepsMalformedBytes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Length and context matter: "İ" grows from two bytes to three, and the last Σ of a word becomes
  // ς, not σ.
  for (auto [in, out] : {Case{"ЗАБУДЬ Ёлку", "забудь ёлку"}, Case{"ÀÉÎ Straße", "àéî straße"},
                         Case{"ὈΔΥΣΣΕΎΣ", "ὀδυσσεύς"}, Case{"İ", "i\xcc\x87"}, Case{"ǅ Ω", "ǆ ω"},
                         Case{"", ""}, Case{"AБ\xff\xd0Ё", "aб\xff\xd0ё"}}) {
    EXPECT_EQ(lower(in), out) << in;
  }
}

}  // namespace text_case_test
}  // namespace parlix::text_case
