/*
 * Turns a handler's returned Error into an answer, and keeps a thrown exception from escaping the
 * request. Adapt wraps a web::Handler: it builds a Ctx, runs the handler under Recover, and passes
 * any returned error to RenderError. RenderError picks the answer from the error's kind
 * (validation, redirect, HTTP error, unauthenticated, anything else) and from whether the client
 * expects JSON. Only that last kind writes a line to standard error, and its path goes through
 * LoggedPath first. ErrorPage builds the HTML body that renderHTMLError sends to browsers.
 */
#include "web/errors.h"

#include <unistd.h>

#include <exception>

#include "base/text.h"
#include "httpx/errors.h"
#include "httpx/json_writer.h"
#include "support/logline.h"
#include "view/format.h"

namespace vekplane::web {

namespace {

// The result of write is dropped, so a failed or short log write is not retried and does not
// change the answer.
void WriteStderr(const std::string& line) {
  // One write per line, so that lines of concurrent requests never mix.
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

// The non-empty segments of a path, in order.
std::vector<std::string> Segments(std::string_view path) {
  // Empty pieces from leading, trailing or doubled slashes are dropped, so seg[0] is the first
  // real segment: "/vod/abc/x.m3u" gives vod, abc, x.m3u.
  std::vector<std::string> out;
  for (std::string& s : base::Split(path, "/"))
    if (!s.empty()) out.push_back(std::move(s));
  return out;
}

// The string must be strictly longer than the suffix, so a bare ".m3u" segment with nothing before
// it does not count.
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string LoggedPath(std::string_view path) {
  size_t q = path.find('?');
  if (q != std::string_view::npos) path = path.substr(0, q);
  std::vector<std::string> seg = Segments(path);
  // A path that is empty or only slashes comes back as given, after its query is cut.
  if (seg.empty()) return std::string(path);
  const std::string& head = seg[0];
  bool changed = false;
  auto redact = [&](std::string& s, std::string_view suffix) {
    s = "***" + std::string(suffix);
    changed = true;
  };
  if ((head == "live" || head == "dvr") && seg.size() >= 4) {
    redact(seg[1], "");
  } else if (head == "vod" && seg.size() >= 3) {
    redact(seg[1], "");
  } else if (head == "playlist" && seg.size() == 2 && HasSuffix(seg[1], ".m3u")) {
    redact(seg[1], ".m3u");
  } else if (head == "xmltv" && seg.size() == 2 && HasSuffix(seg[1], ".xml")) {
    redact(seg[1], ".xml");
  } else if (head == "support" && seg.size() >= 2) {
    redact(seg[1], "");
  }
  // A path with nothing redacted is returned as given rather than rebuilt, so its doubled slashes
  // stay as they were.
  if (!changed) return std::string(path);
  std::string out;
  for (const std::string& s : seg) out += "/" + s;
  // The rebuild from segments drops a trailing slash, so it is added back.
  if (path.size() > 1 && path.back() == '/') out += "/";
  return out;
}

// Both the title's status text and the shown message go through view::Escape, so markup in a
// message appears as text; ErrorPage(404, "") shows the status text in both the title and the
// paragraph.
std::string ErrorPage(int status, std::string_view message) {
  std::string text = httpx::StatusText(status);
  std::string shown = message.empty() ? text : std::string(message);
  std::string code = std::to_string(status);
  std::string page = "<!DOCTYPE html>\n";
  page += "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + code + " " +
          view::Escape(Value(text)) + "</title></head>\n";
  page +=
      "<body style=\"font-family:sans-serif;background:#0a0c0d;color:#e8eceb;display:flex;"
      "min-height:100vh;align-items:center;justify-content:center\"><div><h1 "
      "style=\"font-size:20px\">" +
      code + "</h1><p>" + view::Escape(Value(shown)) + "</p></div></body></html>\n";
  return page;
}

void renderHTMLError(Ctx& c, int status, std::string_view message) {
  c.W.Header().Set("Content-Type", "text/html; charset=UTF-8");
  c.W.WriteHeader(status);
  (void)c.W.Write(ErrorPage(status, message));
}

// The kinds are tried in a fixed order and the first that applies wins; only an error of none of
// these kinds is logged.
void RenderError(Ctx& c, const Error& err) {
  const bool json = ExpectsJSON(c.R);
  State& s = c.State();

  // A JSON client gets 422 with the message and the field errors. A browser gets the errors, their
  // key order and the submitted input flashed into the session, then a redirect back.
  if (const httpx::ValidationError* v = err.As<httpx::ValidationError>()) {
    if (json) {
      httpx::JSON(c.W, 422, Obj({"message", v->Message(), "errors", v->Errors}));
      return;
    }
    // Without a session nothing is flashed, but the redirect back still happens.
    if (s.Session) {
      List order;
      for (const std::string& k : v->Errors.Keys()) order.emplace_back(k);
      s.Session->Flash("errors", v->Errors.ToMap());
      s.Session->Flash("errors_order", std::move(order));
      // The old input refills the form; the password fields and _token are removed before it is
      // flashed.
      Map old = c.Input().Data;
      old.erase("password");
      old.erase("password_confirmation");
      old.erase("_token");
      s.Session->Flash("_old_input", std::move(old));
    }
    c.Redirect(c.Back());
    return;
  }
  if (const httpx::Redirect* r = err.As<httpx::Redirect>()) {
    c.Redirect(r->To);
    return;
  }
  if (const httpx::HTTPError* h = err.As<httpx::HTTPError>()) {
    // The error's own headers are set first, so they go out on both the JSON and the HTML answer.
    for (const auto& [k, val] : h->Headers) c.W.Header().Set(k, val);
    if (json) {
      httpx::writeJSON(c.W, h->Status, Obj({"message", h->Message}), httpx::ErrorEscaping);
    } else {
      renderHTMLError(c, h->Status, h->Message);
    }
    return;
  }
  // A browser is sent to the login route, after the full URL it asked for (root plus request URI)
  // is stored as url.intended.
  if (httpx::IsUnauthenticated(err)) {
    if (json) {
      httpx::JSON(c.W, 401, Obj({"message", "Unauthenticated."}));
      return;
    }
    if (s.Session) s.Session->Put("url.intended", c.Root() + c.R.RequestURI);
    c.RedirectToRoute("web.login");
    return;
  }
  WriteStderr("[error] " + c.R.Method + " " + LoggedPath(c.R.Path) + ": " + err.Message() + "\n");
  if (json) {
    httpx::writeJSON(c.W, 500, Obj({"message", "Server Error"}), httpx::ErrorEscaping);
  } else {
    renderHTMLError(c, 500, "Server Error");
  }
}

namespace {

// Runs `f`; what it throws is logged as a panic and returned as its text.
template <class F>
std::optional<std::string> Recover(F&& f) {
  try {
    f();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

}  // namespace

httpd::Handler Adapt(Handler h) {
  // Each request gets its own Ctx over the server's writer and request; h is moved into the lambda
  // once and called for each request.
  return [h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) {
    Ctx c(w, r);
    std::optional<std::string> panic = Recover([&] {
      // A null Error tests false, so a handler that has already answered leaves the response as it
      // is.
      if (Error err = h(c)) RenderError(c, err);
    });
    if (!panic) return;
    // The panic's text is then rendered as a plain Error, which matches none of the special kinds
    // and so becomes a server error.
    support::LogLine("panic: " + *panic);
    // Rendering the panic's error may throw too; then the request is left
    // as it stands rather than the server's thread.
    std::optional<std::string> again = Recover([&] { RenderError(c, Error(*panic)); });
    if (again) support::LogLine("panic: " + *again);
  };
}

}  // namespace vekplane::web
