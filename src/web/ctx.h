#ifndef VEKPLANE_WEB_CTX_H_
#define VEKPLANE_WEB_CTX_H_

// Ctx is what every controller is handed: the response writer, the request,
// and the operations a handler needs (parameters and input, validation,
// JSON, text and file answers, redirects, URLs of named routes, panel pages
// with the data every page and the layout receive). A Handler answers
// success itself and returns an Error for everything else; Adapt (errors.h)
// renders that error.
//
//   web::Handler show = [](web::Ctx& c) -> Error {
//     VEK_TRY(httpx::Validated v, c.Validate(rules));
//     c.Message(200, "Saved");
//     return Error();
//   };
//
// A Ctx belongs to the one task serving its request; not thread-safe.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"
#include "httpx/input.h"
#include "httpx/validated.h"
#include "httpx/validation.h"
#include "web/state.h"

namespace vekplane::web {

// Extra header fields of an answer: name -> value.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One entry of the panel's navigation.
struct NavItem {
  std::string Route;
  std::string Label;
  std::string Match;  // a view::Is pattern
  std::string Short;
};

// The navigation table, seven rows in menu order.
const std::vector<NavItem>& Navigation();

// The Label of the first row whose Match matches `path`; "Overview" when none.
std::string Crumb(std::string_view path);

class Ctx {
 public:
  Ctx(httpd::ResponseWriter& w, httpd::Request& r) : W(w), R(r) {}

  httpd::ResponseWriter& W;
  httpd::Request& R;

  // The request's State (see StateOf).
  web::State& State() const { return StateOf(R); }

  // The request input, parsed on the first call and kept in State.Input so
  // that middleware and handler share one read of the body.
  httpx::Input& Input() const;
  // The matched route's parameter; "" when the route has none of that name.
  std::string Param(std::string_view name) const;
  // Param as a base-10 int64: 0 when not a number, the limit on overflow.
  int64_t ParamInt64(std::string_view name) const;
  // The "page" query parameter; 1 when missing, not a number or below 1.
  int64_t Page() const;
  // Input's data against `rules`, with the state's checker, the uploaded
  // files and the route's parameters.
  Result<httpx::Validated> Validate(const httpx::RuleList& rules) const;

  // {"message": text} with `status`, APIEscaping.
  void Message(int status, std::string_view text) const;
  // `v` as JSON with `status`, APIEscaping.
  void JSON(int status, const Value& v) const;
  // The extra headers (replacing values), then Content-Type, then the status
  // and the body.
  void Text(int status, std::string_view content_type, std::string_view body,
            const Headers& extra = {}) const;
  // The extra headers, then the file at `path` as the static-file server
  // serves it (file.h).
  void File(const std::string& path, const Headers& extra = {}) const;
  // 302 to `target`; a target beginning with "/" is made absolute under the
  // root.
  void Redirect(std::string_view target) const;
  // The URL of a named panel route: `pairs` alternate keys and values (a
  // trailing key without a value is ignored); each key is turned into text.
  std::string RouteURL(std::string_view name, std::initializer_list<Value> pairs = {}) const;
  void RedirectToRoute(std::string_view name, std::initializer_list<Value> pairs = {}) const;
  // The Referer when not empty, else the root followed by "/".
  std::string Back() const;
  // Renders the panel page `page` with the shared page data and `data` over
  // it, and answers it with `status`. A render failure writes nothing and
  // returns "view NAME: cause".
  Error View(int status, std::string_view page, const Map& data = {}) const;
  // The page data View renders `page` with (the shared keys, then `data`).
  Map PageData(const Map& data) const;

  std::string IP() const { return ClientIP(R); }
  // The state's root (computed from the request when the state has none).
  std::string Root() const;
  void NoContent() const;
};

using Handler = std::function<Error(Ctx&)>;

}  // namespace vekplane::web

#endif  // VEKPLANE_WEB_CTX_H_
