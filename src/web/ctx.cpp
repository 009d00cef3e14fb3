/*
 * Request helpers for handlers: route parameters, input parsed on demand, validation, response
 * writers, redirects to absolute URLs and page rendering. The request's State caches the parsed
 * input and supplies the root, session, user and view engine. PageData merges shared layout values
 * (config, navigation, session token, csrf, flashed errors and old input) under the page's own
 * data. View renders into a buffer before writing anything.
 */
#include "web/ctx.h"

#include <limits>

#include "base/text.h"
#include "config/config.h"
#include "httpx/json_writer.h"
#include "view/engine.h"
#include "view/routes.h"
#include "web/api_token.h"
#include "web/file.h"

namespace vekplane::web {

// Crumb takes the first item whose Match fits, and the nav renders in this order, so the order
// here matters.
const std::vector<NavItem>& Navigation() {
  static const std::vector<NavItem> kNav = {
      {"web.dashboard", "Overview", "/", "Overview"},
      {"web.channels", "Channels", "channels*", "Channels"},
      {"web.access-tokens", "Users / Lines", "access-tokens", "Lines"},
      {"web.bouquets", "Bouquets", "bouquets", "Bouquets"},
      {"web.transcode-profiles", "Transcode profiles", "transcode-profiles", "Profiles"},
      {"web.admins", "Admins", "admins", "Admins"},
      {"web.settings", "Settings", "settings", "Settings"},
  };
  return kNav;
}

std::string Crumb(std::string_view path) {
  for (const NavItem& n : Navigation()) {
    if (view::Is(path, n.Match)) return n.Label;
  }
  return "Overview";
}

httpx::Input& Ctx::Input() const {
  web::State& s = State();
  // Parsed at most once per request; later calls, including Validate, reuse the cached input.
  if (!s.Input) s.Input = httpx::ParseInput(R);
  return *s.Input;
}

std::string Ctx::Param(std::string_view name) const {
  const RouteParams* p = R.Context<RouteParams>();
  if (p == nullptr) return "";
  const std::string* v = p->Find(name);
  return v ? *v : "";
}

int64_t Ctx::ParamInt64(std::string_view name) const {
  std::string v = Param(name);
  Result<int64_t> n = base::ParseInt(v);
  if (n.ok()) return *n;
  // Out-of-range values saturate, e.g. "-99999999999999999999" gives the int64 minimum; any other
  // failure, including "", gives 0. The check relies on the error text.
  if (n.error().Message().find("out of range") != std::string::npos)
    return !v.empty() && v[0] == '-' ? std::numeric_limits<int64_t>::min()
                                     : std::numeric_limits<int64_t>::max();
  return 0;
}

int64_t Ctx::Page() const {
  Result<int64_t> n = base::ParseInt(R.Query().Get("page"));
  // A missing, malformed, zero or negative page gives 1.
  return n.ok() && *n >= 1 ? *n : 1;
}

Result<httpx::Validated> Ctx::Validate(const httpx::RuleList& rules) const {
  httpx::Input& in = Input();
  httpx::Validator v;
  v.Checker = State().Checker;
  v.Files = in.Files;
  if (const RouteParams* p = R.Context<RouteParams>()) {
    // Route parameters are copied in so rules can check them alongside the form data.
    for (const auto& [k, val] : p->Values) v.Params.emplace(k, val);
  }
  return httpx::Validate(v, in.Data, rules);
}

void Ctx::Message(int status, std::string_view text) const {
  httpx::JSON(W, status, Obj({"message", std::string(text)}));
}

void Ctx::JSON(int status, const Value& v) const { httpx::JSON(W, status, v); }

void Ctx::Text(int status, std::string_view content_type, std::string_view body,
               const Headers& extra) const {
  for (const auto& [k, v] : extra) W.Header().Set(k, v);
  // Set after the extra headers, so this Content-Type wins over one in `extra`.
  W.Header().Set("Content-Type", content_type);
  W.WriteHeader(status);
  (void)W.Write(body);
}

void Ctx::File(const std::string& path, const Headers& extra) const {
  for (const auto& [k, v] : extra) W.Header().Set(k, v);
  ServeFile(W, R, path);
}

std::string Ctx::Root() const {
  const std::string& root = State().Root;
  return root.empty() ? web::Root(R) : root;
}

void Ctx::Redirect(std::string_view target) const {
  // Only targets starting with "/" are joined to Root; anything else, such as a full URL, is sent
  // as given.
  std::string to = !target.empty() && target[0] == '/' ? view::Absolute(Root(), target)
                                                       : std::string(target);
  W.Header().Set("Location", to);
  W.WriteHeader(302);
}

std::string Ctx::RouteURL(std::string_view name, std::initializer_list<Value> pairs) const {
  Map params;
  std::vector<Value> items(pairs);
  // Values are read as key/value pairs, and an odd trailing key is dropped: {"id", 5, "x"} gives
  // {id: 5}.
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    params[httpx::ToString(items[i])] = items[i + 1];
  }
  return view::Route(Root(), name, params);
}

void Ctx::RedirectToRoute(std::string_view name, std::initializer_list<Value> pairs) const {
  Redirect(RouteURL(name, pairs));
}

std::string Ctx::Back() const {
  std::string ref = R.Header.Get("Referer");
  // Without a Referer, falls back to the application root.
  return ref.empty() ? Root() + "/" : ref;
}

void Ctx::NoContent() const { W.WriteHeader(204); }

namespace {

Value UserValue(const models::User& u) {
  return Obj({"ID", u.ID, "Name", u.Name, "Email", u.Email, "CreatedAt",
              u.CreatedAt ? Value(base::FormatStorage(*u.CreatedAt)) : Value()});
}

List TextList(const Value& v) {
  List out;
  if (const List* l = v.if_list()) {
    // Anything other than a list gives an empty list; each item is turned into text.
    for (const Value& item : *l) out.emplace_back(httpx::ToString(item));
  }
  return out;
}

}  // namespace

Map Ctx::PageData(const Map& data) const {
  std::shared_ptr<const config::Config> cfg = config::Get();
  web::State& s = State();
  Map m;
  m["AppName"] = cfg->App.Name;
  m["Version"] = cfg->Version;
  m["PublicUrl"] = cfg->Stream.PublicURL;
  m["ApiBase"] = Root() + "/api/admin";
  // "" when there is no session or the stored token does not open.
  m["ApiToken"] = s.Session ? SessionAPIToken(*s.Session) : std::string();
  m["Path"] = R.Path;
  m["Search"] = R.Query().Get("search");
  List nav;
  for (const NavItem& n : Navigation()) {
    nav.emplace_back(Obj({"Route", n.Route, "Label", n.Label, "Match", n.Match, "Short", n.Short}));
  }
  m["Nav"] = std::move(nav);
  m["Crumb"] = Crumb(R.Path);
  m["Root"] = Root();
  if (s.User) m["User"] = UserValue(*s.User);
  if (s.Session) {
    m["csrf"] = s.Session->GetString("_token");
    m["SupportAgent"] = s.Session->GetString("support_agent");
    Value errors = s.Session->Get("errors");
    // Errors appear only when the session holds a map; errorsOrder is set only with them.
    if (const Map* em = errors.if_map()) {
      Map shown;
      for (const auto& [field, messages] : *em) shown[field] = TextList(messages);
      m["errors"] = std::move(shown);
      m["errorsOrder"] = TextList(s.Session->Get("errors_order"));
    }
    Value old = s.Session->Get("_old_input");
    if (old.is_map()) m["old"] = old;
  }
  // Page data goes in last, so it replaces any shared value of the same key.
  for (const auto& [k, v] : data) m[k] = v;
  return m;
}

Error Ctx::View(int status, std::string_view page, const Map& data) const {
  const view::Engine* views = State().Views;
  if (views == nullptr) return Error("view " + std::string(page) + ": no template engine");
  std::string out;
  // Renders into its own buffer, so a failed render sends no headers, status or partial output.
  if (Error err = views->Render(&out, page, Root(), PageData(data))) {
    return Error::Prefix("view " + std::string(page) + ": ", err);
  }
  W.Header().Set("Content-Type", "text/html; charset=UTF-8");
  W.WriteHeader(status);
  (void)W.Write(out);
  return Error();
}

}  // namespace vekplane::web
