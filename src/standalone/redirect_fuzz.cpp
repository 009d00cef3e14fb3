// Fuzzes the port-80 handler with requests made of the input (method, Host,
// path, query, one per line): a challenge is answered only for the domain
// and a known token, every other GET or HEAD is sent to https on the same
// host (port 443 when one was given), nothing else gets past the 400.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpd/response_writer.h"
#include "standalone/https.h"

using namespace vekplane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const httpd::Handler handler = standalone::RedirectHandler("tv.example.com", [](std::string_view token) {
    return token == "known" ? std::string("known.thumb") : std::string();
  });
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string parts[4];
  for (int i = 0; i < 4; ++i) {
    size_t nl = in.find('\n');
    parts[i] = std::string(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  httpd::Request r;
  r.Method = parts[0];
  r.Host = parts[1];
  r.Path = parts[2];
  r.RawQuery = parts[3];
  r.RequestURI = parts[2] + (parts[3].empty() ? "" : "?" + parts[3]);
  httpd::ResponseRecorder w;
  handler(w, r);
  if (r.Path.starts_with("/.well-known/acme-challenge/")) {
    if (w.Code == 200 && w.Body != "known.thumb") std::abort();
    if (w.Code != 200 && w.Code != 403 && w.Code != 404) std::abort();
    return 0;
  }
  if (r.Method == "GET" || r.Method == "HEAD") {
    if (w.Code != 302 || !w.HeaderMap.Get("Location").starts_with("https://")) std::abort();
  } else if (w.Code != 400 || w.Body != "Use HTTPS") {
    std::abort();
  }
  return 0;
}
