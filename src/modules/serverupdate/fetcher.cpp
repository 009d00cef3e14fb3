/*
 * Fetches the management server's announcement list over HTTP, turns it into RemoteUpdateData
 * entries and runs the sync, either once or on a background thread. FetchAnnouncements sends a GET
 * with a cap on the body size. It rejects any status but 200 and any cut answer, and passes the
 * body to ParseAnnouncements. AnnouncementPoller::RunOnce passes a good list to the module's
 * SyncServerUpdates and logs every failure instead of syncing. Start launches one thread that
 * waits the first delay, then the interval, between rounds. Stop sets stop_ under mu_ and wakes
 * that wait, and the destructor joins the thread.
 */
#include "modules/serverupdate/fetcher.h"

#include <fmt/format.h>

#include <utility>

#include "base/json_read.h"
#include "modules/serverupdate/module.h"
#include "support/logline.h"

namespace vekplane::modules::serverupdate {

namespace {
// A list of announcements is small; a far larger answer is not one.
constexpr size_t kMaxListBytes = 4 << 20;
}  // namespace

Result<std::vector<RemoteUpdateData>> ParseAnnouncements(std::string_view body) {
  // Numbers as their literal text: a numeric id keeps every digit.
  Result<Value> v = base::ReadJSON(body, {.numbers_as_text = true});
  if (!v.ok()) return Error::Prefix("not JSON: ", v.error());
  const List* list = v->if_list();
  if (list == nullptr) return Error("not a JSON array");
  std::vector<RemoteUpdateData> out;
  for (const Value& item : *list) {
    const Map* m = item.if_map();
    // Entries that are not objects are skipped, so one bad entry does not fail the whole list.
    if (m == nullptr) continue;
    if (std::optional<RemoteUpdateData> d = RemoteUpdateDataFromServer(*m)) out.push_back(std::move(*d));
  }
  return out;
}

Result<std::vector<RemoteUpdateData>> FetchAnnouncements(const httpc::Client& client, const std::string& url) {
  httpc::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("Accept", "application/json");
  VEK_TRY(httpc::Response r, client.Do(req, {.max_body = kMaxListBytes}));
  if (r.status != 200) return Error(fmt::format("HTTP {}", r.status));
  // A body cut at kMaxListBytes, or cut short for any other reason, is an error, so a partial
  // array never reaches the sync.
  if (r.truncated()) return Error(r.cut == httpc::Cut::kLimit ? "answer too large" : "answer cut short");
  return ParseAnnouncements(r.body);
}

AnnouncementPoller::AnnouncementPoller(Module* m, httpc::Client client, std::string url,
                                       std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval)
    : Log([](std::string_view line) { support::LogLine(line); }),
      m_(m),
      client_(client.WithTimeout(std::chrono::seconds(30))),
      url_(std::move(url)),
      first_(firstDelay),
      interval_(interval) {}

AnnouncementPoller::~AnnouncementPoller() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

Error AnnouncementPoller::RunOnce() {
  Result<std::vector<RemoteUpdateData>> list = FetchAnnouncements(client_, url_);
  if (!list.ok()) {
    Error err = Error::Prefix("server updates: fetch failed: ", list.error());
    Log(err.Message());
    return err;
  }
  if (Error err = m_->SyncServerUpdates.Execute(*list)) {
    Error wrapped = Error::Prefix("server updates: sync failed: ", err);
    Log(wrapped.Message());
    return wrapped;
  }
  return Error();
}

void AnnouncementPoller::Start() {
  // A second Start while the thread still exists does nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    std::chrono::milliseconds wait = first_;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // wait_for with a predicate returns true only once stop_ is set, so Stop ends the loop
        // before the first round or between rounds. A timeout returns false, and a round runs.
        if (cv_.wait_for(lock, wait, [this] { return stop_; })) return;
      }
      (void)RunOnce();
      wait = interval_;
    }
  });
}

void AnnouncementPoller::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

}  // namespace vekplane::modules::serverupdate
