#include "server/handler.h"
#include "server/routes/routes.h"
#include "server/static_files.h"
#include "server/static_serve.h"

namespace orvi::server {
namespace {

// The catch-all for every GET nothing more specific matches: the workbench's
// embedded files, and its page shell for every client route and unknown path.
void handleServeStaticFile(Services& /*s*/, Request& req, Response& res) {
  ServeStaticFile(StaticFolder::Workbench(), req, res);
}

}  // namespace

void RegisterWorkbenchRoutes(Router& mux, Services& services) {
  AddRoute(mux, services, "GET /", handleServeStaticFile);
}

}  // namespace orvi::server
