/*
 * Parses a viewer's original URI into GatewayAuthData and builds its session key. The URI is split
 * at its first '?', and if it parses as a URL with a scheme, the parsed path and raw query replace
 * that split. The path is cut into non-empty segments and checked for count, kind, leaf and file.
 * The query's pairs are then kept or dropped as a whole.
 */
#include "modules/streamauth/gateway_auth_data.h"

#include <re2/re2.h>

#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "base/values.h"

namespace vekplane::modules::streamauth {
namespace {

// The session key hashes at most this many bytes of the agent, so agents that differ only past
// this point share a session.
constexpr size_t kUserAgentBytes = 120;

const RE2& leafPattern() {
  static const RE2 re("^[a-z0-9][a-z0-9_-]*$");
  return re;
}

const RE2& filePattern() {
  static const RE2 re("^[A-Za-z0-9_.-]+$");
  return re;
}

// Empty segments are skipped, so "//live//x/" gives ["live", "x"]. The <= bound lets the text
// after the last slash become the final segment.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::string GatewayAuthData::SessionKey() const {
  std::string text = IP;
  text += '|';
  text.append(UserAgent, 0, std::min(UserAgent.size(), kUserAgentBytes));
  return base::Sha1Hex(text);
}

std::optional<GatewayAuthData> GatewayAuthDataFromOriginalURI(std::string_view uri, std::string_view ip,
                                                              std::string_view userAgent) {
  std::string path;
  std::string rawQuery;
  size_t q = uri.find('?');
  path = std::string(uri.substr(0, q));
  if (q != std::string_view::npos) rawQuery = std::string(uri.substr(q + 1));
  // A relative URI has no scheme, so it keeps the raw split with its escapes intact.
  if (std::optional<base::URL> u = base::ParseURL(uri); u && !u->Scheme.empty()) {
    path = u->Path;
    rawQuery = u->RawQuery;
  }

  std::vector<std::string_view> segs = segments(path);
  // Three segments have no token. Four put the token at segs[1] and move the leaf and file one
  // place along.
  if (segs.size() != 3 && segs.size() != 4) return std::nullopt;
  if (segs[0] != "live" && segs[0] != "dvr") return std::nullopt;

  GatewayAuthData d;
  d.Kind = std::string(segs[0]);
  size_t next = 1;
  if (segs.size() == 4) {
    Result<std::string> token = base::Unescape(segs[1], false);
    // A token that fails to unescape is kept as written, so "ab%zz" stays "ab%zz".
    d.Token = token.ok() ? *token : std::string(segs[1]);
    next = 2;
  }
  d.Leaf = std::string(segs[next]);
  d.File = std::string(segs[next + 1]);
  if (!RE2::FullMatch(d.Leaf, leafPattern()) || !RE2::FullMatch(d.File, filePattern())) {
    return std::nullopt;
  }

  // The parser keeps the well-formed pairs beside its error; a query that
  // is not well formed as a whole is not trusted in part.
  base::Values values;
  if (!base::ParseQuery(rawQuery, &values)) {
    for (const auto& [key, list] : values) {
      // Keys holding '[' are skipped, and the last value wins, so "start=1&start=2" keeps "2".
      if (key.find('[') != std::string::npos || list.empty()) continue;
      d.Query[key] = list.back();
    }
  }
  d.IP = std::string(ip);
  d.UserAgent = std::string(userAgent);
  return d;
}

// The tests show QueryEscape writing a space as '+' and a literal plus as %2B. That makes every
// '+' in its output a space, which becomes %20 here.
std::string rfc3986(std::string_view s) {
  std::string escaped = base::QueryEscape(s);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vekplane::modules::streamauth
