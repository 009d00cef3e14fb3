// Importing guide sources from a loopback HTTP server, on SQLite and
// PostgreSQL, with the clock fixed at testenv::kNow.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "dbx/dbx.h"
#include "httpx/errors.h"
#include "modules/epg/testenv.h"
#include "modules/epg/testgzip.h"
#include "testing/ok.h"

namespace vekplane::modules::epg {
namespace {

using testenv::At;
using testenv::kNow;
using testgzip::Gzip;

// An XMLTV time in the file's layout.
std::string T(Time t) {
  base::Civil c = t.ToCivil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02d%02d%02d%02d +0000", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  return buf;
}

std::string Prog(const std::string& channel, Time start, Time stop, const std::string& title,
                 const std::string& extra = "") {
  return "<programme start=\"" + T(start) + "\" stop=\"" + T(stop) + "\" channel=\"" + channel + "\"><title>" +
         title + "</title>" + extra + "</programme>\n";
}

std::string Doc(const std::string& channels, const std::string& programmes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n" + channels + programmes + "</tv>\n";
}

std::string Chan(const std::string& id, const std::vector<std::string>& names = {}) {
  std::string s = "<channel id=\"" + id + "\">";
  for (const auto& n : names) s += "<display-name>" + n + "</display-name>";
  return s + "</channel>\n";
}

std::vector<std::string> Titles(const std::vector<models::EpgProgramme>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Title);
  return out;
}

class ImportTest : public testenv::EpgTest {
 protected:
  void SetUp() override {
    testenv::EpgTest::SetUp();
    news_ = MakeChannel({.name = "News", .slug = "news", .epg_id = "news.uk"});
  }

  // A plain guide with `n` one-hour programmes on news.uk from now.
  std::string NewsGuide(int n, const std::string& prefix = "P") {
    std::string progs;
    for (int i = 0; i < n; ++i) {
      progs += Prog("news.uk", kNow.AddSeconds(i * 3600), kNow.AddSeconds((i + 1) * 3600), prefix + std::to_string(i));
    }
    return Doc(Chan("news.uk"), progs);
  }

  void ExpectTempEmpty() { EXPECT_EQ(TempLeft(), std::vector<std::string>{}); }

  models::Channel news_;
};

TEST_P(ImportTest, GzipOfAnyTypeIsUnpackedAndPlainIsReadInPlace) {
  const std::string doc = NewsGuide(3);
  Put("/plain.xml", doc);
  Put("/gz-octet", Gzip(doc.substr(0, 100)) + Gzip(doc.substr(100, 200)) + Gzip(doc.substr(300)),
      "application/octet-stream");
  Put("/gz-text", Gzip(doc), "text/plain");
  for (std::string path : {"/plain.xml", "/gz-octet", "/gz-text"}) {
    SCOPED_TRACE(path);
    models::EpgSource src = Source(URL(path));
    Result<models::EpgSource> r = m_->ImportEpgSource.Execute(src);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->ProgrammesCount, 3);
    EXPECT_EQ(r->ChannelsMatched, 1);
    EXPECT_EQ(r->LastImportedAt, kNow);
    EXPECT_FALSE(r->LastError.has_value());
    EXPECT_EQ(Titles(ProgrammesOf(news_.ID)), (std::vector<std::string>{"P0", "P1", "P2"}));
    ExpectTempEmpty();
  }
  EXPECT_TRUE(Events().empty());
}

TEST_P(ImportTest, RedirectIsFollowed) {
  Put("/guide.xml", NewsGuide(2));
  Put("/moved", testenv::Route{302, "text/html", "moved", "/guide.xml"});
  Result<models::EpgSource> r = m_->ImportEpgSource.Execute(Source(URL("/moved")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ProgrammesCount, 2);
}

TEST_P(ImportTest, FailuresKeepTheLastSuccessAndRecordOneWarning) {
  Put("/guide.xml", NewsGuide(2));
  models::EpgSource src = Source(URL("/guide.xml"), "Good Provider");
  ASSERT_TRUE(m_->ImportEpgSource.Execute(src).ok());
  clock_.Advance(std::chrono::hours(1));

  int port = 0;
  {
    httpd::TestServer closed([](httpd::ResponseWriter&, httpd::Request&) {});
    port = closed.Port();
  }
  const std::string closed_url =
      "http://someuser:s3cr3tpw@127.0.0.1:" + std::to_string(port) + "/g.xml?password=hunter2&token=t0ken";
  Put("/huge", std::string(5000, 'x'));
  struct Case {
    std::string url;
    std::string want;  // the whole error text, or "" to check only the secrets
  };
  const std::vector<Case> cases = {
      {URL("/missing"), "HTTP 404 while downloading"},
      {"file:///etc/passwd", "request failed: unsupported protocol scheme \"file\""},
      {"ftp://127.0.0.1/guide.xml", "request failed: unsupported protocol scheme \"ftp\""},
      {closed_url, "request failed: connection refused"},
      {URL("/huge"), "download larger than 4096 bytes"},
  };
  m_->ImportEpgSource.MaxDownload = 4096;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.url);
    models::EpgSource s = Reload(src.ID);
    s.URL = c.url;
    Result<models::EpgSource> r = m_->ImportEpgSource.Execute(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    models::EpgSource after = Reload(src.ID);
    EXPECT_EQ(after.LastError, c.want);
    EXPECT_EQ(after.LastImportedAt, kNow);
    EXPECT_EQ(after.ProgrammesCount, 2);
    EXPECT_EQ(after.ChannelsMatched, 1);
    std::vector<testenv::EpgTest::EventRow> ev = Events();
    ASSERT_EQ(ev.size(), i + 1);
    EXPECT_EQ(ev.back().type, "epg.failed");
    EXPECT_EQ(ev.back().level, 3);
    EXPECT_EQ(ev.back().message, "EPG import failed for Good Provider: " + c.want);
    for (const char* secret : {"someuser", "s3cr3tpw", "hunter2", "t0ken"}) {
      EXPECT_EQ(after.LastError->find(secret), std::string::npos);
      EXPECT_EQ(ev.back().message.find(secret), std::string::npos);
    }
    EXPECT_EQ(ProgrammesOf(news_.ID).size(), 2u);
    ExpectTempEmpty();
  }
}

TEST_P(ImportTest, DecompressedGuideHasABound) {
  m_->Parser.MaxDecompressed = 1000;
  Put("/bomb", Gzip(std::string(5000, ' ')));
  Result<models::EpgSource> r = m_->ImportEpgSource.Execute(Source(URL("/bomb")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "decompressed guide larger than 1000 bytes");
  ExpectTempEmpty();
}

TEST_P(ImportTest, TemporaryFileThatCannotBeMadeTouchesNothing) {
  models::EpgSource src = Source(URL("/guide.xml"));
  ::setenv("TMPDIR", (tmp_ + "/missing").c_str(), 1);
  Result<models::EpgSource> r = m_->ImportEpgSource.Execute(src);
  ASSERT_FALSE(r.ok());
  models::EpgSource after = Reload(src.ID);
  EXPECT_FALSE(after.LastError.has_value());
  EXPECT_EQ(after.UpdatedAt, src.UpdatedAt);
  EXPECT_TRUE(Events().empty());
}

TEST_P(ImportTest, StrictnessFailuresLeaveEarlierProgrammesIntact) {
  Put("/guide.xml", NewsGuide(2));
  models::EpgSource src = Source(URL("/guide.xml"));
  ASSERT_TRUE(m_->ImportEpgSource.Execute(src).ok());

  const std::string secret_path = tmp_ + "-secret.txt";
  testgzip::WriteFile(secret_path, "LOCAL-SECRET");
  const std::string one = Prog("news.uk", kNow, kNow.AddSeconds(60), "X");
  const std::string gz = Gzip(NewsGuide(3));
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<tv>" + Chan("news.uk") + one + "</tv>"},
      {"utf16", std::string("\xFF\xFE<\0t\0v\0>\0<\0/\0t\0v\0>\0", 20)},
      {"nbsp after doctype", "<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n<tv>" + Chan("news.uk") +
                                 Prog("news.uk", kNow, kNow.AddSeconds(60), "A&nbsp;B") + "</tv>"},
      {"nested entities", "<!DOCTYPE tv [<!ENTITY a \"x\"><!ENTITY b \"&a;&a;\">]><tv>" + Chan("news.uk") +
                              Prog("news.uk", kNow, kNow.AddSeconds(60), "&b;") + "</tv>"},
      {"external entity", "<!DOCTYPE tv [<!ENTITY s SYSTEM \"file://" + secret_path + "\">]><tv>" +
                              Chan("news.uk") + Prog("news.uk", kNow, kNow.AddSeconds(60), "&s;") + "</tv>"},
      {"broken gzip", gz.substr(0, gz.size() / 2)},
      {"truncated xml", NewsGuide(3).substr(0, 300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("/bad", c.body);
    models::EpgSource s = Reload(src.ID);
    s.URL = URL("/bad");
    Result<models::EpgSource> r = m_->ImportEpgSource.Execute(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().find("LOCAL-SECRET"), std::string::npos);
    EXPECT_EQ(Titles(ProgrammesOf(news_.ID)), (std::vector<std::string>{"P0", "P1"}));
    auto leaked = models::ProgrammeTitleExists(app_->Q, "LOCAL-SECRET");
    ASSERT_TRUE(leaked.ok());
    EXPECT_FALSE(*leaked);
    ExpectTempEmpty();
  }
}

TEST_P(ImportTest, NumericReferencesAndCDATAReadAndAnEmptyFileIsNothing) {
  Put("/refs", Doc(Chan("news.uk"), Prog("news.uk", kNow, kNow.AddSeconds(60), "Caf&#233; &#x26; <![CDATA[<b>]]>")));
  Result<models::EpgSource> r = m_->ImportEpgSource.Execute(Source(URL("/refs")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Titles(ProgrammesOf(news_.ID)), std::vector<std::string>{"Café & <b>"});

  Put("/empty", "");
  Result<models::EpgSource> e = m_->ImportEpgSource.Execute(Source(URL("/empty")));
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->ProgrammesCount, 0);
  EXPECT_EQ(e->ChannelsMatched, 0);
  EXPECT_EQ(ProgrammesOf(news_.ID).size(), 1u);  // nothing deleted
}

TEST_P(ImportTest, MatchingByEpgIDThenDisplayNames) {
  // news_ (epg_id news.uk) exists already.
  models::Channel spaced = MakeChannel({.name = "Spaced", .slug = "spaced", .epg_id = "  news-1 "});
  models::Channel one = MakeChannel({.name = "channel one", .slug = "one"});
  models::Channel dup_low = MakeChannel({.name = "Dup A", .slug = "dup-a", .epg_id = "dup"});
  models::Channel dup_high = MakeChannel({.name = "Dup B", .slug = "dup-b", .epg_id = "DUP"});
  models::Channel by_epg = MakeChannel({.name = "Epg Holder", .slug = "holder", .epg_id = "shared name"});
  models::Channel by_name = MakeChannel({.name = "Shared Name", .slug = "named"});
  models::Channel greek = MakeChannel({.name = "ΕΡΤ Ένα", .slug = "ert"});
  models::Channel late = MakeChannel({.name = "Late", .slug = "late", .epg_id = "late"});

  const Time s = kNow, e = kNow.AddSeconds(3600);
  std::string channels = Chan("NEWS-1") + Chan("unknown-id", {"Channel One", "Two"}) + Chan("dup") +
                         Chan("x-shared", {"  shared NAME "}) + Chan("nobody", {"nothing"}) + Chan("greek", {"ερτ ένα"});
  std::string progs = Prog("NEWS-1", s, e, "spaced") + Prog("unknown-id", s, e, "one") + Prog("dup", s, e, "dup") +
                      Prog("x-shared", s, e, "shared") + Prog("nobody", s, e, "lost") + Prog("news-1", s, e, "case") +
                      Prog("greek", s, e, "greek") + Chan("late") + Prog("late", s, e, "late");
  Put("/match", Doc(channels, progs));
  Result<models::EpgSource> r = m_->ImportEpgSource.Execute(Source(URL("/match")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Titles(ProgrammesOf(spaced.ID)), std::vector<std::string>{"spaced"});
  EXPECT_EQ(Titles(ProgrammesOf(one.ID)), std::vector<std::string>{"one"});
  EXPECT_TRUE(ProgrammesOf(dup_low.ID).empty());
  EXPECT_EQ(Titles(ProgrammesOf(dup_high.ID)), std::vector<std::string>{"dup"});
  EXPECT_EQ(Titles(ProgrammesOf(by_epg.ID)), std::vector<std::string>{"shared"});
  EXPECT_TRUE(ProgrammesOf(by_name.ID).empty());
  EXPECT_EQ(Titles(ProgrammesOf(greek.ID)), std::vector<std::string>{"greek"});
  EXPECT_TRUE(ProgrammesOf(late.ID).empty());  // declared after the first programme
  EXPECT_EQ(r->ProgrammesCount, 5);
  EXPECT_EQ(r->ChannelsMatched, 5);
}

TEST_P(ImportTest, WindowEdgesAndTimeZones) {
  const Time from = kNow.AddSeconds(-24 * 3600);
  const Time to = kNow.AddSeconds(7 * 24 * 3600);
  std::string progs =
      Prog("news.uk", from.AddSeconds(-3600), from, "stop at window start") +
      Prog("news.uk", from.AddSeconds(-3600), from.AddSeconds(-1), "stop a second before") +
      Prog("news.uk", to, to.AddSeconds(3600), "start at window end") +
      Prog("news.uk", to.AddSeconds(1), to.AddSeconds(3600), "start a second after") +
      Prog("news.uk", from.AddSeconds(-3600), to.AddSeconds(3600), "spanning") +
      "<programme start=\"20260301150000 +0200\" stop=\"20260301160000 +0200\" channel=\"news.uk\"><title>plus two</title></programme>\n"
      "<programme start=\"202603011200 -0530\" stop=\"202603011300 -0530\" channel=\"news.uk\"><title>minus five thirty</title></programme>\n"
      "<programme start=\"202603011405\" stop=\"202603011410\" channel=\"news.uk\"><title>minutes</title></programme>\n"
      "<programme start=\"20260302\" stop=\"20260303\" channel=\"news.uk\"><title>bare date</title></programme>\n"
      "<programme start=\"2026-03-01 14:00:00\" stop=\"20260301150000\" channel=\"news.uk\"><title>dashed</title></programme>\n"
      "<programme start=\"20261301140000\" stop=\"20260301150000\" channel=\"news.uk\"><title>month 13</title></programme>\n";
  Put("/window", Doc(Chan("news.uk"), progs));
  Result<models::EpgSource> r = m_->ImportEpgSource.Execute(Source(URL("/window")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::map<std::string, std::pair<Time, Time>> got;
  for (const auto& p : ProgrammesOf(news_.ID)) got[p.Title] = {p.StartsAt, p.EndsAt};
  EXPECT_TRUE(got.contains("stop at window start"));
  EXPECT_FALSE(got.contains("stop a second before"));
  EXPECT_TRUE(got.contains("start at window end"));
  EXPECT_FALSE(got.contains("start a second after"));
  EXPECT_TRUE(got.contains("spanning"));
  EXPECT_FALSE(got.contains("dashed"));
  EXPECT_FALSE(got.contains("month 13"));
  EXPECT_EQ(got["plus two"], std::make_pair(At(2026, 3, 1, 13), At(2026, 3, 1, 14)));
  EXPECT_EQ(got["minus five thirty"], std::make_pair(At(2026, 3, 1, 17, 30), At(2026, 3, 1, 18, 30)));
  EXPECT_EQ(got["minutes"], std::make_pair(At(2026, 3, 1, 14, 5), At(2026, 3, 1, 14, 10)));
  EXPECT_EQ(got["bare date"], std::make_pair(At(2026, 3, 2), At(2026, 3, 3)));
  EXPECT_EQ(r->ProgrammesCount, 7);
}

// Makes inserts of the title "Refused" fail with `message`, and the success
// write-back to epg_sources fail when `refuse_writeback`.
void InstallTriggers(app::App& a, const std::string& message, bool refuse_writeback) {
  const models::Q& q = a.Q;
  if (a.DB->Dialect() == dbx::kPgsql) {
    ASSERT_OK(q.Exec("CREATE FUNCTION refuse_title() RETURNS trigger AS $$ BEGIN IF NEW.title = 'Refused' THEN "
                        "RAISE EXCEPTION '" + message + "'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql")
                     .error());
    ASSERT_OK(q.Exec("CREATE TRIGGER refuse_title BEFORE INSERT ON epg_programmes FOR EACH ROW EXECUTE FUNCTION "
                        "refuse_title()")
                     .error());
    if (refuse_writeback) {
      ASSERT_OK(q.Exec("CREATE FUNCTION refuse_wb() RETURNS trigger AS $$ BEGIN IF NEW.programmes_count > 0 THEN "
                          "RAISE EXCEPTION 'write-back refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql")
                       .error());
      ASSERT_OK(q.Exec("CREATE TRIGGER refuse_wb BEFORE UPDATE ON epg_sources FOR EACH ROW EXECUTE FUNCTION "
                          "refuse_wb()")
                       .error());
    }
  } else {
    ASSERT_OK(q.Exec("CREATE TRIGGER refuse_title BEFORE INSERT ON epg_programmes WHEN NEW.title = 'Refused' "
                        "BEGIN SELECT RAISE(ABORT, '" + message + "'); END")
                     .error());
    if (refuse_writeback) {
      ASSERT_OK(q.Exec("CREATE TRIGGER refuse_wb BEFORE UPDATE ON epg_sources WHEN NEW.programmes_count > 0 "
                          "BEGIN SELECT RAISE(ABORT, 'write-back refused'); END")
                       .error());
    }
  }
}

TEST_P(ImportTest, StoreReplacesOnlyChannelsThatReceivedProgrammes) {
  models::Channel other = MakeChannel({.name = "Other", .slug = "other", .epg_id = "other"});
  AddProgramme(news_.ID, "from another source", kNow, kNow.AddSeconds(60));
  AddProgramme(other.ID, "kept", kNow, kNow.AddSeconds(60));
  // "other" is matched but gets nothing inside the window.
  Put("/a", Doc(Chan("news.uk") + Chan("other"),
                Prog("news.uk", kNow, kNow.AddSeconds(60), "new") +
                    Prog("other", kNow.AddSeconds(30 * 86400), kNow.AddSeconds(30 * 86400 + 60), "far")));
  Result<models::EpgSource> r = m_->ImportEpgSource.Execute(Source(URL("/a")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Titles(ProgrammesOf(news_.ID)), std::vector<std::string>{"new"});
  EXPECT_EQ(Titles(ProgrammesOf(other.ID)), std::vector<std::string>{"kept"});
  EXPECT_EQ(r->ChannelsMatched, 1);
}

TEST_P(ImportTest, FailingInsertRollsEverythingBackAndLongErrorsAreCutOnlyInTheSource) {
  AddProgramme(news_.ID, "before", kNow, kNow.AddSeconds(60));
  const std::string long_message(1200, 'E');
  InstallTriggers(*app_, long_message, false);
  Put("/a", Doc(Chan("news.uk"), Prog("news.uk", kNow, kNow.AddSeconds(60), "first") +
                                     Prog("news.uk", kNow.AddSeconds(60), kNow.AddSeconds(120), "Refused")));
  models::EpgSource src = Source(URL("/a"));
  Result<models::EpgSource> r = m_->ImportEpgSource.Execute(src);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find(long_message), std::string::npos);
  EXPECT_EQ(Titles(ProgrammesOf(news_.ID)), std::vector<std::string>{"before"});
  models::EpgSource after = Reload(src.ID);
  ASSERT_TRUE(after.LastError.has_value());
  EXPECT_EQ(base::RuneCount(*after.LastError), 1000u);
  EXPECT_EQ(*after.LastError, r.error().Message().substr(0, 1000));

  Result<ImportResult> all = m_->ImportAllEpgSources.Execute();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Results.at(src.ID), r.error().Message());
}

TEST_P(ImportTest, FailedWriteBackIsRecordedThoughProgrammesCommitted) {
  InstallTriggers(*app_, "unused", true);
  Put("/a", NewsGuide(2));
  models::EpgSource src = Source(URL("/a"));
  Result<models::EpgSource> r = m_->ImportEpgSource.Execute(src);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("write-back refused"), std::string::npos);
  EXPECT_EQ(ProgrammesOf(news_.ID).size(), 2u);
  models::EpgSource after = Reload(src.ID);
  EXPECT_TRUE(after.LastError.has_value());
  EXPECT_FALSE(after.LastImportedAt.has_value());
  EXPECT_EQ(Events().size(), 1u);
}

TEST_P(ImportTest, TitlesAndCategoriesAreCutByCharacters) {
  std::string title = "  ";
  for (int i = 0; i < 600; ++i) title += "é";
  std::string category(300, 'c');
  std::string desc;
  for (int i = 0; i < 3000; ++i) desc += "ж";
  Put("/a", Doc(Chan("news.uk"),
                Prog("news.uk", kNow, kNow.AddSeconds(60), title,
                     "<desc>" + desc + "</desc><category>" + category + "</category>") +
                    Prog("news.uk", kNow.AddSeconds(60), kNow.AddSeconds(120), " ",
                         "<title>second</title><category> </category>")));
  Result<models::EpgSource> r = m_->ImportEpgSource.Execute(Source(URL("/a")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::vector<models::EpgProgramme> ps = ProgrammesOf(news_.ID);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(base::RuneCount(ps[0].Title), 500u);
  EXPECT_EQ(ps[0].Title, title.substr(2, 1000));
  EXPECT_EQ(ps[0].Category, std::string(255, 'c'));
  EXPECT_EQ(ps[0].Description, desc);
  EXPECT_EQ(ps[1].Title, "Untitled");
  EXPECT_FALSE(ps[1].Category.has_value());
  EXPECT_FALSE(ps[1].Description.has_value());
}

TEST_P(ImportTest, ImportAllWithHoursTakesTheDueSources) {
  Put("/g", NewsGuide(1));
  auto make = [&](const std::string& name, std::optional<Time> imported, bool failed, bool enabled = true) {
    models::EpgSource s = Source(URL("/g"), name);
    models::Attrs a;
    a.Set("last_imported_at", imported).Set("is_enabled", enabled);
    if (failed) a.Set("last_error", std::string("HTTP 500 while downloading"));
    EXPECT_OK(models::UpdateEpgSource(app_->Q, s.ID, a));
    return s.ID;
  };
  const int64_t recent = make("recent", kNow.AddSeconds(-2 * 3600), false);
  const int64_t old = make("old", kNow.AddSeconds(-7 * 3600), false);
  const int64_t never = make("never", std::nullopt, false);
  const int64_t failing = make("failing", kNow.AddSeconds(-7 * 3600), true);
  make("disabled", std::nullopt, false, false);

  Result<ImportResult> r = m_->ImportAllEpgSources.Execute(6);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Order, (std::vector<int64_t>{old, never, failing}));
  EXPECT_EQ(Reload(recent).LastImportedAt, kNow.AddSeconds(-2 * 3600));
  EXPECT_FALSE(Reload(failing).LastError.has_value());

  Put("/g", testenv::Route{500, "text/plain", "", ""});
  Result<ImportResult> all = m_->ImportAllEpgSources.Execute();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Order, (std::vector<int64_t>{recent, old, never, failing}));
  Object o = all->ToObject();
  EXPECT_EQ(o.Keys(), (std::vector<std::string>{std::to_string(recent), std::to_string(old), std::to_string(never),
                                                std::to_string(failing)}));
  EXPECT_EQ(all->Results.at(old), "HTTP 500 while downloading");
}

TEST_P(ImportTest, PruneDropsWhatEndedTwoDaysAgo) {
  const Time edge = kNow.AddSeconds(-2 * 86400);
  AddProgramme(news_.ID, "gone", edge.AddSeconds(-3600), edge.AddSeconds(-1));
  AddProgramme(news_.ID, "edge", edge.AddSeconds(-3600), edge);
  ASSERT_OK(m_->PruneEpg.Execute());
  EXPECT_EQ(Titles(ProgrammesOf(news_.ID)), std::vector<std::string>{"edge"});
}

TEST_P(ImportTest, SourcesAreManaged) {
  models::EpgSource s = Source("http://example.invalid/a.xml", "A");
  EXPECT_TRUE(s.IsEnabled);
  Result<models::EpgSource> u = m_->UpdateEpgSource.Execute(s, {std::nullopt, std::nullopt, false});
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->IsEnabled);
  EXPECT_EQ(u->Name, "A");
  AddProgramme(news_.ID, "stays", kNow, kNow.AddSeconds(60));
  ASSERT_OK(m_->DeleteEpgSource.Execute(s));
  Result<models::EpgSource> f = m_->FindEpgSourceByID.Execute(s.ID);
  ASSERT_FALSE(f.ok());
  const httpx::HTTPError* he = f.error().As<httpx::HTTPError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->Status, 404);
  EXPECT_EQ(he->Message, "EPG source not found");
  EXPECT_EQ(ProgrammesOf(news_.ID).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ImportTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::epg
