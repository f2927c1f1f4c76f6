/*
 * Binds each method and path pattern to the Server member that answers it, and hands the GETs
 * nothing else claims to the static files. The patterns follow the rules of Pattern in router.h,
 * where the narrower of two matching patterns wins, so the order of the lines groups the endpoints
 * and does not decide which handler runs. A new line must not tie with an existing one on some
 * request, as Router::Handle throws RouteError for that.
 */
#include <cstddef>
#include <limits>

#include "server/server.h"
#include "server/static_files.h"
#include "server/static_serve.h"

namespace orvi::server {

// The route table in its order; each later group of endpoints registers its
// routes at its place here.
void Server::routes() {
  route("GET /api/health", &Server::handleHealth);
  route("GET /api/bootstrap", &Server::handleBootstrap);
  route("GET /api/events", &Server::handleEvents);

  route("POST /api/assistant/command", &Server::handleAssistantCommand);
  route("POST /api/assistant/new-topic", &Server::handleNewTopic);
  // {id} stands for any non-empty segment, so "/api/assistant/messages/abc/apply" matches as well;
  // whether it is a number is for the handler to find out.
  route("POST /api/assistant/messages/{id}/apply", &Server::handleApplyActions);
  route("POST /api/assistant/messages/{id}/undo", &Server::handleUndoActions);
  route("POST /api/assistant/messages/{id}/save-suggestion", &Server::handleSaveMemorySuggestion);
  route("POST /api/assistant/brief", &Server::handleBrief);
  // The handler reads at most its own limit and cuts a longer recording
  // there, so the route itself sets none.
  route("POST /api/transcribe", &Server::handleTranscribe,
        {.body_limit = std::numeric_limits<std::size_t>::max()});

  route("GET /api/projects", &Server::handleListProjects);
  route("POST /api/projects", &Server::handleCreateProject);
  route("PATCH /api/projects/{id}", &Server::handleUpdateProject);
  route("DELETE /api/projects/{id}", &Server::handleDeleteProject);
  route("GET /api/tasks", &Server::handleListTasks);
  route("POST /api/tasks", &Server::handleCreateTask);
  route("GET /api/tasks/{id}", &Server::handleGetTask);
  route("PATCH /api/tasks/{id}", &Server::handleUpdateTask);
  route("DELETE /api/tasks/{id}", &Server::handleDeleteTask);
  route("POST /api/tasks/{id}/updates", &Server::handleAddTaskUpdate);
  route("GET /api/updates", &Server::handleListUpdates);
  route("GET /api/reviews", &Server::handleListReviews);
  route("POST /api/reviews", &Server::handleSaveReview);
  // "generate" would fit an {id} too, but the {id} patterns for reviews exist only for PATCH and
  // DELETE, so they share no request with this POST.
  route("POST /api/reviews/generate", &Server::handleGenerateReview);
  route("PATCH /api/reviews/{id}", &Server::handleUpdateReview);
  route("DELETE /api/reviews/{id}", &Server::handleDeleteReview);

  route("GET /api/mounts", &Server::handleListMounts);
  route("POST /api/mounts", &Server::handleAddMount);
  route("POST /api/mounts/batch", &Server::handleBatchAddMounts);
  route("POST /api/mounts/pick-folder", &Server::handlePickFolder);
  route("DELETE /api/mounts/{alias}", &Server::handleRemoveMount);
  route("GET /api/mounts/{alias}/browse", &Server::handleBrowseMount);
  route("GET /api/mounts/{alias}/preview", &Server::handlePreviewMount);
  // Three segments against the four of "/api/mounts/{alias}/browse", so the two never meet. A "GET
  // /api/mounts/{alias}" would not shadow this line either, since a literal is narrower than a
  // value.
  route("GET /api/mounts/search", &Server::handleSearchMounts);
  route("GET /api/fs/dirs", &Server::handleListLocalDirs);
  // The rest may be empty but needs its slash: "/mounts/docs/" matches with rest "", while
  // "/mounts/docs" is one segment short and gets a redirect to the former.
  route("GET /mounts/{alias}/{rest...}", &Server::handleServeMountFile);
  route("GET /api/memories", &Server::handleListMemories);
  route("POST /api/memories", &Server::handleCreateMemory);
  route("POST /api/memories/distill", &Server::handleDistillMemories);
  route("PATCH /api/memories/{id}", &Server::handleUpdateMemory);
  route("DELETE /api/memories/{id}", &Server::handleDeleteMemory);
  route("GET /api/reminders", &Server::handleListReminders);
  route("POST /api/reminders", &Server::handleCreateReminder);
  route("PATCH /api/reminders/{id}", &Server::handleUpdateReminder);
  route("DELETE /api/reminders/{id}", &Server::handleDeleteReminder);

  route("GET /api/system/autostart", &Server::handleGetAutostart);
  route("POST /api/system/autostart", &Server::handleSetAutostart);
  route("GET /api/system/update", &Server::handleGetUpdateStatus);
  route("POST /api/system/update/check", &Server::handleCheckUpdate);
  route("POST /api/system/update/apply", &Server::handleApplyUpdate);
  route("PUT /api/sectors", &Server::handleUpdateSectors);
  route("POST /api/sectors/rename", &Server::handleRenameSector);
  route("POST /api/settings/test-api", &Server::handleTestAPI);
  route("POST /api/settings/test-cli", &Server::handleTestCLI);
  route("POST /api/onboarding/complete", &Server::handleCompleteOnboarding);
  route("GET /api/settings", &Server::handleGetSettings);
  route("PATCH /api/settings", &Server::handleUpdateSettings);
  route("GET /api/export", &Server::handleExport);
  route("POST /api/reset-seed", &Server::handleResetSeed);

  // A GET for a path that only has other methods, such as "/api/transcribe", lands here too
  // instead of getting MethodNotAllowed. Methods other than GET and HEAD do not: DELETE on
  // "/api/health" gets MethodNotAllowed with "GET, HEAD".
  route("GET /", &Server::handleServeStaticFile);
}

// The catch-all for every GET nothing more specific matches: the workbench's
// embedded files, and its page shell for every client route and unknown path.
void Server::handleServeStaticFile(Request& req, Response& res) {
  ServeStaticFile(StaticFolder::Workbench(), req, res);
}

}  // namespace orvi::server
