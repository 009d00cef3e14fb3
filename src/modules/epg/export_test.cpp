// The XMLTV export and the channel guide, on SQLite and PostgreSQL, with the
// clock fixed at testenv::kNow.

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <string>
#include <vector>

#include "dbx/dbx.h"
#include "models/access_token.h"
#include "models/bouquet.h"
#include "modules/epg/testenv.h"
#include "testing/ok.h"

namespace vekplane::modules::epg {
namespace {

using testenv::kNow;

Time H(double hours) { return kNow.AddSeconds(static_cast<int64_t>(hours * 3600)); }

class ExportTest : public testenv::EpgTest {
 protected:
  ExportTest() { env_["APP_NAME"] = "Relay \"A&B\" <1>'s"; }

  models::AccessToken Line(const std::vector<std::vector<int64_t>>& bouquets) {
    models::Attrs a;
    a.Set("name", "line").Set("token", "tok-" + std::to_string(++lines_)).Set("is_active", true);
    auto t = models::CreateAccessToken(app_->Q, a);
    EXPECT_TRUE(t.ok() && t->has_value());
    std::vector<int64_t> ids;
    for (const auto& channels : bouquets) {
      models::Attrs b;
      b.Set("name", "b" + std::to_string(ids.size()));
      auto id = models::CreateBouquet(app_->Q, b);
      EXPECT_TRUE(id.ok());
      EXPECT_OK(models::SyncBouquetChannels(app_->Q, *id, channels));
      ids.push_back(*id);
    }
    EXPECT_OK(models::SyncAccessTokenBouquets(app_->Q, (*t)->ID, ids));
    return **t;
  }

  std::string Build(const models::AccessToken* line) {
    Result<std::string> doc = m_->BuildXmltv.Execute(line);
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().Message());
    return doc.ok() ? *doc : "";
  }

  int lines_ = 0;
};

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<tv generator-info-name=\"Relay &quot;A&amp;B&quot; &lt;1&gt;'s\">\n";

TEST_P(ExportTest, DocumentIsWrittenByteForByte) {
  models::Channel tom = MakeChannel({.name = "Tom & Jerry's", .slug = "tom", .epg_id = "tom.tv",
                                     .logo = "http://img.test/l.png?a=1&b=2", .sort = 1});
  models::Channel plain = MakeChannel({.name = "Plain", .slug = "plain-slug", .epg_id = "", .logo = "", .sort = 2});
  MakeChannel({.name = "Disabled", .slug = "off", .enabled = false});
  MakeChannel({.name = "Private", .slug = "private", .is_public = false});

  // An import from a source written at +0200 lands in UTC.
  Put("/g.xml",
      "<tv><channel id=\"tom.tv\"/><programme start=\"20260301150000 +0200\" stop=\"20260301160000 +0200\" "
      "channel=\"tom.tv\"><title>Imported</title></programme></tv>");
  ASSERT_TRUE(m_->ImportEpgSource.Execute(Source(URL("/g.xml"))).ok());
  AddProgramme(tom.ID, "Ended seven", H(-8), H(-7));
  AddProgramme(tom.ID, "Ended five", H(-6), H(-5), "", "");
  AddProgramme(tom.ID, "Far <future>", H(24 * 30), H(24 * 30 + 1), "Line\tone\nLine \"two\"\r", "News & more");
  AddProgramme(plain.ID, "Plain show", H(0), H(1), std::nullopt, "Kids");

  const std::string doc = Build(nullptr);
  EXPECT_EQ(doc, std::string(kHead) +
                     " <channel id=\"tom.tv\">\n"
                     "  <display-name>Tom &amp; Jerry&#39;s</display-name>\n"
                     "  <icon src=\"http://img.test/l.png?a=1&amp;b=2\"/>\n"
                     " </channel>\n"
                     " <channel id=\"plain-slug\">\n"
                     "  <display-name>Plain</display-name>\n"
                     " </channel>\n"
                     " <programme start=\"20260301060000 +0000\" stop=\"20260301070000 +0000\" channel=\"tom.tv\">\n"
                     "  <title>Ended five</title>\n"
                     " </programme>\n"
                     " <programme start=\"20260301130000 +0000\" stop=\"20260301140000 +0000\" channel=\"tom.tv\">\n"
                     "  <title>Imported</title>\n"
                     " </programme>\n"
                     " <programme start=\"20260331120000 +0000\" stop=\"20260331130000 +0000\" channel=\"tom.tv\">\n"
                     "  <title>Far &lt;future&gt;</title>\n"
                     "  <desc>Line&#x9;one&#xA;Line &#34;two&#34;&#xD;</desc>\n"
                     "  <category>News &amp; more</category>\n"
                     " </programme>\n"
                     " <programme start=\"20260301120000 +0000\" stop=\"20260301130000 +0000\" channel=\"plain-slug\">\n"
                     "  <title>Plain show</title>\n"
                     "  <category>Kids</category>\n"
                     " </programme>\n"
                     "</tv>\n");
}

TEST_P(ExportTest, LinesSeeTheirChannels) {
  models::Channel a = MakeChannel({.name = "A", .slug = "a", .sort = 1});
  models::Channel b = MakeChannel({.name = "B", .slug = "b", .is_public = false, .sort = 2});
  models::Channel off = MakeChannel({.name = "Off", .slug = "off", .enabled = false, .sort = 3});
  auto ids = [](const std::string& doc) {
    std::vector<std::string> out;
    for (size_t at = doc.find("<channel id=\""); at != std::string::npos; at = doc.find("<channel id=\"", at + 1)) {
      out.push_back(doc.substr(at + 13, doc.find('"', at + 13) - at - 13));
    }
    return out;
  };
  EXPECT_EQ(ids(Build(nullptr)), std::vector<std::string>{"a"});
  models::AccessToken open = Line({});
  EXPECT_EQ(ids(Build(&open)), (std::vector<std::string>{"a", "b"}));
  models::AccessToken shared = Line({{b.ID, off.ID}, {b.ID}});
  EXPECT_EQ(ids(Build(&shared)), std::vector<std::string>{"b"});
  models::AccessToken empty = Line({{}, {}});
  EXPECT_EQ(Build(&empty), std::string(kHead) + "</tv>\n");
  (void)a;
}

TEST_P(ExportTest, BadCharactersStillGiveAWellFormedDocument) {
  // PostgreSQL stores no invalid UTF-8: there, only the control characters.
  const bool raw_bytes = GetParam() != dbx::kPgsql;
  const std::string bad = raw_bytes ? "\xff" : "";
  const std::string bad_out = raw_bytes ? "\xEF\xBF\xBD" : "";
  models::Channel c = MakeChannel({.name = "Bad\x01name" + bad, .slug = "bad", .epg_id = "id\x02" + bad + "\"x",
                                   .logo = "http://l/\x7f\x0b.png"});
  AddProgramme(c.ID, "Title\x1b[0m " + bad + "( \xef\xbf\xbe end", H(0), H(1), "desc\x0c");
  const std::string doc = Build(nullptr);
  xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(parsed, nullptr) << doc;
  xmlFreeDoc(parsed);
  EXPECT_NE(doc.find("<channel id=\"id\xEF\xBF\xBD" + bad_out + "&quot;x\">"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<icon src=\"http://l/\x7f\xEF\xBF\xBD.png\"/>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<title>Title\xEF\xBF\xBD[0m " + bad_out + "( \xEF\xBF\xBD end</title>"), std::string::npos)
      << doc;
}

TEST(Escaping, AttrAndText) {
  struct Case {
    std::string in, attr, text;
  };
  const Case cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"t\tn\nr\r", "t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
      {"é€😀\xEF\xBF\xBD", "é€😀\xEF\xBF\xBD", "é€😀\xEF\xBF\xBD"},
      {"\x01\x1f", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xef\xbf\xbf", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xe2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BuildXmltvQuery::attr(c.in), c.attr);
    EXPECT_EQ(BuildXmltvQuery::text(c.in), c.text);
  }
}

TEST_P(ExportTest, ChannelGuideAroundNow) {
  models::Channel c = MakeChannel({.name = "C", .slug = "c"});
  Result<std::optional<models::EpgProgramme>> none = m_->GetChannelGuide.Now(c);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(m_->GetChannelGuide.Next(c)->has_value());

  AddProgramme(c.ID, "ended now", H(-1), H(0));
  AddProgramme(c.ID, "starts now", H(0), H(1));
  AddProgramme(c.ID, "next", H(1), H(2));
  AddProgramme(c.ID, "in 23h", H(23), H(24));
  AddProgramme(c.ID, "in 24h", H(24), H(25));
  auto now = m_->GetChannelGuide.Now(c);
  ASSERT_TRUE(now.ok() && now->has_value());
  EXPECT_EQ((*now)->Title, "starts now");
  auto next = m_->GetChannelGuide.Next(c);
  ASSERT_TRUE(next.ok() && next->has_value());
  EXPECT_EQ((*next)->Title, "next");
  for (int64_t hours : {0, -3, 24}) {
    SCOPED_TRACE(hours);
    auto list = m_->GetChannelGuide.Execute(c, hours);
    ASSERT_TRUE(list.ok());
    std::vector<std::string> titles;
    for (const auto& p : *list) titles.push_back(p.Title);
    EXPECT_EQ(titles, (std::vector<std::string>{"starts now", "next", "in 23h"}));
  }
  auto two = m_->GetChannelGuide.Execute(c, 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ExportTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::epg
