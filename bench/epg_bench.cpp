// The guide import and export on a generated guide of 1,000 channels over
// 7 days (about 100 MB), served by a loopback HTTP server, on SQLite and on
// PostgreSQL (when VEK_TEST_PG_URL is set). Beside each, the bare work in
// the same run: one xmlTextReader pass over the file taking the same fields
// plus one prepared insert per row in one transaction through the C API
// (sqlite3 / libpq) for the import, and a bare read of the same rows for
// the export; then the import's ratio again over rounds, each timing an
// import and its baseline back to back. Prints times, ratios, peak RSS and
// the bytes the SQLite store and its bare insert write; never passes or
// fails on them. The guide file lives in a temporary folder removed at the
// end.

#include <fcntl.h>
#include <libpq-fe.h>
#include <libxml/xmlreader.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/testapp.h"
#include "base/time.h"
#include "clock/clock.h"
#include "httpd/test_server.h"
#include "models/channel.h"
#include "models/epg.h"
#include "modules/epg/module.h"
#include "modules/event/module.h"
#include "modules/integration/module.h"
#include "testing/testing.h"
#include "dialects.h"

namespace {

using namespace vekplane;
namespace fs = std::filesystem;

constexpr int kChannels = 1000;
constexpr int kDays = 7;
constexpr int kSlotMinutes = 30;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "epg_bench: %s\n", msg.c_str());
  std::exit(1);
}

double Millis(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The number after `key` on its line of a /proc file; 0 when there is none.
double ProcNumber(const char* file, const char* key) {
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr);
  }
  return 0;
}
double StatusMB(const char* key) { return ProcNumber("/proc/self/status", key) / 1024.0; }
// Hands freed memory back and restarts the peak at the current resident
// set, which it returns (MB).
double ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusMB("VmRSS:");
}
// Peak resident set since the last ResetPeak, in MB.
double PeakMB() { return StatusMB("VmHWM:"); }
// Bytes this process has handed to write calls so far, in MB: what a piece
// of work writes to the database, its log and its journals. Unlike its
// time, this does not move with the machine.
double WrittenMB() { return ProcNumber("/proc/self/io", "wchar:") / 1e6; }

std::string XmltvTime(Time t) {
  base::Civil c = t.ToCivil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02d%02d%02d%02d +0000", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  return buf;
}

// Writes the guide to `path`; returns its size in bytes.
uint64_t Generate(const std::string& path, Time now) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"bench\">\n";
  for (int c = 0; c < kChannels; ++c) {
    f << "  <channel id=\"ch" << c << ".bench\">\n    <display-name>Channel " << c
      << "</display-name>\n    <icon src=\"http://img.test/" << c << ".png\"/>\n  </channel>\n";
  }
  const std::string desc =
      "The presenters travel the coast &amp; meet the people who live there.";
  const Time start = now.AddSeconds(-12 * 3600 - now.Unix() % 3600);
  const int slots = kDays * 24 * 60 / kSlotMinutes;
  for (int c = 0; c < kChannels; ++c) {
    for (int s = 0; s < slots; ++s) {
      Time a = start.AddSeconds(int64_t{s} * kSlotMinutes * 60);
      Time b = a.AddSeconds(kSlotMinutes * 60);
      f << "  <programme start=\"" << XmltvTime(a) << "\" stop=\"" << XmltvTime(b) << "\" channel=\"ch" << c
        << ".bench\">\n    <title lang=\"en\">Programme " << s << " on " << c << "</title>\n    <desc lang=\"en\">"
        << desc << "</desc>\n    <category lang=\"en\">" << (s % 3 == 0 ? "News" : "Documentary")
        << "</category>\n  </programme>\n";
    }
  }
  f << "</tv>\n";
  f.close();
  return fs::file_size(path);
}

// The bare reader pass: every programme's attributes and child texts.
struct BareRow {
  std::string channel, start, stop, title, desc, category;
};
size_t BarePass(const std::string& path, std::vector<BareRow>* rows) {
  xmlTextReaderPtr r = xmlReaderForFile(path.c_str(), nullptr, XML_PARSE_NONET);
  if (r == nullptr) Die("xmlReaderForFile");
  BareRow cur;
  std::string* field = nullptr;
  bool in_programme = false;
  while (xmlTextReaderRead(r) == 1) {
    int type = xmlTextReaderNodeType(r);
    const char* name = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(r));
    if (type == XML_READER_TYPE_ELEMENT) {
      if (std::strcmp(name, "programme") == 0) {
        in_programme = true;
        cur = BareRow{};
        auto attr = [&](const char* n, std::string* out) {
          xmlChar* v = xmlTextReaderGetAttribute(r, BAD_CAST n);
          if (v != nullptr) *out = reinterpret_cast<const char*>(v);
          xmlFree(v);
        };
        attr("channel", &cur.channel);
        attr("start", &cur.start);
        attr("stop", &cur.stop);
      } else if (in_programme) {
        field = std::strcmp(name, "title") == 0      ? &cur.title
                : std::strcmp(name, "desc") == 0     ? &cur.desc
                : std::strcmp(name, "category") == 0 ? &cur.category
                                                     : nullptr;
      }
    } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) {
      if (field != nullptr) *field += reinterpret_cast<const char*>(xmlTextReaderConstValue(r));
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if (std::strcmp(name, "programme") == 0) {
        in_programme = false;
        rows->push_back(std::move(cur));
      }
      field = nullptr;
    }
  }
  xmlFreeTextReader(r);
  return rows->size();
}

struct StoreRow {
  int64_t channel;
  std::string starts, ends, title, desc, category;
};

std::vector<StoreRow> StoreRows(const std::vector<models::EpgProgramme>& ps) {
  std::vector<StoreRow> out;
  out.reserve(ps.size());
  for (const auto& p : ps) {
    out.push_back({p.ChannelID, base::FormatStorage(p.StartsAt), base::FormatStorage(p.EndsAt), p.Title,
                   p.Description.value_or(""), p.Category.value_or("")});
  }
  return out;
}

double BareInsertSQLite(const std::string& file, const std::vector<StoreRow>& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Die("sqlite3_open");
  sqlite3_busy_timeout(db, 5000);
  double ms = Millis([&] {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "DELETE FROM epg_programmes", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO epg_programmes (channel_id, starts_at, ends_at, title, description, category) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       -1, &st, nullptr);
    for (const StoreRow& r : rows) {
      sqlite3_bind_int64(st, 1, r.channel);
      sqlite3_bind_text(st, 2, r.starts.data(), static_cast<int>(r.starts.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 3, r.ends.data(), static_cast<int>(r.ends.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 4, r.title.data(), static_cast<int>(r.title.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 5, r.desc.data(), static_cast<int>(r.desc.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 6, r.category.data(), static_cast<int>(r.category.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) Die(std::string("sqlite insert: ") + sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Die("commit");
  });
  sqlite3_close(db);
  return ms;
}

double BareInsertPg(const std::string& url, const std::vector<StoreRow>& rows) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) Die(std::string("PQconnectdb: ") + PQerrorMessage(c));
  auto exec = [&](const char* sql) {
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(std::string(sql) + ": " + PQerrorMessage(c));
    PQclear(r);
  };
  double ms = Millis([&] {
    exec("BEGIN");
    exec("DELETE FROM epg_programmes");
    PGresult* p = PQprepare(c, "ins",
                            "INSERT INTO epg_programmes (channel_id, starts_at, ends_at, title, description, category) "
                            "VALUES ($1, $2, $3, $4, $5, $6)",
                            6, nullptr);
    if (PQresultStatus(p) != PGRES_COMMAND_OK) Die(std::string("prepare: ") + PQerrorMessage(c));
    PQclear(p);
    for (const StoreRow& r : rows) {
      std::string ch = std::to_string(r.channel);
      const char* v[6] = {ch.c_str(), r.starts.c_str(), r.ends.c_str(), r.title.c_str(), r.desc.c_str(),
                          r.category.c_str()};
      PGresult* res = PQexecPrepared(c, "ins", 6, v, nullptr, nullptr, 0);
      if (PQresultStatus(res) != PGRES_COMMAND_OK) Die(std::string("insert: ") + PQerrorMessage(c));
      PQclear(res);
    }
    exec("COMMIT");
  });
  PQfinish(c);
  return ms;
}

// The bare read of the exported rows; returns the bytes of text read.
double BareReadSQLite(const std::string& file, Time after, size_t* bytes) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  double ms = Millis([&] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, channel_id, starts_at, ends_at, title, description, category FROM epg_programmes "
                       "WHERE ends_at > ? ORDER BY channel_id, starts_at",
                       -1, &st, nullptr);
    std::string a = base::FormatStorage(after);
    sqlite3_bind_text(st, 1, a.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 2; i < 7; ++i) *bytes += static_cast<size_t>(sqlite3_column_bytes(st, i));
    }
    sqlite3_finalize(st);
  });
  sqlite3_close(db);
  return ms;
}

double BareReadPg(const std::string& url, Time after, size_t* bytes) {
  PGconn* c = PQconnectdb(url.c_str());
  double ms = Millis([&] {
    std::string a = base::FormatStorage(after);
    const char* v[1] = {a.c_str()};
    PGresult* r = PQexecParams(c,
                               "SELECT id, channel_id, starts_at, ends_at, title, description, category FROM "
                               "epg_programmes WHERE ends_at > $1 ORDER BY channel_id, starts_at",
                               1, nullptr, v, nullptr, nullptr, 0);
    int n = PQntuples(r);
    for (int i = 0; i < n; ++i) {
      for (int j = 2; j < 7; ++j) *bytes += static_cast<size_t>(PQgetlength(r, i, j));
    }
    PQclear(r);
  });
  PQfinish(c);
  return ms;
}

void Bench(const std::string& dialect, const std::string& guide, uint64_t guide_bytes, httpd::TestServer& server) {
  config::Config cfg = testapp::Config(dialect);
  const std::string db_file = cfg.DB.Database;
  const std::string pg_url = cfg.DB.URL;
  Result<std::unique_ptr<app::App>> a = app::New(cfg);
  if (!a.ok()) Die("app: " + a.error().Message());
  std::unique_ptr<app::App> app = std::move(a).value();
  if (auto m = app->Migrate(); !m.ok()) Die("migrate: " + m.error().Message());
  auto integration = modules::integration::New(app.get());
  auto events = modules::event::New(app.get(), integration.get());
  auto epg = modules::epg::New(app.get(), events.get());
  // Empties the programmes table; the bare insert of these rows.
  auto clear = [&] {
    if (auto r = app->Q.Exec("DELETE FROM epg_programmes"); !r.ok()) Die("clear: " + r.error().Message());
  };
  auto bare_insert_of = [&](const std::vector<StoreRow>& store_rows) {
    return dialect == "pgsql" ? BareInsertPg(pg_url, store_rows) : BareInsertSQLite(db_file, store_rows);
  };

  // 10 channels known to the catalogue first, then all 1,000.
  auto add_channels = [&](int from, int to) {
    for (int c = from; c < to; ++c) {
      models::Attrs at;
      at.Set("name", "Channel " + std::to_string(c))
          .Set("slug", "ch" + std::to_string(c))
          .Set("source_type", 1)
          .Set("stream_key", "k" + std::to_string(c))
          .Set("epg_id", "ch" + std::to_string(c) + ".bench")
          .Set("is_public", true)
          .Set("is_enabled", true);
      if (auto r = models::CreateChannel(app->Q, at); !r.ok()) Die("channel: " + r.error().Message());
    }
  };
  auto src = epg->CreateEpgSource.Execute({"bench", server.URL() + "/guide.xml", true});
  if (!src.ok()) Die("source: " + src.error().Message());

  add_channels(0, 10);
  const double base10 = ResetPeak();
  double import10 = 0;
  int64_t count10 = 0;
  import10 = Millis([&] {
    auto r = epg->ImportEpgSource.Execute(*src);
    if (!r.ok()) Die("import: " + r.error().Message());
    count10 = r->ProgrammesCount;
  });
  double rss10 = PeakMB();

  add_channels(10, kChannels);
  const double base_all = ResetPeak();
  double import_all = 0;
  int64_t count_all = 0;
  import_all = Millis([&] {
    auto r = epg->ImportEpgSource.Execute(*src);
    if (!r.ok()) Die("import: " + r.error().Message());
    count_all = r->ProgrammesCount;
  });
  double rss_all = PeakMB();

  // The pieces of the import, each on its own: the download, the two
  // reader passes with the collecting, and the store transaction.
  const std::string dl = fs::path(guide).parent_path() / "download.xml";
  double download = Millis([&] {
    std::ofstream f(dl, std::ios::binary | std::ios::trunc);
    httpc::Request req;
    req.url = server.URL() + "/guide.xml";
    httpc::DoOptions o;
    o.sink = [&](const httpc::Response&, std::string_view chunk) {
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      return Error();
    };
    auto r = app->HTTP.Do(req, o);
    if (!r.ok() || r->truncated()) Die("download");
  });
  fs::remove(dl);
  std::vector<models::EpgProgramme> kept;
  double parse = Millis([&] {
    auto ch = epg->Parser.Channels(guide);
    if (!ch.ok()) Die("channels: " + ch.error().Message());
    Error err = epg->Parser.Programmes(guide, [&](modules::epg::Programme p) {
      models::EpgProgramme e;
      e.ChannelID = 1;
      e.StartsAt = p.Start;
      e.EndsAt = p.Stop;
      e.Title = std::move(p.Title);
      e.Description = std::move(p.Description);
      e.Category = std::move(p.Category);
      kept.push_back(std::move(e));
      return Error();
    });
    if (err) Die("programmes: " + err.Message());
  });
  auto ids = models::AllChannels(app->Q);
  std::vector<int64_t> channel_ids;
  for (const auto& c : *ids) channel_ids.push_back(c.ID);
  for (size_t i = 0; i < kept.size(); ++i) kept[i].ChannelID = channel_ids[i * channel_ids.size() / kept.size()];
  // From the state the import met: no programmes of these channels yet.
  clear();
  const double store_w0 = WrittenMB();
  double store = Millis([&] {
    Error err = app->Q.Transaction([&](models::Q tx) -> Error {
      VEK_RETURN_IF_ERROR(models::DeleteProgrammesOfChannels(tx, channel_ids));
      return models::InsertProgrammes(tx, kept);
    });
    if (err) Die("store: " + err.Message());
  });
  const double store_written = WrittenMB() - store_w0;

  std::vector<BareRow> bare_rows;
  double bare_pass = Millis([&] { BarePass(guide, &bare_rows); });
  std::vector<StoreRow> rows = StoreRows(kept);
  kept.clear();
  kept.shrink_to_fit();
  clear();
  const double bare_w0 = WrittenMB();
  double bare_insert = bare_insert_of(rows);
  const double bare_written = WrittenMB() - bare_w0;
  // The bare insert wrote the same rows the store did: the export reads them.

  std::printf("%-7s guide %.1f MB, %lld programmes (%zu read by the bare pass)\n", dialect.c_str(),
              guide_bytes / 1e6, static_cast<long long>(count_all), bare_rows.size());
  std::printf("%-7s import,   10 channels matched  %9.0f ms   peak RSS %7.1f MB (%.1f MB before)   "
              "(%lld programmes)\n",
              dialect.c_str(), import10, rss10, base10, static_cast<long long>(count10));
  std::printf("%-7s import, 1000 channels matched  %9.0f ms   peak RSS %7.1f MB (%.1f MB before)\n",
              dialect.c_str(), import_all, rss_all, base_all);
  std::printf("%-7s   of which: download %7.0f ms   reader passes %7.0f ms   store transaction %7.0f ms\n",
              dialect.c_str(), download, parse, store);
  std::printf("%-7s bare: xmlTextReader pass %7.0f ms   C API insert %7.0f ms   sum %7.0f ms\n", dialect.c_str(),
              bare_pass, bare_insert, bare_pass + bare_insert);
  if (dialect != "pgsql") {  // a server's writes are not this process's
    std::printf("%-7s written: store transaction %.0f MB   bare insert %.0f MB\n", dialect.c_str(), store_written,
                bare_written);
  }
  std::printf("%-7s ratio import / (bare pass + bare insert) %.2f   without the download %.2f   "
              "store / bare insert %.2f\n",
              dialect.c_str(), import_all / (bare_pass + bare_insert),
              (import_all - download) / (bare_pass + bare_insert), store / bare_insert);

  bare_rows.clear();
  bare_rows.shrink_to_fit();

  // The same comparison again in rounds: each round times an import and
  // then its baseline straight after, so that a change in the machine's
  // pace over the run moves both sides of a round alike. Each import meets
  // no programmes, as the first did; the median of the rounds' ratios.
  constexpr int kRounds = 3;
  std::vector<double> ratios;
  for (int round = 1; round <= kRounds; ++round) {
    clear();
    double imp = Millis([&] {
      auto r = epg->ImportEpgSource.Execute(*src);
      if (!r.ok()) Die("import: " + r.error().Message());
    });
    std::vector<BareRow> pass_rows;
    double pass = Millis([&] { BarePass(guide, &pass_rows); });
    pass_rows = {};
    clear();
    double ins = bare_insert_of(rows);
    ratios.push_back(imp / (pass + ins));
    std::printf("%-7s round %d: import %7.0f ms   bare pass %7.0f ms + bare insert %7.0f ms   ratio %.2f\n",
                dialect.c_str(), round, imp, pass, ins, ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-7s ratio import / (bare pass + bare insert), median of %d rounds: %.2f\n", dialect.c_str(), kRounds,
              ratios[kRounds / 2]);

  size_t doc_bytes = 0;
  double exp = Millis([&] {
    auto doc = epg->BuildXmltv.Execute(nullptr);
    if (!doc.ok()) Die("export: " + doc.error().Message());
    doc_bytes = doc->size();
  });
  size_t row_bytes = 0;
  const Time after = clock::Now().AddSeconds(-6 * 3600);
  // The export's read alone, through the query layer.
  double query = Millis([&] {
    auto ps = models::ProgrammesForChannelsEndingAfter(app->Q, channel_ids, after);
    if (!ps.ok()) Die("query: " + ps.error().Message());
  });
  double bare_read =
      dialect == "pgsql" ? BareReadPg(pg_url, after, &row_bytes) : BareReadSQLite(db_file, after, &row_bytes);
  std::printf("%-7s export %.1f MB in %.0f ms = %.1f MB/s   bare read of its rows %.0f ms (%.1f MB of text)   "
              "ratio %.2f\n",
              dialect.c_str(), doc_bytes / 1e6, exp, doc_bytes / 1e6 / (exp / 1000), bare_read, row_bytes / 1e6,
              exp / bare_read);
  std::printf("%-7s   of which: reading the programmes through models %.0f ms, writing the document %.0f ms\n",
              dialect.c_str(), query, exp - query);
  (void)app->Close();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("epg-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string guide = dir / "guide.xml";
  const uint64_t bytes = Generate(guide, clock::Now());

  httpd::TestServer server([&](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.Path != "/guide.xml") {
      w.WriteHeader(404);
      return;
    }
    int fd = ::open(guide.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      w.WriteHeader(500);
      return;
    }
    w.Header().Set("Content-Type", "application/xml");
    w.Header().Set("Content-Length", std::to_string(bytes));
    w.WriteHeader(200);
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0 || w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
    ::close(fd);
  });

  const std::vector<std::string> dialects = vekplane::bench::Dialects();
  // The import's own temporary files go beside the guide, in the folder
  // removed below.
  ::setenv("TMPDIR", dir.c_str(), 1);
  for (const std::string& d : dialects) Bench(d, guide, bytes, server);
  fs::remove_all(dir);
  return 0;
}
