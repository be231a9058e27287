#include "dashboard/int128.hpp"

#include <algorithm>

#include "stock/errors.hpp"

namespace kuv {

namespace {

__extension__ typedef unsigned __int128 UInt128;

constexpr UInt128 kSignBit = UInt128{1} << 127;

}  // namespace

std::string int128_decimal(Int128 value) {
  // The magnitude is taken in unsigned arithmetic: negating the smallest value would overflow.
  UInt128 magnitude = static_cast<UInt128>(value);
  if (value < 0) magnitude = UInt128{0} - magnitude;
  std::string text;
  do {
    text.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) text.push_back('-');
  std::reverse(text.begin(), text.end());
  return text;
}

Int128 read_int128_decimal(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty()) throw Refusal("Montant manquant");
  const UInt128 limit = negative ? kSignBit : kSignBit - 1;
  UInt128 magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw Refusal("Montant manquant");
    const auto digit = static_cast<unsigned>(c - '0');
    if (magnitude > (limit - digit) / 10) throw Refusal("Montant manquant");
    magnitude = magnitude * 10 + digit;
  }
  // Conversion to the signed type is modular, so the smallest value comes out whole.
  return static_cast<Int128>(negative ? UInt128{0} - magnitude : magnitude);
}

}  // namespace kuv
