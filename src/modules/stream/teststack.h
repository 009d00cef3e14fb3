#ifndef VEKPLANE_MODULES_STREAM_TESTSTACK_H_
#define VEKPLANE_MODULES_STREAM_TESTSTACK_H_

// Test and benchmark helper (header-only): the stream module over an App
// together with every collaborator it is built with — the MediaMTX client,
// the viewer tracker, the integration and event modules, the settings store
// and the Telegram notifier — wired in the kernel's order. Members are
// destroyed in reverse order, the stream module first.

#include <memory>

#include "app/app.h"
#include "modules/event/module.h"
#include "modules/integration/module.h"
#include "modules/setting/settings.h"
#include "modules/stream/module.h"
#include "modules/streamauth/support/tracker.h"
#include "services/mediamtx.h"
#include "services/telegram.h"

namespace vekplane::modules::stream {

struct StreamStack {
  explicit StreamStack(app::App* app)
      : mediamtx(std::make_unique<services::MediaMtxClient>(app->HTTP)),
        tracker(std::make_unique<streamauth::support::ViewerSessionTracker>(app->Cache.get())),
        integration(integration::New(app)),
        events(event::New(app, integration.get())),
        settings(std::make_unique<setting::Settings>(app)),
        telegram(std::make_unique<services::TelegramService>(app, [s = settings.get()] {
          return services::TelegramTarget{s->GetString("telegram_bot_token"),
                                          s->GetString("telegram_chat_id")};
        })),
        stream(New(app, mediamtx.get(), telegram.get(), settings.get(), events.get(), tracker.get())) {}

  std::unique_ptr<services::MediaMtxClient> mediamtx;
  std::unique_ptr<streamauth::support::ViewerSessionTracker> tracker;
  std::unique_ptr<integration::Module> integration;
  std::unique_ptr<event::Module> events;
  std::unique_ptr<setting::Settings> settings;
  std::unique_ptr<services::TelegramService> telegram;
  std::unique_ptr<Module> stream;
};

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_TESTSTACK_H_
