#include "store/reminders.h"

#include <cstdint>
#include <string>

#include "server/body.h"
#include "server/bootstrap.h"
#include "server/handler.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"

namespace orvi::server {
namespace {

constexpr char kBadReminderID[] = "无效的提醒 ID";
constexpr char kReminderMissing[] = "提醒不存在";

void handleListReminders(Services& s, Request& req, Response& res) {
  std::string scope = req.Query("scope");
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
  const std::int64_t id = pathID(req, kBadReminderID);
  const std::string status = ObjectBody(req).Text("status");
  orReply(400, [&] { store::UpdateReminderStatus(s.store, id, status); });
  replyWithLists(s, res, 200, {{"ok", true}}, {"reminders", "stats"});
}

void handleDeleteReminder(Services& s, Request& req, Response& res) {
  const std::int64_t id = pathID(req, kBadReminderID);
  requireFound(orReply(500, [&] { return store::DeleteReminder(s.store, id); }), kReminderMissing);
  replyWithLists(s, res, 200, {{"deleted", true}}, {"reminders", "stats"});
}

}  // namespace

void RegisterReminderRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/reminders", handleListReminders);
  AddRoute(mux, services, "POST /api/reminders", handleCreateReminder);
  AddRoute(mux, services, "PATCH /api/reminders/{id}", handleUpdateReminder);
  AddRoute(mux, services, "DELETE /api/reminders/{id}", handleDeleteReminder);
}

}  // namespace orvi::server
