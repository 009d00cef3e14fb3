/*
 * Carries out the server-update use cases against the server_updates table: syncing announcements,
 * accepting and rejecting, and applying an accepted update. Accepting and rejecting each use a
 * conditional UPDATE, so only one decision lands. Apply takes one of three paths. A configured
 * updater command runs through sh with the UPDATE_* environment values and a time limit. Otherwise
 * the SelfUpdate callback runs, followed by RequestRestart. Failing both, an atomically written
 * pending.json is left for a host updater. Each path yields an ApplyResult whose log is cut to its
 * last kMaxLog code points; Accept stores that status and log, records an event and reads the row
 * again.
 */
#include "modules/serverupdate/module.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "clock/clock.h"
#include "httpx/errors.h"
#include "httpx/json.h"
#include "models/attrs.h"
#include "support/spawn.h"

extern char** environ;

namespace vekplane::modules::serverupdate {

namespace {

using enums::UpdateStatus;

// The cap, in code points, on each stored log; KeepTail keeps the end of any longer text.
constexpr size_t kMaxLog = 10000;

// The 422 names the current state in lower case; for an applied update the message is "This update
// has already been applied".
Error alreadyDecided(const models::ServerUpdate& u) {
  return httpx::Abort(422, "This update has already been " + base::ToLower(enums::Label(u.StatusEnum())));
}

// Loads the row by id; a missing row becomes the 404 that FindServerUpdateByID also returns.
Result<models::ServerUpdate> reread(const Module* m, int64_t id) {
  VEK_TRY(std::optional<models::ServerUpdate> u, models::FindServerUpdate(m->App->Q, id));
  if (!u) return httpx::Abort(404, "Update not found");
  return *u;
}

// ---- the updater command ----

struct CommandRun {
  // False when a pipe or the spawn failed; startError then holds the strerror text, and the other
  // fields keep their defaults.
  bool started = false;
  std::string startError;
  // Set when the deadline passed and the whole process group was sent SIGKILL.
  bool timedOut = false;
  // The exit status when the shell exited normally, -1 when a signal ended it, and 1 otherwise.
  int code = 0;
  std::string out, err;
};

// Makes one read of up to 4096 bytes. Nothing is appended on end of file or on an error, and
// callers treat an unchanged string as the end of that output.
void readInto(int fd, std::string& into) {
  std::array<char, 4096> buf;
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n > 0) into.append(buf.data(), static_cast<size_t>(n));
}

// Runs `sh -c command` in a process group of its own with the UPDATE_*
// values in its environment only (never in the command text), gathering
// its two outputs apart. At the time limit the whole group is killed, so a
// child it left in the background does not outlive the recorded failure.
CommandRun runCommand(const std::string& command, const std::vector<std::string>& extraEnv,
                      std::chrono::milliseconds limit) {
  CommandRun run;
  int outp[2], errp[2];
  // O_CLOEXEC keeps both pipe ends from staying open across an exec. The write ends are passed to
  // Spawn as the child's stdout and stderr.
  if (::pipe2(outp, O_CLOEXEC) != 0) {
    run.startError = std::strerror(errno);
    return run;
  }
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    run.startError = std::strerror(errno);
    ::close(outp[0]);
    ::close(outp[1]);
    return run;
  }
  // The child gets the whole current environment with the UPDATE_* entries appended after it.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  pid_t pid = 0;
  int rc = support::Spawn({"/bin/sh", "-c", command}, {.out = outp[1], .err = errp[1], .env = &env, .own_group = true},
                          &pid);
  ::close(outp[1]);
  ::close(errp[1]);
  // The parent's write ends are already closed at this point. Reading can then see end of file
  // once the child and its descendants close theirs.
  if (rc != 0) {
    ::close(outp[0]);
    ::close(errp[0]);
    run.startError = std::strerror(rc);
    return run;
  }
  run.started = true;

  // One deadline covers the whole run, reading included.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<pollfd, 2> fds = {pollfd{outp[0], POLLIN, 0}, pollfd{errp[0], POLLIN, 0}};
  int status = 0;
  bool reaped = false;
  for (;;) {
    if (!reaped) {
      // A non-blocking reap on each round lets the loop notice the shell's end while it is still
      // reading.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) reaped = true;
    }
    bool open = fds[0].fd >= 0 || fds[1].fd >= 0;
    // The shell has ended and its outputs are closed (or it ended and a
    // background child still holds them: then stop reading once it is
    // reaped, as waiting for the process does).
    if (reaped && !open) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The negative pid signals the whole group that own_group gave the shell, so background
    // children die too. reaped stays false, and the blocking waitpid below collects the shell.
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      run.timedOut = true;
      break;
    }
    if (reaped) {
      // Drain what is already there, without waiting on background holders.
      for (pollfd& p : fds) {
        if (p.fd < 0) continue;
        pollfd q{p.fd, POLLIN, 0};
        // A zero timeout reads only what is ready now. A read that adds nothing stops the drain
        // for that output.
        while (::poll(&q, 1, 0) > 0 && (q.revents & POLLIN)) {
          std::string& into = &p == &fds[0] ? run.out : run.err;
          size_t before = into.size();
          readInto(p.fd, into);
          if (into.size() == before) break;
        }
      }
      // The loop ends after the drain even if an output is still held open.
      break;
    }
    // Each poll waits at most 50 ms, so the reap check and the deadline are revisited often; with
    // 30 ms left the poll waits 30 ms.
    int timeout = static_cast<int>(std::min<int64_t>(left.count(), 50));
    int ready = ::poll(fds.data(), fds.size(), timeout);
    // A timeout or a poll error goes round again to re-check the child and the deadline.
    if (ready <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::string& into = i == 0 ? run.out : run.err;
      size_t before = into.size();
      readInto(fds[i].fd, into);
      if (into.size() == before) {  // end of that output
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  // Only a killed shell, or one not yet reaped, is waited for here; an interrupted wait is
  // retried.
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) {
    run.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.code = -1;
  } else {
    run.code = 1;
  }
  return run;
}

// Plain JSON string escaping plus "<", ">", "&", U+2028 and U+2029 as \u
// escapes; invalid UTF-8 becomes U+FFFD.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // i advances by each decoded width, so a multi-byte character is re-encoded whole by AppendRune.
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    i += r.width;
    switch (r.r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (r.r < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.r));
        } else {
          base::AppendRune(out, r.r);
        }
    }
  }
  out += '"';
}

// An absent value is written as JSON null; an empty string is written as "".
void appendOptional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    appendQuoted(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

std::string KeepTail(std::string_view text, size_t n) {
  // Counting first returns text within the limit unchanged. Otherwise the first count - n code
  // points are stepped over by their widths. For "ab€ü" with n = 2: count is 4, skip is 2, and i
  // stops at byte 2, leaving "€ü".
  size_t count = base::RuneCount(text);
  if (count <= n) return std::string(text);
  size_t skip = count - n, i = 0;
  while (skip > 0 && i < text.size()) {
    i += base::DecodeRune(text, i).width;
    --skip;
  }
  return std::string(text.substr(i));
}

// The keys are written in a fixed alphabetical order with a four-space indent. requested_at is the
// caller's time in ISO 8601 form.
std::string PendingRequestJSON(const models::ServerUpdate& u, Time requestedAt) {
  std::string out = "{\n    \"checksum\": ";
  appendOptional(out, u.Checksum);
  out += ",\n    \"download_url\": ";
  appendOptional(out, u.DownloadURL);
  out += ",\n    \"id\": ";
  appendQuoted(out, u.RemoteID);
  out += ",\n    \"requested_at\": ";
  appendQuoted(out, httpx::ISO8601(requestedAt));
  out += ",\n    \"version\": ";
  appendQuoted(out, u.Version);
  out += "\n}";
  return out;
}

// Each action and query holds this Module's pointer, so all of them read the same App, Events and
// the two callbacks.
Module::Module(app::App* app, event::Module* events)
    : App(app),
      Events(events),
      AcceptServerUpdate(this),
      RejectServerUpdate(this),
      SyncServerUpdates(this),
      FindServerUpdateByID(this),
      ListPendingServerUpdates(this),
      ListServerUpdates(this),
      Applier(this) {}

std::unique_ptr<Module> New(app::App* app, event::Module* events) {
  return std::make_unique<Module>(app, events);
}

// An announcement with no record becomes a pending row and an "update.announced" info event. A
// pending record is overwritten from ToAttrs, whose NULLs clear keys the server dropped; decided
// records are left as they are. Every offered id, decided or not, goes into offered, and
// WithdrawPendingNotIn then handles pending rows missing from it. The first failure returns at
// once, so later announcements stay unsynced and nothing is withdrawn.
Error SyncServerUpdatesAction::Execute(const std::vector<RemoteUpdateData>& announcements) const {
  const models::Q& q = m_->App->Q;
  std::vector<std::string> offered;
  offered.reserve(announcements.size());
  for (const RemoteUpdateData& a : announcements) {
    offered.push_back(a.RemoteID);
    VEK_TRY(std::optional<models::ServerUpdate> known, models::FindServerUpdateByRemoteID(q, a.RemoteID));
    if (!known) {
      models::Attrs attrs = a.ToAttrs();
      attrs.Set("remote_id", a.RemoteID).Set("status", static_cast<int64_t>(UpdateStatus::kPending));
      VEK_RETURN_IF_ERROR(models::CreateServerUpdate(q, attrs).error());
      VEK_RETURN_IF_ERROR(
          m_->Events->RecordEvent.Execute(enums::EventLevel::kInfo, "update.announced",
                                          "Update " + a.Version + " is available")
              .error());
    } else if (known->StatusEnum() == UpdateStatus::kPending) {
      models::Attrs attrs = a.ToAttrs();
      VEK_RETURN_IF_ERROR(models::UpdateServerUpdate(q, known->ID, attrs));
    }
  }
  return models::WithdrawPendingNotIn(q, offered);
}

Result<models::ServerUpdate> AcceptServerUpdateAction::Execute(const models::ServerUpdate& update,
                                                               const models::User& user) const {
  // A check on the caller's copy refuses early. When that copy is stale, the conditional UPDATE
  // below is what decides.
  if (enums::IsDecided(update.StatusEnum())) return alreadyDecided(update);
  const models::Q& q = m_->App->Q;
  // Pending to accepted is one conditional statement: of two accepts at the
  // same moment only the one that changed the row applies the update.
  const Time now = clock::Now();
  VEK_TRY(dbx::ExecResult moved,
          q.Exec("UPDATE server_updates SET status = ?, decided_by = ?, decided_at = ?, updated_at = ? "
                 "WHERE id = ? AND status = ?",
                 {static_cast<int64_t>(UpdateStatus::kAccepted), user.ID, now, now, update.ID,
                  static_cast<int64_t>(UpdateStatus::kPending)}));
  // No row moved means another decision came first, or the row is gone and reread gives the 404;
  // the current state goes into the 422.
  if (moved.RowsAffected == 0) {
    VEK_TRY(models::ServerUpdate current, reread(m_, update.ID));
    return alreadyDecided(current);
  }

  // Runs in the caller's thread while the row already reads accepted; Apply reports failures in
  // its result, never as an error.
  ApplyResult result = m_->Applier.Apply(update);

  models::Attrs a;
  a.Set("status", static_cast<int64_t>(result.Status)).Set("log", result.Log);
  // applied_at is set only for an applied result and cleared otherwise, so a failed or queued
  // update has none.
  if (result.Status == UpdateStatus::kApplied) {
    a.Set("applied_at", clock::Now());
  } else {
    a.Set("applied_at", nullptr);
  }
  VEK_RETURN_IF_ERROR(models::UpdateServerUpdate(q, update.ID, a));
  // The event type is "update." plus the status name, at error level for a failed result and OK
  // level otherwise.
  VEK_RETURN_IF_ERROR(m_->Events->RecordEvent
                          .Execute(result.Status == UpdateStatus::kFailed ? enums::EventLevel::kError
                                                                          : enums::EventLevel::kOK,
                                   "update." + std::string(enums::Name(result.Status)),
                                   "Update " + update.Version + " accepted by " + user.Name + ": " +
                                       std::string(enums::Label(result.Status)))
                          .error());
  // Read again so the caller sees the stored status, log and decider.
  return reread(m_, update.ID);
}

Result<models::ServerUpdate> RejectServerUpdateAction::Execute(const models::ServerUpdate& update,
                                                               const models::User& user) const {
  if (enums::IsDecided(update.StatusEnum())) return alreadyDecided(update);
  const Time now = clock::Now();
  // The same conditional move as accepting, with "Rejected by <name>" stored as the log in the
  // same statement.
  VEK_TRY(dbx::ExecResult moved,
          m_->App->Q.Exec("UPDATE server_updates SET status = ?, decided_by = ?, decided_at = ?, log = ?, "
                          "updated_at = ? WHERE id = ? AND status = ?",
                          {static_cast<int64_t>(UpdateStatus::kRejected), user.ID, now, "Rejected by " + user.Name,
                           now, update.ID, static_cast<int64_t>(UpdateStatus::kPending)}));
  if (moved.RowsAffected == 0) {
    VEK_TRY(models::ServerUpdate current, reread(m_, update.ID));
    return alreadyDecided(current);
  }
  VEK_RETURN_IF_ERROR(m_->Events->RecordEvent
                          .Execute(enums::EventLevel::kInfo, "update.rejected",
                                   "Update " + update.Version + " rejected by " + user.Name)
                          .error());
  return reread(m_, update.ID);
}

Result<models::ServerUpdate> FindServerUpdateByIdQuery::Execute(int64_t id) const { return reread(m_, id); }

Result<std::vector<models::ServerUpdate>> ListPendingServerUpdatesQuery::Execute() const {
  return models::PendingServerUpdates(m_->App->Q);
}

Result<models::Page<models::ServerUpdate>> ListServerUpdatesQuery::Execute(const ServerUpdateListData& data,
                                                                           bool deciders,
                                                                           Error* loadError) const {
  models::ServerUpdateFilters f{data.Search, data.Status};
  VEK_TRY(models::Page<models::ServerUpdate> page,
          models::ListServerUpdates(m_->App->Q, f, data.Page, data.PerPage));
  // A failed load of deciders does not fail the page. It is handed back through loadError when one
  // is given, and dropped otherwise.
  if (deciders) {
    Error err = models::LoadDecidedBy(m_->App->Q, page.Items);
    if (loadError != nullptr) *loadError = err;
  }
  return page;
}

ApplyResult UpdateApplier::Apply(const models::ServerUpdate& u) const {
  // Surrounding whitespace is trimmed, so a command of only spaces counts as none.
  const std::string command(base::TrimSpace(m_->App->Config.UpdaterCommand));
  if (!command.empty()) {
    // The values reach the shell only as environment entries and are never spliced into the
    // command text; an absent URL or checksum is passed as empty.
    CommandRun run = runCommand(command,
                                {"UPDATE_VERSION=" + u.Version, "UPDATE_URL=" + u.DownloadURL.value_or(""),
                                 "UPDATE_CHECKSUM=" + u.Checksum.value_or("")},
                                CommandTimeout);
    if (!run.started) return {UpdateStatus::kFailed, KeepTail("Updater could not run: " + run.startError, kMaxLog)};
    // A timeout discards any output gathered; the log gives the limit in whole seconds, so the
    // default 600000 ms reads as 600.
    if (run.timedOut) {
      return {UpdateStatus::kFailed,
              fmt::format("Updater could not run: the process exceeded the timeout of {} seconds",
                          std::chrono::duration_cast<std::chrono::seconds>(CommandTimeout).count())};
    }
    // stdout, then stderr, are joined by a newline and trimmed; "out\n" and "err\n" give
    // "out\n\nerr". With no output at all, the exit code becomes the log.
    std::string log(base::TrimSpace(run.out + "\n" + run.err));
    if (log.empty()) log = fmt::format("exit code {}", run.code);
    return {run.code == 0 ? UpdateStatus::kApplied : UpdateStatus::kFailed, KeepTail(log, kMaxLog)};
  }
  // Used only when no command is configured. An error marks the update failed, with the log and
  // the error message joined.
  if (m_->SelfUpdate) {
    auto [log, err] = m_->SelfUpdate(u.DownloadURL.value_or(""), u.Checksum.value_or(""));
    if (err) return {UpdateStatus::kFailed, KeepTail(base::TrimSpace(log + "\n" + err.Message()), kMaxLog)};
    // The restart is asked to happen after two seconds, while Accept still has to store this
    // result and record its event.
    if (m_->RequestRestart) {
      m_->RequestRestart(std::chrono::seconds(2));
      // Puts the restart note on a line of its own.
      if (!log.empty() && log.back() != '\n') log += '\n';
      log += "restarting the server to run " + u.Version;
    }
    return {UpdateStatus::kApplied, KeepTail(base::TrimSpace(log), kMaxLog)};
  }
  // No updater here: leave the request for one that runs on the host.
  namespace fs = std::filesystem;
  // <StoragePath>/app/updates is created if missing. Errors from creating it or from chmod are not
  // checked here; they surface when the open below fails.
  const fs::path dir = fs::path(m_->App->Config.StoragePath) / "app" / "updates";
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0775);
  const fs::path file = dir / "pending.json";
  const std::string body = PendingRequestJSON(u, clock::Now());
  const std::string tmp = file.string() + ".tmp";
  bool written = false;
  // The request is written to a .tmp sibling first. The loop retries after EINTR and after partial
  // writes; a short write or a failed fchmod or close leaves written false.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    size_t off = 0;
    while (off < body.size()) {
      ssize_t n = ::write(fd, body.data() + off, body.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    written = off == body.size() && ::fchmod(fd, 0644) == 0;
    written = ::close(fd) == 0 && written;
    // The host updater may be reading the earlier request: it sees the old
    // file or the new one, never a half-written one.
    written = written && ::rename(tmp.c_str(), file.c_str()) == 0;
    // On any failure the temporary file is removed, so no stray .tmp is left behind.
    if (!written) ::unlink(tmp.c_str());
  }
  if (!written) return {UpdateStatus::kFailed, "Could not write " + file.string()};
  // The status is kAccepted, not kApplied, because the host updater has yet to act, so applied_at
  // stays unset.
  return {UpdateStatus::kAccepted,
          "Queued in app/updates/pending.json for the host updater (no updater command is configured; "
          "a host-side updater reads this file)"};
}

}  // namespace vekplane::modules::serverupdate
