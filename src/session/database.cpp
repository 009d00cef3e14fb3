#include "session/database.h"

#include "base/base64.h"
#include "base/text.h"
#include "clock/clock.h"

namespace vekplane::session {

Error Database::Destroy(std::string_view id) {
  return db->Exec(db->Pool(), "DELETE FROM sessions WHERE id = ?", {id}).error();
}

void Database::Flush() { (void)db->Exec(db->Pool(), "DELETE FROM sessions"); }

void Database::GC(std::chrono::nanoseconds max_age) {
  (void)db->Exec(db->Pool(), "DELETE FROM sessions WHERE last_activity < ?",
                 {clock::Now().Add(-max_age).Unix()});
}

std::optional<Map> Database::Read(std::string_view id) {
  Result<std::optional<dbx::Row>> row =
      db->First(db->Pool(), "SELECT payload, last_activity FROM sessions WHERE id = ?", {id});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  if (Time::FromUnix((*row)->Int64("last_activity")) < clock::Now().Add(-lifetime)) {
    return std::nullopt;
  }
  std::optional<std::string> json = base::Base64Decode((*row)->String("payload"));
  if (!json) return std::nullopt;
  return DecodeData(*json);
}

namespace {

// The arguments of a row's columns after the id, in the order both
// statements name them. The address and the user agent come from the
// request as sent: invalid UTF-8 is replaced by U+FFFD, which SQLite would
// store as it is and PostgreSQL would refuse, so that a browser with such a
// User-Agent could never keep a session.
dbx::Args RowValues(const Map& data, std::optional<int64_t> user_id,
                    std::string_view ip_address, std::string_view user_agent) {
  return {user_id, base::ToValidUTF8(ip_address), base::ToValidUTF8(user_agent),
          base::Base64Encode(EncodeData(data)), clock::Unix()};
}

}  // namespace

Error Database::Write(std::string_view id, const Map& data, std::optional<int64_t> user_id,
                      std::string_view ip_address, std::string_view user_agent) {
  dbx::Args args = RowValues(data, user_id, ip_address, user_agent);
  VEK_TRY(bool updated, UpdateRow(id, args));
  if (!updated) {
    args.insert(args.begin(), std::string(id));
    Result<dbx::ExecResult> inserted = db->Exec(
        db->Pool(),
        "INSERT INTO sessions (id, user_id, ip_address, user_agent, payload, last_activity) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        args);
    if (!inserted.ok()) return inserted.error();
  }
  CountWrite();
  return Error();
}

Result<bool> Database::Update(std::string_view id, const Map& data,
                              std::optional<int64_t> user_id, std::string_view ip_address,
                              std::string_view user_agent) {
  dbx::Args args = RowValues(data, user_id, ip_address, user_agent);
  VEK_TRY(bool updated, UpdateRow(id, args));
  if (updated) CountWrite();
  return updated;
}

Result<bool> Database::UpdateRow(std::string_view id, dbx::Args& args) {
  args.emplace_back(std::string(id));
  // One statement: a Destroy that runs at the same moment either comes
  // before it (no row changed) or after it (the row goes); the row never
  // comes back.
  Result<dbx::ExecResult> updated = db->Exec(
      db->Pool(),
      "UPDATE sessions SET user_id = ?, ip_address = ?, user_agent = ?, payload = ?, "
      "last_activity = ? WHERE id = ?",
      args);
  args.pop_back();
  if (!updated.ok()) return updated.error();
  return updated->RowsAffected > 0;
}

Error Database::DestroyUserSessions(int64_t user_id,
                                    const std::function<bool(const Map&)>& keep) {
  VEK_TRY(std::vector<dbx::Row> rows,
          db->Query(db->Pool(), "SELECT id, payload FROM sessions WHERE user_id = ?", {user_id}));
  for (const dbx::Row& row : rows) {
    // Unreadable data can be no session worth keeping.
    std::optional<std::string> json = base::Base64Decode(row.String("payload"));
    std::optional<Map> data = json ? DecodeData(*json) : std::nullopt;
    if (data && keep(*data)) continue;
    VEK_RETURN_IF_ERROR(Destroy(row.String("id")));
  }
  return Error();
}

void Database::CountWrite() {
  if (writes_.fetch_add(1, std::memory_order_relaxed) + 1 >= kGCEvery) {
    writes_.store(0, std::memory_order_relaxed);
    GC(lifetime);
  }
}

}  // namespace vekplane::session
