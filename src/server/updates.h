#pragma once

#include <chrono>

#include "server/services.h"
#include "updater/manager.h"

namespace orvi::store {
class Store;
}

namespace orvi::server {

// The updater's place in the service, as Server::New sets it up.

// Makes the updater with `options` and installs its notify hook, which
// publishes a "sync" event ("update_available", channel "updater") for
// every status it is given that has an update.
void installUpdater(Services& s, updater::Options options);

// Starts the updater's periodic check, gated by auto_update_check, and the
// launch ping after `ping_delay` on a thread of its own (Services joins it).
// After installUpdater.
void startBackgroundUpdates(Services& s, std::chrono::milliseconds ping_delay);

// Whether the periodic check may go ahead: unless auto_update_check is
// exactly "false"; settings that cannot be read count as yes.
bool updateCheckAllowed(store::Store& store);

}  // namespace orvi::server
