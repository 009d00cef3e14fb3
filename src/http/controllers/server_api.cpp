// The server, server-update and settings handlers of the admin API; the
// media server's status and the host's resources are also open to
// integration keys with the "stats" scope.


#include <chrono>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "http/controllers/controllers.h"
#include "http/controllers/conventions.h"
#include "http/requests/system.h"
#include "httpx/errors.h"
#include "httpx/validated.h"
#include "kernel/kernel.h"
#include "models/user.h"
#include "modules/serverupdate/module.h"
#include "modules/setting/module.h"
#include "standalone/environment.h"
#include "standalone/https.h"

namespace vekplane::http::controllers {

namespace serverupdate = modules::serverupdate;
namespace stream = modules::stream;

namespace {

// Returns the request's signed-in user, or nullptr when the request state holds none; the pointer
// refers into the state of `c`, so it is valid only while that context lives.
const models::User* Actor(const web::Ctx& c) {
  const std::optional<models::User>& u = c.State().User;
  return u ? &*u : nullptr;
}

// The port the standalone server was started on: HTTP_PORT, else 1996.
std::string currentHTTPPort() {
  // getenv yields null when the variable is unset; that case becomes an empty view, so it trims to
  // "" and falls back, just as a blank value does. For example, HTTP_PORT=" 8080 " gives "8080",
  // and unset or "  " gives "1996".
  const char* v = std::getenv("HTTP_PORT");
  std::string port(base::TrimSpace(v == nullptr ? std::string_view() : std::string_view(v)));
  return port.empty() ? std::string("1996") : port;
}

// Wraps one field message in a validation error, which renders as an "errors" object whose only
// key is `field`; the port and password checks below rely on this so that a refusal names exactly
// one field.
Error fieldError(std::string_view field, std::string_view message) {
  httpx::ValidationError v;
  v.Add(field, message);
  return httpx::NewValidationError(std::move(v));
}

// Every occurrence of `secret` in `text` replaced by a mask.
std::string withoutSecret(std::string text, std::string_view secret) {
  // An empty secret would match at every position and never advance, so the text is returned
  // untouched, for example when no bot token is stored.
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
    // Searching resumes after the three-character mask, so a secret that occurs inside "***" (for
    // example "*") cannot be matched again in its own replacement and loop forever.
    at += 3;
  }
  return text;
}

}  // namespace

// ---- the media server and the host ----

Error Controllers::ServerStatus(web::Ctx& c) const {
  // A failed lookup returns its error through VEK_TRY; a media server that cannot be reached still
  // comes back as data with `reachable` false, and the status then answers 200.
  VEK_TRY(stream::ServerStatusData s, K->Stream->GetServerStatus.Execute());
  List paths;
  // Paths are listed in the order OrderedPaths gives, so the JSON array is stable from one call to
  // the next.
  for (const stream::PathStatusData& p : s.OrderedPaths()) paths.emplace_back(p.ToObject());
  Object o;
  o.Set("reachable", s.Reachable);
  // Absent values become JSON null rather than being left out, so clients always see the same four
  // keys.
  o.Set("version", s.Version ? Value(*s.Version) : Value());
  o.Set("error", s.Error ? Value(*s.Error) : Value());
  o.Set("paths", std::move(paths));
  c.JSON(200, o);
  return Error();
}

Error Controllers::ServerResources(web::Ctx& c) const {
  VEK_TRY(modules::server::ServerResourcesData r, K->Server->GetServerResources.Execute());
  c.JSON(200, Res.ServerResources(r));
  return Error();
}

Error Controllers::ServerSync(web::Ctx& c) const {
  Result<stream::SyncResult> r = K->Stream->SyncAllChannels.Execute();
  // A failed sync is turned into the "MediaMTX is not reachable: …" answer (502) instead of being
  // passed on as it is.
  if (!r.ok()) return mediaMtxUnreachable(r.error());
  messageWith(c, 200, "Channels synced successfully", Obj({"paths", r->ToObject()}));
  return Error();
}

Error Controllers::ServerReset(web::Ctx& c) const {
  // Input is validated before anything else, so a body without a password ("{}") is refused with
  // 422 before the user or the password is looked at.
  VEK_TRY(httpx::Validated v, c.Validate(requests::ConfirmPassword()));
  const models::User* me = Actor(c);
  if (me == nullptr) return httpx::ErrUnauthenticated();
  // The reset runs only after the stored hash matches; a wrong password yields a 422 on the
  // "password" field and leaves every record in place.
  if (!models::CheckPassword(v.String("password"), me->Password)) {
    return fieldError("password", "The password is incorrect.");
  }
  VEK_RETURN_IF_ERROR(K->Install->ResetPanel.Execute());
  // After a reset the client is sent to the install page, because the administrators and their
  // tokens are gone.
  messageWith(c, 200, "The panel was reset", Obj({"redirect", "/install"}));
  return Error();
}

Error Controllers::ServerRestart(web::Ctx& c) const {
  // RequestRestart is set only on a standalone server, so an empty hook means no process here can
  // restart itself.
  if (!K->RequestRestart) return httpx::Abort(422, "Restart is only available on a standalone server");
  // The answer leaves before the server goes down.
  K->RequestRestart(std::chrono::milliseconds(500));
  // Each request calls the hook once; repeated requests are left to the hook to merge.
  c.Message(200, "Restarting: the panel is back in a few seconds");
  return Error();
}

// ---- server updates ----

Error Controllers::ServerUpdateIndex(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::IndexServerUpdate()));
  // The listing can succeed yet report a problem loading related data through this out-parameter,
  // so that error is checked separately once the page is in hand.
  Error loadError;
  VEK_TRY(models::Page<models::ServerUpdate> page,
          K->ServerUpdates->ListServerUpdates.Execute(serverupdate::ServerUpdateListDataFromAdmin(v, c.Page()),
                                                      true, &loadError));
  VEK_RETURN_IF_ERROR(loadError);
  const models::User* me = Actor(c);
  // Each row is rendered with the acting user, which may be null, passed along to the resource.
  return collection(c, page, [this, me](const models::ServerUpdate& u) { return Res.ServerUpdate(u, me); });
}

Error Controllers::ServerUpdateShow(web::Ctx& c) const {
  VEK_TRY(models::ServerUpdate u, K->ServerUpdates->FindServerUpdateByID.Execute(c.ParamInt64("id")));
  // LoadDecidedBy works on a list, so the single record is wrapped in a one-element vector and
  // read back from its front.
  std::vector<models::ServerUpdate> one{std::move(u)};
  VEK_RETURN_IF_ERROR(models::LoadDecidedBy(K->App->Q, one));
  c.JSON(200, Res.ServerUpdate(one.front(), Actor(c)));
  return Error();
}

Error Controllers::ServerUpdateAccept(web::Ctx& c) const {
  VEK_TRY(models::ServerUpdate u, K->ServerUpdates->FindServerUpdateByID.Execute(c.ParamInt64("id")));
  const models::User* me = Actor(c);
  if (me == nullptr) return httpx::ErrUnauthenticated();
  VEK_TRY(models::ServerUpdate after, K->ServerUpdates->AcceptServerUpdate.Execute(u, *me));
  // The message joins the version with the label of the resulting status, e.g. "Update 4.0.1:
  // Accepted · waiting for the updater" with status 2; an applier that fails still lands here with
  // status 5 and "Failed".
  messageWith(c, 200, "Update " + after.Version + ": " + std::string(enums::Label(after.StatusEnum())),
              Obj({"status", after.Status}));
  return Error();
}

Error Controllers::ServerUpdateReject(web::Ctx& c) const {
  VEK_TRY(models::ServerUpdate u, K->ServerUpdates->FindServerUpdateByID.Execute(c.ParamInt64("id")));
  const models::User* me = Actor(c);
  if (me == nullptr) return httpx::ErrUnauthenticated();
  VEK_TRY(models::ServerUpdate after, K->ServerUpdates->RejectServerUpdate.Execute(u, *me));
  (void)after;
  c.Message(200, "Update rejected");
  return Error();
}

// ---- settings ----

Error Controllers::SettingShow(web::Ctx& c) const {
  c.JSON(200, K->Settings->GetSettings.Execute());
  return Error();
}

Error Controllers::SettingUpdate(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::UpdateSetting()));
  // Only a standalone server binds these ports itself; behind a proxy they
  // are the proxy's business.
  const bool standalone = static_cast<bool>(K->RequestRestart);
  // The HTTPS checks apply only when the request turns HTTPS on; a request that leaves
  // https_enabled out or sets it false skips them.
  if (standalone && v.IsSet("https_enabled") && v.Bool("https_enabled")) {
    // When the request gives no public_url (a null one included), the stored address is checked
    // instead, so HTTPS cannot be switched on over an IP address that was saved earlier.
    const std::string url =
        v.IsSet("public_url") ? v.String("public_url") : K->Settings->Settings->GetString("public_url");
    if (standalone::HTTPSDomain(url).empty()) {
      return fieldError("public_url",
                        "HTTPS needs a domain name that points to this server (for example "
                        "https://tv.example.com), not an IP address.");
    }
    const char* enabled = std::getenv("HTTPS_ENABLED");
    // HTTPS_ENABLED="1" means this process already runs HTTPS and holds 80 and 443 itself, so
    // probing them would report its own sockets as taken.
    if (enabled == nullptr || std::string_view(enabled) != "1") {
      // 80 is probed before 443 and the first busy port returns, so a single request reports at
      // most one port.
      for (const char* port : {"80", "443"}) {
        if (!standalone::PortAvailable(port)) {
          return fieldError("https_enabled", std::string("Port ") + port +
                                                 " is used by another program on this server (nginx?). Either "
                                                 "stop it or keep HTTPS off and put that proxy in front of the "
                                                 "panel.");
        }
      }
    }
  }
  // This check comes after the HTTPS checks, so an IP address or a busy port 80 is the error
  // reported even when the HTTP port is taken as well.
  if (standalone && v.IsSet("http_port")) {
    const std::string port = std::to_string(v.Int("http_port"));
    // The port the server already listens on is skipped, since probing it would find this process
    // holding it.
    if (port != currentHTTPPort() && !standalone::PortAvailable(port)) {
      return fieldError("http_port", "Port " + port +
                                         " is already used by another program on this server (for a domain "
                                         "without a port, keep 1996 and put a reverse proxy such as nginx in "
                                         "front).");
    }
  }
  // Settings are stored only after every check above has passed, so a refused request changes
  // nothing at all.
  const std::vector<std::string> keys(requests::SettingKeys().begin(), requests::SettingKeys().end());
  VEK_RETURN_IF_ERROR(K->Settings->UpdateSettings.Execute(modules::setting::UpdateSettingsDataFromAdmin(v, keys)));
  c.Message(200, "Settings saved successfully");
  return Error();
}

Error Controllers::SettingTestTelegram(web::Ctx& c) const {
  // Sending is refused with 422 until both the bot token and the chat id are stored.
  if (!K->Telegram->IsConfigured()) return httpx::Abort(422, "Set the bot token and chat id first");
  const std::string text = "\xE2\x9C\x85 " + K->App->Config.App.Name + " alerts are working.";
  if (Error err = K->Telegram->Send(text)) {
    // The sender keeps the token out of its errors; this answer must not
    // carry it whatever the cause says.
    const std::string token = K->Settings->Settings->GetString("telegram_bot_token");
    // Any failure, whether a refusal by the bot API or a transport error, answers 502 with the
    // cause's text, every copy of the token replaced by "***".
    return badGateway(kTelegramRefused, Error(withoutSecret(err.Message(), token)));
  }
  c.Message(200, "Test message sent");
  return Error();
}

}  // namespace vekplane::http::controllers
