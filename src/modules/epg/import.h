#ifndef VEKPLANE_MODULES_EPG_IMPORT_H_
#define VEKPLANE_MODULES_EPG_IMPORT_H_

// Importing guide sources: ImportEpgSourceAction downloads one source's
// XMLTV file to the temporary directory, reads it, matches its channels to
// the catalogue and replaces the programmes of every channel that received
// some, inside the time window; the outcome goes back to the source and a
// failure is also recorded as an "epg.failed" event. ImportAllEpgSources
// runs it over the enabled sources; PruneEpg drops old programmes.
//
//   VEK_TRY(models::EpgSource s, m->ImportEpgSource.Execute(source));
//
// The temporary files (the download and its decompressed ".xml" sibling)
// are removed whatever the outcome. The use cases hold no state and no lock:
// two imports may run at once, each with its own files; for a channel the
// replacement committed last wins.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/value.h"
#include "models/epg.h"
#include "modules/epg/xmltv_parser.h"

namespace vekplane::modules::epg {

class Module;

// One import-all run: the sources in the order they were imported, and for
// each "ok" or its error text.
struct ImportResult {
  std::vector<int64_t> Order;
  std::map<int64_t, std::string> Results;

  // One key per source in import order, the id in decimal.
  Object ToObject() const;
};

class ImportEpgSourceAction {
 public:
  explicit ImportEpgSourceAction(Module* m) : m_(m) {}
  // The source read back after a successful import, or the import's error
  // (whole, while the source's last_error keeps its first 1000 characters).
  Result<models::EpgSource> Execute(const models::EpgSource& source) const;

  // The largest body downloaded; a longer one fails the import with
  // "download larger than N bytes". Tests lower it.
  uint64_t MaxDownload = kMaxGuideBytes;

 private:
  Error Import(const models::EpgSource& source, const std::string& path) const;
  Error Download(const std::string& url, const std::string& path) const;
  Module* m_;
};

class ImportAllEpgSourcesAction {
 public:
  explicit ImportAllEpgSourcesAction(Module* m) : m_(m) {}
  // Every enabled source; with `hours`, only those never imported or last
  // imported more than that many hours ago. Only a failure to list the
  // sources is an error; each source's own outcome is in the result.
  Result<ImportResult> Execute(std::optional<int64_t> hours = std::nullopt) const;

 private:
  Module* m_;
};

class PruneEpgAction {
 public:
  explicit PruneEpgAction(Module* m) : m_(m) {}
  // Removes the programmes that ended more than two days ago.
  Error Execute() const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::epg

#endif  // VEKPLANE_MODULES_EPG_IMPORT_H_
