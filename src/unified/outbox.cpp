/*
 * Carries captured events and staff changes from the shop database to the sync database. No
 * transaction spans the two, so the copy is committed first and the originals are deleted
 * afterwards; a stop in between leaves rows in both, and the recorded ids keep the next flush from
 * queuing them again. Events that do not pass through the shop database enter the outbox directly,
 * with their ids recorded under the same key.
 */
#include "unified/outbox.hpp"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "stock/clock.hpp"
#include "stock/db.hpp"
#include "stock/errors.hpp"
#include "stock/random.hpp"
#include "stock/readers.hpp"
#include "stock/text.hpp"
#include "unified/capture.hpp"
#include "unified/profiles.hpp"
#include "unified/receive.hpp"
#include "unified/sync_db.hpp"

namespace kuv::unified {

using nlohmann::json;

namespace {

// The payload stays the text that was captured; it is moved without being parsed.
struct PendingRow {
  std::string event_id;
  std::string kind;
  std::string payload;
  std::int64_t ts = 0;
};

struct PendingStaffRow {
  std::string event_id;
  std::string login;
  std::string name;
  std::optional<std::string> password;  // already in its protected form
  std::int64_t enabled = 0;
};

std::vector<PendingRow> pending_rows(db::Connection& shop) {
  std::vector<PendingRow> rows;
  db::Statement st =
      shop.prepare("SELECT event_id,kind,payload,ts FROM sync_pending ORDER BY rowid");
  while (st.step()) rows.push_back(PendingRow{st.text(0), st.text(1), st.text(2), st.int64(3)});
  return rows;
}

std::vector<PendingStaffRow> pending_staff_rows(db::Connection& shop) {
  std::vector<PendingStaffRow> rows;
  db::Statement st =
      shop.prepare("SELECT event_id,login,name,password,enabled FROM staff_pending ORDER BY rowid");
  while (st.step()) {
    rows.push_back(PendingStaffRow{
        st.text(0), st.text(1), st.text(2),
        st.is_null(3) ? std::nullopt : std::optional<std::string>(st.text(3)), st.int64(4)});
  }
  return rows;
}

// An id already queued or applied once is never queued again: it marks a row that an earlier
// flush moved but could not delete.
bool first_sight(db::Connection& sync, const std::string& login, const std::string& event_id) {
  if (applied_recorded(sync, login, event_id)) return false;
  // Runs inside the caller's transaction, so the id and its queued row are kept or rolled back
  // together. An id left without its row would make later flushes drop an event that was never
  // queued.
  sync.execute("INSERT INTO applied_events(event_id) VALUES(?)", applied_key(login, event_id));
  return true;
}

}  // namespace

void queue_linked_local_op(const std::filesystem::path& folder, ShopStore& store,
                           const json& /*payload*/, const json& /*answer*/) {
  db::Connection sync = open_sync_db(folder);
  // Only the row's existence counts: a revoked account still has its events moved.
  if (!sync.prepare("SELECT 1 FROM account WHERE id=1").step()) return;
  flush_pending_to_outbox(store.db, sync);
}

void flush_pending_to_outbox(db::Connection& shop, db::Connection& sync) {
  // The deletes below empty both tables whole, not just the rows read here. Nothing may be
  // captured in between, which the Local mutex held by the caller ensures.
  const std::vector<PendingRow> rows = pending_rows(shop);
  const std::vector<PendingStaffRow> staff = pending_staff_rows(shop);
  if (rows.empty() && staff.empty()) return;
  {
    db::Transaction tx(sync);
    const std::string login = account_login(sync);
    for (const PendingRow& row : rows) {
      // If A and B were moved but not deleted and C came later, only C is queued here; the deletes
      // then clear all three.
      if (!first_sight(sync, login, row.event_id)) continue;
      sync.execute("INSERT INTO outbox(event_id,kind,payload,ts) VALUES(?,?,?,?)", row.event_id,
                   row.kind, row.payload, row.ts);
    }
    for (const PendingStaffRow& row : staff) {
      if (!first_sight(sync, login, row.event_id)) continue;
      // The staff outbox row carries no event id; applied_events alone remembers that this change
      // was moved.
      sync.execute("INSERT INTO staff_outbox(login,name,password,enabled) VALUES(?,?,?,?)",
                   row.login, row.name, row.password, row.enabled);
    }
    tx.commit();
  }
  // Should this fail, the next flush drops the rows left here as already queued.
  db::Transaction tx(shop);
  shop.execute("DELETE FROM sync_pending");
  shop.execute("DELETE FROM staff_pending");
  tx.commit();
}

void enqueue_outbox_event(db::Connection& sync, const std::string& event_id,
                          const std::string& kind, const json& payload) {
  // This is the key first_sight looks up, so a later flush that meets the same id drops it.
  sync.execute("INSERT OR IGNORE INTO applied_events(event_id) VALUES(?)",
               applied_key(account_login(sync), event_id));
  sync.execute("INSERT OR IGNORE INTO outbox(event_id, kind, payload, ts) VALUES(?, ?, ?, ?)",
               event_id, kind, payload.dump(), unix_now());
}

}  // namespace kuv::unified
