#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wexmap {

/// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// `bytes` between double quotes with backslash escapes, the way debug output
/// shows a string or a path: \" \\ \n \r \t \0, other control characters as
/// \u{..}, bytes that are not UTF-8 as \xNN.
std::string debug_quoted(std::string_view bytes);

/// `text` with its percent escapes ("%5F") decoded; a "%" without two hex
/// digits after it stays as it is.
std::string percent_decoded(std::string_view text);

/// A float with its shortest round-trip digits, always in positional notation
/// with a decimal point ("1.5", "47.0", "0.0001"); "NaN", "inf" and "-inf".
std::string float_text(double value);

/// A whole number written in plain decimal digits (leading zeros allowed;
/// no sign, no spaces) that fits 64 bits, or nothing.
std::optional<std::uint64_t> decimal_number(std::string_view digits);

}  // namespace wexmap
