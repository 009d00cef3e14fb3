// Bouquet records: counts, the channel loader, search and the bouquet
// queries over the real schema on SQLite and PostgreSQL.

#include "models/bouquet.h"

#include <gtest/gtest.h>

#include "models/access_token.h"
#include "models/testrecords.h"
#include "testing/ok.h"

namespace vekplane::models {
namespace {

class BouquetDBTest : public testrecords::RecordsTest {};

TEST_P(BouquetDBTest, CountsAgainstCountBouquetChannels) {
  int64_t b = NewBouquet("b");
  int64_t a = NewChannel("alpha");
  int64_t gone = NewChannel("gone");
  // The soft-deleted channel stays linked, so it counts among the link rows but not in
  // ChannelsCount or Channels.
  SoftDelete("channels", gone);
  ASSERT_OK(SyncBouquetChannels(q_, b, {a, gone}));
  int64_t t1 = NewToken("t1");
  int64_t t2 = NewToken("t2");
  // t2's link to b remains after the soft delete, but AccessTokensCount leaves it out.
  SoftDelete("access_tokens", t2);
  ASSERT_OK(SyncAccessTokenBouquets(q_, t1, {b}));
  ASSERT_OK(SyncAccessTokenBouquets(q_, t2, {b}));
  // A bouquet with no links checks that the counts come back as 0, not absent, and that the loaded
  // list is empty but marked loaded.
  int64_t lonely = NewBouquet("lonely");

  auto found = FindBouquet(q_, b);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_TRUE(*found);
  // Two links, one to a soft-deleted channel: the counting subquery sees only alpha.
  EXPECT_EQ((*found)->ChannelsCount, 1);  // the deleted channel's link is left out
  EXPECT_EQ((*found)->AccessTokensCount, 1);
  auto links = CountBouquetChannels(q_, b);
  ASSERT_TRUE(links.ok());
  EXPECT_EQ(*links, 2);  // every link row
  ASSERT_TRUE((*found)->ChannelsLoaded);
  ASSERT_EQ((*found)->Channels.size(), 1u);
  EXPECT_EQ((*found)->Channels[0].ID, a);

  auto empty = FindBouquet(q_, lonely);
  ASSERT_TRUE(empty.ok() && *empty);
  EXPECT_EQ((*empty)->ChannelsCount, 0);
  EXPECT_EQ((*empty)->AccessTokensCount, 0);
  EXPECT_TRUE((*empty)->ChannelsLoaded);
  EXPECT_TRUE((*empty)->Channels.empty());

  auto page = ListBouquets(q_, "", 1, 15);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].ChannelsCount, 1);
  EXPECT_EQ(page->Items[0].AccessTokensCount, 1);
  // ListBouquets returns counts without running the channel loader.
  EXPECT_FALSE(page->Items[0].ChannelsLoaded);  // the list loads no channels

  // Deleting a channel takes its links with it.
  ASSERT_OK(ForceDeleteChannel(q_, gone));
  links = CountBouquetChannels(q_, b);
  ASSERT_TRUE(links.ok());
  EXPECT_EQ(*links, 1);
  ASSERT_OK(ForceDeleteChannel(q_, a));
  links = CountBouquetChannels(q_, b);
  ASSERT_TRUE(links.ok());
  EXPECT_EQ(*links, 0);
}

TEST_P(BouquetDBTest, FindOfAMissingOrDeletedBouquetRunsNoChannelQuery) {
  int64_t gone = NewBouquet("gone");
  SoftDelete("bouquets", gone);
  // 9999 has no row; the loop covers both the soft-deleted path and the missing path.
  for (int64_t id : {gone, int64_t{9999}}) {
    auto counter = Counter();
    auto r = FindBouquet(Through(counter), id);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_FALSE(*r);
    // Exactly one statement, the counted head query; the channel loader never runs.
    EXPECT_EQ(counter.statements, 1);
  }
  auto exists = BouquetExists(q_, gone);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  auto list = ListBouquets(q_, "", 1, 15);
  ASSERT_TRUE(list.ok());
  // The only bouquet is soft-deleted, so the total is 0 and the page is empty.
  EXPECT_EQ(list->Total, 0);
  EXPECT_TRUE(list->Items.empty());
}

TEST_P(BouquetDBTest, ListSearchesNamesAndOrdersBySortOrderThenName) {
  Attrs late;
  // sort_order 2 puts sport last even though "sport" sorts between the two news names by name.
  late.Set("sort_order", 2).Set("description", "all the news");
  int64_t sport = NewBouquet("sport", late);
  Attrs first;
  first.Set("sort_order", 1);
  int64_t worldNews = NewBouquet("world news", first);
  int64_t localNews = NewBouquet("local news", first);

  auto all = ListBouquets(q_, "", 1, 15);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->Items.size(), 3u);
  // Both news bouquets have sort_order 1, so the name breaks the tie: "local news" before "world
  // news".
  EXPECT_EQ(all->Items[0].ID, localNews);
  EXPECT_EQ(all->Items[1].ID, worldNews);
  EXPECT_EQ(all->Items[2].ID, sport);
  EXPECT_EQ(all->Items[2].Description, "all the news");
  // No description was set, so the optional stays absent.
  EXPECT_FALSE(all->Items[0].Description);

  // With perPage 1 the two matches span two pages; page 1 holds only localNews.
  auto news = ListBouquets(q_, "news", 1, 1);
  ASSERT_TRUE(news.ok());
  // sport's description "all the news" contains "news", yet sport is not counted.
  EXPECT_EQ(news->Total, 2);  // the description is not searched
  ASSERT_EQ(news->Items.size(), 1u);
  EXPECT_EQ(news->Items[0].ID, localNews);
  EXPECT_EQ(news->LastPage(), 2);

  auto exists = BouquetExists(q_, sport);
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
  Attrs rename;
  rename.Set("name", "sports");
  // An update with only the name column leaves the other fields as they were.
  ASSERT_OK(UpdateBouquet(q_, sport, rename));
  auto renamed = FindBouquet(q_, sport);
  ASSERT_TRUE(renamed.ok() && *renamed);
  EXPECT_EQ((*renamed)->Name, "sports");
}

TEST_P(BouquetDBTest, ChannelLoaderOrdersAndKeepsOwnersApart) {
  Attrs second;
  second.Set("sort_order", 1);
  // zulu keeps the default sort order, which the expected result puts ahead of the sort_order 1
  // pair.
  int64_t zulu = NewChannel("zulu");
  int64_t bravo = NewChannel("bravo", second);
  int64_t alpha = NewChannel("alpha", second);
  int64_t b1 = NewBouquet("one");
  int64_t b2 = NewBouquet("two");
  ASSERT_OK(q_.Transaction([&](Q tx) -> Error {
    // The link order does not matter, since the loader orders by sort_order and then name.
    VEK_RETURN_IF_ERROR(SyncBouquetChannels(tx, b1, {bravo, alpha, zulu}));
    return SyncBouquetChannels(tx, b2, {alpha});
  }));

  // The records hold only IDs, which is all the loader reads from them.
  std::vector<Bouquet> bouquets(2);
  bouquets[0].ID = b1;
  bouquets[1].ID = b2;
  auto counter = Counter();
  ASSERT_OK(LoadBouquetChannels(Through(counter), bouquets));
  // Both bouquets are filled by one statement.
  EXPECT_EQ(counter.statements, 1);
  std::vector<int64_t> got;
  for (const Channel& c : bouquets[0].Channels) got.push_back(c.ID);
  EXPECT_EQ(got, (std::vector<int64_t>{zulu, alpha, bravo}));
  ASSERT_EQ(bouquets[1].Channels.size(), 1u);
  EXPECT_EQ(bouquets[1].Channels[0].ID, alpha);
  // The bouquet loader does not load the channels' profiles.
  EXPECT_FALSE(bouquets[0].Channels[0].ProfilesLoaded);

  std::vector<Bouquet> none;
  auto counter2 = Counter();
  // An empty input runs no statement at all.
  ASSERT_OK(LoadBouquetChannels(Through(counter2), none));
  EXPECT_EQ(counter2.statements, 0);
}

TEST_P(BouquetDBTest, DetachThenDeleteLeavesNoLinks) {
  int64_t ch = NewChannel("alpha");
  int64_t tok = NewToken("t");
  Attrs a;
  a.Set("name", "b");
  auto id = CreateBouquet(q_, a);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  ASSERT_OK(SyncBouquetChannels(q_, *id, {ch}));
  ASSERT_OK(SyncAccessTokenBouquets(q_, tok, {*id}));

  // A link to a missing channel is refused, and the transaction undoes the rest.
  Error err = q_.Transaction([&](Q tx) -> Error { return SyncBouquetChannels(tx, *id, {9999}); });
  EXPECT_TRUE(err);
  // The sync to the missing channel changed nothing; the single link from before remains.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bouquet_channel WHERE bouquet_id = ?", {*id}), 1);

  ASSERT_OK(q_.Transaction([&](Q tx) -> Error {
    VEK_RETURN_IF_ERROR(DetachBouquet(tx, *id));
    return ForceDeleteBouquet(tx, *id);
  }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bouquet_channel"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM access_token_bouquet"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bouquets"), 0);
  // Detaching and deleting the bouquet leaves the channel row in place.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channels"), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, BouquetDBTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::models
