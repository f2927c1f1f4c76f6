#pragma once

#include <memory>
#include <string>

#include "config/paths.h"
#include "store/store.h"

namespace orvi::cli {

// The default material folder offered to the store when it opens:
// ORVI_DEFAULT_MOUNT when set and not empty (not checked here), else the empty
// text (no default mount).
std::string defaultTormelMountPath();

// Creates the home-folder layout and opens the database with the mounts folder
// and defaultTormelMountPath(). The caller closes the store when its
// subcommand ends. Throws orvi::Error (folder or store failure).
std::unique_ptr<store::Store> openStore(const config::Paths& paths);

}  // namespace orvi::cli
