/*
 * Checks a JSON layer by its visible results: which texts it accepts, the exact wording and
 * position of its errors, the values its typed readers produce and the text its writers emit. Most
 * tests walk a table whose rows pair an input with an expected string or value, so a new case is
 * usually one more row. Reader tests first turn text into a Value through parsed and then hand it
 * to read, a Fields table or a Variants table, which keeps syntax errors apart from type errors.
 * Failures travel as Result values, which small helpers flatten to plain strings for comparison.
 * The two random tests use fixed seeds, so a failing input comes up again on the next run.
 */
#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace parlix::json {
namespace json_test {

// Flattens the result to one string, so that a table column can hold success and failure alike.
std::string parse_outcome(std::string_view text) {
  auto r = parse(text);
  return r ? "ok" : r.error().message;
}

// A syntax error is recorded with a non-fatal EXPECT, because the ASSERT macros need a function
// that returns void. The caller then goes on with a default Value, so one bad text may also show
// up as a second, later failure.
Value parsed(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().message;
  return r ? *r : Value();
}

// A failed dump turns into <error>, which is not JSON and so cannot match an expected text by
// accident. There is one overload per value type because the two differ in key order.
std::string compact(const Value& v) { return dump_compact(v).value_or("<error>"); }
std::string compact(const OrderedValue& v) { return dump_compact(v).value_or("<error>"); }

// ---- Parsing ----------------------------------------------------------------------------

TEST(Parse, SyntaxErrorsNameTheFaultAndItsLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\t\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
      {"{\"\xc0\xaf\":1}", "invalid unicode code point at line 1 column 5"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
  };
  // EXPECT rather than ASSERT lets one run report each wrong row, with its text as the label.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_outcome(c.text), c.error) << c.text;
  }
}

TEST(Parse, OnlyJsonWhiteSpaceMayFollowTheValue) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // The row with a NUL byte needs the sv suffix. Built from a plain char pointer, the view would
  // end at the NUL and hold just {}, which parses. With the suffix it is three bytes long and the
  // NUL is refused at column 3.
  const Case cases[] = {
      {"{} ", "ok"},
      {" \t\r\n{}\t\n\r ", "ok"},
      {"{}\f", "trailing characters at line 1 column 3"},
      {"{}\v", "trailing characters at line 1 column 3"},
      {"{}\0"sv, "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n x", "trailing characters at line 2 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_outcome(c.text), c.outcome) << c.text;
  }
}

TEST(Parse, RepeatedKeyKeepsTheLastValueButStrictParseRefusesIt) {
  // nlohmann turns a braced list of string and value pairs into an object, so the expected side is
  // {"a":2,"b":true}, with the later a winning.
  EXPECT_EQ(parsed(R"({"a":1,"b":true,"a":2})"), Value({{"a", 2}, {"b", true}}));

  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // The error points at the closing quote of the second key: in the first row that quote is byte
  // 10. The escaped spelling is longer, so its quote is byte 15, and it still clashes because keys
  // are compared after decoding. Names are tracked per object, so siblings and nested objects may
  // reuse a key.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"o":{"k":1,"k":2}})", "duplicate field `k` at line 1 column 15"},
      // The same key written with an escape is the same key.
      {R"({"a":1,"\u0061":2})", "duplicate field `a` at line 1 column 15"},
      {"{\n\"a\":1,\n\"a\":2}", "duplicate field `a` at line 3 column 3"},
      {R"([{"a":1},{"a":2}])", "ok"},
      {R"({"a":{"a":1}})", "ok"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    EXPECT_EQ(r ? "ok" : r.error().message, c.outcome) << c.text;
    // The same text must pass the plain parser, which shows that the repeated key is the sole
    // reason for the refusal.
    EXPECT_TRUE(parse(c.text).has_value()) << c.text;
  }
}

TEST(Parse, NumbersKeepTheirKindAsTheDeserialiserReadsThem) {
  // This is 2^64 - 1, the largest value kept as an integer. One more, in the float table below,
  // becomes a double.
  const Value u = parsed("18446744073709551615");
  EXPECT_TRUE(u.is_number_unsigned());
  EXPECT_EQ(u.get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());

  const Value i = parsed("-9223372036854775808");
  // nlohmann answers true to is_number_integer for unsigned values as well, so the second check is
  // what proves signed storage.
  EXPECT_TRUE(i.is_number_integer() && !i.is_number_unsigned());
  EXPECT_EQ(i.get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());

  EXPECT_TRUE(parsed("0").is_number_unsigned());
  EXPECT_TRUE(parsed("-1").is_number_integer());

  struct FloatCase {
    std::string_view text;
    double value;
  };
  // A fraction or an exponent makes a float even when the value is whole, as in 1.0 and 1E2. So
  // does an integer that fits neither 64-bit type. Too small a number quietly becomes 0.0, while
  // too large a one, such as 1e400, is a parse error.
  const FloatCase floats[] = {
      {"2.5", 2.5},
      {"1E2", 100.0},
      {"-1e-2", -0.01},
      {"1.0", 1.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1e-400", 0.0},
  };
  for (const auto& c : floats) {
    const Value v = parsed(c.text);
    EXPECT_TRUE(v.is_number_float()) << c.text;
    EXPECT_EQ(v.get<double>(), c.value) << c.text;
  }
  // A negative zero is a float, not an integer.
  const Value negative_zero = parsed("-0");
  ASSERT_TRUE(negative_zero.is_number_float());
  // Comparing with 0.0 would prove nothing, since -0.0 == 0.0 holds. The sign bit is the one
  // visible difference.
  EXPECT_TRUE(std::signbit(negative_zero.get<double>()));
}

TEST(Parse, StringEscapesDecodeToUtf8) {
  EXPECT_EQ(parsed(R"("\"\\\/\b\f\n\r\t")"), Value("\"\\/\b\f\n\r\t"));
  // The last two escapes are a surrogate pair and must join into one code point: 0x10000 + 0x3D *
  // 0x400 + 0x200 = 0x1F600. Decoding each half by itself would give invalid UTF-8.
  EXPECT_EQ(parsed(R"("\u0041\u00e9\u0451\uD83D\uDE00")"), Value("Aéё😀"));
  EXPECT_EQ(parsed("\"ёлка 😀\""), Value("ёлка 😀"));
  // The expected string is built with an explicit length, because a literal "\0" would convert to
  // an empty string.
  EXPECT_EQ(parsed(R"("\u0000")").get<std::string>(), std::string(1, '\0'));
}

TEST(Parse, ContainersNestAtMost127Deep) {
  // Builds balanced brackets, so that in the passing case depth is the sole thing under test:
  // nested(2) is [[]].
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  EXPECT_EQ(parse_outcome(nested(127)), "ok");
  // The refusal comes at the 128th opening bracket itself, hence column 128, before any closing
  // bracket is read.
  EXPECT_EQ(parse_outcome(nested(128)), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  // Each round adds five bytes, so the 128th brace is byte 127 * 5 + 1 = 636. The text is never
  // closed, yet the depth error must win because it is met before the end of input.
  for (int i = 0; i < 128; ++i) objects += R"({"a":)";
  EXPECT_EQ(parse_outcome(objects), "recursion limit exceeded at line 1 column 636");
  // Siblings do not add up.
  std::string wide = "[";
  // Each sibling reaches depth 101, counting the outer array. If the depth were not lowered on
  // leaving a container, the second sibling would already reach 201 and fail.
  for (int i = 0; i < 1000; ++i) wide += nested(100) + ",";
  // The final 1 gives the last comma a value to precede. Without it the text would end in a
  // trailing comma and be refused for that reason.
  wide += "1]";
  EXPECT_EQ(parse_outcome(wide), "ok");
  // Far deeper input fails cleanly instead of exhausting the stack.
  EXPECT_EQ(parse_outcome(std::string(1'000'000, '[')),
            "recursion limit exceeded at line 1 column 128");
}

// Our parser must accept exactly the JSON that nlohmann's accepts, and read the same value.
TEST(Parse, AcceptsExactlyWhatAReferenceParserAcceptsOnMutatedInput) {
  // The seeds are valid JSON and shallow. That matters because this parser has a depth limit:
  // three edits cannot bring a seed near 128 levels, so the limit cannot cause a difference from
  // the reference.
  const std::string_view seeds[] = {
      R"({"a":[1,-2,3.5e10,true,false,null],"b":{"c":"d\n\u00e9"},"e":""})",
      R"([0,-0,0.0,1e-3,1E+3,-1.5e-7,18446744073709551615,18446744073709551616])",
      R"({"key":"ёлка","emoji":"\uD83D\uDE00","esc":"\"\\\/\b\f\n\r\t"})",
      R"( [ { } , [ ] , "" , 123 ] )",
  };
  // Mixes structural characters, parts of numbers, literals and escapes, a control character and
  // bytes that break UTF-8 in most places, so that an edit tends to land near a grammar rule.
  const std::string_view alphabet = "{}[]:,\"\\ -+.eE0159tfnrua\t\n\x01\xc3\xa9\xff";
  // The standard fixes the output of mt19937 for a given seed. Reducing it with % rather than with
  // a standard distribution keeps the texts the same across library implementations.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text(seeds[static_cast<std::size_t>(round) % std::size(seeds)]);
    // Gives one to three edits. Few edits keep many texts valid, while more would make nearly all
    // of them fail.
    const int edits = 1 + static_cast<int>(rng() % 3);
    // The empty check protects the modulo below, since rng() % 0 is undefined.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      // The index is below the size, so replacing and erasing stay in bounds. Inserting puts the
      // new byte before this position, which means that nothing is appended at the very end.
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          text.erase(at, 1);
      }
    }
    const auto ours = parse(text);
    // accept answers without throwing, and the call to nlohmann's parse below is reached just when
    // this was true.
    const bool reference = nlohmann::json::accept(text);
    ASSERT_EQ(ours.has_value(), reference) << text << "\n" << (ours ? "" : ours.error().message);
    if (ours) {
      ++accepted;
      // nlohmann compares numbers by value, so an integer 1 equals a float 1.0. This line
      // therefore checks values and structure but not the kind of number; -0, for instance, passes
      // whichever kind each side chose. The kinds have their own test above.
      EXPECT_EQ(*ours, nlohmann::json::parse(text)) << text;
    } else {
      // No exact text is compared here, just that a position is present, since the reference words
      // its errors differently.
      EXPECT_THAT(ours.error().message, ::testing::HasSubstr(" at line ")) << text;
    }
  }
  // The mutations must exercise both outcomes.
  EXPECT_GT(accepted, 1000);
  // Of 20000 rounds, between 5 and 95 percent must be accepted. Outside that range the test would
  // hardly exercise one of the two outcomes.
  EXPECT_LT(accepted, 19000);
}

// ---- Error texts ------------------------------------------------------------------------

TEST(ErrorText, ListsOfAllowedNamesFollowTheDeserialiserForms) {
  using Names = std::vector<std::string_view>;
  // The wording depends on the length of the list: nothing to expect, one name, two names joined
  // with "or", and "one of" from three on. The names keep the order in which they are given and
  // are not sorted.
  EXPECT_EQ(unknown_variant("x", Names{}).message, "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("x", Names{"a"}).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", Names{"a", "b"}).message,
            "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", Names{"a", "b", "c"}).message,
            "unknown variant `x`, expected one of `a`, `b`, `c`");
  // Switches wording at the same lengths as unknown_variant. Besides the leading noun, the text
  // for an empty list differs too.
  EXPECT_EQ(unknown_field("x", Names{}).message, "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field("x", Names{"a"}).message, "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field("x", Names{"a", "b"}).message, "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_field("x", Names{"a", "b", "c"}).message,
            "unknown field `x`, expected one of `a`, `b`, `c`");
}

TEST(ErrorText, FixedFormsKeepTheirWording) {
  // These two functions put the backquotes around the name themselves. The functions further down
  // insert both arguments as given, so their callers must supply any quoting, as in integer `-1`.
  EXPECT_EQ(missing_field("operation").message, "missing field `operation`");
  EXPECT_EQ(duplicate_field("recordingHotkey").message, "duplicate field `recordingHotkey`");
  EXPECT_EQ(invalid_length(65, "struct Settings with 64 elements").message,
            "invalid length 65, expected struct Settings with 64 elements");
  EXPECT_EQ(invalid_type("unit variant", "struct variant").message,
            "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(invalid_value("integer `-1`", "u32").message,
            "invalid value: integer `-1`, expected u32");
}

TEST(ErrorText, ValuesAreDescribedAsTheDeserialiserNamesThem) {
  struct Case {
    Value value;
    std::string_view description;
  };
  // Serves the 1e300 check after the table, whose expected text is a 1 followed by 300 zeros.
  const std::string zeros(300, '0');
  // Descriptions follow other rules than the writers. Floats are spelled out without an exponent,
  // so 1e-7 reads 0.0000001 here but 1e-7 when written as JSON. Byte 0x7f is escaped here and left
  // raw there. Containers are named by type alone, whatever they hold. The row with a NUL passes a
  // length of 3, or the string would stop before it.
  const Case cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {5, "integer `5`"},
      {std::uint64_t{18446744073709551615u}, "integer `18446744073709551615`"},
      {-5, "integer `-5`"},
      {2.5, "floating point `2.5`"},
      {2.0, "floating point `2.0`"},
      {-0.0, "floating point `-0.0`"},
      {1e-7, "floating point `0.0000001`"},
      {123456.75, "floating point `123456.75`"},
      {"abc", "string \"abc\""},
      {"a\"b\\c\n\t\r", R"(string "a\"b\\c\n\t\r")"},
      {std::string("\x1f\x7f\0", 3), R"(string "\u{1f}\u{7f}\0")"},
      {"ёлка", "string \"ёлка\""},
      {Value::array({1}), "sequence"},
      {Value::object(), "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.value), c.description) << c.value.dump();
  }
  // The double nearest to 1e300 is not exactly that power of ten. The expected text is its
  // shortest digits, here just 1, padded with zeros, and not the full binary expansion.
  EXPECT_EQ(describe(1e300), fmt::format("floating point `1{}.0`", zeros));
}

// ---- Scalar readers ---------------------------------------------------------------------

template <class T>
std::string read_outcome(std::string_view text) {
  // Going through the parser means that the number kind is the one real input would have, which
  // matters below: text beyond 64 bits arrives as a float.
  const Value v = parsed(text);
  auto r = read<T>(v);
  if (!r) return r.error().message;
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else {
    // fmt prints the 8-bit integer types as numbers, not as characters, so a u8 of 255 gives 255.
    // A bool gives true or false.
    return fmt::format("{}", *r);
  }
}

TEST(ReadScalar, IntegersMustFitTheWidthAndSign) {
  struct Case {
    // Each instantiation of read_outcome has the same signature, so a plain function pointer lets
    // one table mix target types.
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view outcome;
  };
  // Rows sit on both sides of each limit. An integer that does not fit is an invalid value, but
  // one beyond 64 bits is already a float after parsing and so fails as an invalid type. Its
  // description shows the rounded double: 18446744073709551616 turns into 18446744073709552000.0.
  // The same path explains -0 for u32.
  const Case cases[] = {
      {read_outcome<std::uint8_t>, "0", "0"},
      {read_outcome<std::uint8_t>, "255", "255"},
      {read_outcome<std::uint8_t>, "256", "invalid value: integer `256`, expected u8"},
      {read_outcome<std::uint8_t>, "-1", "invalid value: integer `-1`, expected u8"},
      {read_outcome<std::uint16_t>, "65535", "65535"},
      {read_outcome<std::uint16_t>, "65536", "invalid value: integer `65536`, expected u16"},
      {read_outcome<std::uint32_t>, "4294967295", "4294967295"},
      {read_outcome<std::uint32_t>, "4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {read_outcome<std::uint32_t>, "-1", "invalid value: integer `-1`, expected u32"},
      {read_outcome<std::uint32_t>, "-0", "invalid type: floating point `-0.0`, expected u32"},
      {read_outcome<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
      {read_outcome<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {read_outcome<std::uint64_t>, "-9223372036854775808",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {read_outcome<std::int8_t>, "-128", "-128"},
      {read_outcome<std::int8_t>, "127", "127"},
      {read_outcome<std::int8_t>, "128", "invalid value: integer `128`, expected i8"},
      {read_outcome<std::int8_t>, "-129", "invalid value: integer `-129`, expected i8"},
      {read_outcome<std::int16_t>, "-32769", "invalid value: integer `-32769`, expected i16"},
      {read_outcome<std::int32_t>, "-2147483648", "-2147483648"},
      {read_outcome<std::int32_t>, "2147483647", "2147483647"},
      {read_outcome<std::int32_t>, "2147483648",
       "invalid value: integer `2147483648`, expected i32"},
      {read_outcome<std::int32_t>, "-2147483649",
       "invalid value: integer `-2147483649`, expected i32"},
      {read_outcome<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
      {read_outcome<std::int64_t>, "9223372036854775807", "9223372036854775807"},
      {read_outcome<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {read_outcome<std::int64_t>, "-9223372036854775809",
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
  }
}

TEST(ReadScalar, IntegersRefuseFractionsAndOtherTypes) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view outcome;
  };
  // A whole value is not enough: 1.0 and 1e2 are floats after parsing and are refused, the latter
  // described as 100.0 because the original spelling is gone.
  const Case cases[] = {
      {read_outcome<std::uint32_t>, "2.5", "invalid type: floating point `2.5`, expected u32"},
      {read_outcome<std::uint32_t>, "1.0", "invalid type: floating point `1.0`, expected u32"},
      {read_outcome<std::uint32_t>, "1e2", "invalid type: floating point `100.0`, expected u32"},
      {read_outcome<std::int32_t>, "2.5", "invalid type: floating point `2.5`, expected i32"},
      {read_outcome<std::uint64_t>, "\"1\"", "invalid type: string \"1\", expected u64"},
      {read_outcome<std::int64_t>, "null", "invalid type: null, expected i64"},
      {read_outcome<std::uint8_t>, "true", "invalid type: boolean `true`, expected u8"},
      {read_outcome<std::uint16_t>, "[]", "invalid type: sequence, expected u16"},
      {read_outcome<std::int8_t>, "{}", "invalid type: map, expected i8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
  }
}

TEST(ReadScalar, IntegersBuiltInCodeAreCheckedByValueNotByStorage) {
  // nlohmann stores a positive int from code as signed.
  EXPECT_EQ(read<std::uint8_t>(Value(200)).value(), 200);
  EXPECT_EQ(read<std::uint8_t>(Value(-1)).error().message,
            "invalid value: integer `-1`, expected u8");
  // The reverse case: unsigned storage read into a signed type.
  EXPECT_EQ(read<std::int32_t>(Value(std::uint64_t{7})).value(), 7);
}

TEST(ReadScalar, StringsAndBooleansTakeOnlyTheirOwnType) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view outcome;
  };
  // Nothing is converted: 5 does not become a string, and neither 1 nor the string "true" becomes
  // a boolean. A quoted value stays a string even if its content looks like another type.
  const Case cases[] = {
      {read_outcome<std::string>, "\"ёлка\"", "ёлка"},
      {read_outcome<std::string>, "\"\"", ""},
      {read_outcome<std::string>, "null", "invalid type: null, expected a string"},
      {read_outcome<std::string>, "5", "invalid type: integer `5`, expected a string"},
      {read_outcome<std::string>, "[\"a\"]", "invalid type: sequence, expected a string"},
      {read_outcome<bool>, "true", "true"},
      {read_outcome<bool>, "false", "false"},
      {read_outcome<bool>, "1", "invalid type: integer `1`, expected a boolean"},
      {read_outcome<bool>, "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {read_outcome<bool>, "null", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
  }
}

TEST(ReadScalar, FloatsTakeAnyNumber) {
  EXPECT_EQ(read<float>(parsed("0.7")).value(), 0.7f);
  EXPECT_EQ(read<float>(parsed("1")).value(), 1.0f);
  EXPECT_EQ(read<float>(parsed("-3")).value(), -3.0f);
  // A float cannot hold 2^64 - 1. Both sides round to 2^64, which makes the exact comparison
  // sound.
  EXPECT_EQ(read<float>(parsed("18446744073709551615")).value(), 18446744073709551615.0f);
  EXPECT_EQ(read<double>(parsed("1")).value(), 1.0);
  EXPECT_EQ(read<double>(parsed("-9223372036854775808")).value(), -9223372036854775808.0);
  EXPECT_EQ(read<double>(parsed("0.1")).value(), 0.1);
  // The error names the requested width, f32 or f64, although the reader takes integers as well.
  EXPECT_EQ(read<float>(parsed("\"x\"")).error().message,
            "invalid type: string \"x\", expected f32");
  EXPECT_EQ(read<double>(parsed("null")).error().message, "invalid type: null, expected f64");
}

TEST(ReadScalar, FloatBeyondTheF32RangeRoundsAsIeeeDoes) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The largest float is 2^128 - 2^104 and its neighbours are 2^104 apart, so half a unit is
  // 2^103. The sum, 2^128 - 2^103, is exact in a double, and that puts the test precisely on the
  // tie.
  const double half_unit_above = static_cast<double>(kMax) + std::ldexp(1.0, 103);
  // Less than half a unit above the largest float still rounds down to it; the tie rounds to
  // even, which is infinity.
  EXPECT_EQ(read<float>(Value(std::nextafter(half_unit_above, 0.0))).value(), kMax);
  // The negative side must mirror the positive one, with the next double towards zero still
  // rounding to -kMax.
  EXPECT_EQ(read<float>(Value(-std::nextafter(half_unit_above, 0.0))).value(), -kMax);
  EXPECT_EQ(read<float>(Value(half_unit_above)).value(), kInf);
  // The tie lies near 3.40282357e38, so this value is just above it and rounds to infinity.
  EXPECT_EQ(read<float>(Value(3.4028236e38)).value(), kInf);
  // -1e300 is an ordinary double and parses without error. It becomes infinite just when narrowed
  // to a float, and that is not reported as a failure.
  EXPECT_EQ(read<float>(parsed("-1e300")).value(), -kInf);
}

TEST(ReadContainers, ItemsAreReadByTheirOwnReader) {
  using Strings = std::vector<std::string>;
  using Counts = std::map<std::string, std::int64_t>;
  EXPECT_EQ(read<Strings>(parsed(R"(["b","a"])")).value(), (Strings{"b", "a"}));
  EXPECT_EQ(read<Strings>(parsed("[]")).value(), Strings{});
  // The item's error comes back unchanged, without an index. The same holds for maps below, where
  // the key is not mentioned.
  EXPECT_EQ(read<Strings>(parsed(R"(["a",1])")).error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read<Strings>(parsed("{}")).error().message, "invalid type: map, expected a sequence");
  EXPECT_EQ(read<Strings>(parsed("null")).error().message,
            "invalid type: null, expected a sequence");

  // The parser stores 1 as unsigned and -2 as signed. Both must pass the i64 reader.
  EXPECT_EQ(read<Counts>(parsed(R"({"b":1,"a":-2})")).value(), (Counts{{"a", -2}, {"b", 1}}));
  EXPECT_EQ(read<Counts>(parsed(R"({"a":"x"})")).error().message,
            "invalid type: string \"x\", expected i64");
  EXPECT_EQ(read<Counts>(parsed("[1]")).error().message, "invalid type: sequence, expected a map");

  using Maybe = std::optional<std::string>;
  // The outer result is a success that holds an empty optional, which is different from a failed
  // read.
  EXPECT_EQ(read<Maybe>(parsed("null")).value(), std::nullopt);
  EXPECT_EQ(read<Maybe>(parsed("\"1.2\"")).value(), Maybe("1.2"));
  // A value other than null goes to the inner reader, so the message expects a string and does not
  // mention that null would do.
  EXPECT_EQ(read<Maybe>(parsed("5")).error().message,
            "invalid type: integer `5`, expected a string");

  using Nested = std::optional<std::vector<std::uint8_t>>;
  EXPECT_EQ(read<Nested>(parsed("[1,2]")).value(), Nested(std::vector<std::uint8_t>{1, 2}));
  // The error from the u8 reader passes through the vector and the optional without change.
  EXPECT_EQ(read<Nested>(parsed("[1,256]")).error().message,
            "invalid value: integer `256`, expected u8");
}

TEST(ReadContainers, CustomItemReadersCompose) {
  // An item reader of the record's own: lenient, clamping to 0..255.
  const auto lenient = [](const Value& v) -> Result<int> {
    auto d = read<double>(v);
    if (!d) return std::unexpected(d.error());
    // The clamp has to come before the cast, since converting a double outside the int range is
    // undefined. The cast then drops the fraction: -4 gives 0, 2.9 gives 2 and 300 gives 255.
    return static_cast<int>(std::clamp(*d, 0.0, 255.0));
  };
  using Lists = std::map<std::string, std::vector<int>>;
  EXPECT_EQ(map_of(vector_of(lenient))(parsed(R"({"a":[-4,2.9,300]})")).value(),
            (Lists{{"a", {0, 2, 255}}}));
  EXPECT_EQ(optional_of(lenient)(parsed("null")).value(), std::nullopt);
  // The message says f64 because the lenient reader fails inside read<double>; the int it returns
  // plays no part.
  EXPECT_EQ(vector_of(lenient)(parsed(R"([1,"x"])")).error().message,
            "invalid type: string \"x\", expected f64");
}

// ---- Records ----------------------------------------------------------------------------

struct Sample {
  // Several defaults are not the empty value of their type. A reader that reset absent fields to
  // empty or zero would therefore be noticed.
  std::string hotkey = "RightCmd";
  std::uint32_t threads = 0;
  std::optional<std::string> skipped;
  float penalty = 0.7f;
  std::vector<std::string> paths;
  std::map<std::string, std::int64_t> refusals;

  // Whole records are compared, so a reader that also touches a field the test does not mention
  // fails as well.
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The table is static, so it is built on the first call and reused. An entry gives the primary
// key, the member and, if there are any, older names for the key. The order of entries is part of
// the behaviour, because the array form fills members by position. Moving a row breaks the array
// tests.
Result<Sample> read_sample(const Value& v) {
  static const Fields<Sample> fields{
      "struct Sample",
      {
          {"recordingHotkey", &Sample::hotkey, {"globalHotkey", "global_hotkey"}},
          {"sttThreads", &Sample::threads, {"whisperThreads", "whisper_threads"}},
          {"skippedUpdateVersion", &Sample::skipped},
          {"sttBlankPenalty", &Sample::penalty},
          {"paths", &Sample::paths},
          {"refusals", &Sample::refusals},
      }};
  return fields.read(v);
}

// Starts from the defaults and applies one change, so a row states just what differs. The
// parameter is a plain function pointer, which means that the lambdas passed in cannot capture.
Sample sample(void (*change)(Sample&)) {
  Sample s;
  change(s);
  return s;
}

// Holds either the complete expected record or the expected error. expect_cases picks its checks
// by which of the two is present.
struct RecordCase {
  std::string_view text;
  Result<Sample> expected;
};

// Returns the same Result type as the reader, so a row can hold it where other rows hold a Sample.
Result<Sample> fails(std::string message) { return std::unexpected(Error{std::move(message)}); }

// The ASSERT checks guard the access to the value or error that follows. As this is a helper, a
// fatal failure returns from here and skips the remaining rows, but does not by itself end the
// calling test.
void expect_cases(std::span<const RecordCase> cases) {
  for (const auto& c : cases) {
    const auto r = read_sample(parsed(c.text));
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.expected.error()) << c.text;
    }
  }
}

TEST(Record, ObjectFormReadsKeysAndOlderNames) {
  // Old and new names lead to the same member. The integer 1 for sttBlankPenalty shows that a
  // float field takes whole numbers too, and a null leaves the optional empty.
  const RecordCase cases[] = {
      {"{}", Sample{}},
      {R"({"recordingHotkey":"F5"})", sample([](Sample& s) { s.hotkey = "F5"; })},
      {R"({"globalHotkey":"F5"})", sample([](Sample& s) { s.hotkey = "F5"; })},
      {R"({"global_hotkey":"F5"})", sample([](Sample& s) { s.hotkey = "F5"; })},
      {R"({"whisper_threads":4,"sttBlankPenalty":1})", sample([](Sample& s) {
         s.threads = 4;
         s.penalty = 1.0f;
       })},
      {R"({"skippedUpdateVersion":null})", Sample{}},
      {R"({"skippedUpdateVersion":"1.2"})", sample([](Sample& s) { s.skipped = "1.2"; })},
      {R"({"paths":["a","b"],"refusals":{"z":1,"y":-1}})", sample([](Sample& s) {
         s.paths = {"a", "b"};
         s.refusals = {{"y", -1}, {"z", 1}};
       })},
  };
  expect_cases(cases);
}

TEST(Record, UnknownKeysAreSkippedWhateverTheirValue) {
  // The misspelt keys carry values that would fail if they matched: 5 and null for a string, "x"
  // for a number. Success thus proves that the value of an unknown key is not checked.
  const RecordCase cases[] = {
      {R"({"x":null,"y":{"z":[1,{"w":2}]},"n":-1.5,"s":"t","sttThreads":3})",
       sample([](Sample& s) { s.threads = 3; })},
      // Keys match exactly: other spellings of a key are unknown keys.
      {R"({"RecordingHotkey":5,"recording_hotkey":null,"stt_threads":"x"})", Sample{}},
  };
  expect_cases(cases);
}

TEST(Record, TwoNamesOfOneFieldFailNamingThePrimaryKey) {
  // The parser cannot catch these, because the keys differ as strings. They clash just when both
  // map to one field. In the second row neither spelling is the primary key, and the message still
  // names sttThreads.
  const RecordCase cases[] = {
      {R"({"recordingHotkey":"F6","globalHotkey":"F5"})",
       fails("duplicate field `recordingHotkey`")},
      {R"({"whisperThreads":2,"whisper_threads":3})", fails("duplicate field `sttThreads`")},
  };
  expect_cases(cases);
}

TEST(Record, AWrongValueFailsTheWholeRead) {
  // In the last row globalHotkey and recordingHotkey both sort before sttThreads, so the duplicate
  // is found first and the bad sttThreads value is not reached, although it comes first in the
  // text.
  const RecordCase cases[] = {
      {R"({"recordingHotkey":null})", fails("invalid type: null, expected a string")},
      {R"({"sttThreads":-1})", fails("invalid value: integer `-1`, expected u32")},
      {R"({"sttThreads":4294967296})", fails("invalid value: integer `4294967296`, expected u32")},
      {R"({"skippedUpdateVersion":7})", fails("invalid type: integer `7`, expected a string")},
      {R"({"refusals":{"a":1.5}})", fails("invalid type: floating point `1.5`, expected i64")},
      // Keys are visited in the value's order, so the first bad key in byte order is reported.
      {R"({"sttThreads":"x","paths":5})", fails("invalid type: integer `5`, expected a sequence")},
      {R"({"sttThreads":"x","recordingHotkey":"F5","globalHotkey":"F6"})",
       fails("duplicate field `recordingHotkey`")},
  };
  expect_cases(cases);
}

TEST(Record, ArrayFormFillsFieldsInDeclarationOrder) {
  // A short array is fine here: members past its end keep their defaults, so ["F5",2] sets two
  // fields. Elements beyond the table are an error, and the message gives the actual length and
  // the number of fields. A null still works at the position of the optional field.
  const RecordCase cases[] = {
      {"[]", Sample{}},
      {R"(["F5",2])", sample([](Sample& s) {
         s.hotkey = "F5";
         s.threads = 2;
       })},
      {R"(["F5",2,"1.0",0.5,["p"],{"a":1}])", sample([](Sample& s) {
         s.hotkey = "F5";
         s.threads = 2;
         s.skipped = "1.0";
         s.penalty = 0.5f;
         s.paths = {"p"};
         s.refusals = {{"a", 1}};
       })},
      {R"(["F5",2,null,0.5,[],{},7])",
       fails("invalid length 7, expected struct Sample with 6 elements")},
      {R"([1])", fails("invalid type: integer `1`, expected a string")},
  };
  expect_cases(cases);
}

TEST(Record, AnyOtherTypeFailsNamingTheRecord) {
  // Just objects and arrays can hold a record. The text after "expected" is the name given to the
  // Fields table.
  const RecordCase cases[] = {
      {"null", fails("invalid type: null, expected struct Sample")},
      {"\"x\"", fails("invalid type: string \"x\", expected struct Sample")},
      {"5", fails("invalid type: integer `5`, expected struct Sample")},
      {"true", fails("invalid type: boolean `true`, expected struct Sample")},
  };
  expect_cases(cases);
}

TEST(Record, MissingKeysKeepTheInitialValues) {
  // The table knows a single field on purpose, leaving hotkey out of its reach.
  static const Fields<Sample> fields{"struct Sample", {{"sttThreads", &Sample::threads}}};
  Sample initial;
  initial.hotkey = "F9";
  initial.threads = 8;
  // The read starts from the given record and not from Sample{}: threads goes from 8 to 2, while
  // hotkey stays F9 instead of falling back to RightCmd.
  const auto r = fields.read(parsed(R"({"sttThreads":2})"), initial);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->hotkey, "F9");
  EXPECT_EQ(r->threads, 2u);
  EXPECT_EQ(fields.read(parsed("[]"), initial).value(), initial);
}

// Serves both as a record read directly and as the data of the Begin variant further down.
struct Begin {
  std::uint64_t session_id = 0;
  std::string operation;
  std::optional<std::uint32_t> index;

  friend bool operator==(const Begin&, const Begin&) = default;
};

// required demands that the key is present and says nothing about its value, which the member's
// reader still checks. index has no such mark and may be left out. read_request passes this
// function on as the reader for Begin.
Result<Begin> read_begin(const Value& v) {
  static const Fields<Begin> fields{"struct variant Request::Begin",
                                    {
                                        {required("session_id"), &Begin::session_id},
                                        {required("operation"), &Begin::operation},
                                        {"index", &Begin::index},
                                    }};
  return fields.read(v);
}

TEST(Record, RequiredFieldsMustBePresentInBothForms) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // In the array form the length must reach past the last required field: two elements do, one
  // does not. The message still counts all three fields, the optional one included. Reporting goes
  // by the table, so {} names session_id even though operation sorts first. A null session_id
  // counts as present and fails by type.
  const Case cases[] = {
      {R"({"operation":"pipeline","session_id":0,"index":1,"extra":true})", "ok"},
      {R"({"session_id":0,"operation":"p"})", "ok"},
      {R"({"session_id":0})", "missing field `operation`"},
      // Missing fields are reported in declaration order.
      {"{}", "missing field `session_id`"},
      {R"({"session_id":null,"operation":"p"})", "invalid type: null, expected u64"},
      {R"([0,"p"])", "ok"},
      {R"([0])", "invalid length 1, expected struct variant Request::Begin with 3 elements"},
      {R"([])", "invalid length 0, expected struct variant Request::Begin with 3 elements"},
      {"5", "invalid type: integer `5`, expected struct variant Request::Begin"},
  };
  for (const auto& c : cases) {
    const auto r = read_begin(parsed(c.text));
    EXPECT_EQ(r ? "ok" : r.error().message, c.outcome) << c.text;
  }
  EXPECT_EQ(read_begin(parsed(R"({"operation":"pipeline","session_id":0,"index":1})")).value(),
            (Begin{0, "pipeline", 1}));
}

TEST(Record, OneFieldRecordsCountElementsInTheSingular) {
  struct One {
    std::uint8_t v = 0;
  };
  // A required field is needed to get a length error here, as an empty array would otherwise leave
  // the default and succeed.
  const Fields<One> fields{"struct One", {{required("v"), &One::v}}};
  EXPECT_EQ(fields.read(parsed("[]")).error().message,
            "invalid length 0, expected struct One with 1 element");
}

TEST(Record, DenyingUnknownFieldsNamesTheAllowedOnes) {
  struct Pair {
    int a = 0;
    int b = 0;
  };
  const Fields<Pair> pair{"struct Pair", {{"a", &Pair::a}, {"b", &Pair::b}}, UnknownFields::deny};
  // Known keys may precede the unknown one: a is fine, and the read still fails at c. The allowed
  // names are listed with the same wording as unknown_field.
  EXPECT_EQ(pair.read(parsed(R"({"a":1,"c":2})")).error().message,
            "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(pair.read(parsed(R"({"a":1,"b":2})")).value().b, 2);
}

TEST(Record, FieldsTakeCustomReadersAndSetters) {
  struct Options {
    std::uint8_t speed = 3;
    std::string mode = "segmented";
    int seen = 0;
  };
  // Any number is accepted and forced into range before the cast, which would be undefined for a
  // double outside the u8 range.
  const auto lenient_u8 = [](const Value& v) -> Result<std::uint8_t> {
    auto d = read<double>(v);
    if (!d) return std::unexpected(d.error());
    return static_cast<std::uint8_t>(std::clamp(std::trunc(*d), 0.0, 255.0));
  };
  // A Variants table can itself act as the reader of a field, here mapping two allowed strings to
  // string values.
  const Variants<std::string> modes{{"segmented", std::string("segmented")},
                                    {"whole", std::string("whole")}};
  const Fields<Options> fields{"struct Options",
                               {
                                   {"speed", &Options::speed, lenient_u8},
                                   {"mode", &Options::mode, modes},
                                   {"tag",
                                    [](Options& o, const Value& v) -> Result<void> {
                                      // In place of a member pointer an entry can have a function
                                      // that gets the whole record. It may store something
                                      // derived, here the length of the text, so "abc" sets seen
                                      // to 3. An error it returns becomes the error of the read.
                                      auto s = read<std::string>(v);
                                      if (!s) return std::unexpected(s.error());
                                      o.seen = static_cast<int>(s->size());
                                      return {};
                                    }},
                               }};
  const auto r = fields.read(parsed(R"({"speed":2.9,"mode":"whole","tag":"abc"})"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // 2.9 is cut to 2, not rounded to 3, which is also the default. A speed key that was ignored
  // would therefore fail this check.
  EXPECT_EQ(r->speed, 2);
  EXPECT_EQ(r->mode, "whole");
  EXPECT_EQ(r->seen, 3);
  EXPECT_EQ(fields.read(parsed(R"({"speed":-4})")).value().speed, 0);
  EXPECT_EQ(fields.read(parsed(R"({"speed":300})")).value().speed, 255);
  EXPECT_EQ(fields.read(parsed(R"({"speed":"3"})")).error().message,
            "invalid type: string \"3\", expected f64");
  // The message of the variant reader reaches the caller unchanged, without the name of the field
  // it was read for.
  EXPECT_EQ(fields.read(parsed(R"({"mode":"Whole"})")).error().message,
            "unknown variant `Whole`, expected `segmented` or `whole`");
  EXPECT_EQ(fields.read(parsed(R"({"tag":1})")).error().message,
            "invalid type: integer `1`, expected a string");
}

// ---- Tagged variants --------------------------------------------------------------------

struct End {
  // With no members, two of these are equal whenever they are compared. A test on Request thus
  // rests on which alternative the variant holds.
  friend bool operator==(const End&, const End&) = default;
};
struct Cancel {
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
using Request = std::variant<Begin, End, Cancel>;

// An entry with data gives a kind and a reader, whose result is stored in the matching
// alternative. One without data gives the finished value. The entry order sets the order of names
// in the unknown variant message.
Result<Request> read_request(const Value& v) {
  static const Variants<Request> variants{
      {"Begin", VariantKind::structure, read_begin},
      {"End", Request(End{})},
      {"Cancel", Request(Cancel{})},
  };
  return variants.read(v);
}

TEST(Variants, UnitVariantsAreABareStringOrANullMember) {
  EXPECT_EQ(read_request(parsed(R"("End")")).value(), Request(End{}));
  // The object form with a null member must give the same value as the bare string.
  EXPECT_EQ(read_request(parsed(R"({"End":null})")).value(), Request(End{}));
  EXPECT_EQ(read_request(parsed(R"("Cancel")")).value(), Request(Cancel{}));
}

TEST(Variants, VariantsWithDataAreAOneMemberObject) {
  EXPECT_EQ(read_request(parsed(R"({"Begin":{"operation":"pipeline","session_id":0,"index":1}})"))
                .value(),
            Request(Begin{0, "pipeline", 1}));
  // The data goes through read_begin, so the array form works here too, and the missing third
  // element leaves index empty.
  EXPECT_EQ(read_request(parsed(R"({"Begin":[4,"live"]})")).value(),
            Request(Begin{4, "live", std::nullopt}));
}

TEST(Variants, MalformedVariantsFailWithTheDeserialiserTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The rows cover three levels: the outer type, then the number of members in the object, then
  // the name and its data. Data errors come straight from read_begin. A variant without data takes
  // null and nothing else, so even an empty object is refused. Names are case-sensitive, so end is
  // unknown.
  const Case cases[] = {
      {R"("Begin")", "invalid type: unit variant, expected struct variant"},
      {R"({"Begin":{"session_id":0}})", "missing field `operation`"},
      {R"({"Begin":5})", "invalid type: integer `5`, expected struct variant Request::Begin"},
      {R"({"End":5})", "invalid type: integer `5`, expected unit"},
      {R"({"End":{}})", "invalid type: map, expected unit"},
      {R"("Stop")", "unknown variant `Stop`, expected one of `Begin`, `End`, `Cancel`"},
      {R"({"end":null})", "unknown variant `end`, expected one of `Begin`, `End`, `Cancel`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"End":null,"Cancel":null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"End\"]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    const auto r = read_request(parsed(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

TEST(Variants, BareStringNamesTheKindOfDataTheVariantNeeds) {
  // Both entries use the same reader, so the kind is the one difference between them. It shows up
  // in the error for a bare string, where there is no data to read.
  const Variants<int> kinds{
      {"N", VariantKind::newtype, read<int>},
      {"T", VariantKind::tuple, read<int>},
  };
  EXPECT_EQ(kinds.read(parsed(R"({"N":7})")).value(), 7);
  EXPECT_EQ(kinds.read(parsed(R"("N")")).error().message,
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(kinds.read(parsed(R"("T")")).error().message,
            "invalid type: unit variant, expected tuple variant");
}

TEST(Variants, PlainStringEnumerationsMatchExactly) {
  enum class Guard { off, warn, block };
  const Variants<Guard> guard{{"off", Guard::off}, {"warn", Guard::warn}, {"block", Guard::block}};
  EXPECT_EQ(guard.read(parsed(R"("warn")")).value(), Guard::warn);
  // Matching is exact, so a capital letter makes the name unknown.
  EXPECT_EQ(guard.read(parsed(R"("Off")")).error().message,
            "unknown variant `Off`, expected one of `off`, `warn`, `block`");
  // The expected text still mentions a map even though no variant here carries data.
  EXPECT_EQ(guard.read(parsed("1")).error().message,
            "invalid type: integer `1`, expected string or map");
  const Variants<Guard> only{{"off", Guard::off}};
  EXPECT_EQ(only.read(parsed(R"("on")")).error().message, "unknown variant `on`, expected `off`");
}

// ---- Writers ----------------------------------------------------------------------------

TEST(Write, OrderedValuesKeepInsertionOrderAndValuesSortKeys) {
  // The keys go in as z, a, m, an order that is neither ascending nor descending, so any sorting
  // would show.
  OrderedValue ordered = OrderedValue::object();
  ordered["z"] = 1;
  ordered["a"] = 2;
  ordered["m"] = 3;
  EXPECT_EQ(compact(ordered), R"({"z":1,"a":2,"m":3})");

  // The first bytes are 0x42 for B, 0x61 for a, 0x7a for z and 0xd1 for ё. They must be compared
  // as unsigned, or ё would sort to the front.
  Value sorted = Value::object();
  sorted["z"] = 1;
  sorted["a"] = 2;
  sorted["ё"] = 3;
  sorted["B"] = 4;
  // Ascending byte order: upper case before lower case before Cyrillic.
  EXPECT_EQ(compact(sorted), R"({"B":4,"a":2,"z":1,"ё":3})");
}

TEST(Write, PrettyTextIndentsTwoSpacesWithoutTrailingNewline) {
  OrderedValue v = OrderedValue::object();
  v["name"] = "x";
  v["list"] = OrderedValue::array({1, OrderedValue::object({{"k", nullptr}})});
  v["empty"] = OrderedValue::object();
  v["none"] = OrderedValue::array();
  // Empty containers stay on one line, while a container with content puts each item on its own
  // line, two spaces deeper.
  EXPECT_EQ(dump_pretty(v).value(),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}");
  EXPECT_EQ(compact(v), R"({"name":"x","list":[1,{"k":null}],"empty":{},"none":[]})");
  EXPECT_EQ(dump_pretty(Value::object()).value(), "{}");
  EXPECT_EQ(dump_pretty(Value::array()).value(), "[]");
  EXPECT_EQ(dump_pretty(Value("s")).value(), "\"s\"");
}

TEST(Write, StringsEscapeOnlyQuotesBackslashesAndControlCharacters) {
  const std::string raw = std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f") + "ёлка 😀";
  EXPECT_EQ(compact(Value(raw)), R"("\"\\/\b\f\n\r\t\u0001\u001f)"
                                 "\x7f"
                                 R"(ёлка 😀")");
  EXPECT_EQ(compact(Value(std::string(1, '\0'))), R"("\u0000")");
  OrderedValue keyed = OrderedValue::object();
  // Keys must be escaped by the same rules as values, or a quote inside a key would end it early.
  keyed["a\"\n"] = "";
  EXPECT_EQ(compact(keyed), R"({"a\"\n":""})");
}

TEST(Write, InvalidUtf8FailsInsteadOfBeingReplaced) {
  // In order: a byte that UTF-8 does not use, a sequence cut off at the end, an overlong form, a
  // surrogate, and a code point above U+10FFFF.
  const std::string_view bad[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const auto text : bad) {
    const auto as_value = dump_compact(Value(std::string(text)));
    ASSERT_FALSE(as_value.has_value());
    EXPECT_EQ(as_value.error().message, "string contains invalid UTF-8");
    OrderedValue keyed = OrderedValue::object();
    // The same bytes as a key must fail too, so checking just the values would not be enough.
    keyed[std::string(text)] = 1;
    EXPECT_FALSE(dump_pretty(keyed).has_value());
    EXPECT_FALSE(is_utf8(text));
  }
  // JSON has no form for binary data, and the result is a failure rather than a substitute text.
  EXPECT_FALSE(dump_compact(Value::binary({1, 2})).has_value());
}

TEST(Write, IntegersAreWrittenWhole) {
  // Both extremes need more digits than a double can hold, so a detour through floating point
  // would change them.
  Value v = Value::array(
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0, -1});
  EXPECT_EQ(compact(v), "[18446744073709551615,-9223372036854775808,0,-1]");
}

TEST(Write, DoublesUseTheShortestRoundTripText) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Exponent form begins between 1e15 and 1e16 at the large end and between 1e-5 and 1e-6 at the
  // small end. A whole number in plain form keeps .0, so it reads back as a float and not as an
  // integer. 0.1 + 0.2 needs all 17 digits, because fewer would read back as another double.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e17, "1.25e17"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-2.5e-10, "-2.5e-10"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      // A float widened to double keeps the widening's digits; f32_value avoids that.
      {static_cast<double>(0.7f), "0.699999988079071"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(Value(c.value)), c.text);
  }
}

TEST(Write, F32ValuesUseTheFloatsOwnShortestText) {
  struct Case {
    float value;
    std::string_view text;
  };
  // The digits need only tell the value apart from other floats, not from other doubles. So 0.7f
  // is 0.7, and the smallest denormal, about 1.4e-45, is written as 1e-45.
  const Case cases[] = {
      {0.7f, "0.7"},
      {0.1f, "0.1"},
      {0.35f, "0.35"},
      {1.0f, "1.0"},
      {4.0f, "4.0"},
      {0.0f, "0.0"},
      {-1.5f, "-1.5"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(f32_value(c.value)), c.text) << c.value;
  }
  // Usable in ordered records too.
  OrderedValue record = OrderedValue::object();
  record["blank_penalty"] = f32_value(0.7f);
  EXPECT_EQ(compact(record), R"({"blank_penalty":0.7})");
}

TEST(Write, NonFiniteNumbersAreWrittenAsNull) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Both helpers turn these into null when the value is made, before any writing takes place.
  for (const float f : {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf}) {
    EXPECT_TRUE(f32_value(f).is_null());
    EXPECT_TRUE(f64_value(f).is_null());
  }
  EXPECT_EQ(compact(f64_value(2.5)), "2.5");
  // Stored directly, they are still never written as NaN or infinity.
  Value direct = Value::array({std::nan(""), std::numeric_limits<double>::infinity()});
  EXPECT_EQ(compact(direct), "[null,null]");
}

TEST(Write, F32ShortestTextReadsBackToTheSameFloat) {
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns, unlike random values, reach every exponent range, including denormals
    // and both signs.
    const auto bits = static_cast<std::uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // An exponent with all bits set means NaN or infinity. That is about one pattern in 256, so
    // nearly all rounds remain.
    if (!std::isfinite(f)) continue;
    const std::string text = compact(f32_value(f));
    float back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    // Comparing bytes is stricter than ==, which would let 0.0 pass for -0.0.
    ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << text;
    // No more significant digits than the float's own shortest form.
    char own[32];
    // to_chars writes no terminating NUL, so the returned end pointer sets the length. 32 bytes
    // are plenty: a sign, nine digits, a point and an exponent need about 15.
    const auto end = std::to_chars(own, own + sizeof own, f, std::chars_format::scientific).ptr;
    // Reduces a number to its significant digits by dropping the exponent, sign, point and outer
    // zeros. 0.00001 and 1e-05 both give 1, and 120.0 gives 12. The texts themselves cannot be
    // compared, since one may be in plain form and to_chars writes exponents with at least two
    // digits.
    const auto digits = [](std::string_view s) {
      const auto mantissa = s.substr(0, s.find_first_of("eE"));
      std::string d;
      for (const char c : mantissa) {
        if (c >= '0' && c <= '9') d += c;
      }
      const auto first = d.find_first_not_of('0');
      d = first == std::string::npos ? "" : d.substr(first);
      // For zero the string is already empty. find_last_not_of then returns npos, and adding 1
      // wraps to 0, so the result stays empty.
      return d.substr(0, d.find_last_not_of('0') + 1);
    };
    ASSERT_EQ(digits(text), digits(std::string_view(own, static_cast<std::size_t>(end - own))))
        << text;
  }
}

TEST(Write, ParsedTextWritesBackAsItCame) {
  // The text must already be in the writer's own form, with sorted keys, no spaces, shortest
  // numbers and lower-case hex, or the comparison byte by byte could not hold.
  const std::string_view text =
      R"({"a":[1,-2,2.5,1e-7,true,false,null],"b":{"c":"d\n\u001fё"},"e":"","n":18446744073709551615})";
  EXPECT_EQ(compact(parsed(text)), text);
  const Value v = parsed(text);
  // The indented form has other bytes, so it is parsed again and compared as a value.
  EXPECT_EQ(parsed(dump_pretty(v).value()), v);
}

}  // namespace json_test
}  // namespace parlix::json

namespace parlix::json {
namespace json_test {

TEST(Utf8Lossy, ReplacesOnlyInvalidSequences) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The literal is split after \xff because the b would otherwise be read as another hex digit. An
  // encoded surrogate gives three replacement characters, one for each of its bytes, and a lone
  // lead byte gives one.
  for (auto [in, out] : {Case{"plain/path", "plain/path"}, Case{"ёж", "ёж"},
                         Case{"a\xff"
                              "b",
                              "a\uFFFD"
                              "b"},
                         Case{"\xd1", "\uFFFD"}, Case{"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"}}) {
    EXPECT_EQ(utf8_lossy(in), out) << in;
  }
}

TEST(NextCodePoint, StepsOverMalformedBytesOneAtATime) {
  struct Case {
    std::string_view text;
    std::vector<std::optional<char32_t>> points;
  };
  // A well-formed sequence gives one code point: e2 80 af joins to 0x202f. A malformed one gives
  // an empty entry per byte, after which decoding resumes at the next byte, so the a after a stray
  // 80 is still found.
  const Case cases[] = {
      {"a\u00e9", {U'a', U'\u00e9'}},
      {"\xe2\x80\xaf", {U'\u202f'}},
      {"\xf0\x9f\x99\x82", {U'\U0001f642'}},
      // A cut sequence, a stray continuation byte, an overlong form and a surrogate.
      {"\xe2\x80", {std::nullopt, std::nullopt}},
      {"\x80"
       "a",
       {std::nullopt, U'a'}},
      {"\xc0\xaf", {std::nullopt, std::nullopt}},
      {"\xed\xa0\x80", {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    std::vector<std::optional<char32_t>> points;
    // The loop header has no step of its own: next_code_point moves pos forward, even past a
    // malformed byte. If it ever left pos unchanged, this loop would not end.
    for (std::size_t pos = 0; pos < c.text.size();) points.push_back(next_code_point(c.text, pos));
    EXPECT_EQ(points, c.points) << debug_quoted(c.text);
  }
}

TEST(WhiteSpace, SplitsOnRunsOfUnicodeSpaceAndCountsMalformedBytesAsText) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> pieces;
    std::size_t code_points;
  };
  // Space at the ends and runs of space produce no empty pieces, so a text of nothing but space
  // has none. The count covers the whole text, spaces included: the third row has four characters
  // of space around its ends, three letters and two separators, 9 in all. In the last row 5 is x,
  // the two malformed bytes, the space and y.
  const Case cases[] = {
      {"", {}, 0},
      {" \t\u00a0\u3000", {}, 4},
      {"  a\tb\u00a0c\u2028 ", {"a", "b", "c"}, 9},
      // A cut sequence is not space: it stays inside its piece and counts as one character.
      {"x\xe2\x80 y", {"x\xe2\x80", "y"}, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_white_space(c.text), c.pieces) << debug_quoted(c.text);
    EXPECT_EQ(code_point_count(c.text), c.code_points) << debug_quoted(c.text);
  }
}

}  // namespace json_test
}  // namespace parlix::json
