// Fuzzes the URL-encoded form path of ParseInput (query and body, merging
// of bracketed keys, trimming) and checks that encoding a parsed query and
// parsing it again gives the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/values.h"
#include "httpd/request.h"
#include "httpx/input.h"

using namespace vekplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string query = in.substr(0, nl);
  std::string body = nl == std::string::npos ? std::string() : in.substr(nl + 1);

  httpd::Request r = httpd::NewRequest("POST", "/");
  r.RawQuery = query;
  r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.Body = std::make_unique<httpd::StringBody>(body);
  r.ContentLength = static_cast<int64_t>(body.size());
  httpx::Input input = httpx::ParseInput(r);
  for (const auto& [k, v] : input.Data) {
    (void)httpx::ToString(v);
    (void)httpx::ToInt(v);
    if (const std::string* s = v.if_string(); s != nullptr && s->empty()) std::abort();  // blanks are null
  }

  base::Values parsed;
  (void)base::ParseQuery(query, &parsed);  // arbitrary input: a malformed pair is expected
  base::Values again;
  if (base::ParseQuery(parsed.Encode(), &again)) std::abort();
  if (again.Encode() != parsed.Encode()) std::abort();
  return 0;
}
