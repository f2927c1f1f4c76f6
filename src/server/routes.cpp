#include "server/server.h"

namespace orvi::server {

// The route table in its order; each later group of endpoints registers its
// routes at its place here.
void Server::routes() {
  route("GET /api/health", &Server::handleHealth);
  route("GET /api/bootstrap", &Server::handleBootstrap);
  route("GET /api/events", &Server::handleEvents);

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
