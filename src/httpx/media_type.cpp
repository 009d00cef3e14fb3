#include "httpx/media_type.h"

#include <string>

#include "base/text.h"

namespace vekplane::httpx {

namespace {

bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !IsTSpecial(c);
}

// Removes leading Unicode white space.
std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    base::Rune r = base::DecodeRune(s, i);
    if (!base::IsSpace(r.r)) break;
    i += r.width;
  }
  return s.substr(i);
}

// Splits the leading token off `v`.
std::string_view ConsumeToken(std::string_view v, std::string_view* rest) {
  size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  *rest = v.substr(i);
  return v.substr(0, i);
}

// A token or a quoted string. A backslash before a character that is not a
// tspecial is kept as a literal backslash, as old browsers send unescaped
// Windows paths in file names. An unterminated quote gives nothing.
std::string ConsumeValue(std::string_view v, std::string_view* rest) {
  *rest = v;
  if (v.empty()) return std::string();
  if (v[0] != '"') return std::string(ConsumeToken(v, rest));
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      *rest = v.substr(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::string();
    out += c;
  }
  return std::string();
}

// One "; name=value"; an empty name when none could be read.
bool ConsumeParam(std::string_view v, std::string* name, std::string* value, std::string_view* rest) {
  std::string_view r = TrimLeftSpace(v);
  if (r.empty() || r[0] != ';') return false;
  r = TrimLeftSpace(r.substr(1));
  std::string_view token = ConsumeToken(r, &r);
  if (token.empty()) return false;
  *name = base::ToLowerASCII(token);
  r = TrimLeftSpace(r);
  if (r.empty() || r[0] != '=') return false;
  r = TrimLeftSpace(r.substr(1));
  std::string_view after;
  *value = ConsumeValue(r, &after);
  if (value->empty() && after == r) return false;
  *rest = after;
  return true;
}

Result<std::string> PercentHexUnescape(std::string_view s) {
  // Unlike URL unescaping, "+" stays itself.
  return base::Unescape(s, /*plus_space=*/false);
}

// charset'language'percent-encoded-text, for the UTF-8 and ASCII charsets.
bool Decode2231(std::string_view v, std::string* out) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = base::ToLowerASCII(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  Result<std::string> decoded = PercentHexUnescape(v.substr(q2 + 1));
  if (!decoded.ok()) return false;
  *out = std::move(*decoded);
  return true;
}

Error CheckType(std::string_view s) {
  std::string_view rest;
  std::string_view type = ConsumeToken(s, &rest);
  if (type.empty()) return Error("mime: no media type");
  if (rest.empty()) return Error();
  if (rest[0] != '/') return Error("mime: expected slash after first token");
  std::string_view subtype = ConsumeToken(rest.substr(1), &rest);
  if (subtype.empty()) return Error("mime: expected token after slash");
  if (!rest.empty()) return Error("mime: unexpected content after media subtype");
  return Error();
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  std::string_view base = v.substr(0, v.find(';'));
  mt.Type = std::string(base::TrimSpace(base::ToLower(base)));
  VEK_RETURN_IF_ERROR(CheckType(mt.Type));

  // Names with a "*" (RFC 2231 continuations and encoded values), by the
  // part of the name before it.
  std::map<std::string, std::map<std::string, std::string>> continuation;
  std::string_view rest = v.substr(base.size());
  while (true) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    std::string name, value;
    std::string_view after;
    if (!ConsumeParam(rest, &name, &value, &after)) {
      if (base::TrimSpace(rest) == ";") break;  // a trailing ";" is fine
      return Error("mime: invalid media parameter");
    }
    std::map<std::string, std::string>* pmap = &mt.Params;
    if (size_t star = name.find('*'); star != std::string::npos) {
      pmap = &continuation[name.substr(0, star)];
    }
    auto [it, inserted] = pmap->emplace(name, value);
    // Repeated names are allowed only with the same value.
    if (!inserted && it->second != value) return Error("mime: duplicate parameter name");
    rest = after;
  }

  for (auto& [key, pieces] : continuation) {
    if (auto single = pieces.find(key + "*"); single != pieces.end()) {
      std::string decoded;
      if (Decode2231(single->second, &decoded)) mt.Params[key] = decoded;
      continue;
    }
    std::string joined;
    bool valid = false;
    for (int n = 0;; ++n) {
      std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      if (n == 0) {
        std::string decoded;
        if (Decode2231(it->second, &decoded)) joined += decoded;
      } else {
        joined += PercentHexUnescape(it->second).value_or(std::string());
      }
    }
    if (valid) mt.Params[key] = joined;
  }
  return mt;
}

}  // namespace vekplane::httpx
