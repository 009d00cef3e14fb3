/*
 * Text helpers modelled on Go's standard library: UTF-8 decoding, white space and case mapping,
 * splitting and replacing, integer and float parsing and formatting, URL escaping, quoting, and
 * slash-path cleaning. DecodeRune underlies most of the rune-level routines. It reports an invalid
 * sequence as U+FFFD with width 1, while a genuine U+FFFD in the text decodes with width 3, and
 * that difference lets callers tell a bad byte from a real replacement character. Float formatting
 * goes through ShortestDecimal, which takes to_chars' shortest round-trip digits and turns them
 * into a digit string plus a point position.
 */
#include "base/text.h"

#include "base/crypto.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vekplane::base {

// ---- UTF-8 ----

Rune DecodeRune(std::string_view s, size_t i) {
  // At or past the end this returns U+FFFD with width 0. Every invalid sequence below instead
  // yields U+FFFD with width 1, so each bad byte is consumed alone.
  if (i >= s.size()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // cont returns the six payload bits of byte i+k, or -1 when that byte is missing or is not of
  // the form 10xxxxxx.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 could only encode overlong ASCII, so two-byte leads start at C2. For example, C3 A9
  // gives (0x03 << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1);
    if (c1 < 0) return {kReplacementChar, 1};
    // Overlong (E0 80..9F) and surrogates (ED A0..BF) are invalid.
    if ((b0 == 0xE0 && c1 < 0x20) || (b0 == 0xED && c1 >= 0x20)) return {kReplacementChar, 1};
    int c2 = cont(2);
    if (c2 < 0) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
  }
  // F0 followed by 80..8F would be overlong, and F4 followed by 90 or higher would exceed
  // U+10FFFF. Leads F5..FF fall through to the final invalid case.
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1);
    if (c1 < 0) return {kReplacementChar, 1};
    if ((b0 == 0xF0 && c1 < 0x10) || (b0 == 0xF4 && c1 >= 0x10)) return {kReplacementChar, 1};
    int c2 = cont(2);
    if (c2 < 0) return {kReplacementChar, 1};
    int c3 = cont(3);
    if (c3 < 0) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
  }
  // Stray continuation bytes (80..BF) and the leads C0, C1 and F5..FF end here.
  return {kReplacementChar, 1};
}

// Backs up over at most three continuation bytes to a lead byte, then decodes forward. The result
// is accepted only if it ends exactly at end; otherwise the last byte alone counts as invalid. For
// "é" (C3 A9) with end 2, start backs up to 0 and the decoded width 2 reaches end.
Rune DecodeLastRune(std::string_view s, size_t end) {
  if (end == 0) return {kReplacementChar, 0};
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  // Cutting s at end keeps a sequence from borrowing bytes past end.
  Rune r = DecodeRune(s.substr(0, end), start);
  if (start + r.width != end) return {kReplacementChar, 1};
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they are written as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// ASCII bytes are counted without decoding. Each invalid byte counts as one rune, since DecodeRune
// gives it width 1.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s, i).width;
    }
    ++n;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // Only a width-1 U+FFFD marks an invalid byte; a real U+FFFD encoded in three bytes passes.
    if (r.r == kReplacementChar && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

// Valid input is returned as an unchanged copy. Otherwise each invalid byte becomes its own
// U+FFFD, so "a\xff\xfe" becomes "a" followed by two replacement characters.
std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.r == kReplacementChar && r.width == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

// Each invalid byte becomes one U+FFFD.
std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    out += r.r;
    i += r.width;
  }
  return out;
}

// ---- white space and case ----

bool IsSpace(char32_t r) {
  // Recognises the control-range spaces, U+0085, U+00A0 and the listed higher code points, plus
  // U+2000..U+200A in the default case.
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Returns a view into s, so the result must not outlive the storage behind s. An invalid byte
// stops the trim on either side.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!IsSpace(r.r) || (r.r == kReplacementChar && r.width == 1)) break;
    start += r.width;
  }
  size_t end = s.size();
  while (end > start) {
    Rune r = DecodeLastRune(s, end);
    if (!IsSpace(r.r) || (r.r == kReplacementChar && r.width == 1)) break;
    end -= r.width;
  }
  return s.substr(start, end - start);
}

// Only A-Z are mapped; every other byte, including each byte of a multi-byte sequence, passes
// through unchanged.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Folds only ASCII letters, so "É" and "é" differ. Lengths must match before any byte is compared.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Maps only the ranges listed below; every other code point maps to itself.
char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Latin-1 Supplement (not the multiplication sign).
  if ((r >= 0xC0 && r <= 0xDE) && r != 0xD7) return r + 32;
  // Latin Extended-A: pairs, with the exceptions of U+0130 and U+0178.
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  // In these ranges upper-case letters sit at even code points and their lower-case partners at
  // the next odd one, e.g. U+0100 to U+0101. Odd code points are returned unchanged.
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) {
    return (r % 2 == 0) ? r + 1 : r;
  }
  // Here the parity is reversed: U+0139 (odd) lowers to U+013A.
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
  // Greek.
  if (r == 0x386) return 0x3AC;
  // Uses separate offsets per block, e.g. U+0388 + 37 = U+03AD and U+038E + 63 = U+03CD.
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  // U+03A2 is skipped by the gap between the two ranges. U+0391 + 32 = U+03B1.
  if ((r >= 0x391 && r <= 0x3A1) || (r >= 0x3A3 && r <= 0x3AB)) return r + 32;
  // Cyrillic.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F)) {
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x4C1 && r <= 0x4CE) return (r % 2 == 1) ? r + 1 : r;
  if (r == 0x4C0) return 0x4CF;
  // Armenian.
  if (r >= 0x531 && r <= 0x556) return r + 48;
  // Latin Extended Additional and Greek Extended pairs.
  if ((r >= 0x1E00 && r <= 0x1E95) || (r >= 0x1EA0 && r <= 0x1EFF)) return (r % 2 == 0) ? r + 1 : r;
  if (r == 0x1E9E) return 0xDF;
  // Letterlike symbols: Ohm, Kelvin, Angstrom.
  if (r == 0x2126) return 0x3C9;
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  // Roman numerals, circled letters, full-width Latin.
  if (r >= 0x2160 && r <= 0x216F) return r + 16;
  if (r >= 0x24B6 && r <= 0x24CF) return r + 26;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

// Covers fewer ranges than ToLowerRune, so the two are not inverses everywhere. For example,
// ToLowerRune(U+0386) is U+03AC, but U+03AC maps to itself here.
char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if ((r >= 0xE0 && r <= 0xFE) && r != 0xF7) return r - 32;
  // The upper case of U+00FF lies outside Latin-1, at U+0178.
  if (r == 0xFF) return 0x178;
  if ((r >= 0x101 && r <= 0x12F) || (r >= 0x133 && r <= 0x137) || (r >= 0x14B && r <= 0x177)) {
    return (r % 2 == 1) ? r - 1 : r;
  }
  if ((r >= 0x13A && r <= 0x148) || (r >= 0x17A && r <= 0x17E)) return (r % 2 == 0) ? r - 1 : r;
  if ((r >= 0x3B1 && r <= 0x3C1) || (r >= 0x3C3 && r <= 0x3CB)) return r - 32;
  if (r >= 0x430 && r <= 0x44F) return r - 32;
  if (r >= 0x450 && r <= 0x45F) return r - 80;
  if (r >= 0x561 && r <= 0x586) return r - 48;
  if (r >= 0xFF41 && r <= 0xFF5A) return r - 32;
  return r;
}

// Works rune by rune, so each invalid byte becomes a three-byte U+FFFD and the output length can
// differ from the input's.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.r == kReplacementChar && r.width == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      AppendRune(out, ToLowerRune(r.r));
    }
    i += r.width;
  }
  return out;
}

// ---- splitting and joining ----

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  // An empty separator splits s into single runes, with each invalid byte as a piece of its own,
  // and an empty s then gives no pieces. Otherwise there is always one more piece than there are
  // matches, so Split("", ",") is {""} and Split("a,", ",") is {"a", ""}.
  std::vector<std::string> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      Rune r = DecodeRune(s, i);
      out.emplace_back(s.substr(i, r.width));
      i += r.width;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Matches do not overlap, and the search resumes after each one, so ReplaceAll("aaa", "aa", "b")
// is "ba". An empty from returns s unchanged.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// ---- numbers ----

Result<int64_t> ParseInt(std::string_view s) {
  auto fail = [&](const char* why) {
    return Error("strconv.ParseInt: parsing " + Quote(s) + ": " + why);
  };
  if (s.empty()) return fail("invalid syntax");
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return fail("invalid syntax");
  // As Go does: digits accumulate as an unsigned 64-bit value, whose overflow
  // ends the parse at once (later characters unseen); the signed range is
  // checked after the whole text has parsed.
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    const auto d = static_cast<uint64_t>(c - '0');
    // Stops before v * 10 + d could exceed 2^64 - 1. With v = 1844674407370955161, digit 5 still
    // fits, giving exactly 2^64 - 1, but digit 6 is out of range.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return fail("value out of range");
    v = v * 10 + d;
  }
  // The limit is 2^63. A positive value must stay below it, but a negative one may equal it:
  // "-9223372036854775808" parses, while "9223372036854775808" does not.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && v >= cutoff) return fail("value out of range");
  if (neg && v > cutoff) return fail("value out of range");
  // Negating 2^63 as a signed value would overflow, so that case returns INT64_MIN directly.
  if (neg) return v == cutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

namespace {

// For validated decimal text with a nonzero digit: the power of ten of its
// leading significant digit, plus one (1.5 is 1, 0.05 is -1), clamped far
// beyond any double's range so a huge exponent cannot overflow.
int64_t DecimalMagnitude(std::string_view body) {
  // kCap = 2^40 bounds both the digit count and the exponent, so their sum stays far inside int64.
  constexpr int64_t kCap = int64_t{1} << 40;
  int64_t pos = 0;  // point position relative to the first significant digit
  bool seen = false, after_point = false;
  size_t i = 0;
  for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
    char c = body[i];
    if (c == '.') {
      after_point = true;
    } else if (!seen && c == '0') {
      // Zeros between the point and the first significant digit lower the magnitude: "0.05"
      // reaches pos -1 before the 5 is seen.
      if (after_point) --pos;
    } else if (!seen) {
      seen = true;
      // The first significant digit before the point sets pos to 1, and each later digit before
      // the point adds one, so 1.5 gives 1 and 120 gives 3. Digits after the point change nothing
      // once a significant digit has been seen.
      if (!after_point) pos = 1;
    } else if (!after_point) {
      if (pos < kCap) ++pos;
    }
  }
  int64_t exp = 0;
  bool exp_neg = false;
  if (i < body.size()) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_neg = body[i++] == '-';
    for (; i < body.size(); ++i) {
      // Once exp reaches the cap, further exponent digits are read but no longer added.
      if (exp < kCap) exp = exp * 10 + (body[i] - '0');
    }
  }
  if (pos < -kCap) pos = -kCap;
  // E.g. "0.5e-400": pos 0 plus exponent -400 gives -400. That is below zero, so ParseFloat turns
  // its range error into a signed zero.
  return pos + (exp_neg ? -exp : exp);
}

}  // namespace

Result<double> ParseFloat(std::string_view s) {
  auto fail = [&](const char* why) {
    return Error("strconv.ParseFloat: parsing " + Quote(s) + ": " + why);
  };
  if (s.empty()) return fail("invalid syntax");
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // lower is used only to recognise inf, infinity, nan, the 0x prefix and the p exponent; the
  // number itself is read from body.
  std::string lower = ToLowerASCII(body);
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Go takes a sign before "inf" but not before "nan".
  if (lower == "nan" && body.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();
  // A bare sign is invalid.
  if (body.empty()) return fail("invalid syntax");
  bool hex = lower.size() > 2 && lower[0] == '0' && lower[1] == 'x';
  // Validate the decimal syntax ourselves: digits, at most one point, an
  // optional exponent with digits; strtod would accept more than Go does.
  if (!hex) {
    size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    // At least one digit is needed before or after the point: ".5" and "5." pass this check, while
    // "." and "e5" do not.
    if (digits == 0) return fail("invalid syntax");
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exp_start = i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
      if (i == exp_start) return fail("invalid syntax");
    }
    if (i != body.size()) return fail("invalid syntax");
    double v = 0;
    // from_chars is given the body without its sign, and the sign is applied afterwards, so "-0"
    // yields -0.0.
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves v unchanged on range errors: tell overflow from
      // underflow by the value's magnitude, not by the exponent's sign alone
      // ("0.000…1" and "1000…e-10" both need the digits counted).
      if (DecimalMagnitude(body) < 0) return neg ? -0.0 : 0.0;
      // A magnitude of zero or above means the value was too large.
      return fail("value out of range");
    }
    if (ec != std::errc() || ptr != body.data() + body.size()) return fail("invalid syntax");
    return neg ? -v : v;
  }
  // Hex floats need a "p" exponent in Go.
  if (lower.find('p') == std::string::npos) return fail("invalid syntax");
  // strtod needs a NUL-terminated copy; it receives the unsigned body and the sign is applied
  // afterwards.
  std::string tmp(body);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(tmp.c_str(), &end);
  if (end != tmp.c_str() + tmp.size()) return fail("invalid syntax");
  // Only an overflow to infinity is refused. An underflow ERANGE keeps strtod's tiny or zero
  // result.
  if (errno == ERANGE && std::isinf(v)) return fail("value out of range");
  return neg ? -v : v;
}

namespace {

// Shortest round-trip digits and the decimal exponent: value = 0.DIGITS x 10^dp.
// Kept in a fixed buffer: the JSON encoder formats every float through here.
struct Decimal {
  bool neg = false;
  char digits[24];  // no leading or trailing zeros; "0" for zero
  int nd = 0;       // number of digits
  int dp = 0;       // position of the decimal point relative to digits
  bool zero() const { return nd == 1 && digits[0] == '0'; }
};

Decimal ShortestDecimal(double d) {
  Decimal out;
  // The sign comes from signbit, so -0.0 keeps its minus sign and formats as "-0".
  out.neg = std::signbit(d);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  // d[.ddd]e[+-]XX
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') out.digits[out.nd++] = *p;
    ++p;
  }
  int exp = 0;
  bool exp_neg = false;
  if (p < end) ++p;  // 'e'
  if (p < end && (*p == '+' || *p == '-')) exp_neg = *p++ == '-';
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (exp_neg) exp = -exp;
  while (out.nd > 1 && out.digits[out.nd - 1] == '0') --out.nd;
  // Zero gets dp 1, so the formatters treat it as the single digit 0.
  out.dp = out.zero() ? 1 : exp + 1;
  return out;
}

}  // namespace

// Writes without a terminator into buf and returns the length. The result never uses an exponent,
// and FormatFloatPositional sizes buf with kMaxFloatPositional.
size_t FormatFloatPositionalTo(double d, char* buf) {
  char* o = buf;
  auto put = [&o](std::string_view s) {
    std::memcpy(o, s.data(), s.size());
    o += s.size();
  };
  if (std::isnan(d)) {
    put("NaN");
    return 3;
  }
  if (std::isinf(d)) {
    put(d > 0 ? "+Inf" : "-Inf");
    return 4;
  }
  const Decimal dec = ShortestDecimal(d);
  if (dec.neg) *o++ = '-';
  if (dec.zero()) {
    *o++ = '0';
  } else if (dec.dp <= 0) {
    // When dp <= 0, -dp zeros follow the point: digits 5 with dp -1 give 0.05.
    put("0.");
    std::memset(o, '0', static_cast<size_t>(-dec.dp));
    o += -dec.dp;
    put(std::string_view(dec.digits, static_cast<size_t>(dec.nd)));
  } else if (dec.dp >= dec.nd) {
    // When dp >= nd, the value is an integer padded with zeros: digits 15 with dp 4 give 1500.
    put(std::string_view(dec.digits, static_cast<size_t>(dec.nd)));
    std::memset(o, '0', static_cast<size_t>(dec.dp - dec.nd));
    o += dec.dp - dec.nd;
  } else {
    // Otherwise the point falls inside the digits: digits 12345 with dp 4 give 1234.5.
    put(std::string_view(dec.digits, static_cast<size_t>(dec.dp)));
    *o++ = '.';
    put(std::string_view(dec.digits + dec.dp, static_cast<size_t>(dec.nd - dec.dp)));
  }
  return static_cast<size_t>(o - buf);
}

std::string FormatFloatPositional(double d) {
  char buf[kMaxFloatPositional];
  return std::string(buf, FormatFloatPositionalTo(d, buf));
}

// Go's strconv.FormatFloat(d, 'g', -1, 64), which is what %v prints: with
// the shortest digits Go decides on precision 6, so the exponent form
// ("1e+06", "1.5e-07", at least two exponent digits) is used when the
// decimal exponent is below -4 or at least 6.
std::string FormatFloatV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  const Decimal dec = ShortestDecimal(d);
  // exp is the power of ten of the leading digit. 1e6 has dp 7, so exp is 6 and it prints as
  // 1e+06, while 123456 (exp 5) stays positional.
  const int exp = dec.zero() ? 0 : dec.dp - 1;
  if (exp < -4 || exp >= 6) {
    std::string out;
    if (dec.neg) out += '-';
    out += dec.digits[0];
    if (dec.nd > 1) {
      out += '.';
      out.append(dec.digits + 1, static_cast<size_t>(dec.nd - 1));
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ax = exp < 0 ? -exp : exp;
    // Pads the exponent to at least two digits, as in 1.5e-07.
    if (ax < 10) out += '0';
    out += std::to_string(ax);
    return out;
  }
  return FormatFloatPositional(d);
}

std::string FormatInt(int64_t i) { return std::to_string(i); }

// ---- escaping ----

namespace {
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

// Besides the unreserved bytes, keeps $ & + : = @ as they are. Everything else is percent-encoded,
// including '/', space and each byte of a UTF-8 sequence separately.
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += ch;
    } else {
      out += '%';
      out += base::UpperHexDigit(c >> 4);
      out += base::UpperHexDigit(c);
    }
  }
  return out;
}

// Only unreserved bytes stay literal, and a space becomes '+', so "a b/c" escapes to "a+b%2Fc".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += base::UpperHexDigit(c >> 4);
      out += base::UpperHexDigit(c);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must be present; with fewer than two bytes left the escape fails, and the
      // error quotes whatever is there.
      int hi = i + 2 < s.size() ? base::HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? base::HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string bad(s.substr(i, 3));
        return Error("invalid URL escape " + Quote(bad));
      }
      // The decoded byte is appended as it is, without any UTF-8 check on the result.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Go's unicode.IsPrint, close enough for the texts the system quotes: letters,
// marks, numbers, punctuation, symbols and the ASCII space are printable;
// control, format, private-use, separator (but the space) and unassigned
// code points of the common ranges are not.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // This check runs before any other, so a bad byte is shown as its own value rather than as
    // U+FFFD.
    if (r.r == kReplacementChar && r.width == 1) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += base::HexDigit(b >> 4);
      out += base::HexDigit(b);
      i += 1;
      continue;
    }
    i += r.width;
    char32_t c = r.r;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (IsPrint(c)) {
      AppendRune(out, c);
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < ' ' || c == 0x7F) {
      out += "\\x";
      out += base::HexDigit(c >> 4);
      out += base::HexDigit(c);
    } else if (c < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += base::HexDigit(c >> shift);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += base::HexDigit(c >> shift);
    }
  }
  out += '"';
  return out;
}

// Works purely on the text, without touching the file system. Empty and "." segments are dropped,
// and ".." removes the previous real segment; leading ".." are kept on relative paths and dropped
// at the root. An empty result becomes ".". For example, "a/./b/../../.." gives ".." and "/../x"
// gives "/x".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." never cancels an earlier ".." that was kept.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// Empty parts are skipped before joining and cleaning. When every part is empty the result is ""
// rather than CleanPath's ".". For example, {"/srv", "", "a/../b"} gives "/srv/b".
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

// Refuses NUL bytes, absolute paths and any path whose cleaned form climbs out with "..", then
// joins the cleaned path under root. For example, "a/../../etc" cleans to "../etc" and is refused,
// while "a/../b" gives root/b.
Result<std::string> JoinConfined(std::string_view root, std::string_view relative) {
  // A NUL would cut the path short in every system call, after the check.
  if (relative.find('\0') != std::string_view::npos) return Error("path holds a NUL byte");
  if (relative.starts_with('/')) return Error("path " + Quote(relative) + " is absolute");
  std::string clean = CleanPath(relative);
  // A clean of "." passes this check and yields the cleaned root itself.
  if (clean == ".." || clean.starts_with("../")) {
    return Error("path " + Quote(relative) + " leaves its folder");
  }
  return JoinPath({root, clean});
}

}  // namespace vekplane::base
