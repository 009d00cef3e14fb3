#ifndef VEKPLANE_MODULES_EPG_SOURCES_H_
#define VEKPLANE_MODULES_EPG_SOURCES_H_

// The guide sources as the operator manages them: create, update, delete,
// find and list. Each use case holds a pointer to its Module and no state of
// its own: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "httpx/validated.h"
#include "models/epg.h"

namespace vekplane::modules::epg {

class Module;

struct CreateEpgSourceData {
  std::string Name;
  std::string URL;
  bool IsEnabled = true;
};

// Absent fields stay as they are.
struct UpdateEpgSourceData {
  std::optional<std::string> Name;
  std::optional<std::string> URL;
  std::optional<bool> IsEnabled;
};

// From validated admin input: the name as given, the url trimmed,
// is_enabled a loose boolean, true when absent or null.
CreateEpgSourceData CreateEpgSourceDataFromAdmin(const httpx::Validated& v);
// A field for each key present in the input; url trimmed.
UpdateEpgSourceData UpdateEpgSourceDataFromArray(const httpx::Validated& v);

class CreateEpgSourceAction {
 public:
  explicit CreateEpgSourceAction(Module* m) : m_(m) {}
  // The new source as read back.
  Result<models::EpgSource> Execute(const CreateEpgSourceData& data) const;

 private:
  Module* m_;
};

class UpdateEpgSourceAction {
 public:
  explicit UpdateEpgSourceAction(Module* m) : m_(m) {}
  // Writes the given fields (nothing given: no write), then reads the row
  // again.
  Result<models::EpgSource> Execute(const models::EpgSource& source, const UpdateEpgSourceData& data) const;

 private:
  Module* m_;
};

class DeleteEpgSourceAction {
 public:
  explicit DeleteEpgSourceAction(Module* m) : m_(m) {}
  // The programmes it imported stay with their channels.
  Error Execute(const models::EpgSource& source) const;

 private:
  Module* m_;
};

class FindEpgSourceByIdQuery {
 public:
  explicit FindEpgSourceByIdQuery(Module* m) : m_(m) {}
  // The HTTPError 404 "EPG source not found" when there is none.
  Result<models::EpgSource> Execute(int64_t id) const;

 private:
  Module* m_;
};

class ListEpgSourcesQuery {
 public:
  explicit ListEpgSourcesQuery(Module* m) : m_(m) {}
  // Every source, by id.
  Result<std::vector<models::EpgSource>> Execute() const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::epg

#endif  // VEKPLANE_MODULES_EPG_SOURCES_H_
