/*
 * Turns a request head parsed by Beast into a Request, or into a status that refuses it before any
 * handler runs. RequestLineFits checks the raw bytes before the parser sees them. RequestParser
 * caps field sizes during parsing, and HeadErrorStatus maps a failed parse to a status.
 * ReadRequestHead copies the version, method, target and fields, then resolves Host and the target
 * form, checks transfer codings and sets ContentLength. Its RequestHead result also reports
 * whether to close afterwards or send "100 Continue". IsMultipartForm classifies a Content-Type.
 */
#include "httpd/head_reader.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <string>

#include "base/text.h"
#include "httpd/server.h"

namespace vekplane::httpd::internal {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

namespace {

// Beast keeps a field's name and value lengths in 16 bits and throws past
// them; longer fields are refused before they reach it.
constexpr size_t kMaxFieldBytes = 65535 - 2;

// The detail is kept as a view, so it must outlive the RequestHead; every caller here passes a
// string literal.
RequestHead Reject(int status, std::string_view detail = {}) {
  RequestHead h;
  h.reject = status;
  h.reject_detail = detail;
  return h;
}

}  // namespace

void RequestParser::on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                                  error_code& ec) {
  // The header_limit error makes HeadErrorStatus answer 431.
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = http::error::header_limit;
    return;
  }
  get().insert(name, name_string, value);
}

std::optional<bool> RequestLineFits(std::string_view b) {
  // The window leaves room for a line of kMaxRequestLine bytes plus CRLF, whose LF then sits at
  // index kMaxRequestLine + 1.
  size_t eol = b.substr(0, kMaxRequestLine + 2).find('\n');
  if (eol == std::string_view::npos) {
    // With no LF yet, kMaxRequestLine + 1 bytes could still be a full line plus its CR, so only
    // more than that is certainly too long.
    if (b.size() > kMaxRequestLine + 1) return false;
    return std::nullopt;
  }
  // A CR before the LF is not counted, and a bare LF is accepted.
  size_t len = eol > 0 && b[eol - 1] == '\r' ? eol - 1 : eol;
  return len <= kMaxRequestLine;
}

int HeadErrorStatus(const error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  // Every Beast HTTP error shares one category, and bad_target only serves to obtain it. A client
  // closing before or during the head, or any socket error, yields 0.
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return 400;
  }
  return 0;
}

RequestHead ReadRequestHead(const RequestParser& parser, Request& req) {
  RequestHead head;
  const auto& msg = parser.get();
  unsigned version = msg.version();
  // Beast stores the version as major * 10 + minor, so 11 gives ProtoMinor 1.
  if (version != 10 && version != 11) return Reject(505);
  req.ProtoMajor = 1;
  req.ProtoMinor = static_cast<int>(version % 10);
  req.Proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.Method = std::string(msg.method_string());
  req.RequestURI = std::string(msg.target());

  int hosts = 0;
  for (const auto& field : msg) {
    std::string_view name(field.name_string().data(), field.name_string().size());
    std::string_view value(field.value().data(), field.value().size());
    // Host is taken out of Header into req.Host; any repeat is refused below.
    if (base::EqualFoldASCII(name, "Host")) {
      ++hosts;
      req.Host = std::string(value);
      continue;
    }
    req.Header.Add(name, value);
  }
  if (hosts > 1) return Reject(400, "too many Host headers");
  // HTTP/1.0 may omit Host.
  if (hosts == 0 && version == 11) return Reject(400, "missing required Host header");

  // The request target: origin form, absolute form, or "*" for OPTIONS.
  std::string_view target = req.RequestURI;
  if (target == "*" && req.Method == "OPTIONS") {
    req.Path = req.RawPath = "*";
  } else {
    bool absolute = false;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.size() > scheme.size() && base::EqualFoldASCII(target.substr(0, scheme.size()), scheme)) {
        target.remove_prefix(scheme.size());
        size_t end = std::min(target.find('/'), target.find('?'));
        req.Host = std::string(target.substr(0, end));
        target = end == std::string_view::npos ? std::string_view() : target.substr(end);
        absolute = true;
        break;
      }
    }
    // An absolute target with nothing after the authority is allowed; it gets RawPath "/" below.
    if (!absolute && (target.empty() || target[0] != '/')) return Reject(400, "invalid request target");
    size_t q = target.find('?');
    req.RawPath = std::string(target.substr(0, q));
    if (req.RawPath.empty()) req.RawPath = "/";  // "http://host" and "http://host?q"
    if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
    Result<std::string> path = base::Unescape(req.RawPath, false);
    // A path whose escapes cannot be decoded is refused.
    if (!path.ok()) return Reject(400, "invalid request target");
    req.Path = std::move(*path);
  }
  // The check runs whenever a Host header was present, even an empty one, or when the absolute
  // form supplied a host; an HTTP/1.0 request without either skips it.
  if ((hosts > 0 || !req.Host.empty()) && !ValidHostHeader(req.Host)) {
    return Reject(400, "malformed Host header");
  }

  // A coding other than a final "chunked" leaves the body's length unknown;
  // guessing it would let a request hide another one inside its body.
  if (msg.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
    return Reject(400, "unsupported transfer encoding");
  }
  if (parser.chunked()) {
    // Only "chunked" is decoded here; a body under another coding would
    // reach the handler still encoded.
    size_t codings = 0;
    // Codings are counted across every Transfer-Encoding field, ignoring empty list items:
    // "chunked," counts 1, "gzip, chunked" counts 2 and is refused with 501.
    for (const auto& field : msg) {
      if (field.name() != http::field::transfer_encoding) continue;
      std::string_view value(field.value().data(), field.value().size());
      for (std::string_view c : base::Split(value, ",")) {
        if (!base::TrimSpace(c).empty()) ++codings;
      }
    }
    if (codings != 1) return Reject(501, "unsupported transfer encoding");
    // An HTTP/1.0 message is not meant to be chunked; what follows it
    // cannot be trusted to be the next request.
    if (version == 10) head.close_after = true;
    // A ContentLength of -1 marks a chunked body of unknown length.
    req.ContentLength = -1;
  } else if (auto len = parser.content_length()) {
    req.ContentLength = static_cast<int64_t>(*len);
  }
  // Continue is only offered to HTTP/1.1 clients whose body is still to be read.
  head.expect_continue = base::EqualFoldASCII(base::TrimSpace(req.Header.Get("Expect")), "100-continue") &&
                         version == 11 && !parser.is_done();
  return head;
}

bool IsMultipartForm(std::string_view content_type) {
  std::string_view t = base::TrimSpace(content_type);
  constexpr std::string_view kType = "multipart/form-data";
  // Case is ignored, so "Multipart/Form-Data; boundary=x" matches, but "multipart/form-dataX"
  // fails the following-character test.
  if (t.size() < kType.size() || !base::EqualFoldASCII(t.substr(0, kType.size()), kType)) return false;
  std::string_view rest = t.substr(kType.size());
  return rest.empty() || rest[0] == ';' || rest[0] == ' ' || rest[0] == '\t';
}

}  // namespace vekplane::httpd::internal
