#include "httpx/json_writer.h"

#include <string>

namespace vekplane::httpx {

// Every kind of Value has a JSON form, so encoding cannot fail and the
// plain-text 500 answer for an encoding failure has no way to happen here.
void writeJSON(httpd::ResponseWriter& w, int status, const Value& v, Escaping escaping) {
  std::string body = Encode(v, escaping);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // A failed write means the client is gone; nothing is left to tell it.
  (void)w.Write(body);
}

void JSON(httpd::ResponseWriter& w, int status, const Value& v) { writeJSON(w, status, v, APIEscaping); }

}  // namespace vekplane::httpx
