#ifndef VEKPLANE_MODULES_BOUQUET_BOUQUET_H_
#define VEKPLANE_MODULES_BOUQUET_BOUQUET_H_

// The use cases of bouquets, the named channel groups that limit what a
// line reaches, with their inputs. Every write of a bouquet and its channel
// links is one transaction. Bouquets never touch MediaMTX, record no event
// and forget no cache entry: the viewer side reads a line's bouquets from
// the database on every use.
//
// A line left without any bouquet reaches every channel, so deleting a
// line's last bouquet is refused (see DeleteBouquetAction).
//
// Each use case holds only a pointer to its Module; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "httpx/validated.h"
#include "models/attrs.h"
#include "models/bouquet.h"
#include "models/page.h"

namespace vekplane::modules::bouquet {

class Module;

struct CreateBouquetData {
  std::string Name;
  std::optional<std::string> Description;
  int64_t SortOrder = 0;
  std::vector<int64_t> ChannelIDs;
};

struct UpdateBouquetData {
  models::Attrs attrs;  // the columns sent, in the order name, description, sort_order
  std::vector<int64_t> ChannelIDs;
  bool ChannelsSet = false;  // the channel links become exactly ChannelIDs
};

struct BouquetListData {
  std::string Search;
  int64_t PerPage = 15;
  int64_t Page = 1;
};

// "description" only when not empty; "sort_order" 0 when absent;
// "channel_ids" none when absent.
CreateBouquetData CreateBouquetDataFromAdmin(const httpx::Validated& v);
// Only the keys present; an empty "description" clears it; "channel_ids"
// present (also empty) replaces the channels.
UpdateBouquetData UpdateBouquetDataFromArray(const httpx::Validated& v);
// "search" trimmed, "per_page" 15 when absent and at least 1, the caller's
// page.
BouquetListData BouquetListDataFromAdmin(const httpx::Validated& v, int64_t page);

class CreateBouquetAction {
 public:
  explicit CreateBouquetAction(Module* m) : m_(m) {}
  // The row and its channel links (each once, in the given order); then the
  // bouquet read again with its channels and counts.
  Result<std::optional<models::Bouquet>> Execute(const CreateBouquetData& data) const;

 private:
  Module* m_;
};

class UpdateBouquetAction {
 public:
  explicit UpdateBouquetAction(Module* m) : m_(m) {}
  // No columns sent: the row (and its updated_at) is not written. The
  // bouquet read again; none when it is gone meanwhile.
  Result<std::optional<models::Bouquet>> Execute(const models::Bouquet& bouquet,
                                                 const UpdateBouquetData& data) const;

 private:
  Module* m_;
};

class DeleteBouquetAction {
 public:
  explicit DeleteBouquetAction(Module* m) : m_(m) {}
  // Removes the links and the row. Refused with HTTPError 422 "Bouquet is
  // the only bouquet of %d line(s); give them another bouquet or delete
  // them first." when some line, active or not, has no other bouquet:
  // without it that line would reach every channel. The check and the
  // deletion hold against concurrent line writes and bouquet deletions
  // (models/line_scope.h); of two deletions that would together strip a
  // line, one succeeds and the other is refused.
  Error Execute(const models::Bouquet& bouquet) const;

 private:
  Module* m_;
};

class FindBouquetByIdQuery {
 public:
  explicit FindBouquetByIdQuery(Module* m) : m_(m) {}
  // With its channels and counts; HTTPError 404 "Bouquet not found".
  Result<models::Bouquet> Execute(int64_t id) const;

 private:
  Module* m_;
};

class ListBouquetsQuery {
 public:
  explicit ListBouquetsQuery(Module* m) : m_(m) {}
  // One page by sort order then name, with counts; with `withChannels` the
  // channels of the whole page in one more query, and a failing load is the
  // error.
  Result<models::Page<models::Bouquet>> Execute(const BouquetListData& data,
                                                bool withChannels) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::bouquet

#endif  // VEKPLANE_MODULES_BOUQUET_BOUQUET_H_
