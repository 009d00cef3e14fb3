// Any bytes as the hook's query and credential fields: Credential never
// fails, and it is empty only when the password and token fields are.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules/streamauth/mediamtx_auth_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vekplane::modules::streamauth::MediaMtxAuthData;
  std::string in(reinterpret_cast<const char*>(data), size);
  // The first two bytes split the input into password, token and query.
  size_t a = size > 0 ? data[0] % (size + 1) : 0;
  size_t b = size > 1 ? data[1] % (size + 1) : 0;
  if (a > b) std::swap(a, b);
  MediaMtxAuthData d{.Password = in.substr(0, a), .Token = in.substr(a, b - a), .Query = in.substr(b)};
  std::string c = d.Credential();
  // A non-empty field is the fallback, so the answer can only be empty
  // when both fields are.
  if (c.empty() && !(d.Password.empty() && d.Token.empty())) std::abort();
  (void)d.IsLoopback();
  return 0;
}
