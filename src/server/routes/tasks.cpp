/*
 * Serves the task and update-log endpoints: handlers take the request apart, call the store and
 * send its result back as JSON. Store calls run inside orReply, which turns a thrown error into
 * the status given there: 500 for the lists, the single read and the delete, 400 where the
 * client's own content is being stored. Changes answer through replyWithLists, which adds the
 * named lists so the page can redraw without a second request.
 */
#include "store/tasks.h"

#include <charconv>
#include <optional>
#include <string>

#include "server/body.h"
#include "server/bootstrap.h"
#include "server/handler.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"

namespace orvi::server {
namespace {

constexpr char kTaskMissing[] = "事项不存在";
constexpr int kRecentUpdates = 60;

// The task fields a client may set on creation; counts, stamps and the log
// are the store's.
store::Task taskOf(const ObjectBody& body) {
  // The whole record is read, then copied field by field, so a field of store::Task that isn't
  // named below keeps its default even when the client sends it. A new client-settable field has
  // to be added here too.
  const auto sent = body.Record<store::Task>();
  store::Task task;
  task.ID = sent.ID;
  task.Quad = sent.Quad;
  task.Sector = sent.Sector;
  task.ProjectID = sent.ProjectID;
  task.Title = sent.Title;
  task.Owner = sent.Owner;
  task.Due = sent.Due;
  task.DueDate = sent.DueDate;
  task.Status = sent.Status;
  task.Note = sent.Note;
  task.DoneItems = sent.DoneItems;
  task.SourceLink = sent.SourceLink;
  return task;
}

void handleListTasks(Services& s, Request& req, Response& res) {
  store::TaskFilter filter;
  filter.Quad = req.Query("quad");
  filter.Sector = req.Query("sector");
  filter.Project = req.Query("project");
  filter.Status = req.Query("status");
  filter.Query = req.Query("q");
  // Both reads and the reply sit in one orReply, so a failure of the statistics fails the whole
  // request rather than sending tasks alone. GetStats isn't given the filter: with q=milk the list
  // narrows, but the stats aren't narrowed by it.
  orReply(500, [&] {
    base::Json answer{{"tasks", ListJson(store::ListTasks(s.store, filter))}};
    answer["stats"] = store::ToJson(store::GetStats(s.store));
    writeJSON(res, 200, answer);
  });
}

void handleCreateTask(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  const store::Task task = taskOf(body);
  const std::string source = body.Text("source");
  const store::Task stored =
      orReply(400, [&] { return store::CreateTask(s.store, source, "", task); });
  replyWithLists(s, res, 201, {{"task", store::ToJson(stored)}}, {"stats", "projects"});
}

void handleGetTask(Services& s, Request& req, Response& res) {
  // Two different outcomes are kept apart: a store error becomes 500 inside orReply, while a read
  // that finds nothing passes through it and is answered by requireFound with kTaskMissing.
  const store::Task task = requireFound(
      orReply(500, [&] { return store::GetTask(s.store, req.PathValue("id")); }), kTaskMissing);
  writeJSON(res, 200, {{"task", store::ToJson(task)}});
}

void handleUpdateTask(Services& s, Request& req, Response& res) {
  const base::Json body = decodeBody(req);
  // A change needs an object: a blank body is refused here, not taken as
  // "change nothing".
  if (!body.is_object()) throw BodyError();
  // Reading the patch marks the done items as given whenever "doneItems" is
  // there, null included, so that null or [] clears the list.
  store::TaskPatch patch;
  // Reading the patch may throw on a field of the wrong type; inside orReply that is answered as
  // 400, before the store is touched.
  orReply(400, [&] { FromJson(body, patch); });
  std::string source = "manual";
  // A missing or non-string source leaves "manual" in place instead of refusing the change; an
  // empty string counts as given and is passed on as it is.
  if (const base::Json* given = member(body, "source"); given != nullptr && given->is_string()) {
    source = given->get<std::string>();
  }
  const store::Task task = orReply(
      400, [&] { return store::UpdateTask(s.store, req.PathValue("id"), source, "", patch); });
  replyWithLists(s, res, 200, {{"task", store::ToJson(task)}}, {"stats", "projects"});
}

void handleDeleteTask(Services& s, Request& req, Response& res) {
  requireFound(orReply(500, [&] { return store::DeleteTask(s.store, req.PathValue("id")); }),
               kTaskMissing);
  replyWithLists(s, res, 200, {{"deleted", true}}, {"stats", "projects"});
}

void handleAddTaskUpdate(Services& s, Request& req, Response& res) {
  const ObjectBody body(req);
  store::NewTaskUpdate update;
  update.Content = body.Text("content");
  update.Source = body.Text("source");
  update.RawInput = body.Text("rawinput");
  update.MarkAsDoneItem = body.Bool("markasdoneitem");
  update.NextStatus = body.Text("nextstatus");
  // Unlike the other changes, this one sends back recentUpdates rather than projects, since it
  // adds an entry to the log.
  const store::Task task =
      orReply(400, [&] { return store::AddTaskUpdate(s.store, req.PathValue("id"), update); });
  replyWithLists(s, res, 201, {{"task", store::ToJson(task)}}, {"stats", "recentUpdates"});
}

void handleListUpdates(Services& s, Request& req, Response& res) {
  const std::string text = req.Query("limit");
  int limit = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  // The whole text must be a positive int, otherwise the default applies. "20" gives 20; "20x"
  // parses as 20 but stops before the x, so it gives 60, as do "", "0", "-5" and a number too
  // large for int.
  if (ec != std::errc() || end != text.data() + text.size() || limit <= 0) limit = kRecentUpdates;
  const auto updates = orReply(500, [&] { return store::ListRecentUpdates(s.store, limit); });
  writeJSON(res, 200, {{"updates", ListJson(updates)}});
}

}  // namespace

void RegisterTaskRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/tasks", handleListTasks);
  AddRoute(mux, services, "POST /api/tasks", handleCreateTask);
  AddRoute(mux, services, "GET /api/tasks/{id}", handleGetTask);
  AddRoute(mux, services, "PATCH /api/tasks/{id}", handleUpdateTask);
  AddRoute(mux, services, "DELETE /api/tasks/{id}", handleDeleteTask);
  AddRoute(mux, services, "POST /api/tasks/{id}/updates", handleAddTaskUpdate);
  AddRoute(mux, services, "GET /api/updates", handleListUpdates);
}

}  // namespace orvi::server
