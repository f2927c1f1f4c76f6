#include <cstddef>
#include <limits>

#include "server/server.h"

namespace orvi::server {

// The route table in its order; each later group of endpoints registers its
// routes at its place here.
void Server::routes() {
  route("GET /api/health", &Server::handleHealth);
  route("GET /api/bootstrap", &Server::handleBootstrap);
  route("GET /api/events", &Server::handleEvents);

  route("POST /api/assistant/command", &Server::handleAssistantCommand);
  route("POST /api/assistant/new-topic", &Server::handleNewTopic);
  route("POST /api/assistant/messages/{id}/apply", &Server::handleApplyActions);
  route("POST /api/assistant/messages/{id}/undo", &Server::handleUndoActions);
  route("POST /api/assistant/messages/{id}/save-suggestion", &Server::handleSaveMemorySuggestion);
  route("POST /api/assistant/brief", &Server::handleBrief);
  // The handler reads at most its own limit and cuts a longer recording
  // there, so the route itself sets none.
  route("POST /api/transcribe", &Server::handleTranscribe,
        {.body_limit = std::numeric_limits<std::size_t>::max()});

  route("GET /", &Server::handleServeStaticFile);
}

// The catch-all for every GET nothing more specific matches. FIXME: serve
// the workbench's files; until they are embedded it answers 404.
void Server::handleServeStaticFile(Request& /*req*/, Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace orvi::server
