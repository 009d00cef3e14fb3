// Time per validation of request input against the handlers' rule lists,
// in-process, without a database checker ("unique" and "exists" pass): the
// MediaMTX authentication hook's list (every viewer's sub-request), a channel
// create with most attributes sent (regular expressions, ffmpeg arguments),
// a transcode profile update and a settings update. Each list is validated a
// fixed number of times on one thread; the figure is the mean. Figures only.

#include <chrono>
#include <cstdio>
#include <string>

#include "base/value.h"
#include "http/requests/catalogue.h"
#include "http/requests/requests.h"
#include "http/requests/system.h"
#include "httpx/validation.h"
#include "modules/stream/support/ffmpeg_args.h"

namespace {

using namespace vekplane;
namespace requests = http::requests;

template <typename Rules>
void Run(const char* name, const Map& data, const Rules& rules, int n) {
  httpx::Validator v;
  v.Params = {{"id", "7"}};
  int failed = 0;
  // A first round outside the clock: whatever is built on first use.
  if (!httpx::Validate(v, data, rules).ok()) ++failed;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (!httpx::Validate(v, data, rules).ok()) ++failed;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-22s %8.0f ns/validation  (%d runs%s)\n", name, ns / n, n,
              failed != 0 ? ", some refused" : "");
}

}  // namespace

int main() {
  constexpr int kRuns = 200000;
  // The stream module adds these when the kernel builds it.
  modules::stream::support::RegisterFfmpegArgsRules();
  http::requests::CompileRuleLists();
  Map auth{{"user", ""},          {"password", ""},         {"token", "abcdef0123456789abcdef"},
           {"ip", "127.0.0.1"},   {"action", "read"},       {"path", "live/news"},
           {"protocol", "hls"},   {"id", "3f1c2b9a-77aa-4c1e-9d5e-0123456789ab"},
           {"query", "token=abcdef0123456789abcdef"}, {"userAgent", "VLC/3.0.20 LibVLC/3.0.20"}};
  Run("MediaMtxAuth", auth, requests::MediaMtxAuth(), kRuns);

  Map channel{{"name", "News 24"},
              {"slug", "news-24"},
              {"source_type", Number{"2"}},
              {"source_url", "rtsp://camera.example.net:554/stream1"},
              {"pull_mode", Number{"1"}},
              {"source_args", "-rtsp_transport tcp -probesize 5000000 -analyzeduration 2M"},
              {"backup_source_url", "srt://backup.example.net:9000?streamid=news"},
              {"failover_enabled", true},
              {"stream_key", "news_24-key"},
              {"is_enabled", true},
              {"is_public", false},
              {"dvr_enabled", false},
              {"watermark_position", Number{"3"}},
              {"watermark_margin", Number{"20"}},
              {"group_title", "News"},
              {"logo_url", "https://cdn.example.net/logo/news.png"},
              {"epg_id", "news24.example"},
              {"sort_order", Number{"10"}},
              {"transcode_profile_ids", List{Value(Number{"1"}), Value(Number{"2"})}}};
  Run("StoreChannel", channel, requests::StoreChannel(), kRuns / 20);

  Map profile{{"name", "720p"},          {"suffix", "hd720"},  {"width", Number{"1280"}},
              {"height", Number{"720"}}, {"fps", Number{"30"}}, {"preset", "veryfast"},
              {"extra_args", "-tune zerolatency -g 60 -profile:v high"}};
  Run("UpdateTranscodeProfile", profile, requests::UpdateTranscodeProfile(), kRuns / 2);

  Map setting{{"panel_name", "Relay"},
              {"alerts_enabled", true},
              {"failover_switch_after_seconds", Number{"30"}},
              {"public_url", "https://relay.example.net"},
              {"public_host", "relay.example.net"},
              {"http_port", Number{"8080"}}};
  Run("UpdateSetting", setting, requests::UpdateSetting(), kRuns / 2);
  return 0;
}
