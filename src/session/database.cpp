#include "session/database.h"

#include "base/base64.h"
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

Error Database::Write(std::string_view id, const Map& data, std::optional<int64_t> user_id,
                      std::string_view ip_address, std::string_view user_agent) {
  std::string payload = base::Base64Encode(EncodeData(data));
  int64_t now = clock::Unix();
  Result<dbx::ExecResult> updated = db->Exec(
      db->Pool(),
      "UPDATE sessions SET user_id = ?, ip_address = ?, user_agent = ?, payload = ?, "
      "last_activity = ? WHERE id = ?",
      {user_id, ip_address, user_agent, payload, now, id});
  if (!updated.ok()) return updated.error();
  if (updated->RowsAffected == 0) {
    Result<dbx::ExecResult> inserted = db->Exec(
        db->Pool(),
        "INSERT INTO sessions (id, user_id, ip_address, user_agent, payload, last_activity) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, user_id, ip_address, user_agent, payload, now});
    if (!inserted.ok()) return inserted.error();
  }
  if (writes_.fetch_add(1, std::memory_order_relaxed) + 1 >= kGCEvery) {
    writes_.store(0, std::memory_order_relaxed);
    GC(lifetime);
  }
  return Error();
}

}  // namespace vekplane::session
