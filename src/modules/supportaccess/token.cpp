#include "modules/supportaccess/token.h"

#include <cmath>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/text.h"
#include "base/value.h"
#include "httpx/input.h"
#include "support/truncate.h"

namespace vekplane::modules::supportaccess {

namespace {

// A member as text, loosely: a number as the digits of its integer part
// (12.9 reads "12"), otherwise as httpx::ToString reads it.
std::string looseText(const Value* v) {
  if (v == nullptr) return std::string();
  if (const double* d = v->if_double()) {
    const double whole = std::trunc(*d);
    if (whole == 0 || !std::isfinite(whole)) return "0";
    return base::FormatFloatPositional(whole);
  }
  return httpx::ToString(*v);
}

}  // namespace

std::optional<std::string> DecodeTolerantBase64(std::string_view in) {
  std::string s(in);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  if (std::optional<std::string> out = base::Base64Decode(s)) return out;
  while (!s.empty() && s.back() == '=') s.pop_back();
  // Unpadded: the padding the length calls for, counted without the line
  // breaks the decoder skips. One character over a whole group can never be
  // valid.
  size_t n = 0;
  for (char c : s)
    if (c != '\r' && c != '\n') ++n;
  switch (n % 4) {
    case 0: break;
    case 2: s += "=="; break;
    case 3: s += "="; break;
    default: return std::nullopt;
  }
  return base::Base64Decode(s);
}

std::optional<SupportTokenData> SupportTokenDataFromToken(std::string_view token) {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  SupportTokenData d;
  d.Payload = std::string(token.substr(0, dot));
  d.Signature = std::string(token.substr(dot + 1));

  std::optional<std::string> json = DecodeTolerantBase64(d.Payload);
  if (!json) return std::nullopt;
  Result<Value> parsed = base::ReadJSON(*json);
  if (!parsed.ok()) return std::nullopt;
  const Map* obj = parsed->if_map();
  if (obj == nullptr) return std::nullopt;
  auto member = [obj](std::string_view key) -> const Value* {
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &it->second;
  };

  d.InstallationID = looseText(member("lk"));
  const Value* exp = member("exp");
  d.ExpiresAt = exp == nullptr ? 0 : httpx::ToInt(*exp);
  d.TokenID = support::Truncate(looseText(member("jti")), kMaxTokenIDLength);
  if (d.InstallationID.empty() || d.ExpiresAt == 0 || d.TokenID.empty()) return std::nullopt;

  std::string agent(base::TrimSpace(looseText(member("by"))));
  if (agent.empty()) agent = std::string(kDefaultAgentName);
  d.AgentName = support::Truncate(agent, kMaxAgentNameLength);
  return d;
}

}  // namespace vekplane::modules::supportaccess
