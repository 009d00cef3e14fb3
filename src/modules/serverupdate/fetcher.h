#ifndef VEKPLANE_MODULES_SERVERUPDATE_FETCHER_H_
#define VEKPLANE_MODULES_SERVERUPDATE_FETCHER_H_

// Where announcements come from: `serve` reads SERVER_UPDATES_URL shortly
// after it starts and then every hour, expecting a JSON array of
// announcement objects, and hands the list to the sync. A failed fetch or an
// answer that is not such an array is logged and changes nothing: it must
// never read as the empty list, which would withdraw every pending update.
//
//   AnnouncementPoller poller(k.ServerUpdates.get(), app.HTTP, url);
//   poller.Start();
//   ...
//   poller.Stop();  // returns at once; a fetch in progress is not awaited
//                   // (the destructor waits for it, within its time limit)

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "httpc/client.h"
#include "modules/serverupdate/data.h"

namespace vekplane::modules::serverupdate {

class Module;

// The announcements of a list answer; an error for anything but a 200 with
// a JSON array (entries that are not objects, or without id or version,
// are left out).
Result<std::vector<RemoteUpdateData>> ParseAnnouncements(std::string_view body);
Result<std::vector<RemoteUpdateData>> FetchAnnouncements(const httpc::Client& client, const std::string& url);

class AnnouncementPoller {
 public:
  AnnouncementPoller(Module* m, httpc::Client client, std::string url,
                     std::chrono::milliseconds firstDelay = std::chrono::seconds(30),
                     std::chrono::milliseconds interval = std::chrono::hours(1));
  ~AnnouncementPoller();
  AnnouncementPoller(const AnnouncementPoller&) = delete;
  AnnouncementPoller& operator=(const AnnouncementPoller&) = delete;

  void Start();
  void Stop();
  // One fetch and sync: the error that changed nothing, if any.
  Error RunOnce();

  // Receives each failure line (default: the standard log line).
  std::function<void(std::string_view)> Log;

 private:
  Module* m_;
  httpc::Client client_;
  std::string url_;
  std::chrono::milliseconds first_, interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace vekplane::modules::serverupdate

#endif  // VEKPLANE_MODULES_SERVERUPDATE_FETCHER_H_
