#pragma once
// JSON numbers as text: the shortest decimal that reads back to the same double. Below both the
// value (which keeps a number's text) and the writers.

#include <string>
#include <string_view>

namespace vesk::json {

// Shortest decimal text that reads back to the same double: whole numbers keep ".0", plain
// decimals from 1e-5 up to below 1e16, exponent form ("1e-7", "1.5e20") outside. The caller
// handles non-finite values (they have no JSON form).
std::string format_number(double v);
// The shortest digits that read back to `v` (finite, non-zero): `digits` d1 d2 ... dn stand
// for d1.d2...dn x 10^exp.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exp = 0;
};
ShortestDigits shortest_digits(double v);
// Appends `digits` as a plain decimal with `point` digits before the decimal point (zeros
// filled in on either side), keeping ".0" when there is no fraction: "0.001", "120.0", "1.5".
void append_plain_digits(std::string& out, std::string_view digits, long point);

}  // namespace vesk::json
