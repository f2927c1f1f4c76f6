/*
 * Reads and writes the reminders table in SQLite: creating, listing, firing, completing, moving
 * and deleting rows. Each database step takes the connection from the store inside its own try
 * block, so the handle is gone when the block ends and an SQLite failure while getting it is
 * treated like a failed statement. A pending row is found by ListDuePendingReminders once its
 * minute has come, and MarkReminderFired takes it out of that result. The two functions that work
 * by task touch pending rows only. The two Has checks answer false on a failure instead of
 * throwing.
 */
#include "store/reminders.h"

#include <optional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/text.h"
#include "store/rows.h"
#include "store/store.h"

namespace orvi::store {
namespace {

// Bound as the LIMIT in ListReminders. Since fired rows sort first there, 80 of them leave no room
// for pending ones.
constexpr int kListCap = 80;

// Compares exactly, without trimming or case folding, so UpdateReminderStatus refuses both "Done"
// and " done".
bool isReminderStatus(std::string_view s) {
  return s == "pending" || s == "fired" || s == "dismissed" || s == "done";
}

// `prefix` as a LIKE pattern that matches texts beginning with it, with the
// wildcards of the prefix itself escaped by "\".
std::string likeEscaped(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    // The escape character needs escaping too, or a backslash in the prefix would act on the
    // character after it. "50%_" becomes "50\%\_".
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A pending reminder to move: its id and remind time as read.
struct PendingRem {
  std::int64_t id;
  std::string remind_at;
};

}  // namespace

std::vector<Reminder> ListReminders(Store& store, std::string_view filter) {
  // Which statuses the filter keeps; an unknown filter keeps all of them.
  int scope = 0;
  if (filter == "fired") {
    scope = 1;
  } else if (filter == "active") {
    scope = 2;
  } else if (filter == "pending") {
    scope = 3;
  }
  std::vector<Reminder> out;
  try {
    auto conn = store.Lock();
    SQLite::Statement q(
        conn.db(),
        "SELECT * FROM reminders WHERE "
        "CASE ?1 WHEN 1 THEN status = 'fired' "
        "WHEN 2 THEN status IN ('pending', 'fired') "
        "WHEN 3 THEN status = 'pending' ELSE 1 END "
        "ORDER BY CASE status WHEN 'fired' THEN 0 WHEN 'pending' THEN 1 ELSE 2 END, "
        "remind_at ASC, id DESC LIMIT ?2");
    // The number picks a branch of the CASE, so one SQL text serves every filter. 0 falls to ELSE
    // 1, which is true for each row.
    q.bind(1, scope);
    q.bind(2, kListCap);
    while (q.executeStep()) out.push_back(ReadReminderRow(q));
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return out;
}

std::int64_t CountActiveReminders(Store& store) {
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(),
                        "SELECT COUNT(*) FROM reminders WHERE status IN ('pending', 'fired')");
    // COUNT(*) yields exactly one row even when nothing matches, so the result of the step needs
    // no check.
    q.executeStep();
    return q.getColumn(0).getInt64();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

// Builds a new record instead of changing the argument, so an ID or stamps passed in have no
// effect. A blank title is refused before the connection is taken. The status is only trimmed
// here, not checked against isReminderStatus.
Reminder CreateReminder(Store& store, const Reminder& reminder) {
  Reminder r;
  r.Title = base::TrimSpace(reminder.Title);
  if (r.Title.empty()) throw orvi::Error("提醒标题不能为空");
  r.Kind = base::TrimSpace(reminder.Kind);
  if (r.Kind.empty()) r.Kind = "custom";
  r.Status = base::TrimSpace(reminder.Status);
  if (r.Status.empty()) r.Status = "pending";
  r.RemindAt = base::TrimSpace(reminder.RemindAt);
  // At 14:20 this gives 15:20, in the minute form that ListDuePendingReminders compares with.
  if (r.RemindAt.empty()) r.RemindAt = base::LocalMinute(base::Now() + std::chrono::hours(1));
  r.CreatedAt = base::NowISO();
  if (r.Status == "fired") {
    r.Notified = true;
    // Copies the creation stamp instead of reading the clock again, so both times are identical.
    r.FiredAt = r.CreatedAt;
  }
  r.TaskID = base::TrimSpace(reminder.TaskID);
  r.Body = base::TrimSpace(reminder.Body);

  try {
    auto conn = store.Lock();
    SQLite::Statement insert(conn.db(),
                             "INSERT INTO reminders(task_id, kind, title, body, remind_at, status, "
                             "notified, created_at, fired_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, r.TaskID);
    insert.bind(2, r.Kind);
    insert.bind(3, r.Title);
    insert.bind(4, r.Body);
    insert.bind(5, r.RemindAt);
    insert.bind(6, r.Status);
    insert.bind(7, r.Notified ? 1 : 0);
    insert.bind(8, r.CreatedAt);
    insert.bind(9, r.FiredAt);
    insert.exec();
    // Read while the connection is still held, because SQLite keeps this value per connection and
    // a later insert on it would replace it.
    r.ID = conn.db().getLastInsertRowid();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return r;
}

// Writes the status column alone: setting "fired" here leaves notified and fired_at as they were,
// while MarkReminderFired sets all three.
void UpdateReminderStatus(Store& store, std::int64_t id, std::string_view status) {
  if (!isReminderStatus(status)) throw orvi::Error("无效的提醒状态");
  try {
    auto conn = store.Lock();
    SQLite::Statement update(conn.db(), "UPDATE reminders SET status = ? WHERE id = ?");
    update.bind(1, std::string(status));
    update.bind(2, id);
    update.exec();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

bool DeleteReminder(Store& store, std::int64_t id) {
  try {
    auto conn = store.Lock();
    SQLite::Statement del(conn.db(), "DELETE FROM reminders WHERE id = ?");
    del.bind(1, id);
    // exec returns the number of rows changed, so 0 means that no reminder had this id.
    return del.exec() > 0;
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

// Text order equals time order here because the year comes first and each part has a fixed width.
// At 09:05 a reminder for 09:05 is due and one for 09:06 is not; a bare date sorts before 00:00 of
// its day, so it is due from midnight. Nothing is changed, so the same rows come back on each call
// until their status or time changes.
std::vector<Reminder> ListDuePendingReminders(Store& store, base::TimePoint now,
                                              const base::Zone& zone) {
  std::vector<Reminder> out;
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(),
                        "SELECT * FROM reminders WHERE status = 'pending' AND remind_at <= ? "
                        "ORDER BY remind_at ASC, id ASC");
    q.bind(1, base::LocalMinute(now, zone));
    while (q.executeStep()) out.push_back(ReadReminderRow(q));
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  return out;
}

void MarkReminderFired(Store& store, std::int64_t id, bool notified) {
  try {
    auto conn = store.Lock();
    SQLite::Statement update(
        conn.db(),
        "UPDATE reminders SET status = 'fired', notified = ?, fired_at = ? WHERE id = ?");
    update.bind(1, notified ? 1 : 0);
    // The moment of the call, not the planned time: remind_at is left alone, so the two can
    // differ.
    update.bind(2, base::NowISO());
    update.bind(3, id);
    update.exec();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

bool HasReminderToday(Store& store, std::string_view kind, std::string_view date_prefix) {
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(),
                        "SELECT COUNT(*) FROM reminders "
                        "WHERE kind = ? AND remind_at LIKE ? || '%' ESCAPE '\\'");
    q.bind(1, std::string(kind));
    // "2026-01-05" finds "2026-01-05 09:30". The % is added in the SQL, after the escaping, so it
    // stays a wildcard.
    q.bind(2, likeEscaped(date_prefix));
    q.executeStep();
    return q.getColumn(0).getInt64() > 0;
  } catch (const std::exception&) {
    // Catching std::exception also covers errors that do not come from SQLite.
    return false;
  }
}

bool HasRecentReminderSummary(Store& store, std::string_view kind, std::string_view body,
                              std::chrono::nanoseconds window) {
  // CreateReminder stores bodies trimmed, so an untrimmed text would miss its own earlier copy.
  const std::string trimmed = base::TrimSpace(body);
  if (window < std::chrono::nanoseconds(1) || trimmed.empty()) return false;
  const base::TimePoint now = base::Now();
  // A window reaching back before 1970 takes in every stamp.
  const base::TimePoint cutoff =
      window >= now.time_since_epoch() ? base::TimePoint{} : now - window;
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(),
                        "SELECT COUNT(*) FROM reminders "
                        "WHERE kind = ? AND body = ? AND created_at >= ?");
    q.bind(1, std::string(kind));
    q.bind(2, trimmed);
    // Compared with created_at as text, so the result follows time only while both use the same
    // UTC layout.
    q.bind(3, base::FormatRFC3339(cutoff));
    q.executeStep();
    return q.getColumn(0).getInt64() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Fired and dismissed reminders keep their status. A second call for the same task finds nothing
// pending and returns 0.
std::int64_t CompleteRemindersForTask(Store& store, std::string_view task_id) {
  const std::string id = base::TrimSpace(task_id);
  if (id.empty()) return 0;
  try {
    auto conn = store.Lock();
    SQLite::Statement update(conn.db(),
                             "UPDATE reminders SET status = 'done', fired_at = ? "
                             "WHERE task_id = ? AND status = 'pending'");
    update.bind(1, base::NowISO());
    update.bind(2, id);
    return update.exec();
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
}

// Works in two phases: one query collects the pending rows, then each move is computed and written
// under its own lock. An unreadable new date returns 0 before the database is touched. A failed
// read throws, while a failed write only leaves that reminder out of the count.
std::int64_t RescheduleRemindersForTask(Store& store, std::string_view task_id,
                                        std::string_view old_due, std::string_view new_due) {
  const std::string id = base::TrimSpace(task_id);
  const std::string new_date = base::TrimSpace(new_due);
  if (id.empty() || new_date.empty()) return 0;
  const std::optional<base::CivilTime> new_day = base::ParseDate(new_date);
  if (!new_day) return 0;
  // While this is empty, the loop below places reminders on the new date itself.
  std::optional<long long> shift;
  if (std::optional<base::CivilTime> old_day = base::ParseDate(base::TrimSpace(old_due))) {
    // Day numbers carry the shift across month ends. A due date going from 2026-03-30 to
    // 2026-04-02 gives 3, so a reminder on 2026-03-29 09:00 goes to 2026-04-01 09:00.
    long long days = base::DaysFromCivil(new_day->year, new_day->month, new_day->day) -
                     base::DaysFromCivil(old_day->year, old_day->month, old_day->day);
    if (days != 0) shift = days;
  }

  // Collected and closed before the first write: the one connection cannot
  // hold a result set open while it writes.
  std::vector<PendingRem> pending;
  try {
    auto conn = store.Lock();
    SQLite::Statement q(conn.db(),
                        "SELECT id, remind_at FROM reminders "
                        "WHERE task_id = ? AND status = 'pending'");
    q.bind(1, id);
    while (q.executeStep()) {
      // SQLite reads a NULL integer as 0, which would aim the later update at id 0.
      if (q.getColumn(0).isNull()) continue;
      pending.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString()});
    }
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }

  std::int64_t moved = 0;
  for (const PendingRem& rem : pending) {
    const std::string at = base::TrimSpace(rem.remind_at);
    // Shorter text cannot hold YYYY-MM-DD, and the check keeps the substr at 10 within range.
    if (at.size() < 10) continue;
    const std::optional<base::CivilTime> own = base::ParseDate(std::string_view(at).substr(0, 10));
    if (!own) continue;
    const std::string rest = base::TrimSpace(std::string_view(at).substr(10));
    std::string date = new_date;
    if (shift) {
      date = base::FormatDate(
          base::CivilFromDays(base::DaysFromCivil(own->year, own->month, own->day) + *shift));
    }
    // A reminder without a clock part stays a bare date. Otherwise exactly one space joins the two
    // parts, however many stood there before.
    const std::string moved_at = rest.empty() ? date : date + " " + rest;
    // An unchanged time costs no write and is not counted as moved.
    if (moved_at == at) continue;
    try {
      auto conn = store.Lock();
      SQLite::Statement update(conn.db(), "UPDATE reminders SET remind_at = ? WHERE id = ?");
      update.bind(1, moved_at);
      update.bind(2, rem.id);
      update.exec();
      ++moved;
    } catch (const SQLite::Exception&) {
      // One reminder that cannot be moved does not keep the others in place.
    }
  }
  return moved;
}

}  // namespace orvi::store
