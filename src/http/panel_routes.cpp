// The web panel's routes. The public ones run the install guard after
// their name and throttle are set, so "/install" is told apart from the
// rest; the signed-in pages run the guard, the sign-in check and the panel
// token before their name is set.

#include "http/routes.h"

namespace vekplane::http {

void RegisterPanel(Routes& rt) {
  using C = controllers::Controllers;
  rt.PanelPublic("GET", "/install", "web.install", Bind(rt, &C::InstallShow, "InstallShow"));
  rt.PanelPublic("POST", "/install", "web.install.store", Bind(rt, &C::InstallStore, "InstallStore"), 10);
  rt.PanelPublic("GET", "/support/{token}", "web.support", Bind(rt, &C::SupportLogin, "SupportLogin"), 10);
  rt.PanelPublic("GET", "/login", "web.login", Bind(rt, &C::WebShowLogin, "WebShowLogin"));
  rt.PanelPublic("POST", "/login", "web.login", Bind(rt, &C::WebLogin, "WebLogin"), 10);
  rt.PanelPublic("POST", "/logout", "web.logout", Bind(rt, &C::WebLogout, "WebLogout"));

  rt.PanelPage("/", "web.dashboard", Bind(rt, &C::PageDashboard, "PageDashboard"));
  rt.PanelPage("/channels", "web.channels", Bind(rt, &C::PageChannels, "PageChannels"));
  rt.PanelPage("/channels/{id:[0-9]+}", "web.channel", Bind(rt, &C::PageChannel, "PageChannel"));
  rt.PanelPage("/channels/{id:[0-9]+}/watermark", "web.channel.watermark",
               Bind(rt, &C::WatermarkShow, "WatermarkShow"));
  rt.PanelPage("/access-tokens", "web.access-tokens", Bind(rt, &C::PageAccessTokens, "PageAccessTokens"));
  rt.PanelPage("/transcode-profiles", "web.transcode-profiles",
               Bind(rt, &C::PageTranscodeProfiles, "PageTranscodeProfiles"));
  rt.PanelPage("/admins", "web.admins", Bind(rt, &C::PageAdmins, "PageAdmins"));
  rt.PanelPage("/bouquets", "web.bouquets", Bind(rt, &C::PageBouquets, "PageBouquets"));
  rt.PanelPage("/settings", "web.settings", Bind(rt, &C::PageSettings, "PageSettings"));
}

}  // namespace vekplane::http
