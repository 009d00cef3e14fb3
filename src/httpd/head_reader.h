#ifndef VEKPLANE_HTTPD_HEAD_READER_H_
#define VEKPLANE_HTTPD_HEAD_READER_H_

// Request-head reading: the parser of a request's header section (Beast's,
// with its throwing field store guarded), the check of the request line's
// length before the parser sees it, and ReadRequestHead, which turns a
// parsed header section into a Request or into the status refusing it
// before any handler sees it (bad version, Host, target or transfer
// coding). Internal to httpd; the connection calls these on its loop.
// Everything here is a function of its arguments and thread-safe; a
// RequestParser belongs to one connection.

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string_view>

#include "httpd/request.h"

namespace vekplane::httpd::internal {

// The request parser, with Beast's throwing field store guarded: a field
// too long for it fails the parse instead (header_limit: 431).
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
};

// Whether `buffered` (where the parser has taken nothing yet) starts with a
// request line within kMaxRequestLine; none while it may still.
std::optional<bool> RequestLineFits(std::string_view buffered);

// The status answering a header section that failed to parse with `ec`; 0
// when the connection is closed without an answer.
int HeadErrorStatus(const boost::system::error_code& ec);

// What the header section asks of the server beyond the Request.
struct RequestHead {
  int reject = 0;                 // the status refusing the request; 0: taken
  std::string_view reject_detail;  // said in that answer's body
  bool close_after = false;       // what follows cannot be trusted to be the next request
  bool expect_continue = false;   // the client waits for "100 Continue" before its body
};

// Fills `req` (whose addresses and TLS the caller has set) from the header
// section `parser` has read.
RequestHead ReadRequestHead(const RequestParser& parser, Request& req);

// Whether a Content-Type names a multipart form (an upload).
bool IsMultipartForm(std::string_view content_type);

}  // namespace vekplane::httpd::internal

#endif  // VEKPLANE_HTTPD_HEAD_READER_H_
