/*
 * Writes one Set-Cookie value from a Cookie and reads name=value pairs out of Cookie header
 * fields, with one set of byte rules for both directions. Cookie::String checks the name with
 * IsTokenByte, drops disallowed bytes from the value and path through Keep, and adds Domain only
 * when it passes the host-name or dotted-IPv4 test. ReadCookies splits each field on ';', trims
 * with TrimASCII, and skips any pair whose name or value breaks those rules instead of repairing
 * it. SetCookie adds a field only when String returned text.
 */
#include "session/cookie.h"

namespace vekplane::session {

namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A'-'Z' onto 'a'-'z', so one range test covers both cases; no byte
  // outside the letters lands in that range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Printable ASCII without the double quote, ';' and backslash; space and ',' pass, which is why
// String quotes values holding them.
bool ValidValueByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\'; }
bool ValidPathByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != ';'; }

template <class Pred>
std::string Keep(std::string_view s, Pred valid) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (valid(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

// textproto.TrimString: ASCII space, tab, CR and LF.
std::string_view TrimASCII(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A host name of letters, digits, "-" and "." (labels of 1 to 63 bytes, no
// "-" after a "." or before the end, at least one letter), optionally with a
// leading ".", at most 255 bytes.
bool IsCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  // The leading dot is skipped before the scan, so ".example.com" is judged as "example.com".
  if (s[0] == '.') s.remove_prefix(1);
  // Starting as '.' makes a leading '-' or a second leading '.' fail exactly like one right after
  // a dot.
  char last = '.';
  bool letter = false;
  int partlen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++partlen;
    } else if (c >= '0' && c <= '9') {
      ++partlen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partlen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partlen > 63 || partlen == 0) return false;
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label gets its length check here, since no '.' follows it.
  if (last == '-' || partlen > 63) return false;
  return letter;
}

// Four decimal octets 0-255 separated by "." (Go's ParseIP accepts no
// leading zeros beyond a lone "0").
bool IsIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t n = 0;
    int v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 4) v = v * 10 + (s[n++] - '0');
    // Rejects no digits, four digits, values over 255 and a leading zero: "01" fails, a lone "0"
    // passes.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
    if (++parts == 4) return s.empty();
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
  }
}

bool ValidDomain(std::string_view d) { return IsCookieDomainName(d) || IsIPv4(d); }

}  // namespace

std::string Cookie::String() const {
  // An invalid name yields empty text, which SetCookie treats as nothing to send.
  if (!ValidName(Name)) return "";
  std::string b = Name;
  b += '=';
  std::string v = Keep(Value, ValidValueByte);
  if (v.find_first_of(" ,") != std::string::npos) {
    b += '"' + v + '"';
  } else {
    b += v;
  }
  if (!Path.empty()) b += "; Path=" + Keep(Path, ValidPathByte);
  if (!Domain.empty() && ValidDomain(Domain)) {
    b += "; Domain=";
    b += Domain[0] == '.' ? Domain.substr(1) : Domain;
  }
  // RFC 6265 section 5.1.1: years before 1601 are not dates a browser reads.
  if (Expires && Expires->ToCivil().year >= 1601) b += "; Expires=" + base::FormatHTTPDate(*Expires);
  if (HttpOnly) b += "; HttpOnly";
  if (Secure) b += "; Secure";
  switch (SameSite) {
    case session::SameSite::kDefault:
      break;
    case session::SameSite::kNone:
      b += "; SameSite=None";
      break;
    case session::SameSite::kLax:
      b += "; SameSite=Lax";
      break;
    case session::SameSite::kStrict:
      b += "; SameSite=Strict";
      break;
  }
  return b;
}

std::vector<Cookie> ReadCookies(const base::Header& h, std::string_view filter) {
  std::vector<Cookie> out;
  for (const std::string& field : h.Values("Cookie")) {
    std::string_view line = TrimASCII(field);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimASCII(line.substr(0, semi));
      // The rest of the line is taken before the empty check, so runs like ";;" are skipped
      // without looping on the same part.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = TrimASCII(part.substr(0, eq));
      // A pair without '=' keeps its whole text as the name and gets an empty value; the value is
      // not trimmed, so "a= b" gives " b".
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!ValidName(name)) continue;
      if (!filter.empty() && filter != name) continue;
      // Only a matching outer pair is removed; a lone '"' stays and then fails ValidValueByte, so
      // the pair is skipped.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool ok = true;
      for (char c : value) {
        if (!ValidValueByte(static_cast<unsigned char>(c))) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      Cookie c;
      c.Name = std::string(name);
      c.Value = std::string(value);
      out.push_back(std::move(c));
    }
  }
  return out;
}

void SetCookie(base::Header& h, const Cookie& c) {
  std::string v = c.String();
  if (!v.empty()) h.Add("Set-Cookie", v);
}

}  // namespace vekplane::session
