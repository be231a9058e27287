#pragma once
// Report totals are summed in 128 bits, so that no period of any shop can overflow them, and
// travel as decimal text: the page reads them back as big integers, and nothing on the way
// rounds them through a floating-point number.

#include <string>
#include <string_view>

namespace kuv {

__extension__ typedef __int128 Int128;

// The value in decimal: digits, with a leading "-" when negative ("0" for zero).
std::string int128_decimal(Int128 value);

// Reads back what int128_decimal writes: an optional "-" then at least one decimal digit,
// within the 128-bit signed range. Anything else (blanks, "+", a fraction, an empty text) is
// refused with "Montant manquant".
Int128 read_int128_decimal(std::string_view text);

}  // namespace kuv
