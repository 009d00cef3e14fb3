// The channel endpoints of the admin and integration APIs. Each handler
// with an id finds the channel first, so an unknown id answers 404 whatever
// the input holds, and writes its answer only after its last fallible step.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/value.h"
#include "clock/clock.h"
#include "config/config.h"
#include "config/slug.h"
#include "http/controllers/controllers.h"
#include "http/controllers/conventions.h"
#include "http/requests/catalogue.h"
#include "httpx/validated.h"
#include "kernel/kernel.h"
#include "modules/channel/module.h"
#include "modules/epg/module.h"
#include "modules/stream/module.h"

namespace vekplane::http::controllers {

namespace {

namespace channel = modules::channel;
namespace stream = modules::stream;

Result<models::Channel> FindChannel(const kernel::Kernel* k, const web::Ctx& c) {
  return k->Channels->FindChannelByID.Execute(c.ParamInt64("id"));
}

// A channel created without a slug takes the slug of its name. That slug
// goes through the slug rule as a sent one does, so a name whose slug is
// taken, or that gives no slug at all ("!!!"), is answered as a field
// error on "slug" instead of failing at the insert.
void SlugFromName(web::Ctx& c) {
  Map& data = c.Input().Data;
  auto slug = data.find("slug");
  if (slug != data.end() && !slug->second.is_null()) return;
  auto name = data.find("name");
  if (name == data.end()) return;
  if (const std::string* text = name->second.if_string()) data["slug"] = config::Slug(*text);
}

}  // namespace

Error Controllers::ChannelIndex(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::IndexChannel()));
  VEK_TRY(models::Page<models::Channel> page,
          K->Channels->ListChannels.Execute(channel::ChannelListDataFromAdmin(v, c.Page()), true));
  // One status snapshot for the whole page; MediaMTX being down is no
  // error here, every channel then says so in its status.
  VEK_RETURN_IF_ERROR(K->Stream->AttachChannelStatus.Execute(page.Items));
  // Every record reads the addresses' settings: one configuration read for the page.
  const config::Pinned pinned;
  return collection(c, page, [this](const models::Channel& ch) { return Res.Channel(ch); });
}

Error Controllers::ChannelStore(web::Ctx& c) const {
  SlugFromName(c);
  VEK_TRY(httpx::Validated v, c.Validate(requests::StoreChannel()));
  VEK_TRY(models::Channel created,
          K->Channels->CreateChannel.Execute(channel::CreateChannelDataFromAdmin(v)));
  messageWith(c, 201, "Channel created successfully", Obj({"id", created.ID}));
  return Error();
}

Error Controllers::ChannelShow(web::Ctx& c) const {
  VEK_TRY(models::Channel ch, FindChannel(K, c));
  VEK_RETURN_IF_ERROR(K->Stream->AttachChannelStatus.One(ch));
  c.JSON(200, Res.Channel(ch));
  return Error();
}

Error Controllers::ChannelUpdate(web::Ctx& c) const {
  VEK_TRY(models::Channel ch, FindChannel(K, c));
  VEK_TRY(httpx::Validated v, c.Validate(requests::UpdateChannel()));
  VEK_TRY(models::Channel updated,
          K->Channels->UpdateChannel.Execute(ch, channel::UpdateChannelDataFromArray(v)));
  (void)updated;
  c.Message(200, "Channel updated successfully");
  return Error();
}

Error Controllers::ChannelDestroy(web::Ctx& c) const {
  VEK_TRY(models::Channel ch, FindChannel(K, c));
  VEK_RETURN_IF_ERROR(K->Channels->DeleteChannel.Execute(ch));
  c.Message(200, "Channel deleted successfully");
  return Error();
}

Error Controllers::ChannelRegenerateKey(web::Ctx& c) const {
  VEK_TRY(models::Channel ch, FindChannel(K, c));
  VEK_TRY(std::optional<models::Channel> renewed, K->Channels->RegenerateStreamKey.Execute(ch));
  (void)renewed;
  c.Message(200, "Stream key regenerated successfully");
  return Error();
}

Error Controllers::ChannelSync(web::Ctx& c) const {
  VEK_TRY(models::Channel ch, FindChannel(K, c));
  Result<stream::SyncResult> r = K->Stream->SyncChannelPaths.Execute(ch);
  if (!r.ok()) return mediaMtxUnreachable(r.error());
  messageWith(c, 200, "Channel synced successfully", Obj({"paths", r->ToObject()}));
  return Error();
}

Error Controllers::ChannelSwitchSource(web::Ctx& c) const {
  VEK_TRY(models::Channel ch, FindChannel(K, c));
  VEK_TRY(httpx::Validated v, c.Validate(requests::SwitchSource()));
  const auto target = static_cast<enums::ActiveSource>(v.Int("source"));
  VEK_TRY(std::optional<models::Channel> switched,
          K->Stream->SwitchChannelSource.Execute(ch, target, "manual"));
  (void)switched;
  c.Message(200, "Source switched successfully");
  return Error();
}

Error Controllers::ChannelRecordings(web::Ctx& c) const {
  VEK_TRY(models::Channel ch, FindChannel(K, c));
  VEK_TRY(httpx::Validated v, c.Validate(requests::IndexRecording()));
  Result<std::vector<services::Recording>> list =
      K->Stream->ListRecordings.Execute(ch, stream::RecordingListDataFromAdmin(v));
  if (!list.ok()) return playbackUnreachable(list.error());
  return plainCollection(c, *list, [this](const services::Recording& r) { return Res.RecordingSegment(r); });
}

Error Controllers::ChannelGuide(web::Ctx& c) const {
  VEK_TRY(models::Channel ch, FindChannel(K, c));
  const modules::epg::GetChannelGuideQuery& guide = K->Epg->GetChannelGuide;
  VEK_TRY(std::optional<models::EpgProgramme> now, guide.Now(ch));
  VEK_TRY(std::optional<models::EpgProgramme> next, guide.Next(ch));
  VEK_TRY(std::vector<models::EpgProgramme> programmes, guide.Execute(ch, 24));
  // One reading for the whole answer, so no two programmes can both claim
  // to be on air across a second boundary.
  const Time at = clock::Now();
  auto one = [&](const std::optional<models::EpgProgramme>& p) {
    return p ? Value(Res.EpgProgramme(*p, at)) : Value();
  };
  c.JSON(200, Obj({"now", one(now), "next", one(next), "programmes", Res.EpgProgrammes(programmes, at)}));
  return Error();
}

Error Controllers::ChannelUploadWatermark(web::Ctx& c) const {
  VEK_TRY(models::Channel ch, FindChannel(K, c));
  VEK_TRY(httpx::Validated v, c.Validate(requests::UploadWatermark()));
  const httpx::UploadedFile* image = v.File("image");
  if (image == nullptr) return Error("watermark upload: the validated image is missing");
  VEK_TRY(models::Channel updated, K->Channels->UploadChannelWatermark.Execute(ch, *image));
  (void)updated;
  c.Message(200, "Watermark uploaded successfully");
  return Error();
}

Error Controllers::ChannelRemoveWatermark(web::Ctx& c) const {
  VEK_TRY(models::Channel ch, FindChannel(K, c));
  VEK_TRY(models::Channel updated, K->Channels->RemoveChannelWatermark.Execute(ch));
  (void)updated;
  c.Message(200, "Watermark removed successfully");
  return Error();
}

}  // namespace vekplane::http::controllers
