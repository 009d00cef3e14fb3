#ifndef VEKPLANE_SERVICES_TELEGRAM_H_
#define VEKPLANE_SERVICES_TELEGRAM_H_

// TelegramService sends alert texts to the operators' Telegram chat through
// the Bot API's sendMessage method, with the bot token and chat id that its
// owner's source gives at every call (the panel settings). The request:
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
// No state of its own beyond the app and the source; Send blocks its caller
// for up to kTelegramTimeout. Any thread, as far as the source is.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "base/error.h"

namespace vekplane::services {

inline constexpr std::chrono::seconds kTelegramTimeout{8};

// Where the alerts go: the bot's token and the chat's id.
struct TelegramTarget {
  std::string BotToken;
  std::string ChatID;
};

class TelegramService {
 public:
  // `target` is asked at every call, so that a change of the settings
  // counts at once.
  TelegramService(vekplane::app::App* app, std::function<TelegramTarget()> target)
      : app_(app), target_(std::move(target)) {}

  // Both the token and the chat id are set. Send does not look at it:
  // callers check it first.
  bool IsConfigured() const;

  // A failure to connect or a time-out is returned with the HTTP client's
  // text; an answer of 400 or more as
  // "HTTP request returned status code <status>".
  Error Send(std::string_view text) const;

 private:
  vekplane::app::App* app_;
  std::function<TelegramTarget()> target_;
};

}  // namespace vekplane::services

#endif  // VEKPLANE_SERVICES_TELEGRAM_H_
