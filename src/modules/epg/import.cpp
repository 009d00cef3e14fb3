#include "modules/epg/import.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "clock/clock.h"
#include "config/config.h"
#include "enums/enums.h"
#include "httpc/client.h"
#include "models/channel.h"
#include "modules/epg/module.h"
#include "modules/event/module.h"
#include "support/truncate.h"

namespace vekplane::modules::epg {

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(120);
constexpr int64_t kMaxLastError = 1000;
constexpr int64_t kMaxTitle = 500;
constexpr int64_t kMaxCategory = 255;

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  char buf[128];
  return std::string(op) + " " + path + ": " + strerror_r(err, buf, sizeof buf);
}

// The system's temporary directory: TMPDIR, else /tmp.
std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && t[0] != '\0') ? std::string(t) : std::string("/tmp");
}

// Creates an empty file "xmltv<random digits>" in the temporary directory,
// exclusively, and returns its path.
Result<std::string> CreateTempFile() {
  const std::string dir = TempDir();
  int last = 0;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      r = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) + attempt;
    }
    std::string path = base::JoinPath({dir, "xmltv" + std::to_string(r)});
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    last = errno;
    if (last != EEXIST) break;
  }
  return Error(ErrnoText("create temporary file in", dir, last));
}

// Removes its files when it goes, whatever happened in between.
class Cleanup {
 public:
  explicit Cleanup(std::string path) : path_(std::move(path)) {}
  ~Cleanup() {
    ::unlink(path_.c_str());
    ::unlink((path_ + ".xml").c_str());
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  std::string path_;
};

std::string Folded(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// The XMLTV ids that match a channel of the catalogue, with its id.
Result<std::unordered_map<std::string, int64_t>> mapChannels(const models::Q& q,
                                                               const XmltvChannels& xmltv) {
  VEK_TRY(std::vector<models::Channel> channels, models::AllChannels(q));
  // By id, so that for a repeated key the channel with the higher id wins.
  std::unordered_map<std::string, int64_t> by_epg_id, by_name;
  for (const models::Channel& c : channels) {
    if (c.EpgID && !c.EpgID->empty()) by_epg_id[Folded(*c.EpgID)] = c.ID;
  }
  for (const models::Channel& c : channels) by_name[Folded(c.Name)] = c.ID;

  std::unordered_map<std::string, int64_t> out;
  for (const std::string& id : xmltv.IDs) {
    if (auto it = by_epg_id.find(Folded(id)); it != by_epg_id.end()) {
      out[id] = it->second;
      continue;
    }
    auto names = xmltv.Names.find(id);
    if (names == xmltv.Names.end()) continue;
    for (const std::string& name : names->second) {
      if (auto it = by_epg_id.find(name); it != by_epg_id.end()) {
        out[id] = it->second;
        break;
      }
      if (auto it = by_name.find(name); it != by_name.end()) {
        out[id] = it->second;
        break;
      }
    }
  }
  return out;
}

}  // namespace

Object ImportResult::ToObject() const {
  Object o;
  for (int64_t id : Order) {
    auto it = Results.find(id);
    o.Set(std::to_string(id), it == Results.end() ? std::string() : it->second);
  }
  return o;
}

Error ImportEpgSourceAction::Download(const std::string& url, const std::string& path) const {
  httpc::Client client = m_->App->HTTP.WithTimeout(kDownloadTimeout);
  httpc::Request req;
  req.method = "GET";
  req.url = url;

  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error(ErrnoText("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  httpc::DoOptions opts;
  opts.max_body = MaxDownload;
  opts.sink = [&](const httpc::Response& head, std::string_view chunk) -> Error {
    // An error page is not written down: the status alone fails the import.
    if (head.status >= 400) return Error("refused");
    while (!chunk.empty()) {
      ssize_t w = ::write(fd, chunk.data(), chunk.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error(ErrnoText("write", path, errno));
      }
      chunk.remove_prefix(static_cast<size_t>(w));
    }
    return Error();
  };
  VEK_TRY(httpc::Response resp, client.Do(req, opts));
  if (resp.status >= 400) return Error("HTTP " + std::to_string(resp.status) + " while downloading");
  switch (resp.cut) {
    case httpc::Cut::kNone:
      break;
    case httpc::Cut::kLimit:
      return Error("download larger than " + std::to_string(MaxDownload) + " bytes");
    case httpc::Cut::kTimeout:
    case httpc::Cut::kError:
      return Error(resp.cut_reason.empty() ? std::string("download cut short") : resp.cut_reason);
  }
  closer.fd = -1;
  if (::close(fd) != 0) return Error(ErrnoText("close", path, errno));
  return Error();
}

Error ImportEpgSourceAction::Import(const models::EpgSource& source, const std::string& path) const {
  const models::Q& q = m_->App->Q;
  VEK_RETURN_IF_ERROR(Download(source.URL, path));
  VEK_TRY(std::string xml, m_->Parser.Prepare(path));
  VEK_TRY(XmltvChannels channels, m_->Parser.Channels(xml));
  VEK_TRY(auto mapping, mapChannels(q, channels));

  // collect
  const Time now = clock::Now();
  const Time from = now.AddSeconds(-24 * 3600);
  const Time to = now.AddSeconds(config::Get()->Stream.Epg.DaysAhead * 24 * 3600);
  std::vector<models::EpgProgramme> kept;
  std::vector<int64_t> received;
  std::set<int64_t> seen;
  VEK_RETURN_IF_ERROR(m_->Parser.Programmes(xml, [&](Programme p) -> Error {
    auto it = mapping.find(p.Channel);
    if (it == mapping.end() || p.Stop < from || p.Start > to) return Error();
    if (seen.insert(it->second).second) received.push_back(it->second);
    models::EpgProgramme e;
    e.ChannelID = it->second;
    e.StartsAt = p.Start;
    e.EndsAt = p.Stop;
    e.Title = support::Truncate(p.Title, kMaxTitle);
    e.Description = std::move(p.Description);
    if (p.Category && !p.Category->empty()) e.Category = support::Truncate(*p.Category, kMaxCategory);
    kept.push_back(std::move(e));
    return Error();
  }));

  // store
  VEK_RETURN_IF_ERROR(q.Transaction([&](models::Q tx) -> Error {
    VEK_RETURN_IF_ERROR(models::DeleteProgrammesOfChannels(tx, received));
    return models::InsertProgrammes(tx, kept);
  }));

  models::Attrs a;
  a.Set("last_imported_at", clock::Now())
      .Set("last_error", std::optional<std::string>())
      .Set("programmes_count", static_cast<int64_t>(kept.size()))
      .Set("channels_matched", static_cast<int64_t>(received.size()));
  return models::UpdateEpgSource(q, source.ID, a);
}

Result<models::EpgSource> ImportEpgSourceAction::Execute(const models::EpgSource& source) const {
  VEK_TRY(std::string path, CreateTempFile());
  Error err;
  {
    Cleanup cleanup(path);
    err = Import(source, path);
  }
  if (!err) {
    VEK_TRY(std::optional<models::EpgSource> s, models::FindEpgSource(m_->App->Q, source.ID));
    if (!s) return Error("EPG source not found");
    return std::move(*s);
  }
  const std::string message = err.Message();
  models::Attrs a;
  a.Set("last_error", support::Truncate(message, kMaxLastError));
  (void)models::UpdateEpgSource(m_->App->Q, source.ID, a);
  (void)m_->Events->RecordEvent.Execute(enums::EventLevel::kWarn, "epg.failed",
                                        "EPG import failed for " + source.Name + ": " + message);
  return err;
}

Result<ImportResult> ImportAllEpgSourcesAction::Execute(std::optional<int64_t> hours) const {
  std::optional<Time> before;
  if (hours) before = clock::Now().AddSeconds(-*hours * 3600);
  VEK_TRY(std::vector<models::EpgSource> sources, models::EnabledEpgSourcesDue(m_->App->Q, before));
  ImportResult out;
  for (const models::EpgSource& s : sources) {
    out.Order.push_back(s.ID);
    Result<models::EpgSource> r = m_->ImportEpgSource.Execute(s);
    out.Results[s.ID] = r.ok() ? std::string("ok") : r.error().Message();
  }
  return out;
}

Error PruneEpgAction::Execute() const {
  return models::DeleteProgrammesEndedBefore(m_->App->Q, clock::Now().AddSeconds(-2 * 24 * 3600));
}

}  // namespace vekplane::modules::epg
