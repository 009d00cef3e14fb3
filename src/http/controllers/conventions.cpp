/*
 * Builds the shared JSON answers. It gathers a page's numbers with the base URL and query for the
 * Paginated envelope, and writes a message body followed by further keys. It also makes 502
 * HTTPErrors whose text is a fixed service prefix joined straight to the cause's message.
 */
#include "http/controllers/conventions.h"

#include <string>

#include "httpx/errors.h"
#include "httpx/json_writer.h"

namespace vekplane::http::controllers {

httpx::PageInfo pageInfo(const web::Ctx& c, int64_t total, int64_t perPage, int64_t currentPage,
                         int64_t count) {
  httpx::PageInfo info;
  info.Total = total;
  info.PerPage = perPage;
  info.CurrentPage = currentPage;
  info.Count = count;
  info.Path = c.Root() + c.R.Path;
  for (const auto& [key, values] : c.R.Query()) info.Query[key] = values;
  return info;
}

void writePaginated(web::Ctx& c, List items, const std::optional<Object>& extra,
                    const httpx::PageInfo& info) {
  c.JSON(200, httpx::Paginated(std::move(items), extra, info));
}

void messageWith(web::Ctx& c, int status, std::string_view text, const Object& more) {
  Object o;
  o.Set("message", std::string(text));
  // Keys of `more` are set after "message", so they follow it in the body.
  for (const auto& m : more) o.Set(m.key, m.value);
  c.JSON(status, o);
}

Error badGateway(std::string_view prefix, const Error& cause) {
  return httpx::NewHTTPError(502, std::string(prefix) + cause.Message());
}

Error mediaMtxUnreachable(const Error& cause) { return badGateway(kMediaMtxUnreachable, cause); }
Error playbackUnreachable(const Error& cause) { return badGateway(kPlaybackUnreachable, cause); }
Error importFailed(const Error& cause) { return badGateway(kImportFailed, cause); }
Error telegramRefused(const Error& cause) { return badGateway(kTelegramRefused, cause); }
Error deliveryFailed(std::string_view recorded) {
  return httpx::NewHTTPError(502, std::string(kDeliveryFailed) + std::string(recorded));
}

}  // namespace vekplane::http::controllers
