/*
 * Lists, creates, changes and deletes projects. A change goes to the store first, is then
 * broadcast to listening clients, and is answered with the result plus fresh copies of the lists
 * it can affect, so the caller need not fetch them again. The store checks the values; the
 * handlers only choose the status its errors are answered with.
 */
#include "store/projects.h"

#include "server/body.h"
#include "server/bootstrap.h"
#include "server/handler.h"
#include "server/reply.h"
#include "server/routes/routes.h"
#include "server/services.h"
#include "store/errors.h"

namespace orvi::server {
namespace {

constexpr char kProjectMissing[] = "项目不存在";

// The project fields a client may set; the id is always the store's to make.
store::Project projectOf(const ObjectBody& body) {
  // The whole record is decoded and then copied field by field, which drops an ID or any other
  // field sent but not named below. A new project field that clients may set needs its own line
  // here.
  const auto sent = body.Record<store::Project>();
  store::Project project;
  project.Name = sent.Name;
  project.Slug = sent.Slug;
  project.Sector = sent.Sector;
  project.Status = sent.Status;
  project.Color = sent.Color;
  project.Owner = sent.Owner;
  project.DueDate = sent.DueDate;
  project.Goal = sent.Goal;
  project.MountAlias = sent.MountAlias;
  project.ExternalSource = sent.ExternalSource;
  project.ExternalID = sent.ExternalID;
  return project;
}

void handleListProjects(Services& s, Request& req, Response& res) {
  const auto projects =
      orReply(500, [&] { return store::ListProjects(s.store, req.Query("status")); });
  writeJSON(res, 200, {{"projects", ListJson(projects)}});
}

void handleCreateProject(Services& s, Request& req, Response& res) {
  const store::Project project = projectOf(ObjectBody(req));
  const store::Project stored =
      orReply(400, [&] { return store::CreateProject(s.store, project); });
  s.broadcastSync("project_created", "manual", stored.Name);
  // The task list is left out, unlike in the answers to a change or a deletion, since a project
  // just created has no tasks yet.
  replyWithLists(s, res, 201, {{"project", store::ToJson(stored)}},
                 {"projects", "sectors", "stats"});
}

void handleUpdateProject(Services& s, Request& req, Response& res) {
  store::ProjectPatch patch;
  decodeBody(req, patch);
  // A missing project is told apart by its exception type; the store's other errors are taken as a
  // bad request and answered with 400.
  const store::Project project = orReply<store::ProjectNotFound>(
      400, [&] { return store::UpdateProject(s.store, req.PathValue("id"), patch); });
  // The name comes from the stored result, so a rename is announced under the new name.
  s.broadcastSync("project_updated", "manual", project.Name);
  replyWithLists(s, res, 200, {{"project", store::ToJson(project)}},
                 {"projects", "sectors", "tasks", "stats"});
}

void handleDeleteProject(Services& s, Request& req, Response& res) {
  // There are two ways to fail: an exception from the store is a 500, while a false result means
  // that no such project was there to delete.
  requireFound(orReply(500, [&] { return store::DeleteProject(s.store, req.PathValue("id")); }),
               kProjectMissing);
  s.broadcastSync("project_deleted", "manual", "");
  replyWithLists(s, res, 200, {{"deleted", true}}, {"projects", "tasks", "stats"});
}

}  // namespace

void RegisterProjectRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /api/projects", handleListProjects);
  AddRoute(mux, services, "POST /api/projects", handleCreateProject);
  AddRoute(mux, services, "PATCH /api/projects/{id}", handleUpdateProject);
  AddRoute(mux, services, "DELETE /api/projects/{id}", handleDeleteProject);
}

}  // namespace orvi::server
