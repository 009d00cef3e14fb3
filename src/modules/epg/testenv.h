/*
 * A fixture for the epg tests, parameterised by database dialect. Each test gets a migrated App,
 * its integration, event and epg modules, a clock fixed at kNow, a TMPDIR of its own and a
 * loopback server. Tests register canned responses with Put, then point sources at URL(path).
 * Helpers write channels and programmes through the models layer and read back sources,
 * programmes, event rows and leftover temp files.
 */
#ifndef VEKPLANE_MODULES_EPG_TESTENV_H_
#define VEKPLANE_MODULES_EPG_TESTENV_H_

// Test helper (header-only; for the epg *_test.cpp files): the epg module
// over a migrated App of either dialect, with its event module, a settable
// clock, a temporary directory of its own (TMPDIR) and a loopback HTTP
// server serving guide files that the test puts in place.
//
//   class ImportTest : public epg::testenv::EpgTest {};
//   TEST_P(ImportTest, X) { Serve("/g.xml", doc); auto s = Source("/g.xml"); ... }

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/testapp.h"
#include "clock/clock.h"
#include "httpd/test_server.h"
#include "models/channel.h"
#include "models/epg.h"
#include "modules/epg/module.h"
#include "modules/event/module.h"
#include "modules/integration/module.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::modules::epg::testenv {

// Holds one canned response. A non-empty location adds a Location header, so a 302 with a location
// can exercise redirects.
struct Route {
  int status = 200;
  std::string content_type = "application/xml";
  std::string body;
  std::string location;
};

// Converts calendar fields to a Time with a zero sub-second part; At(2026, 3, 1, 12) is kNow.
inline Time At(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return Time::FromCivil(base::Civil{y, mo, d, h, mi, s, 0});
}

// 2026-03-01 12:00:00 UTC.
inline const Time kNow = At(2026, 3, 1, 12);

class EpgTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The handler forwards to the private Serve. Its mutex and route map are declared before
  // server_, so they are constructed before it.
  EpgTest()
      : clock_(kNow), server_([this](httpd::ResponseWriter& w, httpd::Request& r) { Serve(w, r); }) {}

  void SetUp() override {
    // GetParam() names the dialect. If no App can be made, ASSERT_TRUE ends SetUp before any
    // module is built.
    app_ = testapp::NewMigrated(GetParam(), env_);
    ASSERT_TRUE(app_);
    // Set after the database's own folder was made: nothing else may land
    // in this one.
    tmp_ = vekplane::testing::TempDir();
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // The modules are built in dependency order: events takes integration, and the epg module
    // takes events.
    integration_ = integration::New(app_.get());
    events_ = event::New(app_.get(), integration_.get());
    m_ = New(app_.get(), events_.get());
  }

  // Unsetting TMPDIR keeps this test's directory from leaking into later tests.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  void Put(const std::string& path, Route route) {
    // Replaces any earlier route for the path. The lock pairs with the one Serve takes for its
    // lookup.
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(route);
  }
  void Put(const std::string& path, std::string body, std::string content_type = "application/xml") {
    Put(path, Route{200, std::move(content_type), std::move(body), ""});
  }
  std::string URL(const std::string& path) const { return server_.URL() + path; }

  models::EpgSource Source(const std::string& url, const std::string& name = "Provider") {
    // On failure the test is marked failed but keeps running with a default-constructed source.
    auto s = m_->CreateEpgSource.Execute({name, url, true});
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
    return s.ok() ? *s : models::EpgSource{};
  }

  models::EpgSource Reload(int64_t id) {
    // Reads through the models layer rather than the module, so the row is seen as stored.
    auto s = models::FindEpgSource(app_->Q, id);
    EXPECT_TRUE(s.ok() && s->has_value());
    return s.ok() && s->has_value() ? **s : models::EpgSource{};
  }

  struct ChannelSpec {
    std::string name = "";
    std::string slug = "";
    std::optional<std::string> epg_id = std::nullopt;
    bool enabled = true;
    bool is_public = true;
    std::optional<std::string> logo = std::nullopt;
    int64_t sort = 0;
  };
  models::Channel MakeChannel(const ChannelSpec& c) {
    models::Attrs a;
    // stream_key is derived from the slug (slug news gives k-news), and source_type is fixed at 1.
    a.Set("name", c.name)
        .Set("slug", c.slug)
        .Set("source_type", 1)
        .Set("stream_key", "k-" + c.slug)
        .Set("epg_id", c.epg_id)
        .Set("is_enabled", c.enabled)
        .Set("is_public", c.is_public)
        .Set("logo_url", c.logo)
        .Set("sort_order", c.sort);
    auto r = models::CreateChannel(app_->Q, a);
    EXPECT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "not found" : r.error().Message());
    return r.ok() && r->has_value() ? **r : models::Channel{};
  }

  std::vector<models::EpgProgramme> ProgrammesOf(int64_t channelID) {
    auto r = models::ProgrammesForChannelsEndingAfter(app_->Q, {channelID}, Time::FromUnix(0));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<models::EpgProgramme>{};
  }

  void AddProgramme(int64_t channelID, std::string title, Time start, Time stop,
                    std::optional<std::string> desc = std::nullopt,
                    std::optional<std::string> category = std::nullopt) {
    models::EpgProgramme p;
    p.ChannelID = channelID;
    p.Title = std::move(title);
    p.StartsAt = start;
    p.EndsAt = stop;
    p.Description = std::move(desc);
    p.Category = std::move(category);
    ASSERT_OK(models::InsertProgrammes(app_->Q, std::span(&p, 1)));
  }

  struct EventRow {
    int64_t level;
    std::string type, message;
  };
  std::vector<EventRow> Events() {
    auto rows = app_->Q.Rows("SELECT level, type, message FROM events ORDER BY id");
    std::vector<EventRow> out;
    // A failed query returns an empty list, which the caller cannot tell apart from having no
    // events.
    if (!rows.ok()) return out;
    for (const auto& r : *rows) out.push_back({r.Int("level"), r.String("type"), r.String("message")});
    return out;
  }

  // The names left in the temporary directory.
  std::vector<std::string> TempLeft() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(tmp_.c_str());
    // A missing directory reports the marker <no dir>, which differs from an empty list.
    if (d == nullptr) return {"<no dir>"};
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }

  testapp::Env env_;  // read by SetUp
  clock::ScopedFakeTime clock_;
  std::string tmp_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<integration::Module> integration_;
  std::unique_ptr<event::Module> events_;
  std::unique_ptr<Module> m_;

 private:
  void Serve(httpd::ResponseWriter& w, httpd::Request& r) {
    // The route is copied under the lock and written after releasing it, so a slow client does not
    // block Put.
    Route route;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = routes_.find(r.Path);
      if (it == routes_.end()) {
        w.WriteHeader(404);
        (void)w.Write("not here");
        return;
      }
      route = it->second;
    }
    if (!route.location.empty()) w.Header().Set("Location", route.location);
    w.Header().Set("Content-Type", route.content_type);
    w.WriteHeader(route.status);
    // Sends the body in 64 KiB writes; 150000 bytes go out as 65536, 65536 and 18928. The loop
    // stops at the first Write whose result tests true.
    for (size_t at = 0; at < route.body.size(); at += 65536) {
      if (w.Write(std::string_view(route.body).substr(at, 65536))) return;
    }
  }

  std::mutex mu_;
  std::map<std::string, Route> routes_;  // guarded by mu_
  // Declared last, so it is constructed after mu_ and routes_ and destroyed before them.
  httpd::TestServer server_;
};

}  // namespace vekplane::modules::epg::testenv

#endif  // VEKPLANE_MODULES_EPG_TESTENV_H_
