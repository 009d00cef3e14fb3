// Renders a layout page whose content is a 200-row table and prints renders
// per second, single-threaded and with several threads sharing the engine.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "testing/testing.h"
#include "view/engine.h"

namespace {

using namespace vekplane;

// Written under a temp root. The page defines its title and content blocks, then invokes the
// layout, which includes the logo component and resolves assets through the manifest.
const std::map<std::string, std::string> kFiles = {
    {"views/layouts/app.html", R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{{block "title" .}}Overview{{end}} · {{e .AppName}}</title>
<script>window.STREAM = {apiBase: {{json .ApiBase}}, token: {{json .ApiToken}}, publicUrl: {{json .PublicUrl}}};</script>
{{vite "resources/css/app.css" "resources/js/app.js"}}
</head>
<body>
<aside>
  {{template "components/logo" (dict "size" "sm")}}
  {{- range .Nav}}
  <a class="nav-item{{if is $.Path .Match}} on{{end}}" href="{{route .Route}}">{{e .Label}}<span class="nav-bar"></span></a>
  {{- end}}
  <form method="POST" action="{{route "web.logout"}}">{{csrf}}<button>sign out →</button></form>
  <div>Version {{e .Version}} · {{e .User.Name}}</div>
</aside>
<header>admin / {{block "crumb" .}}{{e .Crumb}}{{end}}
  <form method="GET" action="{{route "web.channels"}}"><input name="search" value="{{e .Search}}"></form>
</header>
{{if .SupportAgent}}<div class="banner">Support session · {{e .SupportAgent}}</div>{{end}}
<main>{{block "content" .}}{{end}}</main>
</body>
</html>
)"},
    {"views/components/logo.html", R"(<span class="logo logo-{{.size}}">vek</span>)"},
    {"views/pages/channels/index.html", R"({{define "title"}}Channels{{end}}
{{define "content"}}
<table class="table">
{{- range $i, $c := .Rows}}
<tr{{if not $c.Enabled}} class="off"{{end}}>
  <td>{{$i}}</td>
  <td><a href="{{route "web.channel" "id" $c.ID "tab" "logs"}}">{{e $c.Name}}</a></td>
  <td class="mono">{{e $c.Slug}}</td>
  <td>{{if eq $c.Status "online"}}live{{else if $c.Backup}}backup{{else}}offline{{end}}</td>
  <td>{{with $c.Bitrate}}{{.}} kb/s{{else}}—{{end}}</td>
</tr>
{{- end}}
</table>
{{end}}
{{template "layouts/app" .}}
)"},
    {"public/build/manifest.json",
     R"({"resources/css/app.css": {"file": "assets/app-1.css"},
         "resources/js/app.js": {"file": "assets/app-2.js", "css": ["assets/app-1.css"]}})"},
};

// Seven nav entries and 200 rows built to reach every branch. Row 0, for example, is disabled,
// online, a backup and has no bitrate. Names contain '<', so e has something to escape.
Value PageData() {
  List nav;
  const char* rows[][3] = {{"web.dashboard", "Overview", "/"},
                           {"web.channels", "Channels", "channels*"},
                           {"web.access-tokens", "Lines", "access-tokens*"},
                           {"web.bouquets", "Bouquets", "bouquets*"},
                           {"web.transcode-profiles", "Transcode profiles", "transcode-profiles*"},
                           {"web.admins", "Administrators", "admins*"},
                           {"web.settings", "Settings", "settings*"}};
  for (const auto& r : rows) nav.push_back(Value(Obj({"Route", r[0], "Label", r[1], "Match", r[2]})));
  List channels;
  for (int i = 0; i < 200; ++i) {
    channels.push_back(Value(Obj({"ID", i + 1, "Name", "Channel <" + std::to_string(i) + ">", "Slug",
                                  "channel-" + std::to_string(i), "Enabled", i % 7 != 0, "Status",
                                  i % 3 == 0 ? "online" : "offline", "Backup", i % 5 == 0, "Bitrate",
                                  i % 4 == 0 ? Value() : Value(2500 + i)})));
  }
  return Value(Obj({"AppName", "vek", "Version", "1.0.2", "ApiBase", "http://panel.test/api/admin",
                    "ApiToken", "7|secret", "PublicUrl", "https://tv.example", "Path", "/channels",
                    "Nav", Value(nav), "Crumb", "Channels", "Search", "", "csrf", "csrf-token",
                    "User", Value(Obj({"Name", "Admin", "Email", "admin@example.test"})),
                    "SupportAgent", "", "Rows", Value(channels)}));
}

// Renders for about `seconds` on each of `threads` threads; returns renders
// per second over all of them.
double Measure(const view::Engine& engine, const Value& data, int threads, double seconds) {
  // One counter per thread, and each thread writes only its own slot, so the counts need no
  // locking.
  std::vector<long> counts(static_cast<size_t>(threads), 0);
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  const auto stop = start + std::chrono::duration<double>(seconds);
  for (int t = 0; t < threads; ++t) {
    // t is captured by value so each thread keeps its own index. Everything else is shared by
    // reference.
    pool.emplace_back([&, t] {
      std::string out;
      // The clock is checked only between batches of 20, so a thread can run up to one batch past
      // stop. Only whole batches are counted.
      while (std::chrono::steady_clock::now() < stop) {
        for (int i = 0; i < 20; ++i) {
          out.clear();
          if (Error err = engine.Render(&out, "pages/channels/index", "http://panel.test", data)) {
            std::fprintf(stderr, "render failed: %s\n", err.Message().c_str());
            // A failing thread stops, keeping the batches it already counted.
            return;
          }
        }
        counts[static_cast<size_t>(t)] += 20;
      }
    });
  }
  for (std::thread& th : pool) th.join();
  // Elapsed time is taken after the join and includes any overrun, so the rate divides by the real
  // duration.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long total = 0;
  for (long c : counts) total += c;
  return static_cast<double>(total) / elapsed;
}

}  // namespace

int main() {
  const std::string root = testing::TempDir();
  // Creates each parent directory before writing, since the paths are nested.
  for (const auto& [path, body] : kFiles) {
    std::filesystem::path full = root + "/" + path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << body;
  }
  // Separate roots, so template names resolve under views and the manifest resolves as
  // build/manifest.json under public.
  base::DirFS views(root + "/views");
  base::DirFS public_files(root + "/public");
  Result<std::unique_ptr<view::Engine>> engine = view::New(views, public_files);
  if (!engine.ok()) {
    std::fprintf(stderr, "%s\n", engine.error().Message().c_str());
    return 1;
  }
  const Value data = PageData();
  std::string page;
  // One untimed render checks that the page renders and gives the size printed below.
  if (Error err = (*engine)->Render(&page, "pages/channels/index", "http://panel.test", data)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("view: layout page with a 200-row range, %zu bytes per render\n", page.size());
  std::printf("  1 thread:  %.0f renders/s\n", Measure(**engine, data, 1, 2.0));
  // Clamped to 2–8 threads: a hardware_concurrency of 0 yields 2, and 16 yields 8.
  const int n = static_cast<int>(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  std::printf("  %d threads: %.0f renders/s\n", n, Measure(**engine, data, n, 2.0));
  return 0;
}
