// Server update records over the real schema on SQLite and PostgreSQL.

#include "models/server_update.h"

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "models/testrecords.h"
#include "testing/ok.h"

namespace vekplane::models {
namespace {

using testrecords::At;

class ServerUpdateDBTest : public testrecords::RecordsTest {
 protected:
  // Sets remote_id and, unless given, version "1.0." plus the remote id. On failure it records the
  // error and returns an empty record so the test can go on.
  ServerUpdate NewUpdate(const std::string& remoteID, Attrs extra = {}) {
    extra.Set("remote_id", remoteID);
    if (!extra.Has("version")) extra.Set("version", "1.0." + remoteID);
    auto u = CreateServerUpdate(q_, extra);
    EXPECT_TRUE(u.ok()) << u.error().Message();
    EXPECT_TRUE(u.ok() && u->has_value());
    return u.ok() && u->has_value() ? **u : ServerUpdate{};
  }
  // Rereads the row by id, returning an empty record when it is missing or the read fails.
  ServerUpdate Reload(int64_t id) {
    auto u = FindServerUpdate(q_, id);
    EXPECT_TRUE(u.ok() && u->has_value());
    return u.ok() && u->has_value() ? **u : ServerUpdate{};
  }
  // Inserts a user with only the columns given here, for use as a decider.
  int64_t NewAdmin(const std::string& email) {
    return Insert("users", Attrs().Set("name", "Admin").Set("email", email).Set("password", "x"));
  }
};

TEST_P(ServerUpdateDBTest, WithdrawalRejectsOnlyPendingUpdatesNoLongerAnnounced) {
  // The fake clock sits at 08:00 so that every creation time is known.
  clock::ScopedFakeTime fake(At(2026, 10, 15, 8, 0, 0));
  int64_t admin = NewAdmin("a@example.com");
  ServerUpdate a = NewUpdate("A");
  ServerUpdate b = NewUpdate("B");
  ServerUpdate c = NewUpdate("C");
  // D is already accepted, with a decider and a decision time. The withdrawal must leave it as it
  // is.
  ServerUpdate d = NewUpdate("D", Attrs()
                                      .Set("status", 2)
                                      .Set("decided_by", admin)
                                      .Set("decided_at", At(2026, 10, 15, 7, 0, 0)));
  // The status was not set, so the column default of 1, pending, applies.
  EXPECT_EQ(a.Status, 1);  // the column default

  // Moving the clock to 09:00 makes the withdrawal's times distinguishable from the creation
  // times.
  fake.Set(At(2026, 10, 15, 9, 0, 0));
  // A and B are still announced and D is decided, so only C is withdrawn.
  ASSERT_OK(WithdrawPendingNotIn(q_, {"A", "B"}));
  ServerUpdate withdrawn = Reload(c.ID);
  EXPECT_EQ(withdrawn.StatusEnum(), enums::UpdateStatus::kRejected);
  EXPECT_EQ(withdrawn.Log, "Withdrawn by the management server");
  EXPECT_EQ(withdrawn.DecidedAt, At(2026, 10, 15, 9, 0, 0));
  EXPECT_EQ(withdrawn.UpdatedAt, At(2026, 10, 15, 9, 0, 0));
  // A withdrawal records no decider.
  EXPECT_FALSE(withdrawn.DecidedBy.has_value());
  EXPECT_EQ(Reload(a.ID).Status, 1);
  EXPECT_EQ(Reload(b.ID).Status, 1);
  ServerUpdate decided = Reload(d.ID);
  EXPECT_EQ(decided.Status, 2);
  EXPECT_EQ(decided.DecidedBy, admin);
  EXPECT_EQ(decided.DecidedAt, At(2026, 10, 15, 7, 0, 0));
  // The decided row still has its 08:00 updated_at, which shows the statement never wrote to it.
  EXPECT_EQ(decided.UpdatedAt, At(2026, 10, 15, 8, 0, 0));
  EXPECT_FALSE(decided.Log.has_value());

  // With an empty list, every remaining pending update, here A and B, becomes 3, rejected.
  ASSERT_OK(WithdrawPendingNotIn(q_, {}));
  EXPECT_EQ(Reload(a.ID).Status, 3);
  EXPECT_EQ(Reload(b.ID).Status, 3);
  EXPECT_EQ(Reload(d.ID).Status, 2);
  auto pending = PendingServerUpdates(q_);
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  EXPECT_TRUE(pending->empty());
}

TEST_P(ServerUpdateDBTest, RecordReadsAsStored) {
  // bare has only remote_id and version, so every nullable column reads as absent.
  ServerUpdate bare = NewUpdate("bare");
  EXPECT_FALSE(bare.Notes.has_value());
  EXPECT_FALSE(bare.DownloadURL.has_value());
  EXPECT_FALSE(bare.Checksum.has_value());
  EXPECT_FALSE(bare.PublishedAt.has_value());
  EXPECT_FALSE(bare.DecidedBy.has_value());
  EXPECT_FALSE(bare.DecidedByLoaded);
  EXPECT_EQ(bare.LogString(), "");
  // CreatedAt is filled by the insert's timestamps.
  EXPECT_TRUE(bare.CreatedAt.has_value());

  ServerUpdate full = NewUpdate("full", Attrs()
                                            .Set("notes", "")
                                            .Set("download_url", "http://127.0.0.1/v2")
                                            .Set("checksum", "sha256:abc")
                                            .Set("published_at", At(2026, 10, 1, 12, 0, 0))
                                            .Set("log", "ran"));
  // An empty string is stored and read back as present, not NULL.
  EXPECT_EQ(full.Notes, "");  // empty, not absent
  EXPECT_EQ(full.DownloadURL, "http://127.0.0.1/v2");
  EXPECT_EQ(full.Checksum, "sha256:abc");
  EXPECT_EQ(full.PublishedAt, At(2026, 10, 1, 12, 0, 0));
  EXPECT_EQ(full.LogString(), "ran");

  Attrs odd;
  // Status 9 is written as given. Neither the update nor the schema rejects it here.
  odd.Set("status", 9).Set("applied_at", At(2026, 10, 2, 0, 0, 0));
  ASSERT_OK(UpdateServerUpdate(q_, full.ID, odd));
  ServerUpdate reread = Reload(full.ID);
  EXPECT_EQ(reread.Status, 9);
  // The stored 9 reads back unchanged, but StatusEnum falls back to pending.
  EXPECT_EQ(reread.StatusEnum(), enums::UpdateStatus::kPending);
  EXPECT_EQ(reread.AppliedAt, At(2026, 10, 2, 0, 0, 0));

  auto byRemote = FindServerUpdateByRemoteID(q_, "full");
  ASSERT_TRUE(byRemote.ok() && byRemote->has_value());
  EXPECT_EQ((*byRemote)->ID, full.ID);
  auto missing = FindServerUpdateByRemoteID(q_, "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  Attrs dup;
  dup.Set("remote_id", "full").Set("version", "9");
  // A second row with remote id full fails on insert.
  EXPECT_FALSE(CreateServerUpdate(q_, dup).ok());
}

// Needs no database, so it is a plain TEST rather than a per-dialect one.
TEST(ServerUpdateTest, StatusEnumFallsBackToPending) {
  // 1 belongs in this loop because it is itself the stored value of pending. The others are out of
  // range.
  for (int64_t stored : {0, 1, 6, 9, -1}) {
    ServerUpdate u;
    u.Status = stored;
    EXPECT_EQ(u.StatusEnum(), enums::UpdateStatus::kPending) << stored;
  }
  // 2 to 5 come back as the same numbers through the cast.
  for (int64_t stored : {2, 3, 4, 5}) {
    ServerUpdate u;
    u.Status = stored;
    EXPECT_EQ(static_cast<int64_t>(u.StatusEnum()), stored);
  }
}

TEST_P(ServerUpdateDBTest, ListFiltersAndPending) {
  // The publication dates are r1 January, r3 and r4 February, r2 March. r3 alone is accepted.
  NewUpdate("r1", Attrs().Set("version", "2.0.0").Set("published_at", At(2026, 1, 1)));
  NewUpdate("r2", Attrs()
                      .Set("version", "2.1.0")
                      .Set("notes", "fixes for 2.0")
                      .Set("published_at", At(2026, 3, 1)));
  NewUpdate("r3", Attrs().Set("version", "3.0.0").Set("status", 2).Set("published_at",
                                                                         At(2026, 2, 1)));
  NewUpdate("r4", Attrs().Set("version", "1.9.0").Set("published_at", At(2026, 2, 1)));

  auto versions = [](const Page<ServerUpdate>& p) {
    std::vector<std::string> out;
    for (const ServerUpdate& u : p.Items) out.push_back(u.Version);
    return out;
  };
  ServerUpdateFilters f;
  f.Status = 0;
  // Page 0 and per-page 0 are normalised to page 1 of 15 rows, so all four rows come back.
  auto all = ListServerUpdates(q_, f, 0, 0);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // Ordered by id DESC: r4, r3, r2, r1.
  EXPECT_EQ(versions(*all), (std::vector<std::string>{"1.9.0", "3.0.0", "2.1.0", "2.0.0"}));
  EXPECT_EQ(all->Total, 4);

  f.Search = "2.0";  // the version of one, the notes of another
  auto searched = ListServerUpdates(q_, f, 1, 15);
  ASSERT_TRUE(searched.ok()) << searched.error().Message();
  // Both matches keep id DESC order, so r2 comes before r1.
  EXPECT_EQ(versions(*searched), (std::vector<std::string>{"2.1.0", "2.0.0"}));

  f.Search = "";
  f.Status = 2;
  auto accepted = ListServerUpdates(q_, f, 1, 15);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(versions(*accepted), (std::vector<std::string>{"3.0.0"}));

  // Three rows per page put r4, r3 and r2 on page 1 and r1 on page 2. LastPage is 4 / 3 rounded
  // up, which is 2.
  auto paged = ListServerUpdates(q_, ServerUpdateFilters{}, 2, 3);
  ASSERT_TRUE(paged.ok());
  EXPECT_EQ(versions(*paged), (std::vector<std::string>{"2.0.0"}));
  EXPECT_EQ(paged->LastPage(), 2);

  auto pending = PendingServerUpdates(q_);
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  std::vector<std::string> pendingVersions;
  for (const ServerUpdate& u : *pending) pendingVersions.push_back(u.Version);
  // r3 is not pending. The rest sort by published_at descending: r2 in March, r4 in February, r1
  // in January.
  EXPECT_EQ(pendingVersions, (std::vector<std::string>{"2.1.0", "1.9.0", "2.0.0"}));
}

// Both dialects agree: an update without a publication time comes after
// every dated one (PostgreSQL alone would list it first).
TEST_P(ServerUpdateDBTest, PendingListsUndatedUpdatesLast) {
  // undated has a NULL published_at.
  NewUpdate("undated", Attrs().Set("version", "0.1.0"));
  NewUpdate("old", Attrs().Set("version", "1.0.0").Set("published_at", At(2026, 1, 1)));
  NewUpdate("new", Attrs().Set("version", "2.0.0").Set("published_at", At(2026, 3, 1)));
  auto pending = PendingServerUpdates(q_);
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  std::vector<std::string> versions;
  for (const ServerUpdate& u : *pending) versions.push_back(u.Version);
  EXPECT_EQ(versions, (std::vector<std::string>{"2.0.0", "1.0.0", "0.1.0"}));
}

TEST_P(ServerUpdateDBTest, LoadDecidedByFillsUsersWithOneQuery) {
  // leaving is deleted later to show the foreign key clearing decided_by.
  int64_t admin = NewAdmin("a@example.com");
  int64_t leaving = NewAdmin("b@example.com");
  std::vector<ServerUpdate> list = {
      NewUpdate("u1", Attrs().Set("status", 2).Set("decided_by", admin)),
      NewUpdate("u2"),
      NewUpdate("u3", Attrs().Set("status", 3).Set("decided_by", leaving)),
      NewUpdate("u4", Attrs().Set("status", 3).Set("decided_by", admin)),
  };
  // gone has no row of its own, and 999999 matches no user, so the load finds nothing for it.
  ServerUpdate gone;  // a decider whose row vanished after the read
  gone.DecidedBy = 999999;
  list.push_back(gone);

  testrecords::CountingExecutor ex = Counter();
  ASSERT_OK(LoadDecidedBy(Through(ex), list));
  // Three decided rows with two distinct users plus one missing id still take a single statement.
  EXPECT_EQ(ex.statements, 1);
  for (const ServerUpdate& u : list) EXPECT_TRUE(u.DecidedByLoaded);
  ASSERT_TRUE(list[0].DecidedByUser.has_value());
  EXPECT_EQ(list[0].DecidedByUser->Email, "a@example.com");
  // u2 has no decider, yet it is marked loaded.
  EXPECT_FALSE(list[1].DecidedByUser.has_value());
  ASSERT_TRUE(list[2].DecidedByUser.has_value());
  EXPECT_EQ(list[2].DecidedByUser->ID, leaving);
  EXPECT_EQ(list[3].DecidedByUser->ID, admin);
  // A decider id with no user row leaves the user empty.
  EXPECT_FALSE(list[4].DecidedByUser.has_value());

  // Deleting the decider clears the reference through the foreign key.
  ASSERT_TRUE(q_.Exec("DELETE FROM users WHERE id = ?", {leaving}).ok());
  EXPECT_FALSE(Reload(list[2].ID).DecidedBy.has_value());

  std::vector<ServerUpdate> undecided = {NewUpdate("u5"), NewUpdate("u6")};
  testrecords::CountingExecutor none = Counter();
  ASSERT_OK(LoadDecidedBy(Through(none), undecided));
  // When no update has a decider no statement runs, yet every update is still marked loaded.
  EXPECT_EQ(none.statements, 0);
  for (const ServerUpdate& u : undecided) EXPECT_TRUE(u.DecidedByLoaded);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ServerUpdateDBTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::models
