/*
 * A mark holds the bump count and, with a watched file, the file's stamp; it stays fresh only
 * while both still match.
 */
#include "app/catalogue_version.h"

namespace vekplane::app {

CatalogueVersion::Mark CatalogueVersion::Now() const {
  Mark m;
  m.Version = version_.load(std::memory_order_acquire);
  if (file_) m.File = file_->Read();
  return m;
}

bool CatalogueVersion::Fresh(const Mark& m) const {
  if (m.Version != version_.load(std::memory_order_acquire)) return false;
  if (!file_) return true;
  // A mark taken while the file could not be read is never fresh.
  if (!m.File) return false;
  std::optional<dbx::ChangeStamp::Value> now = file_->Read();
  return now && *now == *m.File;
}

}  // namespace vekplane::app
