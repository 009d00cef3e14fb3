#ifndef VEKPLANE_BASE_TEXT_H_
#define VEKPLANE_BASE_TEXT_H_

// Text helpers shared by every package, each written once: UTF-8 decoding
// with Go's rules, Unicode white-space trimming, integer and float parsing
// and printing as the system's formats require, the two URL escape tables,
// Go's %q quoting and path cleaning.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vekplane::base {

// ---- UTF-8 ----
inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t r;  // U+FFFD for an invalid byte
  size_t width;  // bytes consumed: 1 for an invalid byte, 0 at the end
};
// Decodes the character starting at s[i]. An invalid byte, an overlong or
// surrogate encoding and a cut sequence all give U+FFFD of width 1.
Rune DecodeRune(std::string_view s, size_t i = 0);
// Decodes the character that ends at s[end) (Go's DecodeLastRuneInString).
Rune DecodeLastRune(std::string_view s, size_t end);
void AppendRune(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// Each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
std::u32string ToRunes(std::string_view s);

// ---- white space and case ----
// Go's unicode.IsSpace set.
bool IsSpace(char32_t r);
// Trims leading and trailing Unicode white space (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Simple one-to-one Unicode lower-case mapping (Go's unicode.ToLower) for the
// scripts the system meets (Latin, Greek, Cyrillic, Armenian, letterlike
// symbols, full-width forms); other characters map to themselves.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
std::string ToLower(std::string_view s);  // rune by rune with ToLowerRune

// ---- splitting and joining ----
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// ---- numbers ----
// Base-10 integer with an optional leading "+" or "-" (Go's strconv.ParseInt
// with base 10). Errors read `strconv.ParseInt: parsing "x": invalid syntax`
// or `... value out of range`.
Result<int64_t> ParseInt(std::string_view s);
// Go's strconv.ParseFloat(s, 64): decimal or hex mantissa, exponent, "inf",
// "infinity", "nan" in any case, "_" only between digits after a base prefix
// is not accepted. Out of range gives an error reading "value out of range".
Result<double> ParseFloat(std::string_view s);
// Shortest digits that read back to the same double, in positional notation
// and never with an exponent: 1e21 is "1000000000000000000000", 1e-7
// "0.0000001". NaN is "NaN", infinities "+Inf"/"-Inf" (callers that must
// write something else check first).
std::string FormatFloatPositional(double d);
// FormatFloatPositional written into `buf`, which must hold at least
// kMaxFloatPositional bytes (the longest, -5e-324, takes 327); returns the
// number of bytes written. Allocates nothing.
inline constexpr size_t kMaxFloatPositional = 336;
size_t FormatFloatPositionalTo(double d, char* buf);
// Go's %v for a float64 (strconv 'g' with the shortest digits): "3", "0.5",
// "1e+06", "1.5e-07", "NaN", "+Inf".
std::string FormatFloatV(double d);
std::string FormatInt(int64_t i);

// ---- escaping ----
// Go's url.PathEscape: escapes all but A-Z a-z 0-9 - _ . ~ $ & + : = @.
std::string PathEscape(std::string_view s);
// Go's url.QueryEscape: all but A-Z a-z 0-9 - _ . ~; a space becomes "+".
std::string QueryEscape(std::string_view s);
// Decoding of %XX (and "+" as a space when `plus_space`); an invalid escape
// is an error `invalid URL escape "%zz"`.
Result<std::string> Unescape(std::string_view s, bool plus_space);
// Go's strconv.Quote: the %q form of a text.
std::string Quote(std::string_view s);
// Go's path.Clean.
std::string CleanPath(std::string_view p);
// Go's filepath.Join on Unix: joins the non-empty elements with "/" and cleans.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// `relative` joined under `root` and cleaned, for a relative path that comes
// from outside the program (a file named in the database). Refused with an
// error: a path holding a NUL byte, an absolute path, and any path whose
// cleaned form is ".." or begins with "../". The check is on the text
// only; symbolic links under `root` are not followed.
Result<std::string> JoinConfined(std::string_view root, std::string_view relative);

}  // namespace vekplane::base

#endif  // VEKPLANE_BASE_TEXT_H_
