// The profile, bouquet, line and guide-source routes: each set once on the
// signed-in admin group and once on the integration group of its scope.
// The integration API has no import of all sources.

#include <string_view>

#include "http/routes.h"

namespace vekplane::http {

namespace {

using C = controllers::Controllers;

// Registers the five CRUD routes for transcode profiles on the given group. The `{id:[0-9]+}`
// pattern means a non-numeric id matches none of these routes.
void profileRoutes(Group& g, const Routes& rt) {
  g.Get("/transcode_profile", Bind(rt, &C::TranscodeProfileIndex, "TranscodeProfileIndex"));
  g.Post("/transcode_profile", Bind(rt, &C::TranscodeProfileStore, "TranscodeProfileStore"));
  g.Get("/transcode_profile/{id:[0-9]+}", Bind(rt, &C::TranscodeProfileShow, "TranscodeProfileShow"));
  g.Handle("PUT", "/transcode_profile/{id:[0-9]+}", Bind(rt, &C::TranscodeProfileUpdate, "TranscodeProfileUpdate"));
  g.Handle("DELETE", "/transcode_profile/{id:[0-9]+}", Bind(rt, &C::TranscodeProfileDestroy, "TranscodeProfileDestroy"));
}

// Registers the same five-route shape for bouquets. It is called for both the admin group and the
// "bouquets" scope.
void bouquetRoutes(Group& g, const Routes& rt) {
  g.Get("/bouquet", Bind(rt, &C::BouquetIndex, "BouquetIndex"));
  g.Post("/bouquet", Bind(rt, &C::BouquetStore, "BouquetStore"));
  g.Get("/bouquet/{id:[0-9]+}", Bind(rt, &C::BouquetShow, "BouquetShow"));
  g.Handle("PUT", "/bouquet/{id:[0-9]+}", Bind(rt, &C::BouquetUpdate, "BouquetUpdate"));
  g.Handle("DELETE", "/bouquet/{id:[0-9]+}", Bind(rt, &C::BouquetDestroy, "BouquetDestroy"));
}

// Registers the five CRUD routes for access tokens plus a regenerate action on one token. On the
// integration side these routes live under the "lines" scope.
void accessTokenRoutes(Group& g, const Routes& rt) {
  g.Get("/access_token", Bind(rt, &C::AccessTokenIndex, "AccessTokenIndex"));
  g.Post("/access_token", Bind(rt, &C::AccessTokenStore, "AccessTokenStore"));
  g.Get("/access_token/{id:[0-9]+}", Bind(rt, &C::AccessTokenShow, "AccessTokenShow"));
  g.Handle("PUT", "/access_token/{id:[0-9]+}", Bind(rt, &C::AccessTokenUpdate, "AccessTokenUpdate"));
  g.Handle("DELETE", "/access_token/{id:[0-9]+}", Bind(rt, &C::AccessTokenDestroy, "AccessTokenDestroy"));
  g.Post("/access_token/{id:[0-9]+}/regenerate", Bind(rt, &C::AccessTokenRegenerate, "AccessTokenRegenerate"));
}

// `withImportAll` decides whether the bulk import route exists. Sources have no show route: only
// list, create, update, delete and a per-source import.
void epgSourceRoutes(Group& g, const Routes& rt, bool withImportAll) {
  g.Get("/epg_source", Bind(rt, &C::EpgSourceIndex, "EpgSourceIndex"));
  g.Post("/epg_source", Bind(rt, &C::EpgSourceStore, "EpgSourceStore"));
  // Only the admin registration passes true, so this path exists only under the admin group.
  if (withImportAll) g.Post("/epg_source/import-all", Bind(rt, &C::EpgSourceImportAll, "EpgSourceImportAll"));
  g.Handle("PUT", "/epg_source/{id:[0-9]+}", Bind(rt, &C::EpgSourceUpdate, "EpgSourceUpdate"));
  g.Handle("DELETE", "/epg_source/{id:[0-9]+}", Bind(rt, &C::EpgSourceDestroy, "EpgSourceDestroy"));
  g.Post("/epg_source/{id:[0-9]+}/import", Bind(rt, &C::EpgSourceImport, "EpgSourceImport"));
}

}  // namespace

// The admin group takes every set, while each scoped group takes only its own. `Scopes` must
// already hold each of the four scope names looked up below.
void RegisterCatalogueSets(Routes& rt) {
  Group& admin = rt.G.AdminAuth;
  epgSourceRoutes(admin, rt, true);
  profileRoutes(admin, rt);
  bouquetRoutes(admin, rt);
  accessTokenRoutes(admin, rt);

  accessTokenRoutes(rt.G.Scopes.at("lines"), rt);
  bouquetRoutes(rt.G.Scopes.at("bouquets"), rt);
  profileRoutes(rt.G.Scopes.at("profiles"), rt);
  epgSourceRoutes(rt.G.Scopes.at("epg"), rt, false);
}

}  // namespace vekplane::http
