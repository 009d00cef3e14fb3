// Fuzzes the Range and conditional headers: parsing never crashes, every
// accepted range lies inside the entity, and the preconditions give one of
// their three answers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "httpd/request.h"
#include "web/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vekplane;
  std::string in(reinterpret_cast<const char*>(data), size);
  // The first byte picks the entity size; the rest is split into headers at NUL.
  int64_t entity = in.empty() ? 0 : static_cast<unsigned char>(in[0]) * 37;
  std::string rest = in.empty() ? "" : in.substr(1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '\0') {
      parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<web::ByteRange> ranges;
  web::RangeError err = web::ParseRange(parts[0], entity, &ranges);
  if (err != web::RangeError::kNone && !ranges.empty()) abort();
  for (const web::ByteRange& r : ranges) {
    if (r.start < 0 || r.length <= 0 || r.start + r.length > entity) abort();
  }
  (void)web::ParseHTTPDate(parts[0]);

  httpd::Request r = httpd::NewRequest(parts.size() > 5 && !parts[5].empty() ? "HEAD" : "GET", "/f");
  static const char* kNames[] = {"Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Range",
                                 "If-Unmodified-Since"};
  for (size_t i = 0; i < parts.size() && i < 6; ++i) r.Header.Set(kNames[i], parts[i]);
  std::string range;
  int status = web::CheckPreconditions(r, "\"abc\"", Time::FromUnix(784111777, 0), &range);
  if (status != 0 && status != 304 && status != 412) abort();
  if (!range.empty() && range != parts[0]) abort();
  return 0;
}
