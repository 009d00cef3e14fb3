#include "services/telegram.h"

#include <string>

#include "base/text.h"
#include "config/config.h"
#include "httpc/client.h"

namespace vekplane::services {

namespace {

// The answer is never read for its content; this only bounds the memory a
// misbehaving peer can make us hold.
constexpr size_t kMaxAnswerBytes = 64 << 10;

}  // namespace

bool TelegramService::IsConfigured() const {
  const TelegramTarget t = target_();
  return !t.BotToken.empty() && !t.ChatID.empty();
}

Error TelegramService::Send(std::string_view message) const {
  const TelegramTarget target = target_();
  const std::string& token = target.BotToken;
  const std::string& chat = target.ChatID;

  httpc::Request req;
  req.method = "POST";
  // Escaped as a path segment, so that a token holding "/", "?" or "#"
  // cannot lead the request to another address; real tokens (digits,
  // letters, ":", "-", "_") are unchanged.
  req.url = config::Get()->TelegramAPIURL + "/bot" + base::PathEscape(token) + "/sendMessage";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = "chat_id=" + base::QueryEscape(chat) +
             "&disable_web_page_preview=1&parse_mode=HTML&text=" + base::QueryEscape(message);

  // The client's errors name only the kind of failure, never the URL.
  Result<httpc::Response> r =
      app_->HTTP.WithTimeout(kTelegramTimeout).Do(req, {.max_body = kMaxAnswerBytes});
  if (!r.ok()) return r.error();
  if (r->status >= 400) {
    return Error("HTTP request returned status code " + std::to_string(r->status));
  }
  return Error();
}

}  // namespace vekplane::services
