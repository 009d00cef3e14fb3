/*
 * Builds engines from template folders written to a temporary directory and checks what they
 * render. Folders writes the given files under views and public and hands both to base::DirFS.
 * kViews, PageData and kManifest give a layout with navigation, a component, a partial form and
 * several pages. Each test calls New, then Render and AssetPath, comparing whole outputs or error
 * messages; the last test shares one engine across eight threads.
 */
#include "view/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::view {
namespace {

using Files = std::map<std::string, std::string>;

// A views folder and a public folder on disk holding the given files.
struct Folders {
  // root is a fresh temporary folder; Write runs for both subfolders even with no files, so the
  // public folder exists when no public files are given.
  explicit Folders(const Files& views, const Files& public_files = {})
      : root(testing::TempDir()), views_fs(root + "/views"), public_fs(root + "/public") {
    Write("views", views);
    Write("public", public_files);
  }
  void Write(const std::string& dir, const Files& files) {
    std::filesystem::create_directories(root + "/" + dir);
    for (const auto& [path, body] : files) {
      std::filesystem::path full = root + "/" + dir + "/" + path;
      std::filesystem::create_directories(full.parent_path());
      // Binary mode writes bodies byte for byte, so the login page's \r\n reaches the parser as
      // written.
      std::ofstream(full, std::ios::binary) << body;
    }
  }
  std::string root;
  base::DirFS views_fs;
  base::DirFS public_fs;
};

// notes.txt is skipped for lacking ".html", so its unclosed action never reaches the parser;
// pages/broken parses, since "nope" is only looked up when it executes.
const Files kViews = {
    {"layouts/app.html",
     "<title>{{block \"title\" .}}Overview{{end}} · {{e .AppName}}</title>"
     "<nav>{{range .Nav}}<a{{if is $.Path .Match}} class=\"on\"{{end}} href=\"{{route .Route}}\">"
     "{{.Label}}</a>{{end}}</nav>"
     "<main>{{block \"content\" .}}{{end}}</main>{{vite \"resources/js/app.js\"}}\n"},
    {"components/logo.html", "<logo {{.size}}>"},
    {"pages/channels/_form.html", "{{define \"form\"}}<form>{{csrf}}</form>{{end}}"},
    {"pages/channels/index.html",
     "{{define \"title\"}}Channels{{end}}\n"
     "{{define \"content\"}}{{template \"components/logo\" (dict \"size\" \"sm\")}}"
     "{{template \"form\" .}}{{end}}\n"
     "{{template \"layouts/app\" .}}"},
    {"pages/dashboard.html",
     "{{define \"content\"}}dashboard {{e .Note}}{{end}}\n\n{{template \"layouts/app\" .}}"},
    {"auth/login.html", "\n\n \t\r\n<html>{{url \"/login\"}} {{csrf}}</html>\n\n"},
    {"pages/broken.html", "{{define \"content\"}}x{{end}}{{template \"nope\" .}}"},
    {"notes.txt", "{{ not a template"},
};

Value PageData(const std::string& path) {
  List nav;
  nav.push_back(Value(Obj({"Route", "web.dashboard", "Label", "Overview", "Match", "/"})));
  nav.push_back(Value(Obj({"Route", "web.channels", "Label", "Channels", "Match", "channels*"})));
  return Value(Obj({"AppName", "Vek & Co", "Path", path, "Nav", Value(nav), "csrf", "tok",
                    "Note", "<b>"}));
}

// One entry with one script and one stylesheet; the vite call in the layout turns it into the four
// tags of the first test.
constexpr std::string_view kManifest =
    R"({"resources/js/app.js": {"file": "assets/app-9.js", "css": ["assets/app-9.css"]}})";

TEST(EngineTest, EachPageRendersItsOwnDefinitions) {
  Folders f(kViews, {{"build/manifest.json", std::string(kManifest)}});
  Result<std::unique_ptr<Engine>> engine = New(f.views_fs, f.public_fs);
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  // Each URL is the render's root, "/build/" and the manifest file; the CSS preload comes first
  // and the module script last.
  const std::string tags =
      R"(<link rel="preload" as="style" href="http://h/build/assets/app-9.css" />)"
      R"(<link rel="modulepreload" as="script" href="http://h/build/assets/app-9.js" />)"
      R"(<link rel="stylesheet" href="http://h/build/assets/app-9.css" />)"
      R"(<script type="module" src="http://h/build/assets/app-9.js"></script>)";

  std::string channels;
  // The page's "title" and "content" replace the layout's blocks; e escapes "&"; route maps
  // web.dashboard to the bare root and web.channels to root plus "/channels"; csrf yields the
  // hidden _token input.
  ASSERT_OK((*engine)->Render(&channels, "pages/channels/index", "http://h", PageData("/channels/3")));
  EXPECT_EQ(channels,
            "<title>Channels · Vek &amp; Co</title>"
            "<nav><a href=\"http://h\">Overview</a><a class=\"on\" href=\"http://h/channels\">Channels</a></nav>"
            "<main><logo sm><form><input type=\"hidden\" name=\"_token\" value=\"tok\" autocomplete=\"off\">"
            "</form></main>" + tags + "\n");

  // The dashboard leaves "title" out: the layout's default shows, not the
  // channels page's title.
  std::string dashboard;
  ASSERT_OK((*engine)->Render(&dashboard, "pages/dashboard", "http://h", PageData("/")));
  EXPECT_EQ(dashboard,
            "<title>Overview · Vek &amp; Co</title>"
            "<nav><a class=\"on\" href=\"http://h\">Overview</a><a href=\"http://h/channels\">Channels</a></nav>"
            "<main>dashboard &lt;b&gt;</main>" + tags + "\n");

  // Leading blank lines are dropped, trailing ones kept; output is appended.
  std::string login = "HTTP/1.1 200\n";
  // A root ending in "/" still gives a single slash before "login", and a csrf that is a number,
  // not text, renders an empty value.
  ASSERT_OK((*engine)->Render(&login, "auth/login", "http://h/", Value(Map{{"csrf", Value(5)}})));
  EXPECT_EQ(login,
            "HTTP/1.1 200\n<html>http://h/login <input type=\"hidden\" name=\"_token\" value=\"\" "
            "autocomplete=\"off\"></html>\n\n");

  EXPECT_EQ((*engine)->AssetPath("resources/js/app.js"), "/build/assets/app-9.js");
  EXPECT_EQ((*engine)->AssetPath("resources/css/app.css"), "");
}

TEST(EngineTest, FailedRenderWritesNothing) {
  Folders f(kViews);
  Result<std::unique_ptr<Engine>> engine = New(f.views_fs, f.public_fs);
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  std::string out = "untouched";
  // out is checked only after all four failing calls, since none of them, lookup or execution
  // error, may touch it.
  Error err = (*engine)->Render(&out, "pages/nope", "http://h", Value());
  EXPECT_EQ(err.Message(), "view pages/nope not found");
  // Partials are not pages.
  EXPECT_EQ((*engine)->Render(&out, "layouts/app", "http://h", Value()).Message(),
            "view layouts/app not found");
  // Files holding "/_" are partials even under pages/, so they live only in the shared set and are
  // never found as pages.
  EXPECT_EQ((*engine)->Render(&out, "pages/channels/_form", "http://h", Value()).Message(),
            "view pages/channels/_form not found");
  err = (*engine)->Render(&out, "pages/broken", "http://h", Value());
  EXPECT_EQ(err.Message(),
            "template: pages/broken:1:30: executing \"pages/broken\": template \"nope\" not defined");
  EXPECT_EQ(out, "untouched");
  // Without a manifest the asset functions produce nothing.
  ASSERT_OK((*engine)->Render(&out, "pages/dashboard", "http://h", PageData("/")));
  // With no manifest, the layout's vite call adds no script tag to the page.
  EXPECT_EQ(out.find("<script"), std::string::npos);
}

TEST(EngineTest, ParseErrorNamesTheFile) {
  {
    Folders f(Files{{"pages/ok.html", "fine"}, {"pages/bad.html", "line one\n{{if .x}}never closed"}});
    Result<std::unique_ptr<Engine>> engine = New(f.views_fs, f.public_fs);
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().Message(), "pages/bad.html: template: pages/bad:2: unexpected EOF");
  }
  {
    // A failing partial stops New as well, though every page would parse; the unknown function is
    // caught while parsing, not while rendering.
    Folders f(Files{{"pages/ok.html", "fine"}, {"components/x.html", "{{nope}}"}});
    Result<std::unique_ptr<Engine>> engine = New(f.views_fs, f.public_fs);
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().Message(),
              "components/x.html: template: components/x:1: function \"nope\" not defined");
  }
  {
    // An unreadable manifest is no error; the engine merely has no assets.
    Folders f(Files{{"pages/ok.html", "fine"}}, Files{{"build/manifest.json", "{ not json"}});
    Result<std::unique_ptr<Engine>> engine = New(f.views_fs, f.public_fs);
    ASSERT_TRUE(engine.ok());
    EXPECT_EQ((*engine)->AssetPath("resources/js/app.js"), "");
  }
}

TEST(EngineTest, PartialsLoadInByteOrderLaterOnesWinning) {
  // "components/a.html" and "layouts/z.html" both define "shared"; byte order
  // parses the layout last, so its definition stands.
  Folders f(Files{{"layouts/z.html", "{{define \"shared\"}}from layout{{end}}"},
             {"components/a.html", "{{define \"shared\"}}from component{{end}}"},
             {"pages/p.html", "{{template \"shared\"}}"}});
  Result<std::unique_ptr<Engine>> engine = New(f.views_fs, f.public_fs);
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  std::string out;
  // An empty root is accepted; the page calls the shared template with no data.
  ASSERT_OK((*engine)->Render(&out, "pages/p", "", Value()));
  EXPECT_EQ(out, "from layout");
}

TEST(EngineTest, ConcurrentRendersSeeOnlyTheirOwnBinding) {
  Folders f(Files{{"layouts/app.html", "{{block \"content\" .}}{{end}}|{{url \"/x\"}}|{{csrf}}"},
             {"pages/p.html", "{{define \"content\"}}{{range .rows}}{{route \"web.channel\" \"id\" .}};{{end}}{{end}}"
                              "{{template \"layouts/app\" .}}"}});
  Result<std::unique_ptr<Engine>> built = New(f.views_fs, f.public_fs);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  const Engine& engine = **built;
  constexpr int kThreads = 8;
  constexpr int kRenders = 300;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A root and token per thread: a render that picked up another thread's binding would show
      // that thread's host number or token in its output.
      const std::string root = "http://host" + std::to_string(t);
      const std::string token = "token-" + std::to_string(t);
      // Each thread renders the same data 300 times; the two rows make two route calls, with id 1
      // and 2.
      const Value data(Map{{"csrf", Value(token)}, {"rows", Value(List{Value(1), Value(2)})}});
      // route "web.channel" "id" N gives root plus "/channels/" plus N, and url "/x" gives root
      // plus "/x".
      const std::string want = root + "/channels/1;" + root + "/channels/2;|" + root + "/x|" +
                               "<input type=\"hidden\" name=\"_token\" value=\"" + token +
                               "\" autocomplete=\"off\">";
      for (int i = 0; i < kRenders; ++i) {
        std::string out;
        // An Error tests true when set, so a failed render and a wrong output both count as a
        // mismatch.
        if (engine.Render(&out, "pages/p", root, data) || out != want) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vekplane::view
