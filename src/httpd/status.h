#ifndef VEKPLANE_HTTPD_STATUS_H_
#define VEKPLANE_HTTPD_STATUS_H_

// The standard reason phrases of HTTP status codes (Go's http.StatusText).

#include <string_view>

namespace vekplane::httpd {

// "Not Found" for 404; the empty text for a code without a standard phrase.
std::string_view StatusText(int status);

}  // namespace vekplane::httpd

#endif  // VEKPLANE_HTTPD_STATUS_H_
