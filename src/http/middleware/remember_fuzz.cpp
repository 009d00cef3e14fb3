// Fuzzes the reading of the remember-me cookie value: the split into id and
// token and the comparison with both stored forms must never crash, and a
// token only ever matches its own hash or its own clear text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/middleware/stack.h"
#include "models/user.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vekplane::http::middleware;
  std::string value(reinterpret_cast<const char*>(data), size);
  std::optional<RememberCookie> c = ParseRememberCookie(value);
  if (!c) return 0;
  const std::string hashed = vekplane::models::hashToken(c->Token);
  if (!RememberTokenMatches(hashed, c->Token)) abort();
  if (!c->Token.empty() && !IsHashedRememberToken(c->Token) && !RememberTokenMatches(c->Token, c->Token))
    abort();
  if (RememberTokenMatches(hashed, c->Token + "x")) abort();
  if (RememberTokenMatches("", c->Token)) abort();
  return 0;
}
