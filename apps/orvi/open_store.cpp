#include "open_store.h"

#include <cstdlib>

namespace orvi::cli {

std::string defaultTormelMountPath() {
  // Only an explicit choice counts: guessing a folder from the working folder
  // would mount whatever folder the owner happened to start the program in.
  const char* value = std::getenv("ORVI_DEFAULT_MOUNT");
  return value != nullptr ? std::string(value) : std::string();
}

std::unique_ptr<store::Store> openStore(const config::Paths& paths) {
  paths.EnsureDirs();
  return store::Store::Open(paths.DBPath, paths.MountsDir, defaultTormelMountPath());
}

}  // namespace orvi::cli
