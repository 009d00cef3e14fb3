#include "http/controllers/controllers.h"
#include "httpx/errors.h"

namespace vekplane::http::controllers {

Error Controllers::AuthLogin(web::Ctx&) const { return httpx::NewHTTPError(501, "Not Implemented"); }
Error Controllers::AuthMe(web::Ctx&) const { return httpx::NewHTTPError(501, "Not Implemented"); }
Error Controllers::AuthLogout(web::Ctx&) const { return httpx::NewHTTPError(501, "Not Implemented"); }

}  // namespace vekplane::http::controllers
