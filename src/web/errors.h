#ifndef VEKPLANE_WEB_ERRORS_H_
#define VEKPLANE_WEB_ERRORS_H_

// RenderError is the one place that decides how a failure looks: to a JSON
// client a status with a JSON body, to a browser a flash-and-redirect for
// form errors, a redirect to the login page, or the small HTML error page.
// Adapt turns a web::Handler into an httpd::Handler that renders the
// handler's error and survives a handler that throws.
//
//   router.Get("/up", web::Adapt([](web::Ctx& c) -> Error { ...; return Error(); }));
//
// Stateless; each call works on its own request. The lines written to
// standard error are whole lines, one write each.

#include <string>
#include <string_view>

#include "base/error.h"
#include "httpd/server.h"
#include "web/ctx.h"

namespace vekplane::web {

// Answers `err` (never null here; a null error is answered 500 too).
void RenderError(Ctx& c, const Error& err);

// The HTML error page with `status` and `message` (the status text when
// the message is empty).
void renderHTMLError(Ctx& c, int status, std::string_view message);

// The bytes of that page.
std::string ErrorPage(int status, std::string_view message);

// The path as it may be logged: without its query, and with the access
// token segment of the viewer routes ("/live/<token>/<leaf>/<file>",
// "/dvr/...", "/playlist/<token>.m3u", "/vod/<token>/<slug>.m3u",
// "/xmltv/<token>.xml") and the support-login token replaced by "***".
std::string LoggedPath(std::string_view path);

// An httpd handler running `h` with a Ctx of its own; a returned error goes
// to RenderError. A C++ exception thrown by the handler or by the rendering
// of its error is caught: "panic: <what>" is logged as a dated line, then
// the exception's text is rendered as a server error.
httpd::Handler Adapt(Handler h);

}  // namespace vekplane::web

#endif  // VEKPLANE_WEB_ERRORS_H_
