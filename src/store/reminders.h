#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "store/records.h"

namespace orvi::store {

class Store;

// Reminder times are local "YYYY-MM-DD HH:MM" text and are compared as text
// with local text of the same form; created_at and fired_at are UTC stamps.
// Every operation is one statement or a read followed by writes, with no
// transaction; each throws StoreError on a database failure unless it says
// otherwise.

// At most 80 reminders: "fired" gives the fired ones, "active" pending and
// fired, "pending" the pending ones, any other text (compared exactly) all.
// Fired first, then pending, then the rest; each group by remind time
// ascending, then highest id first.
std::vector<Reminder> ListReminders(Store& store, std::string_view filter);

// The number of pending and fired reminders, without the list's cap.
std::int64_t CountActiveReminders(Store& store);

// Stores a reminder from its task id, kind, title, body, remind time and
// status (the rest is ignored), each trimmed: the kind defaults to "custom",
// the status to "pending", the time to one hour from now. A reminder created
// "fired" is notified and fired at its creation. Returns it as stored.
// Throws orvi::Error "提醒标题不能为空"; a status the table refuses gives
// StoreError.
Reminder CreateReminder(Store& store, const Reminder& reminder);

// Sets the status, which must be exactly pending, fired, dismissed or done
// (else orvi::Error "无效的提醒状态"); an unknown id is no error.
void UpdateReminderStatus(Store& store, std::int64_t id, std::string_view status);

// Whether a reminder was deleted; an unknown id is no error.
bool DeleteReminder(Store& store, std::int64_t id);

// The pending reminders whose time is at most `now` to the minute in `zone`,
// earliest first.
std::vector<Reminder> ListDuePendingReminders(Store& store, base::TimePoint now,
                                              const base::Zone& zone);

// Records a firing: status fired, the notified flag and the fire time now,
// whatever the status was.
void MarkReminderFired(Store& store, std::int64_t id, bool notified);

// Whether a reminder of `kind` (any status) has a time beginning with
// `date_prefix`. A database failure reads as false.
bool HasReminderToday(Store& store, std::string_view kind, std::string_view date_prefix);

// Whether a reminder of `kind` (any status) with exactly the trimmed `body`
// was created within `window` of now. False without a query for a window
// under 1 ns or a blank body; a database failure reads as false.
bool HasRecentReminderSummary(Store& store, std::string_view kind, std::string_view body,
                              std::chrono::nanoseconds window);

// Marks every pending reminder of the task done (fired now) and returns how
// many; a blank task id changes nothing.
std::int64_t CompleteRemindersForTask(Store& store, std::string_view task_id);

// Moves the pending reminders of a task whose due date moved from `old_due`
// to `new_due` (both YYYY-MM-DD): by the same number of days when the old
// date reads, else onto the new date, keeping each one's clock time.
// Reminders whose time does not start with a date stay. Returns how many were
// moved; a failed write is passed over.
std::int64_t RescheduleRemindersForTask(Store& store, std::string_view task_id,
                                        std::string_view old_due, std::string_view new_due);

}  // namespace orvi::store
