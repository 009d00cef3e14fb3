// The guide-source endpoints. Imports run in the request's task: one
// source's download may take up to the guide client's timeout, and the
// import of all sources adds those up.

#include <fmt/format.h>

#include <vector>

#include "http/controllers/controllers.h"
#include "http/controllers/conventions.h"
#include "http/requests/catalogue.h"
#include "httpx/validated.h"
#include "kernel/kernel.h"
#include "models/epg.h"
#include "modules/epg/module.h"

namespace vekplane::http::controllers {

namespace epg = modules::epg;

// Each source is rendered through Res.EpgSource and sent unpaged; no request query is read, so
// paging parameters such as per_page have no effect on this list.
Error Controllers::EpgSourceIndex(web::Ctx& c) const {
  VEK_TRY(std::vector<models::EpgSource> sources, K->Epg->ListEpgSources.Execute());
  return plainCollection(c, sources, [this](const models::EpgSource& s) { return Res.EpgSource(s); });
}

Error Controllers::EpgSourceStore(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::StoreEpgSource()));
  // The created record is not inspected: the answer is only the 201 message and carries no id for
  // the new source.
  VEK_TRY(models::EpgSource created, K->Epg->CreateEpgSource.Execute(epg::CreateEpgSourceDataFromAdmin(v)));
  (void)created;
  c.Message(201, "EPG source created successfully");
  return Error();
}

Error Controllers::EpgSourceImportAll(web::Ctx& c) const {
  // A failing source does not fail this request: its outcome lands in result beside the others,
  // and the tests show results keyed by source id, each "ok" or the failure text.
  VEK_TRY(epg::ImportResult result, K->Epg->ImportAllEpgSources.Execute());
  c.JSON(200, Obj({"message", "Import finished", "results", result.ToObject()}));
  return Error();
}

Error Controllers::EpgSourceUpdate(web::Ctx& c) const {
  // The lookup runs before validation, so an unknown id answers the not-found error even when the
  // body would fail validation.
  VEK_TRY(models::EpgSource s, K->Epg->FindEpgSourceByID.Execute(c.ParamInt64("id")));
  VEK_TRY(httpx::Validated v, c.Validate(requests::UpdateEpgSource()));
  VEK_TRY(models::EpgSource updated, K->Epg->UpdateEpgSource.Execute(s, epg::UpdateEpgSourceDataFromArray(v)));
  (void)updated;
  c.Message(200, "EPG source updated successfully");
  return Error();
}

Error Controllers::EpgSourceDestroy(web::Ctx& c) const {
  VEK_TRY(models::EpgSource s, K->Epg->FindEpgSourceByID.Execute(c.ParamInt64("id")));
  VEK_RETURN_IF_ERROR(K->Epg->DeleteEpgSource.Execute(s));
  c.Message(200, "EPG source deleted successfully");
  return Error();
}

Error Controllers::EpgSourceImport(web::Ctx& c) const {
  VEK_TRY(models::EpgSource s, K->Epg->FindEpgSourceByID.Execute(c.ParamInt64("id")));
  // The error is not passed up through VEK_TRY but handed to importFailed, which the tests show
  // answering 502 with "Import failed: " and the reason.
  Result<models::EpgSource> imported = K->Epg->ImportEpgSource.Execute(s);
  if (!imported.ok()) return importFailed(imported.error());
  // With 1 programme matched to 1 channel this reads "Imported 1 programmes for 1 channel(s)"; the
  // wording is the same for any count.
  c.Message(200, fmt::format("Imported {} programmes for {} channel(s)", imported->ProgrammesCount,
                             imported->ChannelsMatched));
  return Error();
}

}  // namespace vekplane::http::controllers
