#ifndef VEKPLANE_HTTPX_JSON_WRITER_H_
#define VEKPLANE_HTTPX_JSON_WRITER_H_

// The writers of JSON answers: the value encoded with the system's encoder
// (json.h), sent with the content type "application/json" (replacing any set
// before) and the given status. Stateless; safe from any thread.

#include "base/value.h"
#include "httpd/response_writer.h"
#include "httpx/json.h"

namespace vekplane::httpx {

void writeJSON(httpd::ResponseWriter& w, int status, const Value& v, Escaping escaping);
// writeJSON with APIEscaping.
void JSON(httpd::ResponseWriter& w, int status, const Value& v);

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_JSON_WRITER_H_
