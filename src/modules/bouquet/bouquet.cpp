/*
 * Turns validated admin input into bouquet inputs and runs the bouquet use cases against the app's
 * query handle. Each write runs in one transaction, and its error is passed through
 * Catalogue.AfterWrite. Create and update then read the bouquet again outside the transaction. The
 * find and the list read directly.
 */
#include "modules/bouquet/bouquet.h"

#include <span>

#include <fmt/printf.h>

#include "httpx/errors.h"
#include "models/line_scope.h"
#include "modules/bouquet/module.h"

namespace vekplane::modules::bouquet {

CreateBouquetData CreateBouquetDataFromAdmin(const httpx::Validated& v) {
  CreateBouquetData d;
  d.Name = v.String("name");
  // A description that is absent, or sent as an empty string, stays unset, so the column is stored
  // as none rather than as empty text.
  if (v.IsSet("description") && !v.IsEmptyString("description")) {
    d.Description = v.String("description");
  }
  d.SortOrder = v.IntOr("sort_order", 0);
  d.ChannelIDs = v.IntSlice("channel_ids");
  return d;
}

UpdateBouquetData UpdateBouquetDataFromArray(const httpx::Validated& v) {
  UpdateBouquetData d;
  // Only keys present in the input become columns, so an input with none of them leaves attrs
  // empty and the row unwritten.
  if (v.Has("name")) d.attrs.Set("name", v.String("name"));
  if (v.Has("description")) {
    std::optional<std::string> text;
    // A description that is present but empty sets an empty optional, and that clears the column.
    if (v.IsSet("description") && !v.IsEmptyString("description")) text = v.String("description");
    d.attrs.Set("description", text);
  }
  if (v.Has("sort_order")) d.attrs.Set("sort_order", v.Int("sort_order"));
  // ChannelsSet separates an absent key, which leaves the links alone, from an empty list, which
  // removes every link.
  if (v.Has("channel_ids")) {
    d.ChannelIDs = v.IntSlice("channel_ids");
    d.ChannelsSet = true;
  }
  return d;
}

BouquetListData BouquetListDataFromAdmin(const httpx::Validated& v, int64_t page) {
  BouquetListData d;
  d.Search = v.Trimmed("search");
  d.PerPage = v.IntOr("per_page", 15);
  // A non-positive per_page becomes 1, so 0 and -5 both give one item per page.
  if (d.PerPage <= 0) d.PerPage = 1;
  d.Page = page;
  return d;
}

Result<std::optional<models::Bouquet>> CreateBouquetAction::Execute(
    const CreateBouquetData& data) const {
  models::Attrs attrs;
  attrs.Set("name", data.Name).Set("description", data.Description).Set("sort_order", data.SortOrder);
  // id is set inside the transaction lambda and read after it; when the insert fails, the error
  // returns before id is used.
  int64_t id = 0;
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(m_->App->Q.Transaction([&](models::Q tx) -> Error {
    VEK_TRY(id, models::CreateBouquet(tx, attrs));
    return models::SyncBouquetChannels(tx, id, data.ChannelIDs);
  })));
  // This read runs after the commit, so it finds nothing if the bouquet was deleted meanwhile.
  return models::FindBouquet(m_->App->Q, id);
}

Result<std::optional<models::Bouquet>> UpdateBouquetAction::Execute(
    const models::Bouquet& bouquet, const UpdateBouquetData& data) const {
  models::Attrs attrs = data.attrs;
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(m_->App->Q.Transaction([&](models::Q tx) -> Error {
    VEK_RETURN_IF_ERROR(models::UpdateBouquet(tx, bouquet.ID, attrs));
    if (!data.ChannelsSet) return Error();
    return models::SyncBouquetChannels(tx, bouquet.ID, data.ChannelIDs);
  })));
  return models::FindBouquet(m_->App->Q, bouquet.ID);
}

Error DeleteBouquetAction::Execute(const models::Bouquet& bouquet) const {
  return m_->App->Catalogue.AfterWrite(m_->App->Q.Transaction([&](models::Q tx) -> Error {
    // The lock is taken before the count, so lines cannot gain or lose their dependence on this
    // bouquet between the check and the delete.
    VEK_RETURN_IF_ERROR(models::LockBouquetForDelete(tx, bouquet.ID));
    // stranded counts lines whose only live bouquet is this one: lines linked to {this} and to
    // {this, other} give 1.
    VEK_TRY(int64_t stranded, models::CountLinesOnlyIn(tx, bouquet.ID));
    if (stranded > 0) {
      return httpx::Abort(422, fmt::sprintf("Bouquet is the only bouquet of %d line(s); give them "
                                            "another bouquet or delete them first.",
                                            stranded));
    }
    // The links go before the row itself.
    VEK_RETURN_IF_ERROR(models::DetachBouquet(tx, bouquet.ID));
    return models::ForceDeleteBouquet(tx, bouquet.ID);
  }));
}

Result<models::Bouquet> FindBouquetByIdQuery::Execute(int64_t id) const {
  VEK_TRY(std::optional<models::Bouquet> b, models::FindBouquet(m_->App->Q, id));
  // A missing row becomes a 404 here, while the actions return none.
  if (!b) return httpx::Abort(404, "Bouquet not found");
  return *b;
}

Result<models::Page<models::Bouquet>> ListBouquetsQuery::Execute(const BouquetListData& data,
                                                                 bool withChannels) const {
  VEK_TRY(models::Page<models::Bouquet> page,
          models::ListBouquets(m_->App->Q, data.Search, data.Page, data.PerPage));
  if (withChannels) {
    // Channels for the whole page load in one query over the span of items; a failed load discards
    // the page.
    VEK_RETURN_IF_ERROR(models::LoadBouquetChannels(m_->App->Q, std::span(page.Items)));
  }
  return page;
}

}  // namespace vekplane::modules::bouquet
