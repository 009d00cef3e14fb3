// Guide sources and programmes over the real schema on SQLite and
// PostgreSQL.

#include "models/epg.h"

#include <gtest/gtest.h>

#include "models/testrecords.h"
#include "testing/ok.h"

namespace vekplane::models {
namespace {

using testrecords::At;

// All test times fall on one fixed day, so H(10, 30) against H(11) compares only the time of day.
Time H(int hour, int minute = 0) { return At(2026, 10, 15, hour, minute, 0); }

// Only the fields an insert writes are set; Description and Category stay absent (stored as NULL)
// and ID stays 0.
EpgProgramme Prog(int64_t channel, Time start, Time end, std::string title) {
  EpgProgramme p;
  p.ChannelID = channel;
  p.StartsAt = start;
  p.EndsAt = end;
  p.Title = std::move(title);
  return p;
}

// Reduces a list to its titles so that one EXPECT_EQ checks both the rows returned and their
// order.
std::vector<std::string> Titles(const std::vector<EpgProgramme>& list) {
  std::vector<std::string> out;
  for (const EpgProgramme& p : list) out.push_back(p.Title);
  return out;
}

// Runs once per dialect (see the instantiation at the end); q_ is the fixture's query handle on
// that dialect's database.
class EpgDBTest : public testrecords::RecordsTest {
 protected:
  void Store(const std::vector<EpgProgramme>& list) {
    ASSERT_OK(InsertProgrammes(q_, list));
  }
  // name and url are set on top of `extra`, so the other attributes a test passes are kept. On
  // failure the test is already marked failed and gets a default EpgSource instead of
  // dereferencing an empty result.
  EpgSource NewSource(const std::string& name, Attrs extra = {}) {
    extra.Set("name", name).Set("url", "http://127.0.0.1/" + name + ".xml");
    auto s = CreateEpgSource(q_, extra);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    EXPECT_TRUE(s.ok() && s->has_value());
    return s.ok() && s->has_value() ? **s : EpgSource{};
  }
};

// With the cut-off at 8:00, "never" (NULL) and "before" (7:59) are due. "at" is not, because the
// comparison is strict. "after" is not due, and "off" is disabled. Without a cut-off, all four
// enabled sources are returned.
TEST_P(EpgDBTest, SourcesAndTheImportsDue) {
  EpgSource never = NewSource("never");
  EpgSource before = NewSource("before", Attrs().Set("last_imported_at", H(7, 59)));
  NewSource("at", Attrs().Set("last_imported_at", H(8)));
  NewSource("after", Attrs().Set("last_imported_at", H(9)));
  EpgSource off = NewSource("off", Attrs().Set("is_enabled", false));

  EXPECT_TRUE(never.IsEnabled);  // the column default
  EXPECT_FALSE(off.IsEnabled);
  EXPECT_FALSE(never.LastImportedAt.has_value());
  EXPECT_FALSE(never.LastError.has_value());
  EXPECT_EQ(never.ProgrammesCount, 0);
  EXPECT_EQ(before.LastImportedAt, H(7, 59));

  auto due = EnabledEpgSourcesDue(q_, H(8));
  ASSERT_TRUE(due.ok()) << due.error().Message();
  std::vector<std::string> names;
  for (const EpgSource& s : *due) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"never", "before"}));

  auto forced = EnabledEpgSourcesDue(q_, std::nullopt);
  ASSERT_TRUE(forced.ok()) << forced.error().Message();
  EXPECT_EQ(forced->size(), 4u);

  Attrs outcome;
  outcome.Set("last_imported_at", H(10))
      .Set("last_error", "")
      .Set("programmes_count", 12)
      .Set("channels_matched", 3);
  ASSERT_OK(UpdateEpgSource(q_, never.ID, outcome));
  auto found = FindEpgSource(q_, never.ID);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->LastError, "");  // an empty error is not an absent one
  EXPECT_EQ((*found)->ProgrammesCount, 12);
  EXPECT_EQ((*found)->ChannelsMatched, 3);
  EXPECT_EQ((*found)->LastImportedAt, H(10));

  // A stored programme shows that deleting the source leaves the channel's programmes in place
  // (the count stays 1).
  int64_t ch = NewChannel("news");
  Store({Prog(ch, H(10), H(11), "kept")});
  ASSERT_OK(DeleteEpgSource(q_, never.ID));
  auto gone = FindEpgSource(q_, never.ID);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(*CountProgrammesForChannel(q_, ch), 1);
  auto all = ListEpgSources(q_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 4u);
  // Sources list by id, so once "never" (the first created) is deleted, "before" comes first.
  EXPECT_EQ(all->front().Name, "before");
}

// For the window [10:00, 12:00), "ends at from" fails ends_at > 10:00 and "starts at to" fails
// starts_at < 12:00. The other channel's row is filtered out by channel_id. The three kept rows
// come back by start: 9:00, 10:30, 11:59.
TEST_P(EpgDBTest, WindowIncludesOnlyOverlappingProgrammes) {
  int64_t ch = NewChannel("news");
  int64_t other = NewChannel("sport");
  Store({
      Prog(ch, H(12), H(13), "starts at to"),
      Prog(ch, H(9), H(10), "ends at from"),
      Prog(ch, H(11, 59), H(13), "starts before to"),
      Prog(ch, H(9), H(10, 1), "ends after from"),
      Prog(ch, H(10, 30), H(11), "inside"),
      Prog(other, H(10), H(12), "other channel"),
  });
  auto window = ProgrammesBetween(q_, ch, H(10), H(12));
  ASSERT_TRUE(window.ok()) << window.error().Message();
  EXPECT_EQ(Titles(*window),
            (std::vector<std::string>{"ends after from", "inside", "starts before to"}));
}

// "next" is the first start strictly after the given time. At 10:00, "ten" starts at that moment,
// so it is "now", and "overlapping" (10:30) is "next". At 10:45, "overlapping" has already
// started, so "next" skips ahead to "eleven".
TEST_P(EpgDBTest, NowAndNext) {
  int64_t ch = NewChannel("news");
  Store({
      Prog(ch, H(10), H(11), "ten"),
      Prog(ch, H(11), H(12), "eleven"),
      Prog(ch, H(12, 30), H(13), "half past twelve"),
      Prog(ch, H(10, 30), H(10, 50), "overlapping"),
  });
  struct Case {
    Time at;
    std::optional<std::string> now;
    std::optional<std::string> next;
  };
  const std::vector<Case> cases = {
      {H(9), std::nullopt, "ten"},
      {H(10), "ten", "overlapping"},  // at its start
      {H(10, 45), "ten", "eleven"},   // the earliest start wins
      {H(11), "eleven", "half past twelve"},  // at the end of "ten"
      {H(12), std::nullopt, "half past twelve"},   // the next one has not started
      {H(13), std::nullopt, std::nullopt},
  };
  // Both queries run for the same moment; a failure prints that moment in storage form.
  for (const Case& c : cases) {
    auto now = ProgrammeAiringAt(q_, ch, c.at);
    auto next = ProgrammeAfter(q_, ch, c.at);
    ASSERT_TRUE(now.ok() && next.ok());
    std::optional<std::string> nowTitle, nextTitle;
    if (*now) nowTitle = (*now)->Title;
    if (*next) nextTitle = (*next)->Title;
    EXPECT_EQ(nowTitle, c.now) << base::FormatStorage(c.at);
    EXPECT_EQ(nextTitle, c.next) << base::FormatStorage(c.at);
  }
}

// Shows that an empty Category is stored as an empty string, not as NULL. The COUNT confirms that
// only "bare" has NULL in both columns, and the title lookup is expected to match case exactly.
TEST_P(EpgDBTest, ProgrammesReadBackAsStored) {
  int64_t ch = NewChannel("news");
  EpgProgramme full = Prog(ch, H(10), H(11), "full");
  full.Description = "about it";
  full.Category = "";
  Store({full, Prog(ch, H(11), H(12), "bare")});
  auto list = ProgrammesBetween(q_, ch, H(0), H(23));
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  const EpgProgramme& a = (*list)[0];
  EXPECT_GT(a.ID, 0);
  EXPECT_EQ(a.ChannelID, ch);
  EXPECT_EQ(a.StartsAt, H(10));
  EXPECT_EQ(a.EndsAt, H(11));
  EXPECT_EQ(a.Description, "about it");
  EXPECT_EQ(a.Category, "");  // empty stays empty
  EXPECT_FALSE((*list)[1].Description.has_value());
  EXPECT_FALSE((*list)[1].Category.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM epg_programmes WHERE description IS NULL AND "
                  "category IS NULL"),
            1);
  EXPECT_TRUE(*ProgrammeTitleExists(q_, "bare"));
  EXPECT_FALSE(*ProgrammeTitleExists(q_, "Bare"));
}

// Rows are stored out of order on purpose. Asking for {b, a} still returns a's rows first, because
// the query orders by channel id, not by the order of the ids given. "b ended" (ends 10:00) fails
// ends_at > 10:00, and c is not asked for.
TEST_P(EpgDBTest, ChannelListsAndPruning) {
  int64_t a = NewChannel("a");
  int64_t b = NewChannel("b");
  int64_t c = NewChannel("c");
  Store({
      Prog(b, H(11), H(12), "b late"),
      Prog(a, H(10), H(11), "a early"),
      Prog(b, H(9), H(10), "b ended"),
      Prog(b, H(10), H(11), "b early"),
      Prog(c, H(10), H(11), "c"),
  });
  auto forExport = ProgrammesForChannelsEndingAfter(q_, {b, a}, H(10));
  ASSERT_TRUE(forExport.ok()) << forExport.error().Message();
  EXPECT_EQ(Titles(*forExport), (std::vector<std::string>{"a early", "b early", "b late"}));

  // The counting executor records every statement that reaches it. Empty id lists must return
  // before building a statement, so the count stays 0.
  testrecords::CountingExecutor ex = Counter();
  auto none = ProgrammesForChannelsEndingAfter(Through(ex), {}, H(10));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_OK(DeleteProgrammesOfChannels(Through(ex), {}));
  EXPECT_EQ(ex.statements, 0);

  ASSERT_OK(DeleteProgrammesEndedBefore(q_, H(10, 30)));
  EXPECT_EQ(*CountProgrammesForChannel(q_, b), 2);  // the one ending at 10:00 went
  ASSERT_OK(DeleteProgrammesEndedBefore(q_, H(11)));
  EXPECT_EQ(*CountProgrammesForChannel(q_, b), 2);  // ending exactly at the cut-off stays
  // Channel c is not in the list, so its one programme survives.
  ASSERT_OK(DeleteProgrammesOfChannels(q_, {a, b}));
  EXPECT_EQ(*CountProgrammesForChannel(q_, a), 0);
  EXPECT_EQ(*CountProgrammesForChannel(q_, b), 0);
  EXPECT_EQ(*CountProgrammesForChannel(q_, c), 1);
}

// Inside the transaction the old rows are deleted first. The second new row breaks the foreign
// key, so the whole transaction rolls back and both old rows come back unchanged.
TEST_P(EpgDBTest, FailedImportLeavesThePreviousProgrammes) {
  int64_t ch = NewChannel("news");
  Store({Prog(ch, H(8), H(9), "old one"), Prog(ch, H(9), H(10), "old two")});
  const int64_t missingChannel = ch + 1000;  // refused by the foreign key
  const std::vector<EpgProgramme> fresh = {Prog(ch, H(10), H(11), "new one"),
                                           Prog(missingChannel, H(11), H(12), "broken"),
                                           Prog(ch, H(12), H(13), "new three")};
  Error err = q_.Transaction([&](Q tx) -> Error {
    VEK_RETURN_IF_ERROR(DeleteProgrammesOfChannels(tx, {ch}));
    return InsertProgrammes(tx, fresh);
  });
  // An Error tests true when it holds a failure.
  ASSERT_TRUE(err);
  auto list = ProgrammesBetween(q_, ch, H(0), H(23));
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(Titles(*list), (std::vector<std::string>{"old one", "old two"}));

  // Outside a transaction the rows before the failure stay and the rest is
  // not tried.
  EXPECT_TRUE(InsertProgrammes(q_, fresh));
  EXPECT_FALSE(*ProgrammeTitleExists(q_, "new three"));
  EXPECT_TRUE(*ProgrammeTitleExists(q_, "new one"));
}

// Many rows (several multi-row statements on PostgreSQL, SQLite's page
// cache raised for them): all of them in order, and a failing row deep in
// a batch reports the error a lone insert of it gives, with the rows before
// it kept outside a transaction. SQLite's connection keeps the page cache
// it had, succeeding or failing.
TEST_P(EpgDBTest, ManyProgrammesInOrderAndAFailureDeepInABatch) {
  // On SQLite the cache is set to 20 beforehand. After every insert, success or failure, it is
  // read back to prove the raised page cache was put back.
  const int64_t ch = NewChannel("many");
  const bool sqlite = !q_.DB->IsPostgres();
  if (sqlite) {
    ASSERT_OK(q_.Exec("PRAGMA cache_size = 20").error());
  }
  auto expectCacheKept = [&] {
    if (sqlite) {
      EXPECT_EQ(*q_.Count("PRAGMA cache_size"), 20);
    }
  };
  // 1234 rows give PostgreSQL two full 500-row statements plus one of 234. On SQLite the count
  // exceeds 500, so the cache is raised to 1234 * 96 / 1024 = 115 KiB.
  constexpr int kRows = 1234;
  // Builds one-minute programmes p0, p1, … starting at midnight, with row `bad` replaced by badRow
  // (-1 replaces none). The last row ends at 20:34, inside the 0:00 to 23:00 window.
  auto many = [&](int bad, const EpgProgramme& badRow) {
    std::vector<EpgProgramme> list;
    for (int i = 0; i < kRows; ++i) {
      list.push_back(i == bad ? badRow
                              : Prog(ch, H(0).AddSeconds(60 * i), H(0).AddSeconds(60 * i + 60),
                                     "p" + std::to_string(i)));
    }
    return list;
  };
  const std::vector<EpgProgramme> all = many(-1, {});
  Store(all);
  expectCacheKept();
  auto list = ProgrammesBetween(q_, ch, H(0), H(23));
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), static_cast<size_t>(kRows));
  EXPECT_EQ(Titles(*list), Titles(all));
  ASSERT_OK(DeleteProgrammesOfChannels(q_, {ch}));

  // There are two kinds of failing row. The first names a channel that does not exist, which the
  // foreign key refuses. The second has a title with an embedded NUL byte, which PostgreSQL text
  // refuses.
  EpgProgramme noChannel = Prog(ch + 1000, H(1), H(2), "no channel");
  // The explicit length 8 keeps the NUL and the bytes after it; the const char* constructor would
  // stop at the NUL.
  EpgProgramme nul = Prog(ch, H(1), H(2), std::string("nul\0byte", 8));
  for (const EpgProgramme& badRow : {noChannel, nul}) {
    SCOPED_TRACE(badRow.Title);
    if (!q_.DB->IsPostgres() && badRow.Title == nul.Title) continue;  // SQLite stores a NUL
    // A lone insert of the bad row gives the reference error message.
    Error lone = InsertProgrammes(q_, std::span(&badRow, 1));
    ASSERT_TRUE(lone);
    // Row 777 lands in PostgreSQL's second batch (rows 500 to 999) at offset 277, deep inside a
    // multi-row statement.
    const std::vector<EpgProgramme> withBad = many(777, badRow);
    // Inside a transaction the message must match the lone one, and the rollback leaves the
    // channel empty.
    Error err = q_.Transaction([&](Q tx) { return InsertProgrammes(tx, withBad); });
    EXPECT_EQ(err.Message(), lone.Message());
    EXPECT_EQ(*CountProgrammesForChannel(q_, ch), 0);
    expectCacheKept();
    // Outside a transaction, rows 0 to 776 stay (777 of them), and the rows after the bad one are
    // not tried.
    err = InsertProgrammes(q_, withBad);
    EXPECT_EQ(err.Message(), lone.Message());
    EXPECT_EQ(*CountProgrammesForChannel(q_, ch), 777);
    expectCacheKept();
    ASSERT_OK(DeleteProgrammesOfChannels(q_, {ch}));
  }
}

// Runs every test in the suite once against each dialect the test database provides, named by
// dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, EpgDBTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::models
