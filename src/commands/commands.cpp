/*
 * Implements the console commands in the table. Each one parses its own options, calls one
 * application or module operation through the kernel, and turns the result into lines on the
 * writer and an exit code. Commands with options declare them through a Define helper that both
 * Run and the table's Options use, so the parser and the help list the same flags. Help and
 * NotParsed tell a request for help, which prints usage and exits 0, apart from a parse error.
 * Boot reuses the migrations, AdminCreate and StreamSync for the server's start-up, and runs the
 * sync later on a thread that can be cancelled.
 */
#include "commands/commands.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "clock/clock.h"
#include "commands/flags.h"
#include "dbx/migrate.h"
#include "httpx/validation_rules.h"
#include "kernel/kernel.h"
#include "models/attrs.h"
#include "models/user.h"
#include "modules/epg/module.h"

namespace vekplane::commands {

namespace {

// An unset variable and one set to the empty string both come back empty, so callers treat them
// the same.
std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v == nullptr ? std::string() : std::string(v);
}

// The number of code points of a UTF-8 text (bytes that do not continue a
// sequence).
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx), e.g. "héllo" is 6 bytes, the é
  // being 0xC3 0xA9, and gives 5.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Pointers into the FlagSet's own storage; they hold parsed values only while that set lives.
struct AdminCreateOptions {
  std::string* name;
  std::string* email;
  std::string* password;
  bool* if_missing;
};

AdminCreateOptions DefineAdminCreate(FlagSet& fs) {
  AdminCreateOptions o;
  o.name = fs.String("name", "", "Display name");
  o.email = fs.String("email", "", "Login e-mail");
  o.password = fs.String("password", "", "Password");
  o.if_missing = fs.Bool("if-missing", false, "Do nothing when any admin already exists");
  fs.Bool("no-interaction", false, "Do not ask any interactive question");
  return o;
}

bool* DefineStreamSync(FlagSet& fs) {
  return fs.Bool("quiet-unchanged", false, "Only print paths that changed");
}

bool* DefineEpgImport(FlagSet& fs) {
  return fs.Bool("force", false, "Import every enabled source regardless of the schedule");
}

// After a Parse that failed: the help asked for (written, exit 0) or the
// error the set has already written (exit 1).
int NotParsed(const FlagSet& fs, std::string_view name, Writer& out) {
  // A failed Parse that was not a help request has already written its error and usage through the
  // set, so only the exit code is left to return.
  if (!fs.HelpRequested()) return 1;
  std::optional<Command> c = Find(name);
  fs.PrintHelp(out, c ? c->Description : "");
  return 0;
}

}  // namespace

// Built once on first use; the row order is the order that Table and the usage text show.
const std::vector<Command>& Table() {
  static const std::vector<Command> table = {
      {"migrate", "Run the database migrations", Migrate},
      {"migrate:status", "Show the status of each migration", MigrateStatus},
      {"admin:create", "Create an administrator account for the web UI and API", AdminCreate,
       [](FlagSet& fs) { DefineAdminCreate(fs); }},
      {"stream:sync", "Reconcile every channel with the MediaMTX media server", StreamSync,
       [](FlagSet& fs) { DefineStreamSync(fs); }},
      {"stream:sample",
       "Store a statistics sample (viewers, traffic, host usage) and detect channel state changes",
       StreamSample},
      {"stats:prune", "Delete statistics samples and events older than the retention period",
       StatsPrune},
      {"epg:import", "Import XMLTV sources that are due and prune old programmes", EpgImport,
       [](FlagSet& fs) { DefineEpgImport(fs); }},
  };
  return table;
}

// Compares the exact bytes, so "Migrate" or "migrate " find nothing; the row is returned as a
// copy.
std::optional<Command> Find(std::string_view name) {
  for (const Command& c : Table()) {
    if (c.Name == name) return c;
  }
  return std::nullopt;
}

bool Help(const Command& c, const std::vector<std::string>& args, Writer& out) {
  StringWriter errors;  // a parse error is the command's own to report
  FlagSet fs(c.Name, errors);
  bool asked;
  if (c.Options != nullptr) {
    c.Options(fs);
    // A parse error that is not a help request gives false here, so the command's own Run parses
    // the same arguments again and reports the error on the real output.
    asked = !fs.Parse(args) && fs.HelpRequested();
  } else {
    // A command with no options has nothing to parse, so its arguments are only scanned for -h or
    // --help.
    asked = AsksForHelp(args);
  }
  if (asked) fs.PrintHelp(out, c.Description);
  return asked;
}

std::string ask(Writer& out, Reader& in, std::string_view label, bool secret) {
  out.Write(fmt::format("{}: ", label));
  bool hidden = false;
  std::optional<std::string> line = secret ? in.ReadSecretLine(&hidden) : in.ReadLine();
  // With echo off, the newline the user typed never reached the screen, so one is written to keep
  // the next message on its own line.
  if (hidden) out.Write("\n");  // the typed newline was not echoed
  // A reader with no line left yields an empty answer, which the caller then rejects like an empty
  // flag.
  return std::string(base::TrimSpace(line.value_or("")));
}

int Migrate(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader&) {
  // Find cannot miss here, since the name is one of the table's rows; the same holds in the other
  // commands that look up their own name.
  if (Help(*Find("migrate"), args, out)) return 0;
  Result<std::vector<std::string>> applied = k.App->Migrate();
  if (!applied.ok()) {
    out.Write(fmt::format("Migration failed: {}\n", applied.error().Message()));
    return 1;
  }
  // An empty list means every migration had already run, which is still exit 0.
  if (applied->empty()) {
    out.Write("Nothing to migrate.\n");
    return 0;
  }
  for (const std::string& name : *applied) out.Write(fmt::format("{} ... DONE\n", name));
  return 0;
}

int MigrateStatus(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader&) {
  if (Help(*Find("migrate:status"), args, out)) return 0;
  Result<std::vector<dbx::Migration>> migrations = k.App->Migrations();
  if (!migrations.ok()) {
    out.Write(migrations.error().Message() + "\n");
    return 1;
  }
  // Each name is padded to 70 columns so the states line up.
  for (const dbx::MigrationState& s : dbx::MigrationStatus(*k.App->DB, *migrations)) {
    out.Write(fmt::format("{:<70} {}\n", s.Name, s.State));
  }
  return 0;
}

int AdminCreate(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader& in) {
  FlagSet fs("admin:create", out);
  // The bound names are the pointers DefineAdminCreate returned, filled in by the Parse below.
  auto [name, email, password, if_missing] = DefineAdminCreate(fs);
  if (!fs.Parse(args)) return NotParsed(fs, "admin:create", out);

  const models::Q& q = k.App->Q;
  // The count covers every user, not only administrators, and runs before any prompt, so a skip
  // never reads the input.
  if (*if_missing) {
    Result<int64_t> n = models::CountUsers(q);
    if (!n.ok()) {
      out.Write(n.error().Message() + "\n");
      return 1;
    }
    if (*n > 0) {
      out.Write("An admin already exists, skipping.\n");
      return 0;
    }
  }
  // Only a value missing from the flags is asked for: the e-mail in plain text, the password
  // without echo. The name is never asked for and falls back to "Administrator".
  if (email->empty()) *email = ask(out, in, "E-mail");
  if (password->empty()) *password = ask(out, in, "Password", /*secret=*/true);
  if (name->empty()) *name = "Administrator";
  const std::string typed(base::TrimSpace(*email));
  // The minimum is in code points while the maximum below is in bytes, so four two-byte letters (8
  // bytes) are still refused as too short.
  if (typed.empty() || CodePoints(*password) < 8) {
    out.Write("An e-mail and a password of at least 8 characters are required.\n");
    return 1;
  }
  // The address is checked and stored as the API checks and stores it
  // (trimmed, lower-cased): one that no sign-in can match is refused.
  if (!httpx::validEmail(typed) || CodePoints(typed) > 255) {
    // The message quotes the value as given, before trimming.
    out.Write(fmt::format("Not a valid e-mail address: {}\n", base::Quote(*email)));
    return 1;
  }
  *email = base::ToLower(typed);
  // bcrypt reads only the first 72 bytes: a longer password is refused
  // rather than silently cut.
  if (password->size() > models::kMaxPasswordBytes) {
    out.Write(fmt::format("The password must not be longer than {} bytes.\n", models::kMaxPasswordBytes));
    return 1;
  }

  Result<std::optional<models::User>> existing = models::FindUserByEmail(q, *email);
  // An administrator stored with capitals (as earlier versions kept the
  // address as typed) is updated, not doubled.
  if (existing.ok() && !existing->has_value() && typed != *email) existing = models::FindUserByEmail(q, typed);
  // An error from either lookup ends the command before anything is hashed or written.
  if (!existing.ok()) {
    out.Write(existing.error().Message() + "\n");
    return 1;
  }
  // Hashing comes before any write, so a hashing error leaves the database unchanged.
  Result<std::string> hash = models::HashPassword(*password);
  if (!hash.ok()) {
    out.Write(hash.error().Message() + "\n");
    return 1;
  }
  models::Attrs attrs;
  Error err;
  // A found user keeps its stored e-mail; only the name and password change. Without --name, the
  // name is reset to "Administrator".
  if (existing->has_value()) {
    attrs.Set("name", *name).Set("password", *hash);
    err = models::UpdateUser(q, (*existing)->ID, attrs);
  } else {
    attrs.Set("name", *name).Set("email", *email).Set("password", *hash);
    Result<std::optional<models::User>> created = models::CreateUser(q, attrs);
    if (!created.ok()) err = created.error();
  }
  if (err) {
    out.Write(err.Message() + "\n");
    return 1;
  }
  out.Write(fmt::format("Admin {} is ready.\n", existing->has_value() ? (*existing)->Email : *email));
  return 0;
}

int StreamSync(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader&) {
  FlagSet fs("stream:sync", out);
  bool* quiet = DefineStreamSync(fs);
  if (!fs.Parse(args)) return NotParsed(fs, "stream:sync", out);
  // The result maps each media server path to a status word such as kSyncUnchanged.
  Result<modules::stream::SyncResult> r = k.Stream->SyncAllChannels.Execute();
  if (!r.ok()) {
    out.Write(fmt::format("MediaMTX sync failed: {}\n", r.error().Message()));
    return 1;
  }
  for (const std::string& path : r->Names()) {
    std::string status = r->Get(path).value_or("");
    // With --quiet-unchanged, only the unchanged paths are hidden; the total below still counts
    // them.
    if (*quiet && status == modules::stream::kSyncUnchanged) continue;
    // The status is left-aligned in 10 columns, e.g. "add" followed by 7 spaces and then
    // "live/news".
    out.Write(fmt::format("{:<10} {}\n", status, path));
  }
  out.Write(fmt::format("Synced {} path(s).\n", r->Len()));
  return 0;
}

int StreamSample(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader&) {
  if (Help(*Find("stream:sample"), args, out)) return 0;
  Result<std::optional<models::StatsSample>> r = k.Stats->RecordStatsSample.Execute();
  if (!r.ok()) {
    out.Write(fmt::format("Sampling failed: {}\n", r.error().Message()));
    return 1;
  }
  // An unreachable media server stores nothing and still exits 0; only an error from the sampling
  // gives 1.
  if (!r->has_value()) {
    out.Write("media server unreachable, nothing stored\n");
    return 0;
  }
  const models::StatsSample& s = **r;
  out.Write(fmt::format("viewers={} online={} in={}kbps out={}kbps\n", s.Viewers, s.ChannelsOnline,
                        s.IngressKbps, s.EgressKbps));
  return 0;
}

int StatsPrune(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader&) {
  if (Help(*Find("stats:prune"), args, out)) return 0;
  if (Error err = k.Stats->PruneStats.Execute()) {
    out.Write(err.Message() + "\n");
    return 1;
  }
  out.Write("Old samples and events pruned.\n");
  return 0;
}

int EpgImport(kernel::Kernel& k, const std::vector<std::string>& args, Writer& out, Reader&) {
  FlagSet fs("epg:import", out);
  bool* force = DefineEpgImport(fs);
  if (!fs.Parse(args)) return NotParsed(fs, "epg:import", out);
  modules::epg::Module* epg = k.Epg.get();
  std::optional<int64_t> hours;
  // Without --force, the import gets the configured hour count; with it, no value, which the flag
  // describes as importing every enabled source regardless of the schedule.
  if (!*force) hours = k.Settings->Settings->GetInt("epg_import_hours");
  Result<modules::epg::ImportResult> r = epg->ImportAllEpgSources.Execute(hours);
  if (!r.ok()) {
    out.Write(r.error().Message() + "\n");
    return 1;
  }
  // Pruning runs only after a successful import; if it fails, exit 1 comes before any per-source
  // line is printed.
  if (Error err = epg->PruneEpg.Execute()) {
    out.Write(err.Message() + "\n");
    return 1;
  }
  // Order fixes the print order; a source id with no entry in Results prints an empty message.
  for (int64_t id : r->Order) {
    auto it = r->Results.find(id);
    out.Write(fmt::format("source #{}: {}\n", id, it == r->Results.end() ? "" : it->second));
  }
  out.Write(fmt::format("{} source(s) processed.\n", r->Order.size()));
  return 0;
}

std::jthread Boot(kernel::Kernel& k, Writer& out, std::chrono::milliseconds sync_delay) {
  StringReader none("");
  // A failed migration is reported, and boot goes on to the administrator and the sync.
  if (Result<std::vector<std::string>> r = k.App->Migrate(); !r.ok()) {
    out.Write(fmt::format("[boot] migration failed: {}\n", r.error().Message()));
  }
  std::string email = Env("ADMIN_EMAIL");
  std::string password = Env("ADMIN_PASSWORD");
  // Both variables must be non-empty; with either one missing, no account is touched and nothing
  // is written.
  if (!email.empty() && !password.empty()) {
    std::string name = Env("ADMIN_NAME");
    if (name.empty()) name = "Administrator";
    // Going through the flags gives the same checks as the console command; its exit code is
    // dropped and any refusal appears only on `out`.
    AdminCreate(k,
                {"--if-missing", "--email=" + email, "--password=" + password, "--name=" + name},
                out, none);
  }
  // The thread holds references to `k` and `out` and may use them until it ends, up to
  // `sync_delay` later.
  return std::jthread([&k, &out, sync_delay](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is never true, so the wait ends only when the delay passes or a stop is
    // requested; the stop_token overload wakes on the request.
    cv.wait_for(lock, stop, sync_delay, [] { return false; });
    // A stop before the delay has passed, for example from destroying the jthread, skips the sync
    // entirely.
    if (stop.stop_requested()) return;
    lock.unlock();
    StringReader empty("");
    // Runs with --quiet-unchanged, so the log shows only the paths that changed and the total.
    StreamSync(k, {"--quiet-unchanged"}, out, empty);
  });
}

}  // namespace vekplane::commands
