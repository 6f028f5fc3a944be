/*
 * Reads, writes and inspects JSON on top of the nlohmann value types, with its own parser and
 * writer so that error texts, positions and number layouts are under its control. Text goes
 * through `Parser` into a `Value`; the readers in `detail`, with `FieldIndex` and `VariantIndex`,
 * then check the shape of that value and hand its parts to callbacks, while `Writer` turns values
 * back into text. Inside `Parser` and `Writer` a method returns false after storing the error in
 * `error_`, and the entry method moves it into the result. `utf8_sequence` is the common UTF-8
 * check behind parsing, writing and most of the text helpers at the end.
 */
#include "json/json.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace parlix::json {
namespace {

// The deserialiser's limit: the 128th nested container is refused.
constexpr int kMaxDepth = 128;

Error fail(std::string message) { return Error{std::move(message)}; }

// ---- UTF-8 ------------------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* code_point = nullptr) {
  // Plain `char` may be signed, and then bytes from 0x80 up would compare as negative and pass for
  // ASCII. `i` must be inside the text, since the first byte is read without a check.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len;
  char32_t cp;
  if (b0 < 0x80) {
    if (code_point) *code_point = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    // The range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII
    // characters.
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before the loop reads its
  // continuation bytes.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for E2 82 AC, `cp` goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  // Written only on success, so after a return of 0 the caller's variable still has its old value.
  if (code_point) *code_point = cp;
  return len;
}

// The inverse of `utf8_sequence`, without checks of its own: `cp` must be no surrogate and not
// exceed U+10FFFF. `escape` guarantees this by joining or refusing surrogates first. U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---- Float texts ------------------------------------------------------------------------

// The shortest round-trip digits of a finite, non-zero value: value = 0.D × 10^(exp10 + 1)
// read as D[0].D[1..] × 10^exp10.
struct Digits {
  bool negative = false;
  // The significant digits without sign or point, at least one of them.
  std::string digits;
  int exp10 = 0;
};

template <class F>
Digits shortest_digits(F v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  Digits d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  const std::size_t e = text.find('e');
  for (; i < e; ++i) {
    if (text[i] != '.') d.digits += text[i];
  }
  // `std::from_chars` accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  d.exp10);
  return d;
}

// The layout of the deserialiser's writer: plain decimals for magnitudes from 1e-5 up to
// 1e16, an exponent without sign or padding outside ("1e-7", "1.5e300"), always a fraction
// or an exponent ("1.0").
void append_number(std::string& out, double v) {
  // Zero has no leading significant digit to place, and -0.0 compares equal to 0, so only
  // `std::signbit` can keep its sign.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  const Digits d = shortest_digits(v);
  if (d.negative) out += '-';
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;   // |v| = digits × 10^k
  // Whole numbers, padded with the zeros the digits lack: 1500.0 has digits "15", kk = 4 and k =
  // 2, so "15", "00" and ".0" are joined. At 1e16 kk is 17 and the exponent form takes over.
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk = 2, giving "12" and "5".
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions: 0.00125 has digits "125" and kk = -2, so two zeros follow the point. The
    // limit case 1e-5 has kk = -4 and is written "0.00001".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    // One digit before the point and the rest after it; with a single digit the point is left out,
    // as in "1e-7".
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

// A float as the deserialiser's error texts show it: shortest digits, never an exponent,
// always a fraction ("2.0", "0.0000001", "-0.0").
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const Digits d = shortest_digits(v);
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  // The digits end at or before the units place, so zeros fill the gap: 1e20 has one digit and
  // exp10 = 20, which gives twenty zeros and then ".0".
  if (d.exp10 >= length - 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exp10 - (length - 1)), '0');
    out += ".0";
  } else if (d.exp10 >= 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.exp10 + 1));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.exp10 + 1));
  } else {
    out += "0.";
    // 1e-7 has exp10 = -7, so six zeros come between the point and the digit.
    out.append(static_cast<std::size_t>(-d.exp10 - 1), '0');
    out += d.digits;
  }
  return out;
}

// Joins names for the "expected ..." part of an error: "`a`", "`a` or `b`", "one of `a`, `b`,
// `c`". The list must not be empty; `unknown_field` and `unknown_variant` word that case
// themselves.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// ---- Parser -----------------------------------------------------------------------------

// Reads JSON text the way the deserialiser does, with its error texts and positions.
class Parser {
 public:
  // With `strict` a repeated key in an object is an error; otherwise the last one wins. The parser
  // keeps only a view, so the text must outlive it.
  Parser(std::string_view text, bool strict) : text_(text), strict_(strict) {}

  // Accepts exactly one value with optional white space around it; anything after that is an
  // error. An instance is good for one call, because the position is not reset and the error is
  // moved out.
  Result<Value> parse() {
    Value v;
    if (!value(v)) return std::unexpected(std::move(*error_));
    skip_whitespace();
    if (pos_ < text_.size()) {
      peek_error("trailing characters");
      return std::unexpected(std::move(*error_));
    }
    return v;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Must not be called at the end of the text; callers test `at_end` first.
  char peek() const { return text_[pos_]; }

  void skip_whitespace() {
    // Only the four characters JSON allows between tokens, a much smaller set than
    // `is_white_space`.
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) {
      ++pos_;
    }
  }

  // Line and column as the deserialiser counts them: the column is the number of bytes
  // before `index` on its line, so it is 1-based for the byte just before `index`.
  bool error_at(std::size_t index, std::string_view message) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_ = fail(fmt::format("{} at line {} column {}", message, line, index - line_start));
    // Returning false lets callers report and stop in one statement.
    return false;
  }
  // At the bytes consumed so far.
  bool error(std::string_view message) { return error_at(pos_, message); }
  // At the byte looked at but not consumed.
  bool peek_error(std::string_view message) {
    // At the end of the text there is no byte to look at, so the position stays at the last one.
    return error_at(std::min(pos_ + 1, text_.size()), message);
  }

  // Reads one value at any depth and dispatches on its first character. After a failure `out` may
  // hold a half-built container, which `parse` throws away.
  bool value(Value& out) {
    skip_whitespace();
    if (at_end()) return peek_error("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        ++pos_;
        if (!ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++pos_;
        if (!ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++pos_;
        if (!ident("alse")) return false;
        out = false;
        return true;
      case '-':
        ++pos_;
        // The sign is already consumed, so its index is passed along for `number` to take the
        // whole token from there.
        return number(out, pos_ - 1);
      case '"': {
        ++pos_;
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case '[':
      case '{': {
        // The counter starts at 128, so 127 open containers leave 1 and the next bracket brings it
        // to 0 and is refused. This bounds the recursion through `array` and `object`, and so the
        // stack. It counts open containers, not their total, since it is raised again when one
        // ends.
        if (--depth_left_ == 0) return peek_error("recursion limit exceeded");
        const bool ok = peek() == '[' ? array(out) : object(out);
        ++depth_left_;
        return ok;
      }
      default:
        if (peek() >= '0' && peek() <= '9') return number(out, pos_);
        return peek_error("expected value");
    }
  }

  // The first letter was consumed by `value`. The wrong byte is consumed before the error is
  // reported, so the column points at it: "nulx" fails at column 4.
  bool ident(std::string_view rest) {
    for (const char expected : rest) {
      if (at_end()) return error("EOF while parsing a value");
      if (text_[pos_++] != expected) return error("expected ident");
    }
    return true;
  }

  bool digit_next() const { return !at_end() && peek() >= '0' && peek() <= '9'; }
  void skip_digits() {
    while (digit_next()) ++pos_;
  }

  // `start` is the index of the sign or first digit; pos_ is past the sign.
  bool number(Value& out, std::size_t start) {
    const bool negative = text_[start] == '-';
    if (at_end()) return error("EOF while parsing a value");
    const char first = text_[pos_++];
    if (first == '0') {
      // A leading zero must stand alone: "0" and "0.5" are numbers, "01" is not.
      if (digit_next()) return peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      skip_digits();
    } else {
      return error("invalid number");
    }
    bool integer = true;
    if (!at_end() && peek() == '.') {
      integer = false;
      ++pos_;
      if (!digit_next()) {
        // JSON wants at least one digit after the point, so "1." fails either at the end of the
        // text or at the next byte.
        return peek_error(at_end() ? "EOF while parsing a value" : "invalid number");
      }
      skip_digits();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return error("EOF while parsing a value");
      if (!digit_next()) {
        // Steps over the bad byte first, so that `error` reports the position of that byte.
        ++pos_;
        return error("invalid number");
      }
      skip_digits();
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (integer) {
      // The digits are read without their sign as an unsigned number, so one conversion covers
      // both signs and values up to 2^64 - 1. Larger integers drop out of this block and become
      // floats: 18446744073709551616 is read as about 1.8e19.
      const std::string_view magnitude = token.substr(negative ? 1 : 0);
      std::uint64_t u = 0;
      const auto r = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
      if (r.ec == std::errc()) {
        constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
        if (!negative) {
          out = u;
          return true;
        }
        // "-0" and integers below the signed range are floats, as the deserialiser reads them.
        if (u != 0 && u <= kMinMagnitude) {
          // 2^63 does not fit a signed 64-bit integer, so the smallest value cannot be made by
          // negating a cast and has its own branch.
          out = u == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(u);
          return true;
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // `std::from_chars` reports the same error for a number too large and one too close to zero.
      // The first is refused; the second becomes a zero that keeps its sign.
      if (magnitude_is_large(token)) return error("number out of range");
      d = negative ? -0.0 : 0.0;
    }
    out = d;
    return true;
  }

  // Whether an out-of-range decimal overflows (rather than underflows) a double.
  static bool magnitude_is_large(std::string_view token) {
    long exponent = 0;
    const auto e = token.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view exp = token.substr(e + 1);
      if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
      // A huge exponent saturates; only its sign matters then.
      const auto r = std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
      // The exponent itself may not fit a `long`. It is replaced by a value big enough to outweigh
      // the digits, with the sign it had.
      if (r.ec == std::errc::result_out_of_range) {
        exponent = exp[0] == '-' ? -1'000'000'000L : 1'000'000'000L;
      }
      token = token.substr(0, e);
    }
    if (!token.empty() && token[0] == '-') token.remove_prefix(1);
    const auto dot = token.find('.');
    const long int_digits = static_cast<long>(dot == std::string_view::npos ? token.size() : dot);
    // The position of the first significant digit decides the magnitude.
    long first = 0;
    // Counts the zeros before the first significant digit, across the point.
    for (const char c : token) {
      if (c == '.') continue;
      if (c != '0') break;
      ++first;
    }
    // The sum places the first significant digit relative to the point. "1e400" gives 1 - 0 + 400,
    // which is positive and so an overflow; "0.001e-400" gives 1 - 3 - 400, an underflow. The test
    // is this coarse because it is asked only about tokens already known to be out of range.
    return int_digits - first + exponent > 0;
  }

  // pos_ is past the opening quote.
  bool string(std::string& out) {
    for (;;) {
      // Bytes up to the next quote, backslash or control character are copied in one go; only
      // those three need a decision.
      const std::size_t run = pos_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(text_, run, pos_ - run);
      if (at_end()) return error("EOF while parsing a string");
      const char c = text_[pos_++];
      if (c == '"') {
        // Checked once, on the decoded text. Escapes append only well-formed sequences, so a
        // failure comes from raw bytes of the input; it is reported at the closing quote.
        if (!is_utf8(out)) return error("invalid unicode code point");
        return true;
      }
      if (c != '\\')
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (!escape(out)) return false;
    }
  }

  // `pos_` is past the backslash. The single-letter escapes return at once; only the hex escape
  // goes on below the switch.
  bool escape(std::string& out) {
    if (at_end()) return error("EOF while parsing a string");
    switch (text_[pos_++]) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return error("invalid escape");
    }
    char32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate may only follow a high one, so meeting it first is an error.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate means nothing alone: the very next characters must start another hex
      // escape.
      for (const char expected : {'\\', 'u'}) {
        if (at_end()) return error("EOF while parsing a string");
        if (text_[pos_++] != expected) return error("unexpected end of hex escape");
      }
      char32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
      // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  bool hex4(char32_t& out) {
    // Moves to the end before reporting, so that a cut-off escape is placed at the end of the text
    // whatever digits it had.
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return error("EOF while parsing a string");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      int v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return error("invalid escape");
      }
      // Four digits of four bits fill sixteen, so the result is at most 0xFFFF; larger code points
      // need the pair handled in `escape`.
      out = (out << 4) | static_cast<char32_t>(v);
    }
    return true;
  }

  // pos_ is at the opening bracket.
  bool array(Value& out) {
    ++pos_;
    out = Value::array();
    // Each round handles the closing bracket, then the comma, then one element. `first` is what
    // allows an element without a comma before it.
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (at_end()) return peek_error("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (!first) {
        if (peek() != ',') return peek_error("expected `,` or `]`");
        ++pos_;
        skip_whitespace();
        if (at_end()) return peek_error("EOF while parsing a value");
        // The bracket is looked for again after the comma, so "[1,]" gets an error of its own
        // instead of failing in `value`.
        if (peek() == ']') return peek_error("trailing comma");
      }
      Value element;
      if (!value(element)) return false;
      out.push_back(std::move(element));
    }
  }

  bool object(Value& out) {
    ++pos_;
    out = Value::object();
    // Refers to the map stored inside `out`, so members land there directly. It stays valid
    // because `out` is not assigned again during the loop.
    auto& members = out.get_ref<Value::object_t&>();
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (at_end()) return peek_error("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (!first) {
        if (peek() != ',') return peek_error("expected `,` or `}`");
        ++pos_;
        skip_whitespace();
        if (at_end()) return peek_error("EOF while parsing a value");
        if (peek() == '}') return peek_error("trailing comma");
      }
      if (peek() != '"') return peek_error("key must be a string");
      ++pos_;
      std::string key;
      if (!string(key)) return false;
      // Raised as soon as the second key is read, before its colon and value, so an error further
      // on in that member is not the one reported.
      if (strict_ && members.contains(key)) return error(fmt::format("duplicate field `{}`", key));
      skip_whitespace();
      if (at_end()) return peek_error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      ++pos_;
      Value member;
      if (!value(member)) return false;
      // The last value of a repeated key wins: {"a":1,"a":2} gives 2 when not strict.
      members.insert_or_assign(std::move(key), std::move(member));
    }
  }

  std::string_view text_;
  bool strict_;
  // Index of the next byte not yet consumed; it never passes the end of the text.
  std::size_t pos_ = 0;
  int depth_left_ = kMaxDepth;
  // Set whenever a parsing method returns false, which is what lets `parse` dereference it without
  // a test.
  std::optional<Error> error_;
};

Result<Value> parse_text(std::string_view text, bool strict) {
  try {
    return Parser(text, strict).parse();
  } catch (const std::exception& e) {
    // Only allocation can throw here.
    return std::unexpected(fail(e.what()));
  }
}

// ---- Writer -----------------------------------------------------------------------------

template <class J>
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  // Hands over the buffer, so a writer serves one call. On failure the text written so far is
  // dropped.
  Result<std::string> write(const J& v) {
    if (!value(v, 0)) return std::unexpected(std::move(*error_));
    return std::move(out_);
  }

 private:
  // Does nothing in compact mode, so the container code needs no separate branches; otherwise
  // indents by two spaces per level.
  void newline(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  bool value(const J& v, int depth) {
    using Type = nlohmann::detail::value_t;
    switch (v.type()) {
      case Type::null:
        out_ += "null";
        return true;
      case Type::boolean:
        out_ += *v.template get_ptr<const typename J::boolean_t*>() ? "true" : "false";
        return true;
      case Type::number_integer:
        out_ += std::to_string(*v.template get_ptr<const typename J::number_integer_t*>());
        return true;
      case Type::number_unsigned:
        out_ += std::to_string(*v.template get_ptr<const typename J::number_unsigned_t*>());
        return true;
      case Type::number_float: {
        const double d = *v.template get_ptr<const typename J::number_float_t*>();
        // JSON has no text for NaN or infinity, so they are written as null and do not fail.
        if (std::isfinite(d)) {
          append_number(out_, d);
        } else {
          out_ += "null";
        }
        return true;
      }
      case Type::string:
        return string(*v.template get_ptr<const typename J::string_t*>());
      case Type::array: {
        const auto& elements = *v.template get_ptr<const typename J::array_t*>();
        out_ += '[';
        bool first = true;
        for (const auto& e : elements) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          if (!value(e, depth + 1)) return false;
        }
        // `first` is still true for an empty container, which therefore stays "[]" on one line in
        // pretty mode too.
        if (!first) newline(depth);
        out_ += ']';
        return true;
      }
      case Type::object: {
        const auto& members = *v.template get_ptr<const typename J::object_t*>();
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : members) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          // Keys take the same path as string values, so a key with malformed UTF-8 fails the
          // whole write.
          if (!string(key)) return false;
          out_ += pretty_ ? ": " : ":";
          if (!value(member, depth + 1)) return false;
        }
        if (!first) newline(depth);
        out_ += '}';
        return true;
      }
      case Type::binary:
        // The value type can hold kinds that JSON text cannot express; they are reported as
        // errors.
        error_ = fail("binary data cannot be written as JSON");
        return false;
      case Type::discarded:
        error_ = fail("a discarded value cannot be written as JSON");
        return false;
    }
    error_ = fail("unknown JSON value type");
    return false;
  }

  bool string(const std::string& s) {
    // Checked before anything is written, so the loop below can go byte by byte: bytes of
    // multi-byte characters match no case and are copied unchanged.
    if (!is_utf8(s)) {
      error_ = fail("string contains invalid UTF-8");
      return false;
    }
    out_ += '"';
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          // Control characters without a short escape get four hex digits, for example 001f for
          // byte 0x1F.
          if (c < 0x20) {
            out_ += fmt::format("\\u{:04x}", c);
          } else {
            out_ += ch;
          }
      }
    }
    out_ += '"';
    return true;
  }

  bool pretty_;
  std::string out_;
  std::optional<Error> error_;
};

template <class J>
Result<std::string> write(const J& v, bool pretty) {
  try {
    return Writer<J>(pretty).write(v);
  } catch (const std::exception& e) {
    return std::unexpected(fail(e.what()));
  }
}

}  // namespace

// Quotes text for error messages, not for JSON: NUL is written as \0 and other control characters
// with braces around the hex digits. Malformed input is accepted, each bad byte showing as U+FFFD.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_sequence(s, i, &cp);
    if (len == 0) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s, i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Replaces bad bytes one at a time and tries again at the next byte. A three-byte character cut
// after two bytes therefore gives two replacement characters. The result can be longer than the
// input, since U+FFFD takes three bytes; valid text comes back unchanged.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence(s, i);
    if (len == 0) {
      out += "\uFFFD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

// ---- Public functions -------------------------------------------------------------------

Result<Value> parse(std::string_view text) { return parse_text(text, false); }
Result<Value> parse_strict(std::string_view text) { return parse_text(text, true); }

Result<std::string> dump_compact(const Value& value) { return write(value, false); }
Result<std::string> dump_compact(const OrderedValue& value) { return write(value, false); }
Result<std::string> dump_pretty(const Value& value) { return write(value, true); }
Result<std::string> dump_pretty(const OrderedValue& value) { return write(value, true); }

Value f32_value(float v) {
  // JSON cannot hold NaN or infinity, so they become null already in the value.
  if (!std::isfinite(v)) return nullptr;
  // The double nearest to the float's shortest decimal text is written with that same text.
  char buf[32];
  // Scientific: the plain form may spell out every integer digit of a large float.
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  double d = 0;
  // 0.1f gives "1e-01" and so the double 0.1, written "0.1"; widening the float directly would
  // give 0.10000000149011612.
  std::from_chars(buf, end, d);
  return d;
}

Value f64_value(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Names a value for the "invalid type" and "invalid value" texts. Scalars show their content, such
// as integer `5`, while containers show only their kind, so a message does not grow with the size
// of a container.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string:
      return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
  }
  return "null";
}

Error missing_field(std::string_view field) {
  return fail(fmt::format("missing field `{}`", field));
}

Error duplicate_field(std::string_view field) {
  return fail(fmt::format("duplicate field `{}`", field));
}

Error unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  // An empty list gets its own wording, because `one_of` needs at least one name.
  if (expected.empty()) return fail(fmt::format("unknown field `{}`, there are no fields", field));
  return fail(fmt::format("unknown field `{}`, expected {}", field, one_of(expected)));
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return fail(fmt::format("unknown variant `{}`, there are no variants", variant));
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected)));
}

Error invalid_type(std::string_view unexpected, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", length, expected));
}

// ---- Readers ----------------------------------------------------------------------------

namespace detail {

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(describe(v), "a string"));
  return v.get_ref<const std::string&>();
}

Result<bool> read_bool(const Value& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(describe(v), "a boolean"));
  return v.get<bool>();
}

// Non-negative integers may be stored as signed or unsigned depending on how the value was built,
// so both kinds are accepted. An integer out of range is an invalid value; anything else is an
// invalid type, including a float such as 3.0.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= max) return u;
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // The sign is tested before the cast, since -1 would turn into 2^64 - 1.
    if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return static_cast<std::uint64_t>(i);
  } else {
    return std::unexpected(invalid_type(describe(v), expected));
  }
  return std::unexpected(invalid_value(describe(v), expected));
}

Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Compared as unsigned, so that a value above the signed range is refused before the cast.
    // `max` must not be negative, or its cast would become a huge bound.
    if (u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= min && i <= max) return i;
  } else {
    return std::unexpected(invalid_type(describe(v), expected));
  }
  return std::unexpected(invalid_value(describe(v), expected));
}

Result<float> read_f32(const Value& v) {
  // Integers are accepted for a float field and rounded to the nearest representable value when
  // they have too many digits.
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  if (!v.is_number_float()) return std::unexpected(invalid_type(describe(v), "f32"));
  const double d = v.get<double>();
  constexpr double kMax = std::numeric_limits<float>::max();
  // Past the float range the conversion is undefined in C++; round as IEEE does: up to half a
  // unit beyond the largest float still gives it, further out gives infinity.
  if (std::isnan(d) || std::fabs(d) <= kMax) return static_cast<float>(d);
  // The largest float is 2^128 - 2^104 and its neighbours are 2^104 apart, so half a unit is
  // 2^103. The comparison is strict because a value exactly halfway rounds to infinity.
  const double half_unit = std::ldexp(1.0, 103);
  const float bound = std::fabs(d) < kMax + half_unit ? std::numeric_limits<float>::max()
                                                      : std::numeric_limits<float>::infinity();
  return d < 0 ? -bound : bound;
}

Result<double> read_f64(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(describe(v), "f64"));
  // Takes integers as well as floats; an integer beyond 2^53 may lose its last digits.
  return v.get<double>();
}

bool is_null(const Value& v) { return v.is_null(); }

Result<void> for_each_element(const Value& v,
                              const std::function<Result<void>(const Value&)>& each) {
  if (!v.is_array()) return std::unexpected(invalid_type(describe(v), "a sequence"));
  for (const auto& element : v) {
    // The first failing callback ends the walk, and its error is passed on unchanged.
    if (auto r = each(element); !r) return r;
  }
  return {};
}

Result<void> for_each_member(
    const Value& v, const std::function<Result<void>(const std::string&, const Value&)>& each) {
  if (!v.is_object()) return std::unexpected(invalid_type(describe(v), "a map"));
  for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
    if (auto r = each(key, member); !r) return r;
  }
  return {};
}

// Members are initialised in the order they are declared in the class, not the order written here.
// `with_elements_` must be declared before `fields_`, because its text needs the size of `fields`
// before the move empties it.
FieldIndex::FieldIndex(std::string_view expected, std::vector<FieldName> fields,
                       UnknownFields unknown)
    : expected_(expected),
      with_elements_(fmt::format("{} with {} element{}", expected, fields.size(),
                                 fields.size() == 1 ? "" : "s")),
      fields_(std::move(fields)),
      unknown_(unknown) {
  // Two lists come from the same names: `all_names_` keeps the given order, each key followed by
  // its aliases, for error texts, while `by_name_` pairs each name with its field's index for
  // lookup.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    by_name_.emplace_back(fields_[i].key, i);
    all_names_.push_back(fields_[i].key);
    for (const auto alias : fields_[i].aliases) {
      by_name_.emplace_back(alias, i);
      all_names_.push_back(alias);
    }
  }
  // `find` searches by halving, so the list must be sorted; sorting also brings equal names side
  // by side for the check below.
  std::sort(by_name_.begin(), by_name_.end());
  assert(std::adjacent_find(by_name_.begin(), by_name_.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }) ==
             by_name_.end() &&
         "a JSON name used by two fields");
}

std::optional<std::size_t> FieldIndex::find(std::string_view key) const {
  const auto it =
      std::lower_bound(by_name_.begin(), by_name_.end(), key,
                       [](const auto& entry, std::string_view k) { return entry.first < k; });
  // `std::lower_bound` gives the first name not less than the key, which may be a different name,
  // so equality is still to be tested.
  if (it == by_name_.end() || it->first != key) return std::nullopt;
  return it->second;
}

Result<void> FieldIndex::read(
    const Value& v, const std::function<Result<void>(std::size_t, const Value&)>& assign) const {
  // Fields may come as an object, matched by name, or as an array, matched by position. Either way
  // `assign` receives the index of the field. It runs while the input is still being checked, so a
  // later error can leave some fields assigned.
  if (v.is_object()) {
    std::vector<bool> seen(fields_.size());
    // Keys in the value's own order, so the first failing key is the one the deserialiser
    // would name.
    for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
      const auto i = find(key);
      if (!i) {
        if (unknown_ == UnknownFields::deny) {
          return std::unexpected(unknown_field(key, all_names_));
        }
        continue;
      }
      // Tracked by field and not by name, so a key and its alias in the same object count as a
      // duplicate. The message names the key even if the alias came second.
      if (seen[*i]) return std::unexpected(duplicate_field(fields_[*i].key));
      seen[*i] = true;
      if (auto r = assign(*i, member); !r) return r;
    }
    // Runs only after all members were read, so a bad member is reported before a missing one; of
    // several missing fields the first in field order is named.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen[i]) {
        return std::unexpected(missing_field(fields_[i].key));
      }
    }
    return {};
  }
  if (v.is_array()) {
    const auto& elements = v.get_ref<const Value::array_t&>();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= elements.size()) {
        // With two required fields and one element, i = 1 fails as "invalid length 1, expected ...
        // with 2 elements". Optional fields at the end may simply be absent.
        if (fields_[i].required) return std::unexpected(invalid_length(i, with_elements_));
        continue;
      }
      if (auto r = assign(i, elements[i]); !r) return r;
    }
    // Extra elements are reported after the known ones were assigned, so an error in one of those
    // comes first.
    if (elements.size() > fields_.size()) {
      return std::unexpected(invalid_length(elements.size(), with_elements_));
    }
    return {};
  }
  return std::unexpected(invalid_type(describe(v), expected_));
}

VariantIndex::VariantIndex(std::vector<VariantName> variants) : variants_(std::move(variants)) {
  // Positions in `names_` and `variants_` must match, since `read` looks a name up in one and uses
  // the index in the other.
  for (const auto& v : variants_) names_.push_back(v.name);
}

Result<Tag> VariantIndex::read(const Value& v) const {
  // A variant is either a bare string, which has no payload, or an object whose single key is the
  // name and whose member is the payload. Both pointers refer into `v`; nothing is copied.
  const std::string* name = nullptr;
  const Value* payload = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    const auto& members = v.get_ref<const Value::object_t&>();
    if (members.size() != 1) {
      return std::unexpected(invalid_value("map", "map with a single key"));
    }
    name = &members.begin()->first;
    payload = &members.begin()->second;
  } else {
    return std::unexpected(invalid_type(describe(v), "string or map"));
  }
  const auto it = std::find(names_.begin(), names_.end(), *name);
  if (it == names_.end()) return std::unexpected(unknown_variant(*name, names_));
  const auto index = static_cast<std::size_t>(it - names_.begin());
  switch (variants_[index].kind) {
    case VariantKind::unit:
      // A unit variant may also come in object form, provided its payload is null.
      if (payload && !payload->is_null()) {
        return std::unexpected(invalid_type(describe(*payload), "unit"));
      }
      return Tag{index, nullptr};
    case VariantKind::newtype:
    case VariantKind::tuple:
    case VariantKind::structure:
      if (!payload) {
        // Indexed by the numeric value of the kind, so the texts must stay in the order of the
        // enumerators. The empty first entry belongs to `unit`, which never gets here.
        constexpr std::string_view kinds[] = {"", "newtype variant", "tuple variant",
                                              "struct variant"};
        return std::unexpected(
            invalid_type("unit variant", kinds[static_cast<int>(variants_[index].kind)]));
      }
      return Tag{index, payload};
  }
  return Tag{index, payload};
}

}  // namespace detail

namespace {

// The code point whose encoding starts at `i` and its length; a malformed byte counts as a
// one-byte non-space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The number of leading one bits in the first byte gives the length; a continuation byte matches
  // none of the patterns and gets 0.
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  // U+FFFD is not white space, so trimming stops at a malformed byte and keeps it.
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four.
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

}  // namespace

// `pos` must be inside the text. It moves forward by at least one byte even when the result is
// empty, so loops that call this until the end of the text terminate.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  char32_t cp = 0;
  const std::size_t len = utf8_sequence(text, pos, &cp);
  if (len == 0) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  // A malformed byte counts as one, because the result is ignored and only the steps are counted.
  for (std::size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
  return count;
}

// The characters with the Unicode White_Space property, including the no-break space U+00A0. The
// zero-width space U+200B does not have it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Where the current character begins: a piece ends here, while the next one starts after the
    // character, at `pos`.
    const std::size_t at = pos;
    const auto c = next_code_point(text, pos);
    if (c && is_white_space(*c)) {
      // Skips empty pieces, so runs of white space and white space at either end add nothing: "a",
      // two spaces and "b" give two pieces. The pieces are views and live only as long as the text
      // behind them.
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = pos;
    }
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [cp, len] = decode_at(text, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  // If the text was all white space, `begin` has reached the end already, the loop does not run
  // and the result is empty.
  std::size_t end = text.size();
  while (end > begin) {
    // Back to the lead byte of the last code point.
    std::size_t start = end - 1;
    // UTF-8 characters have at most four bytes, so at most three continuation bytes are stepped
    // over.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto [cp, len] = decode_at(text, start);
    // The decoded character must end exactly at `end`. For a space followed by a stray byte 0x80,
    // the walk back lands on the space, whose length of 1 falls short of `end`; trimming stops
    // there and the stray byte is kept.
    if (start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace parlix::json
