/*
 * Lists, creates, updates and deletes reminders, starts the scheduler's proactive check on request
 * and sends a test notification. Changes go straight to the store and are answered with the
 * reminder list and the statistics read afresh. The check needs the scheduler in the services,
 * which may be absent; the other routes work without it.
 */
#include "store/reminders.h"

#include <cstdint>
#include <exception>
#include <string>

#include "scheduler/check_report.h"
#include "scheduler/notice.h"
#include "scheduler/scheduler.h"
#include "server/body.h"
#include "server/bootstrap.h"
#include "server/fresh_lists.h"
#include "server/handler.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"

namespace orvi::server {
namespace {

constexpr char kBadReminderID[] = "无效的提醒 ID";
constexpr char kReminderMissing[] = "提醒不存在";
constexpr char kNoScheduler[] = "scheduler unavailable";

// A switch of the check's body: on only when the member is there and true.
bool switchOf(const base::Json& body, std::string_view name) {
  // Only a JSON true counts: the text "true", the number 1 and null all leave the switch off, and
  // no error is raised.
  const base::Json* value = member(body, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

void handleListReminders(Services& s, Request& req, Response& res) {
  std::string scope = req.Query("scope");
  // A missing scope lists everything; other values go to the store as they are.
  if (scope.empty()) scope = "all";
  const auto reminders = orReply(500, [&] { return store::ListReminders(s.store, scope); });
  writeJSON(res, 200, {{"reminders", ListJson(reminders)}});
}

void handleCreateReminder(Services& s, Request& req, Response& res) {
  store::Reminder reminder;
  decodeBody(req, reminder);
  const store::Reminder stored =
      orReply(400, [&] { return store::CreateReminder(s.store, reminder); });
  replyWithLists(s, res, 201, {{"reminder", store::ToJson(stored)}}, {"reminders", "stats"});
}

void handleUpdateReminder(Services& s, Request& req, Response& res) {
  // The ID is read before the body, so a bad ID is reported first and the store is not reached.
  const std::int64_t id = pathID(req, kBadReminderID);
  // The status is the only member read, so this route cannot change a reminder's text or time.
  const std::string status = ObjectBody(req).Text("status");
  orReply(400, [&] { store::UpdateReminderStatus(s.store, id, status); });
  replyWithLists(s, res, 200, {{"ok", true}}, {"reminders", "stats"});
}

void handleDeleteReminder(Services& s, Request& req, Response& res) {
  const std::int64_t id = pathID(req, kBadReminderID);
  // An exception is a 500; a false result means that the reminder did not exist and is answered as
  // missing.
  requireFound(orReply(500, [&] { return store::DeleteReminder(s.store, id); }), kReminderMissing);
  replyWithLists(s, res, 200, {{"deleted", true}}, {"reminders", "stats"});
}

void handleRunProactiveCheck(Services& s, Request& req, Response& res) {
  // Tested before the body is read, since without a scheduler nothing the client sends could be
  // carried out.
  if (s.sched == nullptr) {
    writeErr(res, 503, kNoScheduler);
    return;
  }
  // A body that cannot be read leaves both switches off, and so does a
  // member of the wrong type: a check asked for carelessly records and shows
  // nothing.
  bool create_alert = false;
  // Independent of the first switch: a check may record without notifying, notify without
  // recording, or do neither and only report.
  bool notify = false;
  // Only errors in the body are swallowed here. The scan runs outside this block, so its own
  // failure still reaches the client as a 500.
  try {
    const base::Json body = decodeBody(req);
    // Valid JSON that is not an object, such as a list, gives null here and leaves both switches
    // off.
    if (const base::Json* object = objectBody(body)) {
      create_alert = switchOf(*object, "createalert");
      notify = switchOf(*object, "notify");
    }
  } catch (const BodyError&) {
    // Both stay off, as for a blank body.
  }
  const scheduler::CheckReport report =
      orReply(500, [&] { return s.sched->RunProactiveScan(create_alert, notify); });
  base::Json answer = base::Json::object();
  // Read after the scan, so reminders it has just created are in the list and counted in the
  // statistics.
  answer["reminders"] = freshList(s.store, "reminders");
  answer["report"] = scheduler::ToJson(report);
  answer["stats"] = freshList(s.store, "stats");
  writeJSON(res, 200, answer);
}

// Sends a fixed text through the scheduler's notification function without a running scheduler and
// without storing a reminder, so it tests the channel alone.
void handleTestNotify(Services& /*s*/, Request& /*req*/, Response& res) {
  try {
    scheduler::SendNotification("Orvi · 通知通道正常", "本地主动提醒已开启",
                                "当事项到期或每日定时巡检触发时，将自动在这里提醒你。");
  } catch (const std::exception& e) {
    // The cause is passed on in the answer, because finding out why the channel fails is the use
    // of this route.
    throw ReplyError(500, std::string("发送系统通知失败: ") + e.what());
  }
  writeJSON(res, 200, {{"ok", true}});
}

}  // namespace

void RegisterReminderRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/reminders", handleListReminders);
  AddRoute(mux, services, "POST /api/reminders", handleCreateReminder);
  AddRoute(mux, services, "PATCH /api/reminders/{id}", handleUpdateReminder);
  AddRoute(mux, services, "DELETE /api/reminders/{id}", handleDeleteReminder);
  // Unlike the two {id} routes, this path and the next one are fixed words, and they use a
  // different method, so neither can be taken for a reminder ID.
  AddRoute(mux, services, "POST /api/reminders/check", handleRunProactiveCheck);
  AddRoute(mux, services, "POST /api/reminders/test-notify", handleTestNotify);
}

}  // namespace orvi::server
