#pragma once

namespace orvi::server {

class Router;
struct Services;

// The route groups, one file each, named as the service names them. Each
// registers its routes on `mux` with handlers over `services`, which must
// outlive `mux`; RegisterRoutes calls them in the route table's order.

void RegisterRoutes(Router& mux, Services& services);

// GET /api/health, /api/bootstrap and the event stream /api/events.
void RegisterCoreRoutes(Router& mux, Services& services);
// Projects.
void RegisterProjectRoutes(Router& mux, Services& services);
// The projects' scheduled jobs: their list, changes and runs by hand.
void RegisterProjectJobRoutes(Router& mux, Services& services);
// Tasks, their progress entries and the update list.
void RegisterTaskRoutes(Router& mux, Services& services);
// The assistant command road and the endpoints on stored assistant messages.
void RegisterAssistantRoutes(Router& mux, Services& services);
// The file the owner hands to the assistant; registered by the assistant
// routes at its place among them.
void RegisterAssistantUploadRoute(Router& mux, Services& services);
// Meeting notes, the inbox's list and its files.
void RegisterNoteRoutes(Router& mux, Services& services);
// The owner's edit of a received file's digest and its analysis; registered
// by the note routes at their place among them.
void RegisterInboxDigestRoutes(Router& mux, Services& services);
// Periodic reviews.
void RegisterReviewRoutes(Router& mux, Services& services);
// Mounted material folders, their files and the local folder browser.
void RegisterMountRoutes(Router& mux, Services& services);
// Long-term memories.
void RegisterMemoryRoutes(Router& mux, Services& services);
// Reminders.
void RegisterReminderRoutes(Router& mux, Services& services);
// The owner's MCP apps.
void RegisterMCPAppRoutes(Router& mux, Services& services);
// The built-in Feishu/Lark MCP app and its user sign-in.
void RegisterFeishuMCPRoutes(Router& mux, Services& services);
// The built-in e-mail MCP app and its mailbox accounts.
void RegisterEmailMCPRoutes(Router& mux, Services& services);
// The inbound road of an outside sender (with the bridge secret).
void RegisterChannelInboundRoutes(Router& mux, Services& services);
// The bridge Manager and the chat channels' connections.
void RegisterBridgeRoutes(Router& mux, Services& services);
// Log-on autostart, the updater, sectors, the back-end tests, onboarding,
// the settings, export and reset.
void RegisterSettingsRoutes(Router& mux, Services& services);
// The workbench's files: the catch-all for every GET, registered last.
void RegisterWorkbenchRoutes(Router& mux, Services& services);

}  // namespace orvi::server
