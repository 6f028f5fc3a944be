/*
 * Builds the debug text of a float from the shortest round-trip digits of std::to_chars, which it
 * splits into sign, digits and power of ten before placing the decimal point itself.
 */
#include "worker-channel/liveness.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace parlix::worker_channel {

std::string debug_f32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0.0f) return std::signbit(v) ? "-0.0" : "0.0";

  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  std::size_t i = 0;
  if (text[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  int exp10 = 0;
  const char* exp_begin = text.data() + e + 1;
  // to_chars writes "e+05", but from_chars does not accept a plus sign.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, text.data() + text.size(), exp10);

  const float magnitude = std::fabs(v);
  if (magnitude < 1e-4f || magnitude >= 1e16f) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp10);
    return out;
  }
  const int length = static_cast<int>(digits.size());
  // No digits are left for a fraction: 1e15 has the single digit 1 and gets 15 zeros, then ".0".
  if (exp10 >= length - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp10 - (length - 1)), '0');
    out += ".0";
  } else if (exp10 >= 0) {
    out.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp10 + 1));
  } else {
    // 0.0001 has exponent -4, so three zeros go between the point and its digit.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace parlix::worker_channel
