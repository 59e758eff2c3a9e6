/*
 * Turns a double into text: std::to_chars picks the shortest scientific form, shortest_digits
 * splits it into sign, digits and exponent, and format_number lays the digits out again, through
 * append_plain_digits when no exponent is wanted. The exponent counts from the first digit, so exp
 * + 1 digits stand before the point.
 */
#include "json/number.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace vesk::json {

ShortestDigits shortest_digits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  ShortestDigits d;
  std::size_t i = 0;
  if (sci[0] == '-') {
    d.negative = true;
    i = 1;
  }
  while (i < sci.size() && sci[i] != 'e') {
    if (sci[i] != '.') d.digits += sci[i];
    ++i;
  }
  // std::from_chars takes a '-' but refuses a '+', so the plus of "1e+20" is stepped over.
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), d.exp);
  return d;
}

void append_plain_digits(std::string& out, std::string_view digits, long point) {
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
}

std::string format_number(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const auto [negative, digits, exp] = shortest_digits(v);
  std::string out = negative ? "-" : "";
  const long n = static_cast<long>(digits.size());
  const long point = exp + 1;  // digits before the decimal point
  // 1e-5 has point -4 and prints as "0.00001"; 1e16 has point 17 and prints as "1e16".
  if (point > -5 && point <= 16) {
    append_plain_digits(out, digits, point);
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", exp);
  }
  return out;
}

}  // namespace vesk::json
