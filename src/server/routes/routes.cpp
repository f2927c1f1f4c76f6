#include "server/routes/routes.h"

namespace orvi::server {

// The route table in its order. Which pattern serves a request does not
// depend on the order (the most specific one wins); the order is the one the
// service lists its routes in.
void RegisterRoutes(Router& mux, Services& services) {
  RegisterCoreRoutes(mux, services);
  RegisterProjectRoutes(mux, services);
  RegisterProjectJobRoutes(mux, services);
  RegisterTaskRoutes(mux, services);
  RegisterAssistantRoutes(mux, services);
  RegisterNoteRoutes(mux, services);
  RegisterReviewRoutes(mux, services);
  RegisterMountRoutes(mux, services);
  RegisterMemoryRoutes(mux, services);
  RegisterReminderRoutes(mux, services);
  RegisterChannelInboundRoutes(mux, services);
  RegisterBridgeRoutes(mux, services);
  RegisterMCPAppRoutes(mux, services);
  RegisterFeishuMCPRoutes(mux, services);
  RegisterEmailMCPRoutes(mux, services);
  RegisterSettingsRoutes(mux, services);
  RegisterWorkbenchRoutes(mux, services);
}

}  // namespace orvi::server
