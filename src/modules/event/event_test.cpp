// Recording events and listing the log, on SQLite and PostgreSQL, with a
// real webhook receiver on loopback reading the data the event carries.

#include <gtest/gtest.h>

#include "base/text.h"
#include "dbx/dbx.h"
#include "models/testrecords.h"
#include "modules/event/module.h"
#include "app/testapp.h"
#include "modules/integration/testreceiver.h"
#include "support/truncate.h"
#include "testing/ok.h"

namespace vekplane::modules::event {
namespace {

using enums::EventLevel;

// Each test gets a fresh migrated App for the dialect named by the parameter, plus its own
// integration and event modules. receiver_ is a webhook receiver on loopback, and the tests read
// back from it what each endpoint was sent.
class EventTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The integration module is built first because the event module keeps a pointer to it for
  // dispatch. If the App could not be made, the ASSERT ends SetUp and the test body does not run.
  void SetUp() override {
    app_ = testapp::NewMigrated(GetParam());
    ASSERT_TRUE(app_);
    integration_ = integration::New(app_.get());
    m_ = New(app_.get(), integration_.get());
  }

  // A target that starts with "/" becomes a path on the local receiver; anything else is used as
  // the full URL, which is how the closed-port endpoint is made. Each endpoint is named "hook" and
  // listens to "*".
  void Listen(const std::string& target) {
    const std::string url = target.starts_with("/") ? receiver_.URL(target) : target;
    auto e = integration_->CreateWebhookEndpoint.Execute({"hook", url, {"*"}, std::nullopt});
    ASSERT_TRUE(e.ok() && e->has_value());
  }

  // The "data" of the n-th delivery, as its JSON text.
  std::string DataOf(size_t n) {
    std::vector<testreceiver::Delivery> seen = receiver_.Seen();
    if (seen.size() <= n) return "<no delivery>";
    const std::string& body = seen[n].body;
    const size_t at = body.find(",\"data\":");
    return at == std::string::npos ? body : body.substr(at + 8, body.size() - at - 9);
  }

  // A failed insert is recorded with EXPECT and a default Channel comes back, so the test goes on
  // and fails at its own checks.
  models::Channel MakeChannel(const std::string& slug, const std::string& name) {
    models::Attrs a;
    a.Set("name", name).Set("slug", slug).Set("source_type", 1).Set("stream_key", "k-" + slug);
    auto c = models::CreateChannel(app_->Q, a);
    EXPECT_TRUE(c.ok() && c->has_value());
    return c.ok() && c->has_value() ? **c : models::Channel{};
  }

  std::unique_ptr<app::App> app_;
  std::unique_ptr<integration::Module> integration_;
  std::unique_ptr<Module> m_;
  testreceiver::Receiver receiver_;
};

// The keys come in a fixed order: level, message, channel, then the extras. An extra "message"
// keeps its slot but changes only the webhook data, not the stored row. Level 7 is stored as 7,
// while its label and LevelEnum read as INFO.
TEST_P(EventTest, DataKeepsItsOrderAndExtraKeysOverride) {
  Listen("/ok/events");
  const models::Channel ch = MakeChannel("news", "News & <Co>");

  auto e = m_->RecordEvent.Execute(EventLevel::kOK, "line.created", "Line created", ch,
                                   Obj({"line", Obj({"id", 3, "name", "L"})}));
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->ChannelID, ch.ID);
  // The name "News & <Co>" appears in the JSON as written, with no escaping of & or <.
  EXPECT_EQ(DataOf(0),
            "{\"level\":\"OK\",\"message\":\"Line created\",\"channel\":{\"id\":" +
                std::to_string(ch.ID) +
                ",\"name\":\"News & <Co>\",\"slug\":\"news\"},\"line\":{\"id\":3,\"name\":\"L\"}}");

  // "message" keeps its place with the extra text; a new key follows "channel".
  auto o = m_->RecordEvent.Execute(EventLevel(7), "epg.failed", "Import failed", std::nullopt,
                                   Obj({"message", "override", "source", "xmltv"}));
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(DataOf(1),
            "{\"level\":\"INFO\",\"message\":\"override\",\"channel\":null,\"source\":\"xmltv\"}");
  EXPECT_EQ(o->Level, 7);
  EXPECT_EQ(o->LevelEnum(), EventLevel::kInfo);
  EXPECT_EQ(o->Message, "Import failed");
  EXPECT_FALSE(o->ChannelID.has_value());
  // Without a channel, ChannelID stays empty and nothing is loaded.
  EXPECT_FALSE(o->ChannelLoaded);
}

TEST_P(EventTest, MessageIsCutTo500Characters) {
  Listen("/ok/events");
  std::string message;
  for (int i = 0; i < 600; ++i) message += i % 2 ? "a" : "\xC3\xA9";  // 600 characters, 900 bytes
  auto e = m_->RecordEvent.Execute(EventLevel::kWarn, "channel.failover", message);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  // The expected text comes from the same Truncate helper, and RuneCount checks that it holds 500
  // characters, not 500 bytes. The returned event, the stored row and the webhook are all compared
  // against it.
  const std::string want = support::Truncate(message, 500);
  EXPECT_EQ(base::RuneCount(e->Message), 500u);
  EXPECT_EQ(e->Message, want);
  // The row is read straight from the events table, so the stored value is checked and not only
  // the returned one.
  auto row = app_->Q.First("SELECT message FROM events WHERE id = ?", {e->ID});
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->String("message"), want);
  EXPECT_EQ(DataOf(0), "{\"level\":\"WARN\",\"message\":\"" + want + "\",\"channel\":null}");
}

// One endpoint points at a port where nothing listens, and the other gets a 500 from the receiver.
// The event is still recorded and returned. Only the second request reaches the receiver, and each
// endpoint counts one failure.
TEST_P(EventTest, UnreachableOrFailingReceiversDoNotChangeTheResult) {
  Listen("http://127.0.0.1:" + std::to_string(testreceiver::ClosedPort()) + "/hook");
  Listen("/status/500?len=10");
  auto e = m_->RecordEvent.Execute(EventLevel::kError, "channel.offline", "Gone");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->Type, "channel.offline");
  // kError is stored as the number 4.
  EXPECT_EQ(e->Level, 4);
  EXPECT_EQ(receiver_.Seen().size(), 1u);
  EXPECT_EQ(models::CountEvents(app_->Q).value_or(0), 1);
  auto rows = app_->Q.Rows("SELECT failures_count FROM webhook_endpoints ORDER BY id");
  ASSERT_TRUE(rows.ok() && rows->size() == 2u);
  EXPECT_EQ((*rows)[0].Int64("failures_count"), 1);
  EXPECT_EQ((*rows)[1].Int64("failures_count"), 1);
}

// After a committed transaction the event is written and sent once. The SQLite branch then calls
// from inside an open transaction.
TEST_P(EventTest, RecordingAfterACommittedTransaction) {
  Listen("/ok/events");
  Error tx = app_->Q.Transaction([&](models::Q q) -> Error {
    models::Attrs a;
    a.Set("name", "made").Set("slug", "made").Set("source_type", 1).Set("stream_key", "k");
    return q.Insert("channels", a).error();
  });
  ASSERT_OK(tx) << tx.Message();
  auto e = m_->RecordEvent.Execute(EventLevel::kInfo, "channel.created", "Channel created");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(receiver_.Seen().size(), 1u);

  // This applies only to SQLite, where the open transaction holds the only connection.
  if (GetParam() == dbx::kSqlite) {
    // From inside an open transaction the pool is out of reach: an error,
    // never a wait, and nothing is sent.
    Error inside = app_->Q.Transaction([&](models::Q) -> Error {
      auto r = m_->RecordEvent.Execute(EventLevel::kInfo, "channel.created", "too early");
      EXPECT_FALSE(r.ok());
      if (!r.ok()) {
        EXPECT_TRUE(r.error().Is(dbx::ErrReentrant())) << r.error().Message();
      }
      // The lambda returns an empty Error, so the outer transaction still commits even though the
      // inner RecordEvent failed.
      return Error();
    });
    EXPECT_OK(inside);
    EXPECT_EQ(receiver_.Seen().size(), 1u);
  }
}

// With no input, PerPage is 30 and the page is passed through. A per_page of 0 or -5 is raised to
// 1, and a null channel_id counts as not set.
TEST_P(EventTest, ListInputAndFilters) {
  httpx::Validated none;
  EventListData d = EventListDataFromAdmin(none, 2);
  EXPECT_EQ(d.PerPage, 30);
  EXPECT_FALSE(d.ChannelID.has_value());
  EXPECT_FALSE(d.MinLevel.has_value());
  EXPECT_EQ(d.Page, 2);
  for (const char* per : {"0", "-5"}) {
    httpx::Validated v;
    v.Set("per_page", per);
    v.Set("channel_id", nullptr);
    v.Set("min_level", "3");
    EventListData x = EventListDataFromAdmin(v, 1);
    EXPECT_EQ(x.PerPage, 1) << per;
    EXPECT_FALSE(x.ChannelID.has_value());
    EXPECT_EQ(x.MinLevel, 3);
  }

  const models::Channel ch = MakeChannel("one", "One");
  ASSERT_TRUE(m_->RecordEvent.Execute(EventLevel::kInfo, "channel.created", "a", ch).ok());
  ASSERT_TRUE(m_->RecordEvent.Execute(EventLevel::kWarn, "channel.failover", "b", ch).ok());
  ASSERT_TRUE(m_->RecordEvent.Execute(EventLevel::kError, "epg.failed", "c").ok());
  // A minimum level of 3 drops the INFO event "a" and keeps "c" and "b", newest first. Listed
  // events come with their channel loaded.
  auto page = m_->ListEvents.Execute({std::nullopt, 3, 30, 1});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].Message, "c");
  EXPECT_EQ(page->Items[1].Message, "b");
  ASSERT_TRUE(page->Items[1].Channel.has_value());
  EXPECT_EQ(page->Items[1].Channel->Slug, "one");
  // This filters by the channel at every level (0), one item per page, page 2. The total counts
  // both of the channel's events, and page 2 holds the older one, "a".
  auto mine = m_->ListEvents.Execute({ch.ID, 0, 1, 2});
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->Total, 2);
  ASSERT_EQ(mine->Items.size(), 1u);
  EXPECT_EQ(mine->Items[0].Message, "a");
}

// One instance runs per dialect from dbx::testdb::Dialects, named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, EventTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::event
