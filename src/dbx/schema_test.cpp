// The schema the migrations create, read back from each database's catalogue
// and compared with the layout below, and the foreign-key behaviour it
// promises.

#include <gtest/gtest.h>

#include <map>

#include "base/text.h"
#include "dbx/migrate.h"
#include "dbx/testdb.h"

namespace vekplane::dbx {
namespace {

// One table per block: its name, then one line per column in file order
// ("name type null [DEFAULT value] [-> table ON-DELETE]", null being "key",
// "NOT NULL" or "NULL"), then its indexes ("index|unique name (columns)").
constexpr std::string_view kLayout = R"(
users
  id {{ID}} key
  name VARCHAR(255) NOT NULL
  email VARCHAR(255) NOT NULL
  email_verified_at {{TIMESTAMP}} NULL
  password VARCHAR(255) NOT NULL
  remember_token VARCHAR(100) NULL
  created_at {{TIMESTAMP}} NULL
  updated_at {{TIMESTAMP}} NULL
  unique users_email_unique (email)
password_reset_tokens
  email VARCHAR(255) key
  token VARCHAR(255) NOT NULL
  created_at {{TIMESTAMP}} NULL
sessions
  id VARCHAR(255) key
  user_id {{BIGINT}} NULL
  ip_address VARCHAR(45) NULL
  user_agent {{TEXT}} NULL
  payload {{TEXT}} NOT NULL
  last_activity {{BIGINT}} NOT NULL
  index sessions_user_id_index (user_id)
  index sessions_last_activity_index (last_activity)
cache
  key VARCHAR(255) key
  value {{TEXT}} NOT NULL
  expiration {{BIGINT}} NOT NULL
  index cache_expiration_index (expiration)
cache_locks
  key VARCHAR(255) key
  owner VARCHAR(255) NOT NULL
  expiration {{BIGINT}} NOT NULL
  index cache_locks_expiration_index (expiration)
jobs
  id {{ID}} key
  queue VARCHAR(255) NOT NULL
  payload {{TEXT}} NOT NULL
  attempts {{SMALLINT}} NOT NULL
  reserved_at {{INT}} NULL
  available_at {{INT}} NOT NULL
  created_at {{INT}} NOT NULL
  index jobs_queue_index (queue)
job_batches
  id VARCHAR(255) key
  name VARCHAR(255) NOT NULL
  total_jobs INTEGER NOT NULL
  pending_jobs INTEGER NOT NULL
  failed_jobs INTEGER NOT NULL
  failed_job_ids {{TEXT}} NOT NULL
  options {{TEXT}} NULL
  cancelled_at INTEGER NULL
  created_at INTEGER NOT NULL
  finished_at INTEGER NULL
failed_jobs
  id {{ID}} key
  uuid VARCHAR(255) NOT NULL
  connection {{TEXT}} NOT NULL
  queue {{TEXT}} NOT NULL
  payload {{TEXT}} NOT NULL
  exception {{TEXT}} NOT NULL
  failed_at {{TIMESTAMP}} NOT NULL DEFAULT CURRENT_TIMESTAMP
  unique failed_jobs_uuid_unique (uuid)
  index failed_jobs_connection_queue_failed_at_index (connection, queue, failed_at)
personal_access_tokens
  id {{ID}} key
  tokenable_type VARCHAR(255) NOT NULL
  tokenable_id {{BIGINT}} NOT NULL
  name {{TEXT}} NOT NULL
  token VARCHAR(64) NOT NULL
  abilities {{TEXT}} NULL
  last_used_at {{TIMESTAMP}} NULL
  expires_at {{TIMESTAMP}} NULL
  created_at {{TIMESTAMP}} NULL
  updated_at {{TIMESTAMP}} NULL
  index personal_access_tokens_tokenable_type_tokenable_id_index (tokenable_type, tokenable_id)
  unique personal_access_tokens_token_unique (token)
  index personal_access_tokens_expires_at_index (expires_at)
transcode_profiles
  id {{ID}} key
  name VARCHAR(255) NOT NULL
  suffix VARCHAR(32) NOT NULL
  video_codec {{TINYINT}} NOT NULL DEFAULT 2
  width {{SMALLINT}} NULL
  height {{SMALLINT}} NULL
  video_bitrate_kbps {{INT}} NOT NULL DEFAULT 2000
  fps {{TINYINT}} NULL
  preset VARCHAR(32) NOT NULL DEFAULT 'veryfast'
  audio_codec {{TINYINT}} NOT NULL DEFAULT 2
  audio_bitrate_kbps {{SMALLINT}} NOT NULL DEFAULT 128
  extra_args {{TEXT}} NULL
  deleted_at {{TIMESTAMP}} NULL
  created_at {{TIMESTAMP}} NULL
  updated_at {{TIMESTAMP}} NULL
  unique transcode_profiles_suffix_unique (suffix)
channels
  id {{ID}} key
  name VARCHAR(255) NOT NULL
  slug VARCHAR(64) NOT NULL
  source_type {{TINYINT}} NOT NULL
  source_url VARCHAR(2048) NULL
  pull_mode {{TINYINT}} NOT NULL DEFAULT 1
  source_args VARCHAR(1024) NULL
  stream_key VARCHAR(64) NOT NULL
  is_enabled {{BOOL}} NOT NULL DEFAULT {{TRUE}}
  is_public {{BOOL}} NOT NULL DEFAULT {{FALSE}}
  on_demand {{BOOL}} NOT NULL DEFAULT {{FALSE}}
  dvr_enabled {{BOOL}} NOT NULL DEFAULT {{FALSE}}
  dvr_retention_hours {{INT}} NOT NULL DEFAULT 72
  group_title VARCHAR(255) NULL
  logo_url VARCHAR(2048) NULL
  epg_id VARCHAR(255) NULL
  sort_order INTEGER NOT NULL DEFAULT 0
  deleted_at {{TIMESTAMP}} NULL
  created_at {{TIMESTAMP}} NULL
  updated_at {{TIMESTAMP}} NULL
  watermark_enabled {{BOOL}} NOT NULL DEFAULT {{FALSE}}
  watermark_path VARCHAR(255) NULL
  watermark_position {{TINYINT}} NOT NULL DEFAULT 2
  watermark_margin {{SMALLINT}} NOT NULL DEFAULT 24
  watermark_width_percent {{TINYINT}} NOT NULL DEFAULT 15
  watermark_opacity {{TINYINT}} NOT NULL DEFAULT 100
  backup_source_url VARCHAR(2048) NULL
  failover_enabled {{BOOL}} NOT NULL DEFAULT {{FALSE}}
  active_source {{TINYINT}} NOT NULL DEFAULT 1
  source_failed_since {{TIMESTAMP}} NULL
  source_switched_at {{TIMESTAMP}} NULL
  probe_online_since {{TIMESTAMP}} NULL
  unique channels_slug_unique (slug)
  index channels_is_enabled_index (is_enabled)
  index channels_source_type_index (source_type)
  index channels_sort_order_index (sort_order)
channel_transcode_profile
  id {{ID}} key
  channel_id {{BIGINT}} NOT NULL -> channels CASCADE
  transcode_profile_id {{BIGINT}} NOT NULL -> transcode_profiles CASCADE
  unique channel_transcode_profile_channel_id_transcode_profile_id_unique (channel_id, transcode_profile_id)
access_tokens
  id {{ID}} key
  name VARCHAR(255) NOT NULL
  token VARCHAR(64) NOT NULL
  is_active {{BOOL}} NOT NULL DEFAULT {{TRUE}}
  expires_at {{TIMESTAMP}} NULL
  max_sessions {{SMALLINT}} NULL
  notes {{TEXT}} NULL
  last_used_at {{TIMESTAMP}} NULL
  deleted_at {{TIMESTAMP}} NULL
  created_at {{TIMESTAMP}} NULL
  updated_at {{TIMESTAMP}} NULL
  unique access_tokens_token_unique (token)
  index access_tokens_is_active_index (is_active)
stats_samples
  id {{ID}} key
  channel_id {{BIGINT}} NULL -> channels CASCADE
  sampled_at {{TIMESTAMP}} NOT NULL
  channels_online {{INT}} NOT NULL DEFAULT 0
  viewers {{INT}} NOT NULL DEFAULT 0
  ingress_kbps {{INT}} NOT NULL DEFAULT 0
  egress_kbps {{INT}} NOT NULL DEFAULT 0
  ingress_bytes {{BIGINT}} NOT NULL DEFAULT 0
  egress_bytes {{BIGINT}} NOT NULL DEFAULT 0
  cpu_percent {{DECIMAL51}} NULL
  memory_percent {{DECIMAL51}} NULL
  index stats_samples_channel_id_sampled_at_index (channel_id, sampled_at)
  index stats_samples_sampled_at_index (sampled_at)
events
  id {{ID}} key
  level {{TINYINT}} NOT NULL
  type VARCHAR(64) NOT NULL
  channel_id {{BIGINT}} NULL -> channels SET NULL
  message VARCHAR(500) NOT NULL
  created_at {{TIMESTAMP}} NOT NULL
  index events_created_at_index (created_at)
  index events_channel_id_created_at_index (channel_id, created_at)
bouquets
  id {{ID}} key
  name VARCHAR(255) NOT NULL
  description {{TEXT}} NULL
  sort_order INTEGER NOT NULL DEFAULT 0
  deleted_at {{TIMESTAMP}} NULL
  created_at {{TIMESTAMP}} NULL
  updated_at {{TIMESTAMP}} NULL
bouquet_channel
  id {{ID}} key
  bouquet_id {{BIGINT}} NOT NULL -> bouquets CASCADE
  channel_id {{BIGINT}} NOT NULL -> channels CASCADE
  unique bouquet_channel_bouquet_id_channel_id_unique (bouquet_id, channel_id)
access_token_bouquet
  id {{ID}} key
  access_token_id {{BIGINT}} NOT NULL -> access_tokens CASCADE
  bouquet_id {{BIGINT}} NOT NULL -> bouquets CASCADE
  unique access_token_bouquet_access_token_id_bouquet_id_unique (access_token_id, bouquet_id)
settings
  key VARCHAR(64) key
  value {{TEXT}} NULL
  created_at {{TIMESTAMP}} NULL
  updated_at {{TIMESTAMP}} NULL
epg_sources
  id {{ID}} key
  name VARCHAR(255) NOT NULL
  url VARCHAR(2048) NOT NULL
  is_enabled {{BOOL}} NOT NULL DEFAULT {{TRUE}}
  last_imported_at {{TIMESTAMP}} NULL
  last_error VARCHAR(1000) NULL
  programmes_count {{INT}} NOT NULL DEFAULT 0
  channels_matched {{INT}} NOT NULL DEFAULT 0
  created_at {{TIMESTAMP}} NULL
  updated_at {{TIMESTAMP}} NULL
epg_programmes
  id {{ID}} key
  channel_id {{BIGINT}} NOT NULL -> channels CASCADE
  starts_at {{TIMESTAMP}} NOT NULL
  ends_at {{TIMESTAMP}} NOT NULL
  title VARCHAR(500) NOT NULL
  description {{TEXT}} NULL
  category VARCHAR(255) NULL
  index epg_programmes_channel_id_starts_at_index (channel_id, starts_at)
  index epg_programmes_ends_at_index (ends_at)
server_updates
  id {{ID}} key
  remote_id VARCHAR(64) NOT NULL
  version VARCHAR(32) NOT NULL
  notes {{TEXT}} NULL
  download_url VARCHAR(1024) NULL
  checksum VARCHAR(128) NULL
  published_at {{TIMESTAMP}} NULL
  status {{TINYINT}} NOT NULL DEFAULT 1
  decided_by {{BIGINT}} NULL -> users SET NULL
  decided_at {{TIMESTAMP}} NULL
  applied_at {{TIMESTAMP}} NULL
  log {{TEXT}} NULL
  created_at {{TIMESTAMP}} NULL
  updated_at {{TIMESTAMP}} NULL
  unique server_updates_remote_id_unique (remote_id)
  index server_updates_status_index (status)
integration_keys
  id {{ID}} key
  name VARCHAR(255) NOT NULL
  token_hash VARCHAR(64) NOT NULL
  token_prefix VARCHAR(12) NOT NULL
  scopes {{JSON}} NOT NULL
  is_active {{BOOL}} NOT NULL DEFAULT {{TRUE}}
  last_used_at {{TIMESTAMP}} NULL
  last_used_ip VARCHAR(45) NULL
  created_by {{BIGINT}} NULL -> users SET NULL
  deleted_at {{TIMESTAMP}} NULL
  created_at {{TIMESTAMP}} NULL
  updated_at {{TIMESTAMP}} NULL
  unique integration_keys_token_hash_unique (token_hash)
  index integration_keys_is_active_index (is_active)
webhook_endpoints
  id {{ID}} key
  name VARCHAR(255) NOT NULL
  url VARCHAR(1024) NOT NULL
  secret {{TEXT}} NOT NULL
  events {{JSON}} NOT NULL
  is_active {{BOOL}} NOT NULL DEFAULT {{TRUE}}
  last_status {{SMALLINT}} NULL
  last_called_at {{TIMESTAMP}} NULL
  last_error VARCHAR(500) NULL
  failures_count {{INT}} NOT NULL DEFAULT 0
  created_by {{BIGINT}} NULL -> users SET NULL
  deleted_at {{TIMESTAMP}} NULL
  created_at {{TIMESTAMP}} NULL
  updated_at {{TIMESTAMP}} NULL
  index webhook_endpoints_is_active_index (is_active)
migrations
  id {{ID}} key
  migration VARCHAR(255) NOT NULL
  batch INTEGER NOT NULL
)";

// A type as the catalogue of the dialect names it.
std::string CatalogueType(const std::string& dialect, std::string type) {
  // Render turns the layout's placeholders into the dialect's SQL text; the rest of this function
  // maps that text to the form the dialect's catalogue reports it in.
  type = Render(dialect, type);
  if (dialect == kSqlite) {
    // The code treats every SQLite type as reported exactly as rendered, except the key's
    // declaration, which it expects back as plain INTEGER.
    return type == "INTEGER PRIMARY KEY AUTOINCREMENT" ? "INTEGER" : type;
  }
  // PostgreSQL's format_type reports lower-case names, and a BIGSERIAL key reads back as bigint.
  static const std::map<std::string, std::string> kPg = {
      {"BIGSERIAL PRIMARY KEY", "bigint"},
      {"BIGINT", "bigint"},
      {"INTEGER", "integer"},
      {"SMALLINT", "smallint"},
      {"BOOLEAN", "boolean"},
      {"TIMESTAMP(0) WITHOUT TIME ZONE", "timestamp(0) without time zone"},
      {"TEXT", "text"},
      {"JSON", "json"},
      {"NUMERIC(5,1)", "numeric(5,1)"},
  };
  auto it = kPg.find(type);
  if (it != kPg.end()) return it->second;
  // Example: "VARCHAR(255)" keeps its "(255)" and becomes "character varying(255)".
  if (type.starts_with("VARCHAR")) return "character varying" + type.substr(7);
  // A type with no mapping gets a "?" prefix, so it cannot match anything the catalogue reports
  // and the failure shows the unmapped text.
  return "?" + type;
}

// Table name to its canonical lines: "col type null [DEFAULT v] [-> t RULE]",
// then "index|unique name (cols)".
using Layout = std::map<std::string, std::vector<std::string>>;

// Defaults are compared lower-cased on both sides, since the layout and the catalogues spell
// keywords and literals in different cases.
std::string Lower(std::string s) { return base::ToLowerASCII(s); }

// Turns kLayout into the same canonical lines that Actual builds from the catalogue. Example:
// "is_enabled {{BOOL}} NOT NULL DEFAULT {{TRUE}}" loses its default part, splits into four words,
// and yields "is_enabled <catalogue type> NOT NULL DEFAULT <rendered value, lower-cased>".
Layout Expected(const std::string& dialect) {
  Layout out;
  std::string table;
  for (const std::string& raw : base::Split(kLayout, "\n")) {
    // The raw string starts and ends with a newline, so blank pieces are expected and skipped.
    if (base::TrimSpace(raw).empty()) continue;
    // Only table names start in the first column; every column and index line is indented.
    if (raw[0] != ' ') {
      table = raw;
      continue;
    }
    std::string line(base::TrimSpace(raw));
    // Example: "unique users_email_unique (email)" gives sp after "unique" and paren before " (",
    // so name is "users_email_unique" and the line is rebuilt around it.
    if (line.starts_with("index ") || line.starts_with("unique ")) {
      // PostgreSQL cuts identifiers to 63 bytes.
      size_t sp = line.find(' '), paren = line.find(" (");
      std::string name = line.substr(sp + 1, paren - sp - 1);
      // The channel_transcode_profile unique index name is 64 characters, so on PostgreSQL its
      // expected name is cut to the first 63.
      if (dialect == kPgsql && name.size() > 63) name.resize(63);
      out[table].push_back(line.substr(0, sp) + " " + name + line.substr(paren));
      continue;
    }
    std::vector<std::string> words = base::Split(line, " ");
    std::string fk;
    size_t arrow = line.find(" -> ");
    if (arrow != std::string::npos) {
      // The foreign-key part keeps its leading " -> ", the same form Actual appends for a
      // referencing column.
      fk = line.substr(arrow);
      line = line.substr(0, arrow);
    }
    std::string dflt;
    size_t d = line.find(" DEFAULT ");
    if (d != std::string::npos) {
      // Nine characters skip " DEFAULT "; the value is rendered, so placeholders like {{TRUE}}
      // become the dialect's literal before lower-casing.
      dflt = " DEFAULT " + Lower(Render(dialect, line.substr(d + 9)));
      line = line.substr(0, d);
    }
    words = base::Split(line, " ");
    // Four words mean "NOT NULL"; three mean "key" or "NULL".
    std::string null = words.size() > 3 ? words[2] + " " + words[3] : words[2];
    out[table].push_back(words[0] + " " + CatalogueType(dialect, words[1]) + " " + null + dflt +
                         fk);
  }
  return out;
}

std::string DeleteRule(std::string rule) {
  rule = base::ToUpperASCII(rule);
  if (rule == "C") return "CASCADE";
  if (rule == "N") return "SET NULL";
  return rule;
}

// Reads each table of the current schema from the catalogue and writes its columns, in catalogue
// order, then its indexes, in the line form Expected produces.
Layout Actual(DB& db) {
  Layout out;
  Executor& ex = db.Pool();
  const bool pg = db.IsPostgres();
  auto tables = db.Query(
      ex, pg ? "SELECT tablename AS name FROM pg_tables WHERE schemaname = current_schema()"
             : "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'");
  EXPECT_TRUE(tables.ok()) << tables.error().Message();
  if (!tables.ok()) return out;
  for (const Row& t : *tables) {
    std::string name = t.String("name");
    std::vector<std::string>& lines = out[name];
    std::map<std::string, std::string> fks;  // column -> " -> table RULE"
    // On PostgreSQL only the first column of each foreign key is read (conkey[1]); every foreign
    // key in the layout has one column.
    auto fkRows = db.Query(
        ex,
        pg ? "SELECT a.attname AS col, cf.relname AS ref, con.confdeltype AS rule "
             "FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid "
             "JOIN pg_class cf ON cf.oid = con.confrelid "
             "JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = con.conkey[1] "
             "WHERE con.contype = 'f' AND c.relname = ? "
             "AND c.relnamespace = current_schema()::regnamespace"
           : "SELECT \"from\" AS col, \"table\" AS ref, on_delete AS rule "
             "FROM pragma_foreign_key_list(?)",
        {name});
    EXPECT_TRUE(fkRows.ok()) << fkRows.error().Message();
    // A failed query has already been reported by the EXPECT above; value_or({}) then leaves the
    // table with no foreign keys rather than stopping.
    for (const Row& f : fkRows.value_or({})) {
      fks[f.String("col")] = " -> " + f.String("ref") + " " + DeleteRule(f.String("rule"));
    }
    // On PostgreSQL attnum > 0 leaves out system columns and attisdropped leaves out dropped ones;
    // the pk flag is true when the column is in the table's primary-key index.
    auto cols = db.Query(
        ex,
        pg ? "SELECT a.attname AS name, format_type(a.atttypid, a.atttypmod) AS type, "
             "a.attnotnull AS notnull, pg_get_expr(d.adbin, d.adrelid) AS dflt, "
             "COALESCE((SELECT TRUE FROM pg_index i WHERE i.indrelid = c.oid AND i.indisprimary "
             "AND a.attnum = ANY(i.indkey)), FALSE) AS pk "
             "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
             "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
             "WHERE c.relname = ? AND c.relnamespace = current_schema()::regnamespace "
             "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum"
           : "SELECT name, type, \"notnull\", dflt_value AS dflt, pk "
             "FROM pragma_table_info(?) ORDER BY cid",
        {name});
    EXPECT_TRUE(cols.ok()) << cols.error().Message();
    for (const Row& c : cols.value_or({})) {
      std::string col = c.String("name");
      // A primary-key column prints "key" whatever its not-null flag, matching the layout's key
      // lines.
      bool pk = c.Bool("pk");
      std::string line = col + " " + c.String("type") + " " +
                         (pk                  ? "key"
                          : c.Bool("notnull") ? "NOT NULL"
                                              : "NULL");
      std::string dflt = c.String("dflt");
      // Key defaults are skipped, such as the sequence default behind a PostgreSQL BIGSERIAL,
      // since the layout gives key columns none.
      if (!c.IsNull("dflt") && !pk) {
        // Example: PostgreSQL reports 'veryfast'::character varying, which is cut to 'veryfast'
        // before lower-casing.
        dflt = dflt.substr(0, dflt.find("::"));  // PostgreSQL's casts
        line += " DEFAULT " + Lower(dflt);
      }
      // Indexing the map with a column that has no foreign key inserts an empty string, so such
      // lines get no suffix.
      lines.push_back(line + fks[col]);
    }
    // PostgreSQL's primary-key index (named with _pkey) and SQLite indexes not made by CREATE
    // INDEX (origin other than 'c') are left out, since the layout lists neither.
    auto idx = db.Query(
        ex,
        pg ? "SELECT indexname AS name, indexdef AS def FROM pg_indexes "
             "WHERE schemaname = current_schema() AND tablename = ? AND indexname NOT LIKE "
             "'%_pkey' "
             "ORDER BY indexname"
           : "SELECT name, \"unique\" FROM pragma_index_list(?) WHERE origin = 'c' ORDER BY name",
        {name});
    EXPECT_TRUE(idx.ok()) << idx.error().Message();
    std::vector<std::string> indexes;
    for (const Row& i : idx.value_or({})) {
      std::string iname = i.String("name"), columns;
      bool unique;
      if (pg) {
        std::string def = i.String("def");
        unique = def.starts_with("CREATE UNIQUE");
        // indexdef ends with the column list, e.g. "... USING btree (connection, queue,
        // failed_at)", so the text from the last '(' is the list as the layout writes it.
        columns = def.substr(def.rfind('('));
      } else {
        unique = i.Bool("unique");
        auto parts = db.Query(ex, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", {iname});
        std::vector<std::string> names;
        for (const Row& p : parts.value_or({})) names.push_back(p.String("name"));
        columns = "(" + base::Join(names, ", ") + ")";
      }
      indexes.push_back(std::string(unique ? "unique " : "index ") + iname + " " + columns);
    }
    // Indexes go after all columns, the order the layout uses and the sorting in the comparison
    // expects.
    lines.insert(lines.end(), indexes.begin(), indexes.end());
  }
  return out;
}

// Each test runs once per dialect parameter on a freshly migrated database.
class SchemaTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = testdb::OpenMigrated(GetParam());
    ASSERT_TRUE(db_);
  }
  int64_t Insert(std::string_view table, const std::vector<std::string>& cols, const Args& vals) {
    auto id = db_->Insert(db_->Pool(), table, cols, vals);
    EXPECT_TRUE(id.ok()) << table << ": " << id.error().Message();
    // A failed insert yields id 0, already reported by the EXPECT above.
    return id.value_or(0);
  }
  int64_t Count(std::string_view sql, const Args& args = {}) {
    auto n = db_->Count(db_->Pool(), sql, args);
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.value_or(-1);
  }
  // Fills the channel's NOT NULL columns that have no default; the slug doubles as name and,
  // prefixed with "k", as stream key, keeping both unique.
  int64_t Channel(const std::string& slug) {
    return Insert("channels", {"name", "slug", "source_type", "stream_key"},
                  {slug, slug, 1, "k" + slug});
  }
  std::unique_ptr<DB> db_;
};

TEST_P(SchemaTest, TablesColumnsDefaultsIndexesAndForeignKeys) {
  Layout want = Expected(GetParam());
  Layout got = Actual(*db_);
  // 24 application tables plus the migrations table that the migration runner itself keeps.
  EXPECT_EQ(want.size(), 25u);  // 24 tables and the runner's own
  std::vector<std::string> wantNames, gotNames;
  for (const auto& [t, lines] : want) wantNames.push_back(t);
  for (const auto& [t, lines] : got) gotNames.push_back(t);
  // Both maps iterate in key order, so this compares the sorted table names.
  EXPECT_EQ(gotNames, wantNames);
  for (const auto& [t, lines] : want) {
    // Index order differs between the catalogues: compare them sorted.
    auto sorted = [](std::vector<std::string> v) {
      // Column lines keep their order; only the run of index lines from the first one onward is
      // sorted.
      auto first = std::find_if(v.begin(), v.end(), [](const std::string& l) {
        return l.starts_with("index ") || l.starts_with("unique ");
      });
      std::sort(first, v.end(), [](const std::string& a, const std::string& b) {
        // Sorts by the text after the first word, so the order ignores whether a line is index or
        // unique, while the comparison still checks each line's kind.
        return a.substr(a.find(' ')) < b.substr(b.find(' '));
      });
      return v;
    };
    EXPECT_EQ(sorted(got[t]), sorted(lines)) << "table " << t;
  }
}

TEST_P(SchemaTest, DeletingAChannelCascadesAndKeepsItsEvents) {
  // A second channel gives bouquet_channel a link that must survive the first channel's deletion.
  int64_t ch = Channel("a"), other = Channel("b");
  int64_t prof = Insert("transcode_profiles", {"name", "suffix"}, {"p", "p"});
  int64_t bq = Insert("bouquets", {"name"}, {"b"});
  Insert("channel_transcode_profile", {"channel_id", "transcode_profile_id"}, {ch, prof});
  Insert("bouquet_channel", {"bouquet_id", "channel_id"}, {bq, ch});
  Insert("bouquet_channel", {"bouquet_id", "channel_id"}, {bq, other});
  Insert("stats_samples", {"channel_id", "sampled_at"}, {ch, "2026-10-15 08:00:00"});
  Insert("epg_programmes", {"channel_id", "starts_at", "ends_at", "title"},
         {ch, "2026-10-15 08:00:00", "2026-10-15 09:00:00", "t"});
  int64_t ev = Insert("events", {"level", "type", "channel_id", "message", "created_at"},
                      {2, "channel.online", ch, "m", "2026-10-15 08:00:00"});

  ASSERT_TRUE(db_->Exec(db_->Pool(), "DELETE FROM channels WHERE id = ?", {ch}).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_transcode_profile"), 0);
  // One link remains: the one to channel "b".
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bouquet_channel"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stats_samples"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM epg_programmes"), 0);
  auto row = db_->First(db_->Pool(), "SELECT channel_id FROM events WHERE id = ?", {ev});
  ASSERT_TRUE(row.ok() && *row);
  // The events foreign key is SET NULL, so the event stays with its channel_id cleared.
  EXPECT_TRUE((*row)->IsNull("channel_id"));
}

// server_updates, integration_keys and webhook_endpoints reference users with SET NULL;
// personal_access_tokens and sessions have no foreign key in the layout, so their rows keep the
// deleted user's id.
TEST_P(SchemaTest, DeletingAUserSetsReferencesToNull) {
  int64_t user = Insert("users", {"name", "email", "password"}, {"u", "u@x", "h"});
  Insert("server_updates", {"remote_id", "version", "decided_by"}, {"r1", "1.0", user});
  Insert("integration_keys", {"name", "token_hash", "token_prefix", "scopes", "created_by"},
         {"k", "h", "p", "[\"a\"]", user});
  Insert("webhook_endpoints", {"name", "url", "secret", "events", "created_by"},
         {"w", "http://x", "s", "[]", user});
  Insert("personal_access_tokens", {"tokenable_type", "tokenable_id", "name", "token"},
         {"user", user, "t", "tok"});
  ASSERT_TRUE(
      db_->Exec(db_->Pool(),
                "INSERT INTO sessions (id, user_id, payload, last_activity) VALUES (?, ?, ?, ?)",
                {"s1", user, "p", 1})
          .ok());

  ASSERT_TRUE(db_->Exec(db_->Pool(), "DELETE FROM users WHERE id = ?", {user}).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM server_updates WHERE decided_by IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM integration_keys WHERE created_by IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webhook_endpoints WHERE created_by IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM personal_access_tokens WHERE tokenable_id = ?", {user}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {user}), 1);
}

TEST_P(SchemaTest, BouquetAndTokenLinks) {
  int64_t ch = Channel("a");
  int64_t prof = Insert("transcode_profiles", {"name", "suffix"}, {"p", "p"});
  int64_t bq = Insert("bouquets", {"name"}, {"b"});
  int64_t bq2 = Insert("bouquets", {"name"}, {"b2"});
  int64_t tok = Insert("access_tokens", {"name", "token"}, {"t", "t"});
  Insert("bouquet_channel", {"bouquet_id", "channel_id"}, {bq, ch});
  Insert("access_token_bouquet", {"access_token_id", "bouquet_id"}, {tok, bq});
  Insert("access_token_bouquet", {"access_token_id", "bouquet_id"}, {tok, bq2});
  Insert("channel_transcode_profile", {"channel_id", "transcode_profile_id"}, {ch, prof});

  // A second identical link fails on the unique index.
  struct Dup {
    std::string table;
    std::vector<std::string> cols;
    Args vals;
  } dups[] = {
      {"bouquet_channel", {"bouquet_id", "channel_id"}, {bq, ch}},
      {"access_token_bouquet", {"access_token_id", "bouquet_id"}, {tok, bq}},
      {"channel_transcode_profile", {"channel_id", "transcode_profile_id"}, {ch, prof}},
  };
  for (const Dup& d : dups) {
    auto r = db_->Insert(db_->Pool(), d.table, d.cols, d.vals);
    ASSERT_FALSE(r.ok()) << d.table;
    const DriverError* e = r.error().As<DriverError>();
    ASSERT_NE(e, nullptr);
    if (GetParam() == kPgsql) {
      // 23505 is PostgreSQL's SQLSTATE for a unique violation.
      EXPECT_EQ(e->sql_state, "23505") << d.table;
    } else {
      EXPECT_EQ(e->sqlite_code, 2067) << d.table;  // SQLITE_CONSTRAINT_UNIQUE
    }
  }
  // A link to a missing row is refused.
  EXPECT_FALSE(
      db_->Insert(db_->Pool(), "bouquet_channel", {"bouquet_id", "channel_id"}, {bq, 999}).ok());

  // Deleting bq cascades to its channel link and its token link, leaving the token's link to bq2;
  // deleting the token then removes that last link.
  ASSERT_TRUE(db_->Exec(db_->Pool(), "DELETE FROM bouquets WHERE id = ?", {bq}).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bouquet_channel"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM access_token_bouquet"), 1);
  ASSERT_TRUE(db_->Exec(db_->Pool(), "DELETE FROM access_tokens WHERE id = ?", {tok}).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM access_token_bouquet"), 0);
}

TEST_P(SchemaTest, BooleansDefaultsAndJSONReadBack) {
  int64_t ch = Channel("a");
  auto row = db_->First(db_->Pool(), "SELECT * FROM channels WHERE id = ?", {ch});
  ASSERT_TRUE(row.ok() && *row);
  const Row& r = **row;
  // PostgreSQL returns booleans as booleans; SQLite stores them as the integers 1 and 0.
  if (GetParam() == kPgsql) {
    EXPECT_EQ(r.Get("is_enabled"), SQLValue(true));
    EXPECT_EQ(r.Get("is_public"), SQLValue(false));
  } else {
    EXPECT_EQ(r.Get("is_enabled"), SQLValue(int64_t{1}));
    EXPECT_EQ(r.Get("is_public"), SQLValue(int64_t{0}));
  }
  EXPECT_EQ(r.Get("dvr_retention_hours"), SQLValue(int64_t{72}));
  EXPECT_EQ(r.Get("watermark_opacity"), SQLValue(int64_t{100}));
  // created_at is nullable with no default and Channel does not set it.
  EXPECT_TRUE(r.IsNull("created_at"));

  // The doubled space checks that the JSON text reads back exactly as inserted; PostgreSQL's json
  // type keeps the input text as given.
  const std::string scopes = "[\"channels:read\",  \"events:*\"]";
  int64_t key = Insert("integration_keys", {"name", "token_hash", "token_prefix", "scopes"},
                       {"k", "h", "p", scopes});
  auto k =
      db_->First(db_->Pool(), "SELECT scopes, is_active FROM integration_keys WHERE id = ?", {key});
  ASSERT_TRUE(k.ok() && *k);
  EXPECT_EQ((*k)->String("scopes"), scopes);
  EXPECT_TRUE((*k)->Bool("is_active"));

  // cpu_percent is a one-decimal numeric on PostgreSQL, so 12.5 is stored exactly and Float reads
  // back 12.5.
  int64_t s = Insert("stats_samples", {"sampled_at", "cpu_percent"}, {"2026-10-15 08:00:00", 12.5});
  auto sample = db_->First(db_->Pool(), "SELECT cpu_percent FROM stats_samples WHERE id = ?", {s});
  ASSERT_TRUE(sample.ok() && *sample);
  EXPECT_EQ((*sample)->Float("cpu_percent"), 12.5);

  // failed_at is left out, so its CURRENT_TIMESTAMP default must fill it with a value Time can
  // parse.
  Insert("failed_jobs", {"uuid", "connection", "queue", "payload", "exception"},
         {"u", "c", "q", "p", "e"});
  auto job = db_->First(db_->Pool(), "SELECT failed_at FROM failed_jobs");
  ASSERT_TRUE(job.ok() && *job);
  EXPECT_TRUE((*job)->Time("failed_at")) << (*job)->String("failed_at");
}

// testdb::Dialects supplies the dialects and DialectName names each instantiation.
INSTANTIATE_TEST_SUITE_P(Dialects, SchemaTest, testdb::Dialects(), testdb::DialectName);

}  // namespace
}  // namespace vekplane::dbx
