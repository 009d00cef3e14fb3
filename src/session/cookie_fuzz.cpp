// libFuzzer target for the Cookie header reader: any header text must parse
// without fault, and every cookie read must survive a Set-Cookie round trip
// (String, then ReadCookies of that text gives the same name and value).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  vekplane::base::Header h;
  // A NUL splits the input into several Cookie fields.
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      h.Add("Cookie", std::string_view(text).substr(start, i - start));
      start = i + 1;
    }
  }
  for (const vekplane::session::Cookie& c : vekplane::session::ReadCookies(h, "")) {
    std::string set = c.String();
    if (set.empty()) abort();
    vekplane::base::Header back;
    back.Add("Cookie", set);
    auto again = vekplane::session::ReadCookies(back, c.Name);
    if (again.size() != 1 || again[0].Name != c.Name || again[0].Value != c.Value) abort();
  }
  return 0;
}
