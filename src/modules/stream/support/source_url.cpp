#include "modules/stream/support/source_url.h"

#include "base/text.h"

namespace vekplane::modules::stream::support {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The length of the scheme before the first ":" (0 when there is none), or
// -1 for a ":" in first place, which Go refuses as a missing scheme.
int schemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') return i == 0 ? -1 : static_cast<int>(i);
    return 0;
  }
  return 0;
}

// Characters a host may hold unescaped (Go's shouldEscape in host mode).
bool hostChar(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

// Every "%" is followed by two hexadecimal digits; in a host, also only
// escapes of bytes from 0x80 up (or "%25") and only host characters.
bool validEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      if (host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
      i += 2;
    } else if (host && static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) {
      return false;
    }
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    // An IPv6 zone ("%25eth0") may hold any escape.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      return validEscapes(host.substr(0, zone), true) &&
             validEscapes(host.substr(zone, close - zone), false) &&
             validEscapes(host.substr(close), true);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return validEscapes(host, true);
}

bool validAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return validHost(authority);
  const std::string_view userinfo = authority.substr(0, at);
  return validHost(authority.substr(at + 1)) && validUserinfo(userinfo) &&
         validEscapes(userinfo, false);
}

}  // namespace

std::optional<ParsedURL> parseURL(std::string_view raw) {
  const size_t hash = raw.find('#');
  std::string_view rest = raw.substr(0, hash);
  if (hash != std::string_view::npos && !validEscapes(raw.substr(hash + 1), false)) {
    return std::nullopt;
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  const int n = schemeLength(rest);
  if (n < 0) return std::nullopt;
  ParsedURL out;
  out.Scheme = text::ToLowerASCII(rest.substr(0, n));
  if (n > 0) rest.remove_prefix(n + 1);
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest[0] != '/') {
    if (!out.Scheme.empty()) return out;  // opaque
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.starts_with("//") && (!out.Scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (!validAuthority(authority.substr(0, slash))) return std::nullopt;
  }
  Result<std::string> path = text::Unescape(rest, false);
  if (!path.ok()) return std::nullopt;
  out.Path = std::move(*path);
  return out;
}

std::string lowerScheme(std::string_view url) {
  const int n = schemeLength(url);
  if (n <= 0) return std::string(url);
  return text::ToLowerASCII(url.substr(0, n)) + std::string(url.substr(n));
}

}  // namespace vekplane::modules::stream::support
