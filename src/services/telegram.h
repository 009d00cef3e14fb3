#ifndef VEKPLANE_SERVICES_TELEGRAM_H_
#define VEKPLANE_SERVICES_TELEGRAM_H_

// TelegramService sends alert texts to the operators' Telegram chat through
// the Bot API's sendMessage method, with the bot token and chat id of the
// panel settings read at every call. The request:
//
//   POST <TELEGRAM_API_URL>/bot<token>/sendMessage
//   Content-Type: application/x-www-form-urlencoded
//   chat_id=<id>&disable_web_page_preview=1&parse_mode=HTML&text=<text>
//
// (standard URL encoding: a blank as "+", other bytes as upper-case %XX).
// Texts are Telegram HTML: callers escape "&", "<" and ">" in every value
// they insert. Only the answer's status counts: below 400 is success.
// Errors never contain the token (nor the method address); nothing is
// retried or logged here.
//
// No state of its own beyond the two pointers; Send blocks its caller for
// up to kTelegramTimeout. Any thread.

#include <chrono>
#include <string_view>

#include "app/app.h"
#include "base/error.h"
#include "modules/setting/settings.h"

namespace vekplane::services {

inline constexpr std::chrono::seconds kTelegramTimeout{8};

class TelegramService {
 public:
  TelegramService(vekplane::app::App* app, modules::setting::Settings* settings)
      : app_(app), settings_(settings) {}

  // Both telegram_bot_token and telegram_chat_id are set. Send does not
  // look at it: callers check it first.
  bool IsConfigured() const;

  // A failure to connect or a time-out is returned with the HTTP client's
  // text; an answer of 400 or more as
  // "HTTP request returned status code <status>".
  Error Send(std::string_view text) const;

 private:
  vekplane::app::App* app_;
  modules::setting::Settings* settings_;
};

}  // namespace vekplane::services

#endif  // VEKPLANE_SERVICES_TELEGRAM_H_
