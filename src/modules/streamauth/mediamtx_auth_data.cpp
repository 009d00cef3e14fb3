#include "modules/streamauth/mediamtx_auth_data.h"

#include "httpd/values.h"

namespace vekplane::modules::streamauth {

std::string MediaMtxAuthData::Credential() const {
  httpd::Values values;
  if (!httpd::ParseQuery(Query, &values)) {
    for (const char* key : {"key", "token", "pass", "password"}) {
      std::string v = values.Get(key);
      if (!v.empty()) return v;
    }
  }
  return Password.empty() ? Token : Password;
}

bool MediaMtxAuthData::IsLoopback() const { return IP == "127.0.0.1" || IP == "::1" || IP == "localhost"; }

}  // namespace vekplane::modules::streamauth
