/*
 * Returns the client's secret from the hook data, trying query parameters before the password and
 * token fields, and treats the address as loopback only on an exact text match.
 */
#include "modules/streamauth/mediamtx_auth_data.h"

#include "base/values.h"

namespace vekplane::modules::streamauth {

std::string MediaMtxAuthData::Credential() const {
  base::Values values;
  if (!base::ParseQuery(Query, &values)) {
    for (const char* key : {"key", "token", "pass", "password"}) {
      std::string v = values.Get(key);
      if (!v.empty()) return v;
    }
  }
  return Password.empty() ? Token : Password;
}

bool MediaMtxAuthData::IsLoopback() const { return IP == "127.0.0.1" || IP == "::1" || IP == "localhost"; }

}  // namespace vekplane::modules::streamauth
