// The signed-in panel pages: shells that the panel's script fills from the
// admin API. They read nothing of their own beyond the shared page data.

#include "http/controllers/controllers.h"

namespace vekplane::http::controllers {

Error Controllers::PageDashboard(web::Ctx& c) const { return c.View(200, "pages/dashboard"); }

Error Controllers::PageChannels(web::Ctx& c) const { return c.View(200, "pages/channels/index"); }

Error Controllers::PageChannel(web::Ctx& c) const {
  // An unknown id still gets its shell; the script says it was not found.
  return c.View(200, "pages/channels/show", Map{{"ChannelID", c.ParamInt64("id")}});
}

Error Controllers::PageAccessTokens(web::Ctx& c) const { return c.View(200, "pages/access-tokens"); }

Error Controllers::PageTranscodeProfiles(web::Ctx& c) const {
  return c.View(200, "pages/transcode-profiles");
}

Error Controllers::PageAdmins(web::Ctx& c) const { return c.View(200, "pages/admins"); }

Error Controllers::PageBouquets(web::Ctx& c) const { return c.View(200, "pages/bouquets"); }

Error Controllers::PageSettings(web::Ctx& c) const { return c.View(200, "pages/settings"); }

}  // namespace vekplane::http::controllers
