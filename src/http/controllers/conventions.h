#ifndef VEKPLANE_HTTP_CONTROLLERS_CONVENTIONS_H_
#define VEKPLANE_HTTP_CONTROLLERS_CONVENTIONS_H_

// What every JSON handler of the admin and integration APIs shares: the
// list answers, the answers of a message with further keys, and the 502
// errors that wrap an outside service's failure behind a fixed prefix.
//
//   VEK_TRY(models::Page<models::Channel> page, K->Channels->ListChannels.Execute(in));
//   return collection(c, page, [this](const models::Channel& ch) { return Res.Channel(ch); });
//
//   Result<SyncResult> r = K->Stream->SyncChannelPaths.Execute(ch);
//   if (!r.ok()) return mediaMtxUnreachable(r.error());
//
// Every answer here is written at once and in full (APIEscaping), so a
// handler calls one of them after its last fallible step. Plain functions
// of the request's Ctx; the Ctx's thread only.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "httpx/pagination.h"
#include "models/page.h"
#include "web/ctx.h"

namespace vekplane::http::controllers {

// The numbers of a page and where its links point: the request's root URL
// followed by its path, and a copy of every query parameter, so that each
// link keeps the list's filters and only "page" changes.
httpx::PageInfo pageInfo(const web::Ctx& c, int64_t total, int64_t perPage, int64_t currentPage,
                         int64_t count);

// Answers 200 with the Paginated envelope of `items` and the keys of
// `extra` after "meta".
void writePaginated(web::Ctx& c, List items, const std::optional<Object>& extra,
                    const httpx::PageInfo& info);

// The paginated list answer: every item of `page` through `toObject` (a
// function of `const T&` returning an Object), in page order; [] when the
// page is empty. Returns no error, so a handler may end with
// `return collection(...)`.
template <class T, class F>
Error collection(web::Ctx& c, const models::Page<T>& page, F&& toObject,
                 const std::optional<Object>& extra = std::nullopt) {
  List items;
  items.reserve(page.Items.size());
  for (const T& item : page.Items) items.emplace_back(toObject(item));
  writePaginated(c, std::move(items), extra,
                 pageInfo(c, page.Total, page.PerPage, page.CurrentPage,
                          static_cast<int64_t>(page.Items.size())));
  return Error();
}

// The plain list answer: 200 {"data": [...]}, every item through
// `toObject`, no paging and no links.
template <class T, class F>
Error plainCollection(web::Ctx& c, const std::vector<T>& items, F&& toObject) {
  List data;
  data.reserve(items.size());
  for (const T& item : items) data.emplace_back(toObject(item));
  c.JSON(200, Obj({"data", std::move(data)}));
  return Error();
}

// {"message": text} followed by the keys of `more` in their order, with
// `status`.
void messageWith(web::Ctx& c, int status, std::string_view text, const Object& more);

// HTTPError 502 with `prefix` followed by `cause`'s text.
Error badGateway(std::string_view prefix, const Error& cause);
// The prefixes of the outside services.
inline constexpr std::string_view kMediaMtxUnreachable = "MediaMTX is not reachable: ";
inline constexpr std::string_view kPlaybackUnreachable = "MediaMTX playback server is not reachable: ";
inline constexpr std::string_view kImportFailed = "Import failed: ";
inline constexpr std::string_view kTelegramRefused = "Telegram refused the message: ";
inline constexpr std::string_view kDeliveryFailed = "Delivery failed: ";
// Sync of one or all channels.
Error mediaMtxUnreachable(const Error& cause);
// A channel's recordings.
Error playbackUnreachable(const Error& cause);
// A guide import.
Error importFailed(const Error& cause);
// The settings' Telegram test; the cause's text must not carry the token.
Error telegramRefused(const Error& cause);
// A webhook test: `recorded` is the failure recorded on the endpoint.
Error deliveryFailed(std::string_view recorded);

}  // namespace vekplane::http::controllers

#endif  // VEKPLANE_HTTP_CONTROLLERS_CONVENTIONS_H_
