/*
 * Writes HTTP/1.1 responses onto a string buffer, choosing how each body is framed. SetStatus (and
 * SetLength) fix the status and any known body length from the handler's header. AppendHead then
 * decides between Content-Length, chunking or closing the connection, and writes the status line
 * and fields. AppendBody and AppendEnd depend on the chunked_ flag that AppendHead sets, so they
 * must come after it. ErrorAnswer builds a complete closing answer on its own, and DateField
 * caches the Date line per thread for one second.
 */
#include "httpd/framing.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "base/time.h"
#include "clock/clock.h"
#include "httpd/status.h"

namespace vekplane::httpd::internal {

namespace {

bool IsTokenChar(char c) {
  // Letters, digits and the listed symbols are the only token characters, so a space, colon or
  // control byte makes a name invalid.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  // An empty name is invalid as well.
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// The fields whose values the server decides.
bool IsFramingField(std::string_view name) {
  return base::EqualFoldASCII(name, "Content-Length") || base::EqualFoldASCII(name, "Transfer-Encoding") ||
         base::EqualFoldASCII(name, "Connection");
}

}  // namespace

void ResponseFrame::SetStatus(int status, const base::Header& header) {
  // Anything outside 200-999 becomes 500: 99, 150 and 1000 all go out as 500, while 404 is kept.
  status_ = status < 200 || status > 999 ? 500 : status;
  // No Content-Length is recorded for 204 or 304, and AppendHead never chunks them.
  body_allowed_ = status_ != 204 && status_ != 304;
  std::string cl(base::TrimSpace(header.Get("Content-Length")));
  if (body_allowed_ && !cl.empty()) {
    Result<int64_t> n = base::ParseInt(cl);
    // A value with a leading sign such as "+10", or one ParseInt refuses, leaves declared_ at -1,
    // so the body's length stays unknown.
    if (n.ok() && *n >= 0 && cl[0] != '+' && cl[0] != '-') declared_ = *n;
  }
  // This can only turn keep-alive off; a handler can never turn it back on.
  if (base::EqualFoldASCII(base::TrimSpace(header.Get("Connection")), "close")) keep_alive_ = false;
}

void ResponseFrame::AppendHead(const base::Header& header, bool closing, std::string& out) {
  if (closing) keep_alive_ = false;
  // Unknown length with a possible body: HTTP/1.1 clients get chunks, HTTP/1.0 clients get a body
  // that ends at close; a HEAD answer gets neither.
  if (declared_ < 0 && body_allowed_ && !head_request_) {
    if (http10_) {
      keep_alive_ = false;  // the end of the body is the end of the connection
    } else {
      chunked_ = true;
    }
  }
  // The status line says HTTP/1.1 even to an HTTP/1.0 client.
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  out += StatusText(status_);
  out += "\r\n";
  bool has_date = false;
  for (const auto& f : header) {
    // Framing fields are skipped here and written further down from this frame's own state.
    if (!ValidFieldName(f.name) || IsFramingField(f.name)) continue;
    if (base::EqualFoldASCII(f.name, "Date")) has_date = true;
    out += f.name;
    out += ": ";
    // CR, LF and NUL become spaces, so a value such as "a\r\nX: y" stays on one line as "a  X: y".
    for (char c : f.value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
  if (!has_date) out += DateField();
  if (declared_ >= 0) {
    out += "Content-Length: ";
    out += std::to_string(declared_);
    out += "\r\n";
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  // Keep-alive is the HTTP/1.1 default and needs no field, but an HTTP/1.0 client must be told.
  if (!keep_alive_) {
    out += "Connection: close\r\n";
  } else if (http10_) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

void ResponseFrame::AppendBody(std::string_view data, std::string& out) const {
  if (!chunked_) {
    out += data;
    return;
  }
  if (data.empty()) return;  // an empty chunk would end the body
  char size[32];
  // The size is written in lowercase hex: 300 bytes gives "12c\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  out += size;
  out += data;
  out += "\r\n";
}

void ResponseFrame::AppendEnd(std::string& out) const {
  // A zero-size chunk followed by an empty trailer ends a chunked body.
  if (chunked_) out += "0\r\n\r\n";
}

std::string ErrorAnswer(int status, std::string_view detail) {
  std::string line = std::to_string(status) + " " + std::string(StatusText(status));
  std::string body = line;
  // The body repeats the status line's code and text, and the Content-Length below counts those
  // body bytes.
  if (!detail.empty()) body += ": " + std::string(detail);
  return "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string& DateField() {
  // INT64_MIN matches no real second, so each thread formats on its first call; the returned
  // reference stays valid but is rewritten in a later second.
  thread_local int64_t second = INT64_MIN;
  thread_local std::string field;
  Time now = clock::Now();
  if (now.Unix() != second) {
    second = now.Unix();
    field = "Date: " + base::FormatHTTPDate(now) + "\r\n";
  }
  return field;
}

}  // namespace vekplane::httpd::internal
