// Bouquets over a migrated App of either dialect: their inputs and channel
// links, and the deletion that may not leave a line without bouquets, also
// against concurrent deletions and line writes.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/testapp.h"
#include "httpx/errors.h"
#include "models/access_token.h"
#include "models/channel.h"
#include "models/line_scope.h"
#include "modules/bouquet/module.h"
#include "testing/ok.h"

namespace vekplane::modules::bouquet {
namespace {

// Builds a Validated from key-value pairs, so a test states exactly which keys are present; a key
// left out is absent, which differs from a key set to an empty value.
httpx::Validated Input(std::initializer_list<std::pair<const char*, Value>> values) {
  httpx::Validated v;
  for (const auto& [k, val] : values) v.Set(k, val);
  return v;
}

// Wraps ids into a List of Values, the shape channel_ids takes; Ids({}) gives an empty list, which
// an update reads as removing every channel.
List Ids(std::initializer_list<int64_t> ids) {
  List l;
  l.reserve(ids.size());
  for (int64_t id : ids) l.emplace_back(id);
  return l;
}

class BouquetTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Each parameter names a database dialect, and each test gets its own migrated app; a failed
  // migration stops the test before the module is built.
  void SetUp() override {
    app_ = testapp::NewMigrated(GetParam());
    ASSERT_TRUE(app_);
    m_ = New(app_.get());
  }
  // The module is released before the app it points into; Close's error is dropped.
  void TearDown() override {
    m_.reset();
    if (app_) (void)app_->Close();
  }

  // Inserts the row straight through the query handle, with no channel use case involved; returns
  // 0 when the insert fails.
  int64_t NewChannel(const std::string& slug, int64_t sortOrder) {
    models::Attrs a;
    a.Set("name", slug).Set("slug", slug).Set("source_type", 1).Set("stream_key", "k-" + slug);
    a.Set("sort_order", sortOrder);
    return app_->Q.Insert("channels", a).value_or(0);
  }
  // Fails the test, with the error message or "none", when creation errors or reads back nothing;
  // it then returns an empty Bouquet so the caller can go on.
  models::Bouquet Create(httpx::Validated v) {
    auto b = m_->CreateBouquet.Execute(CreateBouquetDataFromAdmin(v));
    EXPECT_TRUE(b.ok() && b->has_value()) << (b.ok() ? "none" : b.error().Message());
    return b.ok() && b->has_value() ? **b : models::Bouquet{};
  }
  // A line linked to the given bouquets.
  int64_t NewLine(const std::string& text, const std::vector<int64_t>& bouquets, bool active = true) {
    // The same text serves as both name and token; id is 0 when the insert fails.
    models::Attrs a;
    a.Set("name", text).Set("token", text).Set("is_active", active);
    int64_t id = app_->Q.Insert("access_tokens", a).value_or(0);
    EXPECT_OK(models::SyncAccessTokenBouquets(app_->Q, id, bouquets));
    return id;
  }
  // -1 marks a failed count, so it never matches an expected count.
  int64_t Links(int64_t line) {
    return app_->Q.Count("SELECT COUNT(*) FROM access_token_bouquet WHERE access_token_id = ?", {line})
        .value_or(-1);
  }
  int64_t Count(const std::string& sql) { return app_->Q.Count(sql).value_or(-1); }

  std::unique_ptr<app::App> app_;
  std::unique_ptr<Module> m_;
};

// Channel slugs in the order the bouquet lists them, for order checks.
std::vector<std::string> Slugs(const models::Bouquet& b) {
  std::vector<std::string> out;
  for (const models::Channel& c : b.Channels) out.push_back(c.Slug);
  return out;
}

TEST_P(BouquetTest, ChannelLinksAndColumns) {
  // c4 has sort_order 2 and c7 has 1, so the expected order "seven", "four" follows sort_order,
  // not the order given.
  const int64_t c4 = NewChannel("four", 2);
  const int64_t c7 = NewChannel("seven", 1);
  // c4 is given twice but is linked once, hence two channels and two link rows.
  models::Bouquet b = Create(Input({{"name", Value("Sports")},
                                    {"channel_ids", Value(List{Value(c4), Value(c4), Value(c7)})}}));
  EXPECT_EQ(b.ChannelsCount, 2);
  EXPECT_EQ(Slugs(b), (std::vector<std::string>{"seven", "four"}));
  EXPECT_FALSE(b.Description);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bouquet_channel"), 2);

  // An empty channel_ids with no other key clears every link without writing the row, so
  // updated_at stays equal.
  auto u = m_->UpdateBouquet.Execute(b, UpdateBouquetDataFromArray(Input({{"channel_ids", Ids({})}})));
  ASSERT_TRUE(u.ok() && u->has_value());
  EXPECT_EQ((*u)->ChannelsCount, 0);
  EXPECT_EQ((*u)->UpdatedAt, b.UpdatedAt) << "no row column written";

  // An empty description clears it; with no channel_ids the links stay as they are, which here is
  // none after the previous update.
  u = m_->UpdateBouquet.Execute(b, UpdateBouquetDataFromArray(Input(
                                       {{"description", Value("")}, {"name", Value("Sport")}})));
  ASSERT_TRUE(u.ok() && u->has_value());
  EXPECT_EQ((*u)->Name, "Sport");
  EXPECT_FALSE((*u)->Description);
  EXPECT_EQ((*u)->ChannelsCount, 0) << "channels untouched without channel_ids";

  // A missing channel fails the create as a whole.
  auto bad = m_->CreateBouquet.Execute(
      CreateBouquetDataFromAdmin(Input({{"name", Value("Bad")}, {"channel_ids", Ids({c4, 999})}})));
  // No channel with id 999 exists, so the failed link rolls back the insert and only "Sports"
  // remains.
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bouquets"), 1);

  // b.ID + 100 lies past every bouquet this test made.
  auto missing = m_->FindBouquetByID.Execute(b.ID + 100);
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().As<httpx::HTTPError>(), nullptr);
  EXPECT_EQ(missing.error().As<httpx::HTTPError>()->Message, "Bouquet not found");

  // "Spo" matches only "Sport" on page 1, with channels loaded.
  auto page = m_->ListBouquets.Execute(BouquetListDataFromAdmin(Input({{"search", Value("Spo")}}), 1), true);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_TRUE(page->Items[0].ChannelsLoaded);
}

TEST_P(BouquetTest, DeletingALinesOnlyBouquetIsRefused) {
  const int64_t c1 = NewChannel("one", 0);
  models::Bouquet only = Create(Input({{"name", Value("Only")}, {"channel_ids", Ids({c1})}}));
  models::Bouquet shared = Create(Input({{"name", Value("Shared")}}));
  models::Bouquet spare = Create(Input({{"name", Value("Spare")}}));
  // a and b depend on "only" alone (b is inactive, and it still counts); c also has "shared".
  const int64_t a = NewLine("a", {only.ID});
  const int64_t b = NewLine("b", {only.ID}, /*active=*/false);
  const int64_t c = NewLine("c", {only.ID, shared.ID});

  Error err = m_->DeleteBouquet.Execute(only);
  ASSERT_TRUE(err);
  const httpx::HTTPError* h = err.As<httpx::HTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Status, 422);
  EXPECT_EQ(h->Message,
            "Bouquet is the only bouquet of 2 line(s); give them another bouquet or delete them "
            "first.");
  EXPECT_TRUE(m_->FindBouquetByID.Execute(only.ID).ok());
  // The links are unchanged after the refusal: a 1, b 1 and c 2 make 4, and the channel link stays
  // too.
  EXPECT_EQ(Links(a) + Links(b) + Links(c), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bouquet_channel"), 1);

  // A soft-deleted other bouquet does not count as another.
  ASSERT_TRUE(app_->Q.Exec("UPDATE bouquets SET deleted_at = created_at WHERE id = ?", {shared.ID}).ok());
  // With "shared" soft-deleted, c has no other live bouquet, so c joins a and b: 3 lines.
  err = m_->DeleteBouquet.Execute(only);
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<httpx::HTTPError>()->Message.find("of 3 line(s)"), std::string::npos);

  // Lines with another bouquet, or none linked: the deletion goes through.
  ASSERT_OK(models::SyncAccessTokenBouquets(app_->Q, a, {only.ID, spare.ID}));
  ASSERT_OK(models::SyncAccessTokenBouquets(app_->Q, b, {spare.ID}));
  ASSERT_OK(models::SyncAccessTokenBouquets(app_->Q, c, {spare.ID}));
  EXPECT_OK(m_->DeleteBouquet.Execute(only));
  EXPECT_FALSE(m_->FindBouquetByID.Execute(only.ID).ok());
  EXPECT_EQ(Links(a), 1);
  // The bouquet's channel link is gone with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bouquet_channel"), 0);
}

TEST_P(BouquetTest, ConcurrentDeletionsOfALinesTwoBouquetsLeaveItOne) {
  // Ten rounds give the two deletions several chances to interleave.
  for (int round = 0; round < 10; ++round) {
    models::Bouquet x = Create(Input({{"name", Value("X" + std::to_string(round))}}));
    models::Bouquet y = Create(Input({{"name", Value("Y" + std::to_string(round))}}));
    const int64_t line = NewLine("line-" + std::to_string(round), {x.ID, y.ID});
    // Both threads spin on go, so their deletions start as close together as possible.
    std::atomic<bool> go{false};
    Error ex, ey;
    std::thread tx([&] {
      while (!go.load()) std::this_thread::yield();
      ex = m_->DeleteBouquet.Execute(x);
    });
    std::thread ty([&] {
      while (!go.load()) std::this_thread::yield();
      ey = m_->DeleteBouquet.Execute(y);
    });
    go.store(true);
    tx.join();
    ty.join();
    // Exactly one error is set: one deletion succeeds and the other is refused.
    EXPECT_NE(static_cast<bool>(ex), static_cast<bool>(ey)) << "round " << round << ": exactly one";
    const Error& refused = ex ? ex : ey;
    ASSERT_NE(refused.As<httpx::HTTPError>(), nullptr) << refused.Message();
    EXPECT_EQ(refused.As<httpx::HTTPError>()->Status, 422);
    // The line keeps the one bouquet whose deletion was refused.
    EXPECT_EQ(Links(line), 1) << "round " << round;
  }
}

TEST_P(BouquetTest, ALineWriteRacingADeletionNeverEndsWithoutBouquets) {
  // The line moves onto the bouquet being deleted while the deletion runs:
  // either the move fails (bouquet gone) or the deletion is refused.
  for (int round = 0; round < 10; ++round) {
    models::Bouquet keep = Create(Input({{"name", Value("K" + std::to_string(round))}}));
    models::Bouquet doomed = Create(Input({{"name", Value("D" + std::to_string(round))}}));
    const int64_t line = NewLine("w-" + std::to_string(round), {keep.ID, doomed.ID});
    std::atomic<bool> go{false};
    Error del;
    std::thread deleter([&] {
      while (!go.load()) std::this_thread::yield();
      del = m_->DeleteBouquet.Execute(doomed);
    });
    Error write;
    std::thread writer([&] {
      while (!go.load()) std::this_thread::yield();
      // The writer locks the line against the bouquet it is about to link, then replaces its links
      // with doomed alone.
      write = app_->Q.Transaction([&](models::Q q) -> Error {
        VEK_RETURN_IF_ERROR(models::LockLineForBouquetWrite(q, line, {doomed.ID}));
        return models::SyncAccessTokenBouquets(q, line, {doomed.ID});
      });
    });
    go.store(true);
    deleter.join();
    writer.join();
    // Either order ends with a link, to keep or to doomed.
    EXPECT_GE(Links(line), 1) << "round " << round << ": delete " << del.Message()
                              << ", write " << write.Message();
    // del || write holds when at least one of the two failed.
    EXPECT_TRUE(del || write) << "round " << round << ": both cannot succeed";
  }
}

// Runs each test once per dialect from dbx::testdb::Dialects, named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, BouquetTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::bouquet
