#include "http/routes.h"

namespace vekplane::http {

void RegisterAdminAuth(Routes& rt) {
  using C = controllers::Controllers;
  // The login counts per client address and runs before any authentication.
  rt.G.Admin.Handle("POST", "/auth/login", Bind(rt, &C::AuthLogin, "AuthLogin"), {rt.Throttle(10)}, "", 10);
  rt.G.AdminAuth.Get("/auth/me", Bind(rt, &C::AuthMe, "AuthMe"));
  rt.G.AdminAuth.Post("/auth/logout", Bind(rt, &C::AuthLogout, "AuthLogout"));
}

}  // namespace vekplane::http
